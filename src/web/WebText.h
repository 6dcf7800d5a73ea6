#pragma once
// Text on the web page, from the prepared glyphs of the viewer binary: each text is mapped to glyphs through the
// fonts' code point tables (the layer's font, then its fallbacks), laid out in lines that wrap at spaces within the
// layer's width, and drawn as quads with the renderer's text program. Outline glyphs are rasterised once per pixel
// size into an atlas; colour glyphs come from the font's own atlas picture, which the page decodes.
#include <cstdint>

namespace fm {

struct ViewerDocument;

// The document whose fonts the text layers use (font k + 1 of the runtime is the file's font k).
void webSetFonts(const ViewerDocument* document);
// The texture of the file's font k's colour atlas, of the size given.
void webSetFontAtlas(int k, uint32_t texture, int width, int height);
// Uploads straight RGBA pixels (rows top first) as a premultiplied texture; the pixels are changed.
uint32_t webUploadTexture(int width, int height, uint8_t* rgba);

}  // namespace fm
