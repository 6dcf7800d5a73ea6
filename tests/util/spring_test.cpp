/*
 * Checks stepSpring, one integration step of a spring state (x, v) under constant k and b, against
 * the closed-form damped oscillator. Frames of uneven length must track the exact curve in every
 * damping regime. A step of zero, negative or NaN length must change nothing. Long and huge steps
 * must return, and one step must equal the same time split into parts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/Spring.h"

namespace fm {
namespace {

// Closed-form solution of x'' = -k x - b x' with x(0) = x0, x'(0) = v0.
double DampedOscillator(double k, double b, double x0, double v0, double t) {
    // zeta selects the regime: below 1 oscillates, exactly 1 is critical, and above 1 decays
    // without oscillating.
    const double w0 = std::sqrt(k), zeta = b / (2 * w0);
    // The critically damped case has both roots at -w0. The case k 100, b 20 gives w0 10 and zeta
    // exactly 1.
    if (std::fabs(zeta - 1) < 1e-12) return (x0 + (v0 + w0 * x0) * t) * std::exp(-w0 * t);
    if (zeta < 1) {
        const double wd = w0 * std::sqrt(1 - zeta * zeta);
        return std::exp(-zeta * w0 * t) * (x0 * std::cos(wd * t) + (v0 + zeta * w0 * x0) / wd * std::sin(wd * t));
    }
    const double root = w0 * std::sqrt(zeta * zeta - 1);
    const double r1 = -zeta * w0 + root, r2 = -zeta * w0 - root;
    // Solving c1 + c2 = x0 and c1 * r1 + c2 * r2 = v0 gives c1 = (v0 - r2 * x0) / (r1 - r2).
    const double c1 = (v0 - r2 * x0) / (r1 - r2), c2 = x0 - c1;
    return c1 * std::exp(r1 * t) + c2 * std::exp(r2 * t);
}

TEST(StepSpring, FollowsTheClosedFormOscillator) {
    const struct {
        const char* name;
        float k, b, x0, v0;
    } springs[] = {
        {"underdamped", 200, 10, 100, 0},
        {"underdamped with velocity", 500, 5, -30, 400},
        {"critically damped", 100, 20, 50, -10},
        {"overdamped", 100, 60, 80, 0},
        {"undamped", 50, 0, 10, 0},
    };
    for (const auto& s : springs) {
        SpringState state{s.k, s.b, s.x0, s.v0};
        double t = 0;
        for (int frame = 1; frame <= 120; ++frame) {
            // Two frames of 1/120 s then one of 1/30 s, so the step length changes during a run.
            const float dt = frame % 3 == 0 ? 1.0f / 30 : 1.0f / 120;  // uneven frames
            stepSpring(&state, dt);
            t += dt;
            const double expected = DampedOscillator(s.k, s.b, s.x0, s.v0, t);
            // The tolerance scales with the amplitude |x0| + |v0| / sqrt(k). For example, 100 with
            // k 200 allows 0.2, and -30 with v0 400 and k 500 allows about 0.096.
            ASSERT_NEAR(state.x, expected, 2e-3 * (std::fabs(s.x0) + std::fabs(s.v0) / std::sqrt(s.k)))
                << s.name << " at t=" << t;
        }
        // The step must leave k and b as they were.
        EXPECT_EQ(state.k, s.k);
        EXPECT_EQ(state.b, s.b);
    }
}

TEST(StepSpring, NonPositiveStepsChangeNothing) {
    // NaN is in the list because it fails any dt > 0 comparison, as zero and negative steps do.
    for (float dt : {0.0f, -0.5f, std::nanf("")}) {
        SpringState state{100, 10, 5, 3};
        stepSpring(&state, dt);
        EXPECT_EQ(state.x, 5);
        EXPECT_EQ(state.v, 3);
    }
}

TEST(StepSpring, LongStepsTakeEveryWholeSubStep) {
    // An undamped spring over 1,500 s in one step (a million and a half sub-steps) keeps its phase; and a step
    // of more than 32,768 s returns (the damped spring comes to rest).
    SpringState undamped{50, 0, 10, 0};
    stepSpring(&undamped, 1500.0f);
    EXPECT_NEAR(undamped.x, DampedOscillator(50, 0, 10, 0, 1500.0f), 0.05);
    SpringState damped{100, 10, 10, 0};
    stepSpring(&damped, 40000.0f);
    EXPECT_NEAR(damped.x, 0, 1e-6);
    EXPECT_NEAR(damped.v, 0, 1e-6);
    // Infinity must leave x untouched; the float maximum is only required to return.
    for (float dt : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()}) {
        SpringState state{100, 10, 5, 3};
        stepSpring(&state, dt);  // returns
        if (std::isinf(dt)) EXPECT_EQ(state.x, 5);
    }
}

TEST(StepSpring, SplitsIntoMillisecondSubSteps) {
    SpringState whole{300, 12, 40, -7};
    SpringState parts = whole;
    stepSpring(&whole, 0.0025f);
    stepSpring(&parts, 0.001f);
    stepSpring(&parts, 0.001f);
    // The result must match one step of 2.5 ms to within 1e-6 for x and 1e-5 for v.
    stepSpring(&parts, 0.0025f - 0.001f - 0.001f);
    EXPECT_NEAR(whole.x, parts.x, 1e-6f);
    EXPECT_NEAR(whole.v, parts.v, 1e-5f);
}

}  // namespace
}  // namespace fm
