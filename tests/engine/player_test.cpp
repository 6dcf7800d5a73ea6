// The players' tick (player_plan_tick, player_step): how a tick steps the simulation after a rest of the frame clock or
// when it comes late, and the gestures and animations that must play after either as they play on a clock that never
// rests.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "engine/Player.h"
#include "simulation_support.h"

namespace fm {
namespace {

using simtest::makeBox;
using simtest::makeScreen;

constexpr double I = kPlayerRefreshInterval;

TEST(PlayerTick, AnAwakeTickStepsOnceAndALaterOneStepsUpToTheInputFirst) {
    const double T = 10;
    struct Case {
        const char* what;
        double elapsed, factor;
        std::vector<double> offsets;  // of the events from the simulation's time, as stamped
        double rest, input;
        uint32_t steps;               // a refresh interval each (slowed), the last what remains
        std::vector<double> stepped;  // the events' offsets as stepped
        // Where the earliest animation that no painted frame has shown moving begins (player_next_beginning).
        double beginning = std::numeric_limits<double>::infinity();
        // Where the frame on screen stands (ticks since unpainted: negative), and what the clock carries in.
        double onScreen = 0;
        PlayerPace pace{};
        // What it carries out, where told (-1: not checked), and how many events it takes (-1: all).
        double aheadAfter = -1, leftOutAfter = -1;
        int taken = -1;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"no input: the whole time", 5, 1, {}, 0, 5, 1, {}},
        {"an awake tick", I, 1, {0.005, 0.01}, 0, I, 1, {0.005, 0.01}},
        {"a tick a little late", 2 * I, 1, {0.001}, 0, 2 * I, 1, {0.001}},
        {"the first tick after a pause change", 0, 1, {0, 0}, 0, 0, 1, {0, 0}},
        {"after a rest of a second", 1 + I, 1, {1.0, 1.0}, 1.0, I, 1, {1.0, 1.0}},
        {"a hold between two inputs of one late tick", 2, 1, {0.5, 1.5}, 0.5, 1 + I, 61, {0.5, 1.5}},
        {"input early in a tick 300 ms late", 0.3, 1, {0.01, 0.02}, 0.01, 0.01 + I, 2, {0.01, 0.02}},
        {"input late in a tick 300 ms late", 0.3, 1, {0.29}, 0.29, 0.01, 1, {0.29}},
        {"slow motion", 0.8, 0.125, {0.4}, 0.05, I * 0.125, 1, {0.05}},
        {"slow motion, awake", I, 0.125, {0.01}, 0, I * 0.125, 1, {0.00125}},
        {"slow motion, input over a while", 2, 0.125, {0.4, 0.8}, 0.05, 0.05 + I * 0.125, 25, {0.05, 0.1}},
        {"times out of order or past the tick", 1, 1, {0.7, 0.3, -1, 3}, 0.7, 0.3, 18, {0.7, 0.7, 0.7, 1}},
        {"an animation the last tick began, on a tick 300 ms late", 0.3, 1, {}, 0, I, 1, {}, 0},
        {"input made before the last tick, after it", 0.03, 1, {-0.6, -0.4, -0.2}, 0, 0.4 + I, 25, {0, 0.2, 0.4}},
        {"the same, slow motion", 0.24, 0.125, {-0.6, -0.4, -0.2}, 0, 0.05 + I * 0.125, 25, {0, 0.025, 0.05}},
        // clang-format off
        {"an animation begun by the last tick, shown at its start, then input, on a tick 300 ms late: an interval past "
         "the beginning, the input waits for the next tick", 0.3, 1, {0.2}, 0, I, 1, {0.2}, 0, 0, {}, -1, 0.3 - I, 0},
        // clang-format on
        {"an animation begun a little before the last tick's end", 0.3, 1, {}, 0, I, 1, {}, -0.004},
        {"an animation whose delay ends within a tick 300 ms late", 0.3, 1, {}, 0.1, I, 1, {}, 0.1},
        {"an animation whose delay ends after input of the tick", 1, 1, {0.2}, 0.2, 0.3 + I, 19, {0.2}, 0.5},
        {"an animation whose delay ends after the tick", 0.3, 1, {}, 0, 0.3, 1, {}, 0.4},
        {"an animation the last tick began, on an awake tick", I, 1, {}, 0, I, 1, {}, 0},
        {"an animation the last tick began, slow motion", 0.8, 0.125, {}, 0, I * 0.125, 1, {}, 0},
        // A tick ran after the one that began an animation, neither's frame painted: held at an interval past the
        // beginning, the first frame painted shows it from its start.
        // clang-format off
        {"an animation begun by the tick before the last, neither's frame painted, on an awake tick", I, 1, {}, 0, 0, 1,
         {}, -I, -2 * I},
        {"the same on a tick 300 ms late", 0.3, 1, {}, 0, 0, 1, {}, -I, -2 * I, {}, 0, 0.3},
        {"the same, with input later in the tick: it waits for the next tick", 0.3, 1, {0.1}, 0, 0, 1, {0.1}, -I,
         -2 * I, {}, -1, 0.3, 0},
        {"an animation the last tick began, its frame not painted, on a tick of one and a half intervals", 1.5 * I, 1, {},
         0, I, 1, {}, 0, -I},
        {"an animation whose delay ends within a late tick, the frame on screen older", 0.3, 1, {}, 0.1, I, 1, {}, 0.1,
         -2 * I},
        // Input made before the last tick.
        {"made within the stretch the last tick left out: at its distance from the moment the present stands for", I, 1,
         {-0.1, -0.05}, 0.15, 0.05 + I, 4, {0.15, 0.2}, inf, 0, {0, 0.25, 0}, -1, 0.05},
        {"made before that stretch: from the present", I, 1, {-0.4, -0.3}, 0, 0.1 + I, 7, {0, 0.1}, inf, 0,
         {0, 0.25, 0}, 0.1, 0.3},
        {"within a millisecond of the last tick: not in the stretch left out", I, 1, {-0.0005}, 0, I, 1, {0}, inf, 0,
         {0, 0.25, 0}},
        {"the stretch stepped again makes up for what the last tick fell behind", I, 1, {-0.1}, 0.15, I, 1, {0.15}, inf,
         0, {0, 0.25, 0.2}, 0, 0.1},
        // Giving back what the simulation stepped ahead of the clock.
        {"awake, ahead: three quarters of the interval", I, 1, {}, 0, 0.75 * I, 1, {}, inf, 0, {0.01}, 0.01 - I / 4},
        {"awake, ahead, input late in it: up to the input", I, 1, {0.015}, 0, 0.015, 1, {0.015}, inf, 0, {0.01},
         0.01 - (I - 0.015)},
        {"awake, a little ahead: all of it", I, 1, {}, 0, I - 0.002, 1, {}, inf, 0, {0.002}, 0},
        {"input made 5 ms before the last tick on an awake tick: what it adds given back", I, 1, {-0.005}, 0, I, 1, {0},
         inf, 0, {}, 0, 0},
        {"a tick 300 ms late without input, ahead", 0.3, 1, {}, 0, 0.3 - 0.02, 1, {}, inf, 0, {0.02}, 0},
        {"a late tick leaving time out cancels what it was ahead", 0.3, 1, {0.1}, 0.1, I, 1, {0.1}, inf, 0, {0.05}, 0,
         0.3 - 0.1 - I},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<InputEvent> events;
        for (double o : c.offsets) events.push_back(InputEvent{float(T + o), {0, 0}, {0, 0}, INPUT_MOVE});
        const PlayerTick tick = player_plan_tick(T, events.data(), uint32_t(events.size()), c.elapsed, c.factor,
                                                 c.beginning, c.onScreen, c.pace);
        EXPECT_NEAR(tick.rest, c.rest, 1e-6);
        EXPECT_NEAR(tick.input, c.input, 1e-6);
        EXPECT_EQ(tick.steps, c.steps);
        for (size_t i = 0; i < events.size(); ++i) EXPECT_NEAR(events[i].time, T + c.stepped[i], 1e-5) << i;
        if (c.aheadAfter >= 0) EXPECT_NEAR(tick.pace.ahead, c.aheadAfter, 1e-6) << "ahead after";
        if (c.leftOutAfter >= 0) EXPECT_NEAR(tick.pace.leftOut, c.leftOutAfter, 1e-5) << "left out after";
        EXPECT_EQ(tick.taken, c.taken < 0 ? events.size() : size_t(c.taken));
    }
}

TEST(PlayerTick, ALateTickStepsItsInputARefreshAtATimeEachStepWithTheInputMadeWithinIt) {
    struct Step {
        uint32_t count;
        double dt;
    };
    std::vector<Step> steps;
    const PlayerStepFunction record = [](void* context, Simulation* sim, const InputEvent* events, uint32_t count,
                                         double dt) -> uint32_t {
        EXPECT_EQ(sim, nullptr);
        EXPECT_NE(events, nullptr) << "always an event array";
        static_cast<std::vector<Step>*>(context)->push_back(Step{count, dt});
        return count == 1 ? uint32_t(SIM_STEP_BEHAVIOR_TRIGGERED) : 0u;
    };
    // A press at 0.5 s, two moves a refresh apart and a release at 0.99 s, all on a tick 2 s late.
    std::vector<InputEvent> events;
    for (double at : {0.5, 0.5 + 1.5 * I, 0.5 + 2.5 * I, 0.99})
        events.push_back(InputEvent{float(at), {0, 0}, {0, 0}, INPUT_DRAG});
    const uint32_t flags = player_step(nullptr, events.data(), uint32_t(events.size()), 2, 1, record, &steps);
    EXPECT_EQ(flags, uint32_t(SIM_STEP_BEHAVIOR_TRIGGERED)) << "the flags of every step";
    ASSERT_EQ(steps.size(), 32u) << "the rest, then 31 steps from the press to one refresh past the release";
    EXPECT_EQ(steps[0].count, 0u);
    EXPECT_NEAR(steps[0].dt, 0.5, 1e-9);
    double stepped = 0;
    for (size_t k = 1; k < steps.size(); ++k) {
        EXPECT_NEAR(steps[k].dt, k + 1 < steps.size() ? I : 0.49 - 29 * I, 1e-6) << k;
        EXPECT_EQ(steps[k].count, k <= 3 || k == 30 ? 1u : 0u) << k;
        stepped += steps[k].dt;
    }
    EXPECT_NEAR(stepped, 0.49 + I, 1e-6);
}

// A player's frame clock over the bare simulation, as the players run it: input is stamped with player_event_time, a
// tick comes every refresh interval while something moves or input waits, and none while the simulation is still
// (the clock rests until input, or until a long press falls due); every tick steps with player_step.
struct Clocked {
    simtest::Player p;
    double now = 100, lastTime = 0;
    PlayerPace pace;
    std::vector<InputEvent> queue;
    std::vector<float> seen;  // `watch` after each tick whose frame is painted
    std::function<float()> watch;
    bool busy = false;   // the main thread busy: no tick comes, input waits, stamped with when it was made
    int unpainted = 0;   // the frames of that many ticks to come are not painted (the next tick runs first)
    double painted = 0;  // the simulation time of the frame on screen
    Clocked(const FMPrototypePtr& prototype, const FMScreenPtr& screen) : p(prototype) {
        p.start(screen);
        tick();
    }
    // Input made `before` seconds before the present.
    void input(int32_t type, float x, float y, float dx = 0, float dy = 0, double before = 0) {
        queue.push_back(
            InputEvent{float(player_event_time(now - before, lastTime, p.sim.timestamp)), {x, y}, {dx, dy}, type});
    }
    void tick() {
        if (busy) return;
        const double elapsed = lastTime == 0 ? 0 : now - lastTime;
        lastTime = now;
        // The frame on screen while a frame stepped since waits to be painted.
        const bool waiting = painted != p.sim.timestamp;
        uint32_t taken = 0;
        player_step(&p.sim, queue.data(), uint32_t(queue.size()), elapsed, 1, nullptr, nullptr, &pace,
                    waiting ? painted : std::numeric_limits<double>::quiet_NaN(), &taken);
        queue.erase(queue.begin(), queue.begin() + taken);  // what an animation's beginning held back waits
        if (unpainted > 0) {
            --unpainted;
            return;
        }
        painted = p.sim.timestamp;
        if (watch) seen.push_back(watch());
    }
    // The clock for `seconds`.
    void run(double seconds) {
        const double end = now + seconds - 1e-9;
        while (now < end) {
            const double still = queue.empty() && !busy ? player_still_for(&p.sim) : 0;
            if (still > I) {  // resting
                if (now + still > end) {
                    now = end;
                    return;
                }
                now += still - I;  // woken an interval before the press falls due
            }
            now += I;
            tick();
        }
    }
    // A tick that comes `seconds` after the last, the main thread busy meanwhile.
    void late(double seconds) {
        now = lastTime + seconds;
        tick();
    }
    // The input made from here to `handOver` waits for the main thread, busy meanwhile, and comes in one late tick.
    void holdBack() { busy = true; }
    void handOver() {
        busy = false;
        now += I;
        tick();
    }
    // A press, a drag of `distance` along the axis (in six moves a refresh apart) and no release.
    void pull(float x, float y, float dx, float dy) {
        input(INPUT_DOWN, x, y);
        run(I);
        for (int i = 1; i <= 6; ++i) {
            input(INPUT_DRAG, x + dx * float(i) / 6, y + dy * float(i) / 6);
            run(I);
        }
    }
};

// A screen-filling horizontal pager of three 320-point pages, and below it nothing.
std::pair<FMPrototypePtr, FMScreenPtr> pagerPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto pager = makeBox("Pager", {160, 240}, {320, 480}, makeFMColor(240, 240, 240, 255));
    pager->setHorizontalBehavior(2);
    for (int i = 0; i < 3; ++i)
        pager->addSublayer(
            makeBox("Page", {160.0 + 320 * i, 240}, {320, 480}, makeFMColor(uint8_t(60 * i), 120, 200, 255)));
    s->addSublayer(pager);
    prototype->addScreen(s);
    return {prototype, s};
}

// A screen-filling vertical scroll layer over 1000 points of content.
std::pair<FMPrototypePtr, FMScreenPtr> listPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto list = makeBox("List", {160, 240}, {320, 480}, makeFMColor(255, 255, 255, 255));
    list->setVerticalBehavior(1);
    list->addSublayer(makeBox("Content", {160, 500}, {320, 1000}, makeFMColor(0, 0, 255, 255)));
    s->addSublayer(list);
    prototype->addScreen(s);
    return {prototype, s};
}

// A ball at x 100 on "A"; a tap on it leads to "B", where it springs to x 200.
std::pair<FMPrototypePtr, FMScreenPtr> springPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    auto a = makeScreen("A"), b = makeScreen("B");
    auto ball = makeBox("Ball", {100, 240}, {40, 40}, makeFMColor(255, 0, 0, 255));
    auto there = makeBox("Ball", {200, 240}, {40, 40}, makeFMColor(255, 0, 0, 255));
    auto spring = testing::makeInfo(AnimationType::Spring, 0, 0.5);
    spring->setSpringConstant(200);
    spring->setSpringFriction(12.5);
    there->setAnimationInfo(spring, PropertyId::CenterX);
    a->addSublayer(ball);
    b->addSublayer(there);
    prototype->addScreen(a);
    prototype->addScreen(b);
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, ball, b));
    return {prototype, a};
}

// A box at x 100 on "A"; a long press on it leads to "B".
std::pair<FMPrototypePtr, FMScreenPtr> longPressPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    auto a = makeScreen("A"), b = makeScreen("B");
    auto box = makeBox("Box", {100, 240}, {80, 80}, makeFMColor(255, 0, 0, 255));
    a->addSublayer(box);
    prototype->addScreen(a);
    prototype->addScreen(b);
    testing::appendTransition(prototype, testing::makeEvent(EventType::LongPress, box, b));
    return {prototype, a};
}

// What the user did, and what must then be seen. Locations from the screen's centre.
struct Gesture {
    const char* what;
    std::pair<FMPrototypePtr, FMScreenPtr> (*prototype)();
    std::function<void(Clocked&)> act;
    std::function<void(Clocked&)> check;
};

Layer* named(Clocked& c, const char* name) { return c.p.layer(name); }
float pagerOffset(Clocked& c) { return named(c, "Pager")->basic.content_offset_x; }

void settlesOnAPage(Clocked& c) {
    EXPECT_EQ(c.p.sim.scrollState.layer, nullptr);
    const float offset = pagerOffset(c);
    EXPECT_TRUE(offset == 0 || offset == 320 || offset == 640) << "stands between two pages at " << offset;
}

// The ball's first positions after the tap, tick by tick, as a clock that never rests shows them: from x 100 on, the
// first within a frame's travel of the start, and many on the way before it arrives.
void springsFromItsStart(Clocked& c) {
    EXPECT_EQ(c.p.shown(), "B");
    std::vector<float> way;
    for (float x : c.seen)
        if (x > 100.5f && x < 199.5f) way.push_back(x);
    ASSERT_FALSE(way.empty()) << "no frame on the way";
    EXPECT_LT(way.front(), 115) << "the first frame on the way";
    EXPECT_GE(way.size(), 10u);
    EXPECT_EQ(c.seen.back(), 200);
}

// A tap on the ball, whose place is watched from here on.
void tapTheBall(Clocked& c) {
    c.watch = [&c] { return named(c, "Ball")->x; };
    c.input(INPUT_DOWN, -60, 0);
    c.input(INPUT_UP, -60, 0);
}

TEST(PlayerTick, GesturesAfterARestOrALateTickPlayAsOnAClockThatNeverRests) {
    const Gesture gestures[] = {
        {"a pager dragged a third of a page, held still 1 s and released", pagerPrototype,
         [](Clocked& c) {
             c.pull(100, 0, -107, 0);
             c.run(1);
             c.input(INPUT_UP, -7, 0);
             c.run(2);
         },
         settlesOnAPage},
        {"a pager released by a tick 0.6 s late", pagerPrototype,
         [](Clocked& c) {
             c.pull(100, 0, -107, 0);
             c.input(INPUT_UP, -7, 0);
             c.late(0.6);
             c.run(2);
         },
         settlesOnAPage},
        {"a pager released by a tick 0.3 s late settles from where it was let go", pagerPrototype,
         [](Clocked& c) {
             c.pull(100, 0, -107, 0);
             c.run(0.2);
             c.input(INPUT_UP, -7, 0);
             c.late(0.3);
             EXPECT_LT(pagerOffset(c), 140) << "the first frame after the release";
             c.run(2);
         },
         settlesOnAPage},
        {"one wheel notch after 3 s without input", pagerPrototype,
         [](Clocked& c) {
             c.run(3);
             c.input(INPUT_SCROLL, 0, 0, 20, 0);
             c.run(2);
         },
         [](Clocked& c) {
             settlesOnAPage(c);
             EXPECT_EQ(pagerOffset(c), 320);
         }},
        {"a scroll layer pulled past its top, held 1 s and released", listPrototype,
         [](Clocked& c) {
             c.pull(0, -100, 0, 100);
             EXPECT_LT(named(c, "List")->basic.content_offset_y, -20) << "pulled down";
             c.run(1);
             c.input(INPUT_UP, 0, 0);
             c.run(3);
         },
         [](Clocked& c) {
             EXPECT_EQ(c.p.sim.scrollState.layer, nullptr);
             EXPECT_EQ(named(c, "List")->basic.content_offset_y, 0) << "sprung back";
         }},
        {"a tap after a 5 s rest", springPrototype,
         [](Clocked& c) {
             c.run(5);
             tapTheBall(c);
             c.run(3);
         },
         springsFromItsStart},
        {"a tap carried by a tick 300 ms late", springPrototype,
         [](Clocked& c) {
             c.run(0.5);
             tapTheBall(c);
             c.late(0.3);
             c.run(3);
         },
         springsFromItsStart},
        {"a tap whose tick came on time, the next one 300 ms late", springPrototype,
         [](Clocked& c) {
             c.run(0.5);
             tapTheBall(c);
             c.run(I);
             c.late(0.3);
             c.run(3);
         },
         springsFromItsStart},
        {"a tap whose tick's frame was never painted, nor the next two ticks', the tick after those 300 ms late",
         springPrototype,
         [](Clocked& c) {
             c.run(0.5);
             tapTheBall(c);
             c.unpainted = 3;
             c.run(3 * I);
             c.late(0.3);
             c.run(3);
         },
         springsFromItsStart},
        {"a tap, and a move of the pointer 80 ms after it, handed over together on one tick 300 ms late",
         springPrototype,
         [](Clocked& c) {
             c.run(0.5);
             c.holdBack();
             tapTheBall(c);
             c.now += 0.08;
             c.input(INPUT_MOVE, -50, 0);
             c.now += 0.22 - I;
             c.handOver();
             c.run(3);
         },
         springsFromItsStart},
        {"a tap whose tick's frame was never painted, nor the next one's (a little late), the tick after 96 ms late",
         springPrototype,
         [](Clocked& c) {
             c.run(0.5);
             tapTheBall(c);
             c.unpainted = 2;
             c.run(I);
             c.late(1.5 * I);
             c.late(0.096);
             c.run(3);
         },
         springsFromItsStart},
    };
    for (const Gesture& g : gestures) {
        SCOPED_TRACE(g.what);
        const auto [prototype, screen] = g.prototype();
        Clocked c(prototype, screen);
        g.act(c);
        g.check(c);
    }
}

// The pointer moving over a playing prototype on a busy machine: each tick gets a move made before the tick before it
// (handed over after that one ran), played from the simulation's present, and moves made since. Over 5 s the
// simulation keeps the clock's pace: what the late moves add is given back.
TEST(PlayerTick, ASteadyStreamOfLateMovesKeepsTheClocksPace) {
    const auto [prototype, screen] = springPrototype();
    Clocked c(prototype, screen);
    c.input(INPUT_MOVE, 0, 200);
    c.run(I);
    const double simStart = c.p.sim.timestamp, start = c.lastTime;
    for (int i = 0; i < 300; ++i) {
        const float x = float(i % 100);
        c.input(INPUT_MOVE, x, 200, 0, 0, 0.002 + 0.001 * (i % 7));  // made 2-8 ms before the last tick
        c.input(INPUT_MOVE, x + 0.5f, 200, 0, 0, -0.008);            // and 8 ms after it
        c.run(I);
    }
    const double wall = c.lastTime - start, simulated = c.p.sim.timestamp - simStart;
    EXPECT_NEAR(simulated, wall, 0.01 * wall) << "the simulation's clock over " << wall << " s of the wall's";
}

// Input made while the main thread was busy and handed over together, each event with the moment it was made, on one
// late tick: it plays as it did when handed over as made.
TEST(PlayerTick, InputHeldBackAndHandedOverOnOneLateTickPlaysAsWhenHandedOverAsMade) {
    struct HeldBack {
        const char* what;
        std::pair<FMPrototypePtr, FMScreenPtr> (*prototype)();
        std::function<void(Clocked&)> act;
        std::function<float(Clocked&)> seen;  // once all has come to rest
        float liveFrom, liveTo;               // what is seen live
        float within;                         // how near to that held back
    };
    auto listOffset = [](Clocked& c) { return named(c, "List")->basic.content_offset_y; };
    const HeldBack cases[] = {
        {"a pager flicked a third of a page towards the next: the next page", pagerPrototype,
         [](Clocked& c) {
             c.pull(100, 0, -100, 0);
             c.input(INPUT_UP, 0, 0);
         },
         pagerOffset, 320, 320, 0},
        {"a scroll layer flung: it glides on from the 60 points dragged", listPrototype,
         [](Clocked& c) {
             c.pull(0, 100, 0, -60);
             c.input(INPUT_UP, 0, 40);
         },
         listOffset, 150, 520, 2},
        {"a pager dragged slowly over 0.6 s and released: back to the nearest page", pagerPrototype,
         [](Clocked& c) {
             c.input(INPUT_DOWN, 100, 0);
             for (int i = 1; i <= 36; ++i) {
                 c.run(I);
                 c.input(INPUT_DRAG, 100 - 100 * float(i) / 36, 0);
             }
             c.input(INPUT_UP, 0, 0);
         },
         pagerOffset, 0, 0, 0},
        {"a long press held 0.6 s: it leads to B", longPressPrototype,
         [](Clocked& c) {
             c.input(INPUT_DOWN, -60, 0);
             c.run(0.6);
             c.input(INPUT_UP, -60, 0);
         },
         [](Clocked& c) { return c.p.shown() == "B" ? 1.0f : 0.0f; }, 1, 1, 0},
    };
    for (const HeldBack& h : cases) {
        SCOPED_TRACE(h.what);
        float seen[2] = {0, 0};
        for (bool held : {false, true}) {
            const auto [prototype, screen] = h.prototype();
            Clocked c(prototype, screen);
            c.run(0.5);
            if (held) c.holdBack();
            h.act(c);
            if (held) c.handOver();
            c.run(4);
            EXPECT_EQ(c.p.sim.scrollState.layer, nullptr) << (held ? "held" : "live") << ": come to rest";
            seen[held] = h.seen(c);
        }
        EXPECT_GE(seen[0], h.liveFrom);
        EXPECT_LE(seen[0], h.liveTo);
        EXPECT_NEAR(seen[1], seen[0], h.within) << "held back";
    }
}

}  // namespace
}  // namespace fm
