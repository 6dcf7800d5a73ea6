/*
 * Draws a text layer on the web build. The UTF-8 text becomes code points; each font's ligature
 * table maps the longest matching sequence to a glyph, trying the layer's font and then its
 * fallbacks. Lines are wrapped at spaces, stacked by their fonts' metrics and emitted as textured
 * quads. Outline glyphs are rasterised on the CPU into one shared atlas texture, made on first use
 * and cached by font, glyph and pixel size; colour fonts draw from atlases the page uploads
 * through webSetFontAtlas. webSetFonts must run before any drawing, since every function reads the
 * document it stores in `g`.
 */
#include "web/WebText.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "engine/GLMatrix.h"
#include "engine/Render.h"
#include "engine/TextDrawing.h"
#include "engine/ViewerBinaryReader.h"
#include "platform/graphics/ShelfPacking.h"

namespace fm {
namespace {

// The outline atlas is square, RGBA: 2048 x 2048 x 4 = 16,777,216 bytes of zeros each time it is
// made or emptied.
constexpr int kAtlasSide = 2048;
// Cells a pixel in from the atlas's edges and a pixel apart.
constexpr ShelfSpacing kAtlasSpacing{1, 1, 1, 1};
// The largest glyph image, across and down: a glyph larger at the size it is shown is drawn from its image at the
// size that fits, scaled.
constexpr int kLargestImage = 1024;

// A rasterised outline glyph in the atlas.
struct AtlasEntry {
    // Cell position and size in atlas pixels; the atlas is 2048 on a side, so these fit in 16
    // bits.
    uint16_t x = 0, y = 0, width = 0, height = 0;
    float left = 0, top = 0;  // the cell's top-left relative to the pen on the baseline, pixels
    // Equal to the requested pixel size's factor divided by the factor actually rasterised at,
    // e.g. about 2.94 for a glyph 3000 pixels across shrunk to fit 1022.
    float enlarged = 1;       // how much larger the glyph is drawn than its image (1 but for images made smaller)
};

struct State {
    const ViewerDocument* document = nullptr;
    struct Atlas {
        uint32_t texture = 0;
        int width = 0, height = 0;
    };
    // Indexed by file font; a zero texture means the page has not supplied that font's atlas yet,
    // and its glyphs are skipped.
    std::vector<Atlas> fontAtlases;  // per file font: its colour atlas
    // Per file font: code point sequences by their first code point, longest first.
    std::vector<std::map<uint32_t, std::vector<const ViewerLigature*>>> tables;
    // The outline atlas texture, 0 until outlineEntry first needs it.
    uint32_t atlas = 0;
    ShelfPacker packing{kAtlasSide, kAtlasSide, kAtlasSpacing};
    // Also holds entries with width 0 for glyphs with no image, so they are not rasterised again.
    std::map<std::tuple<int, uint32_t, int>, AtlasEntry> entries;  // (font, glyph, pixel size)
};
// All text state is this single global, shared by every call.
State g;

// Lenient UTF-8 decoding: the lead byte gives the count of continuation bytes, and decoding stops
// early at a byte that is not one. For "é" (C3 A9): C3 masks to 0x03, then 0x03 << 6 | 0x29 gives
// 0xE9. A stray continuation byte is passed on as its own value.
std::vector<uint32_t> codePoints(const char* text) {
    std::vector<uint32_t> out;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint32_t c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Keeps the lead byte's payload bits: 0x1F for two-byte sequences, 0x0F for three, 0x07
        // for four.
        if (more) c &= 0x3F >> more;
        for (; more && (*p & 0xC0) == 0x80; --more) c = c << 6 | (*p++ & 0x3F);
        out.push_back(c);
    }
    return out;
}

struct Placed {
    int font;  // file font index
    uint32_t glyph;
    float advance;  // layer units
    bool space;
};

// The glyph of the longest code point sequence at `at` in the font, or none.
const ViewerLigature* match(int font, const std::vector<uint32_t>& cps, size_t at) {
    const auto& table = g.tables[size_t(font)];
    // Lists are keyed by first code point and sorted longest first, so the first sequence that
    // fits is the longest match.
    auto found = table.find(cps[at]);
    if (found == table.end()) return nullptr;
    for (const ViewerLigature* l : found->second)
        if (at + l->codePoints.size() <= cps.size() &&
            std::equal(l->codePoints.begin(), l->codePoints.end(), cps.begin() + std::ptrdiff_t(at)))
            return l;
    return nullptr;
}

// Rasterises an outline (commands at the font's size, y down) at `factor` pixels a unit: coverage, 4 x 4 samples a
// pixel, non-zero winding. Nothing for an image larger than kLargestImage across or down (its size is given).
std::vector<uint8_t> rasterise(const ViewerGlyph& glyph, float factor, int* width, int* height, float* left,
                               float* top) {
    // Curves are flattened into straight edges, 8 segments a quadratic and 12 a cubic, and filled
    // by scanline with four sample rows a pixel.
    std::vector<std::array<float, 4>> edges;  // x0, y0, x1, y1 in pixels
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    float cx = 0, cy = 0, sx = 0, sy = 0;
    auto lineTo = [&](float x, float y) {
        edges.push_back({cx, cy, x, y});
        cx = x, cy = y;
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    };
    for (const ViewerPathCommand& c : glyph.commands) {
        const float* p = c.points;
        switch (c.code) {
        case VIEWER_PATH_MOVE:
            // An open subpath is closed before the next one starts, as it is again after the last
            // command.
            if (cx != sx || cy != sy) lineTo(sx, sy);
            cx = sx = p[0] * factor, cy = sy = p[1] * factor;
            minX = std::min(minX, cx), maxX = std::max(maxX, cx), minY = std::min(minY, cy), maxY = std::max(maxY, cy);
            break;
        case VIEWER_PATH_LINE: lineTo(p[0] * factor, p[1] * factor); break;
        case VIEWER_PATH_QUAD: {
            const float x0 = cx, y0 = cy;
            for (int i = 1; i <= 8; ++i) {
                const float t = i / 8.0f, u = 1 - t;
                lineTo(u * u * x0 + 2 * u * t * p[0] * factor + t * t * p[2] * factor,
                       u * u * y0 + 2 * u * t * p[1] * factor + t * t * p[3] * factor);
            }
            break;
        }
        case VIEWER_PATH_CUBIC: {
            const float x0 = cx, y0 = cy;
            for (int i = 1; i <= 12; ++i) {
                const float t = i / 12.0f, u = 1 - t;
                lineTo(u * u * u * x0 + 3 * u * u * t * p[0] * factor + 3 * u * t * t * p[2] * factor +
                           t * t * t * p[4] * factor,
                       u * u * u * y0 + 3 * u * u * t * p[1] * factor + 3 * u * t * t * p[3] * factor +
                           t * t * t * p[5] * factor);
            }
            break;
        }
        case VIEWER_PATH_CLOSE: lineTo(sx, sy); break;
        default: break;
        }
    }
    if (cx != sx || cy != sy) lineTo(sx, sy);
    if (edges.empty() || maxX <= minX || maxY <= minY) return {};
    // One pixel of margin on each side: an outline spanning x 2.3 to 10.7 gives x0 = 1 and w = 11.
    const int x0 = int(std::floor(minX)) - 1, y0 = int(std::floor(minY)) - 1;
    const int w = int(std::ceil(maxX)) + 1 - x0, h = int(std::ceil(maxY)) + 1 - y0;
    // Reports the oversize before returning nothing, so outlineEntry can shrink the factor to fit;
    // a glyph with no edges leaves width and height untouched.
    if (w > kLargestImage || h > kLargestImage) *width = w, *height = h;
    if (w <= 0 || h <= 0 || w > kLargestImage || h > kLargestImage) return {};
    std::vector<float> cover(size_t(w) * size_t(h), 0);
    std::vector<std::pair<float, int>> crossings;
    for (int row = 0; row < h * 4; ++row) {
        // Samples sit at quarter-pixel centres: row 0 of a pixel at +0.125, row 3 at +0.875.
        const float y = float(y0) + (row + 0.5f) / 4;
        crossings.clear();
        for (const auto& e : edges) {
            // Half-open test, so an edge ending exactly at the sample row counts once and
            // horizontal edges never count.
            if ((e[1] <= y) == (e[3] <= y)) continue;
            const float t = (y - e[1]) / (e[3] - e[1]);
            // Downward edges add 1 and upward ones subtract 1; sorting by x lets the winding be
            // summed left to right.
            crossings.emplace_back(e[0] + t * (e[2] - e[0]), e[3] > e[1] ? 1 : -1);
        }
        std::sort(crossings.begin(), crossings.end());
        int winding = 0;
        for (size_t i = 0; i + 1 < crossings.size(); ++i) {
            winding += crossings[i].second;
            if (winding == 0) continue;
            // Cover [a, b) of this sample row, in 4 sub-columns a pixel.
            const float a = (crossings[i].first - float(x0)) * 4, b = (crossings[i + 1].first - float(x0)) * 4;
            // Sub-column n covers the span when its centre n + 0.5 lies in [a, b); ceil(a - 0.5)
            // is the first such n. Each of the 16 samples of a pixel adds 1/16.
            for (int sub = std::max(0, int(std::ceil(a - 0.5f))); sub < w * 4 && sub + 0.5f < b; ++sub)
                cover[size_t(row / 4) * size_t(w) + size_t(sub / 4)] += 1.0f / 16;
        }
    }
    std::vector<uint8_t> out(cover.size());
    for (size_t i = 0; i < cover.size(); ++i) out[i] = uint8_t(std::lround(std::min(cover[i], 1.0f) * 255));
    *width = w, *height = h, *left = float(x0), *top = float(y0);
    return out;
}

// Drops every cached cell and zeroes the texture; any vertices still queued against old cells must
// be drawn first, which is why the caller flushes before calling this.
void emptyAtlas() {
    g.entries.clear();
    g.packing.clear();
    std::vector<uint8_t> zeros(size_t(kAtlasSide) * kAtlasSide * 4, 0);
    const uint32_t previous = save_glBindTexture2D(g.atlas);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kAtlasSide, kAtlasSide, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
    save_glBindTexture2D(previous);
}

// Returns the cached cell, or rasterises and packs a new one; null only when the packer has no
// room, and that failure is not cached.
const AtlasEntry* outlineEntry(int font, uint32_t glyph, int pixels) {
    const auto key = std::make_tuple(font, glyph, pixels);
    auto found = g.entries.find(key);
    if (found != g.entries.end()) return &found->second;
    if (!g.atlas) {
        std::vector<uint8_t> zeros(size_t(kAtlasSide) * kAtlasSide * 4, 0);
        glGenTextures(1, &g.atlas);
        const uint32_t previous = save_glBindTexture2D(g.atlas);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kAtlasSide, kAtlasSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        save_glBindTexture2D(previous);
    }
    const ViewerFont& f = g.document->fonts[size_t(font)];
    AtlasEntry entry;
    int w = 0, h = 0;
    float left = 0, top = 0;
    float factor = float(pixels) / f.size;
    // factor converts font units to pixels, e.g. 32 pixels for a font of size 16 gives 2.
    auto coverage = rasterise(f.glyphs[glyph], factor, &w, &h, &left, &top);
    // Larger than an image may be: made at the size that fits, and drawn enlarged.
    for (int tries = 0; coverage.empty() && std::max(w, h) > kLargestImage && tries < 8; ++tries) {
        // Shrinks so the larger side lands near 1022, leaving room for the margin pixels; up to 8
        // retries in case rounding still overshoots.
        factor *= float(kLargestImage - 2) / float(std::max(w, h));
        w = h = 0;
        coverage = rasterise(f.glyphs[glyph], factor, &w, &h, &left, &top);
    }
    if (!coverage.empty()) {
        int x = 0, y = 0;
        if (!g.packing.place(w, h, &x, &y)) return nullptr;  // full: the caller empties it
        std::vector<uint8_t> cell(size_t(w) * size_t(h) * 4);
        // Coverage goes into all four channels, giving white at that coverage, premultiplied.
        for (size_t i = 0; i < coverage.size(); ++i) std::memset(&cell[i * 4], coverage[i], 4);  // white, premultiplied
        const uint32_t previous = save_glBindTexture2D(g.atlas);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, cell.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        save_glBindTexture2D(previous);
        entry = AtlasEntry{
            uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), left, top, float(pixels) / f.size / factor};
    }
    // A glyph that yields no coverage is stored with width 0 and draws nothing.
    return &g.entries.emplace(key, entry).first->second;
}

// Draws the queued triangles with the given texture and empties the list so it can be refilled.
void drawBatch(std::vector<TextVertex>& vertices, uint32_t texture, bool colour, uint32_t color, float opacity,
               float depth, const Mat23& matrix, uint32_t framebuffer) {
    drawTextVertices(vertices.data(), int(vertices.size()), texture, colour, color, opacity, depth, matrix,
                     framebuffer);
    vertices.clear();
}

// Two triangles, six vertices, sharing the (x0, y0) to (x1, y1) diagonal.
void quad(std::vector<TextVertex>& v, float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
    v.push_back({x0, y0, u0, v0});
    v.push_back({x1, y0, u1, v0});
    v.push_back({x1, y1, u1, v1});
    v.push_back({x0, y0, u0, v0});
    v.push_back({x0, y1, u0, v1});
    v.push_back({x1, y1, u1, v1});
}

}  // namespace

// Keeps the document pointer and pointers into its ligature lists, so the document must outlive
// all drawing. Resets every font's colour atlas slot to empty.
void webSetFonts(const ViewerDocument* document) {
    g.document = document;
    g.fontAtlases.assign(document->fonts.size(), State::Atlas{});
    g.tables.assign(document->fonts.size(), {});
    for (size_t k = 0; k < document->fonts.size(); ++k) {
        for (const ViewerLigature& l : document->fonts[k].ligatures)
            if (!l.codePoints.empty()) g.tables[k][l.codePoints[0]].push_back(&l);
        for (auto& [first, list] : g.tables[k])
            std::stable_sort(list.begin(), list.end(), [](const ViewerLigature* a, const ViewerLigature* b) {
                return a->codePoints.size() > b->codePoints.size();
            });
    }
}

// Takes the texture as the font's own and deletes any texture it replaces; an index outside the
// fonts is ignored.
void webSetFontAtlas(int k, uint32_t texture, int width, int height) {
    if (k < 0 || size_t(k) >= g.fontAtlases.size()) return;
    State::Atlas& atlas = g.fontAtlases[size_t(k)];
    if (atlas.texture) glDeleteTextures(1, &atlas.texture);
    atlas = State::Atlas{texture, width, height};
}

void drawWithCoreText(const char* text, const Mat23& model_matrix, const Mat23& projection, uint8_t alignment,
                      const Font* font, uint32_t color, float font_size, float width, float height, float opacity,
                      float depth, uint32_t framebuffer) {
    if (!text || !font || !g.document) return;
    // Pointer arithmetic into the runtime font table: its entry k + 1 is file font k.
    const int primary = int(font - g.document->doc.fonts_sb) - 1;  // runtime font k + 1 is the file's font k
    if (primary < 0 || size_t(primary) >= g.document->fonts.size()) return;
    const ViewerFont& main = g.document->fonts[size_t(primary)];
    // Written as !(x > 0) so NaN sizes are rejected as well.
    if (!(main.size > 0) || !(font_size > 0)) return;

    // Code points to glyphs: the layer's font first, then its fallbacks.
    const std::vector<uint32_t> cps = codePoints(text);
    std::vector<std::vector<Placed>> lines(1);
    for (size_t at = 0; at < cps.size();) {
        if (cps[at] == '\n') {
            lines.emplace_back();
            ++at;
            continue;
        }
        int chosen = -1;
        const ViewerLigature* l = match(primary, cps, at);
        if (l) chosen = primary;
        for (size_t i = 0; !l && i < main.fallbacks.size(); ++i)
            if ((l = match(main.fallbacks[i], cps, at))) chosen = main.fallbacks[i];
        // A code point with no glyph in the font or any fallback is skipped without leaving a gap.
        if (!l) {
            ++at;
            continue;
        }
        const ViewerFont& f = g.document->fonts[size_t(chosen)];
        lines.back().push_back(
            Placed{chosen, l->glyph, f.glyphs[l->glyph].advance * font_size / f.size, cps[at] == ' '});
        at += l->codePoints.size();
    }
    // Wrap at spaces within the width.
    std::vector<std::vector<Placed>> wrapped;
    for (auto& line : lines) {
        std::vector<Placed> current;
        float x = 0;
        size_t lastSpace = SIZE_MAX;
        for (const Placed& p : line) {
            // A glyph past the width breaks the line at its last space, the space itself dropped.
            // With width 100 and advances a 30, b 30, space 10, c 30, d 30: d reaches 130, so "ab"
            // ends the line and "cd" begins the next. A word with no space before it stays and
            // overflows.
            if (!p.space && x + p.advance > width + 0.01f && lastSpace != SIZE_MAX) {
                std::vector<Placed> rest(current.begin() + std::ptrdiff_t(lastSpace) + 1, current.end());
                current.resize(lastSpace);
                wrapped.push_back(std::move(current));
                current = std::move(rest);
                x = 0;
                for (const Placed& q : current) x += q.advance;
                lastSpace = SIZE_MAX;
            }
            if (p.space) lastSpace = current.size();
            current.push_back(p);
            x += p.advance;
        }
        wrapped.push_back(std::move(current));
    }

    const float s = mat23_get_scale(&model_matrix);
    // Glyphs are rasterised at their on-screen pixel size: scale 2 and size 13.5 give 27 pixels,
    // drawn at 13.5 / 27 = 0.5 units a pixel.
    const int pixels = std::max(1, int(std::ceil(s * font_size)));
    Mat23 M;
    mat23_multiply(&M, &projection, &model_matrix);
    std::vector<TextVertex> outline, colour;
    uint32_t colourTexture = 0;
    // Lines stack as the editor's layout stacks them: each one's baseline its tallest font's ascent below the
    // previous line's bottom, which lies its deepest descent and largest leading below that line's baseline (a line
    // with an emoji stands lower than one set in the main font alone); drawn on whole units.
    float bottom = 0;
    for (const auto& line : wrapped) {
        float ascent = 0, descent = 0, leading = 0;
        auto take = [&](const ViewerFont& f) {
            if (!(f.size > 0)) return;
            const float scale = font_size / f.size;
            ascent = std::max(ascent, f.ascent * scale);
            descent = std::max(descent, std::fabs(f.descent) * scale);
            leading = std::max(leading, f.leading * scale);
        };
        for (const Placed& p : line) take(g.document->fonts[size_t(p.font)]);
        if (line.empty()) take(main);
        const float lineBaseline = bottom + ascent;
        // Lines whose descent would fall more than 500 units below the layer's height end the
        // drawing.
        if (lineBaseline + descent > height + 500) break;
        bottom = lineBaseline + descent + leading;
        const float baseline = std::round(lineBaseline);
        float lineWidth = 0;
        for (const Placed& p : line) lineWidth += p.advance;
        // Alignment 1 is right, 2 is centred, any other value left.
        float x = alignment == 1 ? width - lineWidth : alignment == 2 ? (width - lineWidth) / 2 : 0;
        for (const Placed& p : line) {
            const ViewerFont& f = g.document->fonts[size_t(p.font)];
            const ViewerGlyph& glyph = f.glyphs[p.glyph];
            if (f.kind == VIEWER_FONT_OUTLINES) {
                const AtlasEntry* e = outlineEntry(p.font, p.glyph, pixels);
                // The atlas is full: what is queued is drawn, the atlas emptied, and the glyph
                // placed again in the empty atlas.
                if (!e) {
                    drawBatch(outline, g.atlas, false, color, opacity, depth, M, framebuffer);
                    emptyAtlas();
                    e = outlineEntry(p.font, p.glyph, pixels);
                }
                if (e && e->width) {
                    const float m = font_size / float(pixels) * e->enlarged;
                    const float side = kAtlasSide;
                    // The rasterised cell's top is y down from the baseline, so it is added here,
                    // unlike the colour glyphs below.
                    quad(outline, x + m * e->left, baseline + m * e->top, x + m * (e->left + e->width),
                         baseline + m * (e->top + e->height), e->x / side, e->y / side, (e->x + e->width) / side,
                         (e->y + e->height) / side);
                }
            } else if (f.kind == VIEWER_FONT_ATLAS && g.fontAtlases[size_t(p.font)].texture) {
                const State::Atlas& atlas = g.fontAtlases[size_t(p.font)];
                const uint32_t texture = atlas.texture;
                // A colour batch draws from one texture, so a glyph from another font's atlas
                // flushes the batch first.
                if (texture != colourTexture) {
                    drawBatch(colour, colourTexture, true, color, opacity, depth, M, framebuffer);
                    colourTexture = texture;
                }
                // The cell's corner is (left, top) from the pen, y up, in pixels of the font's size; u and v are
                // fractions of the atlas, width and height pixels.
                const float m = font_size / f.size;
                if (atlas.width > 0 && atlas.height > 0)
                    quad(colour, x + m * glyph.left, baseline - m * glyph.top, x + m * (glyph.left + glyph.width),
                         baseline - m * (glyph.top - glyph.height), glyph.u, glyph.v,
                         glyph.u + glyph.width / float(atlas.width), glyph.v + glyph.height / float(atlas.height));
            }
            x += p.advance;
        }
    }
    // Outline and colour batches are drawn separately, so where they overlap the order follows the
    // flushes, not the text.
    drawBatch(outline, g.atlas, false, color, opacity, depth, M, framebuffer);
    drawBatch(colour, colourTexture, true, color, opacity, depth, M, framebuffer);
}

}  // namespace fm
