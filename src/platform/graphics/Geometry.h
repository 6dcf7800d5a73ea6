#pragma once
// Double-precision geometry value types with the usual 2-D graphics rules.
//
// Self-contained and header-only (only <cmath>, <limits>, <algorithm>), so any layer may include it.
//
// Rect rules:
//  - A rect may have a negative width or height; every operation below works on the standardised
//    rect (origin at the minimum corner, non-negative size), as the classic CG functions do.
//  - The null rect (origin at +infinity, size 0) is "no rect": the identity of union, the result
//    of an empty intersection; a null rect contains nothing.
//  - The infinite rect covers the whole plane.
//  - `CGRectIntegral` rounds outward (floor of the minimum corner, ceil of the maximum corner).

#include <algorithm>
#include <cmath>
#include <limits>

namespace fm {

// The single-precision value of pi, widened to double; used where values must match float pi exactly.
inline constexpr double kFloatPi = 3.1415927410125732;
inline constexpr double kPi = 3.141592653589793;

// Rounds half away from zero: the integer part of v + copysign(0.49999999999999994, v).
// (0.49999999999999994 rounds correctly, unlike 0.5, for values just below one half.)
inline double roundHalfAway(double v) { return std::trunc(v + std::copysign(0.49999999999999994, v)); }

struct CGPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const CGSize&, const CGSize&) = default;
};

struct CGRect {
    CGPoint origin;
    CGSize size;
    friend bool operator==(const CGRect&, const CGRect&) = default;
};

inline constexpr CGPoint CGPointZero{0, 0};
inline constexpr CGSize CGSizeZero{0, 0};
inline constexpr CGRect CGRectZero{{0, 0}, {0, 0}};
inline constexpr CGRect CGRectNull{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
                                   {0, 0}};
// Origin at -max/2, size max: covers the plane without overflowing to infinity when summed.
inline constexpr CGRect CGRectInfinite{{-std::numeric_limits<double>::max() / 2,
                                        -std::numeric_limits<double>::max() / 2},
                                       {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}};

inline CGPoint CGPointMake(double x, double y) { return {x, y}; }
inline CGSize CGSizeMake(double w, double h) { return {w, h}; }
inline CGRect CGRectMake(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

inline bool CGPointEqualToPoint(CGPoint a, CGPoint b) { return a == b; }
inline bool CGSizeEqualToSize(CGSize a, CGSize b) { return a == b; }

inline bool CGRectIsNull(const CGRect& r) { return std::isinf(r.origin.x) || std::isinf(r.origin.y); }
inline bool CGRectIsInfinite(const CGRect& r) { return r == CGRectInfinite; }

// Origin at the minimum corner, non-negative size. The null rect stays null.
inline CGRect CGRectStandardize(const CGRect& r) {
    if (CGRectIsNull(r)) return CGRectNull;
    CGRect s = r;
    if (s.size.width < 0) {
        s.origin.x += s.size.width;
        s.size.width = -s.size.width;
    }
    if (s.size.height < 0) {
        s.origin.y += s.size.height;
        s.size.height = -s.size.height;
    }
    return s;
}

inline double CGRectGetMinX(const CGRect& r) { return CGRectStandardize(r).origin.x; }
inline double CGRectGetMinY(const CGRect& r) { return CGRectStandardize(r).origin.y; }
inline double CGRectGetMaxX(const CGRect& r) {
    CGRect s = CGRectStandardize(r);
    return s.origin.x + s.size.width;
}
inline double CGRectGetMaxY(const CGRect& r) {
    CGRect s = CGRectStandardize(r);
    return s.origin.y + s.size.height;
}
inline double CGRectGetMidX(const CGRect& r) { return r.origin.x + r.size.width / 2; }
inline double CGRectGetMidY(const CGRect& r) { return r.origin.y + r.size.height / 2; }
inline double CGRectGetWidth(const CGRect& r) { return std::fabs(r.size.width); }
inline double CGRectGetHeight(const CGRect& r) { return std::fabs(r.size.height); }

// Empty: null, or zero width or height.
inline bool CGRectIsEmpty(const CGRect& r) { return CGRectIsNull(r) || r.size.width == 0 || r.size.height == 0; }

// Equality after standardisation; two null rects are equal.
inline bool CGRectEqualToRect(const CGRect& a, const CGRect& b) {
    bool an = CGRectIsNull(a), bn = CGRectIsNull(b);
    if (an || bn) return an && bn;
    return CGRectStandardize(a) == CGRectStandardize(b);
}

// Smallest rect holding both; null is the identity.
inline CGRect CGRectUnion(const CGRect& a, const CGRect& b) {
    if (CGRectIsNull(a)) return CGRectStandardize(b);
    if (CGRectIsNull(b)) return CGRectStandardize(a);
    CGRect s = CGRectStandardize(a), t = CGRectStandardize(b);
    double x0 = std::min(s.origin.x, t.origin.x), y0 = std::min(s.origin.y, t.origin.y);
    double x1 = std::max(s.origin.x + s.size.width, t.origin.x + t.size.width);
    double y1 = std::max(s.origin.y + s.size.height, t.origin.y + t.size.height);
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// Common part; null when the rects do not overlap (touching edges give a zero-sized rect).
inline CGRect CGRectIntersection(const CGRect& a, const CGRect& b) {
    if (CGRectIsNull(a) || CGRectIsNull(b)) return CGRectNull;
    CGRect s = CGRectStandardize(a), t = CGRectStandardize(b);
    double x0 = std::max(s.origin.x, t.origin.x), y0 = std::max(s.origin.y, t.origin.y);
    double x1 = std::min(s.origin.x + s.size.width, t.origin.x + t.size.width);
    double y1 = std::min(s.origin.y + s.size.height, t.origin.y + t.size.height);
    if (x1 < x0 || y1 < y0) return CGRectNull;
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// Overlap with a non-empty common part.
inline bool CGRectIntersectsRect(const CGRect& a, const CGRect& b) {
    CGRect i = CGRectIntersection(a, b);
    return !CGRectIsEmpty(i);
}

// Half-open: the minimum edges are inside, the maximum edges outside.
inline bool CGRectContainsPoint(const CGRect& r, CGPoint p) {
    if (CGRectIsNull(r)) return false;
    CGRect s = CGRectStandardize(r);
    return p.x >= s.origin.x && p.x < s.origin.x + s.size.width && p.y >= s.origin.y &&
           p.y < s.origin.y + s.size.height;
}

// True when the union of the two is the first (null b is contained in any non-null a).
inline bool CGRectContainsRect(const CGRect& a, const CGRect& b) {
    if (CGRectIsNull(a)) return false;
    if (CGRectIsNull(b)) return true;
    return CGRectEqualToRect(CGRectUnion(a, b), a);
}

inline CGRect CGRectOffset(const CGRect& r, double dx, double dy) {
    if (CGRectIsNull(r)) return r;
    CGRect s = CGRectStandardize(r);
    s.origin.x += dx;
    s.origin.y += dy;
    return s;
}

// Moves each edge inward by dx / dy (negative grows); null when the result has a negative size.
inline CGRect CGRectInset(const CGRect& r, double dx, double dy) {
    if (CGRectIsNull(r)) return r;
    CGRect s = CGRectStandardize(r);
    s.origin.x += dx;
    s.origin.y += dy;
    s.size.width -= 2 * dx;
    s.size.height -= 2 * dy;
    if (s.size.width < 0 || s.size.height < 0) return CGRectNull;
    return s;
}

// Smallest whole-number rect containing r (rounded outward). Null and infinite rects pass through.
inline CGRect CGRectIntegral(const CGRect& r) {
    if (CGRectIsNull(r) || CGRectIsInfinite(r)) return r;
    CGRect s = CGRectStandardize(r);
    double x0 = std::floor(s.origin.x), y0 = std::floor(s.origin.y);
    double x1 = std::ceil(s.origin.x + s.size.width), y1 = std::ceil(s.origin.y + s.size.height);
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// ---------------------------------------------------------------------------------------------
// Affine transforms: x' = a*x + c*y + tx, y' = b*x + d*y + ty.

struct CGAffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    friend bool operator==(const CGAffineTransform&, const CGAffineTransform&) = default;
};

inline constexpr CGAffineTransform CGAffineTransformIdentity{1, 0, 0, 1, 0, 0};

inline CGAffineTransform CGAffineTransformMake(double a, double b, double c, double d, double tx, double ty) {
    return {a, b, c, d, tx, ty};
}
inline CGAffineTransform CGAffineTransformMakeTranslation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
inline CGAffineTransform CGAffineTransformMakeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
inline CGAffineTransform CGAffineTransformMakeRotation(double angle) {
    double s = std::sin(angle), c = std::cos(angle);
    return {c, s, -s, c, 0, 0};
}
inline bool CGAffineTransformIsIdentity(const CGAffineTransform& t) { return t == CGAffineTransformIdentity; }
inline bool CGAffineTransformEqualToTransform(const CGAffineTransform& x, const CGAffineTransform& y) { return x == y; }

// The transform that applies t1 first, then t2 (t1 * t2 in row-vector notation).
inline CGAffineTransform CGAffineTransformConcat(const CGAffineTransform& t1, const CGAffineTransform& t2) {
    return {t1.a * t2.a + t1.b * t2.c, t1.a * t2.b + t1.b * t2.d,           t1.c * t2.a + t1.d * t2.c,
            t1.c * t2.b + t1.d * t2.d, t1.tx * t2.a + t1.ty * t2.c + t2.tx, t1.tx * t2.b + t1.ty * t2.d + t2.ty};
}

// These apply the new operation first, then t (like the classic CG functions).
inline CGAffineTransform CGAffineTransformTranslate(const CGAffineTransform& t, double tx, double ty) {
    return CGAffineTransformConcat(CGAffineTransformMakeTranslation(tx, ty), t);
}
inline CGAffineTransform CGAffineTransformScale(const CGAffineTransform& t, double sx, double sy) {
    return CGAffineTransformConcat(CGAffineTransformMakeScale(sx, sy), t);
}
inline CGAffineTransform CGAffineTransformRotate(const CGAffineTransform& t, double angle) {
    return CGAffineTransformConcat(CGAffineTransformMakeRotation(angle), t);
}

// The inverse; a singular (determinant 0 or not finite) transform is returned unchanged.
inline CGAffineTransform CGAffineTransformInvert(const CGAffineTransform& t) {
    double det = t.a * t.d - t.b * t.c;
    if (det == 0 || !std::isfinite(det)) return t;
    double ia = t.d / det, ib = -t.b / det, ic = -t.c / det, id = t.a / det;
    return {ia, ib, ic, id, -(t.tx * ia + t.ty * ic), -(t.tx * ib + t.ty * id)};
}

inline CGPoint CGPointApplyAffineTransform(CGPoint p, const CGAffineTransform& t) {
    return {t.a * p.x + t.c * p.y + t.tx, t.b * p.x + t.d * p.y + t.ty};
}
// Sizes are vectors: no translation.
inline CGSize CGSizeApplyAffineTransform(CGSize s, const CGAffineTransform& t) {
    return {t.a * s.width + t.c * s.height, t.b * s.width + t.d * s.height};
}
// The bounding box of the transformed corners; a null rect stays null.
inline CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t) {
    if (CGRectIsNull(r)) return r;
    CGRect s = CGRectStandardize(r);
    double xs[2] = {s.origin.x, s.origin.x + s.size.width};
    double ys[2] = {s.origin.y, s.origin.y + s.size.height};
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (double x : xs)
        for (double y : ys) {
            CGPoint q = CGPointApplyAffineTransform({x, y}, t);
            x0 = std::min(x0, q.x);
            y0 = std::min(y0, q.y);
            x1 = std::max(x1, q.x);
            y1 = std::max(y1, q.y);
        }
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

}  // namespace fm
