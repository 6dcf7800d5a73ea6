#pragma once
// The simulation: one running instance of a prototype over a RuntimeDocument. It owns a runtime layer tree (its
// own layers, never the document's design layers), moves it from screen to screen by transitions that match
// layers by name and animate every changed property with an eased or a spring curve, applies drivers, routes
// messages into and out of components, keeps the media layers' clock, and is stepped with input events
// (sim_step: hit testing, touches, taps, long presses, drags, scrolling with paging and rubber banding, wheel
// scrolling, hover, "Auto" transitions).
//
// Life cycle: zero the record, sim_init, sim_transition_to(sim, sim->runtime_root, design root of a screen, false),
// then sim_step once a frame; sim_remove_all empties it (sim_init fills it again), sim_destroy frees it. A
// simulation must be emptied or destroyed before its document is rebuilt.
//
// Threads: each simulation allocates its layers and per-component maps from pools of its own, and only reads its
// document while it runs, so two simulations of one document may be stepped on two threads at once (the preview's
// on the main thread, an export's copy on its queue). One simulation is used by one thread at a time.
#include <cstdint>

#include "engine/RuntimeDocument.h"
#include "util/Allocator.h"
#include "util/Geometry.h"
#include "util/Map.h"

namespace fm {

struct Simulation;

// One input record of the preview, 24 bytes, little-endian.
enum : int32_t {
    INPUT_DOWN = 0,
    INPUT_MOVE = 1,  // pointer moved, no button
    INPUT_UP = 2,
    INPUT_DRAG = 3,  // pointer moved with the button down
    INPUT_SCROLL = 4,
};
struct InputEvent {
    float time;          // simulation seconds (the clock of Simulation::timestamp)
    Vec2 location;       // points from the centre of the screen, in the layers' axes
    Vec2 scroll_offset;  // wheel delta in points (INPUT_SCROLL only)
    int32_t type;
};
static_assert(sizeof(InputEvent) == 24, "InputEvent is 24 bytes");

// Gesture states.
enum : int32_t {
    GESTURE_POSSIBLE = 0,
    GESTURE_BEGAN = 1,
    GESTURE_CHANGED = 2,
    GESTURE_ENDED = 4,
    GESTURE_FAILED = 8,
};

struct Range {
    float min, max;
};

struct ScrollState {
    Layer* layer;  // the layer scrolling kinetically, or null
    Vec2 targetOffset;
    Vec2 velocity;  // points per millisecond
    Range offset_x_range, offset_y_range;
};

struct TapGesture {
    Layer* layer;
    Vec2 initialTapLocation;
    float timeout;  // absolute seconds
    int32_t state;
};

struct PanGesture {
    Layer* layer;
    float lastSampleTime, currentSampleTime;
    Vec2 startLocation, lastLocation, currentLocation;
    int32_t state;
    Vec2 original_offset;
    Range offset_x_range, offset_y_range;
};

struct LongPressGesture {
    Layer* layer;
    Vec2 initialTouchLocation;
    float timeout;
};

struct EasedAnimation {
    Layer* layer;
    Value32 from, to;  // floats, or packed colours for colour fields
    float start_time;  // the info's delay + timestamp when added
    float duration;
    float x1, y1, x2, y2;
    uint8_t field;  // byte offset of the layer field
};

struct SpringAnimation {
    Layer* layer;
    float start_time;
    Value32 from, to;
    float stiffness, damping;
    float velocity;
    uint8_t field;  // never a colour field
};

struct HoverEventInfo {
    Layer* source;  // runtime layer
    Layer* destination;
    int32_t trigger_message;  // TRIGGER_HOVER_INSIDE or TRIGGER_HOVER_OUTSIDE
    uint32_t sent_message;
};
struct HoverEvent {
    Layer* runtime_root;  // the runtime component root the event belongs to
    HoverEventInfo event;
};

// What the simulation tells its owner about layers with video or audio. Each may be null.
struct MediaInterface {
    void (*mediaLayerAdded)(Layer* layer, Simulation* sim, void* context);
    bool (*mediaLayerUpdate)(Layer* layer, Simulation* sim, void* context);  // true: the layer needs a redraw
    void (*mediaLayerRemoved)(Layer* layer, Simulation* sim, void* context);
    void* context;
};

// How deep messages may call each other (a message whose transition sends a message, and so on) before the chain
// is stopped. Prototypes can be built in which two components answer each other's messages without end.
inline constexpr int kMaxMessageDepth = 64;

struct Simulation {
    ScrollState scrollState;
    TapGesture tap_gesture;
    PanGesture pan_gesture;
    LongPressGesture long_press_gesture;
    Layer* touch_layer;
    Set active_media_layers;
    HoverEvent* runtime_hover_events_sb;  // sorted by the depth order of their sources
    EasedAnimation* eased_animations_sb;
    SpringAnimation* spring_animations_sb;
    Map runtime_to_design_map;       // runtime layer -> the design layer it shows
    Map component_root_to_mappings;  // runtime component root -> Map* (design layer -> runtime layer)
    float timestamp;                 // seconds since start
    Vec2 pointer_pos;                // last event location; (99999, 99999) before the first
    bool needs_to_draw;
    bool behavior_triggered;  // reset at each step
    Layer* runtime_root;
    RuntimeDocument* document;
    MediaInterface mediaInterface;

    // What this simulation allocates from: its layers and its per-component maps (Map records whose arrays are
    // kept for reuse in free_maps_sb).
    Pool layer_pool;
    Pool map_pool;
    Map** free_maps_sb;
    // Working state of a step, never copied: the layer a dispatch walk stands on (cleared when that layer is
    // destroyed under it), the component roots whose animations finished or still run, the nesting depth of
    // messages.
    Layer* dispatch_cursor;
    Set finished_roots;
    Set running_roots;
    int message_depth;
};

// --- Life cycle -----------------------------------------------------------------------------------------------------

// `sim` zeroed, or emptied by sim_remove_all. Makes the root layer (opaque red until a screen is shown).
void sim_init(Simulation* sim, RuntimeDocument* document, MediaInterface mediaInterface);
// Empties the simulation: no tree, no animations, gestures or hover events; the pools are kept.
void sim_remove_all(Simulation* sim);
// Empties and frees everything; the record is zeroed.
void sim_destroy(Simulation* sim);
// A deep copy of `orig` into `copy` (zeroed or destroyed before) with its own pools: the tree, the maps, the
// animations, hover events, media set, scroll state, clock and pointer. Gestures and the media interface are not
// copied.
void sim_copy(Simulation* copy, const Simulation* orig);

// --- Transitions ----------------------------------------------------------------------------------------------------

// Shows the design screen `design_root` (a layer without parent) in the component whose runtime root is `root`.
void sim_transition_to(Simulation* sim, Layer* root, Layer* design_root, bool animated);
// Runs a transition for a runtime layer: sends its message, or moves the layer's component to its destination.
// False when a message found no receiver (nothing changed).
bool sim_run_transition(Simulation* sim, const Transition* transition, Layer* layer);
// Sends `message` into the component of `recipient` (a runtime component layer), or, with no recipient, out of the
// component whose runtime root is `root`. False when nobody takes it, or when the chain of messages is too deep.
bool send_message(Simulation* sim, Layer* recipient, Layer* root, uint32_t message);
// The transition of the layer's design equivalent in a trigger map, or null.
const Transition* transition_from_map(const Simulation* sim, const Layer* layer, const Map* trigger_map);
// 0: no transition; 1: it ran and answered false; 2: it ran and answered true.
int run_event_from_map(Simulation* sim, Layer* layer, const Map* trigger_map);

// The layer's component root: its topmost ancestor below a component layer.
Layer* sim_component_root(Layer* layer);
// The per-component map (design layer -> runtime layer) of a runtime component root, or null.
Map* sim_component_map(const Simulation* sim, const Layer* root);
// The design layer a runtime layer shows, or null.
inline Layer* sim_design_layer(const Simulation* sim, const Layer* layer) {
    return map_get_ptr<Layer>(&sim->runtime_to_design_map, layer);
}

// --- Animations and drivers -----------------------------------------------------------------------------------------

// Animates a float field from `from` to `to` with an eased or spring info; nothing when |from - to| <= 0.0001 or
// when the layer's kind has no such field.
void add_animation_f32_ex(Simulation* sim, Layer* layer, uint8_t field, const AnimationInfo* info, float from,
                          float to);
// Animates a colour field (always eased); nothing when the colours are equal.
void add_animation_color_ex(Simulation* sim, uint32_t from, uint32_t to, Layer* layer, uint8_t field,
                            const AnimationInfo* info);
// Animates a colour field from the layer's value to the design layer's.
void add_animation_color(Simulation* sim, Layer* layer, Layer* design, uint8_t field, const AnimationInfo* info);

// The value a driver gives for its input layer's input field (linear between keyframes, clamped at the ends;
// colours per channel).
Value32 driver_value(const Driver* driver, Layer* input_layer);
// Applies the drivers that `driver_map` holds for the layer's design equivalent. Running animations of driven
// fields are retargeted; with `animated`, matched outputs without an animation animate to the new value.
void apply_drivers(Simulation* sim, Layer* layer, const Map* driver_map, bool animated);
uint32_t lerp_color(uint32_t a, uint32_t b, float t);
// The cubic Bezier easing from (0, 0) through (x1, y1), (x2, y2) to (1, 1) at time t (15 rounds of bisection).
float ease_bezier(float t, float x1, float y1, float x2, float y2);

// --- Media, order, destruction --------------------------------------------------------------------------------------

// The playback position of a layer's video or audio now, in seconds.
float sim_calculate_media_time(const Simulation* sim, const Layer* layer);
// Document pre-order (back to front): -1 when a comes first, 1 when b does, 0 when equal or either is null. Trees
// of any depth.
int layerDepthCompare(const Layer* a, const Layer* b);
int hoverEventCompare(const HoverEvent* a, const HoverEvent* b);

void destroy_runtime_layer_and_children(Simulation* sim, Layer* layer);
void destroy_runtime_layer_with_no_children(Simulation* sim, Layer* layer);
// Removes a layer that has no counterpart on the new screen; its children stay where they are on screen.
void _destroy_disappearing_layer(Simulation* sim, Layer* layer);
void promote_children(Layer* layer);

// --- Stepping -------------------------------------------------------------------------------------------------------

enum : uint32_t {
    SIM_STEP_ROOT_TRANSITION_FINISHED = 0x01,  // only reported with an event array
    SIM_STEP_BEHAVIOR_TRIGGERED = 0x100,
};
// Advances the simulation by dt seconds with `count` events. A null `events` advances time only (scrubbing):
// completed animations stay, nothing of live interaction (long presses, hover, kinetic scrolling, the screen
// root's "Auto") happens.
uint32_t sim_step(Simulation* sim, uint32_t count, const InputEvent* events, float dt);

// The layer hit at `point` (in the layer's own coordinates), or null. Trees of any depth.
Layer* hitTest(Layer* layer, Vec2 point);
void offsetRanges(const Layer* layer, Range* out_offset_x_range, Range* out_offset_y_range);
void dispatch_non_scroll_wheel_event(Simulation* sim, const InputEvent* event);
bool dispatch_scroll_wheel_event(Simulation* sim, const InputEvent* event);
void updateDragGesture(PanGesture* pan, const InputEvent* event);
// Runs truncate(steps) + 1 one-millisecond iterations of a kinetic scroll on one axis; true when done.
bool handleScroll(uint8_t ability, float* position, float* velocity, float target, Range range, float steps);

}  // namespace fm
