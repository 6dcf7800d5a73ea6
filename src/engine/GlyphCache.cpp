// Text drawing through the glyph atlas, and the layout caches.
#include "engine/GlyphCache.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "engine/GLMatrix.h"
#include "engine/Render.h"
#include "engine/RuntimeDocument.h"
#include "platform/foundation/RecencyList.h"
#include "platform/text/TextLayout.h"
#include "util/Allocator.h"
#include "util/Assert.h"
#include "util/Hash.h"
#include "util/Map.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {


struct GlyphCache {
    Pool entries;
    Map lookup;
    uint32_t atlas_texture;
    uint16_t atlas_size;     // of the current atlas (0 before it is made)
    uint16_t wanted_size = kGlyphAtlasSize;
    uint16_t shelf_x = 1, shelf_y = 1, lowest_free_y = 0;
    uint32_t entry_count, empty_count, draw_count;
};

GlyphCache g_glyph_cache;
std::recursive_mutex g_text_lock;  // one text drawing at a time (the caches and the atlas)

// Least-recently-used cache of at most 1,024 values by key (a screen may well hold several hundred texts; fewer
// entries than it draws would lay every one out again each frame): the frames.
template <class V>
class LayoutCache {
public:
    V* find(const std::string& key) {
        auto it = entries_.use(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    V* insert(const std::string& key, V value) {
        auto [it, added] = entries_.emplace(key, std::move(value));
        if (!added) it->second = std::move(value);
        if (entries_.size() > kCapacity) entries_.erase(std::prev(entries_.end()));
        return &it->second;
    }

private:
    static constexpr size_t kCapacity = 1024;
    RecencyList<std::string, V> entries_;
};

LayoutCache<std::shared_ptr<const TextLayout>> g_frames;

// The part of a text that is laid out (platform/text's laidOutPart), read no further than that.
std::string_view laid_out_text(const char* text) {
    return laidOutPart(std::string_view(text, strnlen(text, mostLaidOutTextBytes() + 4)));
}

TextAlignment alignment_for(uint8_t alignment) {
    switch (alignment) {
        case 1: return TextAlignment::Right;
        case 2: return TextAlignment::Centre;
        case 3: return TextAlignment::Justified;
        default: return TextAlignment::Left;
    }
}

// The text shaped in the font: platform/text keeps the texts it shaped last, for the canvas, the thumbnail and
// every frame here, so a text the canvas shows is not shaped again for the preview (the alignment plays no part).
ShapedTextRef create_framesetter(const char* font_name, uint8_t alignment, const char* text, float font_size) {
    return shapeText(laid_out_text(text), TextFont::forTextLayer(font_name ? font_name : "", font_size));
}

// The lines of the text in (0, 0, width, height + 500): text that does not fit the box still shows
// below it.
const std::shared_ptr<const TextLayout>& create_frame(const char* font_name, uint8_t alignment, const char* text,
                                                     float font_size, float width, float height) {
    const std::string_view laid_out = laid_out_text(text);
    std::string key = font_name ? font_name : "";
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(&font_size), sizeof font_size);
    key.push_back(char(alignment));
    key.append(reinterpret_cast<const char*>(&width), sizeof width);
    key.append(reinterpret_cast<const char*>(&height), sizeof height);
    key.append(laid_out);
    if (auto* found = g_frames.find(key)) return *found;
    const ShapedTextRef shaped = create_framesetter(font_name, alignment, text, font_size);
    auto layout = std::make_shared<const TextLayout>(
        layoutText(*shaped, width, alignment_for(alignment), double(height) + 500));
    return *g_frames.insert(key, std::move(layout));
}

void make_atlas() {
    GlyphCache& c = g_glyph_cache;
    FM_ASSERT(!c.atlas_texture && "!buffer->texture");
    c.atlas_size = c.wanted_size;
    glGenTextures(1, &c.atlas_texture);
    const uint32_t previous = save_glBindTexture2D(c.atlas_texture);
    std::vector<uint8_t> zeros(size_t(c.atlas_size) * c.atlas_size * 4, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, c.atlas_size, c.atlas_size, 0, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    save_glBindTexture2D(previous);
}

GlyphCacheEntry* addGlyphCacheEntry(uint32_t hash, const GlyphCacheEntry& entry) {
    GlyphCache& c = g_glyph_cache;
    if (!pool_is_initialized(&c.entries)) pool_init(&c.entries, sizeof(GlyphCacheEntry), malloc_allocator());
    auto* stored = static_cast<GlyphCacheEntry*>(pool_alloc(&c.entries));
    if (!stored) engine_out_of_memory("glyph cache out of memory");
    *stored = entry;
    stored->next = map_put_ptr(&c.lookup, reinterpret_cast<void*>(uintptr_t(hash)), stored);
    c.entry_count++;
    return stored;
}

void addGlyphEntryToDrawBuffer(TextVertex*& vertices, const GlyphCacheEntry* entry, float pen_x, float pen_y,
                               float font_size) {
    if (entry->width == 0 || entry->height == 0) return;
    const float p = float(entry->flags & 0x7FFF);
    const float m = font_size / p;
    const float x0 = pen_x - m * entry->left, y0 = pen_y - m * float(entry->top);
    const float x1 = x0 + m * entry->width, y1 = y0 + m * entry->height;
    const float size = g_glyph_cache.atlas_size;
    const float u0 = entry->x / size, v0 = entry->y / size;
    const float u1 = (entry->x + entry->width) / size, v1 = (entry->y + entry->height) / size;
    TextVertex* v = sb_add(vertices, 6);
    v[0] = {x0, y0, u0, v0};
    v[1] = {x1, y0, u1, v0};
    v[2] = {x1, y1, u1, v1};
    v[3] = {x0, y0, u0, v0};
    v[4] = {x0, y1, u0, v1};
    v[5] = {x1, y1, u1, v1};
}

void _draw_bitmap_vbo(bool color_glyphs, uint32_t color, TextVertex*& vertices, uint32_t framebuffer, float opacity,
                      float depth, const Mat23& matrix) {
    if (sb_count(vertices) == 0) return;
    FM_ASSERT(g_glyph_cache.atlas_texture && "g_glyph_cache.offscreenBuffer.texture");
    drawTextVertices(vertices, sb_count(vertices), g_glyph_cache.atlas_texture, color_glyphs, color, opacity, depth,
                     matrix, framebuffer);
    sb_set_count(vertices, 0);
    g_glyph_cache.draw_count++;
}

}  // namespace

uint32_t glyphHash(const FontFace* font, uint32_t glyph, uint32_t pixel_size) {
    const uint64_t reference = uint64_t(reinterpret_cast<uintptr_t>(font));
    const uint32_t words[4] = {uint32_t(reference >> 32), uint32_t(reference), glyph, pixel_size};
    return MurmurHash3_x86_32(words, sizeof words, 0);
}

bool glyphCacheInsertionPosition(uint16_t width, uint16_t height, uint16_t position[2]) {
    GlyphCache& c = g_glyph_cache;
    const uint32_t size = c.atlas_size;
    if (width > size || height > size) {
        std::printf("Error: Glyph size (%ix%i) larger than atlas (%ix%i)\n", int(width), int(height), int(size),
                    int(size));
        return false;
    }
    if (uint32_t(c.shelf_x) + width > size) {  // a new shelf
        c.shelf_x = 1;
        c.shelf_y = uint16_t(c.lowest_free_y + 1);
    }
    if (uint32_t(c.shelf_y) + height > size) return false;  // the atlas is full
    position[0] = c.shelf_x;
    position[1] = c.shelf_y;
    if (c.shelf_y + height > c.lowest_free_y) c.lowest_free_y = uint16_t(c.shelf_y + height);
    c.shelf_x = uint16_t(std::min<uint32_t>(uint32_t(c.shelf_x) + width + 1, 0xFFFF));
    return true;
}

void emptyGlyphCache() {
    GlyphCache& c = g_glyph_cache;
    map_remove_all(&c.lookup);
    if (pool_is_initialized(&c.entries)) pool_free_all(&c.entries);
    c.shelf_x = 1;
    c.shelf_y = 1;
    c.lowest_free_y = 0;
    c.entry_count = 0;
    c.empty_count++;
    if (c.atlas_texture) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        if (epoxy_gl_version() >= 44) {
            glClearTexImage(c.atlas_texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
        } else {
            std::vector<uint8_t> zeros(size_t(c.atlas_size) * c.atlas_size * 4, 0);
            const uint32_t previous = save_glBindTexture2D(c.atlas_texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c.atlas_size, c.atlas_size, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
            save_glBindTexture2D(previous);
        }
    }
}

const GlyphCacheEntry* glyph_info(const TextFontRef& font, uint32_t glyph, float scale) {
    GlyphCache& c = g_glyph_cache;
    if (!c.atlas_texture) make_atlas();
    double pixels = std::ceil(double(scale) * font->pointSize());
    if (!(pixels >= 1)) pixels = 1;
    const uint32_t p = uint32_t(std::min(pixels, double(0x7FFF)));
    const uint32_t hash = glyphHash(font->face(), glyph, p);
    for (auto* e = map_get_ptr<GlyphCacheEntry>(&c.lookup, reinterpret_cast<void*>(uintptr_t(hash))); e; e = e->next)
        if (e->font == font->face() && e->glyph == glyph && (e->flags & 0x7FFF) == p) return e;

    GlyphCacheEntry entry{};
    entry.font = font->face();
    entry.glyph = uint16_t(glyph);
    const GlyphImage image = font->rasterizeGlyph(glyph, double(p));
    entry.flags = uint16_t(p | (image.color ? kGlyphFlagNoOutline : 0));
    if (!image.empty()) {
        // One transparent pixel around the glyph's pixels, and one more of gap inside the cell.
        const uint32_t w = uint32_t(image.width) + 2, h = uint32_t(image.height) + 2;
        const uint32_t cw = w + 2, ch = h + 2;
        uint16_t position[2];
        if (cw > 0xFFFF || ch > 0xFFFF || !glyphCacheInsertionPosition(uint16_t(cw), uint16_t(ch), position))
            return nullptr;
        std::vector<uint8_t> cell(size_t(cw) * ch * 4, 0);
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                uint8_t* out = &cell[((size_t(y) + 2) * cw + size_t(x) + 2) * 4];
                if (image.color) {
                    std::memcpy(out, &image.pixels[(size_t(y) * image.width + x) * 4], 4);
                } else {
                    std::memset(out, image.pixels[size_t(y) * image.width + x], 4);  // white, premultiplied
                }
            }
        const uint32_t previous = save_glBindTexture2D(c.atlas_texture);
        GLint alignment = 4;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, position[0], position[1], GLsizei(cw), GLsizei(ch), GL_RGBA, GL_UNSIGNED_BYTE,
                        cell.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        save_glBindTexture2D(previous);
        entry.x = position[0];
        entry.y = position[1];
        entry.width = uint16_t(cw);
        entry.height = uint16_t(ch);
        entry.left = float(2 - image.left);  // the cell starts two pixels left of the glyph's pixels
        entry.top = image.top + 2;
    }
    return addGlyphCacheEntry(hash, entry);
}

void drawWithCoreText(const char* text, const Mat23& model_matrix, const Mat23& projection, uint8_t alignment,
                      const Font* font, uint32_t color, float font_size, float width, float height, float opacity,
                      float depth, uint32_t framebuffer) {
    if (!text) return;
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    TextVertex* vertices = nullptr;
    sb_reserve_more(vertices, 6 * int(std::min<size_t>(std::strlen(text), 1u << 20)) + 6);
    Mat23 M;
    mat23_multiply(&M, &projection, &model_matrix);
    if (!g_glyph_cache.atlas_texture) make_atlas();

    const TextLayout& frame = *create_frame(font ? font->name : "", alignment, text, font_size, width, height);
    if (frame.lines.empty()) {
        sb_free(vertices);
        return;
    }
    const float s = mat23_get_scale(&model_matrix);
    bool colour_batch = false;
    for (const TextLine& line : frame.lines) {
        const float baseline = float(std::round(line.baseline));
        for (const TextRun& run : line.runs)
            for (const LaidOutGlyph& g : run.glyphs) {
                const GlyphCacheEntry* entry = glyph_info(run.font, g.glyph, s);
                if (!entry) {
                    _draw_bitmap_vbo(colour_batch, color, vertices, framebuffer, opacity, depth, M);
                    emptyGlyphCache();
                    entry = glyph_info(run.font, g.glyph, s);
                    if (!entry) continue;  // bigger than the whole atlas
                }
                if (entry->width == 0 || entry->height == 0) continue;
                const bool colour = (entry->flags & kGlyphFlagNoOutline) != 0;
                if (colour != colour_batch) {
                    _draw_bitmap_vbo(colour_batch, color, vertices, framebuffer, opacity, depth, M);
                    colour_batch = colour;
                }
                addGlyphEntryToDrawBuffer(vertices, entry, float(line.x + g.x), baseline + float(g.y), font_size);
            }
    }
    _draw_bitmap_vbo(colour_batch, color, vertices, framebuffer, opacity, depth, M);
    sb_free(vertices);
}

std::shared_ptr<const TextLayout> text_layout(const char* text, uint8_t alignment, const Font* font, float font_size,
                                              float width, float height) {
    if (!text) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    return create_frame(font ? font->name : "", alignment, text, font_size, width, height);
}

void glyph_cache_set_atlas_size(uint16_t size) {
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    GlyphCache& c = g_glyph_cache;
    c.wanted_size = size;
    emptyGlyphCache();
    if (c.atlas_texture) glDeleteTextures(1, &c.atlas_texture);
    c.atlas_texture = 0;
    c.atlas_size = 0;
}

uint32_t glyph_cache_atlas_texture() { return g_glyph_cache.atlas_texture; }
uint32_t glyph_cache_entry_count() { return g_glyph_cache.entry_count; }
uint32_t glyph_cache_empty_count() { return g_glyph_cache.empty_count; }
uint32_t glyph_cache_draw_count() { return g_glyph_cache.draw_count; }

}  // namespace fm
