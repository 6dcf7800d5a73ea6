/*
 * Checks rect, point and affine-transform functions against hand-worked numbers. It covers
 * rounding of halves away from zero, the null rect as a value apart from the zero rect, negative
 * sizes read in standardised form, half-open containment, outward integral rounding, transform
 * order and inversion, and helpers on points, sizes and rects. expectRect compares each of a
 * rect's four fields with EXPECT_DOUBLE_EQ, which allows a few units in the last place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/TKGeometry.h"

namespace fm {
namespace {

void expectRect(const CGRect& r, double x, double y, double w, double h) {
    EXPECT_DOUBLE_EQ(r.origin.x, x);
    EXPECT_DOUBLE_EQ(r.origin.y, y);
    EXPECT_DOUBLE_EQ(r.size.width, w);
    EXPECT_DOUBLE_EQ(r.size.height, h);
}

TEST(Geometry, RoundHalfAwayFromZero) {
    struct Case {
        double in, out;
    } cases[] = {{2.5, 3}, {-2.5, -3}, {0.49999999999999994, 0}, {-0.5, -1}, {1.4999999999999998, 1}, {0, 0}, {-0.0, 0},
                 {7, 7},   {-7.5, -8}};
    // 0.49999999999999994 is the double just below one half. Adding 0.5 to it rounds to exactly
    // 1.0 under round-to-nearest, so rounding by adding a half and taking the floor would give 1
    // where 0 is expected.
    for (const Case& c : cases) EXPECT_EQ(roundHalfAway(c.in), c.out) << c.in;
}

TEST(Geometry, NullRectIsTheIdentityOfUnionAndTheResultOfDisjointIntersection) {
    CGRect r = CGRectMake(1, 2, 3, 4);
    EXPECT_TRUE(CGRectEqualToRect(CGRectUnion(CGRectNull, r), r));
    EXPECT_TRUE(CGRectEqualToRect(CGRectUnion(r, CGRectNull), r));
    EXPECT_TRUE(CGRectIsNull(CGRectUnion(CGRectNull, CGRectNull)));
    EXPECT_TRUE(CGRectIsNull(CGRectIntersection(r, CGRectMake(10, 10, 1, 1))));
    EXPECT_TRUE(CGRectIsNull(CGRectIntersection(CGRectNull, r)));
    EXPECT_FALSE(CGRectContainsPoint(CGRectNull, {0, 0}));
    EXPECT_TRUE(CGRectIsEmpty(CGRectNull));
    // The null rect is not the zero rect: union with zero includes the origin.
    expectRect(CGRectUnion(CGRectZero, CGRectMake(2, 2, 1, 1)), 0, 0, 3, 3);
    // Touching rects meet in a zero-width rect (not null) and do not count as intersecting.
    CGRect touch = CGRectIntersection(CGRectMake(0, 0, 10, 10), CGRectMake(10, 0, 10, 10));
    EXPECT_FALSE(CGRectIsNull(touch));
    expectRect(touch, 10, 0, 0, 10);
    EXPECT_FALSE(CGRectIntersectsRect(CGRectMake(0, 0, 10, 10), CGRectMake(10, 0, 10, 10)));
}

TEST(Geometry, NegativeSizesAreStandardised) {
    CGRect neg = CGRectMake(10, 10, -4, -6);
    // Standardising moves the origin to the lesser corner (10 - 4 = 6 and 10 - 6 = 4) and makes
    // both sizes positive. The getters, containment, union, intersection and equality below all
    // act on that form.
    expectRect(CGRectStandardize(neg), 6, 4, 4, 6);
    EXPECT_DOUBLE_EQ(CGRectGetMinX(neg), 6);
    EXPECT_DOUBLE_EQ(CGRectGetMaxY(neg), 10);
    EXPECT_DOUBLE_EQ(CGRectGetWidth(neg), 4);
    EXPECT_TRUE(CGRectContainsPoint(neg, {7, 5}));
    expectRect(CGRectUnion(neg, CGRectMake(0, 0, 1, 1)), 0, 0, 10, 10);
    expectRect(CGRectIntersection(neg, CGRectMake(8, 8, 10, 10)), 8, 8, 2, 2);
    EXPECT_TRUE(CGRectEqualToRect(neg, CGRectMake(6, 4, 4, 6)));
}

TEST(Geometry, ContainsIsHalfOpenAndIntegralRoundsOutward) {
    CGRect r = CGRectMake(0, 0, 10, 10);
    EXPECT_TRUE(CGRectContainsPoint(r, {0, 0}));
    // Points on the right or bottom edge, at x or y equal to 10, lie outside.
    EXPECT_FALSE(CGRectContainsPoint(r, {10, 5}));
    EXPECT_FALSE(CGRectContainsPoint(r, {5, 10}));
    EXPECT_TRUE(CGRectContainsRect(r, CGRectMake(2, 2, 8, 8)));
    // A width of 9 from x = 2 reaches 11, past the edge at 10.
    EXPECT_FALSE(CGRectContainsRect(r, CGRectMake(2, 2, 9, 8)));
    EXPECT_TRUE(CGRectContainsRect(CGRectInfinite, CGRectMake(-1e300, 1e300, 1e10, 1)));
    EXPECT_TRUE(CGRectIsInfinite(CGRectInfinite));

    // Integral floors the minimum corner and ceils the maximum corner: 0.5..1.5 becomes 0..2, and
    // 0.2..1.2 becomes 0..2.
    expectRect(CGRectIntegral(CGRectMake(0.5, 0.2, 1, 1)), 0, 0, 2, 2);
    expectRect(CGRectIntegral(CGRectMake(-0.5, -1.5, 1, 0.25)), -1, -2, 2, 1);
    // The negative width is standardised first, so x runs 1.5..3, which rounds out to 1..3.
    expectRect(CGRectIntegral(CGRectMake(3, 4, -1.5, 2)), 1, 4, 2, 2);
    EXPECT_TRUE(CGRectIsNull(CGRectIntegral(CGRectNull)));
}

TEST(Geometry, OffsetAndInset) {
    expectRect(CGRectOffset(CGRectMake(1, 1, 2, 2), 3, -1), 4, 0, 2, 2);
    expectRect(CGRectInset(CGRectMake(0, 0, 10, 10), 2, 3), 2, 3, 6, 4);
    expectRect(CGRectInset(CGRectMake(0, 0, 10, 10), -1, -1), -1, -1, 12, 12);
    // Insetting by 6 on each side of a width of 10 leaves -2, which gives the null rect rather
    // than a negative width.
    EXPECT_TRUE(CGRectIsNull(CGRectInset(CGRectMake(0, 0, 10, 10), 6, 0)));
    EXPECT_TRUE(CGRectIsNull(CGRectOffset(CGRectNull, 1, 1)));
}

TEST(Geometry, ConcatenatingAThenBAppliesAFirst) {
    CGAffineTransform scale = CGAffineTransformMakeScale(2, 3);
    CGAffineTransform move = CGAffineTransformMakeTranslation(10, 20);
    CGPoint p{1, 1};
    // Concat(scale, move) scales first: (1, 1) becomes (2, 3), then (12, 23). The reverse order
    // moves to (11, 21), then scales to (22, 63).
    CGPoint scaledThenMoved = CGPointApplyAffineTransform(p, CGAffineTransformConcat(scale, move));
    EXPECT_DOUBLE_EQ(scaledThenMoved.x, 12);
    EXPECT_DOUBLE_EQ(scaledThenMoved.y, 23);
    CGPoint movedThenScaled = CGPointApplyAffineTransform(p, CGAffineTransformConcat(move, scale));
    EXPECT_DOUBLE_EQ(movedThenScaled.x, 22);
    EXPECT_DOUBLE_EQ(movedThenScaled.y, 63);
    // Translate/Scale/Rotate put the new step first.
    CGPoint q = CGPointApplyAffineTransform(p, CGAffineTransformTranslate(scale, 10, 20));
    EXPECT_DOUBLE_EQ(q.x, 22);
    EXPECT_DOUBLE_EQ(q.y, 63);
    // Sizes are vectors: translation does not apply.
    CGSize s = CGSizeApplyAffineTransform({1, 1}, CGAffineTransformConcat(scale, move));
    EXPECT_DOUBLE_EQ(s.width, 2);
    EXPECT_DOUBLE_EQ(s.height, 3);
}

TEST(Geometry, InvertUndoesAndSingularInverseReturnsItsInput) {
    CGAffineTransform t = CGAffineTransformConcat(CGAffineTransformMakeRotation(0.7),
                                                  CGAffineTransformConcat(CGAffineTransformMakeScale(2, -0.5),
                                                                          CGAffineTransformMakeTranslation(5, -3)));
    CGPoint p = CGPointApplyAffineTransform(CGPointApplyAffineTransform({3, 4}, t), CGAffineTransformInvert(t));
    EXPECT_NEAR(p.x, 3, 1e-12);
    EXPECT_NEAR(p.y, 4, 1e-12);
    // Its determinant, 1 x 4 - 2 x 2, is 0, so there is no inverse and the input comes back
    // unchanged.
    CGAffineTransform singular{1, 2, 2, 4, 7, 8};
    EXPECT_EQ(CGAffineTransformInvert(singular), singular);
    CGAffineTransform zeroScale = CGAffineTransformMakeScale(0, 1);
    EXPECT_EQ(CGAffineTransformInvert(zeroScale), zeroScale);
}

TEST(Geometry, RectMapsToTheBoundingBoxOfItsCorners) {
    // The corners of the 2x2 square turned by 45 degrees land at (0, 0), (sqrt2, sqrt2), (-sqrt2,
    // sqrt2) and (0, 2sqrt2). The bounding box therefore runs from -sqrt2 to sqrt2 across and from
    // 0 to 2sqrt2 down.
    CGRect r = CGRectApplyAffineTransform(CGRectMake(0, 0, 2, 2), CGAffineTransformMakeRotation(kPi / 4));
    EXPECT_NEAR(r.origin.x, -std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(r.origin.y, 0, 1e-12);
    EXPECT_NEAR(r.size.width, 2 * std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(r.size.height, 2 * std::sqrt(2.0), 1e-12);
    // Mirroring x maps 1..3 to -3..-1, and doubling y maps 1..4 to 2..8.
    expectRect(CGRectApplyAffineTransform(CGRectMake(1, 1, 2, 3), CGAffineTransformMakeScale(-1, 2)), -3, 2, 2, 6);
    EXPECT_TRUE(CGRectIsNull(CGRectApplyAffineTransform(CGRectNull, CGAffineTransformMakeScale(2, 2))));
    // kFloatPi is pi rounded to float and widened back to double, so it matches pi only at float
    // precision.
    EXPECT_EQ(static_cast<float>(kFloatPi), static_cast<float>(kPi));
    EXPECT_EQ(kFloatPi, static_cast<double>(static_cast<float>(kPi)));
}

TEST(TKGeometry, HelpersOnPointsAndSizes) {
    EXPECT_EQ(CGPointIntegral({2.5, -2.5}), (CGPoint{3, -3}));
    EXPECT_EQ(CGPointIntegral({0.49999999999999994, -0.5}), (CGPoint{0, -1}));
    // 3 x 1.5 = 4.5 rounds half away from zero to 5, while the 0.3 x 0.5 case expects 0.15
    // unrounded.
    EXPECT_EQ(CGSizeScaleRounded({3, 2}, 1.5), (CGSize{5, 3}));
    EXPECT_EQ(CGSizeScaleRounded({0, 7}, 2), (CGSize{0, 14}));
    EXPECT_EQ(CGSizeScaleRounded({0, 0.3}, 0.5), (CGSize{0, 0.15}));
    EXPECT_DOUBLE_EQ(radToDeg(3.141592653589793), 180);
    EXPECT_DOUBLE_EQ(degToRad(90), 3.141592653589793 / 2);
    EXPECT_DOUBLE_EQ(CGPointLength({3, 4}), 5);
    // The component along a vector is the dot product over that vector's length: 6 / 2 = 3. With
    // both vectors zero, this becomes 0 / 0.
    EXPECT_DOUBLE_EQ(CGPointComponentAlongPoint({3, 4}, {2, 0}), 3);
    EXPECT_DOUBLE_EQ(distanceBetweenPoints({1, 1}, {4, 5}), 5);
    EXPECT_DOUBLE_EQ(distanceSquaredBetweenCGPoints({1, 1}, {4, 5}), 25);
    EXPECT_DOUBLE_EQ(dotPoints({1, 2}, {3, 4}), 11);
    EXPECT_EQ(CGPointMultiplySize({2, 3}, {4, 5}), (CGPoint{8, 15}));
    EXPECT_EQ(CGPointAddPoint({2, 3}, {4, 5}), (CGPoint{6, 8}));
    EXPECT_EQ(CGSizeSubtractSize({2, 3}, {4, 5}), (CGSize{-2, -2}));
    EXPECT_EQ(CGSizeScale({2, 3}, -2), (CGSize{-4, -6}));
    EXPECT_EQ(CGSizeToPoint({2, 3}), (CGPoint{2, 3}));
    // Division by zero answers the floating-point result, it does not trap.
    CGPoint d = CGPointDividePoint({1, 0}, {0, 0});
    EXPECT_TRUE(std::isinf(d.x));
    EXPECT_TRUE(std::isnan(d.y));
    EXPECT_TRUE(std::isnan(CGPointComponentAlongPoint({0, 0}, {0, 0})));
}

TEST(TKGeometry, HelpersOnRects) {
    CGRect c = CGRectContainingPoints({10, 0}, {4, 6});
    expectRect(c, 4, 0, 6, 6);
    // A size of 4x6 centred on (10, 10) starts at 10 - 2 = 8 and 10 - 3 = 7.
    expectRect(CGRectMakeWithSizeCenter({4, 6}, {10, 10}), 8, 7, 4, 6);
    EXPECT_EQ(CGRectCenter(CGRectMake(8, 7, 4, 6)), (CGPoint{10, 10}));
    expectRect(CGRectMakeWithSize({4, 6}), 0, 0, 4, 6);
    expectRect(CGRectMakeWithOriginSize({1, 2}, {4, 6}), 1, 2, 4, 6);
    // The insets are top, left, bottom, right, giving x = 10, y = 5, width 100 - 10 - 20 = 70 and
    // height 50 - 5 - 15 = 30.
    expectRect(CGRectApplyInsets(CGRectMake(0, 0, 100, 50), NSEdgeInsetsMake(5, 10, 15, 20)), 10, 5, 70, 30);
    // Negative insets grow the rect; applying them undoes the opposite insets.
    expectRect(CGRectApplyInsets(CGRectMake(10, 5, 70, 30), NSEdgeInsetsMake(-5, -10, -15, -20)), 0, 0, 100, 50);

    const double sub = std::numeric_limits<double>::denorm_min();
    struct Case {
        CGRect r;
        bool normal;
    } cases[] = {
        {CGRectMake(0, 0, 0, 2), false},        {CGRectMake(0, 0, -3, 2), true},   {CGRectMake(sub, 0, 1, 1), false},
        {CGRectMake(0, sub, 1, 1), false},      {CGRectMake(1, -2, 1, 1), true},   {CGRectMake(0, 0, 1, sub), false},
        {CGRectMake(0, 0, INFINITY, 1), false}, {CGRectMake(NAN, 0, 1, 1), false}, {CGRectNull, false},
    };
    // In these cases a rect counts as normal when all four fields are finite and none is
    // subnormal, and both sizes are nonzero. A zero origin and a negative width still count as
    // normal.
    for (const Case& k : cases)
        EXPECT_EQ(CGRectIsNormal(k.r), k.normal)
            << k.r.origin.x << "," << k.r.origin.y << " " << k.r.size.width << "x" << k.r.size.height;
}

}  // namespace
}  // namespace fm
