/*
 * Advances a damped spring, with acceleration -k·x - b·v, by a time step, using fourth-order
 * Runge-Kutta in substeps of at most one millisecond.
 */
#include "engine/util/Spring.h"

namespace fm {

void stepSpring(SpringState* state, float dt) {
    // A zero, negative or NaN step leaves the state untouched.
    if (!(dt > 0)) return;
    const float k = state->k, b = state->b;
    float x = state->x, v = state->v;
    while (dt > 0) {
        float h = dt < 0.001f ? dt : 0.001f;
        float a1 = -k * x - b * v;
        float x2 = x + v * h / 2, v2 = v + a1 * h / 2;
        float a2 = -k * x2 - b * v2;
        float x3 = x + v2 * h / 2, v3 = v + a2 * h / 2;
        float a3 = -k * x3 - b * v3;
        float x4 = x + v3 * h, v4 = v + a3 * h;
        float a4 = -k * x4 - b * v4;
        x += h / 6 * (v + 2 * v2 + 2 * v3 + v4);
        v += h / 6 * (a1 + 2 * a2 + 2 * a3 + a4);
        dt -= 0.001f;
    }
    state->x = x;
    state->v = v;
}

}  // namespace fm
