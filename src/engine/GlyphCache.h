#pragma once
// Text layers drawn as textured quads from a glyph atlas (`drawWithCoreText`, TextDrawing.h): every glyph is
// rasterised once per face, glyph and pixel size into one RGBA atlas texture (shelf packing), and whole-atlas
// eviction empties it when it is full. The shaped texts are platform/text's (shapeText: the texts shaped last, for
// every user of them); the wrapped lines (the frames) are cached here by font name, size, alignment, box and text, at
// most kMostTextFrames of them and kMostTextFrameBytes of lines, holding no text (see GlyphCache.cpp). A long text
// drawn from the same place as in the frames before is found by the hash its shaped text holds, not hashed again.
//
// Needs the shared GL context, or one that shares its objects, current; one rendering at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/TextDrawing.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "util/Geometry.h"

namespace fm {

struct Font;
struct FontFace;

inline constexpr uint16_t kGlyphAtlasSize = 2048;
inline constexpr size_t kMostTextFrames = 1024;
inline constexpr size_t kMostTextFrameBytes = size_t(32) << 20;
inline constexpr uint16_t kGlyphFlagNoOutline = 0x8000;  // a bitmap or colour glyph

struct GlyphCacheEntry {
    GlyphCacheEntry* next;  // the older entry with the same hash
    const FontFace* font;
    uint16_t glyph;
    float left;   // the cell's horizontal offset from the pen, atlas pixels (the pen is at -left)
    int32_t top;  // the cell's top above the baseline, atlas pixels
    uint16_t x, y;
    uint16_t width, height;  // 0 for a glyph without pixels
    uint16_t flags;          // bits 0-14 the pixel size, bit 15 kGlyphFlagNoOutline
};
static_assert(sizeof(GlyphCacheEntry) == 40, "GlyphCacheEntry is 40 bytes");

// The lines drawWithCoreText lays the text out in (cached alike); null for null text. `*text_hash` (when given): the
// hash of the text laid out (textHash), for whoever keys what it draws by it.
std::shared_ptr<const TextLayout> text_layout(const char* text, uint8_t alignment, const Font* font, float font_size,
                                              float width, float height, size_t* text_hash = nullptr);

// The atlas entry of a glyph of `font` drawn at `scale` pixels a point; null when the atlas has no room.
const GlyphCacheEntry* glyph_info(const TextFontRef& font, uint32_t glyph, float scale);
uint32_t glyphHash(const FontFace* font, uint32_t glyph, uint32_t pixel_size);
bool glyphCacheInsertionPosition(uint16_t width, uint16_t height, uint16_t position[2]);
void emptyGlyphCache();
// Lets the atlas go with its texture (made again when a glyph is next drawn): the end of the program, short of
// memory. Needs the shared GL context current.
void releaseGlyphAtlas();

// For tests: the atlas side used from now on (the atlas is made again at that size).
void glyph_cache_set_atlas_size(uint16_t size);
uint32_t glyph_cache_atlas_texture();
uint32_t glyph_cache_entry_count();
uint32_t glyph_cache_empty_count();  // how often the cache was emptied
uint32_t glyph_cache_draw_count();   // glyph batches drawn
// For tests: the frames kept, and the bytes they hold.
size_t text_frame_count();
size_t text_frame_bytes();
// For tests: every text's hash taken as the same (texts of one length in one box then share a key).
void text_frame_hashes_alike(bool alike);

}  // namespace fm
