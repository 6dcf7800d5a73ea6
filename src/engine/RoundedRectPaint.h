#pragma once
// A rounded rectangle on whole device axes (no turn), filled and bordered straight into premultiplied 32-bit pixel
// words (cairo's ARGB32 words), without a path: each row's coverage comes from the shape's left and right ends on
// 15 sample lines a pixel, as cairo's scan converter takes them, with the corners' arcs exact. A fill is the
// rectangle's coverage; a border is the band between it and the rectangle drawn in by the border's width (filled
// even-odd, as the layer program draws it), laid over the fill.
#include <cstddef>
#include <cstdint>

namespace fm {

// A rounded rectangle in device pixels: its edges and its corners' radii across and down (an ellipse's quarter
// where the two differ).
struct RoundedBox {
    double left = 0, top = 0, right = 0, bottom = 0;
    double rx = 0, ry = 0;
};

// Pixels to paint into: the word of pixel (x, y) is at pixels + y * stride + 4 x; only [x0, x1) x [y0, y1) is
// touched.
struct PixelArea {
    uint8_t* pixels = nullptr;
    size_t stride = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// What is painted: a fill and a border (each a premultiplied word, 0 for none). `inner` is the edge of the border's
// band, or null where the border covers the whole shape.
struct RoundedPaint {
    RoundedBox outer;
    const RoundedBox* inner = nullptr;
    uint32_t fill = 0, border = 0;
};

// Paints `paint` over the area's pixels (source over, as cairo's fill of the same path).
void paintRoundedRect(const PixelArea& area, const RoundedPaint& paint);

// The premultiplied word cairo makes of a colour's 8-bit R, G, B, A (the engine's packed order, R in the low byte)
// at `opacity`.
uint32_t premultipliedWord(uint32_t rgba, double opacity);

}  // namespace fm
