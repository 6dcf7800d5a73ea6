/*
 * Finds the tangent arc that rounds the corner at p1 between the line from the current point and
 * the line to p2, then turns that arc into cubic Bézier pieces. arcToPoint fills a TangentArc with
 * the tangent points, the centre and a signed sweep, and tangentArcBeziers reads only those
 * fields.
 */
#include "platform/graphics/ArcTo.h"

#include <algorithm>
#include <cmath>

namespace fm {

TangentArc arcToPoint(CGPoint p0, CGPoint p1, CGPoint p2, double radius) {
    TangentArc arc;
    if (!std::isfinite(radius) || radius < 0 || !std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) ||
        !std::isfinite(p1.y) || !std::isfinite(p2.x) || !std::isfinite(p2.y))
        return arc;
    arc.valid = true;
    arc.lineTo = p1;
    const double ax = p0.x - p1.x, ay = p0.y - p1.y;  // towards the current point
    const double bx = p2.x - p1.x, by = p2.y - p1.y;  // towards p2
    const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
    const double cross = ax * by - ay * bx;
    // These cases return a valid arc with lineTo at p1 and no arc. The collinearity test is
    // relative to both lengths, so it does not depend on scale.
    if (radius == 0 || la == 0 || lb == 0 || std::fabs(cross) <= 1e-12 * la * lb) return arc;

    const double cosTheta = std::clamp((ax * bx + ay * by) / (la * lb), -1.0, 1.0);
    const double theta = std::acos(cosTheta);  // the angle at p1 between the two lines
    // For example, at a right angle (theta = pi/2) with radius 10, this is 10 / tan(pi/4) = 10, so
    // both tangent points lie 10 from p1.
    const double tangentDistance = radius / std::tan(theta / 2);
    const double ux = ax / la, uy = ay / la, vx = bx / lb, vy = by / lb;
    arc.lineTo = {p1.x + ux * tangentDistance, p1.y + uy * tangentDistance};
    arc.arcEnd = {p1.x + vx * tangentDistance, p1.y + vy * tangentDistance};
    // The centre lies on the bisector, radius / sin(theta / 2) from p1.
    double bisX = ux + vx, bisY = uy + vy;
    const double lbis = std::hypot(bisX, bisY);
    bisX /= lbis;
    bisY /= lbis;
    const double centreDistance = radius / std::sin(theta / 2);
    arc.centre = {p1.x + bisX * centreDistance, p1.y + bisY * centreDistance};
    arc.radius = radius;
    arc.hasArc = true;
    arc.startAngle = std::atan2(arc.lineTo.y - arc.centre.y, arc.lineTo.x - arc.centre.x);
    const double endAngle = std::atan2(arc.arcEnd.y - arc.centre.y, arc.arcEnd.x - arc.centre.x);
    // The sweep is wrapped into [-pi, pi], so the arc takes the short way round and its sign gives
    // the turning direction.
    double sweep = endAngle - arc.startAngle;
    while (sweep > kPi) sweep -= 2 * kPi;
    while (sweep < -kPi) sweep += 2 * kPi;
    arc.sweep = sweep;
    return arc;
}

std::vector<CGPoint> tangentArcBeziers(const TangentArc& arc) {
    std::vector<CGPoint> points;
    if (!arc.valid || !arc.hasArc) return points;
    // The 1e-9 slack keeps an exact quarter turn as one piece; a sweep of 2.0 radians gives 2
    // pieces.
    const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(arc.sweep) / (kPi / 2) - 1e-9)));
    const double step = arc.sweep / pieces;
    // Each control point lies k * radius along the circle's tangent at its end of the piece.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < pieces; ++i) {
        const double a0 = arc.startAngle + step * i, a1 = a0 + step;
        const CGPoint s{arc.centre.x + arc.radius * std::cos(a0), arc.centre.y + arc.radius * std::sin(a0)};
        const CGPoint e{arc.centre.x + arc.radius * std::cos(a1), arc.centre.y + arc.radius * std::sin(a1)};
        points.push_back({s.x - k * arc.radius * std::sin(a0), s.y + k * arc.radius * std::cos(a0)});
        points.push_back({e.x + k * arc.radius * std::sin(a1), e.y - k * arc.radius * std::cos(a1)});
        points.push_back(e);
    }
    // The end is snapped to arcEnd so that cos/sin rounding leaves no gap with the tangent point.
    if (!points.empty()) points.back() = arc.arcEnd;
    return points;
}

}  // namespace fm
