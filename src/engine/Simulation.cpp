// The simulation's life cycle, transitions between screens and components, animations, drivers, messages, media
// time, depth order and the destruction of runtime layers. Stepping is in SimulationStep.cpp.
#include "engine/Simulation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "engine/CoreLog.h"
#include "engine/SimulationInternal.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

// --- Shared helpers (SimulationInternal.h) --------------------------------------------------------------------------

Layer* sim_new_layer(Simulation* sim) {
    // Layers come from the pool zero-filled, so their links, children and component pointer start
    // null; an exhausted pool goes to engine_out_of_memory.
    void* item = pool_alloc(&sim->layer_pool);
    if (!item) engine_out_of_memory("pool out of memory");
    std::memset(item, 0, sizeof(Layer));
    return static_cast<Layer*>(item);
}

// Maps parked by sim_release_map are reused before the pool is asked, the most recently parked
// first; both paths hand back an empty map.
Map* sim_acquire_map(Simulation* sim) {
    if (sb_count(sim->free_maps_sb) > 0) {
        Map* map = sb_last(sim->free_maps_sb);
        sb_pop(sim->free_maps_sb);
        return map;
    }
    void* item = pool_alloc(&sim->map_pool);
    if (!item) engine_out_of_memory("pool out of memory");
    auto* map = static_cast<Map*>(item);
    *map = Map{};
    return map;
}

// The map's memory stays with the simulation: it is emptied and parked for sim_acquire_map, and
// only sim_destroy destroys parked maps.
void sim_release_map(Simulation* sim, Map* map) {
    map_remove_all(map);
    sb_push(sim->free_maps_sb, map);
}

void set_remove_all(Set* set) {
    // Items and their index map are cleared together, so the index map never points at items that
    // are gone.
    sb_set_count(set->items_sb, 0);
    map_remove_all(&set->item_to_index_map);
}

const AnimationTable* sim_animation_table(const Simulation* sim, const Layer* design) {
    // A design layer without its own animation table uses kDefaultAnimationTable.
    const auto* table = map_get_ptr<const AnimationTable>(&sim->document->layer_to_animation_table_map, design);
    return table ? table : &kDefaultAnimationTable;
}

void sim_remove_animations(Simulation* sim, const Layer* layer, uint8_t field_a, uint8_t field_b) {
    // Both lists are filtered; passing the same field twice removes just that one field.
    sb_remove_if(sim->eased_animations_sb, [&](const EasedAnimation& a) {
        return a.layer == layer && (a.field == field_a || a.field == field_b);
    });
    sb_remove_if(sim->spring_animations_sb, [&](const SpringAnimation& a) {
        return a.layer == layer && (a.field == field_a || a.field == field_b);
    });
}

// --- Pre-order walks of runtime trees --------------------------------------------------------------------------------

namespace {

// The pointer position sim_init stores before any position is known.
constexpr float kPointerUnset = 99999;
constexpr uint32_t kOpaqueRed = 0xFF0000FFu;  // bytes R 255, G 0, B 0, A 255

// A layer's children in a runtime tree: a basic layer's child list, or a component layer's component root.
inline Layer* first_child_of(const Layer* layer) {
    // A component layer's single child is its component root; other kinds have no children in this
    // walk.
    if (layer->kind == LAYER_BASIC) return layer->basic.first_child;
    if (layer->kind == LAYER_COMPONENT) return layer->component;
    return nullptr;
}

// The layer after `layer` in pre-order within the tree of `top`, or null.
inline Layer* preorder_next(const Layer* layer, const Layer* top, bool descend) {
    // With descend false the subtree under layer is skipped. Climbing stops at top, so top's own
    // siblings are never visited: for top with children A (holding A1) and B, A1 leads to B and B
    // leads to null.
    if (descend)
        if (Layer* child = first_child_of(layer)) return child;
    while (layer != top) {
        if (layer->next) return layer->next;
        layer = layer->parent;
    }
    return nullptr;
}

// The next design layer in pre-order through basic layers' children only (component trees are not entered).
inline Layer* design_preorder_next(const Layer* layer, const Layer* top) {
    // Component layers are leaves here, so a walk over a design screen never enters another
    // component's artboard.
    if (layer->kind == LAYER_BASIC && layer->basic.first_child) return layer->basic.first_child;
    while (layer != top) {
        if (layer->next) return layer->next;
        layer = layer->parent;
    }
    return nullptr;
}

void sim_ensure_pools(Simulation* sim) {
    // Pools are set up on demand, so whichever of sim_init and sim_copy runs first creates them.
    if (!pool_is_initialized(&sim->layer_pool)) pool_init(&sim->layer_pool, sizeof(Layer), malloc_allocator());
    if (!pool_is_initialized(&sim->map_pool)) pool_init(&sim->map_pool, sizeof(Map), malloc_allocator());
}

inline bool frozen(const AnimationTable* table, RuntimeProperty property) {
    // One bit per RuntimeProperty; a frozen property is not animated, and only a jump still sets
    // some of them.
    return (table->frozen_mask >> uint8_t(property)) & 1;
}

inline const AnimationInfo* info_for(const AnimationTable* table, RuntimeProperty property) {
    return animation_table_info(table, animation_table_offset_for_property(uint8_t(property)));
}

inline bool is_media_asset(const Asset* asset) {
    return asset && (asset->kind == ASSET_VIDEO || asset->kind == ASSET_AUDIO);
}

// The callback is optional.
void media_removed(Simulation* sim, Layer* layer) {
    if (sim->mediaInterface.mediaLayerRemoved)
        sim->mediaInterface.mediaLayerRemoved(layer, sim, sim->mediaInterface.context);
}

}  // namespace

// Climbs while the parent is not a component layer, so the result is the top of the whole runtime
// tree or the root shown inside a component layer; each nested component has its own root. Null
// stays null.
Layer* sim_component_root(Layer* layer) {
    while (layer && layer->parent && layer->parent->kind != LAYER_COMPONENT) layer = layer->parent;
    return layer;
}

Map* sim_component_map(const Simulation* sim, const Layer* root) {
    // Null until _transition_component has created the map for this root.
    return map_get_ptr<Map>(&sim->component_root_to_mappings, root);
}

// --- Life cycle -----------------------------------------------------------------------------------------------------

void sim_init(Simulation* sim, RuntimeDocument* document, MediaInterface mediaInterface) {
    FM_ASSERT(sim && document);
    sim_ensure_pools(sim);
    // A previous root is reused: its subtrees are destroyed one by one, each pass taking whatever
    // first child remains after the previous one was destroyed and detached, then the root is
    // zeroed, which also clears its links and kind.
    Layer* root = sim->runtime_root;
    if (root) {
        while (Layer* child = first_child_of(root)) destroy_runtime_layer_and_children(sim, child);
        map_remove_ptr(&sim->runtime_to_design_map, root);
    } else {
        root = sim_new_layer(sim);
    }
    std::memset(static_cast<void*>(root), 0, sizeof(*root));
    // After the memset the root is all zeroes except this opaque red background.
    root->background_color = kOpaqueRed;
    sim->runtime_root = root;
    sim->document = document;
    sim->mediaInterface = mediaInterface;
    sim->pointer_pos = Vec2{kPointerUnset, kPointerUnset};
}

void sim_remove_all(Simulation* sim) {
    // Animations and hover events go first, so the per-layer filtering during destruction has
    // nothing to scan.
    sb_set_count(sim->eased_animations_sb, 0);
    sb_set_count(sim->spring_animations_sb, 0);
    sb_set_count(sim->runtime_hover_events_sb, 0);
    // Every active media layer is reported before the set is cleared; destruction then finds
    // nothing in the set, so no layer is reported twice.
    for (int32_t i = 0; i < sb_count(sim->active_media_layers.items_sb); ++i)
        media_removed(sim, static_cast<Layer*>(sim->active_media_layers.items_sb[i]));
    set_remove_all(&sim->active_media_layers);
    if (sim->runtime_root) destroy_runtime_layer_and_children(sim, sim->runtime_root);
    sim->tap_gesture = TapGesture{};
    sim->pan_gesture = PanGesture{};
    sim->long_press_gesture = LongPressGesture{};
    sim->scrollState = ScrollState{};
    sim->touch_layer = nullptr;
    sim->dispatch_cursor = nullptr;
    sim->runtime_root = nullptr;
    // Maps still registered for component roots go back to the free list rather than to the pool.
    map_for_each(&sim->component_root_to_mappings,
                 [&](uint64_t, uint64_t value) { sim_release_map(sim, reinterpret_cast<Map*>(uintptr_t(value))); });
    map_remove_all(&sim->component_root_to_mappings);
    map_remove_all(&sim->runtime_to_design_map);
    set_remove_all(&sim->finished_roots);
    set_remove_all(&sim->running_roots);
}

void sim_destroy(Simulation* sim) {
    // sim_remove_all runs first, so media callbacks happen and maps reach the free list before
    // anything is destroyed.
    sim_remove_all(sim);
    set_destroy(&sim->active_media_layers);
    set_destroy(&sim->finished_roots);
    set_destroy(&sim->running_roots);
    sb_free(sim->runtime_hover_events_sb);
    sb_free(sim->eased_animations_sb);
    sb_free(sim->spring_animations_sb);
    map_destroy(&sim->runtime_to_design_map);
    map_destroy(&sim->component_root_to_mappings);
    // Parked maps are destroyed before map_pool is torn down, since their Map structs came from
    // that pool.
    for (int32_t i = 0; i < sb_count(sim->free_maps_sb); ++i) map_destroy(sim->free_maps_sb[i]);
    sb_free(sim->free_maps_sb);
    if (pool_is_initialized(&sim->layer_pool)) pool_deinit(&sim->layer_pool);
    if (pool_is_initialized(&sim->map_pool)) pool_deinit(&sim->map_pool);
    // Everything is zeroed, pointers and pool states included.
    std::memset(static_cast<void*>(sim), 0, sizeof(*sim));
}

namespace {

// Copies the tree of `top` into `copy`'s pool, recording old -> new layers. Iterative, so trees of any depth copy.
Layer* copy_hierarchy(Simulation* copy, const Layer* top, Map* old_to_new) {
    Layer* new_top = nullptr;
    // Pre-order visits each parent before its children, so its copy is already in old_to_new, and
    // siblings arrive in order, so appending keeps their order; no recursion is involved.
    for (const Layer* layer = top; layer; layer = preorder_next(layer, top, true)) {
        Layer* c = sim_new_layer(copy);
        *c = *layer;
        // Every field was copied; links are cleared here and rebuilt below, and matched is reset.
        c->matched = 0;
        c->parent = c->next = c->prev = nullptr;
        if (c->kind == LAYER_BASIC) c->basic.first_child = c->basic.last_child = nullptr;
        if (c->kind == LAYER_COMPONENT) c->component = nullptr;
        map_put_ptr(old_to_new, layer, c);
        if (layer == top) {
            new_top = c;
            continue;
        }
        Layer* parent = map_get_ptr<Layer>(old_to_new, layer->parent);
        FM_ASSERT(parent);
        // A component layer takes its copied child as its component root instead of as a list
        // child.
        if (parent->kind == LAYER_COMPONENT) {
            parent->component = c;
            c->parent = parent;
        } else {
            appendChild(parent, c);
        }
    }
    return new_top;
}

}  // namespace

// Builds copy from orig: layer tree, maps, animations, hover events, media set, touch layer and
// scroll state, every layer pointer turned into its copy. Tap, pan and long-press gestures, the
// dispatch cursor and the running and finished root sets are not copied. Entries are appended to
// what copy already holds.
void sim_copy(Simulation* copy, const Simulation* orig) {
    FM_ASSERT(copy && orig && copy != orig);
    sim_ensure_pools(copy);
    copy->document = orig->document;
    copy->timestamp = orig->timestamp;
    copy->pointer_pos = orig->pointer_pos;
    copy->needs_to_draw = true;

    Map* old_to_new = sim_acquire_map(copy);
    if (orig->runtime_root) copy->runtime_root = copy_hierarchy(copy, orig->runtime_root, old_to_new);
    // Null stays null; any other layer must belong to orig's runtime tree, or the assertion fails.
    const auto copy_of = [&](const Layer* layer) -> Layer* {
        if (!layer) return nullptr;
        Layer* c = map_get_ptr<Layer>(old_to_new, layer);
        FM_ASSERT(c && "every layer reference has a copy");
        return c;
    };

    // Design pointers are stored as they are, since both simulations share the document.
    map_for_each(&orig->runtime_to_design_map, [&](uint64_t key, uint64_t design) {
        map_put(&copy->runtime_to_design_map, map_key(copy_of(reinterpret_cast<const Layer*>(uintptr_t(key)))), design);
    });
    // Each component map gets its own map in copy, keyed by the copied component root, with its
    // runtime values translated.
    map_for_each(&orig->component_root_to_mappings, [&](uint64_t key, uint64_t value) {
        Map* mapping = sim_acquire_map(copy);
        map_for_each(reinterpret_cast<const Map*>(uintptr_t(value)), [&](uint64_t design, uint64_t runtime) {
            map_put(mapping, design, map_key(copy_of(reinterpret_cast<const Layer*>(uintptr_t(runtime)))));
        });
        map_put_ptr(&copy->component_root_to_mappings, copy_of(reinterpret_cast<const Layer*>(uintptr_t(key))),
                    mapping);
    });
    for (int32_t i = 0; i < sb_count(orig->eased_animations_sb); ++i) {
        EasedAnimation a = orig->eased_animations_sb[i];
        a.layer = copy_of(a.layer);
        sb_push(copy->eased_animations_sb, a);
    }
    for (int32_t i = 0; i < sb_count(orig->spring_animations_sb); ++i) {
        SpringAnimation a = orig->spring_animations_sb[i];
        a.layer = copy_of(a.layer);
        sb_push(copy->spring_animations_sb, a);
    }
    for (int32_t i = 0; i < sb_count(orig->runtime_hover_events_sb); ++i) {
        HoverEvent h = orig->runtime_hover_events_sb[i];
        h.runtime_root = copy_of(h.runtime_root);
        h.event.source = copy_of(h.event.source);
        sb_push(copy->runtime_hover_events_sb, h);
    }
    for (int32_t i = 0; i < sb_count(orig->active_media_layers.items_sb); ++i)
        set_add(&copy->active_media_layers, copy_of(static_cast<const Layer*>(orig->active_media_layers.items_sb[i])));
    copy->touch_layer = copy_of(orig->touch_layer);
    copy->scrollState = orig->scrollState;
    copy->scrollState.layer = copy_of(orig->scrollState.layer);
    // The old-to-new map is needed only while copying.
    sim_release_map(copy, old_to_new);

    if (Layer* root = copy->runtime_root) {
        // The copied root is shown untransformed, as _transition_component leaves every component
        // root.
        root->x = root->y = 0;
        root->scale = 1;
        root->angle = 0;
        root->opacity = 1;
    }
}

// --- Destruction ----------------------------------------------------------------------------------------------------

void promote_children(Layer* layer) {
    // Moves layer's children to layer's parent without moving them on screen: each child's
    // position goes through layer's own transform into the parent's coordinates, its scale is
    // multiplied by layer's and its angle added. appendChild detaches the child each time, so the
    // loop ends once layer has none left.
    FM_ASSERT(layer && layer->kind == LAYER_BASIC && layer->parent && layer->parent->kind == LAYER_BASIC);
    Layer* parent = layer->parent;
    Mat23 m = kMat23Identity;
    appendToParentTransform(&m, layer);
    while (Layer* child = layer->basic.first_child) {
        const Vec2 p = pointApplyTransform(Vec2{child->x, child->y}, m);
        child->x = p.x;
        child->y = p.y;
        child->scale *= layer->scale;
        child->angle += layer->angle;
        appendChild(parent, child);
    }
}

// Removes every reference the simulation holds to layer before returning it to the pool:
// animations, hover events rooted at it, media membership, gestures, scroll, touch and dispatch
// state, root sets, its component map and its design link. Basic children are promoted, which
// needs a basic parent, and a component's inner tree is destroyed.
void destroy_runtime_layer_with_no_children(Simulation* sim, Layer* layer) {
    FM_ASSERT(layer);
    sb_remove_if(sim->eased_animations_sb, [&](const EasedAnimation& a) { return a.layer == layer; });
    sb_remove_if(sim->spring_animations_sb, [&](const SpringAnimation& a) { return a.layer == layer; });
    sb_remove_if(sim->runtime_hover_events_sb, [&](const HoverEvent& h) { return h.runtime_root == layer; });
    if (set_remove(&sim->active_media_layers, layer)) media_removed(sim, layer);
    if (layer->kind == LAYER_BASIC && layer->basic.first_child) {
        FM_ASSERT(layer->parent && layer->parent->kind == LAYER_BASIC);
        promote_children(layer);
    }
    if (layer->kind == LAYER_COMPONENT) {
        if (layer->component) destroy_runtime_layer_and_children(sim, layer->component);
        sim->needs_to_draw = true;
    }
    if (Map* mapping = reinterpret_cast<Map*>(uintptr_t(map_remove_ptr(&sim->component_root_to_mappings, layer))))
        sim_release_map(sim, mapping);
    if (sim->tap_gesture.layer == layer) sim->tap_gesture.layer = nullptr;
    if (sim->touch_layer == layer) sim->touch_layer = nullptr;
    if (sim->pan_gesture.layer == layer) sim->pan_gesture.layer = nullptr;
    if (sim->long_press_gesture.layer == layer) sim->long_press_gesture.layer = nullptr;
    if (sim->scrollState.layer == layer) sim->scrollState.layer = nullptr;
    if (sim->dispatch_cursor == layer) sim->dispatch_cursor = nullptr;
    set_remove(&sim->finished_roots, layer);
    set_remove(&sim->running_roots, layer);
    if (sim->runtime_root == layer) sim->runtime_root = nullptr;
    // Unlinking happens before pool_free, while the layer's links are still valid.
    removeFromParent(layer);
    map_remove_ptr(&sim->runtime_to_design_map, layer);
    pool_free(&sim->layer_pool, layer);
}

// Post-order without recursion: descend to a leaf, destroy it (which unlinks it), go back to its parent.
void destroy_runtime_layer_and_children(Simulation* sim, Layer* top) {
    // Example: for top with children A and B the walk reaches A, destroys it, returns to top,
    // reaches B, destroys it, returns to top and finally destroys top itself.
    Layer* layer = top;
    for (;;) {
        if (Layer* child = first_child_of(layer)) {
            layer = child;
            continue;
        }
        // Read before destruction, which frees the layer.
        Layer* parent = layer->parent;
        const bool done = layer == top;
        destroy_runtime_layer_with_no_children(sim, layer);
        if (done) return;
        layer = parent;
    }
}

// A layer with no counterpart in the new screen: basic children survive by moving up to its
// parent, where they can still be matched, while a component's inner tree is destroyed with it.
void _destroy_disappearing_layer(Simulation* sim, Layer* layer) {
    if (layer->kind == LAYER_BASIC && layer->basic.first_child)
        promote_children(layer);
    else if (layer->kind == LAYER_COMPONENT && layer->component)
        destroy_runtime_layer_and_children(sim, layer->component);
    destroy_runtime_layer_with_no_children(sim, layer);
}

// --- Animations -----------------------------------------------------------------------------------------------------

void add_animation_f32_ex(Simulation* sim, Layer* layer, uint8_t field, const AnimationInfo* info, float from,
                          float to) {
    FM_ASSERT(info && layer);
    // Changes of at most 0.0001 add nothing, and neither do fields the layer's kind lacks.
    if (std::fabs(from - to) <= 0.0001f) return;
    if (!layer_kind_has_field(layer->kind, field)) return;
    // Springs start from rest at the current time plus the delay; the assertion requires a field
    // on a 4-byte offset that is not a colour.
    if (info->kind == ANIMATION_SPRING) {
        FM_ASSERT(field % 4 == 0 && !color_offset_table[field]);
        SpringAnimation a{};
        a.layer = layer;
        a.start_time = info->delay + sim->timestamp;
        a.from.f = from;
        a.to.f = to;
        a.stiffness = info->stiffness;
        a.damping = info->damping;
        a.velocity = 0;
        a.field = field;
        sb_push(sim->spring_animations_sb, a);
        return;
    }
    FM_ASSERT(info->kind == ANIMATION_EASE);
    EasedAnimation a{};
    a.layer = layer;
    a.from.f = from;
    a.to.f = to;
    a.start_time = info->delay + sim->timestamp;
    a.duration = info->duration;
    a.x1 = info->x1;
    a.y1 = info->y1;
    a.x2 = info->x2;
    a.y2 = info->y2;
    a.field = field;
    sb_push(sim->eased_animations_sb, a);
}

void add_animation_color_ex(Simulation* sim, uint32_t from, uint32_t to, Layer* layer, uint8_t field,
                            const AnimationInfo* info) {
    FM_ASSERT(info && layer);
    if (from == to) return;
    if (!layer_kind_has_field(layer->kind, field)) return;
    EasedAnimation a{};
    a.layer = layer;
    a.from.u = from;
    a.to.u = to;
    // The delay comes from info even when its curve is replaced below.
    a.start_time = info->delay + sim->timestamp;
    if (info->kind == ANIMATION_EASE) {
        a.duration = info->duration;
        a.x1 = info->x1;
        a.y1 = info->y1;
        a.x2 = info->x2;
        a.y2 = info->y2;
    } else {  // colours never spring: a spring setting falls back to the default curve
        a.duration = kDefaultAnimationInfo.duration;
        a.x1 = kDefaultAnimationInfo.x1;
        a.y1 = kDefaultAnimationInfo.y1;
        a.x2 = kDefaultAnimationInfo.x2;
        a.y2 = kDefaultAnimationInfo.y2;
    }
    a.field = field;
    sb_push(sim->eased_animations_sb, a);
}

void add_animation_color(Simulation* sim, Layer* layer, Layer* design, uint8_t field, const AnimationInfo* info) {
    // Animates from the runtime layer's current colour to the design layer's colour.
    add_animation_color_ex(sim, *layer_u32_field(layer, field), *layer_u32_field(design, field), layer, field, info);
}

uint32_t lerp_color(uint32_t a, uint32_t b, float t) {
    uint32_t result = 0;
    // Each of the four bytes is blended on its own and rounded to nearest: from 0 to 255 at t 0.5
    // gives 127.5 + 0.5, stored as 128; at t 1.2 it gives 306.5, held to 255. A NaN fails c >= 0
    // and becomes 0.
    for (int shift = 0; shift < 32; shift += 8) {
        const float ca = float((a >> shift) & 0xFF), cb = float((b >> shift) & 0xFF);
        float c = ca * (1 - t) + cb * t + 0.5f;
        // Curves may overshoot (control points outside 0..1): each channel stays a byte.
        if (!(c >= 0)) c = 0;
        if (c > 255) c = 255;
        result |= uint32_t(c) << shift;
    }
    return result;
}

// A cubic Bezier from (0,0) to (1,1) with control points (x1,y1) and (x2,y2): bisection finds the
// parameter whose x equals t, assuming x rises with it, to within 2^-15 after 15 halvings, and
// returns y there. With x1 = y1 = 0 and x2 = y2 = 1, t 0.5 gives about 0.5.
float ease_bezier(float t, float x1, float y1, float x2, float y2) {
    const auto bezier = [](float p1, float p2, float s) {
        const float u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    float lo = 0, hi = 1, mid = 0.5f;
    for (int round = 0; round < 15; ++round) {
        mid = (lo + hi) / 2;
        if (t > bezier(x1, x2, mid))
            lo = mid;
        else
            hi = mid;
    }
    return bezier(y1, y2, mid);
}

// --- Drivers --------------------------------------------------------------------------------------------------------

Value32 driver_value(const Driver* driver, Layer* input_layer) {
    // Maps the input layer's property through the keyframes piecewise linearly; a single keyframe
    // gives its output at once.
    FM_ASSERT(driver->num_keyframes > 0);
    const uint64_t n = driver->num_keyframes;
    if (n == 1) return driver->output_values[0];
    const float* in = driver->input_keyframes;
    float x = *layer_f32_field(input_layer, driver->input_property_offset);
    // The input is held to the keyframe range; a NaN fails the first test and becomes the first
    // input.
    if (!(x >= in[0])) x = in[0];
    if (x > in[n - 1]) x = in[n - 1];
    uint64_t i = 1;
    while (i < n - 1 && in[i] < x) ++i;
    const float span = in[i] - in[i - 1];
    // Two keyframes at one input: the later one's output (the model's rule too).
    const float t = span != 0 ? (x - in[i - 1]) / span : 1;
    Value32 v;
    // Colour outputs blend byte by byte; other outputs blend as floats.
    if (color_offset_table[driver->output_property_offset]) {
        v.u = lerp_color(driver->output_values[i - 1].u, driver->output_values[i].u, t);
    } else {
        v.f = (1 - t) * driver->output_values[i - 1].f + t * driver->output_values[i].f;
    }
    return v;
}

namespace {

// Swaps each animation's layer field with its `to` value (the first `eased` and `springs` animations); applying
// it twice, the second time in reverse order, undoes it.
void swap_animation_targets(Simulation* sim, int32_t eased, int32_t springs, bool reverse) {
    // Swapping the raw 32-bit words also moves float fields unchanged. Fields the layer's kind
    // lacks are skipped, as in apply_drivers.
    const auto swap_eased = [&](int32_t i) {
        EasedAnimation& a = sim->eased_animations_sb[i];
        if (!layer_kind_has_field(a.layer->kind, a.field)) return;
        std::swap(*layer_u32_field(a.layer, a.field), a.to.u);
    };
    const auto swap_spring = [&](int32_t i) {
        SpringAnimation& a = sim->spring_animations_sb[i];
        if (!layer_kind_has_field(a.layer->kind, a.field)) return;
        std::swap(*layer_u32_field(a.layer, a.field), a.to.u);
    };
    // The reverse order makes two animations on one field come back exactly: with field v, A.to a
    // and B.to b, the forward pass leaves field b, A.to v and B.to a, and the reverse pass
    // restores v, a and b.
    if (!reverse) {
        for (int32_t i = 0; i < eased; ++i) swap_eased(i);
        for (int32_t i = 0; i < springs; ++i) swap_spring(i);
    } else {
        for (int32_t i = springs - 1; i >= 0; --i) swap_spring(i);
        for (int32_t i = eased - 1; i >= 0; --i) swap_eased(i);
    }
}

bool animation_exists(const Simulation* sim, const Layer* layer, uint8_t field, int32_t eased, int32_t springs) {
    for (int32_t i = 0; i < eased; ++i)
        if (sim->eased_animations_sb[i].layer == layer && sim->eased_animations_sb[i].field == field) return true;
    // Colours get only eased animations, so the spring list is not searched for them.
    if (color_offset_table[field]) return false;
    for (int32_t i = 0; i < springs; ++i)
        if (sim->spring_animations_sb[i].layer == layer && sim->spring_animations_sb[i].field == field) return true;
    return false;
}

}  // namespace

void apply_drivers(Simulation* sim, Layer* layer, const Map* driver_map, bool animated) {
    // Drivers are keyed by design layer and find their layers through the map of layer's
    // component; without a design layer, drivers or such a map nothing is applied.
    Layer* design = sim_design_layer(sim, layer);
    if (!design) return;
    Driver** drivers = map_get_ptr<Driver*>(driver_map, design);
    if (sb_count(drivers) == 0) return;
    const Map* mapping = sim_component_map(sim, sim_component_root(layer));
    if (!mapping) return;

    // Counts are taken first: animations the drivers add below lie past them, so they are neither
    // swapped nor treated as existing ones.
    const int32_t eased = sb_count(sim->eased_animations_sb), springs = sb_count(sim->spring_animations_sb);
    // While swapped, every animated field holds its target, so drivers read the values layers are
    // heading to.
    swap_animation_targets(sim, eased, springs, false);
    for (int32_t d = 0; d < sb_count(drivers); ++d) {
        const Driver* driver = drivers[d];
        if (driver->num_keyframes == 0) continue;
        // A driver whose input is this design layer reads layer itself; other inputs and the
        // output are looked up in the component's map, and a missing one skips the driver.
        Layer* input = driver->input_layer == design ? layer : map_get_ptr<Layer>(mapping, driver->input_layer);
        Layer* output = map_get_ptr<Layer>(mapping, driver->output_layer);
        if (!input || !output) continue;
        const uint8_t field = driver->output_property_offset;
        // Fields overlap by kind: a field the layer's kind does not have is never read or written.
        if (!layer_kind_has_field(input->kind, driver->input_property_offset) ||
            !layer_kind_has_field(output->kind, field))
            continue;
        const Value32 value = driver_value(driver, input);
        const uint8_t slot = animation_table_offset_for_property_offset(field);
        // An animation is added only for an output matched in a transition, whose field has an
        // animation slot (255 means none) and is not already animating; otherwise the value is
        // written at once.
        if (animated && output->matched && slot != 255 && !animation_exists(sim, output, field, eased, springs)) {
            const AnimationInfo* info = animation_table_info(sim_animation_table(sim, driver->output_layer), slot);
            if (color_offset_table[field])
                add_animation_color_ex(sim, *layer_u32_field(output, field), value.u, output, field, info);
            else
                add_animation_f32_ex(sim, output, field, info, *layer_f32_field(output, field), value.f);
        } else {
            *layer_u32_field(output, field) = value.u;
        }
    }
    // The reverse swap restores the old values; a value written above into a field that was
    // animating ends up in that animation's target, so the running animation heads for the
    // driver's value.
    swap_animation_targets(sim, eased, springs, true);
}

// --- Transitions ----------------------------------------------------------------------------------------------------

namespace {

void _transition_component(Simulation* sim, Layer* root, Layer* design_root, bool animated);

// Kind-dependent fields are cleared when a layer changes kind (only a root can: matched layers share their
// kind, new layers start empty).
void change_kind(Simulation* sim, Layer* runtime, uint8_t kind) {
    // A component's inner tree is destroyed before the fields are cleared, and a basic layer must
    // already have no children, as the assertion checks. Everything from shadow_offset_x to the
    // end of Layer is zeroed before the new kind is set.
    if (runtime->kind == kind) return;
    if (runtime->kind == LAYER_COMPONENT && runtime->component)
        destroy_runtime_layer_and_children(sim, runtime->component);
    FM_ASSERT(!(runtime->kind == LAYER_BASIC && runtime->basic.first_child));
    std::memset(reinterpret_cast<uint8_t*>(runtime) + offsetof(Layer, shadow_offset_x), 0,
                sizeof(Layer) - offsetof(Layer, shadow_offset_x));
    runtime->kind = kind;
}

void transition_media(Simulation* sim, Layer* runtime, const Layer* design, const AnimationTable* table, bool jump) {
    RuntimeDocument* doc = sim->document;
    runtime->masks_to_bounds = design->masks_to_bounds;
    runtime->media_loops = design->media_loops;
    // media_time holds the start timestamp while playing and the position while paused;
    // was_playing lets a frozen time switch between the two forms.
    const bool was_playing = runtime->media_playing;
    if (!frozen(table, RuntimeProperty::MediaPaused) || jump) runtime->media_playing = design->media_playing;
    const uint16_t old_asset = runtime->basic.asset_index;
    const Asset* old_record = old_asset <= sb_count(doc->assets_sb) ? document_get_asset(doc, old_asset) : nullptr;
    if (!frozen(table, RuntimeProperty::Media) || jump) runtime->basic.asset_index = design->basic.asset_index;
    const uint16_t new_asset = runtime->basic.asset_index;
    // A layer leaving an asset it was active with is reported removed; a new media asset then
    // reports it added again below.
    if (old_asset && old_asset != new_asset && set_remove(&sim->active_media_layers, runtime))
        media_removed(sim, runtime);
    const Asset* record = new_asset <= sb_count(doc->assets_sb) ? document_get_asset(doc, new_asset) : nullptr;
    if (!is_media_asset(record)) return;
    // The time comes from the design when the old asset was not media, the time is not frozen, or
    // on a jump. Otherwise only a change of playing state converts it: paused at position 3 at
    // timestamp 10, starting to play stores 10 - 3 = 7, and at timestamp 12 the position is 12 - 7
    // = 5.
    if (!is_media_asset(old_record) || !frozen(table, RuntimeProperty::MediaTime) || jump) {
        runtime->basic.media_time = runtime->media_playing ? sim->timestamp - design->basic.media_time
                                                           : design->basic.media_time;
    } else if (was_playing != bool(runtime->media_playing)) {
        runtime->basic.media_time = sim->timestamp - runtime->basic.media_time;
    }
    if (sim->mediaInterface.mediaLayerAdded)
        sim->mediaInterface.mediaLayerAdded(runtime, sim, sim->mediaInterface.context);
    set_add(&sim->active_media_layers, runtime);
}

// Brings a runtime layer to its design layer's values, animated where the design's animation table says (or at once):
//  1. identity, kind and behaviour;
//  2. text and media;
//  3. whether a pan holds the layer;
//  4. size, colours, shadow, border, corner radius and scroll offset;
//  5. placement;
//  6. a component's own tree.
void transition_layer(Simulation* sim, Layer* runtime, Layer* design, bool animated) {
    // A jump sets values at once; with animation only properties not frozen in the design's table
    // animate, and frozen ones keep their runtime values.
    const bool jump = !animated;
    const AnimationTable* table = sim_animation_table(sim, design);
    const auto animate = [&](RuntimeProperty property, uint8_t field) {
        if (frozen(table, property)) return;
        add_animation_f32_ex(sim, runtime, field, info_for(table, property), *layer_f32_field(runtime, field),
                             *layer_f32_field(design, field));
    };
    const auto animate_color = [&](RuntimeProperty property, uint8_t field) {
        if (frozen(table, property)) return;
        add_animation_color(sim, runtime, design, field, info_for(table, property));
    };
    // Copies the raw 32-bit word, so it serves floats and colours alike.
    const auto copy = [&](uint8_t field) { *layer_u32_field(runtime, field) = *layer_u32_field(design, field); };

    // 1. Identity, kind and behaviour.
    map_put_ptr(&sim->runtime_to_design_map, runtime, design);
    runtime->name_index = design->name_index;
    // change_kind runs before any kind-dependent field is written, since it clears those fields.
    change_kind(sim, runtime, design->kind);
    // Abilities are taken only for layers inside a screen; a root keeps its own.
    if (design->parent) {
        runtime->horz_ability = design->horz_ability;
        runtime->vert_ability = design->vert_ability;
    }
    runtime->touchable = design->touchable;

    // 2. Text and media.
    if (design->kind == LAYER_TEXT) {
        // Text changes only when not frozen or on a jump; font and alignment always follow the
        // design.
        if (!frozen(table, RuntimeProperty::Text) || jump) runtime->text.text_index = design->text.text_index;
        runtime->text.font_index = design->text.font_index;
        runtime->text.alignment = design->text.alignment;
    } else if (design->kind == LAYER_BASIC) {
        transition_media(sim, runtime, design, table, jump);
    }

    // 3. A layer under the finger keeps following it.
    const PanGesture& pan = sim->pan_gesture;
    // A pan that has begun or is moving holds this layer; the axes it drags or scrolls are then
    // left to the gesture.
    const bool panned = runtime == pan.layer && (pan.state == GESTURE_BEGAN || pan.state == GESTURE_CHANGED);
    const auto scrolling = [](uint8_t ability) { return (ability & (ABILITY_SCROLL | ABILITY_PAGE)) != 0; };

    // 4. Size, colours, shadow, border, corner radius, scroll offset.
    if (design->kind != LAYER_COMPONENT) {
        using namespace layer_field;
        const bool is_root = runtime->parent == nullptr;
        // A layer without a parent takes size and shadow at once even when animated, so a root's
        // frame never animates.
        if (jump || is_root) {
            copy(shadow_color);
            copy(shadow_offset_x);
            copy(shadow_offset_y);
            copy(shadow_radius);
            copy(width);
            copy(height);
        }
        if (jump) {
            copy(background_color);
            if (design->kind == LAYER_BASIC) {
                runtime->media_playing = design->media_playing;
                copy(border_color);
                copy(border_width);
                copy(corner_radius);
                copy(media_volume);
                copy(content_offset_x);
                copy(content_offset_y);
            } else {
                copy(font_size);
            }
        } else {
            if (!is_root) {
                animate_color(RuntimeProperty::ShadowColor, shadow_color);
                animate(RuntimeProperty::ShadowX, shadow_offset_x);
                animate(RuntimeProperty::ShadowY, shadow_offset_y);
                animate(RuntimeProperty::ShadowBlur, shadow_radius);
                animate(RuntimeProperty::Width, width);
                animate(RuntimeProperty::Height, height);
            }
            animate_color(RuntimeProperty::FillColor, background_color);
            if (design->kind == LAYER_TEXT) {
                animate(RuntimeProperty::FontSize, font_size);
            } else {
                animate(RuntimeProperty::MediaVolume, media_volume);
                animate_color(RuntimeProperty::StrokeColor, border_color);
                animate(RuntimeProperty::StrokeWidth, border_width);
                // Corner radius animates between the radii roundedRectVisibleRadius reports for
                // each layer's own size, so the animation starts from the radius as drawn.
                if (!frozen(table, RuntimeProperty::Radius)) {
                    const float from = roundedRectVisibleRadius(runtime->basic.corner_radius,
                                                                Size2{runtime->width, runtime->height});
                    const float to = roundedRectVisibleRadius(design->basic.corner_radius,
                                                              Size2{design->width, design->height});
                    add_animation_f32_ex(sim, runtime, corner_radius, info_for(table, RuntimeProperty::Radius), from,
                                         to);
                }
                // Scroll offsets on an axis the pan scrolls or pages are not animated.
                if (!(panned && scrolling(runtime->horz_ability))) animate(RuntimeProperty::ScrollX, content_offset_x);
                if (!(panned && scrolling(runtime->vert_ability))) animate(RuntimeProperty::ScrollY, content_offset_y);
            }
        }
    }

    // 5. Placement, for layers inside a screen (roots keep theirs).
    if (design->parent) {
        using namespace layer_field;
        if (jump) {
            runtime->x = design->x;
            runtime->y = design->y;
            runtime->scale = design->scale;
            runtime->angle = design->angle;
            runtime->opacity = design->opacity;
        } else {
            // A position on an axis the pan drags is not animated, so the layer keeps following
            // the finger.
            if (!(panned && runtime->horz_ability == ABILITY_DRAG)) animate(RuntimeProperty::CenterX, position_x);
            if (!(panned && runtime->vert_ability == ABILITY_DRAG)) animate(RuntimeProperty::CenterY, position_y);
            animate(RuntimeProperty::Angle, angle);
            animate(RuntimeProperty::Scale, scale);
            animate(RuntimeProperty::Opacity, opacity);
        }
    }

    // 6. A component shows its own tree.
    if (design->kind == LAYER_COMPONENT) {
        Layer* component_root = runtime->component;
        // A component layer gets its inner root on first use, linked through component rather than
        // through a child list.
        if (!component_root) {
            component_root = sim_new_layer(sim);
            runtime->component = component_root;
            component_root->parent = runtime;
        }
        // The inner screen changes unless its artboard is frozen, a jump always changing it; this
        // recursion reaches nested components in turn.
        if ((jump || !frozen(table, RuntimeProperty::ComponentArtboard)) && design->component)
            _transition_component(sim, component_root, design->component, animated);
    }
}

// A runtime layer of the old tree with what the transition needs to keep it in place: its parent before the tree
// was taken apart, its centre in the component root's coordinates, and the sum of its own and its ancestors'
// angles and the product of their scales (ancestors below the root).
struct OldLayer {
    Layer* layer;  // null once destroyed
    // Recorded after duplicate names are removed, since promoting children may have moved the
    // layer.
    Layer* old_parent;
    // In root coordinates, computed before any layer moves.
    Vec2 centre;
    float angle_total;
    float scale_total;
};

// A layer waiting on collect_old_tree's stack with its parent's totals: the transform from the
// parent's coordinates to the root's, the parent's summed angle and its multiplied scale.
struct PendingLayer {
    Layer* layer;
    Mat23 parent_to_root;
    float parent_angle;
    float parent_scale;
};

// Scales below 0.00001, zero, negative or NaN, count as 0.00001, so the products reparent_in_place
// divides by are never zero.
inline float at_least_tiny(float scale) { return scale >= 0.00001f ? scale : 0.00001f; }

// The old tree under `root`, in pre-order through basic layers' children (component trees are not entered).
OldLayer* collect_old_tree(Layer* root) {
    OldLayer* old_sb = nullptr;
    PendingLayer* stack_sb = nullptr;
    // Children are pushed last to first so the first child pops first, giving pre-order; root
    // itself is not collected.
    for (Layer* child = root->kind == LAYER_BASIC ? root->basic.last_child : nullptr; child; child = child->prev)
        sb_push(stack_sb, PendingLayer{child, kMat23Identity, 0, 1});
    while (sb_count(stack_sb) > 0) {
        const PendingLayer p = sb_last(stack_sb);
        sb_pop(stack_sb);
        Layer* layer = p.layer;
        // Root's direct children start from the identity, so their centre is their own position.
        OldLayer entry{layer, layer->parent, pointApplyTransform(Vec2{layer->x, layer->y}, p.parent_to_root),
                       p.parent_angle + layer->angle, p.parent_scale * at_least_tiny(layer->scale)};
        sb_push(old_sb, entry);
        // Only basic layers are entered; a component layer's inner tree stays attached to it.
        if (layer->kind != LAYER_BASIC) continue;
        Mat23 to_root = p.parent_to_root;
        appendToParentTransform(&to_root, layer);
        for (Layer* child = layer->basic.last_child; child; child = child->prev)
            sb_push(stack_sb, PendingLayer{child, to_root, entry.angle_total, entry.scale_total});
    }
    // The caller frees the returned buffer.
    sb_free(stack_sb);
    return old_sb;
}

// Re-expresses a layer taken from another parent in the coordinates of its new parent, so that it does not jump.
void reparent_in_place(Layer* layer, const OldLayer& old, Layer* new_parent, const Layer* root) {
    Mat23 from_root = kMat23Identity;
    float angle_sum = 0, scale_product = 1;
    // Walks from the new parent up to root, gathering the transform from root coordinates down to
    // the new parent and the ancestors' angle sum and scale product. Angle 30 and scale 2 in
    // total, under a new parent with angle 10 and scale 4 directly below root, give angle 20 and
    // scale 0.5.
    for (const Layer* l = new_parent; l && l != root; l = l->parent) {
        appendFromParentTransform(&from_root, l);
        angle_sum += l->angle;
        scale_product *= at_least_tiny(l->scale);
    }
    const Vec2 p = pointApplyTransform(old.centre, from_root);
    layer->x = p.x;
    layer->y = p.y;
    layer->angle = old.angle_total - angle_sum;
    if (scale_product != 0) layer->scale = old.scale_total / scale_product;
}

// Two component layers match only when both show an artboard and the document gives those
// artboards the same component id.
bool same_component_definition(const Simulation* sim, const Layer* runtime, const Layer* design) {
    const Layer* runtime_design_root = runtime->component ? sim_design_layer(sim, runtime->component) : nullptr;
    if (!runtime_design_root || !design->component) return false;
    const Map* ids = &sim->document->artboard_to_component_id_map;
    return map_get(ids, runtime_design_root) == map_get(ids, design->component);
}

// Turns the runtime tree under `root` into the design screen `design_root`, keeping the layers that match by name:
//  1. the component's animations and hover events end;
//  2. its map from design to runtime layers, emptied;
//  3. the old tree, taken apart and known by name;
//  4. the root;
//  5. the new tree, old layers moved into it where they match;
//  6. what has no counterpart, gone;
//  7. the new screen's hover events;
//  8. a marker that reports the root's transition finished;
//  9. the screen's drivers.
void _transition_component(Simulation* sim, Layer* root, Layer* design_root, bool animated) {
    // design_root must be a top-level design layer.
    FM_ASSERT(root && design_root && !design_root->parent);
    RuntimeDocument* doc = sim->document;

    // 1. The component's animations and hover events end.
    sb_remove_if(sim->eased_animations_sb,
                 [&](const EasedAnimation& a) { return sim_component_root(a.layer) == root; });
    // sim_component_root stops at component layers, so animations inside nested components keep
    // running.
    sb_remove_if(sim->spring_animations_sb,
                 [&](const SpringAnimation& a) { return sim_component_root(a.layer) == root; });
    sb_remove_if(sim->runtime_hover_events_sb, [&](const HoverEvent& h) { return h.runtime_root == root; });

    // 2. The component's map from design to runtime layers, emptied.
    Map* mapping = sim_component_map(sim, root);
    // An existing map is emptied and reused, so the root's entry in component_root_to_mappings
    // stays in place.
    if (mapping) {
        map_remove_all(mapping);
    } else {
        mapping = sim_acquire_map(sim);
        map_put_ptr(&sim->component_root_to_mappings, root, mapping);
    }

    // 3. The old tree, detached from the component layer, by name. Of two layers with one name the later stays and
    // the earlier disappears. Then the tree is taken apart: every layer is re-attached where the new screen wants.
    Layer* outer = root->parent;
    // The root is detached while its tree is rebuilt, so transition_layer treats it as a root; it
    // is attached to outer again after step 6.
    if (outer) removeFromParent(root);
    OldLayer* old_sb = collect_old_tree(root);
    Map* names = sim_acquire_map(sim);  // name key -> index in old_sb
    for (int32_t i = 0; i < sb_count(old_sb); ++i) {
        Layer* layer = old_sb[i].layer;
        map_remove_ptr(&sim->runtime_to_design_map, layer);
        // Name index 0 is looked up as key 1, the same key as name index 1, so unnamed layers
        // collide with each other.
        const uint64_t key = layer->name_index ? layer->name_index : 1;
        uint64_t earlier = 0;
        // When the key already held an index, that earlier layer is destroyed; its basic children,
        // still linked here, move up to its parent and stay in old_sb.
        if (_map_put(names, key, uint64_t(i), &earlier)) {
            _destroy_disappearing_layer(sim, old_sb[earlier].layer);
            old_sb[earlier].layer = nullptr;
        }
    }
    // Parents are read only now, after those promotions.
    for (int32_t i = 0; i < sb_count(old_sb); ++i) {
        Layer* layer = old_sb[i].layer;
        if (layer) old_sb[i].old_parent = layer->parent;
    }
    // Every surviving layer becomes a free node so appendChild can build fresh lists; component
    // links stay, so a matched component keeps its inner tree.
    for (int32_t i = 0; i < sb_count(old_sb); ++i) {
        Layer* layer = old_sb[i].layer;
        if (!layer) continue;
        layer->parent = layer->next = layer->prev = nullptr;
        if (layer->kind == LAYER_BASIC) layer->basic.first_child = layer->basic.last_child = nullptr;
    }
    // Root's list is cleared too, which change_kind's assertion relies on.
    if (root->kind == LAYER_BASIC) root->basic.first_child = root->basic.last_child = nullptr;

    // 4. The root.
    transition_layer(sim, root, design_root, animated);
    // transition_layer leaves placement alone when the design has no parent, so the root's
    // placement is reset here.
    root->x = root->y = 0;
    root->scale = 1;
    root->angle = 0;
    root->opacity = 1;
    map_put_ptr(mapping, design_root, root);

    // 5. The new tree in design pre-order: a layer of the same name, kind and component definition is moved and
    // animated; anything else is new and shows the destination's values at once.
    for (Layer* design = design_preorder_next(design_root, design_root); design;
         design = design_preorder_next(design, design_root)) {
        // Design pre-order maps each parent before its children, as the assertion expects.
        Layer* parent = map_get_ptr<Layer>(mapping, design->parent);
        FM_ASSERT(parent);
        const uint64_t key = design->name_index ? design->name_index : 1;
        uint64_t index = 0;
        Layer* runtime = nullptr;
        // The name is removed when found, so two design layers of one name never take the same
        // runtime layer, and whatever stays in names afterwards is unmatched.
        if (map_get_or_remove(names, key, &index, true)) runtime = old_sb[index].layer;
        const bool matches = runtime && runtime->kind == design->kind &&
                             (runtime->kind != LAYER_COMPONENT || same_component_definition(sim, runtime, design));
        // A layer of another kind or component definition is destroyed, and the design layer gets
        // a new one.
        if (runtime && !matches) {
            _destroy_disappearing_layer(sim, runtime);
            old_sb[index].layer = nullptr;
            runtime = nullptr;
        }
        if (runtime) {
            // A layer that changes parent is re-expressed so it stays where it was; matched lets
            // apply_drivers animate it.
            if (old_sb[index].old_parent != parent) reparent_in_place(runtime, old_sb[index], parent, root);
            runtime->matched = 1;
            appendChild(parent, runtime);
            transition_layer(sim, runtime, design, animated);
        } else {
            runtime = sim_new_layer(sim);
            appendChild(parent, runtime);
            // New layers take the design's values at once, even in an animated transition.
            transition_layer(sim, runtime, design, false);
        }
        map_put_ptr(mapping, design, runtime);
    }

    // 6. What has no counterpart disappears.
    map_for_each(names, [&](uint64_t, uint64_t index) {
        if (Layer* layer = old_sb[index].layer) _destroy_disappearing_layer(sim, layer);
    });
    sim_release_map(sim, names);
    sb_free(old_sb);
    // root goes back where it was: as outer's component root, or appended to outer's children.
    if (outer) {
        if (outer->kind == LAYER_COMPONENT) {
            outer->component = root;
            root->parent = outer;
        } else {
            appendChild(outer, root);
        }
    }

    // 7. Hover events of the new screen.
    for (int32_t i = 0; i < sb_count(doc->hover_transitions_sb); ++i) {
        const Transition* t = doc->hover_transitions_sb[i];
        // Only hover transitions whose source lies in this screen and has a runtime layer become
        // events.
        if (layer_topmost_ancestor(t->source) != design_root) continue;
        Layer* source = map_get_ptr<Layer>(mapping, t->source);
        if (!source) continue;
        sb_push(sim->runtime_hover_events_sb,
                HoverEvent{root, HoverEventInfo{source, t->destination, t->trigger_message, t->sent_message}});
    }

    // 8. A marker that finishes in the next step, so that the step reports the root's transition finished.
    EasedAnimation marker{};
    marker.layer = root;
    // from equals to, so the marker leaves x unchanged; it is pushed directly because
    // add_animation_f32_ex ignores equal values.
    marker.from.f = marker.to.f = root->x;
    marker.start_time = 0;
    marker.duration = 0;
    marker.x1 = kDefaultAnimationInfo.x1;
    marker.y1 = kDefaultAnimationInfo.y1;
    marker.x2 = kDefaultAnimationInfo.x2;
    marker.y2 = kDefaultAnimationInfo.y2;
    marker.field = layer_field::position_x;
    sb_push(sim->eased_animations_sb, marker);

    // 9. The screen's drivers.
    apply_drivers(sim, root, &doc->artboard_to_driver_sb_map, animated);
}

}  // namespace

void sim_transition_to(Simulation* sim, Layer* root, Layer* design_root, bool animated) {
    FM_ASSERT(sim && root && design_root);
    // An instant transition drops every animation and hover event in the simulation, not only this
    // component's.
    if (!animated) {
        sb_set_count(sim->runtime_hover_events_sb, 0);
        sb_set_count(sim->eased_animations_sb, 0);
        sb_set_count(sim->spring_animations_sb, 0);
    }
    // A touch without a pan gets a fresh pan gesture on the touched layer, starting at the pointer
    // position, before any layer is transitioned.
    if (!sim->pan_gesture.layer && sim->touch_layer) {
        sim->pan_gesture = PanGesture{};
        sim->pan_gesture.layer = sim->touch_layer;
        sim->pan_gesture.startLocation = sim->pointer_pos;
    }
    _transition_component(sim, root, design_root, animated);
    root->masks_to_bounds = 1;
    // Stable, so events whose sources compare equal keep their order.
    std::stable_sort(sim->runtime_hover_events_sb,
                     sim->runtime_hover_events_sb + sb_count(sim->runtime_hover_events_sb),
                     [](const HoverEvent& a, const HoverEvent& b) { return hoverEventCompare(&a, &b) < 0; });
    sim->needs_to_draw = true;
}

bool sim_run_transition(Simulation* sim, const Transition* transition, Layer* layer) {
    FM_ASSERT(transition && layer);
    Layer* root = sim_component_root(layer);
    // A transition either sends a message, to the destination component found through this
    // component's map or, with no destination, to the component layer holding this one, or moves
    // this component to the destination screen.
    if (transition->sent_message) {
        Layer* recipient = nullptr;
        if (transition->destination) {
            const Map* mapping = sim_component_map(sim, root);
            recipient = mapping ? map_get_ptr<Layer>(mapping, transition->destination) : nullptr;
            // A message meant for a component that is not here goes nowhere (never out of this component).
            if (!recipient) return false;
        }
        if (!send_message(sim, recipient, root, transition->sent_message)) return false;
    } else {
        if (!transition->destination) return false;
        sim_transition_to(sim, root, transition->destination, true);
    }
    // Negative trigger messages other than TRIGGER_AUTO set behavior_triggered once the transition
    // has run.
    if (transition->trigger_message < 0 && transition->trigger_message != TRIGGER_AUTO) sim->behavior_triggered = true;
    return true;
}

bool send_message(Simulation* sim, Layer* recipient, Layer* root, uint32_t message) {
    Layer* target = nullptr;
    // With a recipient the message goes to its inner root and matches transitions sourced from
    // that root's design; without one it goes to root's parent, the component layer showing root,
    // or nowhere at the top.
    if (recipient) {
        if (recipient->kind != LAYER_COMPONENT) return false;
        target = recipient->component;
    } else {
        target = root ? root->parent : nullptr;
    }
    if (!target) return false;
    const Layer* design = sim_design_layer(sim, target);
    if (!design) return false;
    RuntimeDocument* doc = sim->document;
    // Only the first matching transition runs. The depth counter rises around the nested run, so
    // messages bouncing between components stop at kMaxMessageDepth and return false.
    for (int32_t i = 0; i < sb_count(doc->message_transitions_sb); ++i) {
        const Transition* t = doc->message_transitions_sb[i];
        if (t->source != design || t->trigger_message != int32_t(message)) continue;
        if (sim->message_depth >= kMaxMessageDepth) {
            logLine(format("Messages between components call each other more than %d deep: message %u stopped",
                           kMaxMessageDepth, message));
            return false;
        }
        ++sim->message_depth;
        const bool ran = sim_run_transition(sim, t, target);
        --sim->message_depth;
        return ran;
    }
    return false;
}

// Triggers are keyed by design layer, so a runtime layer without one has no transition.
const Transition* transition_from_map(const Simulation* sim, const Layer* layer, const Map* trigger_map) {
    const Layer* design = sim_design_layer(sim, layer);
    return design ? map_get_ptr<const Transition>(trigger_map, design) : nullptr;
}

// Returns 0 when the layer has no transition, 1 when one was found but did not run, and 2 when it
// ran.
int run_event_from_map(Simulation* sim, Layer* layer, const Map* trigger_map) {
    const Transition* t = layer ? transition_from_map(sim, layer, trigger_map) : nullptr;
    if (!t) return 0;
    return sim_run_transition(sim, t, layer) ? 2 : 1;
}

// --- Media, order ---------------------------------------------------------------------------------------------------

float sim_calculate_media_time(const Simulation* sim, const Layer* layer) {
    // Asset indices are 1-based, 0 meaning none; out-of-range indices and assets that are not
    // media give 0.
    if (!layer || layer->kind != LAYER_BASIC || !layer->basic.asset_index) return 0;
    const RuntimeDocument* doc = sim->document;
    if (layer->basic.asset_index > sb_count(doc->assets_sb)) return 0;
    const Asset* asset = &doc->assets_sb[layer->basic.asset_index - 1];
    if (!is_media_asset(asset)) return 0;
    // Negative or NaN times and durations become 0.
    float t = layer->media_playing ? sim->timestamp - layer->basic.media_time : layer->basic.media_time;
    if (!(t >= 0)) t = 0;
    float d = asset->duration;
    if (!(d >= 0)) d = 0;
    // Without looping the time stops at the duration.
    if (!layer->media_loops) return std::fmin(t, d);
    if (d <= 0 || !std::isfinite(t)) return 0;
    // d is subtracted while t > d (a whole number of loops shows the end, not the start).
    float looped = std::fmod(t, d);
    // For duration 4: t 9 gives 1, t 8 gives 4 rather than 0, and t 0 gives 0.
    if (looped == 0 && t > 0) looped = d;
    return looped;
}

// Orders layers as tree pre-order: ancestors before descendants, earlier siblings and their
// subtrees before later ones. Null or identical layers compare equal.
int layerDepthCompare(const Layer* a, const Layer* b) {
    if (!a || !b || a == b) return 0;
    const auto depth = [](const Layer* l) {
        size_t n = 0;
        for (; l->parent; l = l->parent) ++n;
        return n;
    };
    const size_t da = depth(a), db = depth(b);
    const Layer* x = a;
    const Layer* y = b;
    // The deeper layer climbs to the other's depth; meeting there means one is the other's
    // ancestor.
    for (size_t d = da; d > db; --d) x = x->parent;
    for (size_t d = db; d > da; --d) y = y->parent;
    if (x == y) return da < db ? -1 : 1;  // an ancestor comes before its descendants
    while (x->parent != y->parent) {
        x = x->parent;
        y = y->parent;
    }
    // Layers in separate trees are ordered by address for a consistent result.
    if (!x->parent) return std::less<const Layer*>()(x, y) ? -1 : 1;
    // Siblings: a's ancestor comes first when b's ancestor follows it in the next chain. With
    // parent P of A and B and A1 under A, A1 against B climbs to A, finds B after it and returns
    // -1.
    for (const Layer* s = x->next; s; s = s->next)
        if (s == y) return -1;
    return 1;
}

int hoverEventCompare(const HoverEvent* a, const HoverEvent* b) {
    // Hover events sort by their sources' tree order.
    return layerDepthCompare(a->event.source, b->event.source);
}

}  // namespace fm
