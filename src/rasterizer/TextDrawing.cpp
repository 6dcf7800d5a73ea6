#include "rasterizer/TextDrawing.h"

#include "model/FMLayer.h"

namespace fm {

TextDrawing::TextDrawing() = default;
TextDrawing::~TextDrawing() = default;

void TextDrawing::draw(cairo_t*, const FMLayer&, double) {}

}  // namespace fm
