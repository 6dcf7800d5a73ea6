#pragma once
// One damped spring integrated with fixed fourth-order Runge-Kutta sub-steps. Used by spring
// animations, the curve editor's preview and the exporter.

namespace fm {

struct SpringState {
    float k;  // stiffness
    float b;  // damping
    float x;  // position (displacement from rest)
    float v;  // velocity
};

// Advances the state by `dt` seconds in sub-steps of at most 0.001 s under x'' = -k*x - b*v.
// Nothing happens unless dt > 0.
void stepSpring(SpringState* state, float dt);

}  // namespace fm
