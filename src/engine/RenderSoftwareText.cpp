// Text drawn by the cairo route: layers' text laid out through the glyph cache's layout cache (before the bands
// start), drawn with cairo's FreeType faces of the same fonts as the glyph atlas draws it. Text with colour glyphs is
// left to GL.
#include <cairo-ft.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "engine/GlyphCache.h"
#include "engine/RenderSoftwareFrame.h"
#include "engine/RuntimeDocument.h"

namespace fm::software {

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
    // From the bytes the font reads (they live with the process), not the file again: the same face whatever became
    // of the file, and none mapped from a user's font that could be cut short in place.
    const std::span<const uint8_t> data = font->fileData();
    FT_Face face = nullptr;
    cairo_font_face_t* made = nullptr;
    if (library && !data.empty() &&
        FT_New_Memory_Face(library, data.data(), FT_Long(data.size()), font->faceIndex(), &face) == 0)
        made = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);  // the face lives with the process
    faces[font->face()] = made;
    return made;
}

// cairo leaves out of a drawing every glyph whose origin lies more than ten times the font's size (10 em) outside the
// area drawn into (the surface within its clip), as one that cannot reach it. The frame is drawn in bands, and boxes
// of it again, each a surface of its own: a glyph whose ink reaches farther from its origin than that (a face whose em
// is small for its glyphs) would lose what it draws in every band its origin lies that far from.
constexpr double kGlyphsKeptWithin = 10;  // ems

// The glyphs filled as their outlines under `cr`'s matrix, font and options: the path cairo makes of them on a
// surface without bounds, where no glyph is left out.
void fill_glyph_outlines(cairo_t* cr, const std::vector<cairo_glyph_t>& glyphs) {
    cairo_surface_t* unbounded = cairo_recording_surface_create(CAIRO_CONTENT_ALPHA, nullptr);
    cairo_t* outlines = cairo_create(unbounded);
    cairo_matrix_t matrix;
    cairo_get_matrix(cr, &matrix);
    cairo_set_matrix(outlines, &matrix);
    cairo_set_scaled_font(outlines, cairo_get_scaled_font(cr));
    cairo_glyph_path(outlines, glyphs.data(), int(glyphs.size()));
    cairo_path_t* path = cairo_copy_path(outlines);
    cairo_new_path(cr);
    cairo_append_path(cr, path);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_path_destroy(path);
    cairo_destroy(outlines);
    cairo_surface_destroy(unbounded);
}

}  // namespace

// Lays out the text of `step`; false when a run needs what only the glyph atlas draws (colour glyphs).
bool prepare_text(const LayerStep* step, const RuntimeDocument* document, TextItem* item) {
    const Layer* l = step->layer;
    item->layout = text_layout(text_layer_string(document, l), l->text.alignment, text_layer_font(document, l),
                               l->text.font_size, l->width, l->height, &item->text_hash);
    if (!item->layout) return true;
    for (const TextLine& line : item->layout->lines)
        for (const TextRun& run : line.runs) {
            if (run.font->hasColorGlyphs()) return false;
            cairo_font_face_t* face = cairo_face(run.font);
            if (!face) return false;
            item->faces.push_back(face);
            item->outlined.push_back(run.font->inkReach() > kGlyphsKeptWithin * run.font->pointSize());
            item->reach = std::max(item->reach, run.font->inkReach());
        }
    return true;
}

// A text layer as the glyph atlas draws it: unhinted grey-scale glyphs on the laid-out pen positions, the
// baselines on whole units, in the layer's colour at its opacity.
void draw_text(cairo_t* cr, const LayerStep* step, const TextItem& item, cairo_font_options_t* options) {
    if (!item.layout) return;
    const Layer* l = step->layer;
    cairo_save(cr);
    apply_matrix(cr, step->matrix);
    set_colour(cr, l->background_color, std::clamp(double(l->opacity), 0.0, 1.0));
    size_t run_index = 0;
    std::vector<cairo_glyph_t> glyphs;
    for (const TextLine& line : item.layout->lines) {
        const double baseline = std::round(line.baseline);
        for (const TextRun& run : line.runs) {
            const size_t i = run_index++;
            cairo_set_font_face(cr, item.faces[i]);
            cairo_set_font_size(cr, l->text.font_size);
            cairo_set_font_options(cr, options);
            glyphs.clear();
            for (const LaidOutGlyph& g : run.glyphs)
                glyphs.push_back(cairo_glyph_t{g.glyph, line.x + g.x, baseline + g.y});
            if (item.outlined[i])
                fill_glyph_outlines(cr, glyphs);
            else
                cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
        }
    }
    cairo_restore(cr);
}

}  // namespace fm::software
