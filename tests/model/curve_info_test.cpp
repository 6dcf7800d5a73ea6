// FMAnimationCurve and FMAnimationInfo: types, control points, rounding, equality and hash, archive keys.
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMLayer.h"
#include "model/ModelArchive.h"
#include "support/layer_python.h"

namespace fm {
namespace {

// Each case gives the type passed in, the type stored, the expected control points and the name.
TEST(CurveInfo, TypesAndControlPoints) {
    struct Case {
        int64_t type;
        int64_t stored;
        FMControlPoints points;
        const char* name;
    } cases[] = {
        {0, 0, {0, 0, 1, 1}, "No Animation"},
        {1, 1, {0.42f, 0, 1, 1}, "Ease In"},
        {2, 2, {0, 0, 0.58f, 1}, "Ease Out"},
        {3, 3, {0.42f, 0, 0.58f, 1}, "Ease Both"},
        {4, 4, {0, 0, 1, 1}, "Linear"},
        {5, 5, {0, 0, 1, 1}, "Spring"},
        {6, 6, {0, 0, 1, 1}, "Custom"},
        {7, 7, {0.25f, 0.1f, 0.25f, 1}, "Default"},
        {8, 8, {0.42f, 0, 1, 1}, "unknown animation type"},
        {12, 8, {0.42f, 0, 1, 1}, "unknown animation type"},  // stored clamped, points of the type passed in
        {-3, 0, {0.42f, 0, 1, 1}, "No Animation"},
    };
    // Types above 8 are stored as 8 and negative types as 0. The points, however, follow the type
    // passed in: 12 and -3 both give the Ease In points {0.42, 0, 1, 1}, while -3 still displays
    // "No Animation" from its stored type.
    for (const auto& k : cases) {
        auto c = FMAnimationCurve::curveWithType(k.type);
        EXPECT_EQ(c->type(), k.stored) << k.type;
        EXPECT_EQ(c->c1x(), k.points.c1x) << k.type;
        EXPECT_EQ(c->c1y(), k.points.c1y) << k.type;
        EXPECT_EQ(c->c2x(), k.points.c2x) << k.type;
        EXPECT_EQ(c->c2y(), k.points.c2y) << k.type;
        EXPECT_EQ(c->displayName(), k.name) << k.type;
        EXPECT_EQ(c->description(), k.name) << k.type;
        EXPECT_EQ(controlPointsForAnimationType(k.type).c1x, k.points.c1x);
    }
    // The name lookup itself does not clamp, so -1 is unknown.
    EXPECT_EQ(stringForAnimationType(-1), "unknown animation type");

    auto c = FMAnimationCurve::curveWithType(AnimationType::EaseBoth);
    // Index 0 is always (0, 0) and index 3 always (1, 1). Indexes 1 and 2 are the stored float
    // points widened to double. Any other index, such as 9, gives (0, 0).
    EXPECT_EQ(c->controlPointAtIndex(0), (CGPoint{0, 0}));
    EXPECT_EQ(c->controlPointAtIndex(1), (CGPoint{double(0.42f), 0}));
    EXPECT_EQ(c->controlPointAtIndex(2), (CGPoint{double(0.58f), 1}));
    EXPECT_EQ(c->controlPointAtIndex(3), (CGPoint{1, 1}));
    EXPECT_EQ(c->controlPointAtIndex(9), (CGPoint{0, 0}));
}

TEST(CurveInfo, SetControlPoint) {
    struct Case {
        int64_t index;
        CGPoint point;
        CGPoint c1, c2;
        int64_t type;
    } cases[] = {
        {1, {-0.3, 0.5}, {0, 0.5}, {1, 1}, AnimationType::Custom},   // x kept at 0 or more
        {1, {0, 0}, {0, 0}, {1, 1}, AnimationType::Linear},          // unchanged point: type stays
        {2, {1.7, -0.5}, {0, 0}, {1, -0.5}, AnimationType::Custom},  // x kept at 1 or less
        {2, {0.5, 2}, {0, 0}, {0.5, 2}, AnimationType::Custom},
        {0, {0.5, 0.5}, {0, 0}, {1, 1}, AnimationType::Linear},  // logs "index error"
        {3, {0.5, 0.5}, {0, 0}, {1, 1}, AnimationType::Linear},
        {1, {0.1, 0.1}, {double(0.1f), double(0.1f)}, {1, 1}, AnimationType::Custom},  // stored as floats
    };
    // Only indexes 1 and 2 are accepted, and others log "index error" and change nothing. x is
    // kept within 0 to 1 (-0.3 becomes 0, 1.7 becomes 1), while y is kept as given (2 and -0.5).
    // Points are stored as floats.
    for (const auto& k : cases) {
        auto c = FMAnimationCurve::curveWithType(AnimationType::Linear);
        ::testing::internal::CaptureStderr();
        c->setControlPoint(k.point, k.index);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("index error") != std::string::npos, k.index != 1 && k.index != 2) << k.index;
        EXPECT_EQ(c->controlPointAtIndex(1), k.c1) << k.index;
        EXPECT_EQ(c->controlPointAtIndex(2), k.c2) << k.index;
        EXPECT_EQ(c->type(), k.type) << k.index;
    }
    // Setting the same point again leaves the type as it was.
    auto c = FMAnimationCurve::curveWithType(AnimationType::Linear);
    c->setControlPoint({-0.3, 0.5}, 1);
    c->setType(AnimationType::Spring);
    // The point set here differs from the stored (0, 0.5), yet the type stays Spring. (0, 0) is
    // the first control point listed for Spring in the table above.
    c->setControlPoint({0, 0}, 1);
    EXPECT_EQ(c->type(), AnimationType::Spring);
}

TEST(CurveInfo, CurveEqualityAndHash) {
    auto linear = FMAnimationCurve::curveWithType(AnimationType::Linear);
    auto spring = FMAnimationCurve::curveWithType(AnimationType::Spring);
    // Equality and hash use the control points only, so Linear and Spring, which share {0, 0, 1,
    // 1}, compare equal.
    EXPECT_TRUE(linear->isEqual(*spring));  // the type is not compared
    EXPECT_EQ(linear->hash(), spring->hash());
    EXPECT_FALSE(linear->isEqual(*FMAnimationCurve::curveWithType(AnimationType::EaseIn)));
    EXPECT_FALSE(linear->isEqual(FMAnimationInfo()));
    auto copy = linear->copy();
    // A copy is a distinct object that is equal and keeps the type.
    EXPECT_NE(copy, linear);
    EXPECT_TRUE(copy->isEqual(*linear));
    EXPECT_EQ(copy->type(), AnimationType::Linear);
    // Both zeros are equal and hash alike.
    auto negZero = FMAnimationCurve::curveWithType(AnimationType::Linear);
    // -0.0 compares equal to 0.0, so the hash must treat both zeros alike to stay consistent with
    // isEqual.
    negZero->setControlPoint({-0.0, -0.0}, 1);
    EXPECT_TRUE(negZero->isEqual(*linear));
    EXPECT_EQ(negZero->hash(), linear->hash());
}

TEST(CurveInfo, InfoRoundingAndVisibleDuration) {
    struct Case {
        double given, stored;
    } cases[] = {{0.456, 0.46}, {-1, 0}, {0.004, 0},  {0.005, 0.01},
                 {1.235, 1.24}, {2, 2},  {-0.004, 0}, {std::nan(""), 0}};
    // Both values are rounded to hundredths: 0.456 becomes 0.46, 0.005 becomes 0.01 and 1.235
    // becomes 1.24. Negative values and NaN become 0, and -0.004 is stored without a negative
    // sign.
    for (const auto& k : cases) {
        FMAnimationInfo info;
        info.setDuration(k.given);
        info.setDelay(k.given);
        EXPECT_DOUBLE_EQ(info.duration(), k.stored) << k.given;
        EXPECT_DOUBLE_EQ(info.delay(), k.stored) << k.given;
        EXPECT_FALSE(std::signbit(info.duration())) << k.given;
    }
    FMAnimationInfo fresh;
    EXPECT_FALSE(fresh.curve());
    // A fresh info has no curve and these spring defaults.
    EXPECT_EQ(fresh.springConstant(), 381.46844315);
    EXPECT_EQ(fresh.springFriction(), 20.165325);

    auto curve = FMAnimationCurve::curveWithType(AnimationType::EaseIn);
    // The arguments are the curve, then the delay, then the duration: 0.123 becomes a delay of
    // 0.12 and 0.789 a duration of 0.79.
    auto info = FMAnimationInfo::initWithCurve(curve, 0.123, 0.789);
    EXPECT_EQ(info->curve(), curve);  // the given curve itself
    EXPECT_DOUBLE_EQ(info->delay(), 0.12);
    EXPECT_DOUBLE_EQ(info->duration(), 0.79);
    EXPECT_DOUBLE_EQ(info->visibleDuration(), 0.79);
    // The info holds the same curve object, so changing the curve's type to No Animation makes the
    // visible duration 0.
    curve->setType(AnimationType::NoAnimation);
    EXPECT_EQ(info->visibleDuration(), 0);
    EXPECT_EQ(fresh.visibleDuration(), 0);
    EXPECT_EQ(info->description(), "0.120000s, 0.790000s, No Animation");
    // Without a curve the description ends with "(null)".
    EXPECT_EQ(fresh.description(), "0.000000s, 0.000000s, (null)");
}

TEST(CurveInfo, InfoEqualityAndHashAgree) {
    auto make = [](int64_t type, double delay, double duration) {
        return FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(type), delay, duration);
    };
    auto base = make(AnimationType::EaseIn, 0.1, 0.3);

    // Not equal to an object of another class, whatever it holds.
    EXPECT_FALSE(base->isEqual(*FMAnimationCurve::curveWithType(AnimationType::EaseIn)));
    EXPECT_FALSE(base->isEqual(Object()));

    struct Case {
        std::shared_ptr<FMAnimationInfo> other;
        bool equal;
    } cases[] = {
        {make(AnimationType::EaseIn, 0.1, 0.3), true},
        // Values that reach the same hundredths by different sums.
        {make(AnimationType::EaseIn, 0.1 + 0.00000001, 0.1 + 0.2), true},
        {make(AnimationType::EaseIn, 0.11, 0.3), false},
        {make(AnimationType::EaseIn, 0.1, 0.31), false},
        {make(AnimationType::EaseOut, 0.1, 0.3), false},
        {base->copy(), true},
    };
    // Equality must hold both ways, and equal infos must hash alike.
    for (const auto& k : cases) {
        EXPECT_EQ(base->isEqual(*k.other), k.equal);
        EXPECT_EQ(k.other->isEqual(*base), k.equal);
        if (k.equal) {
            EXPECT_EQ(base->hash(), k.other->hash());
        }
    }
    // Spring values are not compared.
    auto springy = base->copy();
    // Spring values take part in neither equality nor hash.
    springy->setSpringConstant(1);
    springy->setSpringFriction(2);
    EXPECT_TRUE(base->isEqual(*springy));
    EXPECT_EQ(base->hash(), springy->hash());

    // Every duration on the hundredths grid: equal infos hash alike, so a hash set keeps one of them.
    for (int i = 0; i < 1000; ++i) {
        double d = i / 100.0;
        auto a = make(AnimationType::Default, d, d);
        // The same hundredth reached by different float arithmetic may differ in its last bit;
        // after rounding, the two must still be equal and hash alike.
        auto b = make(AnimationType::Default, (i * 0.1) / 10.0, (i * 0.01));
        ASSERT_TRUE(a->isEqual(*b)) << i;
        ASSERT_EQ(a->hash(), b->hash()) << i;
    }
    // Infos without curves are equal to each other (and to themselves), not to one with a curve.
    FMAnimationInfo none1, none2;
    EXPECT_TRUE(none1.isEqual(none1));
    EXPECT_TRUE(none1.isEqual(none2));
    EXPECT_EQ(none1.hash(), none2.hash());
    EXPECT_FALSE(none1.isEqual(*make(AnimationType::Linear, 0, 0)));

    auto copy = base->copy();
    // A copy holds its own curve, not the original's.
    EXPECT_NE(copy->curve(), base->curve());  // the curve is copied too
}

class CurveArchive : public ::testing::Test {
protected:
    // Registers the archive classes once for the whole suite.
    static void SetUpTestSuite() { registerModelArchiveClasses(); }

    // Returns null and fills `error` when the bytes cannot be opened. Otherwise it decodes the
    // root allowing only the two model classes, and copies any decode error when one is asked for.
    static std::shared_ptr<FMAnimationInfo> decodeInfo(const std::vector<uint8_t>& bytes, Error* error = nullptr) {
        auto reader = KeyedUnarchiver::fromData(bytes);
        if (!reader.ok()) {
            if (error) *error = reader.error();
            return nullptr;
        }
        Value root = (*reader)->decodeObjectOfClasses("root", {"FMAnimationInfo", "FMAnimationCurve"});
        if ((*reader)->error() && error) *error = *(*reader)->error();
        return root.objectAs<FMAnimationInfo>();
    }
};

TEST_F(CurveArchive, RoundTripAndKeysSeenByPlistlib) {
    auto curve = FMAnimationCurve::curveWithType(AnimationType::EaseBoth);
    // Index 1 set to (0.3, -0.25) makes the curve Custom. 0.3 is not exact as a float, so it reads
    // back as 0.3f.
    curve->setControlPoint({0.3, -0.25}, 1);  // Custom, with a float that is not a short decimal
    auto info = FMAnimationInfo::initWithCurve(curve, 0.25, 1.5);
    info->setSpringConstant(100.5);
    info->setSpringFriction(7.25);
    std::vector<uint8_t> bytes = KeyedArchiver::archivedData(Value(info));
    // An info with no curve, to check which keys are still written.
    std::vector<uint8_t> bare = KeyedArchiver::archivedData(Value(std::make_shared<FMAnimationInfo>()));

    auto back = decodeInfo(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*info));
    EXPECT_EQ(back->springConstant(), 100.5);
    EXPECT_EQ(back->springFriction(), 7.25);
    EXPECT_EQ(back->curve()->type(), AnimationType::Custom);
    EXPECT_EQ(back->curve()->c1x(), 0.3f);

    // The Python reader checks the archive keys. The curve is written under customCurve and not
    // under curve, with type 6 and float-rounded points; `f` round-trips a value through a 32-bit
    // float, so the expected c2x is the Ease Both 0.58 as a float.
    auto py = testing::runLayerPython(R"PY(
import struct
import layer_keyed_archive as ka
r = ka.Reader(ka.read_input('info'))
info = r.root()
assert r.classname(info) == 'FMAnimationInfo', r.classname(info)
assert r.classes(info) == ['FMAnimationInfo', 'NSObject'], r.classes(info)
assert info['duration'] == 1.5 and info['delay'] == 0.25, info
assert info['springConstant'] == 100.5 and info['springFriction'] == 7.25, info
assert 'curve' not in info, info
curve = r.resolve(info['customCurve'])
assert r.classname(curve) == 'FMAnimationCurve'
assert curve['type'] == 6, curve
f = lambda v: struct.unpack('f', struct.pack('f', v))[0]
assert (curve['c1x'], curve['c1y'], curve['c2x'], curve['c2y']) == (f(0.3), -0.25, f(0.58), 1.0), curve
# Without a curve the key is still written, referring to $null.
bare = ka.Reader(ka.read_input('bare')).root()
assert bare['customCurve'].data == 0, bare
assert bare['springConstant'] == 381.46844315 and bare['duration'] == 0.0, bare
)PY",
                                      {{"info", bytes}, {"bare", bare}});
    EXPECT_EQ(py.status, 0) << py.output;
}

TEST_F(CurveArchive, OlderAndPartialForms) {
    // Builds archives by hand: one with the integer curve key, one with neither key, one with
    // both, and a bare curve with type 42.
    auto py = testing::runLayerPython(R"PY(
import layer_keyed_archive as ka
INFO = ['FMAnimationInfo', 'NSObject']
CURVE = ['FMAnimationCurve', 'NSObject']
def info(name, fields, with_curve=False):
    a = ka.KA()
    f = dict(fields)
    if with_curve:
        f['customCurve'] = a.obj(CURVE, {'c1x': 0.1, 'c1y': 0.0, 'c2x': 1.0, 'c2y': 1.0, 'type': 4})
    ka.write_output(name, a.data(a.obj(INFO, f)))
info('older', {'curve': 1, 'duration': 0.456, 'delay': -2.0})
info('none', {'duration': 0.5})
info('custom', {'curve': 1, 'springConstant': 9.0}, with_curve=True)
a = ka.KA()
ka.write_output('curve', a.data(a.obj(CURVE, {'c1x': 0.9, 'c1y': 0.8, 'c2x': 0.7, 'c2y': 0.6, 'type': 42})))
)PY");
    ASSERT_EQ(py.status, 0) << py.output;
    struct Case {
        const char* file;
        int64_t type;
        float c1x;
        double duration, delay, springConstant;
    } cases[] = {
        {"older", 1, 0.42f, 0.46, 0, 381.46844315},  // the integer curve type of older files
        {"none", 3, 0.42f, 0.5, 0, 381.46844315},    // neither key: Ease Both
        {"custom", 4, 0.1f, 0, 0, 9},                // the curve object wins
    };
    for (const auto& k : cases) {
        auto info = decodeInfo(py.files[k.file]);
        ASSERT_TRUE(info) << k.file;
        ASSERT_TRUE(info->curve()) << k.file;
        EXPECT_EQ(info->curve()->type(), k.type) << k.file;
        EXPECT_EQ(info->curve()->c1x(), k.c1x) << k.file;
        EXPECT_DOUBLE_EQ(info->duration(), k.duration) << k.file;
        EXPECT_DOUBLE_EQ(info->delay(), k.delay) << k.file;
        EXPECT_EQ(info->springConstant(), k.springConstant) << k.file;
        EXPECT_EQ(info->springFriction(), 20.165325) << k.file;
    }
    // A curve is read as stored, its type neither re-derived nor clamped.
    auto reader = KeyedUnarchiver::fromData(py.files["curve"]);
    ASSERT_TRUE(reader.ok());
    auto curve = (*reader)->decodeObjectOfClass("root", "FMAnimationCurve").objectAs<FMAnimationCurve>();
    ASSERT_TRUE(curve);
    // The stored type 42 is kept as it is, so its name falls back to "unknown animation type".
    EXPECT_EQ(curve->type(), 42);
    EXPECT_EQ(curve->c1x(), 0.9f);
    EXPECT_EQ(curve->c2y(), 0.6f);
    EXPECT_EQ(curve->displayName(), "unknown animation type");
}

}  // namespace
}  // namespace fm
