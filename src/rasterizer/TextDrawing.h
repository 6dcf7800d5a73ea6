#pragma once
// Text layers for the rasterizer: the layer's text in its font family at its font size (the system font when the
// family is not installed), wrapped at the layer's width with its alignment, in its text colour (the background
// colour), from the top of the layer and cut at its bottom. Glyphs come from the text layer, rasterised at the
// drawing's scale with grey-scale antialiasing (no font smoothing); colour glyphs keep their colours.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace fm {

class FMLayer;
struct FontFace;

class TextDrawing {
public:
    TextDrawing() = default;
    ~TextDrawing();
    TextDrawing(const TextDrawing&) = delete;
    TextDrawing& operator=(const TextDrawing&) = delete;

    // Draws the text layer in its own coordinates at `alpha`.
    void draw(cairo_t* cr, const FMLayer& layer, double alpha);

private:
    struct Glyph {
        cairo_surface_t* surface = nullptr;  // A8 coverage or ARGB32 colour; null for glyphs without pixels
        bool color = false;
        int left = 0, top = 0;
    };
    struct Key {
        const FontFace* face;
        uint32_t glyph;
        int64_t size64;  // pixels to the em, in 1/64
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    // The glyphs rasterised so far in this drawing.
    std::unordered_map<Key, Glyph, KeyHash> glyphs_;
};

}  // namespace fm
