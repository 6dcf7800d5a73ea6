#pragma once
// Text layers as the renderer draws them. The desktop program draws them through the glyph cache
// (GlyphCache.cpp), the web page from the viewer binary's prepared glyphs (src/web/WebText.cpp).
#include <cstdint>

#include "util/Geometry.h"

namespace fm {

struct Font;

// `text` UTF-8 (null draws nothing); `model_matrix` layer coordinates to target pixels;
// `projection` target pixels to clip space; `alignment` 0 left, 1 right, 2 centre, 3 justified;
// `color` packed RGBA; `depth` 0..1; `framebuffer` the target.
void drawWithCoreText(const char* text, const Mat23& model_matrix, const Mat23& projection, uint8_t alignment,
                      const Font* font, uint32_t color, float font_size, float width, float height, float opacity,
                      float depth, uint32_t framebuffer);

}  // namespace fm
