/*
 * Samples a spring simulation once per pixel column for the curve popover's preview: stepSpring
 * advances one shared state from the start position, and only finite positions become points.
 */
#include "timeline/SpringGraph.h"

#include <cmath>

#include "util/Spring.h"

namespace fm {

std::vector<CGPoint> springGraphPoints(double springConstant, double springFriction, CGRect graphRect) {
    std::vector<CGPoint> points;
    const double width = graphRect.size.width;
    // A zero, negative or NaN width yields no points.
    if (!(width > 0)) return points;
    SpringState state{static_cast<float>(springConstant), static_cast<float>(springFriction),
                      static_cast<float>(-0.5 * graphRect.size.height), 0.0f};
    const double midY = graphRect.origin.y + graphRect.size.height / 2;
    // Width steps of 3 / width span 3 s; a 300-point graph steps 0.01 s.
    const auto dt = static_cast<float>(3 / width);
    const double last = std::ceil(graphRect.origin.x + width);
    for (double x = std::floor(graphRect.origin.x); x < last; x += 1) {
        stepSpring(&state, dt);
        if (std::isfinite(state.x)) points.push_back({x, state.x + midY});
    }
    return points;
}

}  // namespace fm
