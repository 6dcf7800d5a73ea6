// The step list drawn with cairo in horizontal bands, one thread a core: where the only OpenGL is a software
// rasteriser, cairo fills the same shapes for a fraction of the CPU. Only lists of plain shapes and text are drawn
// here (fills, borders, corners, opacity, translucent groups, text without colour glyphs); anything else is left
// to the GL renderer.
#include "engine/RenderSoftware.h"

#include <cairo-ft.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/GlyphCache.h"
#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"

namespace fm {

namespace {

// cairo's faces of the fonts text is drawn in, made once (on the drawing thread, before the bands start).
cairo_font_face_t* cairo_face(const TextFontRef& font) {
    static std::mutex lock;
    static std::map<const FontFace*, cairo_font_face_t*> faces;
    static FT_Library library = [] {
        FT_Library l = nullptr;
        return FT_Init_FreeType(&l) == 0 ? l : nullptr;
    }();
    std::lock_guard<std::mutex> guard(lock);
    auto it = faces.find(font->face());
    if (it != faces.end()) return it->second;
    FT_Face face = nullptr;
    cairo_font_face_t* made = nullptr;
    if (library && FT_New_Face(library, font->filePath().c_str(), font->faceIndex(), &face) == 0)
        made = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);  // the face lives with the process
    faces[font->face()] = made;
    return made;
}

// A text layer's lines with the cairo face of each run, in line and run order.
struct TextItem {
    std::shared_ptr<const TextLayout> layout;
    std::vector<cairo_font_face_t*> faces;
};

// Lays out the text of `step`; false when a run needs what only the glyph atlas draws (colour glyphs).
bool prepare_text(const LayerStep* step, const RuntimeDocument* document, TextItem* item) {
    const Layer* l = step->layer;
    item->layout = text_layout(text_layer_string(document, l), l->text.alignment, text_layer_font(document, l),
                               l->text.font_size, l->width, l->height);
    if (!item->layout) return true;
    for (const TextLine& line : item->layout->lines)
        for (const TextRun& run : line.runs) {
            if (run.font->hasColorGlyphs()) return false;
            cairo_font_face_t* face = cairo_face(run.font);
            if (!face) return false;
            item->faces.push_back(face);
        }
    return true;
}

bool drawable_in_software(const Step* first, const RuntimeDocument* document,
                          std::map<const LayerStep*, TextItem>* texts) {
    for (const Step* s = first; s; s = s->next) {
        switch (s->type) {
            case StepTypeLayer: {
                const auto* step = reinterpret_cast<const LayerStep*>(s);
                const Layer* l = step->layer;
                if (l->kind == LAYER_TEXT) {
                    if (!prepare_text(step, document, &(*texts)[step])) return false;
                    break;
                }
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

// A text layer as the glyph atlas draws it: unhinted grey-scale glyphs on the laid-out pen positions, the
// baselines on whole units, in the layer's colour at its opacity.
void draw_text(cairo_t* cr, const LayerStep* step, const TextItem& item, cairo_font_options_t* options) {
    if (!item.layout) return;
    const Layer* l = step->layer;
    cairo_save(cr);
    const Mat23& m = step->matrix;
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, m.a, m.b, m.c, m.d, m.tx, m.ty);
    cairo_transform(cr, &matrix);
    set_colour(cr, l->background_color, std::clamp(double(l->opacity), 0.0, 1.0));
    size_t face = 0;
    std::vector<cairo_glyph_t> glyphs;
    for (const TextLine& line : item.layout->lines) {
        const double baseline = std::round(line.baseline);
        for (const TextRun& run : line.runs) {
            cairo_set_font_face(cr, item.faces[face++]);
            cairo_set_font_size(cr, l->text.font_size);
            cairo_set_font_options(cr, options);
            glyphs.clear();
            for (const LaidOutGlyph& g : run.glyphs) glyphs.push_back(cairo_glyph_t{g.glyph, line.x + g.x, baseline + g.y});
            cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
        }
    }
    cairo_restore(cr);
}

void draw_list(cairo_t* cr, const Step* first, const std::map<const LayerStep*, TextItem>& texts) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    std::vector<float> opacities;  // of the open groups
    for (const Step* s = first; s; s = s->next) {
        switch (s->type) {
            case StepTypeLayer: {
                const auto* step = reinterpret_cast<const LayerStep*>(s);
                if (step->layer->kind == LAYER_TEXT) draw_text(cr, step, texts.at(step), options);
                else draw_layer(cr, step);
                break;
            }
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
    cairo_font_options_destroy(options);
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
    std::map<const LayerStep*, TextItem> texts;
    if (!drawable_in_software(list.head, document, &texts)) return false;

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
        draw_list(cr, list.head, texts);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        // cairo's pixels are 32-bit ARGB words; the caller's are R, G, B, A bytes.
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "cairo's words are B, G, R, A bytes here");
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = rgba + size_t(y) * stride;
            for (int x = 0; x < width; ++x) {
                uint32_t v;
                std::memcpy(&v, row + size_t(x) * 4, 4);
                v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
                std::memcpy(row + size_t(x) * 4, &v, 4);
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
