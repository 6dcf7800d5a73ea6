// The step list drawn with cairo in horizontal bands, one thread a core: where the only OpenGL is a software
// rasteriser, cairo fills the same shapes for a fraction of the CPU. Only lists of plain shapes are drawn here
// (fills, borders, corners, opacity and translucent groups); anything else is left to the GL renderer.
#include "engine/RenderSoftware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"

namespace fm {

namespace {

bool drawable_in_software(const Step* first) {
    for (const Step* s = first; s; s = s->next) {
        switch (s->type) {
            case StepTypeLayer: {
                const Layer* l = reinterpret_cast<const LayerStep*>(s)->layer;
                if (l->kind != LAYER_BASIC || l->basic.asset_index) return false;
                break;
            }
            case StepTypePushBuffer: {
                const auto* p = reinterpret_cast<const PushBufferStep*>(s);
                if (p->shadow.color >> 24) return false;
                break;
            }
            case StepTypePopBuffer:
            case StepTypeNone: break;
            default: return false;  // clip masks, highlights
        }
    }
    return true;
}

void set_colour(cairo_t* cr, uint32_t c, double opacity) {
    cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                          (c >> 24) / 255.0 * opacity);
}

// A layer as the layer program draws it: its fill, then its border inside its rounded rectangle, the whole
// scaled by the step's opacity.
void draw_layer(cairo_t* cr, const LayerStep* step) {
    const Layer* l = step->layer;
    const double w = l->width, h = l->height;
    const double r = roundedRectVisibleRadius(l->basic.corner_radius, Size2{l->width, l->height});
    const bool border = l->basic.border_width > 0 && (l->basic.border_color >> 24) != 0;
    const double opacity = std::clamp(double(step->opacity), 0.0, 1.0);
    cairo_save(cr);
    const Mat23& m = step->matrix;
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, m.a, m.b, m.c, m.d, m.tx, m.ty);
    cairo_transform(cr, &matrix);
    const bool group = border && opacity < 1;
    if (group) cairo_push_group(cr);
    const double fill_opacity = group ? 1 : opacity;
    if (l->background_color >> 24) {
        cairo_rounded_rectangle(cr, w, h, r);
        set_colour(cr, l->background_color, fill_opacity);
        cairo_fill(cr);
    }
    if (border) {
        cairo_rounded_rectangle(cr, w, h, r);
        cairo_clip(cr);
        cairo_rounded_rectangle(cr, w, h, r);
        cairo_set_line_width(cr, 2 * l->basic.border_width);
        set_colour(cr, l->basic.border_color, fill_opacity);
        cairo_stroke(cr);
    }
    if (group) {
        cairo_pop_group_to_source(cr);  // also drops the border's clip
        cairo_paint_with_alpha(cr, opacity);
    }
    cairo_restore(cr);
}

void draw_list(cairo_t* cr, const Step* first) {
    std::vector<float> opacities;  // of the open groups
    for (const Step* s = first; s; s = s->next) {
        switch (s->type) {
            case StepTypeLayer: draw_layer(cr, reinterpret_cast<const LayerStep*>(s)); break;
            case StepTypePushBuffer:
                opacities.push_back(reinterpret_cast<const PushBufferStep*>(s)->opacity);
                cairo_push_group(cr);
                break;
            case StepTypePopBuffer:
                cairo_pop_group_to_source(cr);
                cairo_paint_with_alpha(cr, std::clamp(double(opacities.back()), 0.0, 1.0));
                opacities.pop_back();
                break;
            default: break;
        }
    }
}

}  // namespace

void cairo_rounded_rectangle(cairo_t* cr, double w, double h, double r) {
    r = std::fmin(r, std::fmin(w, h) / 2);
    if (r <= 0) {
        cairo_rectangle(cr, 0, 0, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

bool drawHierarchySoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                           uint8_t* rgba, int width, int height, size_t stride) {
    if (!root || width <= 0 || height <= 0) return false;
    const float rx = root->kind == LAYER_COMPONENT ? 0 : root->width / 2;
    const float ry = root->kind == LAYER_COMPONENT ? 0 : root->height / 2;
    mat23_translate(&modelView, rx - root->x, ry - root->y);
    StepList list;
    steplist_init(&list, frame_arena(ctx));
    Shape* uncovered = steplist_root_region(&list, root, modelView);
    StepResult result;
    generate_steps(&result, root, document, &list, &uncovered, modelView);
    if (!drawable_in_software(list.head)) return false;

    const int bands = std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(1, height / 16));
    auto band = [&](int i) {
        const int y0 = height * i / bands, y1 = height * (i + 1) / bands;
        uint8_t* rows = rgba + size_t(y0) * stride;
        cairo_surface_t* surface =
            cairo_image_surface_create_for_data(rows, CAIRO_FORMAT_ARGB32, width, y1 - y0, int(stride));
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_translate(cr, 0, -y0);
        cairo_rectangle(cr, clip.origin.x, clip.origin.y, clip.size.width, clip.size.height);
        cairo_clip(cr);
        draw_list(cr, list.head);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        // cairo's pixels are 32-bit ARGB words; the caller's are R, G, B, A bytes.
        for (int y = y0; y < y1; ++y) {
            uint8_t* p = rgba + size_t(y) * stride;
            for (int x = 0; x < width; ++x, p += 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                p[0] = uint8_t(v >> 16);
                p[1] = uint8_t(v >> 8);
                p[2] = uint8_t(v);
                p[3] = uint8_t(v >> 24);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < bands; ++i) threads.emplace_back(band, i);
    band(0);
    for (auto& t : threads) t.join();
    return true;
}

}  // namespace fm
