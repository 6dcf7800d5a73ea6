#pragma once
// The web page's text: drawn from the prepared glyphs of the viewer binary (WebText.cpp), with the same entry
// point as the desktop's glyph cache.
#include <cstdint>

#include "engine/util/Geometry.h"

namespace fm {

struct Font;

void drawWithCoreText(const char* text, const Mat23& model_matrix, const Mat23& projection, uint8_t alignment,
                      const Font* font, uint32_t color, float font_size, float width, float height, float opacity,
                      float depth, uint32_t framebuffer);

}  // namespace fm
