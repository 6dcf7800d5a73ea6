#pragma once
// Helpers the simulation's source files share; not for use outside them.
#include <cstdint>

#include "engine/Simulation.h"
#include "util/StretchyBuffer.h"

namespace fm {

// A zeroed layer from the simulation's pool.
Layer* sim_new_layer(Simulation* sim);
// An empty map from the simulation's map pool, and back (its arrays are kept for the next use).
Map* sim_acquire_map(Simulation* sim);
void sim_release_map(Simulation* sim, Map* map);
void set_remove_all(Set* set);
// The animation table of a design layer (the default table when it has none).
const AnimationTable* sim_animation_table(const Simulation* sim, const Layer* design);
// Removes every eased and spring animation of the layer on either field.
void sim_remove_animations(Simulation* sim, const Layer* layer, uint8_t field_a, uint8_t field_b);

// Removes the elements for which pred is true, keeping the order of the others.
template <class T, class Pred>
void sb_remove_if(T* sb, Pred&& pred) {
    const int32_t n = sb_count(sb);
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (pred(sb[i])) continue;
        if (kept != i) sb[kept] = sb[i];
        ++kept;
    }
    if (kept != n) sb_set_count(sb, kept);
}

}  // namespace fm
