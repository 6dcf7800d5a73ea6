#include "engine/Player.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/CoreGL.h"
#include "engine/Render.h"
#include "util/StretchyBuffer.h"

namespace fm {

Vec2 player_point_in_screen(Vec2 view, Vec2 screen, Vec2 p) {
    const double bw = view.x, bh = view.y;
    const double w = screen.x, h = screen.y;
    float scale = float(std::min(bw / std::max(w, 1e-9), bh / std::max(h, 1e-9)));
    scale = std::clamp(scale, 0.0001f, 1.0f);
    return Vec2{float((p.x - (bw - w * scale) / 2) / scale), float((p.y - (bh - h * scale) / 2) / scale)};
}

Vec2 player_wheel_offset(bool precise, Vec2 delta) {
    if (precise) return Vec2{-delta.x, -delta.y};
    return Vec2{-delta.x / 120.0f * 20, -delta.y / 120.0f * 20};
}

double player_event_time(double eventTime, double lastTickTime, double simulationTime) {
    return lastTickTime > 0 ? eventTime - lastTickTime + simulationTime : simulationTime;
}

double player_still_for(const Simulation* sim) {
    if (!sim->runtime_root) return std::numeric_limits<double>::infinity();
    if (sb_count(sim->eased_animations_sb) > 0 || sb_count(sim->spring_animations_sb) > 0 || sim->scrollState.layer)
        return 0;
    // Media the player keeps a clock for (videos, sounds) move by themselves.
    if (sim->mediaInterface.mediaLayerUpdate && sb_count(sim->active_media_layers.items_sb) > 0) return 0;
    if (sim->long_press_gesture.layer)
        return std::max(0.0, double(sim->long_press_gesture.timeout) - double(sim->timestamp));
    return std::numeric_limits<double>::infinity();
}

namespace {

// The earliest start time (simulation seconds from the simulation's present) among its animations for which `counts`
// holds; infinity without one.
template <typename Counts>
double earliestBeginning(const Simulation* sim, Counts counts) {
    double beginning = std::numeric_limits<double>::infinity();
    if (!sim) return beginning;
    const auto consider = [&](float startTime) {
        const double at = double(startTime) - double(sim->timestamp);
        if (counts(at) && at < beginning) beginning = at;
    };
    for (uint32_t i = 0; i < uint32_t(sb_count(sim->eased_animations_sb)); ++i)
        consider(sim->eased_animations_sb[i].start_time);
    for (uint32_t i = 0; i < uint32_t(sb_count(sim->spring_animations_sb)); ++i)
        consider(sim->spring_animations_sb[i].start_time);
    return beginning;
}

// When the earliest animation of the simulation began that began at or after `screen` (simulation seconds: the
// frame on screen shows that moment), so that no painted frame has shown it moving; infinity without one.
double beganSince(const Simulation* sim, double screen) {
    if (!sim) return std::numeric_limits<double>::infinity();
    const double present = double(sim->timestamp);
    return present + earliestBeginning(sim, [&](double at) { return at <= 0 && present + at >= screen; });
}

}  // namespace

double player_next_beginning(const Simulation* sim, double interval, double onScreen) {
    return earliestBeginning(sim, [&](double at) { return at > -interval || at >= onScreen; });
}

double player_latest_beginning(const Simulation* sim) {
    double latest = std::numeric_limits<double>::quiet_NaN();
    if (!sim) return latest;
    const auto began = [&](float start) {
        if (start <= sim->timestamp && !(double(start) <= latest)) latest = start;
    };
    for (int32_t i = 0; i < sb_count(sim->eased_animations_sb); ++i) began(sim->eased_animations_sb[i].start_time);
    for (int32_t i = 0; i < sb_count(sim->spring_animations_sb); ++i) began(sim->spring_animations_sb[i].start_time);
    return latest;
}

namespace {

// While the simulation is ahead of the clock a tick steps at least this share of its time: giving back slows what
// moves a little for a while, never stops it.
constexpr double kLeastPace = 0.75;

}  // namespace

PlayerTick player_plan_tick(double timestamp, InputEvent* events, uint32_t count, double elapsed, double factor,
                            double beginning, double onScreen, const PlayerPace& pace) {
    if (!events) count = 0;
    const double interval = kPlayerRefreshInterval * factor;
    const double clockTime = std::max(elapsed, 0.0) * factor;
    // Input made before the last tick that was handed over after it (that tick ran before it came, late after a busy
    // moment or a stop of the program) happens from the simulation's present on, keeping its pace: the tick steps the
    // time it took as well. Made within the stretch the last tick left out, it happens at its distance from the moment
    // the simulation's present stands for: what was left out is stepped again, up to it.
    // (An event within a millisecond of the last tick, the window system's resolution and about the rounding of the
    // events' float times, is not taken for one made in that stretch.)
    double early = 0, reopened = 0;
    const double made = count > 0 ? timestamp - double(events[0].time) : 0;
    if (made > 0) {
        const double gap = made > 1e-3 ? std::max(pace.leftOut, 0.0) : 0;
        early = std::max(made, gap) * factor;
        reopened = gap * factor;
    }
    const double whole = clockTime + early;
    // Where each event lies in the tick, simulation seconds from its start.
    double first = 0, last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        double at = (double(events[i].time) - timestamp) * factor + early;
        at = at > whole ? whole : (at >= last ? at : last);
        if (i == 0) first = at;
        last = at;
        events[i].time = float(timestamp + at);
    }
    // The tick steps `rest` with no input, then on to `end` (from its start); a tick of one step may give back time the
    // simulation is ahead, from after its last input.
    double rest = 0, end = whole;
    bool once = true;
    // An animation that begins within the tick (or began a little before it, or at or after the frame on screen) is
    // shown from its beginning, as input is; one that began at or after the frame on screen, which no painted frame
    // has shown moving, holds the tick to an interval past its beginning, however long the tick and whatever input
    // it holds, until a frame has shown it: the input after that waits for the next tick.
    const bool counted = beginning < whole;
    const bool unshown = beginning <= 0 && beginning >= onScreen;
    const double begins = std::max(beginning, 0.0);
    const double beginEnd = std::max(beginning, onScreen) + interval;
    const double inputEnd = count > 0 ? last + interval : -std::numeric_limits<double>::infinity();
    if (whole > 2 * interval && (count > 0 || counted)) {
        rest = count == 0 ? begins : (counted ? std::min(first, begins) : first);
        end = std::clamp(unshown ? beginEnd : counted ? std::max(inputEnd, beginEnd) : inputEnd, rest, whole);
        once = false;
    } else if (unshown) {
        end = std::clamp(beginEnd, 0.0, whole);
    }
    // The input the tick steps: all of it, but for what an animation's beginning holds back.
    uint32_t taken = count;
    if (unshown)
        while (taken > 0 && double(events[taken - 1].time) - timestamp >= end) --taken;
    if (taken < count) last = taken > 0 ? double(events[taken - 1].time) - timestamp : 0;
    const double planned = end;
    // What the simulation is ahead of the clock with this tick (the stretch the last tick left out, stepped again,
    // first makes up for what that tick fell behind), given back after the tick's last input and beginning, never
    // below the least pace.
    const double restored = std::min(reopened, std::max(pace.behind, 0.0));
    if (once) {
        const double ahead = std::max(0.0, pace.ahead + end - clockTime - restored);
        const double kept = std::max({taken > 0 ? last : 0.0, counted ? begins : 0.0, kLeastPace * clockTime});
        end -= std::clamp(std::min(ahead, end - kept), 0.0, ahead);
    }
    PlayerTick tick;
    tick.rest = rest;
    tick.input = end - rest;
    tick.taken = taken;
    tick.whole = whole;
    // Whole intervals, and what remains (a remainder of less than a thousandth of one, the events' float times'
    // rounding, is no step of its own).
    tick.steps = once ? 1 : std::max(1u, uint32_t(std::ceil(tick.input / interval - 1e-3)));
    const double balance = pace.ahead + end - clockTime - restored;
    tick.pace.ahead = std::max(balance, 0.0);
    tick.pace.behind = std::max(-balance, 0.0);
    tick.pace.leftOut = factor > 0 ? (whole - planned) / factor : 0;
    return tick;
}

uint32_t player_step(Simulation* sim, InputEvent* events, uint32_t count, double elapsed, double factor,
                     PlayerStepFunction step, void* context, PlayerPace* pace, double paintedTime, uint32_t* taken) {
    static const InputEvent none{};
    if (!events) count = 0;
    const double timestamp = sim ? double(sim->timestamp) : 0;
    const double interval = kPlayerRefreshInterval * factor;
    // Where the frame on screen stands, from the simulation's present.
    const double onScreen = std::isnan(paintedTime) ? 0 : std::min(paintedTime - timestamp, 0.0);
    const PlayerTick tick = player_plan_tick(timestamp, events, count, elapsed, factor,
                                             player_next_beginning(sim, interval, onScreen), onScreen,
                                             pace ? *pace : PlayerPace{});
    PlayerPace after = tick.pace;
    uint32_t stepping = tick.taken;
    auto stepBy = [&](const InputEvent* e, uint32_t n, double dt) -> uint32_t {
        if (n == 0) e = &none;
        return step ? step(context, sim, e, n, dt) : sim_step(sim, n, e, float(dt));
    };
    uint32_t result = 0;
    if (tick.rest > 0) result |= stepBy(nullptr, 0, tick.rest);
    // A refresh interval a step, each with the events stamped before its end; the last takes what remains. An
    // animation that a step begins (the tick's own input, a delay that ends) holds the tick as one that began before
    // it does: to an interval past its beginning, the input after that left to the next tick.
    const double screen = timestamp + onScreen;
    const double start = timestamp + tick.rest;
    double end = start + tick.input;
    uint32_t at = 0;
    for (uint32_t k = 0;; ++k) {
        const double from = start + double(k) * interval;
        const double held = std::max(beganSince(sim, screen) + interval, from);
        if (held < end - 1e-3 * interval) {
            const double shorter = end - held;
            end = held;
            const double balance = after.ahead - after.behind - shorter;
            after.ahead = std::max(balance, 0.0);
            after.behind = std::max(-balance, 0.0);
            if (factor > 0) after.leftOut = (tick.whole - (end - timestamp)) / factor;
            while (stepping > at && double(events[stepping - 1].time) >= end) --stepping;
        }
        const double remaining = end - from;
        if (k > 0 && remaining <= 1e-3 * interval) break;
        const bool lastStep = tick.steps == 1 || remaining <= interval * (1 + 1e-3);
        uint32_t n = 0;
        while (at + n < stepping && (lastStep || double(events[at + n].time) < from + interval)) ++n;
        result |= stepBy(events + at, n, lastStep ? std::max(remaining, 0.0) : interval);
        at += n;
        if (lastStep) break;
    }
    // The input left for the next tick was made before the simulation's present now stands for: its times as the
    // players stamp such input (player_event_time against this tick), made that long before the tick.
    for (uint32_t i = at; factor > 0 && i < count; ++i)
        events[i].time = float(end - (tick.whole - (double(events[i].time) - timestamp)) / factor);
    if (pace) *pace = after;
    if (taken) *taken = at;
    return result;
}

void player_clear_target(const RenderContext* ctx) {
    glClearColor(0, 0, 0, 1);
    glClearDepth(0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, GLsizei(ctx->width), GLsizei(ctx->height));
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

PlayerFrameFit player_frame_fit(float pw, float ph, float contentsScale, const Layer* root) {
    const float s = contentsScale;
    const float W = root->width, H = root->height;
    float sx = s, sy = s;
    if (s * W > pw || s * H > ph) {
        sx = pw / W;
        sy = ph / H;
        if (sy > sx)
            sy = std::ceil(sx * H) / H;
        else
            sx = std::ceil(sy * W) / W;
    }
    PlayerFrameFit fit;
    fit.modelView = kMat23Identity;
    const float tx = std::trunc((pw - W * sx) / 2), ty = std::trunc((ph - H * sy) / 2);
    mat23_translate(&fit.modelView, tx, ty);
    mat23_scale_xy(&fit.modelView, sx, sy);
    fit.screen = Rect2{{0, 0}, {std::trunc(W), std::trunc(H)}};
    fit.clips = tx > 0 || ty > 0 || tx + std::trunc(W) * sx < pw || ty + std::trunc(H) * sy < ph;
    return fit;
}

void player_draw_fitted(RenderContext* ctx, float contentsScale, Simulation* sim, void* textureContext,
                        GetTextureFunction getTexture, uint8_t highlightAlpha) {
    const Mat23 saved = ctx->modelView;
    // Read back, the rows come top first, so no flip is needed for a view that shows them so.
    const PlayerFrameFit fit = player_frame_fit(float(ctx->width), float(ctx->height), contentsScale,
                                                sim->runtime_root);
    mat23_multiply(&ctx->modelView, &saved, &fit.modelView);
    // The frame's layer clips what lies outside the screen; when the screen covers the whole target it clips
    // nothing, and drawing straight into the target spares a full-size clear and composite.
    if (fit.clips) contextBeginTransparencyLayerForRect(ctx, fit.screen);
    drawHierarchy(ctx, sim->runtime_root, sim, textureContext, getTexture, highlightAlpha);
    if (fit.clips) contextEndTransparencyLayerEx(ctx, 1);
    ctx->modelView = saved;
}

}  // namespace fm
