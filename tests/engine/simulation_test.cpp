// The simulation's transitions, animations, drivers, messages, media clock, depth order and hit testing, checked
// against independent evaluations and the rules of layer matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "simulation_support.h"
#include "support/prototype_media.h"

namespace fm {
namespace {

using simtest::down;
using simtest::drag;
using simtest::kFrame;
using simtest::makeScreen;
using simtest::Player;
using simtest::up;
using testing::appendTransition;
using testing::makeEvent;
using testing::makeInfo;
using testing::makeLayer;

// --- Curves -------------------------------------------------------------------------------------------------------

// The cubic Bezier from (0, 0) to (1, 1) evaluated in double precision: x(s) = t solved by 100 rounds of bisection.
double referenceEase(double t, double x1, double y1, double x2, double y2) {
    // One coordinate of the cubic whose end points are 0 and 1, so only the two inner control
    // values p1 and p2 appear: B(s) = 3u²s·p1 + 3us²·p2 + s³ with u = 1 − s. For example, p1 = p2
    // = 0.25 at s = 0.5 gives 0.09375 + 0.09375 + 0.125 = 0.3125.
    const auto bezier = [](double p1, double p2, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    // Bisection on s so that x(s) = t. It relies on x(s) rising with s, which holds while x1 and
    // x2 lie in [0, 1], as they do for every entry of kCurves. After 100 halvings the bracket is
    // far below double precision, so rounding alone limits the result.
    double lo = 0, hi = 1;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2;
        (bezier(x1, x2, mid) < t ? lo : hi) = mid;
    }
    // y is read at the middle of the final bracket. For the overshooting curves it may leave [0,
    // 1], which the simulation must reproduce too.
    return bezier(y1, y2, (lo + hi) / 2);
}

// The inner control points P1 = (x1, y1) and P2 = (x2, y2) of an easing curve from (0, 0) to (1,
// 1).
struct Curve {
    float x1, y1, x2, y2;
};
// Every x lies in [0, 1], which the reference bisection needs. The y values of the last two curves
// go below 0 and above 1, so overshoot is checked as well as the usual shapes.
const Curve kCurves[] = {
    {0.25f, 0.1f, 0.25f, 1.0f},  // the default
    {0.42f, 0.0f, 1.0f, 1.0f},   // ease in
    {0.0f, 0.0f, 0.58f, 1.0f},   // ease out
    {0.42f, 0.0f, 0.58f, 1.0f},  // ease both
    {0.0f, 0.0f, 1.0f, 1.0f},    // linear
    {0.3f, -0.2f, 0.7f, 1.4f},   // overshooting both ways
    {0.68f, -0.55f, 0.265f, 1.55f},
};

TEST(SimulationCurves, EasedValuesAgreeWithAnIndependentBezierEvaluation) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(::testing::Message() << c.x1 << " " << c.y1 << " " << c.x2 << " " << c.y2);
        // There are 1001 samples from t = 0 to t = 1 in steps of 0.001. The float implementation
        // must stay within 1e-4 of the double reference at each one.
        for (int i = 0; i <= 1000; ++i) {
            const float t = float(i) / 1000;
            EXPECT_NEAR(ease_bezier(t, c.x1, c.y1, c.x2, c.y2), referenceEase(t, c.x1, c.y1, c.x2, c.y2), 1e-4);
        }
    }
}

// A ball moving 100 points to the right on screen B with the given animation on its centre.
struct Mover {
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    FMScreenPtr a = makeScreen("A"), b = makeScreen("B");
    // Both balls are named "Ball", so the transition matches them. Only x differs (100 on A, 200
    // on B), so the animation on B's centre x is the only thing that moves.
    FMLayerPtr ballA = makeLayer("Ball", {100, 240}, {40, 40}), ballB = makeLayer("Ball", {200, 240}, {40, 40});
    explicit Mover(const std::shared_ptr<FMAnimationInfo>& info) {
        // The animation info sits on the destination layer B. The tests below read its delay and
        // curve from the running animation.
        ballB->setAnimationInfo(info, PropertyId::CenterX);
        a->addSublayer(ballA);
        b->addSublayer(ballB);
        prototype->addScreen(a);
        prototype->addScreen(b);
    }
};

TEST(SimulationCurves, AnimatedFieldsFollowTheCurveThroughTheSimulation) {
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(::testing::Message() << c.x1 << " " << c.y1 << " " << c.x2 << " " << c.y2);
        // Custom animation; the test below reads a delay of 0.1 and a duration of 1.0 from it.
        // Control points 1 and 2 are the curve's inner points.
        auto info = makeInfo(AnimationType::Custom, 0.1, 1.0);
        info->curve()->setControlPoint({c.x1, c.y1}, 1);
        info->curve()->setControlPoint({c.x2, c.y2}, 2);
        Mover m(info);
        Player p(m.prototype);
        p.start(m.a);
        p.step();
        // Animated transition from A to B, started after one step so the timestamp is past zero.
        sim_transition_to(p.active, p.active->runtime_root, p.design(m.b), true);
        ASSERT_EQ(sb_count(p.active->eased_animations_sb), 2);  // the ball and the root's marker
        const float start = p.active->eased_animations_sb[0].start_time;
        EXPECT_FLOAT_EQ(start, p.active->timestamp + 0.1f) << "the delay";
        // Steps until the eased buffer empties. Each step compares the ball with the reference at
        // the same elapsed time.
        while (sb_count(p.active->eased_animations_sb) > 0) {
            p.step();
            // Progress over the one-second duration, clamped so that steps still inside the delay
            // expect x = 100. For the linear curve, half a second past the start gives x = 150.
            // The tolerance is 100·1e-4 = 0.01 points.
            const double t = std::clamp((double(p.active->timestamp) - start) / 1.0, 0.0, 1.0);
            EXPECT_NEAR(p.layer("Ball")->x, 100 + 100 * referenceEase(t, c.x1, c.y1, c.x2, c.y2), 100 * 1e-4);
        }
        // Exact equality: the final step writes the target itself, not a value off the curve.
        EXPECT_EQ(p.layer("Ball")->x, 200) << "the last step lands on the target";
    }
}

// The displacement of the damped oscillator x'' = -k x - b x' from x0 at rest.
double closedFormSpring(double k, double b, double x0, double t) {
    // Roots of r² + b·r + k = 0. The sign of disc chooses among critical (zero within 1e-9),
    // under-damped (negative) and over-damped (positive).
    const double disc = b * b - 4 * k;
    // Repeated root r = −b/2. Starting at rest gives x = (x0 + (b/2)·x0·t)·e^(−bt/2), because
    // x'(0) = 0 forces the t coefficient to equal −r·x0.
    if (std::fabs(disc) < 1e-9) return (x0 + b / 2 * x0 * t) * std::exp(-b * t / 2);
    if (disc < 0) {
        // The angular frequency is w = √(4k − b²)/2. The sine term with coefficient b·x0/(2w)
        // cancels the decay's slope at t = 0, so the start is at rest.
        const double w = std::sqrt(-disc) / 2;
        return std::exp(-b * t / 2) * (x0 * std::cos(w * t) + b * x0 / (2 * w) * std::sin(w * t));
    }
    // Two real roots. The weights r2/(r2 − r1) and −r1/(r2 − r1) sum to 1, so x(0) = x0, and their
    // r-weighted sum is 0, so x'(0) = 0.
    const double r1 = (-b + std::sqrt(disc)) / 2, r2 = (-b - std::sqrt(disc)) / 2;
    return x0 * r2 / (r2 - r1) * std::exp(r1 * t) - x0 * r1 / (r2 - r1) * std::exp(r2 * t);
}

TEST(SimulationCurves, SpringsAgreeWithTheClosedFormDampedOscillator) {
    // This covers every branch. (200, 10), (300, 15) and (1000, 5) are under-damped, for example
    // 100 − 800 < 0. (100, 20) is critical, with 400 − 400 = 0. (100, 30) is over-damped, with 900
    // − 400 > 0.
    const struct { double k, b; } springs[] = {{200, 10}, {300, 15}, {100, 20}, {100, 30}, {1000, 5}};
    for (const auto& s : springs) {
        SCOPED_TRACE(::testing::Message() << "k " << s.k << " b " << s.b);
        auto info = makeInfo(AnimationType::Spring, 0, 0.5);
        info->setSpringConstant(s.k);
        info->setSpringFriction(s.b);
        Mover m(info);
        Player p(m.prototype);
        p.start(m.a);
        p.step();
        sim_transition_to(p.active, p.active->runtime_root, p.design(m.b), true);
        // Exactly one spring runs, on the ball's centre x. Its start_time is the origin of the
        // closed form's t.
        ASSERT_EQ(sb_count(p.active->spring_animations_sb), 1);
        const float start = p.active->spring_animations_sb[0].start_time;
        int steps = 0;
        // The cap of 2000 frames, about 33 seconds, makes a spring that never settles fail the
        // check after the loop instead of hanging the test.
        while (sb_count(p.active->spring_animations_sb) > 0 && steps < 2000) {
            p.step();
            ++steps;
            // The step that removes the spring snaps the ball onto its target, which the closed
            // form does not reach exactly. That step is checked separately below.
            if (sb_count(p.active->spring_animations_sb) == 0) break;
            const double t = double(p.active->timestamp) - start;
            // The ball starts 100 points short of its target, so x0 = −100 and x = 200 +
            // displacement. The tolerance is 2e-3 points.
            EXPECT_NEAR(p.layer("Ball")->x, 200 + closedFormSpring(s.k, s.b, -100, t), 2e-3) << "at " << t;
        }
        EXPECT_LT(steps, 2000);
        EXPECT_EQ(p.layer("Ball")->x, 200);
        // At rest within the thresholds: the closed form is within a point of the target there.
        EXPECT_LT(std::fabs(closedFormSpring(s.k, s.b, -100, double(p.active->timestamp) - start)), 1.0);
    }
}

TEST(SimulationAnimations, TinyChangesAreNotAnimatedAndFieldsOfOtherKindsNever) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = makeScreen("S");
    auto box = makeLayer("Box");
    box->addSublayer(makeLayer("Inner"));
    screen->addSublayer(box);
    auto text = FMLayer::textLayer();
    text->setName(std::string("Label"));
    screen->addSublayer(text);
    prototype->addScreen(screen);
    Player p(prototype);
    p.start(screen);
    p.step();
    p.step();
    // Two plain steps leave nothing animating, so every count below comes only from the calls in
    // this test.
    ASSERT_EQ(sb_count(p.active->eased_animations_sb), 0);
    Layer* b = p.layer("Box");
    Layer* label = p.layer("Label");
    // With the fourth argument at 0, a target of 0.0001 adds no animation while 0.0002 adds one.
    // The cut-off for a tiny change lies between the two.
    add_animation_f32_ex(p.active, b, layer_field::opacity, &kDefaultAnimationInfo, 0, 0.0001f);
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 0);
    add_animation_f32_ex(p.active, b, layer_field::opacity, &kDefaultAnimationInfo, 0, 0.0002f);
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 1);
    // A colour animated to the value it already has adds nothing.
    add_animation_color_ex(p.active, 0x11223344u, 0x11223344u, b, layer_field::background_color,
                           &kDefaultAnimationInfo);
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 1);
    // A text layer's font size sits where a basic layer keeps its first child: never written on a basic layer.
    add_animation_f32_ex(p.active, b, layer_field::font_size, &kDefaultAnimationInfo, 0, 30);
    // The mirror case: corner radius is a basic layer's field, and it is refused on a text layer.
    add_animation_f32_ex(p.active, label, layer_field::corner_radius, &kDefaultAnimationInfo, 0, 30);
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 1);
    // The child pointer is kept so the test can prove that a font-size write never lands on a
    // basic layer's first child.
    Layer* firstChild = b->basic.first_child;
    ASSERT_TRUE(firstChild);
    // This eased animation is pushed straight into the buffer, past the checks of add_animation.
    // With x1 = y1 = 0 and x2 = y2 = 1 it is linear, and its 0.1 s ends well within the 20 steps
    // below.
    EasedAnimation rogue{};
    rogue.layer = b;
    rogue.from.f = 0;
    rogue.to.f = 12;
    rogue.start_time = p.active->timestamp;
    rogue.duration = 0.1f;
    rogue.x2 = rogue.y2 = 1;
    rogue.field = layer_field::font_size;
    sb_push(p.active->eased_animations_sb, rogue);
    // This spring is pushed the same way and aims at a basic layer's content offset on a text
    // layer.
    SpringAnimation rogueSpring{};
    rogueSpring.layer = label;
    rogueSpring.to.f = 5;
    rogueSpring.stiffness = 100;
    rogueSpring.damping = 10;
    rogueSpring.field = layer_field::content_offset_x;
    sb_push(p.active->spring_animations_sb, rogueSpring);
    // A byte copy of the text record, compared after the steps to show the spring wrote nothing
    // into it.
    const LayerText before = label->text;
    for (int i = 0; i < 20; ++i) p.step();
    // Both forged entries have left their buffers without touching the layers. The legitimate
    // opacity animation still reached 0.0002.
    EXPECT_EQ(b->basic.first_child, firstChild);
    EXPECT_EQ(std::memcmp(&before, &label->text, sizeof before), 0);
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 0);
    EXPECT_EQ(sb_count(p.active->spring_animations_sb), 0);
    EXPECT_FLOAT_EQ(b->opacity, 0.0002f);
}

// --- Matching layers between screens ------------------------------------------------------------------------------

TEST(SimulationTransitions, LayersMatchByNameKindAndComponentDefinition) {
    auto prototype = std::make_shared<FMPrototype>();
    // There are two component definitions: "first" has the states First and Second, "other" has
    // only Other.
    auto first = std::make_shared<FMPrototype>(), other = std::make_shared<FMPrototype>();
    auto firstState = makeScreen("First", {50, 50});
    auto secondState = makeScreen("Second", {50, 50});
    first->addScreen(firstState);
    first->addScreen(secondState);
    auto otherState = makeScreen("Other", {50, 50});
    other->addScreen(otherState);
    prototype->addComponent(first);
    prototype->addComponent(other);

    auto a = makeScreen("A"), b = makeScreen("B");
    auto titleA = FMLayer::textLayer();
    titleA->setName(std::string("Title"));
    a->addSublayer(titleA);
    auto panel = makeLayer("Panel", {100, 100}, {100, 100});
    // Scale 2 and angle 90 on the panel change how its label appears on screen. This is what the
    // reparenting check below depends on.
    panel->setScale(2);
    panel->setAngle(90);
    auto labelA = makeLayer("Label", {10, 20}, {10, 10});
    panel->addSublayer(labelA);
    a->addSublayer(panel);
    // Two siblings share one name. The later one, at x = 20, is expected to be the one matched on
    // B.
    a->addSublayer(makeLayer("Dup", {10, 300}, {10, 10}));
    a->addSublayer(makeLayer("Dup", {20, 300}, {10, 10}));
    // Widget and Gauge are both instances of the first definition on A. On B, Widget comes from
    // the other definition and Gauge from the same definition in its second state.
    auto widgetA = firstState->createComponentInstance();
    widgetA->setName(std::string("Widget"));
    a->addSublayer(widgetA);
    auto gaugeA = firstState->createComponentInstance();
    gaugeA->setName(std::string("Gauge"));
    a->addSublayer(gaugeA);

    // Same name as A's text layer, but a basic layer.
    b->addSublayer(makeLayer("Title", {160, 20}, {200, 30}));  // basic now
    // On B the label sits directly on the screen, and B has no Panel.
    b->addSublayer(makeLayer("Label", {300, 400}, {10, 10}));
    b->addSublayer(makeLayer("Dup", {200, 300}, {10, 10}));
    auto widgetB = otherState->createComponentInstance();
    widgetB->setName(std::string("Widget"));
    widgetB->setPosition({250, 250});
    b->addSublayer(widgetB);
    auto gaugeB = secondState->createComponentInstance();
    gaugeB->setName(std::string("Gauge"));
    gaugeB->setPosition({250, 100});
    b->addSublayer(gaugeB);
    prototype->addScreen(a);
    prototype->addScreen(b);

    Player p(prototype);
    p.start(a);
    p.step();
    Layer* title = p.layer("Title");
    Layer* label = p.layer("Label");
    Layer* widget = p.layer("Widget");
    Layer* gauge = p.layer("Gauge");
    ASSERT_TRUE(title && label && widget && gauge);
    // The label's position in root coordinates before the transition. After reparenting to the
    // root it must appear at this same point.
    const Vec2 labelOnScreen = convertPoint(label->parent, p.active->runtime_root, Vec2{label->x, label->y});
    Layer* laterDup = nullptr;
    // Walks the root's children in order, so the last "Dup" found is the later sibling.
    for (Layer* l = p.active->runtime_root->basic.first_child; l; l = l->next)
        if (p.names[sim_design_layer(p.active, l)] == "Dup") laterDup = l;
    ASSERT_TRUE(laterDup);
    EXPECT_FLOAT_EQ(laterDup->x, 20);

    // Animated transition to B, checked at once (before any step) and again after 30 steps.
    sim_transition_to(p.active, p.active->runtime_root, p.design(b), true);

    // A text layer and a basic layer of one name are different layers: the new one shows its values at once.
    EXPECT_FALSE(p.layer("Title")->matched);
    EXPECT_EQ(p.layer("Title")->kind, LAYER_BASIC);
    EXPECT_FLOAT_EQ(p.layer("Title")->width, 200);
    // The later of two layers of one name is the one that moves.
    EXPECT_EQ(p.layer("Dup"), laterDup);
    EXPECT_TRUE(laterDup->matched);
    EXPECT_FLOAT_EQ(laterDup->x, 20);
    // A component of another definition is rebuilt; one of the same definition moves to its new state.
    EXPECT_FALSE(p.layer("Widget")->matched);
    EXPECT_FLOAT_EQ(p.layer("Widget")->x, 250);
    EXPECT_EQ(p.layer("Gauge"), gauge);
    EXPECT_TRUE(gauge->matched);
    EXPECT_EQ(p.names[sim_design_layer(p.active, gauge->component)], "Second");
    // The panel is gone; its label left it without jumping on screen, and then moves to its new place.
    EXPECT_EQ(p.layer("Panel"), nullptr);
    EXPECT_EQ(p.layer("Label"), label);
    EXPECT_EQ(label->parent, p.active->runtime_root);
    EXPECT_NEAR(label->x, labelOnScreen.x, 1e-3);
    EXPECT_NEAR(label->y, labelOnScreen.y, 1e-3);
    // Reparented to the root, the label keeps the panel's scale and angle so that it looks the
    // same. Both are then animated to B's values of 1 and 0.
    EXPECT_FLOAT_EQ(label->scale, 2);
    EXPECT_FLOAT_EQ(label->angle, 90);
    // Thirty one-frame steps are taken as enough for every animation of this transition to land.
    for (int i = 0; i < 30; ++i) p.step();
    EXPECT_FLOAT_EQ(label->x, 300);
    EXPECT_FLOAT_EQ(label->scale, 1);
    EXPECT_FLOAT_EQ(label->angle, 0);
    EXPECT_FLOAT_EQ(p.layer("Gauge")->y, 100);
}

TEST(SimulationTransitions, MessagesWithoutReceiverChangeNothing) {
    auto prototype = std::make_shared<FMPrototype>();
    auto component = std::make_shared<FMPrototype>();
    auto state = makeScreen("State", {50, 50});
    component->addScreen(state);
    prototype->addComponent(component);
    auto home = makeScreen("Home");
    auto instance = state->createComponentInstance();
    instance->setName(std::string("Thing"));
    home->addSublayer(instance);
    auto button = makeLayer("Button", {160, 240}, {100, 100});
    home->addSublayer(button);
    prototype->addScreen(home);
    // The tap sends the instance the message "unheard", which its only state, State, does not
    // receive.
    appendTransition(prototype, makeEvent(EventType::Tap, button, instance, std::nullopt, std::string("unheard")));
    // Touch-down on the button with no target layer and the message "nobody outside".
    appendTransition(prototype,
                     makeEvent(EventType::TouchBegins, button, nullptr, std::nullopt, std::string("nobody outside")));
    Player p(prototype);
    p.start(home);
    p.step();
    p.step();
    Layer* b = p.layer("Button");
    // The tap's transition is looked up from the document's tap map and run by hand, next to the
    // normal input path at the end.
    const Transition* tap = transition_from_map(p.active, b, &p.doc.layer_to_tap_map);
    ASSERT_TRUE(tap);
    EXPECT_FALSE(sim_run_transition(p.active, tap, b));
    EXPECT_FALSE(p.active->behavior_triggered);
    EXPECT_EQ(run_event_from_map(p.active, b, &p.doc.layer_to_touch_down_map), 1);  // out of the top: nobody
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 0) << "nothing transitioned";
    // Input events are given relative to the screen's centre (160, 240), so (0, 0) lands on the
    // button's centre.
    const uint32_t r = p.step({down(0, 0)});
    p.step({up(0, 0)});
    EXPECT_FALSE(r & SIM_STEP_BEHAVIOR_TRIGGERED);
    EXPECT_EQ(p.layer("Button"), b);
}

TEST(SimulationTransitions, WithoutEventsCompletedAnimationsStayAndTheScreensAutoWaits) {
    auto prototype = std::make_shared<FMPrototype>();
    auto a = makeScreen("A"), b = makeScreen("B");
    a->addSublayer(makeLayer("Dot", {10, 10}));
    b->addSublayer(makeLayer("Dot", {200, 10}));
    prototype->addScreen(a);
    prototype->addScreen(b);
    // An automatic transition from A to B, which starts only when a real step runs.
    appendTransition(prototype, makeEvent(EventType::Auto, a, b));
    Player p(prototype);
    p.start(a);
    // A step without an event array returns 0 and leaves A on screen, so the automatic transition
    // keeps waiting.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.scrub(kFrame), 0u);
    EXPECT_EQ(p.shown(), "A");
    EXPECT_EQ(sb_count(p.active->eased_animations_sb), 1) << "the completed marker stays";
    EXPECT_EQ(p.step() & SIM_STEP_ROOT_TRANSITION_FINISHED, 1u);
    EXPECT_EQ(p.shown(), "B");
    // Scrubbing the transition to a time shows that time, also backwards.
    p.scrub(0.15f);
    const float middle = p.layer("Dot")->x;
    EXPECT_GT(middle, 10);
    EXPECT_LT(middle, 200);
    p.scrub(1.0f);
    EXPECT_FLOAT_EQ(p.layer("Dot")->x, 200);
    // The clock goes +0.15, +1.0, then −1.0, back to 0.15 s into the transition, so the dot must
    // return to the earlier middle position.
    p.scrub(-1.0f);
    EXPECT_NEAR(p.layer("Dot")->x, middle, 1e-3);
}

// --- Touches, drags and the wheel -----------------------------------------------------------------------------------

TEST(SimulationInput, TouchTransitionsRunOnTheInnermostLayerThatHasThem) {
    const auto build = [] {
        auto prototype = std::make_shared<FMPrototype>();
        auto a = makeScreen("A"), b = makeScreen("B"), c = makeScreen("C"), d = makeScreen("D");
        auto outer = makeLayer("Outer", {160, 240}, {300, 300});
        auto inner = makeLayer("Inner", {50, 50}, {60, 60});
        outer->addSublayer(inner);
        a->addSublayer(outer);
        auto handle = makeLayer("Handle", {160, 440}, {40, 40});
        // The handle gets a horizontal behaviour. The last block shows that it is then dragged
        // along x only.
        handle->setHorizontalBehavior(3);
        a->addSublayer(handle);
        prototype->addScreen(a);
        prototype->addScreen(b);
        prototype->addScreen(c);
        prototype->addScreen(d);
        // Each layer has different destinations: Outer's touch-down goes to B and Inner's to C,
        // Outer's touch-up goes to D, and the handle's drag goes to C on begin and D on end.
        appendTransition(prototype, makeEvent(EventType::TouchBegins, outer, b));
        appendTransition(prototype, makeEvent(EventType::TouchBegins, inner, c));
        appendTransition(prototype, makeEvent(EventType::TouchEnds, outer, d));
        appendTransition(prototype, makeEvent(EventType::DragEnds, handle, d));
        appendTransition(prototype, makeEvent(EventType::DragBegins, handle, c));
        return std::make_pair(prototype, a);
    };
    {
        auto [prototype, a] = build();
        Player p(prototype);
        p.start(a);
        p.step();
        // The screen point (60, 140) is Inner's centre, and Inner lies inside Outer. Inner's own
        // touch-down wins, so the screen is C, not B.
        EXPECT_TRUE(p.step({down(60 - 160, 140 - 240)}) & SIM_STEP_BEHAVIOR_TRIGGERED);  // on Inner
        EXPECT_EQ(p.shown(), "C");
    }
    {
        auto [prototype, a] = build();
        Player p(prototype);
        p.start(a);
        p.step();
        // The screen point (250, 300) is inside Outer (10–310 × 90–390) but outside Inner (30–90 ×
        // 110–170).
        p.step({down(250 - 160, 300 - 240)});  // on Outer only
        EXPECT_EQ(p.shown(), "B");
        p.step({up(250 - 160, 300 - 240)});  // B has no Outer: the touch has no layer any more
        EXPECT_EQ(p.shown(), "B");
    }
    {
        auto [prototype, a] = build();
        Player p(prototype);
        p.start(a);
        p.step();
        // The screen point (160, 440) is the handle's centre. A plain touch-down there changes
        // nothing.
        p.step({down(0, 200)});
        EXPECT_EQ(p.shown(), "A");
        p.step({drag(10, 200)});  // the drag begins: C, where the handle is not
        EXPECT_EQ(p.shown(), "C");
        EXPECT_EQ(p.active->pan_gesture.layer, nullptr);
    }
    {
        auto prototype = std::make_shared<FMPrototype>();
        auto a = makeScreen("A"), d = makeScreen("D");
        auto handle = makeLayer("Handle", {160, 440}, {40, 40});
        handle->setHorizontalBehavior(3);
        a->addSublayer(handle);
        d->addSublayer(makeLayer("Handle", {160, 100}, {40, 40}));
        prototype->addScreen(a);
        prototype->addScreen(d);
        appendTransition(prototype, makeEvent(EventType::DragEnds, handle, d));
        Player p(prototype);
        p.start(a);
        p.step();
        // From the handle's centre, the drag moves 60 points right and 10 down. Only the x part is
        // applied: 160 + 60 = 220.
        p.step({down(0, 200)});
        p.step({drag(10, 200)});
        p.step({drag(60, 210)});
        EXPECT_FLOAT_EQ(p.layer("Handle")->x, 220) << "dragged along its horizontal axis only";
        EXPECT_FLOAT_EQ(p.layer("Handle")->y, 440);
        EXPECT_EQ(p.shown(), "A");
        // Releasing ends the drag, which goes to D. D's matched Handle then animates to its own
        // place at (160, 100).
        p.step({up(60, 210)});
        EXPECT_EQ(p.shown(), "D");
        for (int i = 0; i < 30; ++i) p.step();
        EXPECT_FLOAT_EQ(p.layer("Handle")->x, 160);
        EXPECT_FLOAT_EQ(p.layer("Handle")->y, 100);
    }
}

TEST(SimulationInput, WheelScrollsAndPages) {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto list = makeLayer("List", {160, 120}, {320, 240});
    list->setVerticalBehavior(1);
    // A vertical scroller. The point (0, −120) relative to the centre is the list's centre at
    // screen (160, 120).
    list->addSublayer(makeLayer("Tall", {160, 300}, {320, 600}));  // range 0..360
    auto pager = makeLayer("Pager", {160, 360}, {320, 240});
    // The pager is horizontal. Its 960-point content in a 320-point view gives a 0–640 range, and
    // it is hit at screen (160, 360).
    pager->setHorizontalBehavior(2);
    pager->addSublayer(makeLayer("Pages", {480, 120}, {960, 240}));  // range 0..640
    s->addSublayer(list);
    s->addSublayer(pager);
    prototype->addScreen(s);
    Player p(prototype);
    p.start(s);
    p.step();
    Layer* l = p.layer("List");
    Layer* g = p.layer("Pager");
    p.step({simtest::wheel(0, -120, 0, 50)});
    EXPECT_FLOAT_EQ(l->basic.content_offset_y, 50);
    // A scroll of 1000 overshoots the 0–360 range and stops at 360. A following −30 gives 330.
    p.step({simtest::wheel(0, -120, 0, 1000)});
    EXPECT_FLOAT_EQ(l->basic.content_offset_y, 360) << "clamped to the range";
    p.step({simtest::wheel(0, -120, 0, -30)});
    EXPECT_FLOAT_EQ(l->basic.content_offset_y, 330);
    EXPECT_EQ(p.active->scrollState.layer, nullptr) << "scrolling has nothing pending";

    // A horizontal wheel of only 20 points sets the target to the next whole page (320). The
    // offset moves there over several steps, and after one step it is still under half way.
    p.step({simtest::wheel(0, 120, 20, 0)});
    EXPECT_EQ(p.active->scrollState.layer, g) << "a page moves by kinetic scrolling";
    EXPECT_GT(g->basic.content_offset_x, 0);
    EXPECT_LT(g->basic.content_offset_x, 160);
    EXPECT_FLOAT_EQ(p.active->scrollState.targetOffset.x, 320);
    p.step({simtest::wheel(0, 120, 20, 0)});  // while on its way: no second page
    EXPECT_FLOAT_EQ(p.active->scrollState.targetOffset.x, 320);
    // Steps until the kinetic scroll releases its layer. The pager then rests exactly on the page,
    // and the list has not moved.
    p.stepUntil([&] { return p.active->scrollState.layer == nullptr; });
    EXPECT_FLOAT_EQ(g->basic.content_offset_x, 320);
    EXPECT_FLOAT_EQ(l->basic.content_offset_y, 330);
    p.step({simtest::wheel(0, 300, 0, 10)});  // outside the screen: nothing scrolls
    EXPECT_FLOAT_EQ(l->basic.content_offset_y, 330);
    // Called directly, dispatch reports whether a layer took the wheel event: true over the list,
    // false below the screen.
    InputEvent inside = simtest::wheel(0, -120, 0, 5);
    EXPECT_TRUE(dispatch_scroll_wheel_event(p.active, &inside));
    InputEvent outside = simtest::wheel(0, 300, 0, 5);
    EXPECT_FALSE(dispatch_scroll_wheel_event(p.active, &outside));
}

// --- Drivers ------------------------------------------------------------------------------------------------------

TEST(SimulationDrivers, DriversFollowTheirInputAndRetargetRunningAnimations) {
    auto prototype = std::make_shared<FMPrototype>();
    auto a = makeScreen("A"), b = makeScreen("B");
    auto sliderA = makeLayer("Slider", {50, 100}, {20, 20});
    sliderA->setHorizontalBehavior(3);
    auto knobA = makeLayer("Knob", {100, 300}, {20, 20});
    a->addSublayer(sliderA);
    a->addSublayer(knobA);
    auto link = std::make_shared<FMLink>();
    // The slider's centre x drives the knob's centre y through the keyframes (0 → 10) and (100 →
    // 20), that is y = 10 + x/10. The slider at 50 gives 15.
    link->initWithInputLayer(sliderA, PropertyId::CenterX, knobA, PropertyId::CenterY);
    link->setKeyframes({std::make_shared<FMKeyframe>(0, 10), std::make_shared<FMKeyframe>(100, 20)});
    a->insertObjectInLinksAtIndex(link, 0);
    auto sliderB = makeLayer("Slider", {80, 100}, {20, 20});
    auto knobB = makeLayer("Knob", {100, 400}, {20, 20});
    b->addSublayer(sliderB);
    b->addSublayer(knobB);
    auto linkB = std::make_shared<FMLink>();
    linkB->initWithInputLayer(sliderB, PropertyId::CenterX, knobB, PropertyId::CenterY);
    // B's driver maps the same input to 100–200. The slider at 80 therefore gives 180, not the
    // knob's own y of 400.
    linkB->setKeyframes({std::make_shared<FMKeyframe>(0, 100), std::make_shared<FMKeyframe>(100, 200)});
    b->insertObjectInLinksAtIndex(linkB, 0);
    prototype->addScreen(a);
    prototype->addScreen(b);
    appendTransition(prototype, makeEvent(EventType::Tap, knobA, b));

    Player p(prototype);
    ASSERT_EQ(sb_count(p.doc.drivers_sb), 2);
    p.start(a);
    Layer* slider = p.layer("Slider");
    Layer* knob = p.layer("Knob");
    EXPECT_FLOAT_EQ(knob->y, 15) << "the screen's drivers apply when it is shown";
    const Driver* driver = p.doc.drivers_sb[0];
    // Values are clamped at the ends: 150 gives 20 and −5 gives 10. In between they interpolate:
    // 25 gives 10 + 2.5 = 12.5.
    slider->x = 150;
    EXPECT_FLOAT_EQ(driver_value(driver, slider).f, 20);
    slider->x = 25;
    EXPECT_FLOAT_EQ(driver_value(driver, slider).f, 12.5f);
    slider->x = -5;
    EXPECT_FLOAT_EQ(driver_value(driver, slider).f, 10);
    // The slider is put back to 50 before the drag, which starts from its centre.
    slider->x = 50;

    // Dragging the slider drives the knob.
    p.step();
    p.step({down(50 - 160, 100 - 240)});
    // The drag follows the pointer from the touch-down point: +30 points puts the slider at 80.
    // The knob follows at 10 + 8 = 18.
    p.step({drag(60 - 160, 100 - 240)});
    p.step({drag(80 - 160, 100 - 240)});
    EXPECT_FLOAT_EQ(slider->x, 80);
    EXPECT_FLOAT_EQ(knob->y, 18);
    p.step({up(80 - 160, 100 - 240)});

    // The transition animates the knob towards B's value, retargeted by B's driver to the slider's final value.
    sim_transition_to(p.active, p.active->runtime_root, p.design(b), true);
    bool found = false;
    for (int32_t i = 0; i < sb_count(p.active->eased_animations_sb); ++i) {
        const EasedAnimation& anim = p.active->eased_animations_sb[i];
        if (anim.layer == knob && anim.field == layer_field::position_y) {
            found = true;
            EXPECT_FLOAT_EQ(anim.from.f, 18);
            EXPECT_FLOAT_EQ(anim.to.f, 180);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_FLOAT_EQ(knob->y, 18) << "a driven field being animated is not written";
    for (int i = 0; i < 30; ++i) p.step();
    EXPECT_FLOAT_EQ(knob->y, 180);
}

TEST(SimulationDrivers, DriversOntoFieldsTheLayerDoesNotHaveWriteNothing) {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto slider = makeLayer("Slider", {50, 100}, {20, 20});
    auto box = makeLayer("Box", {100, 300}, {40, 40});
    box->addSublayer(makeLayer("Inside"));
    auto text = FMLayer::textLayer();
    text->setName(std::string("Text"));
    s->addSublayer(slider);
    s->addSublayer(box);
    s->addSublayer(text);
    prototype->addScreen(s);
    Player p(prototype);
    // Drivers as a document built elsewhere could hold them: a text field on a basic layer, a basic field on a
    // text layer.
    const auto addDriver = [&](const FMLayerPtr& output, uint8_t field) {
        // One keyframe with a recognisable output bit pattern. Any write of it into a field the
        // layer lacks would show up in the checks below.
        Driver d{};
        d.input_layer = p.design(slider);
        d.output_layer = p.design(output);
        d.num_keyframes = 1;
        d.input_keyframes = static_cast<float*>(std::malloc(sizeof(float)));
        d.output_values = static_cast<Value32*>(std::malloc(sizeof(Value32)));
        d.input_keyframes[0] = 0;
        d.output_values[0].u = 0xDEADBEEFu;
        d.input_property_offset = layer_field::position_x;
        d.output_property_offset = field;
        document_add_driver(&p.doc, &d);
    };
    // A text field on a basic layer, and two basic fields on a text layer.
    addDriver(box, layer_field::font_size);
    addDriver(text, layer_field::content_offset_x);
    addDriver(text, layer_field::corner_radius);
    p.start(s);
    Layer* b = p.layer("Box");
    Layer* t = p.layer("Text");
    // Box's first child is still Inside, both when shown and after five steps. So the font-size
    // driver never overwrote the child pointer it would share memory with.
    ASSERT_TRUE(b->basic.first_child);
    EXPECT_EQ(p.names[sim_design_layer(p.active, b->basic.first_child)], "Inside");
    // The text layer's record past its own fields is untouched (zero since it was made).
    EXPECT_EQ(*layer_u32_field(t, layer_field::content_offset_x), 0u);
    EXPECT_EQ(*layer_u32_field(t, layer_field::corner_radius), 0u);
    for (int i = 0; i < 5; ++i) p.step();
    EXPECT_EQ(p.names[sim_design_layer(p.active, b->basic.first_child)], "Inside");
}

// --- Media --------------------------------------------------------------------------------------------------------

struct MediaLog {
    int added = 0, updated = 0, removed = 0;
    // The context pointer c is the MediaLog given as the last member of the MediaInterface below.
    // onUpdate always reports true.
    static void onAdded(Layer*, Simulation*, void* c) { static_cast<MediaLog*>(c)->added++; }
    static bool onUpdate(Layer*, Simulation*, void* c) {
        static_cast<MediaLog*>(c)->updated++;
        return true;
    }
    static void onRemoved(Layer*, Simulation*, void* c) { static_cast<MediaLog*>(c)->removed++; }
};

TEST(SimulationMedia, MediaClockAndCallbacks) {
    const auto media = testing::makeFixtureMedia();
    if (!media.audio) GTEST_SKIP() << "no audio fixture (ffmpeg missing)";
    auto prototype = std::make_shared<FMPrototype>();
    auto m = makeScreen("M"), n = makeScreen("N");
    auto sound = FMLayer::layerWithImage(media.audio);
    sound->setName(std::string("Sound"));
    m->addSublayer(sound);
    // On N the same name belongs to a plain layer without media, so going to N removes the media
    // layer.
    n->addSublayer(makeLayer("Sound"));
    prototype->addScreen(m);
    prototype->addScreen(n);
    MediaLog log;
    Player p(prototype, MediaInterface{MediaLog::onAdded, MediaLog::onUpdate, MediaLog::onRemoved, &log});
    // Exactly one asset, longer than a second, whose duration all the media-time checks below
    // derive from.
    ASSERT_EQ(sb_count(p.doc.assets_sb), 1);
    const float d = p.doc.assets_sb[0].duration;
    ASSERT_GT(d, 1.0f);
    p.start(m);
    EXPECT_EQ(log.added, 1);
    Layer* layer = p.layer("Sound");
    ASSERT_TRUE(set_contains(&p.active->active_media_layers, layer));
    // Five seconds of scrubbing must call onUpdate. For a looping asset, the media time wraps to 5
    // mod d.
    p.scrub(5);
    EXPECT_GT(log.updated, 0);
    EXPECT_NEAR(sim_calculate_media_time(p.active, layer), std::fmod(5.0f, d), 1e-4) << "looping";
    // Played once and not looping, the time stops at the asset's duration instead of wrapping.
    layer->media_loops = 0;
    EXPECT_FLOAT_EQ(sim_calculate_media_time(p.active, layer), d) << "played once: stays at the end";
    layer->media_playing = 0;
    layer->basic.media_time = 0.25f;
    EXPECT_FLOAT_EQ(sim_calculate_media_time(p.active, layer), 0.25f) << "paused: the position";
    // Paused at exactly two whole loops, it shows the end (d) rather than wrapping to 0.
    layer->media_loops = 1;
    layer->basic.media_time = 2 * d;
    EXPECT_FLOAT_EQ(sim_calculate_media_time(p.active, layer), d) << "whole loops show the end";
    layer->media_playing = 1;
    // With a duration of 0 the time is 0 whatever the stored position. The duration is restored at
    // once for the transitions below.
    p.doc.assets_sb[0].duration = 0;
    layer->basic.media_time = -1e30f;
    EXPECT_EQ(sim_calculate_media_time(p.active, layer), 0) << "a looping asset without duration";
    p.doc.assets_sb[0].duration = d;

    sim_transition_to(p.active, p.active->runtime_root, p.design(n), true);
    EXPECT_EQ(log.removed, 1);
    EXPECT_EQ(set_count(&p.active->active_media_layers), 0u);
    // Back to M without animation: the Sound layer gets onAdded again.
    sim_transition_to(p.active, p.active->runtime_root, p.design(m), false);
    EXPECT_EQ(log.added, 2);
    sim_remove_all(p.active);
    EXPECT_EQ(log.removed, 2);
    // Filled again as the preview does after emptying it.
    sim_init(p.active, &p.doc, MediaInterface{MediaLog::onAdded, MediaLog::onUpdate, MediaLog::onRemoved, &log});
    sim_transition_to(p.active, p.active->runtime_root, p.design(m), false);
    EXPECT_EQ(log.added, 3);
    EXPECT_TRUE(p.layer("Sound"));
}

// --- Deep trees ---------------------------------------------------------------------------------------------------

TEST(SimulationTrees, DeepTreesCompareHitTestTransitionAndCopy) {
    // Chains of 1500 nested layers on both screens, run through depth comparison, hit testing,
    // transition and copying.
    constexpr int kDepth = 1500;
    auto prototype = std::make_shared<FMPrototype>();
    auto a = makeScreen("A"), b = makeScreen("B");
    for (const auto& screen : {a, b}) {
        FMLayerPtr parent = screen;
        for (int i = 0; i < kDepth; ++i) {
            // Each layer is 60 × 60 and centred at (30, 30) in its parent, so the whole chain
            // covers 0–60 on screen. The point (30, 30) lies in every layer.
            auto layer = makeLayer("L" + std::to_string(i), {30, 30}, {60, 60});
            // Only the innermost layer keeps touches instead of forwarding them, so it is what the
            // hit test finds. Last keeps its default and finds nothing.
            if (i == kDepth - 1) layer->setForwardUnusedTouches(false);
            parent->addSublayer(layer);
            parent = layer;
        }
        screen->addSublayer(makeLayer("Last", {200, 400}, {40, 40}));
    }
    // Moving B's outermost layer to (60, 60) shifts the whole chain by 30. After the transition,
    // the point (60, 60) sits inside the innermost layer.
    b->sublayers()[0]->setPosition({60, 60});
    prototype->addScreen(a);
    prototype->addScreen(b);
    Player p(prototype);
    ASSERT_TRUE(p.converted);
    p.start(a);
    Layer* innermost = p.layer("L" + std::to_string(kDepth - 1));
    Layer* middle = p.layer("L700");
    Layer* last = p.layer("Last");
    ASSERT_TRUE(innermost && middle && last);
    // Last is added after the chain, so the innermost layer compares as below it (−1). An ancestor
    // such as L700 compares as below its descendant.
    EXPECT_EQ(layerDepthCompare(innermost, last), -1);
    EXPECT_EQ(layerDepthCompare(last, innermost), 1);
    EXPECT_EQ(layerDepthCompare(middle, innermost), -1);
    EXPECT_EQ(layerDepthCompare(innermost, middle), 1);
    EXPECT_EQ(layerDepthCompare(innermost, innermost), 0);
    Layer* root = p.active->runtime_root;
    EXPECT_EQ(hitTest(root, Vec2{30, 30}), innermost);
    EXPECT_EQ(hitTest(root, Vec2{200, 400}), nullptr);

    sim_transition_to(p.active, root, p.design(b), true);
    // The transition matches each layer of the chain by name, so the innermost runtime layer stays
    // the same object.
    EXPECT_EQ(p.layer("L" + std::to_string(kDepth - 1)), innermost);
    for (int i = 0; i < 30; ++i) p.step();
    EXPECT_EQ(hitTest(root, Vec2{60, 60}), innermost);
    p.switchToCopy();
    // After the original is destroyed and reset, the copy must still find, hit test and transition
    // its own layers.
    sim_destroy(&p.sim);  // the copy stands on its own
    p.sim = Simulation{};
    Layer* copied = p.layer("L" + std::to_string(kDepth - 1));
    ASSERT_TRUE(copied);
    EXPECT_EQ(hitTest(p.active->runtime_root, Vec2{60, 60}), copied);
    sim_transition_to(p.active, p.active->runtime_root, p.design(a), true);
    for (int i = 0; i < 30; ++i) p.step();
    EXPECT_EQ(hitTest(p.active->runtime_root, Vec2{30, 30}), copied);
}

TEST(SimulationTrees, HitTestingRules) {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = makeScreen("S");
    auto faint = makeLayer("Faint", {50, 50}, {40, 40});
    faint->setForwardUnusedTouches(false);
    // 0.0009 is below 0.25/255 ≈ 0.00098, while Seen's 0.001 is above it.
    faint->setOpacity(0.0009f);
    auto seen = makeLayer("Seen", {150, 50}, {40, 40});
    seen->setForwardUnusedTouches(false);
    seen->setOpacity(0.001f);
    auto clip = makeLayer("Clip", {100, 200}, {100, 100});
    clip->setMasksToBounds(true);
    // A radius of 50 on a 100 × 100 mask makes a circle centred at (100, 200) on screen. Inside
    // fills the whole square behind it.
    clip->setRadius(50);
    auto inside = makeLayer("Inside", {50, 50}, {200, 200});
    inside->setForwardUnusedTouches(false);
    clip->addSublayer(inside);
    auto open = makeLayer("Open", {250, 200}, {20, 20});
    // Within Open (240–260 × 190–210 on screen), Sticking spans 280–320 × 190–210, so it lies
    // wholly outside its parent.
    auto sticking = makeLayer("Sticking", {60, 10}, {40, 20});
    sticking->setVerticalBehavior(1);
    open->addSublayer(sticking);
    s->addSublayer(faint);
    s->addSublayer(seen);
    s->addSublayer(clip);
    s->addSublayer(open);
    prototype->addScreen(s);
    Player p(prototype);
    p.start(s);
    Layer* root = p.active->runtime_root;
    EXPECT_EQ(hitTest(root, Vec2{50, 50}), nullptr) << "opacity below 0.25 / 255";
    EXPECT_EQ(hitTest(root, Vec2{150, 50}), p.layer("Seen"));
    EXPECT_EQ(hitTest(root, Vec2{100, 200}), p.layer("Inside"));
    // The point (55, 155) is inside Clip's square but 45·√2 ≈ 63.6 from the circle's centre,
    // beyond the radius of 50.
    EXPECT_EQ(hitTest(root, Vec2{55, 155}), nullptr) << "outside the masking parent's rounded corner";
    EXPECT_EQ(hitTest(root, Vec2{285, 200}), p.layer("Sticking")) << "a child outside a parent that does not mask";
}

}  // namespace
}  // namespace fm
