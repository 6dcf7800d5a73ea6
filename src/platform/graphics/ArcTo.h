#pragma once
// The tangent arc of `arcToPoint(p1, p2, r)`: from the current point, a straight line to where a circle of
// radius r touches the line towards p1, then the arc of that circle to where it touches the line from p1 to p2.
// When the current point equals p1, p1 equals p2, the three points are collinear or r is 0, the answer is a
// plain line to p1 (no arc). A negative or non-finite radius answers nothing (`valid` false).
#include <vector>

#include "platform/graphics/Geometry.h"

namespace fm {

struct TangentArc {
    bool valid = false;
    bool hasArc = false;
    CGPoint lineTo{};  // the first tangent point (p1 when there is no arc)
    CGPoint arcEnd{};  // the second tangent point
    CGPoint centre{};
    double radius = 0;
    double startAngle = 0;  // radians, measured from +x towards +y, at lineTo
    double sweep = 0;       // signed, |sweep| < pi
};

TangentArc arcToPoint(CGPoint current, CGPoint p1, CGPoint p2, double radius);

// The arc as cubic Bézier pieces of at most a quarter turn each: (control 1, control 2, end) per piece.
std::vector<CGPoint> tangentArcBeziers(const TangentArc& arc);

}  // namespace fm
