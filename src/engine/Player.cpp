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

double player_next_beginning(const Simulation* sim, double interval) {
    double beginning = std::numeric_limits<double>::infinity();
    if (!sim) return beginning;
    const auto consider = [&](float startTime) {
        const double at = double(startTime) - double(sim->timestamp);
        if (at > -interval && at < beginning) beginning = at;
    };
    for (uint32_t i = 0; i < uint32_t(sb_count(sim->eased_animations_sb)); ++i)
        consider(sim->eased_animations_sb[i].start_time);
    for (uint32_t i = 0; i < uint32_t(sb_count(sim->spring_animations_sb)); ++i)
        consider(sim->spring_animations_sb[i].start_time);
    return beginning;
}

PlayerTick player_plan_tick(double timestamp, InputEvent* events, uint32_t count, double elapsed, double factor,
                            double beginning) {
    if (!events) count = 0;
    // Input made before the last tick that was handed over after it (that tick ran before it came, late after a busy
    // moment or a stop of the program) happens from the simulation's present on, keeping its pace: the tick steps the
    // time it took as well.
    const double early = count > 0 ? std::max(0.0, (timestamp - double(events[0].time)) * factor) : 0;
    const double whole = std::max(elapsed, 0.0) * factor + early;
    PlayerTick tick{0, whole, 1};
    // Where each event lies in the tick, simulation seconds from its start.
    double first = 0, last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        double at = (double(events[i].time) - timestamp) * factor + early;
        at = at > whole ? whole : (at >= last ? at : last);
        if (i == 0) first = at;
        last = at;
        events[i].time = float(timestamp + at);
    }
    if (whole <= 2 * kPlayerRefreshInterval * factor) return tick;
    // An animation that begins within the tick (or began a little before it) is shown from its beginning, as input is.
    if (beginning < whole) {
        const double begins = std::max(beginning, 0.0);
        first = count == 0 ? begins : std::min(first, begins);
        last = count == 0 ? begins : std::max(last, begins);
    } else if (count == 0) {
        return tick;
    }
    const double interval = kPlayerRefreshInterval * factor;
    tick.rest = first;
    tick.input = std::min(whole - first, last - first + interval);
    // Whole intervals, and what remains (a remainder of less than a thousandth of one, the events' float times'
    // rounding, is no step of its own).
    tick.steps = std::max(1u, uint32_t(std::ceil(tick.input / interval - 1e-3)));
    return tick;
}

uint32_t player_step(Simulation* sim, InputEvent* events, uint32_t count, double elapsed, double factor,
                     PlayerStepFunction step, void* context) {
    static const InputEvent none{};
    const double timestamp = sim ? double(sim->timestamp) : 0;
    const double interval = kPlayerRefreshInterval * factor;
    const PlayerTick tick = player_plan_tick(timestamp, events, count, elapsed, factor,
                                             player_next_beginning(sim, interval));
    auto stepBy = [&](const InputEvent* e, uint32_t n, double dt) -> uint32_t {
        if (n == 0) e = &none;
        return step ? step(context, sim, e, n, dt) : sim_step(sim, n, e, float(dt));
    };
    uint32_t result = 0;
    if (tick.rest > 0) result |= stepBy(nullptr, 0, tick.rest);
    // A refresh interval a step, each with the events stamped before its end; the last takes what remains.
    const double start = timestamp + tick.rest;
    uint32_t at = 0;
    for (uint32_t k = 0; k < tick.steps; ++k) {
        const bool lastStep = k + 1 == tick.steps;
        const double end = start + double(k + 1) * interval;
        uint32_t n = 0;
        while (at + n < count && (lastStep || double(events[at + n].time) < end)) ++n;
        result |= stepBy(events + at, n, lastStep ? tick.input - double(k) * interval : interval);
        at += n;
    }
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
        if (sy > sx) sy = std::ceil(sx * H) / H;
        else sx = std::ceil(sy * W) / W;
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
    const PlayerFrameFit fit = player_frame_fit(float(ctx->width), float(ctx->height), contentsScale, sim->runtime_root);
    mat23_multiply(&ctx->modelView, &saved, &fit.modelView);
    // The frame's layer clips what lies outside the screen; when the screen covers the whole target it clips
    // nothing, and drawing straight into the target spares a full-size clear and composite.
    if (fit.clips) contextBeginTransparencyLayerForRect(ctx, fit.screen);
    drawHierarchy(ctx, sim->runtime_root, sim, textureContext, getTexture, highlightAlpha);
    if (fit.clips) contextEndTransparencyLayerEx(ctx, 1);
    ctx->modelView = saved;
}

}  // namespace fm
