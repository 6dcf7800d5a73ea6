#pragma once
// The curve popover's spring preview: the response of the info's spring over 3 s drawn across a graph rect.
#include <vector>

#include "platform/graphics/Geometry.h"

namespace fm {

class FMAnimationInfo;

// The points of the spring's path in view coordinates (y up): one per whole x from floor(minX) up to, not
// including, ceil(maxX), each after advancing the spring by 3 / width seconds. The spring starts half the
// graph's height below the middle line, at rest, and settles on the middle line. Non-finite positions are left
// out.
std::vector<CGPoint> springGraphPoints(double springConstant, double springFriction, CGRect graphRect);

}  // namespace fm
