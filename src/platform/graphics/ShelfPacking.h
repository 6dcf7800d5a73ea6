#pragma once
// Shelf packing: the one packer of the program's glyph atlases (the canvas's glyph pages, the preview's glyph atlas,
// the web page's atlas and the viewer binary's atlas of colour glyphs). Cells go left to right along a shelf; a cell
// that does not fit across what is left of the shelf starts a new shelf below every cell placed so far. Each atlas
// keeps the free pixels it wants around its cells (`ShelfSpacing`). Nothing is ever taken out: an atlas that is full
// is emptied whole (`clear`).
//
// Header only: the web page's player, which compiles no platform library, packs with it too.
#include <algorithm>
#include <cstdint>

namespace fm {

// Free pixels kept around the cells.
struct ShelfSpacing {
    int edge = 0;       // left of every shelf's first cell, and above the first shelf
    int gap = 0;        // between two cells of a shelf, and between two shelves
    int endAcross = 0;  // right of every shelf's last cell
    int endDown = 0;    // below the last shelf
};

class ShelfPacker {
public:
    ShelfPacker() = default;
    ShelfPacker(int width, int height, ShelfSpacing spacing) : width_(width), height_(height), spacing_(spacing) {
        clear();
    }

    int width() const { return width_; }
    int height() const { return height_; }

    // Whether a cell of that size has room in the area when nothing else is in it.
    bool fitsEmpty(int64_t width, int64_t height) const {
        return width >= 0 && height >= 0 && spacing_.edge + width + spacing_.endAcross <= width_ &&
               spacing_.edge + height + spacing_.endDown <= height_;
    }

    // A place for a cell of that size (its top-left corner): after the current shelf's last cell, else at the start
    // of a new shelf. False, with nothing changed, when the area has no room left for it (or never had).
    bool place(int64_t width, int64_t height, int* x, int* y) {
        if (!fitsEmpty(width, height)) return false;
        int64_t cellX = x_, cellY = shelfY_;
        if (cellX + width + spacing_.endAcross > width_) {
            cellX = spacing_.edge;
            cellY = int64_t(lowest_) + spacing_.gap;
        }
        if (cellY + height + spacing_.endDown > height_) return false;
        shelfY_ = int(cellY);
        x_ = int(cellX + width + spacing_.gap);
        lowest_ = std::max(lowest_, int(cellY + height));
        right_ = std::max(right_, int(cellX + width));
        *x = int(cellX);
        *y = int(cellY);
        return true;
    }

    // Every cell let go: the first shelf starts again at the top-left corner.
    void clear() {
        x_ = shelfY_ = spacing_.edge;
        lowest_ = right_ = 0;
    }

    // How far the cells placed reach: right of the rightmost and below the lowest (0 with none).
    int usedWidth() const { return right_; }
    int usedHeight() const { return lowest_; }

private:
    int width_ = 0, height_ = 0;
    ShelfSpacing spacing_;
    int x_ = 0;       // the next free x on the current shelf
    int shelfY_ = 0;  // the current shelf's top
    int lowest_ = 0;  // the lowest free y: the largest bottom of the cells placed
    int right_ = 0;   // the largest right edge of the cells placed
};

}  // namespace fm
