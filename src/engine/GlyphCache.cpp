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
#include "platform/foundation/Digest.h"
#include "platform/foundation/RecencyList.h"
#include "platform/graphics/ShelfPacking.h"
#include "platform/text/TextLayout.h"
#include "util/Allocator.h"
#include "util/Assert.h"
#include "util/Hash.h"
#include "util/Map.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// Cells start a pixel in from the atlas's left and top edges, a pixel apart.
constexpr ShelfSpacing kAtlasSpacing{1, 1, 0, 0};

struct GlyphCache {
    Pool entries;
    Map lookup;
    uint32_t atlas_texture;
    uint16_t atlas_size;  // of the current atlas (0 before it is made)
    uint16_t wanted_size = kGlyphAtlasSize;
    ShelfPacker packing;  // the next free x on the shelf, the shelf's y, the lowest free y
    uint32_t entry_count, empty_count, draw_count;
};

GlyphCache g_glyph_cache;
std::recursive_mutex g_text_lock;  // one text drawing at a time (the caches and the atlas)

// The frames: the lines of a text in a box, least recently used out past 1,024 of them (a screen may well hold several
// hundred texts; fewer entries than it draws would lay every one out again each frame) or 32 MiB of lines. An entry
// is keyed by font, size, alignment, box and the text's length and hash, and holds no text: it refers, weakly, to the
// shaped text its lines were made from (platform/text keeps that, with the text), and answers only a text that is
// byte for byte that one's. A hash two texts share, or a shaped text let go, is a miss, never the wrong lines.
struct FrameKey {
    std::string font_name;
    uint32_t font_size, width, height;  // the floats' bits
    uint8_t alignment;
    size_t length, hash;  // of the text laid out
    bool operator==(const FrameKey&) const = default;
};

struct FrameKeyHash {
    size_t operator()(const FrameKey& k) const {
        Digest d;
        d.add(uint64_t(std::hash<std::string>()(k.font_name))).add(uint64_t(k.font_size)).add(uint64_t(k.width));
        d.add(uint64_t(k.height)).add(uint64_t(k.alignment)).add(uint64_t(k.length)).add(uint64_t(k.hash));
        return size_t(d.value());
    }
};

uint32_t bits_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

class FrameCache {
public:
    using LayoutRef = std::shared_ptr<const TextLayout>;

    // The lines kept for `key` if they were made of `text`; else null (and what was kept under the key goes).
    const LayoutRef* find(const FrameKey& key, std::string_view text) {
        auto it = entries_.use(key);
        if (it == entries_.end()) return nullptr;
        const ShapedTextRef shaped = it->second.shaped.lock();
        if (shaped && shapedTextUTF8(*shaped) == text) return &it->second.layout;
        remove(it);
        return nullptr;
    }
    const LayoutRef& insert(const FrameKey& key, const ShapedTextRef& shaped, LayoutRef layout) {
        if (auto it = entries_.find(key); it != entries_.end()) remove(it);
        const size_t bytes = textLayoutFootprint(*layout) + key.font_name.capacity() + kEntryOverhead;
        auto it = entries_.emplace(key, Frame{shaped, std::move(layout), bytes}).first;
        bytes_ += bytes;
        while (entries_.size() > 1 && (entries_.size() > kMostTextFrames || bytes_ > kMostTextFrameBytes))
            remove(std::prev(entries_.end()));
        return it->second.layout;
    }
    size_t bytes() const { return bytes_; }
    size_t count() const { return entries_.size(); }

private:
    // Besides the lines: the list's and the index's nodes, the key, the shaped text's block a weak reference holds.
    static constexpr size_t kEntryOverhead = 512;
    struct Frame {
        std::weak_ptr<const ShapedText> shaped;
        LayoutRef layout;
        size_t bytes;
    };
    using Entries = RecencyList<FrameKey, Frame, FrameKeyHash>;
    void remove(Entries::iterator it) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    Entries entries_;
    size_t bytes_ = 0;
};

FrameCache g_frames;
bool g_frame_hashes_alike = false;  // for tests

// The long texts laid out last, by where their bytes are and how many there are, with what they were shaped into: a
// text layer's text stays in one place from one frame to the next (the runtime document's string table), so its
// frames and its shaping are found by the hash its shaped text holds instead of hashing it again each frame. A place
// may hold another text later: a text is taken for the one remembered there only when it has its bytes.
class RememberedTexts {
public:
    static constexpr size_t kShortest = 1024;  // shorter texts are hashed at once
    // The text shaped from the bytes `text` holds, remembered at that place; empty when none is.
    SharedText find(const char* text, std::string_view bytes) const {
        for (const Entry& e : entries_)
            if (e.text == text && e.length == bytes.size())
                if (const ShapedTextRef shaped = e.shaped.lock(); shaped && shapedTextUTF8(*shaped) == bytes)
                    return shapedTextShared(*shaped);
        return {};
    }
    void remember(const char* text, size_t length, const ShapedTextRef& shaped) {
        for (Entry& e : entries_)
            if (e.text == text && e.length == length) {
                e.shaped = shaped;
                return;
            }
        entries_[next_] = Entry{text, length, shaped};
        next_ = (next_ + 1) % std::size(entries_);
    }

private:
    struct Entry {
        const char* text = nullptr;
        size_t length = 0;
        std::weak_ptr<const ShapedText> shaped;
    };
    Entry entries_[32];
    size_t next_ = 0;
};
RememberedTexts g_remembered;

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
// every frame here, so a text the canvas shows is not shaped again for the preview (the alignment plays no part);
// its paragraphs are shaped as far as a frame reaches.
ShapedTextRef create_framesetter(const char* font_name, uint8_t alignment, std::string_view text, float font_size) {
    return shapeText(text, TextFont::forTextLayer(font_name ? font_name : "", font_size));
}
ShapedTextRef create_framesetter(const char* font_name, uint8_t alignment, const SharedText& text, float font_size) {
    return shapeText(text, TextFont::forTextLayer(font_name ? font_name : "", font_size));
}

// The lines of the text in (0, 0, width, height + 500): text that does not fit the box still shows
// below it. `*text_hash` (when given): the hash of the text laid out.
const std::shared_ptr<const TextLayout>& create_frame(const char* font_name, uint8_t alignment, const char* text,
                                                      float font_size, float width, float height,
                                                      size_t* text_hash = nullptr) {
    const std::string_view laid_out = laid_out_text(text);
    const SharedText remembered = laid_out.size() >= RememberedTexts::kShortest ? g_remembered.find(text, laid_out)
                                                                                : SharedText();
    const size_t hash = remembered.empty() ? textHash(laid_out) : remembered.hash();
    if (text_hash) *text_hash = hash;
    FrameKey key{font_name ? font_name : "",
                 bits_of(font_size),
                 bits_of(width),
                 bits_of(height),
                 alignment,
                 laid_out.size(),
                 hash};
    if (g_frame_hashes_alike) key.hash = 0;
    if (auto* found = g_frames.find(key, laid_out)) return *found;
    const ShapedTextRef shaped = remembered.empty() ? create_framesetter(font_name, alignment, laid_out, font_size)
                                                    : create_framesetter(font_name, alignment, remembered, font_size);
    if (laid_out.size() >= RememberedTexts::kShortest) g_remembered.remember(text, laid_out.size(), shaped);
    auto layout = std::make_shared<const TextLayout>(
        layoutText(*shaped, width, alignment_for(alignment), double(height) + 500));
    return g_frames.insert(key, shaped, std::move(layout));
}

void make_atlas() {
    GlyphCache& c = g_glyph_cache;
    FM_ASSERT(!c.atlas_texture && "!buffer->texture");
    c.atlas_size = c.wanted_size;
    c.packing = ShelfPacker(c.atlas_size, c.atlas_size, kAtlasSpacing);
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
    int x = 0, y = 0;
    if (!c.packing.place(width, height, &x, &y)) return false;  // the atlas is full
    position[0] = uint16_t(x);
    position[1] = uint16_t(y);
    return true;
}

void emptyGlyphCache() {
    GlyphCache& c = g_glyph_cache;
    map_remove_all(&c.lookup);
    if (pool_is_initialized(&c.entries)) pool_free_all(&c.entries);
    c.packing.clear();
    c.entry_count = 0;
    c.empty_count++;
    if (c.atlas_texture) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        if (epoxy_gl_version() >= 44) {
            glClearTexImage(c.atlas_texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
        } else {
            std::vector<uint8_t> zeros(size_t(c.atlas_size) * c.atlas_size * 4, 0);
            const uint32_t previous = save_glBindTexture2D(c.atlas_texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, c.atlas_size, c.atlas_size, GL_RGBA, GL_UNSIGNED_BYTE,
                            zeros.data());
            save_glBindTexture2D(previous);
        }
    }
}

namespace {

// platform/text rasterises glyphs up to this many pixels to the em.
constexpr uint32_t kLargestRasterPixels = 4096;

// The pixel size, below `p`, at which a glyph whose cell is `width` x `height` at `p` (its image and the 4 pixels
// around it) has a cell that fits in half the atlas's side.
uint32_t pixel_size_fitting(uint32_t p, double width, double height) {
    const double room = double(g_glyph_cache.atlas_size) / 2 - 6;  // two pixels to spare for rounding
    const double image = std::max(std::max(width, height) - 4, 1.0);
    const double fitting = std::floor(double(p) * std::max(room, 1.0) / image);
    return uint32_t(std::clamp(fitting, 1.0, double(p) - 1));
}

// The entry of the glyph at `p` pixels to the em. A glyph whose cell at `p` would not fit in the atlas (or that
// platform/text would not rasterise at `p`) is drawn from its image at the size whose cell fits in half of it, scaled:
// the entry of that size.
const GlyphCacheEntry* glyph_at_pixel_size(const TextFontRef& font, uint32_t glyph, uint32_t p) {
    GlyphCache& c = g_glyph_cache;
    const uint32_t hash = glyphHash(font->face(), glyph, p);
    for (auto* e = map_get_ptr<GlyphCacheEntry>(&c.lookup, reinterpret_cast<void*>(uintptr_t(hash))); e; e = e->next)
        if (e->font == font->face() && e->glyph == glyph && (e->flags & 0x7FFF) == p) return e;
    if (p > kLargestRasterPixels) return glyph_at_pixel_size(font, glyph, kLargestRasterPixels);
    // Its image at `p` holds at least its ink: a cell that large would not fit, so it is not made.
    const GlyphRect ink = font->glyphBounds(glyph);
    const double inkScale = double(p) / font->pointSize();
    const double inkWidth = std::ceil(ink.width * inkScale) + 4, inkHeight = std::ceil(ink.height * inkScale) + 4;
    if (p > 1 && !ink.empty() && !c.packing.fitsEmpty(int64_t(inkWidth), int64_t(inkHeight)))
        return glyph_at_pixel_size(font, glyph, pixel_size_fitting(p, inkWidth, inkHeight));

    GlyphCacheEntry entry{};
    entry.font = font->face();
    entry.glyph = uint16_t(glyph);
    const GlyphImage image = font->rasterizeGlyph(glyph, double(p));
    entry.flags = uint16_t(p | (image.color ? kGlyphFlagNoOutline : 0));
    if (!image.empty()) {
        // One transparent pixel around the glyph's pixels, and one more of gap inside the cell.
        const uint32_t w = uint32_t(image.width) + 2, h = uint32_t(image.height) + 2;
        const uint32_t cw = w + 2, ch = h + 2;
        if (p > 1 && !c.packing.fitsEmpty(cw, ch))
            return glyph_at_pixel_size(font, glyph, pixel_size_fitting(p, cw, ch));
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

}  // namespace

const GlyphCacheEntry* glyph_info(const TextFontRef& font, uint32_t glyph, float scale) {
    if (!g_glyph_cache.atlas_texture) make_atlas();
    double pixels = std::ceil(double(scale) * font->pointSize());
    if (!(pixels >= 1)) pixels = 1;
    return glyph_at_pixel_size(font, glyph, uint32_t(std::min(pixels, double(0x7FFF))));
}

void drawWithCoreText(const char* text, const Mat23& model_matrix, const Mat23& projection, uint8_t alignment,
                      const Font* font, uint32_t color, float font_size, float width, float height, float opacity,
                      float depth, uint32_t framebuffer) {
    if (!text) return;
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    Mat23 M;
    mat23_multiply(&M, &projection, &model_matrix);
    if (!g_glyph_cache.atlas_texture) make_atlas();

    const std::shared_ptr<const TextLayout> laid_out = create_frame(font ? font->name : "", alignment, text, font_size,
                                                                    width, height);
    const TextLayout& frame = *laid_out;
    if (frame.lines.empty()) return;
    // Room for the glyphs the frame shows (not for the whole text, which may be far longer).
    size_t glyph_count = 0;
    for (const TextLine& line : frame.lines)
        for (const TextRun& run : line.runs) glyph_count += run.glyphs.size();
    TextVertex* vertices = nullptr;
    sb_reserve_more(vertices, 6 * int(std::min<size_t>(glyph_count, 1u << 22)) + 6);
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
                                              float width, float height, size_t* text_hash) {
    if (!text) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    return create_frame(font ? font->name : "", alignment, text, font_size, width, height, text_hash);
}

void releaseGlyphAtlas() {
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    GlyphCache& c = g_glyph_cache;
    emptyGlyphCache();
    if (c.atlas_texture) glDeleteTextures(1, &c.atlas_texture);
    c.atlas_texture = 0;
    c.atlas_size = 0;
}

void glyph_cache_set_atlas_size(uint16_t size) {
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    g_glyph_cache.wanted_size = size;
    releaseGlyphAtlas();
}

uint32_t glyph_cache_atlas_texture() { return g_glyph_cache.atlas_texture; }
uint32_t glyph_cache_entry_count() { return g_glyph_cache.entry_count; }
uint32_t glyph_cache_empty_count() { return g_glyph_cache.empty_count; }
uint32_t glyph_cache_draw_count() { return g_glyph_cache.draw_count; }

size_t text_frame_count() {
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    return g_frames.count();
}

void text_frame_hashes_alike(bool alike) {
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    g_frame_hashes_alike = alike;
}

size_t text_frame_bytes() {
    std::lock_guard<std::recursive_mutex> lock(g_text_lock);
    return g_frames.bytes();
}

}  // namespace fm
