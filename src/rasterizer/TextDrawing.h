#pragma once
// Text layers for the rasterizer: the layer's text in its font family at its font size (the system font when the
// family is missing), wrapped at the layer's width with its alignment, in its text colour (the background colour),
// from the top of the layer and cut at its bottom, without font smoothing.
#include <cairo.h>

namespace fm {

class FMLayer;

class TextDrawing {
public:
    TextDrawing();
    ~TextDrawing();
    TextDrawing(const TextDrawing&) = delete;
    TextDrawing& operator=(const TextDrawing&) = delete;

    // Draws the text layer in its own coordinates at `alpha`.
    void draw(cairo_t* cr, const FMLayer& layer, double alpha);
};

}  // namespace fm
