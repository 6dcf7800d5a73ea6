// Step-list generation with occlusion, and the interactive-area highlight list.
#include "engine/StepList.h"

#include <cmath>

#include "engine/RuntimeDocument.h"
#include "util/Assert.h"
#include "util/Map.h"

namespace fm {

namespace {

// Allocates a T from the arena, value-initialises it so fields with defaults (such as
// LayerStep::opacity = 1) hold them, and links its embedded `super` Step in as the new head. The
// tree is walked front to back and each step is prepended, so the finished list reads back to
// front. Failing allocation goes to engine_out_of_memory.
template <class T>
T* prepend(StepList* list, uint32_t type) {
    auto* step = static_cast<T*>(arena_alloc(list->arena, sizeof(T)));
    if (!step) engine_out_of_memory("step list out of memory");
    *step = T{};
    step->super.type = type;
    step->super.next = list->head;
    list->head = &step->super;
    return step;
}

// A bare marker step with no payload (pop buffer, next depth). It is not zeroed, so both fields
// are set here; callers later unlink it or turn it into StepTypeNone when it proves unneeded.
Step* prepend_plain(StepList* list, uint32_t type) {
    auto* step = static_cast<Step*>(arena_alloc(list->arena, sizeof(Step)));
    if (!step) engine_out_of_memory("step list out of memory");
    step->type = type;
    step->next = list->head;
    list->head = step;
    return step;
}

// Converts a float rect to integer ShapeRect form. Clamping each edge to ±1e9 keeps the edges and
// the width (at most 2e9) inside int32. An empty or inverted rect, or one with NaN (every
// comparison fails), gives the zero rect. Example: origin (10, 20), size (5, 3) gives {10, 20, 5,
// 3}.
ShapeRect shape_rect(Rect2 r) {
    // Whole pixels, clamped well inside the shape's coordinate range.
    auto clamp = [](float v) { return v < -1e9f ? -1e9f : v > 1e9f ? 1e9f : v; };
    const float x1 = clamp(r.origin.x), y1 = clamp(r.origin.y);
    const float x2 = clamp(r.origin.x + r.size.width), y2 = clamp(r.origin.y + r.size.height);
    if (!(x2 > x1) || !(y2 > y1)) return ShapeRect{0, 0, 0, 0};
    return ShapeRect{int32_t(x1), int32_t(y1), int32_t(x2 - x1), int32_t(y2 - y1)};
}

// Tests whether any pixel of `pixels` is still uncovered, using a rect Shape built in stack
// storage, so nothing is allocated.
bool region_meets(Rect2 pixels, const Shape* uncovered) {
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    return shapes_intersect(shape_init_rect(shape_rect(pixels), storage), uncovered);
}

// The complexity measure compared with kMaximumRegionSpans, derived from the shape's used byte
// size.
uint64_t span_count(const Shape* s) { return (shape_used_size(s) - 8) / 64; }

// Replaces *uncovered by *uncovered minus `area`, unless the result would pass the complexity cap.
void subtract_capped(StepList* list, Shape** uncovered, const Shape* area) {
    // Nothing to subtract, so no new shape is built.
    if (shape_is_empty(area)) return;
    const Allocator a = steplist_shape_allocator(list);
    Shape* next = shape_subtract_shape(*uncovered, area, a);
    // A result that is too complex is dropped and the old region kept. The region then only stays
    // larger than needed, which costs overdraw but never hides anything visible.
    if (span_count(next) > kMaximumRegionSpans) {
        shape_release(next, a);
        return;
    }
    // The old region is released only once the replacement is accepted, so *uncovered stays valid
    // on both paths.
    shape_release(*uncovered, a);
    *uncovered = next;
}

// Rect form of subtract_capped; the rect shape lives in stack storage for the call only.
void subtract_pixels(StepList* list, Shape** uncovered, Rect2 pixels) {
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    subtract_capped(list, uncovered, shape_init_rect(shape_rect(pixels), storage));
}

// A masking layer hands the area its children covered back to its parent's region.
void return_children_cover(StepList* list, Shape** uncovered, Shape* region_before, Shape* region_after) {
    // `covered` is what the children took out of their private region: the region before minus the
    // region after. It is released whether or not the cap let the subtraction through.
    const Allocator a = steplist_shape_allocator(list);
    Shape* covered = shape_subtract_shape(region_before, region_after, a);
    subtract_capped(list, uncovered, covered);
    shape_release(covered, a);
}

// Maps an extent from the layer's coordinates into its parent's, through the layer's own to-parent
// transform. A zero-sized extent stays Rect2{}, so later unions are not pulled toward a
// transformed origin.
Rect2 to_parent_extent(const Layer* layer, Rect2 extent) {
    if (rectIsZeroSized(extent)) return Rect2{};
    Mat23 t = kMat23Identity;
    appendToParentTransform(&t, layer);
    return rectApplyTransform(extent, t);
}

// Grows by d on every side. Example: {0, 0, 10, 10} grown by 2 gives {-2, -2, 14, 14}.
Rect2 grown(Rect2 r, float d) {
    return Rect2{{r.origin.x - d, r.origin.y - d}, {r.size.width + 2 * d, r.size.height + 2 * d}};
}

// Basic layers draw their content shifted by the content offset; other kinds keep the matrix. The
// matrix is taken by value, so the caller's copy is untouched.
Mat23 content_matrix(const Layer* layer, Mat23 matrix) {
    if (layer->kind == LAYER_BASIC)
        mat23_translate(&matrix, layer->basic.content_offset_x, layer->basic.content_offset_y);
    return matrix;
}

// Prepends the push step for a layer whose pop step `pop` was prepended earlier, or drops the pop
// when nothing was added since.
PushBufferStep* prepend_push_buffer_step(StepList* list, const Layer* layer, Rect2 rect, Mat23 matrix, Step* pop) {
    // If the pop is still the head, the layer added nothing inside its group; unlinking the pop
    // restores the list. Callers must handle the null result.
    if (list->head == pop) {
        list->head = pop->next;
        return nullptr;
    }
    auto* push = prepend<PushBufferStep>(list, StepTypePushBuffer);
    push->rect = rect;
    push->opacity = layer->opacity;
    // The offset is transformed as a size, so it takes scale and rotation but no translation. The
    // radius is multiplied by the matrix scale, so the shadow is expressed in target pixels.
    const Size2 offset = sizeApplyTransform(Size2{layer->shadow_offset_x, layer->shadow_offset_y}, matrix);
    push->shadow = Shadow{layer->shadow_radius * mat23_get_scale(&matrix), offset.width, offset.height,
                          layer->shadow_color};
    return push;
}

// The steps that clip a masking layer's children, after they were generated: `next_depth` was
// prepended before the children. Returns the depth count added (0 or 1).
uint32_t finish_clip(StepList* list, const Layer* layer, Mat23 matrix, Step* next_depth, uint32_t children_depth,
                     Rect2 inner, Rect2* children_union) {
    uint32_t added = 0;
    // The children added no steps, so the next-depth marker is unlinked and no clip is needed.
    if (list->head == next_depth) {
        list->head = next_depth->next;
    } else if (rectIsZeroSized(*children_union) || rectContainsRect(inner, *children_union)) {
        // Clipping would cut nothing: the children drew no measurable extent, or all of it lies
        // inside the corner-inset bounds. The marker already has steps ahead of it, so it is
        // neutralised instead of unlinked.
        next_depth->type = StepTypeNone;
    } else {
        // Prepended after the children, so in drawing order the mask comes first, then the
        // children, then the next-depth marker. The rect is the children's union rounded outward
        // and grown by 2.
        auto* clip = prepend<ClipMaskStep>(list, StepTypeClipMask);
        clip->layer = layer;
        clip->matrix = matrix;
        clip->depth_count = children_depth;
        clip->rect = grown(rectOuterIntegral(*children_union), 2);
        added = 1;
    }
    *children_union = rectIntersection(*children_union, layer_bounds_with_scroll(layer));
    return added;
}

float corner_visible_radius(const Layer* layer) {
    // The layer's corner radius as drawn at its size; the bounds are inset by it to get `inner`.
    return roundedRectVisibleRadius(layer->basic.corner_radius, Size2{layer->width, layer->height});
}

// The children of a basic layer, front to back, while any of the region they may cover is left.
// A masking layer's children work on a private region inside its bounds (R, whole pixels) and are
// clipped afterwards; when `return_cover`, the area they covered is taken from the parent's region
// then. Otherwise, with `private_occlusion` (a translucent group) their occlusion stays private, else
// it is the parent's. Extents inside `inner` are left out of the union when `skip_inner`.
template <class Generate>
uint32_t walk_children(StepList* list, const Layer* layer, Mat23 matrix, Rect2 R, Rect2 inner, Shape** uncovered,
                       bool private_occlusion, bool return_cover, bool skip_inner, Rect2* children_union,
                       Generate&& generate) {
    const Allocator shapes = steplist_shape_allocator(list);
    const bool masks = layer->masks_to_bounds;
    // Prepended before any child so it ends up after all of them in drawing order.
    Step* next_depth = masks ? prepend_plain(list, StepTypeNextDepth) : nullptr;
    Shape* private_region = nullptr;
    Shape* region_before = nullptr;
    Shape** children_uncovered = uncovered;
    if (masks) {
        // Children of a masking layer can only cover pixels inside R, so their region starts as
        // the uncovered part of R. `region_before` keeps that starting state to measure later what
        // they covered.
        private_region = shape_intersect_rect(*uncovered, shape_rect(R), shapes);
        region_before = shape_retain(private_region, shapes);
        children_uncovered = &private_region;
    } else if (private_occlusion) {
        // Inside a translucent group, a child hides the children behind it but not what lies
        // behind the group, so occlusion is tracked in a copy and the parent's region stays as it
        // was.
        private_region = shape_retain(*uncovered, shapes);
        children_uncovered = &private_region;
    }
    uint32_t depth_count = 0;
    // last_child to prev walks front to back. Once the region is empty, every remaining child is
    // fully hidden and is skipped.
    for (const Layer* child = layer->basic.last_child; child; child = child->prev) {
        if (shape_is_empty(*children_uncovered)) break;
        const StepResult r = generate(child, children_uncovered);
        depth_count += r.depth_count;
        // With skip_inner, a child extent wholly inside `inner` adds nothing to the union.
        if (!(skip_inner && rectContainsRect(inner, r.extent))) *children_union = rectUnion(*children_union, r.extent);
    }
    if (masks) {
        // The clip can only be decided after the children, since it depends on their steps and
        // their union.
        depth_count += finish_clip(list, layer, matrix, next_depth, depth_count, inner, children_union);
        if (return_cover) {
            FM_ASSERT(region_before && "group_region_before");
            // Only here does the parent's region lose what the children covered; without
            // return_cover a masking layer's children occlude nothing outside it.
            return_children_cover(list, uncovered, region_before, private_region);
        }
    }
    shape_release(private_region, shapes);
    shape_release(region_before, shapes);
    return depth_count;
}

}  // namespace

void steplist_init(StepList* list, Arena* arena) {
    // The sentinel is the first head, so the list always ends in a StepTypeNone step and `head` is
    // never null.
    list->sentinel = Step{nullptr, StepTypeNone};
    list->arena = arena;
    // Shapes are carved from a slab over the same arena as the steps, so both live until the
    // caller resets the arena.
    slab_init(&list->shapes, arena_allocator(arena));
    list->head = &list->sentinel;
}

Allocator steplist_shape_allocator(StepList* list) { return slab_allocator(&list->shapes); }

Shape* steplist_root_region(StepList* list, const Layer* root, Mat23 matrix) {
    // The root's own transform is appended here, as generate_steps does for every layer.
    appendToParentTransform(&matrix, root);
    const Rect2 r = rectOuterIntegral(rectApplyTransform(layer_bounds_with_scroll(root), matrix));
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    return shape_retain(shape_init_rect(shape_rect(r), storage), steplist_shape_allocator(list));
}

bool basic_layer_has_visible_properties(const Layer* l) {
    // The top byte of each colour is its alpha, which the code elsewhere compares with 255 for
    // full opacity. Example: a background of 0x00FFFFFF with no asset and no border is not
    // visible.
    FM_ASSERT(l->kind == LAYER_BASIC);
    return (l->background_color >> 24) != 0 || l->basic.asset_index != 0 ||
           (l->basic.border_width > 0 && (l->basic.border_color >> 24) != 0);
}

void generate_steps(StepResult* result, const Layer* layer, RuntimeDocument* document, StepList* list,
                    Shape** uncovered, Mat23 matrix) {
    *result = StepResult{};
    // Zero, negative or NaN opacity or scale (NaN fails `> 0`) draws nothing and leaves a zero
    // result.
    if (!(layer->opacity > 0) || !(layer->scale > 0)) return;
    Mat23 m = matrix;
    appendToParentTransform(&m, layer);
    switch (layer->kind) {
    case LAYER_BASIC: generate_basic_layer_steps(result, layer, document, list, uncovered, m); return;
    case LAYER_TEXT: generate_text_step(result, layer, list, m); return;
    case LAYER_COMPONENT: {
        // A component draws its root tree. The root's opacity is multiplied by the component's for
        // the call only, then restored. Example: root 0.5 inside a component at 0.4 draws at 0.2,
        // then goes back to 0.5.
        Layer* root = layer->component;
        if (!root) return;
        const float opacity = root->opacity;
        root->opacity = opacity * layer->opacity;
        StepResult inner;
        generate_steps(&inner, root, document, list, uncovered, m);
        root->opacity = opacity;
        result->depth_count = inner.depth_count;
        // The root's extent comes back in this layer's coordinates and is mapped once more into
        // the parent's.
        result->extent = to_parent_extent(layer, inner.extent);
        return;
    }
    // An unknown kind asserts and leaves the zeroed result.
    default: FM_ASSERT(false && "unexpected layer kind");
    }
}

void generate_text_step(StepResult* result, const Layer* layer, StepList* list, Mat23 matrix) {
    FM_ASSERT(layer->kind == LAYER_TEXT);
    *result = StepResult{};
    // A text layer emits nothing when its background alpha byte is 0. It never reads or subtracts
    // from `uncovered`, so it is emitted even when hidden.
    if ((layer->background_color >> 24) == 0) return;
    const bool shadow = (layer->shadow_color >> 24) != 0;
    // Pop first, then the layer, then the push, so the drawing order is push, layer, pop. The
    // layer step sits above the pop, so the push is never dropped here.
    Step* pop = shadow ? prepend_plain(list, StepTypePopBuffer) : nullptr;
    auto* step = prepend<LayerStep>(list, StepTypeLayer);
    step->layer = layer;
    step->matrix = matrix;
    const Rect2 bounds = layer_bounds_with_scroll(layer);
    if (shadow) prepend_push_buffer_step(list, layer, rectApplyTransform(bounds, matrix), matrix, pop);
    result->extent = to_parent_extent(layer, bounds);
}

void generate_basic_layer_steps(StepResult* result, const Layer* layer, RuntimeDocument* document, StepList* list,
                                Shape** uncovered, Mat23 matrix) {
    const Allocator shapes = steplist_shape_allocator(list);
    // The root is never buffered and never casts a shadow.
    const bool root = layer->parent == nullptr;
    const bool shadow = !root && (layer->shadow_color >> 24) != 0;
    const bool buffered = !root && (shadow || layer->opacity < 1);
    // Prepended before anything else the layer emits, so the pop closes the group after the
    // children and the layer's own quad.
    Step* pop = buffered ? prepend_plain(list, StepTypePopBuffer) : nullptr;

    const Rect2 L = layer_bounds_with_scroll(layer);
    const Rect2 R = rectOuterIntegral(rectApplyTransform(L, matrix));
    // True when any pixel of the layer's bounds, rounded outward, is still uncovered.
    const bool intersects = region_meets(R, *uncovered);
    const bool visible = basic_layer_has_visible_properties(layer);
    const bool masks = layer->masks_to_bounds;
    const Rect2 inner = rect_inset_to_corner_radius(L, corner_visible_radius(layer));

    uint32_t depth_count = 0;
    Rect2 children_union{};
    // A masking layer whose bounds are fully hidden skips its children, since the mask would hide
    // them all. Non-masking layers still walk them because children may overflow.
    if (layer->basic.last_child && !(masks && !intersects))
        depth_count = walk_children(list, layer, matrix, R, inner, uncovered, layer->opacity < 1, layer->opacity == 1,
                                    visible, &children_union, [&](const Layer* child, Shape** region) {
                                        StepResult r;
                                        generate_steps(&r, child, document, list, region, matrix);
                                        return r;
                                    });

    Rect2 extent = children_union;
    Rect2 shadow_area{};  // pixels
    bool drawn = false;
    // Shadow growth in whole layer units, never negative. Example: a radius of 3.2 grows by 4; a
    // radius of -1 grows by 0.
    const float shadow_grow = std::ceil(std::fmax(layer->shadow_radius, 0.0f));
    auto shadow_of = [&](Rect2 r) {
        return rectOffset(grown(r, shadow_grow), layer->shadow_offset_x, layer->shadow_offset_y);
    };
    auto visible_part = [&](Rect2 pixels) {
        // Bounding box, in pixels, of the still-uncovered part of `pixels`; the zero rect when
        // none of it is uncovered.
        Shape* part = shape_intersect_rect(*uncovered, shape_rect(pixels), shapes);
        const ShapeRect b = shape_bounds(part);
        shape_release(part, shapes);
        return b.width > 0 ? rect2(float(b.x), float(b.y), float(b.width), float(b.height)) : Rect2{};
    };
    LayerStep* own_step = nullptr;
    if (visible) {
        bool shadow_visible = false;
        Rect2 S{}, S_pixels{};
        if (shadow) {
            S = shadow_of(L);
            S_pixels = rectOuterIntegral(rectApplyTransform(S, matrix));
            shadow_visible = region_meets(S_pixels, *uncovered);
        }
        // The layer draws its quad only if its bounds or its shadow still meet uncovered pixels.
        // Its step is prepended after the children's, so it is drawn behind them.
        if (shadow_visible || intersects) {
            drawn = true;
            extent = rectUnion(L, children_union);
            if (shadow_visible) extent = rectUnion(extent, S);
            auto* step = prepend<LayerStep>(list, StepTypeLayer);
            step->layer = layer;
            step->matrix = content_matrix(layer, matrix);
            own_step = step;
            const Rect2 O = rectInnerIntegral(layer_opaque_rect(document, layer, matrix));
            // The opaque rect, shrunk to whole pixels, occludes what lies behind only if its area
            // is at least kMinimumOccluderArea. Example: 10×10 = 100 is skipped; 10×11 = 110 is
            // subtracted.
            if (O.size.width * O.size.height >= kMinimumOccluderArea) subtract_pixels(list, uncovered, O);
            if (shadow_visible) shadow_area = visible_part(S_pixels);
        }
    }
    // The group's shadow is cast by its children's union as well as by its own fill.
    if (shadow && !rectIsZeroSized(children_union)) {
        const Rect2 CS = shadow_of(children_union);
        const Rect2 CS_pixels = rectOuterIntegral(rectApplyTransform(CS, matrix));
        if (region_meets(CS_pixels, *uncovered)) {
            extent = rectUnion(extent, CS);
            shadow_area = rectUnion(shadow_area, visible_part(CS_pixels));
        }
    }
    if (pop) {
        if (layer->opacity == 1 && rectIsZeroSized(shadow_area)) {
            // Full opacity and no visible shadow need no buffer, so the pop becomes a no-op and no
            // push is added.
            pop->type = StepTypeNone;
        } else {
            // The shadow of an opaque fill that nothing leaves is its rounded rectangle's, drawn analytically.
            const bool box_shadow = !rectIsZeroSized(shadow_area) && drawn && (layer->background_color >> 24) == 255 &&
                                    (masks || rectIsZeroSized(children_union) ||
                                     rectContainsRect(inner, children_union));
            // Nothing but the layer's own quad inside the group: its opacity goes into that quad.
            const bool alone = own_step && own_step->super.next == pop;
            // Straight means the quad alone carries the group's opacity, either with no shadow or
            // with a box shadow drawn separately.
            const bool straight = alone && (rectIsZeroSized(shadow_area) || box_shadow);
            if (straight) own_step->opacity = layer->opacity;
            if (straight && rectIsZeroSized(shadow_area)) {
                // No buffer at all: the pop is neutralised and no push is added.
                pop->type = StepTypeNone;
            } else {
                // The buffer covers the layer plus its children when the quad was drawn, otherwise
                // the children alone, in unrounded target coordinates.
                const Rect2 area = drawn ? rectUnion(L, children_union) : children_union;
                PushBufferStep* push = prepend_push_buffer_step(list, layer, rectApplyTransform(area, matrix), matrix,
                                                                pop);
                // A null push means the pop was unlinked, so there is no push to mark.
                if (push && box_shadow) {
                    push->box_shadow_layer = layer;
                    push->matrix = content_matrix(layer, matrix);
                    push->content_straight = straight;
                }
            }
        }
    }
    result->depth_count = depth_count;
    result->extent = to_parent_extent(layer, extent);
}

// --- Highlight ------------------------------------------------------------------------------------

int interaction_type_for_layer(RuntimeDocument* document, const Map* runtime_to_design_map, const Layer* layer,
                               const Set* hover_set) {
    // `d` is the design layer for this runtime layer, or the layer itself when there is no map.
    // When `d` is null, only the scroll flags below are checked.
    const Layer* d = runtime_to_design_map ? map_get_ptr<const Layer>(runtime_to_design_map, layer) : layer;
    // Scrollable layers count as interactive (2) without any lookup.
    if (layer->flags & (LAYER_HORZ_ABILITY_MASK | LAYER_VERT_ABILITY_MASK)) return 2;
    if (d) {
        for (const Map* map : {&document->layer_to_touch_down_map, &document->layer_to_touch_up_map,
                               &document->layer_to_tap_map, &document->layer_to_long_press_map})
            if (map_get(map, d) != 0) return 2;
        if (hover_set && set_contains(hover_set, d)) return 1;
    }
    return 0;
}

namespace {

void generate_highlight_basic_layer_steps(StepResult* result, const Layer* layer, RuntimeDocument* document,
                                          const Map* map, StepList* list, Shape** uncovered, uint8_t alpha,
                                          Mat23 matrix, const Set* hover_set, bool inherited) {
    int t;
    // Under an interactive ancestor, any flag besides LAYER_FLAG_MATCHED, or being a component's
    // root, makes this layer interactive without a lookup.
    if (inherited && ((layer->flags & ~uint16_t(LAYER_FLAG_MATCHED)) != 0 ||
                      (layer->parent && layer->parent->kind == LAYER_COMPONENT)))
        t = 2;
    else
        t = interaction_type_for_layer(document, map, layer, hover_set);

    const Rect2 L = layer_bounds_with_scroll(layer);
    const Rect2 T = rectApplyTransform(L, matrix);
    const Rect2 R = rectOuterIntegral(T);
    const bool intersects = region_meets(R, *uncovered);
    const bool masks = layer->masks_to_bounds;
    const Rect2 inner = rect_inset_to_corner_radius(L, corner_visible_radius(layer));

    uint32_t depth_count = 0;
    Rect2 children_union{};
    if (layer->basic.last_child && !(masks && !intersects))
        depth_count = walk_children(list, layer, matrix, R, inner, uncovered, false, true, false, &children_union,
                                    [&](const Layer* child, Shape** region) {
                                        StepResult r;
                                        generate_highlight_steps(&r, child, document, map, list, region, alpha, matrix,
                                                                 hover_set, inherited || t == 2);
                                        return r;
                                    });

    Rect2 extent = children_union;
    // A highlight is drawn only where the layer's bounds still meet uncovered pixels.
    if (intersects) {
        extent = rectUnion(L, children_union);
        if (t != 0) {
            auto* step = prepend<LayerStep>(list, StepTypeHighlight);
            step->layer = layer;
            step->matrix = content_matrix(layer, matrix);
            step->alpha = alpha;
        } else if (layer->touchable) {
            auto* step = prepend<LayerStep>(list, StepTypeHighlightClear);
            step->layer = layer;
            step->matrix = content_matrix(layer, matrix);
            subtract_pixels(list, uncovered, rectInnerIntegral(T));
        }
    }
    result->depth_count = depth_count;
    result->extent = to_parent_extent(layer, extent);
}

}  // namespace

void generate_highlight_steps(StepResult* result, const Layer* layer, RuntimeDocument* document,
                              const Map* runtime_to_design_map, StepList* list, Shape** uncovered, uint8_t alpha,
                              Mat23 matrix, const Set* hover_set, bool inherited) {
    *result = StepResult{};
    // Text layers never take part in highlighting.
    if (!(layer->opacity > 0) || !(layer->scale > 0) || layer->kind == LAYER_TEXT) return;
    Mat23 m = matrix;
    appendToParentTransform(&m, layer);
    if (layer->kind == LAYER_COMPONENT) {
        if (!layer->component) return;
        // Unlike generate_steps, a component here does not pass its opacity down. It passes on
        // inheritance when it carries flags besides MATCHED under an interactive ancestor, or when
        // it is interactive itself.
        const bool pass_on = (inherited && (layer->flags & ~uint16_t(LAYER_FLAG_MATCHED)) != 0) ||
                             interaction_type_for_layer(document, runtime_to_design_map, layer, hover_set) == 2;
        StepResult inner;
        generate_highlight_steps(&inner, layer->component, document, runtime_to_design_map, list, uncovered, alpha, m,
                                 hover_set, pass_on);
        result->depth_count = inner.depth_count;
        // The root's extent comes back in this layer's coordinates and is mapped once more into
        // the parent's.
        result->extent = to_parent_extent(layer, inner.extent);
        return;
    }
    generate_highlight_basic_layer_steps(result, layer, document, runtime_to_design_map, list, uncovered, alpha, m,
                                         hover_set, inherited);
}

}  // namespace fm
