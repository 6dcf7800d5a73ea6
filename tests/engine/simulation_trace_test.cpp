// Golden traces: tiny prototypes driven by scripted input events, the runtime tree recorded after every step. Each
// script runs twice, the second time on a copy of the simulation (sim_copy) taken at its checkpoint: both traces
// must be the same, and equal to the golden file.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "simulation_support.h"

namespace fm {
namespace {

using simtest::down;
using simtest::drag;
using simtest::kFrame;
using simtest::makeBox;
using simtest::makeScreen;
using simtest::move;
using simtest::Player;
using simtest::up;
using testing::appendTransition;
using testing::makeEvent;
using testing::makeInfo;

// Every byte is 0xFF, so this is opaque white whatever channel order FMColor uses; the knobs in
// the message test use it.
constexpr FMColor kWhite = 0xFFFFFFFFu;

// Returned by each prototype builder: the prototype to play and the screen that `Player::start`
// opens first.
struct Built {
    FMPrototypePtr prototype;
    FMScreenPtr first;
};

// Runs the script on the player's simulation, then again on a copy taken where the script calls `checkpoint`.
void runTraced(const std::string& name, const std::function<Built()>& build,
               const std::function<void(Player&, const std::function<void()>& checkpoint)>& script) {
    // Index 0 holds the trace from the untouched simulation, index 1 the trace from the pass that
    // swapped to a copy at the checkpoint; they are compared after both passes.
    std::string traces[2];
    for (int pass = 0; pass < 2; ++pass) {
        // Labels any failure inside the loop with the pass it came from, since the script and its
        // expectations run twice.
        SCOPED_TRACE(pass ? "on a copy of the simulation" : "on the simulation");
        // Each pass builds a fresh prototype and player, so the second pass starts from the same
        // state as the first and not from where the first one ended.
        Built built = build();
        Player player(built.prototype);
        // An ASSERT in this void function returns from `runTraced` at once, so neither pass is
        // traced nor compared with the golden file when conversion fails.
        ASSERT_TRUE(player.converted);
        player.start(built.first);
        // Only the first checkpoint call on pass 1 switches, so a script that called `checkpoint`
        // twice would still copy once; on pass 0 the callback does nothing, so both passes run the
        // same inputs.
        bool copied = false;
        script(player, [&] {
            if (pass == 1 && !copied) {
                player.switchToCopy();
                copied = true;
            }
        });
        // The trace is read after the script, so on pass 1 it spans steps on both the original and
        // its copy.
        traces[pass] = player.trace;
        if (pass == 1) {
            // Without this, a script that never called `checkpoint` would make both passes
            // identical without testing the copy at all.
            EXPECT_TRUE(copied);
        }
    }
    EXPECT_EQ(traces[0], traces[1]) << "the copy did not step like the original";
    // Only the first trace is checked against the golden file; the second is already required to
    // equal it.
    simtest::expectGolden(name, traces[0]);
}

// --- Taps ---------------------------------------------------------------------------------------------------------

Built tapPrototype() {
    auto p = std::make_shared<FMPrototype>();
    auto a = makeScreen("A");
    auto b = makeScreen("B");
    // Both screens name their button "Button"; the test expects the layer shown after the tap to
    // start at A's button (y 240, width 100) and end at B's (y 100, width 200, blue).
    auto buttonA = makeBox("Button", {160, 240}, {100, 50}, makeFMColor(220, 40, 40, 255));
    auto buttonB = makeBox("Button", {160, 100}, {200, 60}, makeFMColor(40, 40, 220, 255));
    // "Gone" exists only on A and "Extra" only on B, to check that layers without a counterpart
    // vanish or appear at once instead of animating.
    a->addSublayer(makeBox("Gone", {160, 400}, {40, 40}, makeFMColor(0, 0, 0, 255)));
    a->addSublayer(buttonA);
    b->addSublayer(buttonB);
    b->addSublayer(makeBox("Extra", {160, 400}, {80, 20}, makeFMColor(0, 200, 0, 255)));
    p->addScreen(a);
    p->addScreen(b);
    // Tapping A's button goes to B and B's button goes back to A.
    appendTransition(p, makeEvent(EventType::Tap, buttonA, b));
    appendTransition(p, makeEvent(EventType::Tap, buttonB, a));
    return {p, a};
}

TEST(SimulationTrace, TapTransitionsBetweenScreensAndFinishes) {
    runTraced("tap", tapPrototype, [](Player& p, const std::function<void()>& checkpoint) {
        // Comparing the masked result with 1u only passes while SIM_STEP_ROOT_TRANSITION_FINISHED
        // is bit 0 of the step result.
        EXPECT_EQ(p.step() & SIM_STEP_ROOT_TRANSITION_FINISHED, 1u);  // the first screen's marker
        // Input points are offsets from the screen's center: the thread test taps a layer at (60,
        // 40) with (60 - 160, 40 - 240). So (0, 0) lands on A's button at (160, 240). A down alone
        // triggers nothing.
        EXPECT_EQ(p.step({down(0, 0)}), 0u);
        EXPECT_EQ(p.shown(), "A");
        const uint32_t r = p.step({up(0, 0)});
        EXPECT_EQ(p.shown(), "B");
        EXPECT_TRUE(r & SIM_STEP_BEHAVIOR_TRIGGERED);
        EXPECT_EQ(p.layer("Gone"), nullptr) << "a layer only on the source disappears at once";
        ASSERT_TRUE(p.layer("Extra"));
        EXPECT_FLOAT_EQ(p.layer("Extra")->width, 80) << "a new layer shows its values at once";
        checkpoint();
        Layer* button = p.layer("Button");
        ASSERT_TRUE(button);
        // Right after the tap the button still sits at A's y of 240, not B's 100, so values are
        // taken from the old layer when the animation begins.
        EXPECT_FLOAT_EQ(button->y, 240) << "animations start from where the layer was";
        int finishedAt = -1;
        // Stops at the first step that reports the root transition finished; -1 would mean it
        // never finished within 25 steps.
        for (int i = 0; i < 25 && finishedAt < 0; ++i)
            if (p.step() & SIM_STEP_ROOT_TRANSITION_FINISHED) finishedAt = i;
        EXPECT_GE(finishedAt, 16);  // 0.3 s
        EXPECT_FLOAT_EQ(p.layer("Button")->y, 100);
        EXPECT_FLOAT_EQ(p.layer("Button")->width, 200);
        EXPECT_EQ(p.layer("Button")->background_color, makeFMColor(40, 40, 220, 255));
    });
}

TEST(SimulationTrace, TapHeldTooLongAndTapsMovedSixAndSevenPoints) {
    runTraced("tap_limits", tapPrototype, [](Player& p, const std::function<void()>& checkpoint) {
        p.step();
        checkpoint();
        p.note("held 1.7 s: no tap");
        // The steps after the down last 0.5 + 0.5 + 0.6 + 0.1 = 1.7 s up to and including the up.
        p.step({down(0, 0)}, 0.1f);
        p.step({}, 0.5f);
        p.step({}, 0.5f);
        p.step({}, 0.6f);
        p.step({up(0, 0)}, 0.1f);
        EXPECT_EQ(p.shown(), "A");
        p.note("up 7 points away: no tap");
        p.step({down(0, 0)});
        // The up lands 7 points from the down point; the tap expected below at 6 points pins the
        // limit between the two.
        p.step({up(7, 0)});
        EXPECT_EQ(p.shown(), "A");
        p.note("dragged about, up 6 points away: tap");
        p.step({down(0, 0)});
        // The finger wanders to (30, 10) in between, yet the tap still fires because only the up's
        // distance from the down point (6) is judged.
        p.step({drag(30, 10)});
        p.step({up(6, 0)});
        EXPECT_EQ(p.shown(), "B");
        p.step();
    });
}

TEST(SimulationTrace, LongPressFiresOnlyInAStepWithEvents) {
    runTraced(
        "long_press",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto a = makeScreen("A");
            auto b = makeScreen("B");
            auto pad = makeBox("Pad", {160, 240}, {120, 120}, makeFMColor(90, 90, 90, 255));
            a->addSublayer(pad);
            b->addSublayer(makeBox("Pad", {160, 240}, {200, 200}, makeFMColor(200, 90, 90, 255)));
            p->addScreen(a);
            p->addScreen(b);
            appendTransition(p, makeEvent(EventType::LongPress, pad, b));
            return Built{p, a};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();
            checkpoint();
            // Down on the pad at (160, 240) with a 0.1-s step, then 0.2 s more: 0.3 s held, below
            // the 0.5 s a long press needs.
            p.step({down(0, 0)}, 0.1f);
            p.step({}, 0.2f);
            EXPECT_EQ(p.shown(), "A");
            p.scrub(0.4f);  // past 0.5 s without events: no long press
            EXPECT_EQ(p.shown(), "A");
            // The first ordinary step after the scrub is where the long press fires, even with an
            // empty event list.
            p.step({}, kFrame);
            EXPECT_EQ(p.shown(), "B");
            p.step({up(0, 0)});
            p.note("a finger that moves more than sqrt(10) points cancels it");
            p.step({down(0, 0)});
            // A 4-point move exceeds sqrt(10) ≈ 3.16 points (16 > 10 when squared).
            p.step({drag(4, 0)});
            p.step({}, 1.0f);
            EXPECT_EQ(p.shown(), "B");
        });
}

// --- Scrolling ----------------------------------------------------------------------------------------------------

Built nestedScrollers() {
    auto p = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto outer = makeBox("Outer", {160, 240}, {320, 480}, makeFMColor(230, 230, 230, 255));
    outer->setHorizontalBehavior(1);
    outer->setMasksToBounds(true);
    auto inner = makeBox("Inner", {160, 240}, {320, 480}, makeFMColor(200, 200, 255, 255));
    inner->setVerticalBehavior(1);
    inner->setMasksToBounds(true);
    inner->addSublayer(makeBox("Column", {160, 720}, {320, 1440}, makeFMColor(180, 180, 250, 255)));
    outer->addSublayer(inner);
    outer->addSublayer(makeBox("Side", {480, 240}, {320, 480}, makeFMColor(250, 200, 200, 255)));
    s->addSublayer(outer);
    p->addScreen(s);
    return {p, s};
}

TEST(SimulationTrace, DragIsCapturedByTheInnermostScrollerWhoseAxisMoved) {
    runTraced("drag_capture", nestedScrollers, [](Player& p, const std::function<void()>& checkpoint) {
        p.step();
        checkpoint();
        Layer* outer = p.layer("Outer");
        Layer* inner = p.layer("Inner");
        p.note("4 points sideways: the outer scroller takes it");
        p.step({down(0, 0)});
        // The pan is already assigned to the outer scroller on the down, before any movement
        // decides the axis.
        EXPECT_EQ(p.active->pan_gesture.layer, outer) << "each scroller has its chance, the innermost first";
        // 4 points along x: the inner scroller only scrolls vertically, so the horizontal outer
        // one keeps the gesture.
        p.step({drag(-4, 0)});
        EXPECT_EQ(p.active->pan_gesture.layer, outer);
        EXPECT_EQ(p.active->pan_gesture.state, GESTURE_BEGAN);
        p.step({drag(-50, 0)});
        p.step({drag(-50, 0)});
        p.step({up(-50, 0)});
        // The offset of 50 equals the finger's whole travel from the down point, so the 4 points
        // that started the pan are not lost.
        EXPECT_FLOAT_EQ(outer->basic.content_offset_x, 50);
        EXPECT_FLOAT_EQ(inner->basic.content_offset_y, 0);
        p.note("then up and down: the inner one");
        p.step({down(0, 0)});
        p.step({drag(0, -4)});
        EXPECT_EQ(p.active->pan_gesture.layer, inner);
        p.step({drag(0, -100)});
        p.step({drag(0, -100)});
        p.step({up(0, -100)});
        // 100 points of upward travel give the inner column an offset of 100 while the outer
        // offset stays at 50.
        EXPECT_FLOAT_EQ(inner->basic.content_offset_y, 100);
        EXPECT_FLOAT_EQ(outer->basic.content_offset_x, 50);
    });
}

Built pager() {
    auto p = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto pager = makeBox("Pager", {160, 240}, {320, 480}, makeFMColor(240, 240, 240, 255));
    // Three 320-point pages side by side give 960 points of content, so the offset ranges from 0
    // to 640.
    pager->setHorizontalBehavior(2);
    pager->setMasksToBounds(true);
    for (int i = 0; i < 3; ++i)
        pager->addSublayer(makeBox("Page " + std::to_string(i + 1), {160.0 + 320 * i, 240}, {320, 480},
                                   makeFMColor(uint8_t(60 * i), 120, 200, 255)));
    s->addSublayer(pager);
    p->addScreen(s);
    return {p, s};
}

TEST(SimulationTrace, PagingSettlesOnTheNearestPage) {
    runTraced("paging", pager, [](Player& p, const std::function<void()>& checkpoint) {
        p.step();
        checkpoint();
        Layer* pager = p.layer("Pager");
        for (float offset : {150.0f, 170.0f}) {
            p.note("released at offset " + std::to_string(int(offset)) + " without velocity");
            p.step({down(100, 0)});
            // The first move of 10 points starts the pan; each later drag goes to 100 - offset, a
            // total travel of exactly `offset` leftward.
            p.step({drag(90, 0)});
            p.step({drag(100 - offset, 0)});
            // Repeating the same position leaves the last step without movement, so the release
            // carries no velocity.
            p.step({drag(100 - offset, 0)});
            EXPECT_FLOAT_EQ(pager->basic.content_offset_x, offset);
            p.step({up(100 - offset, 0)});
            EXPECT_EQ(p.active->scrollState.layer, pager);
            const int steps = p.stepUntil([&] { return p.active->scrollState.layer == nullptr; });
            EXPECT_LT(steps, 120);
            // Half a page is 160: 150 settles back on page 1 (offset 0), 170 on page 2 (offset
            // 320).
            EXPECT_FLOAT_EQ(pager->basic.content_offset_x, offset < 160 ? 0 : 320);
        }
    });
}

TEST(SimulationTrace, RubberBandingPastTheEndAndBack) {
    runTraced(
        "rubber_band",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto s = makeScreen("S");
            auto list = makeBox("List", {160, 240}, {320, 480}, makeFMColor(240, 240, 240, 255));
            list->setHorizontalBehavior(1);
            list->setMasksToBounds(true);
            // Content centered at 320 and 640 wide spans 0 to 640 inside a 320-point list, so the
            // offset range is 0 to 320.
            list->addSublayer(makeBox("Content", {320, 240}, {640, 480}, makeFMColor(100, 160, 220, 255)));
            s->addSublayer(list);
            p->addScreen(s);
            return Built{p, s};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();
            checkpoint();
            Layer* list = p.layer("List");
            p.step({down(100, 0)});
            p.step({drag(96, 0)});
            p.step({drag(-320, 0)});  // 420 points: 100 past the end of a 320-point range
            // Worked: 100 / 320 * 0.55 = 0.171875; 1 / 1.171875 ≈ 0.8533; 1 - 0.8533 ≈ 0.1467;
            // 0.1467 * 320 ≈ 46.9, giving about 366.9 instead of 420.
            EXPECT_NEAR(list->basic.content_offset_x, 320 + 320 * (1 - 1 / (100.0 / 320 * 0.55 + 1)), 1e-3);
            EXPECT_NEAR(list->basic.content_offset_x, 366.9, 0.05);
            // Holding still before the up leaves no velocity, so the scroll state only has to
            // spring back to the end of the range, 320.
            p.step({drag(-320, 0)});
            p.step({up(-320, 0)});
            EXPECT_EQ(p.active->scrollState.layer, list);
            p.stepUntil([&] { return p.active->scrollState.layer == nullptr; });
            EXPECT_FLOAT_EQ(list->basic.content_offset_x, 320);
        });
}

// --- Animations ---------------------------------------------------------------------------------------------------

TEST(SimulationTrace, SpringComesToRest) {
    runTraced(
        "spring",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto a = makeScreen("A");
            auto b = makeScreen("B");
            // Ball moves from x 60 on A to 260 on B; only CenterX on B's ball has the spring,
            // constant 300 and friction 15.
            a->addSublayer(makeBox("Ball", {60, 240}, {40, 40}, makeFMColor(250, 120, 0, 255)));
            auto ball = makeBox("Ball", {260, 240}, {40, 40}, makeFMColor(250, 120, 0, 255));
            auto spring = makeInfo(AnimationType::Spring, 0, 0.5);
            spring->setSpringConstant(300);
            spring->setSpringFriction(15);
            ball->setAnimationInfo(spring, PropertyId::CenterX);
            b->addSublayer(ball);
            p->addScreen(a);
            p->addScreen(b);
            appendTransition(p, makeEvent(EventType::Auto, a, b));
            return Built{p, a};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();  // A's marker finishes: "Auto" to B
            EXPECT_EQ(p.shown(), "B");
            // Exactly one spring runs after the automatic transition: the ball's CenterX.
            EXPECT_EQ(sb_count(p.active->spring_animations_sb), 1);
            p.step();
            checkpoint();
            float highest = 0;
            const int steps = p.stepUntil([&] {
                // Records the largest x seen while the spring is active, to catch any overshoot
                // past the target of 260.
                highest = std::fmax(highest, p.layer("Ball")->x);
                return sb_count(p.active->spring_animations_sb) == 0;
            });
            EXPECT_LT(steps, 120);
            EXPECT_GT(highest, 261) << "an underdamped spring overshoots";
            EXPECT_FLOAT_EQ(p.layer("Ball")->x, 260) << "at rest the spring is on its target";
        });
}

TEST(SimulationTrace, AutoRunsWhenTheScreensAnimationsAreOver) {
    runTraced(
        "auto",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto a = makeScreen("A");
            auto b = makeScreen("B");
            auto c = makeScreen("C");
            a->addSublayer(makeBox("Dot", {60, 60}, {30, 30}, makeFMColor(0, 0, 0, 255)));
            b->addSublayer(makeBox("Dot", {260, 60}, {30, 30}, makeFMColor(0, 0, 0, 255)));
            c->addSublayer(makeBox("Dot", {260, 420}, {60, 60}, makeFMColor(0, 0, 0, 255)));
            p->addScreen(a);
            p->addScreen(b);
            p->addScreen(c);
            // Two chained Auto transitions: A to B on the first step, then B to C once B's
            // animations end.
            appendTransition(p, makeEvent(EventType::Auto, a, b));
            appendTransition(p, makeEvent(EventType::Auto, b, c));
            return Built{p, a};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();
            EXPECT_EQ(p.shown(), "B");
            checkpoint();
            int steps = 0;
            // Counts steps while B is shown, capped at 40 so a missing transition cannot loop
            // forever.
            while (p.shown() == "B" && steps < 40) {
                p.step();
                ++steps;
            }
            EXPECT_EQ(p.shown(), "C");
            EXPECT_GE(steps, 18) << "B's 0.3-s animations finish before its Auto";
            EXPECT_LE(steps, 20);
            for (int i = 0; i < 20; ++i) p.step();
            // After 20 more steps C's dot has animated from B's y of 60 to its own 420.
            EXPECT_FLOAT_EQ(p.layer("Dot")->y, 420);
        });
}

TEST(SimulationTrace, HoverInAndOut) {
    runTraced(
        "hover",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto a = makeScreen("A");
            auto b = makeScreen("B");
            auto cardA = makeBox("Card", {160, 240}, {100, 100}, makeFMColor(150, 150, 150, 255));
            auto cardB = makeBox("Card", {160, 240}, {140, 140}, makeFMColor(60, 90, 230, 255));
            cardB->setRadius(20);
            a->addSublayer(cardA);
            b->addSublayer(cardB);
            p->addScreen(a);
            p->addScreen(b);
            appendTransition(p, makeEvent(EventType::HoverInside, cardA, b));
            appendTransition(p, makeEvent(EventType::HoverOutside, cardB, a));
            return Built{p, a};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();
            checkpoint();
            // (160 - 140, 240 - 200) = (20, 40) lies outside A's card, which spans 110 to 210 by
            // 190 to 290.
            p.step({move(-140, -200)});
            EXPECT_EQ(p.shown(), "A");
            // (115, 195) lies inside A's card, so the HoverInside transition to B fires.
            p.step({move(-45, -45)});
            EXPECT_EQ(p.shown(), "B");
            for (int i = 0; i < 20; ++i) p.step();
            // (225, 305) is inside B's 140-point card (90 to 230, 170 to 310) and inside the
            // 20-point square at its lower right corner (210 to 230, 290 to 310).
            p.step({move(65, 65)});  // inside B's card, in its rounded corner's square: outside the rounded shape
            EXPECT_EQ(p.shown(), "A");
            for (int i = 0; i < 20; ++i) p.step();
            // Back on A, the card has animated down to A's width of 100.
            EXPECT_FLOAT_EQ(p.layer("Card")->width, 100);
        });
}

// --- Messages -----------------------------------------------------------------------------------------------------

TEST(SimulationTrace, MessageIntoAndOutOfAComponent) {
    runTraced(
        "message",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto component = std::make_shared<FMPrototype>();
            auto off = makeScreen("Off", {80, 40});
            auto on = makeScreen("On", {80, 40});
            off->setBackgroundColor(makeFMColor(180, 180, 180, 255));
            on->setBackgroundColor(makeFMColor(40, 200, 90, 255));
            off->addSublayer(makeBox("Knob", {20, 20}, {30, 30}, kWhite));
            auto knobOn = makeBox("Knob", {60, 20}, {30, 30}, kWhite);
            on->addSublayer(knobOn);
            component->addScreen(off);
            component->addScreen(on);
            // Both component transitions react to an incoming "flip", toggling between Off and On.
            appendTransition(component, makeEvent(EventType::ComponentEvent, off, on, std::string("flip")));
            appendTransition(component, makeEvent(EventType::ComponentEvent, on, off, std::string("flip")));
            // A tap on the knob while On has no target screen and, as used here, sends "done" out
            // of the component.
            appendTransition(component, makeEvent(EventType::Tap, knobOn, nullptr, std::nullopt, std::string("done")));

            auto home = makeScreen("Home");
            auto done = makeScreen("Done");
            auto instance = off->createComponentInstance();
            instance->setName(std::string("Switch"));
            instance->setPosition({160, 240});
            home->addSublayer(instance);
            auto flip = makeBox("Flip", {160, 400}, {100, 40}, makeFMColor(0, 0, 0, 255));
            home->addSublayer(flip);
            done->addSublayer(makeBox("Flip", {160, 60}, {100, 40}, makeFMColor(0, 0, 0, 255)));
            p->addScreen(home);
            p->addScreen(done);
            p->addComponent(component);
            // A tap on Flip sends "flip" into the instance, and "done" coming out of the instance
            // goes to the Done screen.
            appendTransition(p, makeEvent(EventType::Tap, flip, instance, std::nullopt, std::string("flip")));
            appendTransition(p, makeEvent(EventType::ComponentEvent, instance, done, std::string("done")));
            return Built{p, home};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();
            checkpoint();
            Layer* switchLayer = p.layer("Switch");
            ASSERT_TRUE(switchLayer && switchLayer->kind == LAYER_COMPONENT);
            p.note("a tap sends flip into the switch");
            // (160, 400) is the Flip box below the switch.
            p.step({down(0, 160)});
            p.step({up(0, 160)});
            EXPECT_EQ(p.shown(), "Home");
            // The screen the component now shows maps back to the design screen named "On", while
            // the host stays on Home.
            EXPECT_EQ(p.names[sim_design_layer(p.active, switchLayer->component)], "On");
            for (int i = 0; i < 20; ++i) p.step();
            EXPECT_FLOAT_EQ(p.layer("Knob")->x, 60);
            p.note("a tap on the knob sends done out of it");
            // The instance is 80 by 40 at (160, 240), so its origin is (120, 220) and On's knob at
            // (60, 20) sits at (180, 240): offset (20, 0).
            p.step({down(20, 0)});
            p.step({up(20, 0)});
            EXPECT_EQ(p.shown(), "Done");
            // The Done screen has no instance, so the switch layer is gone.
            EXPECT_EQ(p.layer("Switch"), nullptr);
            for (int i = 0; i < 20; ++i) p.step();
        });
}

TEST(SimulationTrace, MessagesCallingEachOtherWithoutEndAreStopped) {
    runTraced(
        "message_loop",
        [] {
            auto p = std::make_shared<FMPrototype>();
            auto component = std::make_shared<FMPrototype>();
            auto echo = makeScreen("E", {80, 40});
            component->addScreen(echo);
            // The component answers every "ping" with "pong", and the host below answers "pong"
            // from the instance with "ping" back into it, so the messages never end by themselves.
            appendTransition(component, makeEvent(EventType::ComponentEvent, echo, nullptr, std::string("ping"),
                                                  std::string("pong")));
            auto home = makeScreen("Home");
            auto two = makeScreen("Two");
            auto instance = echo->createComponentInstance();
            instance->setName(std::string("Echo"));
            instance->setPosition({160, 240});
            home->addSublayer(instance);
            auto start = makeBox("Start", {160, 400}, {100, 40}, makeFMColor(0, 0, 0, 255));
            auto next = makeBox("Next", {160, 80}, {100, 40}, makeFMColor(0, 0, 200, 255));
            home->addSublayer(start);
            home->addSublayer(next);
            two->addSublayer(makeBox("Next", {160, 300}, {100, 40}, makeFMColor(0, 0, 200, 255)));
            p->addScreen(home);
            p->addScreen(two);
            p->addComponent(component);
            appendTransition(p, makeEvent(EventType::Tap, start, instance, std::nullopt, std::string("ping")));
            appendTransition(p, makeEvent(EventType::ComponentEvent, instance, instance, std::string("pong"),
                                          std::string("ping")));
            appendTransition(p, makeEvent(EventType::Tap, next, two));
            return Built{p, home};
        },
        [](Player& p, const std::function<void()>& checkpoint) {
            p.step();
            checkpoint();
            p.step({down(0, 160)});
            ::testing::internal::CaptureStderr();
            p.step({up(0, 160)});
            const std::string log = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("more than 64 deep"), std::string::npos) << log;
            // The depth counter is back to 0 once the loop is cut off, so later messages are not
            // refused.
            EXPECT_EQ(p.active->message_depth, 0);
            EXPECT_EQ(p.shown(), "Home");
            p.note("the prototype goes on");
            // (160, 80) is Home's Next button; reaching "Two" shows taps still work after the
            // stopped loop.
            p.step({down(0, -160)});
            p.step({up(0, -160)});
            EXPECT_EQ(p.shown(), "Two");
            for (int i = 0; i < 20; ++i) p.step();
        });
}

}  // namespace
}  // namespace fm
