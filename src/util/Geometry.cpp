/*
 * Implements the geometry helpers: matrix operations that post-multiply a Mat23 in place, mappings
 * of points, sizes and rectangles through a matrix, and rectangle arithmetic that standardises its
 * inputs before comparing edges. The rounded-rectangle hit test builds on roundedRectVisibleRadius
 * and rectInset. inscribedRectAfterTransform builds on inscribedSizeInRotatedSize to place an
 * axis-aligned rectangle inside a rotated, scaled one.
 */
#include "util/Geometry.h"

#include <cmath>

namespace fm {

// --- Matrices -----------------------------------------------------------------------------------

Mat23 mat23_make_translate(float tx, float ty) { return Mat23{1, 0, 0, 1, tx, ty}; }

void mat23_translate(Mat23* m, float tx, float ty) {
    // Post-multiplying by a translation adds the old linear part applied to (tx, ty), e.g. a
    // scale-2 matrix translated by (3, 0) gains 6 in tx.
    float ntx = m->a * tx + m->c * ty + m->tx;
    float nty = m->b * tx + m->d * ty + m->ty;
    m->tx = ntx;
    m->ty = nty;
}

void mat23_rotate(Mat23* m, float radians) {
    float cs = std::cos(radians), sn = std::sin(radians);
    // Post-multiplies by a rotation with columns (cs, sn) and (-sn, cs). Temporaries are needed
    // because the old a, b, c and d are read after the new ones are computed; the translation is
    // unchanged.
    float a = cs * m->a + sn * m->c;
    float b = cs * m->b + sn * m->d;
    float c = cs * m->c - sn * m->a;
    float d = cs * m->d - sn * m->b;
    m->a = a;
    m->b = b;
    m->c = c;
    m->d = d;
}

void mat23_scale(Mat23* m, float s) { mat23_scale_xy(m, s, s); }

void mat23_scale_xy(Mat23* m, float sx, float sy) {
    // Scales the first column by sx and the second by sy; the translation is untouched.
    m->a *= sx;
    m->b *= sx;
    m->c *= sy;
    m->d *= sy;
}

void mat23_multiply(Mat23* out, const Mat23* m1, const Mat23* m2) {
    // Builds the result in a local, so out may be the same matrix as m1 or m2.
    Mat23 r;
    r.a = m1->a * m2->a + m1->c * m2->b;
    r.b = m1->b * m2->a + m1->d * m2->b;
    r.c = m1->a * m2->c + m1->c * m2->d;
    r.d = m1->b * m2->c + m1->d * m2->d;
    r.tx = m1->a * m2->tx + m1->c * m2->ty + m1->tx;
    r.ty = m1->b * m2->tx + m1->d * m2->ty + m1->ty;
    *out = r;
}

// Only the first column's length, the x-axis scale; c and d are not read.
float mat23_get_scale(const Mat23* m) { return std::sqrt(m->a * m->a + m->b * m->b); }

// Maps 0 to -1 and width (or height) to 1 on each axis.
Mat23 mat32_projection(float width, float height) { return Mat23{2 / width, 0, 0, 2 / height, -1, -1}; }

Vec2 pointApplyTransform(Vec2 p, Mat23 m) { return Vec2{m.a * p.x + m.c * p.y + m.tx, m.b * p.x + m.d * p.y + m.ty}; }

Size2 sizeApplyTransform(Size2 s, Mat23 m) {
    // Only the linear part; under rotation or a flip the components can come out negative.
    return Size2{m.a * s.width + m.c * s.height, m.b * s.width + m.d * s.height};
}

Rect2 rectApplyTransform(Rect2 r, Mat23 m) {
    r = rectStandardize(r);
    Vec2 centre = pointApplyTransform(Vec2{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}, m);
    // Half extents sum the absolute mapped edges. Example: rotation by 90 degrees (a = 0, b = 1, c
    // = -1, d = 0) on a 4 by 2 rectangle gives hw = 1 and hh = 2, a 2 by 4 box.
    float hw = (std::fabs(r.size.width * m.a) + std::fabs(r.size.height * m.c)) / 2;
    float hh = (std::fabs(r.size.width * m.b) + std::fabs(r.size.height * m.d)) / 2;
    return Rect2{{centre.x - hw, centre.y - hh}, {hw * 2, hh * 2}};
}

// --- Points -------------------------------------------------------------------------------------

Vec2 pointIntegral(Vec2 p) { return Vec2{std::round(p.x), std::round(p.y)}; }
bool pointsEqual(Vec2 p, Vec2 q) { return p.x == q.x && p.y == q.y; }
Vec2 point_add_point(Vec2 p, Vec2 q) { return Vec2{p.x + q.x, p.y + q.y}; }
Vec2 point_subtract_point(Vec2 p, Vec2 q) { return Vec2{p.x - q.x, p.y - q.y}; }
float distanceSquaredBetweenPoints(Vec2 p, Vec2 q) {
    float dx = p.x - q.x, dy = p.y - q.y;
    // Returns the square; no square root is taken.
    return dx * dx + dy * dy;
}

// --- Rectangles ---------------------------------------------------------------------------------

Rect2 rectStandardize(Rect2 r) {
    if (r.size.width < 0) {
        // Example: origin 10 with width -4 becomes origin 6 with width 4.
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

Rect2 rectOffset(Rect2 r, float dx, float dy) {
    r = rectStandardize(r);
    r.origin.x += dx;
    r.origin.y += dy;
    return r;
}

Rect2 rectInset(Rect2 r, float inset) {
    r = rectStandardize(r);
    float shorter = r.size.width < r.size.height ? r.size.width : r.size.height;
    // Example: a 10 by 4 rectangle inset by 3 is limited to 2 and becomes 6 by 0. A negative inset
    // is not limited and grows the rectangle.
    if (inset > shorter / 2) inset = shorter / 2;
    r.origin.x += inset;
    r.origin.y += inset;
    r.size.width -= 2 * inset;
    r.size.height -= 2 * inset;
    return r;
}

// Example: radius 10 gives an inset of about 2.93 on each side.
Rect2 rect_inset_to_corner_radius(Rect2 r, float radius) { return rectInset(r, radius * 0.29289323f); }

bool rectIsZeroSized(Rect2 r) { return r.size.width == 0 || r.size.height == 0; }

Rect2 rectUnion(Rect2 r1, Rect2 r2) {
    // If both rectangles are zero-sized, the standardised r2 is returned.
    if (rectIsZeroSized(r1)) return rectStandardize(r2);
    if (rectIsZeroSized(r2)) return rectStandardize(r1);
    r1 = rectStandardize(r1);
    r2 = rectStandardize(r2);
    float x1 = std::fmin(r1.origin.x, r2.origin.x);
    float y1 = std::fmin(r1.origin.y, r2.origin.y);
    float x2 = std::fmax(r1.origin.x + r1.size.width, r2.origin.x + r2.size.width);
    float y2 = std::fmax(r1.origin.y + r1.size.height, r2.origin.y + r2.size.height);
    return Rect2{{x1, y1}, {x2 - x1, y2 - y1}};
}

Rect2 rectIntersection(Rect2 r1, Rect2 r2) {
    r1 = rectStandardize(r1);
    r2 = rectStandardize(r2);
    float x1 = std::fmax(r1.origin.x, r2.origin.x);
    float y1 = std::fmax(r1.origin.y, r2.origin.y);
    float x2 = std::fmin(r1.origin.x + r1.size.width, r2.origin.x + r2.size.width);
    float y2 = std::fmin(r1.origin.y + r1.size.height, r2.origin.y + r2.size.height);
    // The negated comparisons also reject NaN edges. Edges that only touch give a zero-width or
    // zero-height rectangle here, not the zero rectangle.
    if (!(x2 >= x1) || !(y2 >= y1)) return Rect2{};
    return Rect2{{x1, y1}, {x2 - x1, y2 - y1}};
}

bool rectsIntersect(Rect2 r1, Rect2 r2) {
    // A zero-sized rectangle meets nothing, even though touching edges of sized rectangles count.
    if (rectIsZeroSized(r1) || rectIsZeroSized(r2)) return false;
    r1 = rectStandardize(r1);
    r2 = rectStandardize(r2);
    return r1.origin.x <= r2.origin.x + r2.size.width && r2.origin.x <= r1.origin.x + r1.size.width &&
           r1.origin.y <= r2.origin.y + r2.size.height && r2.origin.y <= r1.origin.y + r1.size.height;
}

bool rectContainsRect(Rect2 outer, Rect2 inner) {
    // A zero-sized inner is contained wherever it lies.
    if (rectIsZeroSized(inner)) return true;
    outer = rectStandardize(outer);
    inner = rectStandardize(inner);
    return outer.origin.x <= inner.origin.x && outer.origin.y <= inner.origin.y &&
           inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
           inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

bool rectContainsPoint(Rect2 r, Vec2 p) {
    // A rectangle with a negative width or height contains no point, because the two bounds cannot
    // both hold.
    return r.origin.x <= p.x && p.x <= r.origin.x + r.size.width && r.origin.y <= p.y &&
           p.y <= r.origin.y + r.size.height;
}

Rect2 rectOuterIntegral(Rect2 r) {
    r = rectStandardize(r);
    float x1 = std::floor(r.origin.x), y1 = std::floor(r.origin.y);
    // Example: x 1.2 and width 2.5 span 1.2 to 3.7, which widen to 1 to 4, width 3.
    float x2 = std::ceil(r.origin.x + r.size.width), y2 = std::ceil(r.origin.y + r.size.height);
    return Rect2{{x1, y1}, {x2 - x1, y2 - y1}};
}

Rect2 rectInnerIntegral(Rect2 r) {
    r = rectStandardize(r);
    float x1 = std::ceil(r.origin.x), y1 = std::ceil(r.origin.y);
    float x2 = std::floor(r.origin.x + r.size.width), y2 = std::floor(r.origin.y + r.size.height);
    // Example: 1.2 to 3.7 shrinks to 2 to 3, width 1. A span of 1.2 to 1.8 gives 2 and 1; its
    // width is clamped to 0 while the origin stays 2.
    return Rect2{{x1, y1}, {std::fmax(x2 - x1, 0.0f), std::fmax(y2 - y1, 0.0f)}};
}

float roundedRectVisibleRadius(float radius, Size2 size) {
    float shorter = std::fmin(size.width, size.height);
    if (!(shorter > 0)) return 0;  // a side that is not positive shows no corners
    float visible = std::fmin(radius, shorter / 2);
    return visible > 0 ? visible : 0;  // a negative radius draws square corners
}

bool roundedRectContainsPoint(Rect2 r, Vec2 p, float radius) {
    r = rectStandardize(r);
    float visible = roundedRectVisibleRadius(radius, r.size);
    // A point is inside when its distance to the rectangle inset by the visible radius is within
    // that radius. Example: a 10 by 10 rectangle at the origin with radius 2 has an inner
    // rectangle from 2 to 8; (0, 0) lies at squared distance 8 > 4, outside, and (1, 5) at 1,
    // inside.
    Rect2 inner = rectInset(r, visible);
    float dx = 0, dy = 0;
    if (p.x < inner.origin.x)
        dx = inner.origin.x - p.x;
    else if (p.x > inner.origin.x + inner.size.width)
        dx = p.x - (inner.origin.x + inner.size.width);
    if (p.y < inner.origin.y)
        dy = inner.origin.y - p.y;
    else if (p.y > inner.origin.y + inner.size.height)
        dy = p.y - (inner.origin.y + inner.size.height);
    // With radius 0 only points inside the rectangle, edges included, pass.
    return dx * dx + dy * dy <= visible * visible;
}

// Size of an axis-aligned rectangle that fits inside a rectangle of the given size rotated by
// angle, using absolute sine and cosine. Example: a 2 by 2 square at 45 degrees takes the first
// branch and gives about 1.414 by 1.414; near 90 degrees the else branch swaps width and height.
Size2 inscribedSizeInRotatedSize(Size2 size, float angle) {
    const float eps = 1.0f / 8388608.0f;  // 2^-23
    float w = size.width, h = size.height;
    if (std::fabs(angle) < eps || w <= eps || h <= eps) return size;
    bool width_longer = w >= h;
    float longer = width_longer ? w : h;
    float shorter = width_longer ? h : w;
    float s = std::fabs(std::sin(angle)), c = std::fabs(std::cos(angle));
    // The second test sends angles near 45 degrees here, where cos2 below would be close to zero.
    if (shorter <= 2 * s * c * longer || std::fabs(s - c) <= eps) {
        // Two corners of the inscribed rectangle touch the longer sides.
        float x = shorter / 2;
        return width_longer ? Size2{x / s, x / c} : Size2{x / c, x / s};
    }
    float cos2 = c * c - s * s;
    return Size2{(w * c - h * s) / cos2, (h * c - w * s) / cos2};
}

Rect2 inscribedRectAfterTransform(Rect2 r, Mat23 m) {
    r = rectStandardize(r);
    // Rotation and a uniform scale come from the first column alone; c and d affect only the
    // mapped centre.
    float angle = std::atan2(m.b, m.a);
    float scale = std::sqrt(m.a * m.a + m.b * m.b);
    Size2 inscribed = inscribedSizeInRotatedSize(Size2{r.size.width * scale, r.size.height * scale}, angle);
    Vec2 centre = pointApplyTransform(Vec2{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}, m);
    return Rect2{{centre.x - inscribed.width / 2, centre.y - inscribed.height / 2}, inscribed};
}

}  // namespace fm
