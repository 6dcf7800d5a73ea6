#pragma once
// Small pure helpers on points, sizes and rects shared by the model, canvas, conversion and exporters.
// All in double precision; no guards against division by zero (the floating-point result is returned).

#include <cmath>

#include "platform/graphics/Geometry.h"

namespace fm {

// Insets of a rect's four edges (positive shrinks, negative grows).
struct NSEdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    friend bool operator==(const NSEdgeInsets&, const NSEdgeInsets&) = default;
};

inline NSEdgeInsets NSEdgeInsetsMake(double top, double left, double bottom, double right) {
    return {top, left, bottom, right};
}

inline double radToDeg(double radians) { return radians / 3.141592653589793 * 180; }
inline double degToRad(double degrees) { return degrees * 3.141592653589793 / 180; }

// Each coordinate rounded half away from zero.
inline CGPoint CGPointIntegral(CGPoint p) { return {roundHalfAway(p.x), roundHalfAway(p.y)}; }
inline double CGPointLength(CGPoint p) { return std::sqrt(p.x * p.x + p.y * p.y); }
inline CGPoint CGPointAddPoint(CGPoint a, CGPoint b) { return {a.x + b.x, a.y + b.y}; }
inline CGSize CGSizeSubtractSize(CGSize a, CGSize b) { return {a.width - b.width, a.height - b.height}; }
inline CGSize CGSizeScale(CGSize s, double factor) { return {s.width * factor, s.height * factor}; }
inline CGPoint CGPointDividePoint(CGPoint a, CGPoint b) { return {a.x / b.x, a.y / b.y}; }
inline CGPoint CGPointMultiplySize(CGPoint p, CGSize s) { return {p.x * s.width, p.y * s.height}; }
inline double dotPoints(CGPoint a, CGPoint b) { return a.x * b.x + a.y * b.y; }
// Length of p's projection on the axis d (NaN or infinity for a zero axis).
inline double CGPointComponentAlongPoint(CGPoint p, CGPoint d) { return dotPoints(p, d) / CGPointLength(d); }
inline double distanceSquaredBetweenCGPoints(CGPoint a, CGPoint b) {
    double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}
inline double distanceBetweenPoints(CGPoint a, CGPoint b) { return std::sqrt(distanceSquaredBetweenCGPoints(a, b)); }

inline CGRect CGRectMakeWithSizeCenter(CGSize size, CGPoint center) {
    return {{center.x - size.width / 2, center.y - size.height / 2}, size};
}
inline CGPoint CGRectCenter(const CGRect& r) { return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}; }
inline CGRect CGRectMakeWithSize(CGSize size) { return {{0, 0}, size}; }
inline CGRect CGRectMakeWithOriginSize(CGPoint origin, CGSize size) { return {origin, size}; }

// Origin at the component-wise minimum, size the component-wise absolute difference.
inline CGRect CGRectContainingPoints(CGPoint a, CGPoint b) {
    return {{std::fmin(a.x, b.x), std::fmin(a.y, b.y)}, {std::fabs(a.x - b.x), std::fabs(a.y - b.y)}};
}

// Scales to whole numbers keeping the aspect ratio: the width is rounded first, the height follows
// it. A zero width gives the plain (unrounded) product.
inline CGSize CGSizeScaleRounded(CGSize s, double factor) {
    if (s.width == 0) return {s.width * factor, s.height * factor};
    double w = roundHalfAway(s.width * factor);
    double h = roundHalfAway(s.height * w / s.width);
    return {w, h};
}

inline CGPoint CGSizeToPoint(CGSize s) { return {s.width, s.height}; }

// Width and height are normal numbers (finite, non-zero, not subnormal; negative allowed) and the
// origin's coordinates are each zero or normal.
inline bool CGRectIsNormal(const CGRect& r) {
    auto zeroOrNormal = [](double v) { return v == 0 || std::isnormal(v); };
    return std::isnormal(r.size.width) && std::isnormal(r.size.height) && zeroOrNormal(r.origin.x) &&
           zeroOrNormal(r.origin.y);
}

inline CGRect CGRectApplyInsets(const CGRect& r, const NSEdgeInsets& in) {
    return {{r.origin.x + in.left, r.origin.y + in.top},
            {r.size.width - (in.left + in.right), r.size.height - (in.top + in.bottom)}};
}

}  // namespace fm
