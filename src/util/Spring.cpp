#include "util/Spring.h"

#include <cmath>
#include <cstdint>

namespace fm {

namespace {

constexpr float kSubStep = 0.001f;

// One classical fourth-order Runge-Kutta step of h.
void rungeKuttaStep(float k, float b, float& x, float& v, float h) {
    float a1 = -k * x - b * v;
    float x2 = x + v * h / 2, v2 = v + a1 * h / 2;
    float a2 = -k * x2 - b * v2;
    float x3 = x + v2 * h / 2, v3 = v + a2 * h / 2;
    float a3 = -k * x3 - b * v3;
    float x4 = x + v3 * h, v4 = v + a3 * h;
    float a4 = -k * x4 - b * v4;
    x += h / 6 * (v + 2 * v2 + 2 * v3 + v4);
    v += h / 6 * (a1 + 2 * a2 + 2 * a3 + a4);
}

}  // namespace

void stepSpring(SpringState* state, float dt) {
    if (!(dt > 0) || !std::isfinite(dt)) return;
    // Whole sub-steps are counted as an integer: subtracting them from a single-precision remainder would stop
    // shrinking it past 32,768 s and drift long before.
    const double total = dt, step = kSubStep;
    const double count = std::floor(total / step);
    uint64_t whole = count < 1.8e19 ? uint64_t(count) : UINT64_MAX;
    double rest = count < 1.8e19 ? total - double(whole) * step : 0;
    if (rest < 0) {
        --whole;
        rest += step;
    }
    const float k = state->k, b = state->b;
    float x = state->x, v = state->v;
    for (uint64_t i = 0; i < whole; ++i) {
        const float px = x, pv = v;
        rungeKuttaStep(k, b, x, v, kSubStep);
        // At rest (or past any number), the remaining whole steps change nothing either.
        if ((x == px && v == pv) || std::isnan(x) || std::isnan(v)) break;
    }
    if (rest > 0) rungeKuttaStep(k, b, x, v, float(rest));
    state->x = x;
    state->v = v;
}

}  // namespace fm
