/*
 * Draws a text layer's wrapped text into a cairo context, rasterising each glyph once per face,
 * glyph and pixel size into a cached cairo surface. draw lays the text out at the layer's width
 * and takes the drawing's scale from the context's matrix. For each laid-out glyph it finds or
 * fills the cache, then paints colour glyphs as they are and uses coverage glyphs as a mask for
 * the text colour. The cached surfaces live as long as the TextDrawing and are destroyed with it.
 */
#include "rasterizer/TextDrawing.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "model/FMLayer.h"
#include "platform/graphics/Bitmap.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "rasterizer/LayerRasterizer.h"

namespace fm {

namespace {

// Colour glyphs become ARGB32 through the bitmap conversion; the others are A8 coverage copied row
// by row, because cairo's stride can be wider than the glyph. Answers null when cairo cannot make
// the surface.
cairo_surface_t* surfaceFromGlyph(const GlyphImage& image) {
    cairo_surface_t* surface = cairo_image_surface_create(image.color ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_A8,
                                                          image.width, image.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards.
    cairo_surface_flush(surface);
    uint8_t* data = cairo_image_surface_get_data(surface);
    const size_t stride = size_t(cairo_image_surface_get_stride(surface));
    if (image.color) {
        // Premultiplied R, G, B, A bytes: the canonical bitmap's layout.
        Bitmap bitmap{image.width, image.height, size_t(image.width) * 4,
                      PixelBytes(image.pixels.begin(), image.pixels.end())};
        bitmapToCairoARGB32(bitmap, data, stride);
    } else {
        for (int y = 0; y < image.height; ++y)
            std::memcpy(data + size_t(y) * stride, image.pixels.data() + size_t(y) * size_t(image.width),
                        size_t(image.width));
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

}  // namespace

// The glyph id is multiplied by a large odd constant so that neighbouring ids spread over the
// hash's bits.
size_t TextDrawing::KeyHash::operator()(const Key& k) const {
    return std::hash<const void*>()(k.face) ^ (size_t(k.glyph) * 0x9E3779B97F4A7C15ull) ^
           std::hash<int64_t>()(k.size64 << 20);
}

TextDrawing::~TextDrawing() {
    for (auto& [key, glyph] : glyphs_)
        if (glyph.surface) cairo_surface_destroy(glyph.surface);
}

void TextDrawing::draw(cairo_t* cr, const FMLayer& layer, double alpha) {
    const auto& text = layer.text();
    const uint32_t colour = layer.backgroundColor();
    // Text whose colour has an alpha byte of 0 is invisible, so nothing is laid out for it.
    if (!text || text->empty() || (colour >> 24) == 0) return;
    const double width = layer.width(), height = layer.height();
    const std::string family = layer.fontFamily().value_or(std::string());
    const double size = layer.fontSize();
    // The face the canvas and the preview draw the text in (a family not installed: its substitute).
    const TextFontRef font = TextFont::forTextLayer(family, size);
    const auto alignment = TextAlignment(FMAlignmentForNSTextAlignnent(layer.textAlignment()));
    // Laid out in a box twice the layer's height and 100 points more, then cut at the layer's bottom.
    const TextLayout layout = layoutText(*text, font, width, alignment, 2 * height + 100);

    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    // The square root of the absolute determinant gives one scale for both axes: xx = yy = 2 gives
    // 2, and xx = 2, yy = 0.5 gives 1. A singular or non-finite matrix draws nothing.
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    if (!(scale > 0) || !std::isfinite(scale)) return;
    const bool axisAligned = m.xy == 0 && m.yx == 0 && m.xx > 0 && m.yy > 0;

    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    const double red = (colour & 0xFF) / 255.0, green = ((colour >> 8) & 0xFF) / 255.0,
                 blue = ((colour >> 16) & 0xFF) / 255.0, opacity = (colour >> 24) / 255.0 * alpha;
    for (const TextLine& line : layout.lines) {
        for (const TextRun& run : line.runs) {
            const double pixelSize = run.font->pointSize() * scale;
            // The pixel size is kept in 1/64 pixels: 12 points at scale 2 is 24 pixels, which is
            // key size 1536.
            const Key key0{run.font->face(), 0, std::llround(pixelSize * 64)};
            for (const LaidOutGlyph& g : run.glyphs) {
                Key key = key0;
                key.glyph = g.glyph;
                auto it = glyphs_.find(key);
                if (it == glyphs_.end()) {
                    const GlyphImage image = run.font->rasterizeGlyph(g.glyph, pixelSize);
                    Glyph glyph;
                    // A glyph without pixels is still cached with a null surface, so it is not
                    // rasterised again; it is skipped below.
                    if (!image.empty()) {
                        glyph.surface = surfaceFromGlyph(image);
                        glyph.color = image.color;
                        glyph.left = image.left;
                        glyph.top = image.top;
                    }
                    it = glyphs_.emplace(key, glyph).first;
                }
                const Glyph& glyph = it->second;
                if (!glyph.surface) continue;
                double x = line.x + g.x, y = line.baseline + g.y;
                cairo_save(cr);
                // Without rotation or flip, the glyph origin is moved to rounded device pixels
                // under the identity matrix. Otherwise the matrix is scaled by 1 / scale, so one
                // glyph pixel covers one device pixel.
                if (axisAligned) {
                    // Whole device pixels, as the glyph was rasterised.
                    cairo_user_to_device(cr, &x, &y);
                    cairo_identity_matrix(cr);
                    x = std::round(x);
                    y = std::round(y);
                } else {
                    cairo_translate(cr, x, y);
                    cairo_scale(cr, 1 / scale, 1 / scale);
                    x = y = 0;
                }
                if (glyph.color) {
                    // The glyph's top is measured upward from the baseline while y grows downward,
                    // so it is subtracted. Colour glyphs take only the layer's alpha.
                    cairo_set_source_surface(cr, glyph.surface, x + glyph.left, y - glyph.top);
                    cairo_paint_with_alpha(cr, alpha);
                } else {
                    cairo_set_source_rgba(cr, red, green, blue, opacity);
                    cairo_mask_surface(cr, glyph.surface, x + glyph.left, y - glyph.top);
                }
                cairo_restore(cr);
            }
        }
    }
    cairo_restore(cr);
}

}  // namespace fm
