// The curve presets (built-ins, stored user presets, matching) and the spring graph.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "support/shell_quote.h"
#include "support/viewer_binary_peer.h"
#include "timeline/CurvePresets.h"
#include "timeline/SpringGraph.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

// Gives each test its own defaults file, so stored presets written by one test are never read by
// another.
class CurvePresetsTest : public TimelineTest {
protected:
    void SetUp() override {
        TimelineTest::SetUp();
        // The file name ends in the running test's name, inside the directory named by TMPDIR.
        path = std::string(std::getenv("TMPDIR")) + "/presets-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
        // Deletes any file left by an earlier run, so every test starts with no stored user
        // presets.
        std::remove(path.c_str());
    }
    // Runs a python3 snippet with the defaults file's path as sys.argv[1]; answers its output.
    std::string python(const std::string& code) {
        std::string script = path + ".py", out = path + ".out";
        std::ofstream(script) << "import json, sys\n" << code;
        // The script's stdout and stderr both go to the .out file, so a Python traceback is shown
        // in the failure message when the exit code is not zero.
        int rc = std::system(
            (systemPython() + " " + shellQuoted(script) + " " + shellQuoted(path) + " > " + shellQuoted(out) + " 2>&1")
                .c_str());
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(rc, 0) << text;
        return text;
    }
    std::string path;
};

TEST_F(CurvePresetsTest, BuiltInsComeFirstInTableOrder) {
    UserDefaults defaults(path);
    reloadEaseDictionary(defaults);
    // The seven built-ins take indices 0 to 6, so a preset added later lands at index 7.
    ASSERT_EQ(defaultEaseCount(), 7u);
    const char* names[] = {"Default", "Ease In", "Ease Out", "Ease Both", "Spring", "Linear 😩", "No Animation"};
    const int64_t types[] = {7, 1, 2, 3, 5, 4, 0};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(easeDictionary()[i]["name"].asString(), names[i]);
        EXPECT_EQ(easeDictionary()[i]["type"].asInteger(), types[i]);
    }
    EXPECT_FLOAT_EQ(static_cast<float>(easeDictionary()[0]["y1"].asReal()), 0.1f);

    // Applying Default to an info matches row 0; moving a handle matches nothing.
    FMAnimationInfo info;
    // applyEase gives the curve the preset's type and control points; matchingEaseIndex then finds
    // the row whose values equal the info's.
    ASSERT_TRUE(applyEase(info, 0));
    EXPECT_EQ(info.curve()->type(), AnimationType::Default);
    EXPECT_EQ(matchingEaseIndex(info), 0);
    info.curve()->setControlPoint({0.3, 0.2}, 1);
    EXPECT_EQ(matchingEaseIndex(info), -1);
    // Springs match on k and f within 0.001.
    ASSERT_TRUE(applyEase(info, 4));
    EXPECT_EQ(matchingEaseIndex(info), 4);
    // 0.01 is ten times the 0.001 tolerance, so the spring no longer matches row 4.
    info.setSpringFriction(info.springFriction() + 0.01);
    EXPECT_EQ(matchingEaseIndex(info), -1);
    // Index 7 is one past the last built-in, so applyEase reports failure.
    EXPECT_FALSE(applyEase(info, 7));
}

TEST_F(CurvePresetsTest, UserPresetsRoundTripAndOnlyTheyAreStored) {
    {
        UserDefaults defaults(path);
        reloadEaseDictionary(defaults);
        FMAnimationInfo info;
        applyEase(info, 1);
        info.curve()->setControlPoint({0.2, 0.7}, 1);
        info.setSpringConstant(123.5);
        // presetForInfo names the entry "Custom" with type 6; once appended it is a user preset at
        // index 7.
        easeDictionary().push_back(presetForInfo(info));
        writeOutCurves(defaults);
    }
    std::string seen = python(
        "d = json.load(open(sys.argv[1]))\n"
        "for p in d['animation.customEases']: print(p['name'], p['type'], round(p['x1'], 3), round(p['y1'], 3), "
        "p['k'])\n");
    // One line only: the seven built-ins are not written, just the added preset with its moved
    // handle and spring constant.
    EXPECT_EQ(seen, "Custom 6 0.2 0.7 123.5\n");

    UserDefaults reread(path);
    reloadEaseDictionary(reread);
    // Seven built-ins plus the one stored preset.
    ASSERT_EQ(easeDictionary().size(), 8u);
    FMAnimationInfo info;
    applyEase(info, 7);
    EXPECT_EQ(info.curve()->type(), AnimationType::Custom);
    EXPECT_FLOAT_EQ(info.curve()->c1x(), 0.2f);
    EXPECT_EQ(matchingEaseIndex(info), 7);
}

TEST_F(CurvePresetsTest, MalformedStoredPresetsAreSkipped) {
    // The thirteen bad entries cover non-objects, a non-string name, types out of range or given
    // as a string, a string coordinate, non-finite k and f, a y2 of 1e300 and a missing y1. The
    // good entry is placed after the first six bad ones, so skipping must go on past a rejected
    // entry.
    python(
        "good = {'name': 'Mine', 'type': 6, 'x1': 0.1, 'y1': 0.2, 'x2': 0.3, 'y2': 0.4, 'k': 100.0, 'f': 10.0}\n"
        "bad = [5, 'text', None, [1, 2],\n"
        "       dict(good, name=3), dict(good, type=8), dict(good, type=-1), dict(good, type='6'),\n"
        "       dict(good, x1='0.1'), dict(good, k={'$real': 'nan'}), dict(good, f={'$real': '-inf'}), dict(good, "
        "y2=1e300),\n"
        "       {k: v for k, v in good.items() if k != 'y1'}]\n"
        "json.dump({'animation.customEases': bad[:6] + [good] + bad[6:]}, open(sys.argv[1], 'w'))\n");
    UserDefaults defaults(path);
    reloadEaseDictionary(defaults);
    // Only "Mine" survives, after the seven built-ins.
    ASSERT_EQ(easeDictionary().size(), 8u);
    EXPECT_EQ(easeDictionary()[7]["name"].asString(), "Mine");

    // Not an array at all: just the built-ins.
    python("json.dump({'animation.customEases': {'name': 'x'}}, open(sys.argv[1], 'w'))\n");
    UserDefaults other(path);
    reloadEaseDictionary(other);
    EXPECT_EQ(easeDictionary().size(), 7u);
}

TEST_F(CurvePresetsTest, SpringGraphFollowsTheDampedOscillator) {
    // Closed form of x'' = -k x - b x' from x0 at rest (underdamped).
    const CGRect graph{{10, 20}, {300, 100}};
    // Each (k, b) pair is underdamped, since b² / 4 < k, so w is real.
    for (auto [k, b] : {std::pair{381.46844315, 20.165325}, std::pair{100.0, 4.0}, std::pair{600.0, 30.0}}) {
        auto points = springGraphPoints(k, b, graph);
        ASSERT_EQ(points.size(), 300u);
        // The graph is 300 pt wide and spans 3 s, so dt is 0.01 s. It starts at x0 = -50, which
        // puts y at 20 + 100 / 2 - 50 = 20, the rect's top edge in these coordinates.
        const double x0 = -50, w = std::sqrt(k - b * b / 4), dt = 3.0 / 300;
        for (size_t i = 0; i < points.size(); ++i) {
            // Samples start one step in: point 0 is at t = 0.01 s and the last point is at t = 3.0
            // s.
            double t = dt * double(i + 1);
            double x = std::exp(-b * t / 2) * (x0 * std::cos(w * t) + (b * x0 / (2 * w)) * std::sin(w * t));
            EXPECT_NEAR(points[i].y, x + 70, 0.05) << k << " at " << t;
            // One point per horizontal pt, starting at the rect's x origin 10.
            EXPECT_EQ(points[i].x, 10 + double(i));
        }
        // Only the two more strongly damped pairs (b of 20 or more) are close enough to rest at 3
        // s for this tight 0.01 check.
        if (b >= 20) EXPECT_NEAR(points.back().y, 70, 0.01);  // settled on the middle line
    }
    // A rect of zero width yields no samples.
    EXPECT_TRUE(springGraphPoints(100, 4, {{0, 0}, {0, 50}}).empty());
}

}  // namespace
}  // namespace fm::testing
