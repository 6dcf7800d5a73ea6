#pragma once
// Single-precision points, sizes, rectangles and 2x3 affine matrices of the engine, with the
// rectangle and rounded-rectangle rules the runtime and the editor share.
//
// Rectangles may have a negative width or height; unless a function says otherwise it
// standardises its rectangles first (a negative width moves the origin by the width and makes the
// width positive, the same for the height).
#include <cstdint>

namespace fm {

struct Vec2 {
    float x, y;
};
struct Size2 {
    float width, height;
};
struct Rect2 {
    Vec2 origin;
    Size2 size;
};

// A point (x, y) maps to (a*x + c*y + tx, b*x + d*y + ty). Post-multiplying by an operation
// applies the operation to points before the existing matrix.
struct Mat23 {
    float a, b, c, d, tx, ty;
};

inline constexpr Mat23 kMat23Identity = {1, 0, 0, 1, 0, 0};

inline Vec2 vec2(float x, float y) { return Vec2{x, y}; }
inline Rect2 rect2(float x, float y, float width, float height) { return Rect2{{x, y}, {width, height}}; }

// --- Matrices -----------------------------------------------------------------------------------
Mat23 mat23_make_translate(float tx, float ty);
void mat23_translate(Mat23* m, float tx, float ty);
void mat23_rotate(Mat23* m, float radians);
void mat23_scale(Mat23* m, float s);
void mat23_scale_xy(Mat23* m, float sx, float sy);
void mat23_multiply(Mat23* out, const Mat23* m1, const Mat23* m2);  // m1 * m2; out may alias
float mat23_get_scale(const Mat23* m);                              // sqrt(a^2 + b^2)
Mat23 mat32_projection(float width, float height);                  // pixels -> [-1, 1]^2

Vec2 pointApplyTransform(Vec2 p, Mat23 m);
Size2 sizeApplyTransform(Size2 s, Mat23 m);  // no translation
Rect2 rectApplyTransform(Rect2 r, Mat23 m);  // axis-aligned bounding box of the mapped rectangle

// --- Points -------------------------------------------------------------------------------------
Vec2 pointIntegral(Vec2 p);  // halves away from zero
bool pointsEqual(Vec2 p, Vec2 q);
Vec2 point_add_point(Vec2 p, Vec2 q);
Vec2 point_subtract_point(Vec2 p, Vec2 q);
float distanceSquaredBetweenPoints(Vec2 p, Vec2 q);

// --- Rectangles ---------------------------------------------------------------------------------
Rect2 rectStandardize(Rect2 r);
Rect2 rectOffset(Rect2 r, float dx, float dy);
Rect2 rectInset(Rect2 r, float inset);  // inset limited to half the shorter side
Rect2 rect_inset_to_corner_radius(Rect2 r, float radius);
Rect2 rectUnion(Rect2 r1, Rect2 r2);         // a rectangle of zero width or height is ignored
Rect2 rectIntersection(Rect2 r1, Rect2 r2);  // the zero rectangle when they do not meet
bool rectsIntersect(Rect2 r1, Rect2 r2);     // touching edges count
bool rectContainsRect(Rect2 outer, Rect2 inner);
bool rectContainsPoint(Rect2 r, Vec2 p);  // edges included; not standardised
Rect2 rectOuterIntegral(Rect2 r);
Rect2 rectInnerIntegral(Rect2 r);
bool rectIsZeroSized(Rect2 r);  // zero width or zero height

float roundedRectVisibleRadius(float radius, Size2 size);
bool roundedRectContainsPoint(Rect2 r, Vec2 p, float radius);

Size2 inscribedSizeInRotatedSize(Size2 size, float angle);
Rect2 inscribedRectAfterTransform(Rect2 r, Mat23 m);

}  // namespace fm
