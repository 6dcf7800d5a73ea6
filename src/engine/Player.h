#pragma once
// What every player of a prototype shares (the editor's preview, the stand-alone viewer, the web page): how a point
// of the view maps into the screen shown, how a wheel turn becomes a scroll offset, the simulation time of an input
// event, and how a frame is drawn (cleared to black, the screen fitted and centred at the view's scale).
#include <cstdint>
#include <limits>

#include "engine/RenderDraw.h"
#include "engine/Simulation.h"
#include "util/Geometry.h"

namespace fm {

// A point of a view of `view` size into the screen's coordinates (points from its top-left), the screen of size
// `screen` being fitted into the view (never enlarged) and centred.
Vec2 player_point_in_screen(Vec2 view, Vec2 screen, Vec2 point);
// A wheel event's scroll offset in points: a precise (trackpad) delta is points already; otherwise one notch (120
// units) moves 20 points. Scrolling down gives a positive offset.
Vec2 player_wheel_offset(bool precise, Vec2 delta);
// The simulation time of an input event made at `eventTime` (seconds of the player's clock, the moment the event was
// made, not when the player got it): before the first tick after a pause change (no `lastTickTime`) there is no
// reference and the event happens at the simulation's present. An event made before the last tick lands before the
// simulation's present; the tick that steps it moves it and the input after it to the present (player_plan_tick).
double player_event_time(double eventTime, double lastTickTime, double simulationTime);
// How long the simulation stays as it is without input, in its own seconds from its present: 0 while something
// moves (an animation, a kinetic scroll, media the player updates), the time until a pending long press fires, infinity
// when nothing changes until input comes. A player's frame clock may rest that long: a step over the rest (one long dt)
// leaves the simulation as the ticks in between would have, provided it is stepped with an event array (empty when
// there is no input), as a player always steps.
double player_still_for(const Simulation* sim);

// The refresh interval of the players' frame clocks, seconds.
inline constexpr double kPlayerRefreshInterval = 1.0 / 60.0;
// Simulation seconds a second of a player's clock while Shift is held (slow motion); 1 otherwise.
inline constexpr double kPlayerSlowMotion = 0.125;

// What a player's frame clock carries from one tick to the next.
struct PlayerPace {
    // Simulation seconds the simulation has been stepped past the clock (input made before a tick and handed over
    // after it is played from the simulation's present on, the time it took stepped besides): later ticks step less
    // until it is given back.
    double ahead = 0;
    // Clock seconds just before the last tick that it left out (a late tick steps to an interval past its last input
    // or a beginning): the simulation's present stands for the moment that much before the last tick, and input made
    // within that stretch, handed over after the tick, keeps its distance to the input before it.
    double leftOut = 0;
    // Simulation seconds the last tick left the simulation behind the clock, for a next tick that plays input made
    // within the stretch it left out (then those are no time stepped past the clock).
    double behind = 0;
};
// How a tick of a player's frame clock steps the simulation: first `rest` seconds with no input (none when 0), then
// `input` seconds with the first `taken` events of the input queued since the last tick (the rest waits for the next
// tick), in `steps` steps: one refresh interval each (slowed by the tick's factor), the last one what remains, each
// with the input that falls within it. Simulation seconds; `whole` is the stretch the tick stands for (its clock time
// slowed, with the stretch of earlier input it opens again). `pace` is what the player's clock carries to the next
// tick.
struct PlayerTick {
    double rest = 0;
    double input = 0;
    uint32_t steps = 1;
    uint32_t taken = 0;
    double whole = 0;
    PlayerPace pace;
};
// Where the earliest animation begins that no painted frame has shown moving yet, in simulation seconds from the
// simulation's present: one that began at or after the frame on screen (`onScreen`, simulation seconds from the
// present: 0 when the frame on screen is the present, negative when ticks since ran unpainted), or less than a refresh
// interval (`interval`, simulation seconds) before the present, or one still waiting for its delay (positive);
// infinity without one. A tick shows such an animation from its beginning.
double player_next_beginning(const Simulation* sim, double interval, double onScreen = 0);
// The simulation time at which the animation that began last began (not one still waiting for its delay); NaN with
// none running, or without a simulation.
double player_latest_beginning(const Simulation* sim);
// The steps of a tick `elapsed` clock seconds after the last stepping tick (0 on the first one after a pause change)
// at `factor` simulation seconds a clock second (slow motion: 0.125), with `events` queued since then (stamped by
// player_event_time with the moments they were made), as a clock that ticks every refresh would have stepped it.
// Input whose first event was made before the last tick (handed over after it: that tick ran first, late after a busy
// moment or a stop of the program) happens from the simulation's present on, keeping its pace, and the tick also
// steps the time it took; input made within the stretch the last tick left out (`pace.leftOut`) keeps its distance to
// the moment the simulation's present stands for, so a gesture split over two ticks keeps its own timing. Then:
// - a tick of about an interval (two at most) steps once, with its input;
// - a later one (after a rest, or late on a busy main thread) first steps up to what it must show first with no
//   input: its first input, or the beginning of an animation (`beginning`, player_next_beginning: one that the last
//   step started, which no frame has shown moving yet, or one whose delay ends within the tick), whichever comes
//   first (the clock rests only while nothing moves; a long press falls due there). From there it steps a refresh
//   interval a step, to one refresh interval past the last input or beginning, so that what the input starts (a
//   kinetic scroll, an animation) and an animation that begins are shown from their beginning (a tap's transition
//   whose next tick comes late), and input made over a while (a drag and its release handed over together after a
//   busy moment) plays as it was made: a long press held within it falls due before its release, and a scroll it
//   lets go of glides. The rest of a late tick is left out: the simulation's time falls behind the clock's, and
//   input after it is stamped from the simulation's time, so it stays in order.
// - an animation that began at or after the frame on screen (`onScreen`, as for player_next_beginning), which no
//   painted frame has shown moving yet, holds any tick, however long, to one refresh interval past its beginning: the
//   first frame painted shows it from its start, whatever ticks ran unpainted (such a tick may step nothing). The
//   tick's input after that is not taken (`PlayerTick::taken`): it waits for the next tick, which plays it at its
//   distance from the moment the simulation's present then stands for (the stretch left out).
// - while the simulation is ahead of the clock (`pace.ahead`: what input made before the last tick added) a tick
//   that steps once steps less, by as much, but no less than three quarters of its time and no less than up to its
//   last input or beginning: the simulation keeps the clock's pace over any stretch. Time a tick leaves out counts as
//   given back; none is caught up later.
// The events' times are rewritten into the simulation's time as it is stepped (in order, within the tick, slowed by
// the factor), so that a recording holds them as they were played.
PlayerTick player_plan_tick(double timestamp, InputEvent* events, uint32_t count, double elapsed, double factor = 1,
                            double beginning = std::numeric_limits<double>::infinity(), double onScreen = 0,
                            const PlayerPace& pace = {});
// How a player steps its simulation for one step of a tick: sim_step, or the player's own update around it (the
// preview records the input and marks what it draws). `events` is never null (empty without input). Answers
// sim_step's flags.
using PlayerStepFunction = uint32_t (*)(void* context, Simulation* sim, const InputEvent* events, uint32_t count,
                                        double dt);
// Steps the simulation for one tick (player_plan_tick), always with an event array (empty without input), through
// `step` (sim_step when none); the flags of all its steps. A player without a simulation (`sim` null) steps from
// time 0 (its step function decides what a step does). `pace` is the player's own, kept from tick to tick (none: a
// tick that knows nothing of the ticks before); `paintedTime` the simulation time of the frame painted last when a
// frame stepped since waits to be painted (NaN when the frame on screen shows the simulation's present, or none will
// be painted: the player is hidden). An animation that one of the tick's steps begins holds the tick as one that
// began before it: to one refresh interval past its beginning. `taken` (when given) gets how many of the events the
// tick stepped: the events after those wait for the next tick, queued in front of later input, their times rewritten
// as the player stamps input made that long before this tick (player_event_time).
uint32_t player_step(Simulation* sim, InputEvent* events, uint32_t count, double elapsed, double factor = 1,
                     PlayerStepFunction step = nullptr, void* context = nullptr, PlayerPace* pace = nullptr,
                     double paintedTime = std::numeric_limits<double>::quiet_NaN(), uint32_t* taken = nullptr);

// Where the screen lands in a target of `width` x `height` pixels: at `contentsScale` pixels a point, made smaller to
// fit, centred on whole pixels.
struct PlayerFrameFit {
    Mat23 modelView;  // the screen's coordinates to pixels
    Rect2 screen;     // the screen's rectangle, whole points
    bool clips;       // the screen leaves part of the target uncovered
};
PlayerFrameFit player_frame_fit(float width, float height, float contentsScale, const Layer* root);

// Clears the render target (the framebuffer bound, ctx's size) to opaque black.
void player_clear_target(const RenderContext* ctx);
// Draws the simulation's tree into ctx->fbo: the screen at `contentsScale` pixels a point, made smaller to fit the
// target, centred. Rows come out with the screen's top first when read back.
void player_draw_fitted(RenderContext* ctx, float contentsScale, Simulation* sim, void* textureContext,
                        GetTextureFunction getTexture, uint8_t highlightAlpha);

}  // namespace fm
