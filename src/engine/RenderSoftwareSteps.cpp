// The cairo route's steps: the step list turned into the frame's ops (each with the rows and columns it may touch,
// groups and clips matched with their ends, text laid out, pictures' rasters and shadow masks found or made), and the
// ops drawn with cairo into one part of the frame: layers, shadows, translucent groups and clip masks.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "engine/RenderSoftware.h"
#include "engine/RenderSoftwareBandPool.h"
#include "engine/RenderSoftwareFrame.h"
#include "engine/RuntimeDocument.h"
#include "platform/graphics/Drawing.h"
#include "platform/graphics/PictureCache.h"
#include "util/StretchyBuffer.h"

namespace fm::software {

namespace {

// The target rows a layer step may touch: its rectangle, a text layer's glyphs wherever its lines reach (an em around
// them, or as far as the faces' glyphs reach from their origins).
Rect2 layer_step_bounds(const LayerStep* step, const TextItem* text) {
    const Layer* l = step->layer;
    Rect2 r = rect2(0, 0, l->width, l->height);
    if (text && text->layout) {
        const float pad = std::fmax(l->text.font_size, float(text->reach));
        const float h = std::fmax(l->height, float(text->layout->height));
        const float w = std::fmax(l->width, float(text->layout->width));
        r = rect2(-pad, -pad, w + 2 * pad, h + 2 * pad);
    }
    return rectApplyTransform(r, step->matrix);
}

}  // namespace

// Builds the frame's ops for the pixels `visible`; false when a step needs what only the GL renderer draws.
bool prepare_frame(const Step* first, const RuntimeDocument* document, const Rect2& visible, void* pictureContext,
                   GetPictureFunction getPicture, Frame* frame) {
    std::vector<int> open;  // pushes and clip masks not yet closed
    std::vector<SurfaceToMake> to_make;
    auto close = [&](int end) {
        if (open.empty()) return false;
        Op& start = frame->ops[size_t(open.back())];
        open.pop_back();
        start.end = end;
        frame->ops[size_t(end)].top = start.top;
        frame->ops[size_t(end)].bottom = start.bottom;
        frame->ops[size_t(end)].left = start.left;
        frame->ops[size_t(end)].right = start.right;
        if (!open.empty()) {  // the enclosing group reaches at least as far
            Op& outer = frame->ops[size_t(open.back())];
            outer.top = std::fmin(outer.top, start.top);
            outer.bottom = std::fmax(outer.bottom, start.bottom);
            outer.left = std::fmin(outer.left, start.left);
            outer.right = std::fmax(outer.right, start.right);
        }
        return true;
    };
    auto extend = [&](Rect2 r) {
        Op& op = frame->ops.back();
        op.top = std::fmin(op.top, r.origin.y - 1);
        op.bottom = std::fmax(op.bottom, r.origin.y + r.size.height + 1);
        op.left = std::fmin(op.left, r.origin.x - 1);
        op.right = std::fmax(op.right, r.origin.x + r.size.width + 1);
        if (!open.empty()) {
            Op& outer = frame->ops[size_t(open.back())];
            outer.top = std::fmin(outer.top, op.top);
            outer.bottom = std::fmax(outer.bottom, op.bottom);
            outer.left = std::fmin(outer.left, op.left);
            outer.right = std::fmax(outer.right, op.right);
        }
    };
    for (const Step* s = first; s; s = s->next) {
        const int index = int(frame->ops.size());
        // The list's head is a marker kept inside the list itself, which lives only while the frame is prepared:
        // ops keep a marker of their own for it.
        static const Step kNoStep{nullptr, StepTypeNone};
        const Step* kept = s->type == StepTypeNone ? &kNoStep : s;
        frame->ops.push_back(Op{kept, INFINITY, -INFINITY, INFINITY, -INFINITY, index, -1});
        switch (s->type) {
        case StepTypeLayer: {
            const auto* step = reinterpret_cast<const LayerStep*>(s);
            const Layer* l = step->layer;
            const TextItem* text = nullptr;
            if (l->kind == LAYER_TEXT) {
                frame->ops.back().item = int(frame->texts.size());
                frame->texts.emplace_back();
                if (!prepare_text(step, document, &frame->texts.back())) return false;
                text = &frame->texts.back();
                // Text running on past its box may draw outside the reach of the masks it lies in.
                const TextLayout* layout = text->layout.get();
                frame->texts.back().beyondItsMasks = layout &&
                                                     (layout->height > l->height + 0.5 ||
                                                      layout->width > l->width + 0.5) &&
                                                     std::any_of(open.begin(), open.end(), [&](int o) {
                                                         return frame->ops[size_t(o)].step->type == StepTypeClipMask;
                                                     });
            } else if (l->kind != LAYER_BASIC) {
                return false;
            } else if (l->basic.asset_index) {
                const uint16_t a = l->basic.asset_index;
                if (a > uint32_t(sb_count(document->assets_sb)) || document->assets_sb[a - 1].kind != ASSET_IMAGE ||
                    !getPicture)
                    return false;
                // The size it is drawn at: the layer's sides through the step's matrix.
                const Mat23& m = step->matrix;
                const CGImageRef bitmap = getPicture(pictureContext, l, std::fabs(l->width) * std::hypot(m.a, m.b),
                                                     std::fabs(l->height) * std::hypot(m.c, m.d));
                if (!bitmap || bitmap->empty()) return false;
                frame->ops.back().item = int(frame->pictures.size());
                frame->pictures.emplace_back();
                if (!picture_raster(step, bitmap, visible, frame->pictures.size() - 1, frame, &to_make,
                                    &frame->pictures.back()))
                    return false;
                frame->bitmaps.push_back(bitmap);
            }
            extend(layer_step_bounds(step, text));
            break;
        }
        case StepTypePushBuffer: {
            const auto* p = reinterpret_cast<const PushBufferStep*>(s);
            if (p->shadow.color >> 24) {
                if (!p->box_shadow_layer) return false;  // a shadow of content
                Rect2 bounds;
                frame->ops.back().item = int(frame->shadows.size());
                frame->shadows.push_back(box_shadow(p, &bounds, frame->shadows.size(), frame, &to_make));
                extend(bounds);
            }
            open.push_back(index);
            break;
        }
        case StepTypeClipMask: open.push_back(index); break;
        case StepTypePopBuffer:
            if (open.empty() || frame->ops[size_t(open.back())].step->type != StepTypePushBuffer || !close(index))
                return false;
            break;
        case StepTypeNextDepth:
            if (open.empty() || frame->ops[size_t(open.back())].step->type != StepTypeClipMask || !close(index))
                return false;
            break;
        case StepTypeNone: break;
        default: return false;  // highlights
        }
    }
    if (!open.empty()) return false;
    // The masks and rasters the caches did not hold, made side by side on the band pool.
    std::vector<Surface> made(to_make.size());
    const std::function<void(int)> make = [&](int i) { made[size_t(i)] = to_make[size_t(i)].make(); };
    if (to_make.size() > 1)
        BandPool::shared().run(int(to_make.size()), make);
    else if (!to_make.empty())
        make(0);
    for (size_t i = 0; i < to_make.size(); ++i) to_make[i].keep(std::move(made[i]));
    return true;
}

namespace {

// The area a clip mask lets through, as the current path: its layer's rounded bounds and, for text that runs on past
// its box (`beyond`), everything else its children reach outside the mask's rectangle (their extent, on whole units
// and grown by one: the GL steps raise the depth only there), so that such text shows below its masking parent as it
// does on the GL steps. Non-zero winding: the rectangle runs against the area around it, the bounds with it. Every
// other child draws inside that rectangle, where the bounds alone are the same clip and a cheaper one.
void mask_path(cairo_t* cr, const Op& op, bool beyond) {
    const auto* c = reinterpret_cast<const ClipMaskStep*>(op.step);
    const Layer* l = c->layer;
    beyond = beyond && op.right > op.left && op.bottom > op.top;
    cairo_new_path(cr);
    cairo_save(cr);
    const bool mirrored = beyond && c->matrix.a * c->matrix.d - c->matrix.b * c->matrix.c < 0;
    if (beyond) cairo_rectangle(cr, op.left, op.top, op.right - op.left, op.bottom - op.top);
    apply_matrix(cr, c->matrix);
    if (beyond) {
        const Rect2 o = rectOuterIntegral(c->rect);
        const double x = o.origin.x - 1, y = o.origin.y - 1, w = o.size.width + 2, h = o.size.height + 2;
        if (mirrored) {
            cairo_rectangle(cr, x, y, w, h);
        } else {
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x, y + h);
            cairo_line_to(cr, x + w, y + h);
            cairo_line_to(cr, x + w, y);
            cairo_close_path(cr);
        }
    }
    cairo_translate(cr, l->basic.content_offset_x, l->basic.content_offset_y);  // the bounds scroll
    if (mirrored) {                                                             // the same outline, run the other way
        cairo_translate(cr, 0, l->height);
        cairo_scale(cr, 1, -1);
    }
    cairoRoundedRectangle(cr, l->width, l->height, visible_radius(l));
    cairo_restore(cr);  // the path outlives the state
}

// What a clip mask leaves of `outer` to painting straight into pixels: the part within its bounds where they are a
// rectangle on whole pixels; none (null pixels) otherwise.
PixelArea mask_pixel_area(const Op& op, const PixelArea* outer) {
    const auto* c = reinterpret_cast<const ClipMaskStep*>(op.step);
    const Layer* l = c->layer;
    const Mat23& m = c->matrix;
    if (!outer || visible_radius(l) > 0 || m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return PixelArea{};
    const double x0 = m.tx + double(m.a) * l->basic.content_offset_x, x1 = x0 + double(m.a) * l->width;
    const double y0 = m.ty + double(m.d) * l->basic.content_offset_y, y1 = y0 + double(m.d) * l->height;
    constexpr double kFar = 1 << 24;
    for (const double v : {x0, x1, y0, y1})
        if (!(std::fabs(v) < kFar) || v != std::floor(v)) return PixelArea{};
    PixelArea inner = *outer;
    inner.x0 = std::clamp(int(x0), outer->x0, outer->x1);
    inner.x1 = std::clamp(int(x1), inner.x0, outer->x1);
    inner.y0 = std::clamp(int(y0), outer->y0, outer->y1);
    inner.y1 = std::clamp(int(y1), inner.y0, outer->y1);
    return inner;
}

}  // namespace

// The frame's ops that reach rows [top, bottom) and columns [left, right).
void draw_ops(cairo_t* cr, const Frame& frame, float top, float bottom, float left, float right, const Rect2& clip,
              cairo_font_options_t* options, const PixelArea* direct) {
    std::vector<const PushBufferStep*> groups;  // open pushes: null where no group was pushed
    std::vector<const Op*> masks;               // open clip masks
    std::vector<PixelArea> mask_areas;          // what each leaves to `direct` (none: null pixels)
    int buffers = 0;                            // groups pushed
    // Where a layer may be painted straight into the pixels: nothing but clips on whole pixels stands between.
    auto direct_now = [&]() -> const PixelArea* {
        if (buffers > 0) return nullptr;
        if (masks.empty()) return direct;
        return mask_areas.back().pixels ? &mask_areas.back() : nullptr;
    };
    const size_t n = frame.ops.size();
    for (size_t i = 0; i < n; ++i) {
        const Op& op = frame.ops[i];
        if (op.step->type == StepTypeNone) continue;
        if (!(op.bottom > top && op.top < bottom && op.right > left && op.left < right)) {
            // Outside the area: a group or clip is passed over whole.
            i = size_t(op.end);
            continue;
        }
        switch (op.step->type) {
        case StepTypeLayer: {
            const auto* step = reinterpret_cast<const LayerStep*>(op.step);
            if (step->layer->kind != LAYER_TEXT) {
                if (op.item >= 0)
                    draw_raster(cr, step, frame.pictures[size_t(op.item)]);
                else
                    draw_layer(cr, step->layer, step->matrix, step->opacity, nullptr, direct_now());
                break;
            }
            const TextItem& text = frame.texts[size_t(op.item)];
            if (!text.beyondItsMasks) {
                draw_text(cr, step, text, options);
                break;
            }
            // Clipped by its masks as they let such text through (within the area drawn and the frame's clip).
            cairo_save(cr);
            cairo_reset_clip(cr);
            cairo_rectangle(cr, left, top, right - left, bottom - top);
            cairo_clip(cr);
            cairo_rectangle(cr, clip.origin.x, clip.origin.y, clip.size.width, clip.size.height);
            cairo_clip(cr);
            for (const Op* mask : masks) {
                mask_path(cr, *mask, true);
                cairo_clip(cr);
            }
            draw_text(cr, step, text, options);
            cairo_restore(cr);
            break;
        }
        case StepTypePushBuffer: {
            const auto* p = reinterpret_cast<const PushBufferStep*>(op.step);
            if (op.item >= 0) {
                const ShadowMask& shadow = frame.shadows[size_t(op.item)];
                if (shadow.mask && shadow.mask->surface) {
                    // Around the part of it the layer's own fill hides, on whole pixels: a clip of boxes.
                    const Rect2 hidden = shadow_hidden_by_its_layer(p, i + 1 < n ? &frame.ops[i + 1] : nullptr);
                    cairo_save(cr);
                    if (!rectIsZeroSized(hidden)) {
                        cairo_rectangle(cr, shadow.x, shadow.y, cairo_image_surface_get_width(shadow.mask->surface),
                                        cairo_image_surface_get_height(shadow.mask->surface));
                        cairo_rectangle(cr, hidden.origin.x, hidden.origin.y, hidden.size.width, hidden.size.height);
                        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
                        cairo_clip(cr);
                    }
                    set_colour(cr, shadow.color, 1);
                    cairo_mask_surface(cr, shadow.mask->surface, shadow.x, shadow.y);
                    cairo_restore(cr);
                }
            }
            const bool buffer = p->opacity < 1 && !(p->box_shadow_layer && p->content_straight);
            groups.push_back(buffer ? p : nullptr);
            if (buffer) {
                // The group's surface only as large as what it holds: cairo makes it the size of the clip, which
                // is otherwise the whole area drawn, and clears and composites all of it.
                cairo_save(cr);
                const double x0 = std::fmax(std::floor(op.left), left), x1 = std::fmin(std::ceil(op.right), right);
                const double y0 = std::fmax(std::floor(op.top), top), y1 = std::fmin(std::ceil(op.bottom), bottom);
                cairo_rectangle(cr, x0, y0, std::fmax(x1 - x0, 0.0), std::fmax(y1 - y0, 0.0));
                cairo_clip(cr);
                cairo_push_group(cr);
                ++buffers;
            }
            break;
        }
        case StepTypePopBuffer:
            if (groups.back()) {
                cairo_pop_group_to_source(cr);
                cairo_paint_with_alpha(cr, std::clamp(double(groups.back()->opacity), 0.0, 1.0));
                cairo_restore(cr);  // the group's clip
                --buffers;
            }
            groups.pop_back();
            break;
        case StepTypeClipMask: {
            mask_path(cr, op, false);
            cairo_save(cr);
            cairo_clip(cr);
            mask_areas.push_back(mask_pixel_area(op, direct_now()));
            masks.push_back(&op);
            break;
        }
        case StepTypeNextDepth:
            cairo_restore(cr);
            masks.pop_back();
            mask_areas.pop_back();
            break;
        default: break;
        }
    }
}

// Whether `first` is an opaque plain rectangle whose fill covers all of `area` (target pixels).
bool covers(const Step* first, Rect2 area) {
    if (first->type != StepTypeLayer) return false;
    const auto* step = reinterpret_cast<const LayerStep*>(first);
    const Layer* l = step->layer;
    if (l->kind != LAYER_BASIC || l->basic.asset_index || (l->background_color >> 24) != 255 || step->opacity < 1 ||
        visible_radius(l) > 0)
        return false;
    const Mat23& m = step->matrix;
    if (m.b != 0 || m.c != 0) return false;
    const Rect2 r = rectApplyTransform(rect2(0, 0, l->width, l->height), m);
    return r.origin.x <= area.origin.x && r.origin.y <= area.origin.y &&
           r.origin.x + r.size.width >= area.origin.x + area.size.width &&
           r.origin.y + r.size.height >= area.origin.y + area.size.height;
}

}  // namespace fm::software
