// Runtime layer tree: linking, transforms, extents, visibility and opaque areas.
#include <cmath>

#include "engine/RuntimeDocument.h"
#include "util/Assert.h"

namespace fm {

namespace {

constexpr float kPi = 3.14159265358979323846f;

inline float degrees_to_radians(float degrees) { return degrees * kPi / 180.0f; }

// The offset from a layer's centre-based position to its own coordinates' origin.
inline Vec2 origin_offset(const Layer* layer) {
    // A basic layer's origin also moves by its content offset, e.g. 100 x 50 with offset (10, 0)
    // gives (60, 25); a component's origin is its position.
    switch (layer->kind) {
    case LAYER_BASIC:
        return Vec2{layer->width / 2 + layer->basic.content_offset_x,
                    layer->height / 2 + layer->basic.content_offset_y};
    case LAYER_TEXT: return Vec2{layer->width / 2, layer->height / 2};
    default: return Vec2{0, 0};
    }
}

}  // namespace

// Children form a doubly linked list with first and last ends. Appending a child that already has
// a parent moves it, and the asserts refuse the parent itself or any ancestor of it.
void appendChild(Layer* parent, Layer* child) {
    FM_ASSERT(parent && parent->kind == LAYER_BASIC);
    FM_ASSERT(child && child != parent);
    for (const Layer* a = parent->parent; a; a = a->parent) FM_ASSERT(a != child);  // no cycles
    if (child->parent) removeFromParent(child);
    child->parent = parent;
    child->next = nullptr;
    child->prev = parent->basic.last_child;
    if (parent->basic.last_child)
        parent->basic.last_child->next = child;
    else
        parent->basic.first_child = child;
    parent->basic.last_child = child;
}

// A component parent holds one child slot, cleared only when it names this layer; a layer without
// a parent just has its links cleared.
void removeFromParent(Layer* layer) {
    FM_ASSERT(layer);
    Layer* parent = layer->parent;
    if (parent && parent->kind == LAYER_BASIC) {
        if (layer->prev)
            layer->prev->next = layer->next;
        else
            parent->basic.first_child = layer->next;
        if (layer->next)
            layer->next->prev = layer->prev;
        else
            parent->basic.last_child = layer->prev;
    } else if (parent && parent->kind == LAYER_COMPONENT) {
        if (parent->component == layer) parent->component = nullptr;
    }
    layer->parent = nullptr;
    layer->next = nullptr;
    layer->prev = nullptr;
}

// Translate, rotate, scale, then shift by the origin offset, so the matrix takes the layer's own
// coordinates into its parent's; angles within 1e-5 degrees skip the rotation.
void appendToParentTransform(Mat23* m, const Layer* layer) {
    mat23_translate(m, layer->x, layer->y);
    if (std::fabs(layer->angle) > 1e-5f) mat23_rotate(m, degrees_to_radians(layer->angle));
    mat23_scale(m, layer->scale);
    Vec2 o = origin_offset(layer);
    mat23_translate(m, -o.x, -o.y);
}

// The inverse steps in reverse order. A scale at or below 1e-5 is divided out as 100000 rather
// than by its reciprocal.
void appendFromParentTransform(Mat23* m, const Layer* layer) {
    Vec2 o = origin_offset(layer);
    mat23_translate(m, o.x, o.y);
    mat23_scale(m, layer->scale <= 1e-5f ? 100000.0f : 1.0f / layer->scale);
    mat23_rotate(m, -degrees_to_radians(layer->angle));
    mat23_translate(m, -layer->x, -layer->y);
}

// Recursing first puts the root's step outermost, so the matrix takes the layer's coordinates into
// the root's.
void appendToRootTransform(Mat23* m, const Layer* layer) {
    if (!layer) return;
    appendToRootTransform(m, layer->parent);
    appendToParentTransform(m, layer);
}

// The point is carried up to the root, then down through each level from `to` upward. A null
// `from` or `to` leaves that half as identity, which means the root's coordinates.
Vec2 convertPoint(const Layer* from, const Layer* to, Vec2 point) {
    Mat23 to_root = kMat23Identity;
    appendToRootTransform(&to_root, from);
    Mat23 from_root = kMat23Identity;
    for (const Layer* l = to; l; l = l->parent) appendFromParentTransform(&from_root, l);
    return pointApplyTransform(pointApplyTransform(point, to_root), from_root);
}

// A component has no area of its own, so its bounds are empty.
Rect2 layer_bounds_with_scroll(const Layer* layer) {
    FM_ASSERT(layer);
    switch (layer->kind) {
    case LAYER_BASIC:
        return Rect2{{layer->basic.content_offset_x, layer->basic.content_offset_y}, {layer->width, layer->height}};
    case LAYER_TEXT: return Rect2{{0, 0}, {layer->width, layer->height}};
    case LAYER_COMPONENT: return Rect2{};
    default: FM_ASSERT(layer->kind <= LAYER_COMPONENT); return Rect2{};
    }
}

// `m` takes the parent's coordinates outward. A component answers its single child's extents. A
// basic layer that does not mask to bounds adds its children's extents.
Rect2 recursiveExtents(const Layer* layer, Mat23 m) {
    appendToParentTransform(&m, layer);
    if (layer->kind == LAYER_COMPONENT) return layer->component ? recursiveExtents(layer->component, m) : Rect2{};
    Rect2 extents = rectApplyTransform(layer_bounds_with_scroll(layer), m);
    if (layer->kind == LAYER_BASIC && !layer->masks_to_bounds)
        for (const Layer* child = layer->basic.first_child; child; child = child->next)
            extents = rectUnion(extents, recursiveExtents(child, m));
    return extents;
}

// The root is always visible. Walking upward, a level with opacity under 1/255 or scale under 1e-6
// hides the layer. The bounds of each masking ancestor, and of the root, are carried into the
// layer's coordinates and must meet its own bounds.
bool isLayerVisible(const Layer* layer) {
    if (!layer) return false;
    if (!layer->parent) return true;
    const Rect2 own_bounds = layer_bounds_with_scroll(layer);
    Mat23 accumulated = kMat23Identity;  // from the current level's parent into the layer
    for (const Layer* level = layer; level->parent; level = level->parent) {
        if (level->opacity < 0.00392156862745098f || std::fabs(level->scale) < 1e-6f) return false;
        appendFromParentTransform(&accumulated, level);
        const Layer* parent = level->parent;
        if (parent->masks_to_bounds || !parent->parent) {
            Rect2 clip = rectApplyTransform(layer_bounds_with_scroll(parent), accumulated);
            if (!rectsIntersect(clip, own_bounds)) return false;
        }
    }
    return true;
}

// Only fully opaque basic layers qualify. The area is opaque when the background alpha is 255 or
// an opaque border covers it. For 100 x 40 with a border width of 20, 2 x 20 >= 40 covers it.
Rect2 layer_opaque_rect(RuntimeDocument* doc, const Layer* layer, Mat23 m) {
    FM_ASSERT(layer);
    if (layer->kind != LAYER_BASIC || !(layer->opacity >= 1)) return Rect2{};
    Rect2 r = layer_bounds_with_scroll(layer);
    const float shorter = std::fmin(layer->width, layer->height);
    const bool background_opaque = (layer->background_color >> 24) == 255;
    const bool border_covers = (layer->basic.border_color >> 24) == 255 && layer->basic.border_width * 2 >= shorter;
    if (!background_opaque && !border_covers) {
        const Asset* asset = layer_asset(doc, layer);
        if (!asset || asset->kind != ASSET_IMAGE) return Rect2{};
        // An image's opaque rect is in fractions of the bounds. With bounds 200 x 100 and a rect
        // of (0.1, 0, 0.5, 1), the result is (20, 0, 100, 100).
        const Rect2 o = asset->image.opaque_rect;
        if (!(o.size.width > 0) || !(o.size.height > 0)) return Rect2{};
        r = Rect2{{r.origin.x + o.origin.x * r.size.width, r.origin.y + o.origin.y * r.size.height},
                  {r.size.width * o.size.width, r.size.height * o.size.height}};
    }
    // Insetting by the corner radius drops the rounded corners. The result is the largest rect
    // inside the transformed one.
    const float radius = roundedRectVisibleRadius(layer->basic.corner_radius, Size2{layer->width, layer->height});
    r = rect_inset_to_corner_radius(r, radius);
    return inscribedRectAfterTransform(r, m);
}

}  // namespace fm
