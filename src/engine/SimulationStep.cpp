// sim_step: input events (hit testing, touch dispatch, taps, long presses, drags, scrolling, the wheel), kinetic
// scrolling, eased and spring animations, hover events, "Auto" transitions and media layers.
#include <cmath>
#include <vector>

#include "engine/Simulation.h"
#include "engine/SimulationInternal.h"
#include "util/Assert.h"
#include "util/Spring.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// A tap fails when its move or up event comes later than this after the down event; it is added to
// the down event's time, so it is in the events' time units.
constexpr float kTapTimeout = 1.6f;
// Squared distance in event coordinates: a finger may drift up to about 6.6 units from where it
// went down and still tap.
constexpr float kTapSlopSquared = 44;
// Added to the down event's time and compared with sim->timestamp in step 2 of sim_step, so event
// times and the timestamp must share one clock.
constexpr float kLongPressTime = 0.5f;
// Squared: a move of more than about 3.2 units from the down location cancels the long press.
constexpr float kLongPressSlopSquared = 10;
// Squared: a pan or drag begins once the finger has moved more than 3 units along the axes the
// layer can move on.
constexpr float kPanStartSquared = 9;
// Squared release speed, before the division by 1000 in scroll_release: slower releases start no
// fling.
constexpr float kFlingMinimumSquared = 16;
// Compared with per-step velocities, after the division by 1000; a faster fling turns the page in
// its direction.
constexpr float kPagingVelocity = 0.3f;
constexpr float kRubberBand = 0.55f;
// A layer fainter than a quarter of one 8-bit opacity step is skipped by hitTest, together with
// everything inside it.
constexpr float kMinimumHitOpacity = 0.25f / 255.0f;
// Kinetic scrolling rests only once the per-step speed drops below 0.015.
constexpr float kKineticRestSquared = 0.000225f;
// A step of this length or longer ends kinetic scrolling at once, with no simulation.
constexpr float kKineticLongestStep = 0.5f;

inline bool has_ability(const Layer* layer) { return layer->horz_ability || layer->vert_ability; }
// Tests bits, so a page or scroll ability counts; elsewhere paging is tested as exact equality
// with ABILITY_PAGE.
inline bool scrolls(uint8_t ability) { return (ability & (ABILITY_SCROLL | ABILITY_PAGE)) != 0; }
inline float length_squared(Vec2 v) { return v.x * v.x + v.y * v.y; }
inline Vec2 minus(Vec2 a, Vec2 b) { return Vec2{a.x - b.x, a.y - b.y}; }
inline float clamp_to(float v, Range r) { return v < r.min ? r.min : (v > r.max ? r.max : v); }

// hitTest answers only layers that can pan or are touchable; any other layer that is hit yields
// null, and the search goes on.
Layer* interactive_or_null(Layer* layer) { return has_ability(layer) || layer->touchable ? layer : nullptr; }

// Maps a point from the parent's coordinates into the child's; into_parent below goes the other
// way.
inline Vec2 into_child(const Layer* child, Vec2 p) {
    Mat23 m = kMat23Identity;
    appendFromParentTransform(&m, child);
    return pointApplyTransform(p, m);
}

inline Vec2 into_parent(const Layer* layer, Vec2 p) {
    Mat23 m = kMat23Identity;
    appendToParentTransform(&m, layer);
    return pointApplyTransform(p, m);
}

// Whether the layer is still there (a transition run on its behalf may have destroyed it).
inline bool cursor_alive(const Simulation* sim) { return sim->dispatch_cursor != nullptr; }

// Rounds an offset to a multiple of the page size: up when the velocity exceeds the paging velocity, down when it
// is below its opposite, else to the nearest page.
float page_offset(float offset, float page, float velocity) {
    // A page that is zero, negative or NaN leaves the offset as it is. Example with page 100 and
    // offset 250: velocity 0.5 gives ceil(2.5) = 3, so 300; velocity -0.5 gives 200; velocity 0
    // gives floor(3.0) = 3, so halves round up.
    if (!(page > 0)) return offset;
    const float pages = offset / page;
    float rounded;
    if (velocity > kPagingVelocity)
        rounded = std::ceil(pages);
    else if (velocity < -kPagingVelocity)
        rounded = std::floor(pages);
    else
        rounded = std::floor(pages + 0.5f);
    return rounded * page;
}

float rubber_band(float v, Range range, float size) {
    if (v < range.min) return range.min - (1 - 1 / ((range.min - v) / size * kRubberBand + 1)) * size;
    if (v > range.max) return (1 - 1 / ((v - range.max) / size * kRubberBand + 1)) * size + range.max;
    return v;
}

void store_offset(Layer* layer, Vec2 offset) {
    layer->basic.content_offset_x = offset.x;
    layer->basic.content_offset_y = offset.y;
}

// --- Gestures on one layer of the touch walk ------------------------------------------------------------------------

void pan_drag(Simulation* sim, Layer* layer, const InputEvent* event) {
    RuntimeDocument* doc = sim->document;
    PanGesture& pan = sim->pan_gesture;
    // Kept so that state changes, not just states, can trigger the drag start and drag end events.
    const int32_t before = pan.state;
    // Moves the layer with the finger on the drag axes; the transitions below only add events and
    // drivers.
    updateDragGesture(&pan, event);
    const int32_t state = pan.state;
    if (state == GESTURE_BEGAN || state == GESTURE_CHANGED || state == GESTURE_ENDED) sim->behavior_triggered = true;
    // Only on the step from possible to began: running position animations are removed first so
    // they do not fight the finger.
    if (before == GESTURE_POSSIBLE && state == GESTURE_BEGAN) {
        sim_remove_animations(sim, layer, layer_field::position_x, layer_field::position_y);
        run_event_from_map(sim, layer, &doc->layer_to_drag_start_map);
        // A drag-start transition may have destroyed the layer; the drivers below would then touch
        // a dead layer.
        if (!cursor_alive(sim)) return;
    }
    if (state == GESTURE_CHANGED) apply_drivers(sim, layer, &doc->layer_to_position_driver_sb_map, false);
    // updateDragGesture keeps ENDED on a second up event; this guard makes sure the drag end event
    // runs only once.
    if (state == GESTURE_ENDED && before != GESTURE_ENDED) run_event_from_map(sim, layer, &doc->layer_to_drag_end_map);
}

void scroll_release(Simulation* sim, Layer* layer) {
    RuntimeDocument* doc = sim->document;
    PanGesture& pan = sim->pan_gesture;
    // The last two samples are converted into the layer's coordinates. The velocity is last minus
    // current, so it points the way the offset moves, opposite to the finger.
    const Vec2 last = convertPoint(nullptr, layer, pan.lastLocation);
    const Vec2 current = convertPoint(nullptr, layer, pan.currentLocation);
    const float elapsed = pan.currentSampleTime - pan.lastSampleTime;
    Vec2 velocity{0, 0};
    if (elapsed > 0) velocity = Vec2{(last.x - current.x) / elapsed, (last.y - current.y) / elapsed};
    if (!scrolls(layer->horz_ability)) velocity.x = 0;
    if (!scrolls(layer->vert_ability)) velocity.y = 0;
    // The negated test also zeroes a NaN velocity. The division by 1000 gives velocity per step of
    // handleScroll, which runs 1000 steps per time unit. Example: 30 units in 0.01 gives 3000, so
    // 3 per step.
    if (!(length_squared(velocity) >= kFlingMinimumSquared))
        velocity = Vec2{0, 0};
    else
        velocity = Vec2{velocity.x / 1000, velocity.y / 1000};

    const Vec2 offset{layer->basic.content_offset_x, layer->basic.content_offset_y};
    Vec2 target = offset;
    // Paging axes aim at a page boundary chosen by the release velocity, then every axis is
    // clamped to the ranges taken when the pan began.
    if (layer->horz_ability == ABILITY_PAGE) target.x = page_offset(target.x, layer->width, velocity.x);
    if (layer->vert_ability == ABILITY_PAGE) target.y = page_offset(target.y, layer->height, velocity.y);
    target.x = clamp_to(target.x, pan.offset_x_range);
    target.y = clamp_to(target.y, pan.offset_y_range);
    // True when the finger left the offset rubber-banded past an edge, so it must spring back.
    const bool outside = offset.x < pan.offset_x_range.min || offset.x > pan.offset_x_range.max ||
                         offset.y < pan.offset_y_range.min || offset.y > pan.offset_y_range.max;
    sim->behavior_triggered = true;
    // Anything left to do hands the layer to advance_kinetic_scroll, which runs the scroll end
    // event once the layer rests.
    if (outside || !pointsEqual(target, offset) || velocity.x != 0 || velocity.y != 0) {
        sim->scrollState = ScrollState{layer, target, velocity, pan.offset_x_range, pan.offset_y_range};
        run_event_from_map(sim, layer, &doc->layer_to_scroll_released_map);
    } else {
        // Already at rest: the scroll end event follows at once, unless the released event
        // returned 2 or destroyed the layer.
        const int released = run_event_from_map(sim, layer, &doc->layer_to_scroll_released_map);
        if (released != 2 && cursor_alive(sim)) run_event_from_map(sim, layer, &doc->layer_to_scroll_end_map);
    }
}

// Keeps its own state machine rather than using updateDragGesture, since it changes the content
// offset and not the layer's position.
void pan_scroll(Simulation* sim, Layer* layer, const InputEvent* event) {
    RuntimeDocument* doc = sim->document;
    PanGesture& pan = sim->pan_gesture;
    if (event->type == INPUT_UP) {
        // An up event ends only a pan that began; a pan still possible fails, and pan_on_layer
        // then releases it.
        if (pan.state != GESTURE_BEGAN && pan.state != GESTURE_CHANGED) {
            pan.state = GESTURE_FAILED;
        } else {
            pan.state = GESTURE_ENDED;
            scroll_release(sim, layer);
        }
    } else {
        // The previous sample is shifted down so that scroll_release can take a velocity from the
        // last two.
        pan.lastSampleTime = pan.currentSampleTime;
        pan.lastLocation = pan.currentLocation;
        pan.currentSampleTime = event->time;
        pan.currentLocation = event->location;
        if (event->type == INPUT_DOWN) {
            pan.startLocation = event->location;
            // Touching a layer that is coasting stops its kinetic scroll where it is.
            if (sim->scrollState.layer == layer) sim->scrollState.layer = nullptr;
        } else {
            // The movement since the down event, in the layer's coordinates, is used by both
            // branches below.
            Vec2 movement = minus(convertPoint(nullptr, layer, pan.currentLocation),
                                  convertPoint(nullptr, layer, pan.startLocation));
            if (pan.state == GESTURE_BEGAN || pan.state == GESTURE_CHANGED) {
                pan.state = GESTURE_CHANGED;
                const Vec2 before{layer->basic.content_offset_x, layer->basic.content_offset_y};
                Vec2 offset = before;
                // Offset = original minus movement: moving the finger right by 10 lowers the
                // offset by 10. Beyond the ranges the offset is rubber-banded against the layer's
                // size.
                if (scrolls(layer->horz_ability))
                    offset.x = rubber_band(pan.original_offset.x - movement.x, pan.offset_x_range, layer->width);
                if (scrolls(layer->vert_ability))
                    offset.y = rubber_band(pan.original_offset.y - movement.y, pan.offset_y_range, layer->height);
                // The flag and the stored offset change only when the offset really moved.
                if (!pointsEqual(offset, before)) {
                    store_offset(layer, offset);
                    sim->behavior_triggered = true;
                }
            } else if (pan.state == GESTURE_POSSIBLE) {
                // Only axes that can scroll count toward the start distance, so a vertical
                // scroller ignores sideways drift.
                if (!scrolls(layer->horz_ability)) movement.x = 0;
                if (!scrolls(layer->vert_ability)) movement.y = 0;
                if (length_squared(movement) > kPanStartSquared) {
                    pan.state = GESTURE_BEGAN;
                    // The original offset and the ranges are taken once, here; each later move and
                    // the release are measured against them.
                    pan.original_offset = Vec2{layer->basic.content_offset_x, layer->basic.content_offset_y};
                    offsetRanges(layer, &pan.offset_x_range, &pan.offset_y_range);
                    sim_remove_animations(sim, layer, layer_field::content_offset_x, layer_field::content_offset_y);
                    sim->behavior_triggered = true;
                    run_event_from_map(sim, layer, &doc->layer_to_scroll_start_map);
                }
            }
        }
    }
    // The scroll drivers run after every event on the layer, including the up event, unless a
    // transition destroyed it.
    if (cursor_alive(sim)) apply_drivers(sim, layer, &doc->layer_to_scroll_driver_sb_map, false);
}

// The pan on the layer that holds it (step 3 of dispatch_non_scroll_wheel_event's walk).
void pan_on_layer(Simulation* sim, Layer* layer, const InputEvent* event) {
    PanGesture& pan = sim->pan_gesture;
    // A drag ability on either axis takes precedence over scrolling.
    if (layer->horz_ability == ABILITY_DRAG || layer->vert_ability == ABILITY_DRAG) {
        pan_drag(sim, layer, event);
    } else if ((scrolls(layer->horz_ability) || scrolls(layer->vert_ability)) && layer->kind == LAYER_BASIC) {
        pan_scroll(sim, layer, event);
    } else {
        pan.layer = nullptr;  // nothing to pan (only a basic layer has a scroll offset)
    }
    // Set on every event the pan sees.
    sim->needs_to_draw = true;
    // Releases a finished pan, so that later layers of the walk and later events skip steps 2 and
    // 3.
    if (pan.state == GESTURE_ENDED || pan.state == GESTURE_FAILED) pan.layer = nullptr;
}

// The tap on the tap layer (step 4 of dispatch_non_scroll_wheel_event's walk); true when the walk ends.
bool tap_on_layer(Simulation* sim, const InputEvent* event) {
    TapGesture& tap = sim->tap_gesture;
    // A down event arms the tap. Only move and up events can fail or end it; INPUT_DRAG events
    // leave it alone.
    if (event->type == INPUT_DOWN) {
        tap.initialTapLocation = event->location;
        tap.timeout = event->time + kTapTimeout;
        tap.state = GESTURE_POSSIBLE;
    } else if ((event->type == INPUT_MOVE || event->type == INPUT_UP) && tap.state == GESTURE_POSSIBLE) {
        // Failing takes priority: an up event that comes too late or too far from the start is not
        // a tap.
        if (event->time > tap.timeout ||
            distanceSquaredBetweenPoints(event->location, tap.initialTapLocation) > kTapSlopSquared)
            tap.state = GESTURE_FAILED;
        else if (event->type == INPUT_UP)
            tap.state = GESTURE_ENDED;
    }
    if (tap.state == GESTURE_ENDED) {
        // Only a transition that ran (a nonzero result) consumes the tap and ends the walk; a zero
        // result lets the walk go on.
        if (run_event_from_map(sim, tap.layer, &sim->document->layer_to_tap_map) != 0) {
            tap.layer = nullptr;
            return true;
        }
    }
    return false;
}

// --- Hover ----------------------------------------------------------------------------------------------------------

// Whether the pointer (event coordinates) lies on the source layer and inside every masking ancestor.
bool pointer_inside(const Layer* source, Vec2 pointer) {
    Vec2 p = convertPoint(nullptr, source, pointer);
    // The source layer is always tested. An ancestor is tested only if it is a basic layer that
    // masks to its bounds, so a component is tested only as the source.
    bool first = true;
    for (const Layer* level = source; level; level = level->parent) {
        if (first || (level->kind == LAYER_BASIC && level->masks_to_bounds)) {
            bool inside = false;
            // A component has no bounds of its own: the point is tested in its root's coordinates,
            // against the root's rectangle and corner radius.
            if (level->kind == LAYER_COMPONENT) {
                const Layer* root = level->component;
                if (root) {
                    const Vec2 q = into_child(root, p);
                    const float radius = root->kind == LAYER_BASIC ? root->basic.corner_radius : 0;
                    inside = roundedRectContainsPoint(layer_bounds_with_scroll(root), q, radius);
                }
            } else {
                const float radius = level->kind == LAYER_BASIC ? level->basic.corner_radius : 0;
                inside = roundedRectContainsPoint(layer_bounds_with_scroll(level), p, radius);
            }
            if (!inside) return false;
        }
        first = false;
        // The point is carried up one level to match the next ancestor's coordinates.
        if (level->parent) p = into_parent(level, p);
    }
    return true;
}

void evaluate_hover(Simulation* sim) {
    // Runs from back to front. A transition may shrink the list, so the guard on the next line
    // skips indices that no longer exist.
    for (int32_t i = sb_count(sim->runtime_hover_events_sb) - 1; i >= 0; --i) {
        if (i >= sb_count(sim->runtime_hover_events_sb)) continue;
        const HoverEvent hover = sim->runtime_hover_events_sb[i];
        if (!hover.event.source) continue;
        const int32_t fires = pointer_inside(hover.event.source, sim->pointer_pos) ? TRIGGER_HOVER_INSIDE
                                                                                   : TRIGGER_HOVER_OUTSIDE;
        // An event fires only when its trigger matches the pointer's current side. It fires again
        // on every evaluation while that stays true.
        if (hover.event.trigger_message != fires) continue;
        const Transition t{nullptr, hover.event.destination, hover.event.trigger_message, hover.event.sent_message};
        // A true result ends the pass, and the remaining hover events wait for the next
        // evaluation.
        if (sim_run_transition(sim, &t, hover.event.source)) return;
    }
}

// --- Kinetic scrolling ----------------------------------------------------------------------------------------------

void advance_kinetic_scroll(Simulation* sim, float dt) {
    ScrollState& s = sim->scrollState;
    Layer* layer = s.layer;
    if (!layer) return;
    // Only basic layers have a content offset; any other layer drops the kinetic scroll.
    if (layer->kind != LAYER_BASIC) {
        s.layer = nullptr;
        return;
    }
    Vec2 offset{layer->basic.content_offset_x, layer->basic.content_offset_y};
    bool ended = true;
    if (dt < kKineticLongestStep) {
        // Each time unit is 1000 steps. Example: dt 1/60 gives 16.67 steps, which handleScroll
        // runs as 17 iterations.
        const float steps = 1000 * dt;
        float x = offset.x, y = offset.y;
        const bool done_x = handleScroll(layer->horz_ability, &x, &s.velocity.x, s.targetOffset.x, s.offset_x_range,
                                         steps);
        const bool done_y = handleScroll(layer->vert_ability, &y, &s.velocity.y, s.targetOffset.y, s.offset_y_range,
                                         steps);
        // A result that is not a normal float (NaN, infinite, zero or subnormal) keeps the
        // previous offset on that axis.
        if (std::isnormal(x)) offset.x = x;
        if (std::isnormal(y)) offset.y = y;
        // Rest needs both axes done and a slow enough velocity. handleScroll does not check speed
        // for pages.
        ended = done_x && done_y && length_squared(s.velocity) < kKineticRestSquared;
    }
    // The final offset is made integral so the content rests on whole units.
    if (ended) offset = pointIntegral(offset);
    store_offset(layer, offset);
    apply_drivers(sim, layer, &sim->document->layer_to_scroll_driver_sb_map, false);
    sim->needs_to_draw = true;
    // The state is cleared before the scroll end event, so a transition it runs can start a new
    // kinetic scroll.
    if (ended) {
        s.layer = nullptr;
        run_event_from_map(sim, layer, &sim->document->layer_to_scroll_end_map);
    }
}

// --- Animations -----------------------------------------------------------------------------------------------------

// The last curve evaluated: the animations of one transition mostly share their timing and curve, so most
// animations of a step reuse the value of the one before.
struct EaseCache {
    // t starts at -1, so the first eval always computes; eval is called only for t strictly
    // between 0 and 1.
    float t = -1, x1 = 0, y1 = 0, x2 = 0, y2 = 0, e = 0;
    float eval(float time, const EasedAnimation& a) {
        if (time != t || a.x1 != x1 || a.y1 != y1 || a.x2 != x2 || a.y2 != y2) {
            t = time;
            x1 = a.x1;
            y1 = a.y1;
            x2 = a.x2;
            y2 = a.y2;
            e = ease_bezier(time, x1, y1, x2, y2);
        }
        return e;
    }
};

// Advances one eased animation; true when it is complete.
bool advance_eased(Simulation* sim, EasedAnimation& a, EaseCache& cache) {
    float t;
    // Example: start 2, duration 0.5 and timestamp 2.25 give t = 0.5. The negated test also maps
    // NaN and times before the start to 0.
    if (a.duration > 0) {
        t = (sim->timestamp - a.start_time) / a.duration;
        if (!(t > 0)) t = 0;
        if (t > 1) t = 1;
    } else {
        // A zero or negative duration jumps from start to end at start_time.
        t = sim->timestamp < a.start_time ? 0 : 1;
    }
    // The curve's ends are the animation's ends exactly (the bisection alone stops short of them).
    const float e = t >= 1 ? 1 : (t <= 0 ? 0 : cache.eval(t, a));
    // A field the layer's kind lacks is not written, but the animation still completes on time.
    if (layer_kind_has_field(a.layer->kind, a.field)) {
        // Color fields are u32 values blended by lerp_color; every other field is a float lerp.
        if (color_offset_table[a.field])
            *layer_u32_field(a.layer, a.field) = lerp_color(a.from.u, a.to.u, e);
        else
            *layer_f32_field(a.layer, a.field) = (1 - e) * a.from.f + e * a.to.f;
    }
    return t >= 1;
}

// Advances one spring; true when it came to rest.
bool advance_spring(Simulation* sim, SpringAnimation& a, float dt) {
    // A spring on a field the layer lacks counts as resting once its start time is reached.
    if (!layer_kind_has_field(a.layer->kind, a.field)) return sim->timestamp >= a.start_time;
    float* field = layer_f32_field(a.layer, a.field);
    float time;
    if (dt < 0) {
        // Back in time: the spring is simulated again from its start up to the new time.
        *field = a.from.f;
        a.velocity = 0;
        time = sim->timestamp - a.start_time;
    } else {
        // Simulates at most the time since the start, so a spring that starts within this step
        // runs only for its share of dt.
        time = std::fmin(sim->timestamp - a.start_time, dt);
    }
    // Not started yet, or no time passed: nothing moves.
    if (!(time > 0)) return false;
    // The spring works on the displacement from the target; its velocity carries over between
    // steps in a.velocity.
    SpringState state{a.stiffness, a.damping, *field - a.to.f, a.velocity};
    stepSpring(&state, time);
    a.velocity = state.v;
    // Example: a position spring 0.8 from its target with speed 0.3 is within 1 and 0.5, so it
    // snaps to the target. Scale uses a threshold 100 times finer.
    const float threshold = a.field == layer_field::scale ? 0.01f : 1.0f;
    if ((std::fabs(state.v) < threshold / 2 && std::fabs(state.x) < threshold) || !std::isfinite(state.x)) {
        *field = a.to.f;
        return true;
    }
    *field = a.to.f + state.x;
    return false;
}

}  // namespace

// --- Public parts of a step -----------------------------------------------------------------------------------------

Layer* hitTest(Layer* top, Vec2 point) {
    // Depth first without recursion: a frame waits for the answers of a layer's children (or of a component's
    // root). Any hit below is the answer of every layer above it.
    struct Frame {
        Layer* layer;
        Vec2 p;
        Layer* next_child;  // basic: the next child to try, from the last to the first
        bool inside;
    };
    // Reused across calls so that no allocation is repeated; thread_local keeps concurrent hit
    // tests on separate stacks.
    thread_local std::vector<Frame> stack;
    stack.clear();
    Layer* layer = top;
    Vec2 p = point;
    for (;;) {
        // Enter `layer` at `p`: either it answers at once (answer, then unwind), or it waits for a child.
        Layer* answer = nullptr;
        bool answered = true;
        // A null or nearly transparent layer answers null, and its children are never tried.
        if (layer && layer->opacity >= kMinimumHitOpacity) {
            if (layer->kind == LAYER_COMPONENT) {
                // A component without a root answers null.
                if (layer->component) {
                    stack.push_back(Frame{layer, p, nullptr, false});
                    p = into_child(layer->component, p);
                    layer = layer->component;
                    answered = false;
                }
            } else if (layer->kind == LAYER_TEXT) {
                // A text layer tests its plain rectangle, has no children, and ends the descent.
                if (rectContainsPoint(Rect2{{0, 0}, {layer->width, layer->height}}, p))
                    answer = interactive_or_null(layer);
            } else {
                const bool inside = roundedRectContainsPoint(layer_bounds_with_scroll(layer), p,
                                                             layer->basic.corner_radius);
                // A layer that does not mask is entered even when the point misses it, since its
                // children may stick out. Its children are tried from last_child toward the first,
                // topmost first.
                if (inside || !layer->masks_to_bounds) {
                    stack.push_back(Frame{layer, p, layer->basic.last_child, inside});
                    answered = false;
                    layer = nullptr;  // the next child is taken below
                }
            }
        }
        // Only a component's root is entered directly; a basic layer leaves layer null, and its
        // first child is taken in the unwind loop.
        if (!answered && layer) continue;  // descend into a component's root
        // Unwind: a hit is final; otherwise the waiting frame tries its next child or answers for itself.
        for (;;) {
            // The first non-null answer is final for every frame still waiting.
            if (answered && answer) {
                stack.clear();
                return answer;
            }
            if (stack.empty()) return nullptr;
            Frame& f = stack.back();
            // Its root answered null; the component then answers for itself if the point lies in
            // the root's plain rectangle, without corner radius.
            if (f.layer->kind == LAYER_COMPONENT) {
                const Layer* root = f.layer->component;
                const Vec2 q = into_child(root, f.p);
                answer = rectContainsPoint(layer_bounds_with_scroll(root), q) ? interactive_or_null(f.layer) : nullptr;
                stack.pop_back();
                answered = true;
                continue;
            }
            if (f.next_child) {
                layer = f.next_child;
                f.next_child = layer->prev;
                p = into_child(layer, f.p);
                break;  // enter the child
            }
            // Every child missed; a basic layer answers itself only when the point lies inside its
            // own rounded bounds.
            answer = f.inside ? interactive_or_null(f.layer) : nullptr;
            stack.pop_back();
            answered = true;
        }
    }
}

void offsetRanges(const Layer* layer, Range* out_x, Range* out_y) {
    FM_ASSERT(layer && layer->kind == LAYER_BASIC);
    const float ox = layer->basic.content_offset_x, oy = layer->basic.content_offset_y;
    const float w = layer->width, h = layer->height;
    // The initial rectangle spans from min(0, offset) to the visible edge, so the current offset
    // always lies within both ranges.
    const float x0 = std::fmin(0.0f, ox), y0 = std::fmin(0.0f, oy);
    Rect2 extents{{x0, y0}, {ox + w - x0, oy + h - y0}};
    for (const Layer* child = layer->basic.first_child; child; child = child->next)
        extents = rectUnion(extents, recursiveExtents(child, kMat23Identity));
    extents = rectStandardize(extents);
    // Example: width 100, children spanning 0 to 300 and offset 0 give the x range [0, 200];
    // content narrower than the layer gives a max of 0.
    const float max_x = extents.origin.x + extents.size.width, max_y = extents.origin.y + extents.size.height;
    *out_x = Range{extents.origin.x, std::fmax(0.0f, max_x - w)};
    *out_y = Range{extents.origin.y, std::fmax(0.0f, max_y - h)};
}

void updateDragGesture(PanGesture* pan, const InputEvent* event) {
    Layer* layer = pan->layer;
    // Each event becomes the current sample and the previous one the last sample; scroll_release
    // reads both.
    pan->lastSampleTime = pan->currentSampleTime;
    pan->lastLocation = pan->currentLocation;
    pan->currentSampleTime = event->time;
    pan->currentLocation = event->location;
    switch (event->type) {
    case INPUT_DOWN: pan->startLocation = event->location; break;
    case INPUT_UP:
        // ENDED stays ENDED on a repeated up event; any pan that never began fails.
        pan->state = pan->state == GESTURE_BEGAN || pan->state == GESTURE_CHANGED || pan->state == GESTURE_ENDED
                         ? GESTURE_ENDED
                         : GESTURE_FAILED;
        break;
    case INPUT_MOVE:
    case INPUT_DRAG: {
        // A pan without a layer only records samples.
        if (!layer) break;
        if (pan->state == GESTURE_BEGAN || pan->state == GESTURE_CHANGED) {
            pan->state = GESTURE_CHANGED;
            // The layer keeps its grab offset from the finger. Example: layer at (50,50) grabbed
            // at (60,70) gives an offset of (-10,-20), so a finger at (100,100) puts the layer at
            // (90,80). Only the drag axes are written.
            const Vec2 p = convertPoint(nullptr, layer->parent,
                                        Vec2{event->location.x + pan->original_offset.x,
                                             event->location.y + pan->original_offset.y});
            if (layer->horz_ability == ABILITY_DRAG) layer->x = p.x;
            if (layer->vert_ability == ABILITY_DRAG) layer->y = p.y;
        } else if (pan->state == GESTURE_POSSIBLE) {
            Vec2 movement = minus(convertPoint(nullptr, layer->parent, pan->currentLocation),
                                  convertPoint(nullptr, layer->parent, pan->startLocation));
            if (layer->horz_ability != ABILITY_DRAG) movement.x = 0;
            if (layer->vert_ability != ABILITY_DRAG) movement.y = 0;
            // The state becomes began on this event, but the layer first moves on the next move
            // event.
            if (length_squared(movement) > kPanStartSquared) {
                pan->state = GESTURE_BEGAN;
                const Vec2 position = convertPoint(layer->parent, nullptr, Vec2{layer->x, layer->y});
                pan->original_offset = minus(position, pan->startLocation);
            }
        }
        break;
    }
    default: break;
    }
}

bool handleScroll(uint8_t ability, float* position, float* velocity, float target, Range range, float steps) {
    float p = *position, v = *velocity;
    // floor(steps) + 1 iterations for finite steps that are not negative, so 0 steps still runs
    // once; the count is capped at 1e9, and negative or NaN steps run none.
    const int64_t iterations = steps >= 0 && steps < 1e9f ? int64_t(steps) + 1 : (steps >= 1e9f ? 1000000000 : 0);
    bool done = true;
    if (ability == ABILITY_PAGE) {
        for (int64_t i = 0; i < iterations; ++i) {
            // Paging is a damped spring toward the target: it pulls by 0.036% of the distance,
            // then keeps 96% of the velocity. It is done within half a unit of the target,
            // whatever its speed.
            v = (v + (target - p) * 0.00036f) * 0.96f;
            p += v;
        }
        done = std::fabs(target - p) < 0.5f;
    } else if (ability == ABILITY_SCROLL) {
        for (int64_t i = 0; i < iterations; ++i) {
            // Friction keeps 99.811% of the velocity each step: a speed of 3 falls to about 0.45
            // after 1000 steps, one time unit.
            v *= 0.99811f;
            p += v;
            // Outside the range, each step pulls back 1% of the overshoot and damps the velocity
            // by another 1%.
            if (p < range.min) {
                p += (range.min - p) * 0.01f;
                v *= 0.99f;
            } else if (p > range.max) {
                p += (range.max - p) * 0.01f;
                v *= 0.99f;
            }
        }
        done = range.min - 0.5f < p && p < range.max + 0.5f;
    }
    *position = p;
    *velocity = v;
    // Any other ability leaves the position and velocity unchanged and reports done.
    return done;
}

// A touch walks from the touched layer out to the screen; at each layer:
//  1. its touch-down or touch-up transition, the first found;
//  2. the pan, captured by the innermost layer whose axes moved far enough;
//  3. the pan on the layer that holds it;
//  4. the tap on the tap layer.
// Then the long press follows the touch.
void dispatch_non_scroll_wheel_event(Simulation* sim, const InputEvent* event) {
    RuntimeDocument* doc = sim->document;
    // Without a touched layer, only the long press below is tracked.
    if (sim->touch_layer) {
        // Only down and up events have touch transitions; move and drag events go straight to the
        // gesture steps.
        const Map* pending = event->type == INPUT_DOWN ? &doc->layer_to_touch_down_map
                             : event->type == INPUT_UP ? &doc->layer_to_touch_up_map
                                                       : nullptr;
        // The walk stops at the first layer sim_design_layer rejects. dispatch_cursor lets
        // cursor_alive see whether a transition destroyed the current layer.
        for (Layer* m = sim->touch_layer; m && sim_design_layer(sim, m); m = m->parent) {
            sim->dispatch_cursor = m;
            // 1. Touch transitions: the innermost layer that has one.
            if (pending) {
                // Computed before the transition runs. The tap survives a touch transition only on
                // the tap layer itself or on its direct child.
                const bool keeps_tap = m == sim->tap_gesture.layer ||
                                       (m->parent && m->parent == sim->tap_gesture.layer);
                if (run_event_from_map(sim, m, pending) != 0) {
                    pending = nullptr;
                    if (!keeps_tap) sim->tap_gesture.layer = nullptr;
                }
                if (!cursor_alive(sim)) break;
            }
            // 2. The innermost layer whose axes moved far enough captures the pan.
            PanGesture& pan = sim->pan_gesture;
            // While the pan is still possible, each layer on the walk that can move takes it in
            // turn and tries it in step 3, so it settles on the innermost layer whose axes moved
            // far enough.
            if (pan.layer && pan.state == GESTURE_POSSIBLE && has_ability(m)) pan.layer = m;
            // 3. The pan on the layer that holds it.
            if (pan.layer == m) {
                pan_on_layer(sim, m, event);
                if (!cursor_alive(sim)) break;
            }
            // 4. The tap on the tap layer; a tap that ran its transition ends the walk.
            if (sim->tap_gesture.layer == m) {
                if (tap_on_layer(sim, event) || !cursor_alive(sim)) break;
            }
        }
        sim->dispatch_cursor = nullptr;
    }

    LongPressGesture& press = sim->long_press_gesture;
    if (event->type == INPUT_DOWN) {
        Layer* l = sim->touch_layer;
        while (l && !transition_from_map(sim, l, &doc->layer_to_long_press_map)) l = l->parent;
        press.layer = l;
        press.initialTouchLocation = event->location;
        press.timeout = event->time + kLongPressTime;
    } else if (event->type == INPUT_MOVE || event->type == INPUT_DRAG) {
        // Drifting beyond the slop cancels the long press, as does an up event.
        if (distanceSquaredBetweenPoints(event->location, press.initialTouchLocation) > kLongPressSlopSquared)
            press.layer = nullptr;
    } else if (event->type == INPUT_UP) {
        press.layer = nullptr;
    }
    // A failed tap is released here, after the walk, so later events skip step 4.
    if (sim->tap_gesture.state == GESTURE_FAILED) sim->tap_gesture.layer = nullptr;
}

bool dispatch_scroll_wheel_event(Simulation* sim, const InputEvent* event) {
    RuntimeDocument* doc = sim->document;
    Layer* root = sim->runtime_root;
    if (!root) return false;
    // The wheel walks out from the layer under the pointer to its scrollable basic ancestors.
    Layer* hit = hitTest(root, convertPoint(nullptr, root, event->location));
    if (!hit) return false;
    bool changed_last = false;
    for (Layer* layer = hit; layer; layer = layer->parent) {
        if (layer->kind != LAYER_BASIC || !(scrolls(layer->horz_ability) || scrolls(layer->vert_ability))) continue;
        sim->dispatch_cursor = layer;
        Range rx, ry;
        // Taken afresh on every wheel event; they always contain the current offset.
        offsetRanges(layer, &rx, &ry);
        const Vec2 offset{layer->basic.content_offset_x, layer->basic.content_offset_y};
        Vec2 moved = offset;
        // An axis that does not scroll has nothing pending: its target is where it is.
        Vec2 target = offset;
        const Vec2 delta = event->scroll_offset;
        const auto axis = [&](uint8_t ability, float off, float size, float kinetic_velocity, float d, Range range,
                              float* out_moved, float* out_target) {
            if (ability & ABILITY_PAGE) {
                float t = page_offset(off, size, kinetic_velocity);
                // Already within 1 of a page while the wheel moved more than 1: one whole page in
                // the wheel's direction. Example: width 100, offset 200 and d 5 give 300. Paging
                // axes never move here; they only set a target.
                if (std::fabs(t - off) <= 1 && std::fabs(d) > 1) t += size * (d > 0 ? 1 : -1);
                *out_target = clamp_to(t, range);
            } else if (ability & ABILITY_SCROLL) {
                *out_moved = clamp_to(off + d, range);
                *out_target = *out_moved;
            }
        };
        axis(layer->horz_ability, offset.x, layer->width, sim->scrollState.velocity.x, delta.x, rx, &moved.x,
             &target.x);
        axis(layer->vert_ability, offset.y, layer->height, sim->scrollState.velocity.y, delta.y, ry, &moved.y,
             &target.y);

        const bool changed = !pointsEqual(moved, offset);
        if (changed) {
            store_offset(layer, moved);
            sim->needs_to_draw = true;
            apply_drivers(sim, layer, &doc->layer_to_scroll_driver_sb_map, false);
        }
        const bool pending = !pointsEqual(moved, target);
        // A target not reached yet (a page turn) is animated by advance_kinetic_scroll at zero
        // velocity. Another coasting layer is first snapped to its own target, with its drivers
        // run.
        if (pending) {
            Layer* other = sim->scrollState.layer;
            if (other && other != layer && other->kind == LAYER_BASIC) {
                store_offset(other, sim->scrollState.targetOffset);
                apply_drivers(sim, other, &doc->layer_to_scroll_driver_sb_map, false);
            }
            sim->scrollState = ScrollState{layer, target, Vec2{0, 0}, rx, ry};
        }
        changed_last = changed;
        // A result of 2, or a destroyed layer, stops the walk. The wheel passes outward only when
        // this layer neither moved nor has a page turn pending, as when it rests at a limit.
        int ran = run_event_from_map(sim, layer, &doc->layer_to_scroll_start_map);
        if (ran != 2 && cursor_alive(sim)) {
            ran = run_event_from_map(sim, layer, &doc->layer_to_scroll_released_map);
            if (ran != 2 && cursor_alive(sim)) {
                ran = run_event_from_map(sim, layer, &doc->layer_to_scroll_end_map);
                if (ran != 2 && cursor_alive(sim) && !changed && !pending) continue;
            }
        }
        break;
    }
    sim->dispatch_cursor = nullptr;
    // The result for the last layer the walk reached; sim_step uses it to decide on a hover
    // evaluation.
    return changed_last;
}

// One step:
//  1. the input events;
//  2. a long press that has lasted;
//  3. hover and kinetic scrolling;
//  4. animations;
//  5. whether the screen root's transition finished;
//  6. "Auto" transitions;
//  7. media layers.
uint32_t sim_step(Simulation* sim, uint32_t count, const InputEvent* events, float dt) {
    RuntimeDocument* doc = sim->document;
    sim->behavior_triggered = false;
    // Advanced before the events, so the long press and the animations below use the new time.
    sim->timestamp += dt;
    bool hover = false;

    // 1. Events.
    for (uint32_t i = 0; events && i < count && sim->runtime_root; ++i) {
        const InputEvent* event = &events[i];
        sim->pointer_pos = event->location;
        switch (event->type) {
        case INPUT_DOWN: {
            Layer* root = sim->runtime_root;
            Layer* hit = hitTest(root, convertPoint(nullptr, root, event->location));
            sim->touch_layer = hit;
            Layer* pan_layer = hit;
            while (pan_layer && !has_ability(pan_layer)) pan_layer = pan_layer->parent;
            // Each touch starts fresh pan and tap gestures, dropping whatever state the last touch
            // left.
            sim->pan_gesture = PanGesture{};
            sim->pan_gesture.layer = pan_layer;
            Layer* tap_layer = hit;
            while (tap_layer && !transition_from_map(sim, tap_layer, &doc->layer_to_tap_map))
                tap_layer = tap_layer->parent;
            sim->tap_gesture = TapGesture{};
            sim->tap_gesture.layer = tap_layer;
            dispatch_non_scroll_wheel_event(sim, event);
            break;
        }
        case INPUT_UP:
            dispatch_non_scroll_wheel_event(sim, event);
            // Cleared after the dispatch, which still needs the touched layer to run touch-up
            // transitions.
            sim->touch_layer = nullptr;
            break;
        // Each event replaces the hover flag, so a scroll event that moves nothing clears the flag
        // set by an earlier move.
        case INPUT_SCROLL: hover = dispatch_scroll_wheel_event(sim, event); break;
        case INPUT_MOVE:
        case INPUT_DRAG:
            dispatch_non_scroll_wheel_event(sim, event);
            hover = true;
            break;
        default: break;
        }
    }

    // 2. Long press.
    if (events && sim->long_press_gesture.layer && sim->timestamp >= sim->long_press_gesture.timeout) {
        Layer* layer = sim->long_press_gesture.layer;
        sim->long_press_gesture.layer = nullptr;
        run_event_from_map(sim, layer, &doc->layer_to_long_press_map);
    }

    // 3. Hover, when something moved, and kinetic scrolling.
    const auto animating = [&] {
        return sb_count(sim->eased_animations_sb) > 0 || sb_count(sim->spring_animations_sb) > 0;
    };
    if (animating()) sim->needs_to_draw = true;
    // A step without events skips hover and kinetic scrolling; its animations advance but are
    // never removed.
    if (events) {
        if (animating() || hover) evaluate_hover(sim);
        advance_kinetic_scroll(sim, dt);
    }

    // 4. Animations; each puts its component root in the finished or the running set.
    set_remove_all(&sim->finished_roots);
    // Rebuilt every step. A root found in both sets still has animations running.
    set_remove_all(&sim->running_roots);
    EaseCache cache;
    sb_remove_if(sim->eased_animations_sb, [&](EasedAnimation& a) {
        const bool complete = advance_eased(sim, a, cache);
        set_add(complete ? &sim->finished_roots : &sim->running_roots, sim_component_root(a.layer));
        // A complete animation is removed only in a step with events.
        return complete && events;
    });
    sb_remove_if(sim->spring_animations_sb, [&](SpringAnimation& a) {
        const bool complete = advance_spring(sim, a, dt);
        set_add(complete ? &sim->finished_roots : &sim->running_roots, sim_component_root(a.layer));
        return complete && events;
    });

    // 5. The screen root's transition is over once none of its animations runs.
    uint32_t result = 0;
    Layer* root = sim->runtime_root;
    // Reported only in a step with events.
    if (events && root && set_contains(&sim->finished_roots, root) && !set_contains(&sim->running_roots, root))
        result |= SIM_STEP_ROOT_TRANSITION_FINISHED;

    // 6. "Auto" after a component's animations are over. A root destroyed by an earlier "Auto" leaves the set.
    if (set_count(&sim->finished_roots) > 0) {
        // Copied because an "Auto" transition may change finished_roots while the loop runs;
        // membership is checked again for each root.
        std::vector<Layer*> finished(reinterpret_cast<Layer**>(sim->finished_roots.items_sb),
                                     reinterpret_cast<Layer**>(sim->finished_roots.items_sb) +
                                         sb_count(sim->finished_roots.items_sb));
        for (Layer* layer : finished) {
            if (!set_contains(&sim->finished_roots, layer) || set_contains(&sim->running_roots, layer)) continue;
            // A step without events never runs the screen root's "Auto" transition.
            if (!events && layer == sim->runtime_root) continue;
            if (!sim_design_layer(sim, layer)) continue;
            run_event_from_map(sim, layer, &doc->layer_to_auto_map);
        }
    }

    // 7. Media.
    if (sim->mediaInterface.mediaLayerUpdate) {
        // The count is read again on each pass, since an update may change the active set.
        for (int32_t i = 0; i < sb_count(sim->active_media_layers.items_sb); ++i) {
            auto* layer = static_cast<Layer*>(sim->active_media_layers.items_sb[i]);
            if (sim->mediaInterface.mediaLayerUpdate(layer, sim, sim->mediaInterface.context))
                sim->needs_to_draw = true;
        }
    }
    // Reports whether any gesture, scroll or transition in this step set the flag.
    if (sim->behavior_triggered) result |= SIM_STEP_BEHAVIOR_TRIGGERED;
    return result;
}

}  // namespace fm
