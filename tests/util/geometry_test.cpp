/*
 * Checks the 2x3 affine matrix helpers and the point, size and rectangle functions on worked
 * numbers, then checks inscribedSizeInRotatedSize against a corner test over random sizes and
 * angles. The matrix tests build a transform by calls that post-multiply, so the last call made is
 * the first one applied to a point. Rectangle results go through ExpectRectNear, and each case
 * pins one edge rule: negative sizes, zero-sized rectangles, touching edges or a clamped inset.
 * FitsInRotated does not share the inscribed-size computation, so the random test can check it
 * independently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "util/Geometry.h"

namespace fm {
namespace {

constexpr float kPi = 3.14159265358979323846f;

// Compares all four fields with one absolute tolerance, so a failure names the field that is off.
void ExpectRectNear(Rect2 r, float x, float y, float w, float h, float tolerance = 1e-4f) {
    EXPECT_NEAR(r.origin.x, x, tolerance);
    EXPECT_NEAR(r.origin.y, y, tolerance);
    EXPECT_NEAR(r.size.width, w, tolerance);
    EXPECT_NEAR(r.size.height, h, tolerance);
}

TEST(Mat23, PostMultipliedOperationsApplyToPointsFirst) {
    Mat23 m = mat23_make_translate(10, 20);
    mat23_rotate(&m, kPi / 2);
    mat23_scale_xy(&m, 2, 3);
    // Scale, then rotate by 90 degrees, then translate.
    Vec2 p = pointApplyTransform(Vec2{1, 1}, m);
    EXPECT_NEAR(p.x, 10 - 3, 1e-5f);
    EXPECT_NEAR(p.y, 20 + 2, 1e-5f);

    Mat23 t = kMat23Identity;
    mat23_translate(&t, 5, 0);
    Mat23 both;
    // The product applies its last operand first; the next two checks compare it with applying t
    // and then m one after the other.
    mat23_multiply(&both, &m, &t);  // t first, then m
    Vec2 q = pointApplyTransform(Vec2{1, 1}, both);
    Vec2 expected = pointApplyTransform(pointApplyTransform(Vec2{1, 1}, t), m);
    EXPECT_NEAR(q.x, expected.x, 1e-5f);
    EXPECT_NEAR(q.y, expected.y, 1e-5f);
    // The output is also the second input, so the product must read t fully before it writes t;
    // its tx must match the non-aliased product.
    mat23_multiply(&t, &m, &t);  // aliasing the output
    EXPECT_NEAR(t.tx, both.tx, 1e-6f);

    Mat23 s = kMat23Identity;
    mat23_scale(&s, 3);
    mat23_rotate(&s, 0.7f);
    // A uniform scale of 3 followed by a rotation still reports 3, so the rotation adds no scale.
    EXPECT_NEAR(mat23_get_scale(&s), 3, 1e-5f);

    // Maps the 200 x 100 area onto -1..1 on both axes: (200, 100) goes to (1, 1) and (0, 0) to x
    // -1.
    Mat23 proj = mat32_projection(200, 100);
    Vec2 corner = pointApplyTransform(Vec2{200, 100}, proj);
    EXPECT_FLOAT_EQ(corner.x, 1);
    EXPECT_FLOAT_EQ(corner.y, 1);
    Vec2 origin = pointApplyTransform(Vec2{0, 0}, proj);
    EXPECT_FLOAT_EQ(origin.x, -1);

    // A size is a vector, so the translation does not apply and the width stays 2.
    Size2 sz = sizeApplyTransform(Size2{2, 0}, mat23_make_translate(100, 100));
    EXPECT_FLOAT_EQ(sz.width, 2);
}

TEST(Mat23, RectApplyTransformIsTheBoundingBox) {
    Mat23 m = mat23_make_translate(50, 50);
    mat23_rotate(&m, kPi / 4);
    // The 20 x 20 square centred on the origin is turned 45 degrees, so its corners lie on the
    // axes at 10 * sqrt(2), about 14.14. The bounding box is therefore about 28.28 wide and
    // centred at the translation (50, 50).
    Rect2 r = rectApplyTransform(rect2(-10, -10, 20, 20), m);
    float half = 10 * std::sqrt(2.0f);
    ExpectRectNear(r, 50 - half, 50 - half, 2 * half, 2 * half);
    // Negative sizes are standardised first.
    ExpectRectNear(rectApplyTransform(rect2(10, 10, -20, -20), kMat23Identity), -10, -10, 20, 20);
}

TEST(Points, RoundingAndArithmetic) {
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, while -0.4 gives 0.
    Vec2 p = pointIntegral(Vec2{2.5f, -2.5f});
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, -3);
    p = pointIntegral(Vec2{2.49f, -0.4f});
    EXPECT_EQ(p.x, 2);
    EXPECT_EQ(p.y, 0);
    EXPECT_TRUE(pointsEqual(point_add_point(Vec2{1, 2}, Vec2{3, 4}), Vec2{4, 6}));
    EXPECT_TRUE(pointsEqual(point_subtract_point(Vec2{1, 2}, Vec2{3, 4}), Vec2{-2, -2}));
    EXPECT_EQ(distanceSquaredBetweenPoints(Vec2{0, 0}, Vec2{3, 4}), 25);
}

TEST(Rects, Rules) {
    // Inset limited to half the shorter side; negative sizes standardised.
    ExpectRectNear(rectInset(rect2(0, 0, 100, 10), 20), 5, 5, 90, 0);
    // (10, 10, -10, -10) is first standardised to (0, 0, 10, 10), and the inset of 1 then gives
    // (1, 1, 8, 8).
    ExpectRectNear(rectInset(rect2(10, 10, -10, -10), 1), 1, 1, 8, 8);
    // The inset is 10 * (1 - sqrt(2)/2), about 2.929, which is where the corner arc of radius 10
    // crosses the diagonal. The width is then 100 - 2 * 2.929, about 94.142.
    ExpectRectNear(rect_inset_to_corner_radius(rect2(0, 0, 100, 100), 10), 2.9289323f, 2.9289323f, 94.142136f,
                   94.142136f);
    ExpectRectNear(rectOffset(rect2(0, 0, 1, 1), 2, 3), 2, 3, 1, 1);
    // Union ignores zero-sized rectangles.
    ExpectRectNear(rectUnion(rect2(0, 0, 0, 50), rect2(5, 5, 1, 1)), 5, 5, 1, 1);
    ExpectRectNear(rectUnion(rect2(5, 5, 1, 1), rect2(100, 100, 10, 0)), 5, 5, 1, 1);
    // The negative rectangle is standardised to (4, 4, 1, 1), so the union with (0, 0, 1, 1)
    // reaches (5, 5).
    ExpectRectNear(rectUnion(rect2(0, 0, 1, 1), rect2(5, 5, -1, -1)), 0, 0, 5, 5);
    ExpectRectNear(rectIntersection(rect2(0, 0, 10, 10), rect2(5, 5, 10, 10)), 5, 5, 5, 5);
    // Disjoint rectangles give an all-zero rectangle, origin included.
    ExpectRectNear(rectIntersection(rect2(0, 0, 10, 10), rect2(20, 20, 1, 1)), 0, 0, 0, 0);
    // The outer rectangle floors the minimum and ceils the maximum. Here the corners (0.5, -0.5)
    // and (1.5, 0.5) become (0, -1) and (2, 1).
    ExpectRectNear(rectOuterIntegral(rect2(0.5f, -0.5f, 1, 1)), 0, -1, 2, 2);
    // The inner rectangle ceils the minimum and floors the maximum. Both corners land on (1, 0),
    // so the size is zero.
    ExpectRectNear(rectInnerIntegral(rect2(0.5f, -0.5f, 1, 1)), 1, 0, 0, 0);
    ExpectRectNear(rectInnerIntegral(rect2(0.5f, 0.5f, 3, 2)), 1, 1, 2, 1);

    const struct {
        Rect2 a, b;
        bool intersect;
    } overlap[] = {
        {rect2(0, 0, 10, 10), rect2(10, 0, 5, 5), true},  // touching edges count
        {rect2(0, 0, 10, 10), rect2(11, 0, 5, 5), false},
        {rect2(0, 0, 10, 10), rect2(5, 5, 0, 5), false},  // zero width never intersects
        {rect2(0, 0, 10, 10), rect2(5, 5, -2, -2), true},
    };
    // The negative rectangle (5, 5, -2, -2) is standardised to (3, 3, 2, 2), which lies inside the
    // first one.
    for (const auto& c : overlap) EXPECT_EQ(rectsIntersect(c.a, c.b), c.intersect);

    EXPECT_TRUE(rectContainsRect(rect2(0, 0, 10, 10), rect2(0, 0, 10, 10)));
    EXPECT_FALSE(rectContainsRect(rect2(0, 0, 10, 10), rect2(1, 1, 10, 1)));
    // A zero-sized inner rectangle counts as contained wherever it is.
    EXPECT_TRUE(rectContainsRect(rect2(0, 0, 10, 10), rect2(500, 500, 0, 3)));  // zero-sized inner
    // The maximum edge is inclusive, so the corner (10, 10) is inside.
    EXPECT_TRUE(rectContainsPoint(rect2(0, 0, 10, 10), Vec2{10, 10}));
    EXPECT_FALSE(rectContainsPoint(rect2(10, 10, -10, -10), Vec2{5, 5}));  // not standardised
}

TEST(RoundedRects, VisibleRadiusAndContainment) {
    // The visible radius is the radius limited to half the shorter side: for 100 x 50 that is 25.
    EXPECT_EQ(roundedRectVisibleRadius(100, Size2{100, 50}), 25);
    EXPECT_EQ(roundedRectVisibleRadius(10, Size2{100, 50}), 10);
    // A radius that is negative, or a shorter side that is not positive, gives 0.
    const struct {
        float radius;
        Size2 size;
    } none[] = {{10, {0, 50}}, {-5, {10, 10}}, {10, {-40, 50}}, {10, {40, -50}}, {10, {-40, -50}}};
    for (const auto& c : none)
        EXPECT_EQ(roundedRectVisibleRadius(c.radius, c.size), 0) << c.size.width << " x " << c.size.height;
    const struct {
        Vec2 p;
        bool inside;
    } cases[] = {{{1, 1}, false}, {{25, 25}, true},  {{7.2f, 7.2f}, false}, {{8, 8}, true},
                 {{50, 0}, true}, {{100, 25}, true}, {{101, 25}, false}};
    // With the visible radius at 25, the top-left corner arc is centred at (25, 25). (8, 8) is 17
    // * sqrt(2), about 24.04, from that centre, so it is inside. (7.2, 7.2) is about 25.17 away,
    // so it is outside. (1, 1) is about 33.9 away, also outside.
    for (const auto& c : cases)
        EXPECT_EQ(roundedRectContainsPoint(rect2(0, 0, 100, 50), c.p, 100), c.inside) << c.p.x << "," << c.p.y;
    // Radius 0 is inclusive rectangle containment.
    EXPECT_TRUE(roundedRectContainsPoint(rect2(0, 0, 10, 10), Vec2{0, 10}, 0));
    EXPECT_FALSE(roundedRectContainsPoint(rect2(0, 0, 10, 10), Vec2{0, 10.01f}, 0));
}

// Whether the axis-aligned rectangle of `inner` centred at the origin lies inside `outer` (also
// centred there) rotated by `angle`.
bool FitsInRotated(Size2 inner, Size2 outer, float angle) {
    // Turns each corner of inner by -angle, into outer's own axes, where the test is a plain
    // half-width and half-height comparison.
    float c = std::cos(-angle), s = std::sin(-angle);
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) {
            float x = sx * inner.width / 2, y = sy * inner.height / 2;
            float rx = c * x - s * y, ry = s * x + c * y;
            // Allows 0.05% plus 0.001 for float rounding, so a size that exactly fits is not
            // rejected.
            if (std::fabs(rx) > outer.width / 2 * 1.0005f + 1e-3f || std::fabs(ry) > outer.height / 2 * 1.0005f + 1e-3f)
                return false;
        }
    return true;
}

TEST(Inscribed, KnownCases) {
    // A square turned 45 degrees holds an axis-aligned square with side 100 / sqrt(2), about
    // 70.71.
    Size2 s = inscribedSizeInRotatedSize(Size2{100, 100}, kPi / 4);
    EXPECT_NEAR(s.width, 70.71f, 0.01f);
    EXPECT_NEAR(s.height, 70.71f, 0.01f);
    s = inscribedSizeInRotatedSize(Size2{100, 40}, 0);
    EXPECT_EQ(s.width, 100);
    // With a zero width only the width collapses; the height of 40 is kept.
    s = inscribedSizeInRotatedSize(Size2{0, 40}, 1);
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 40);
    s = inscribedSizeInRotatedSize(Size2{100, 40}, kPi / 2);  // a quarter turn swaps the sides
    EXPECT_NEAR(s.width, 40, 1e-3f);
    EXPECT_NEAR(s.height, 100, 1e-3f);

    Mat23 m = mat23_make_translate(100, 100);
    mat23_rotate(&m, kPi / 4);
    mat23_scale(&m, 2);
    // The scale makes the 50 x 50 square 100 x 100, and the 45-degree turn makes the largest
    // fitting square 100 * 0.7071 wide. That square stays centred on the translation (100, 100).
    Rect2 r = inscribedRectAfterTransform(rect2(-25, -25, 50, 50), m);
    ExpectRectNear(r, 100 - 50 * 0.70710678f, 100 - 50 * 0.70710678f, 100 * 0.70710678f, 100 * 0.70710678f, 1e-3f);
}

TEST(Inscribed, FitsAndIsLargeOverRandomAngles) {
    // The fixed seed makes every run draw the same 2000 cases, so a reported failure can be
    // reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> side(1, 300), angle(-3.1f, 3.1f);
    for (int i = 0; i < 2000; ++i) {
        Size2 outer{side(rng), side(rng)};
        float a = angle(rng);
        Size2 in = inscribedSizeInRotatedSize(outer, a);
        ASSERT_GE(in.width, 0);
        ASSERT_GE(in.height, 0);
        ASSERT_TRUE(FitsInRotated(in, outer, a)) << outer.width << "x" << outer.height << " @" << a;
        // No rectangle of the same aspect ratio 1% larger fits.
        EXPECT_FALSE(FitsInRotated(Size2{in.width * 1.01f + 0.01f, in.height * 1.01f + 0.01f}, outer, a))
            << outer.width << "x" << outer.height << " @" << a;
    }
}

}  // namespace
}  // namespace fm
