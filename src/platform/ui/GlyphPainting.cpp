#include "platform/ui/GlyphPainting.h"

#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/graphics/ShelfPacking.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"

namespace fm {

namespace {

// ---- Glyph images ------------------------------------------------------------------------------------------------

// Above this many pixels to the em a glyph is filled from its outline (a colour glyph is drawn from its image at this
// size, scaled): images that large would each take megabytes and only a few such glyphs show at once.
constexpr double kLargestGlyphImage = 256;
// Glyph images are packed on shelves of pages this many pixels square (a 256-pixel glyph fits on one), a transparent
// pixel around each (a glyph drawn through a transform is sampled beyond its edge); at most this many pages, 32 MB,
// are kept: when they are full all are let go at once and filled again from the first. An image larger than a page
// gets no cell: its glyph is filled from its outline, or drawn from its image at a size that fits, scaled.
constexpr int kPageSide = 512;
constexpr ShelfSpacing kPageSpacing{1, 2, 1, 1};
constexpr size_t kMostPages = 32;
// Positions across are kept to a quarter of a device pixel: four images of a glyph at most.
constexpr int kPhases = 4;

struct GlyphKey {
    const FontFace* face;
    uint32_t glyph;
    int64_t size64;  // pixels to the em, in 1/64
    uint32_t phase;  // quarters of a pixel right of the whole pixel
    QRgb colour;
    bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
    static uint64_t mixed(uint64_t v) {  // splitmix64's finaliser
        v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
        v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
        return v ^ (v >> 31);
    }
    size_t operator()(const GlyphKey& k) const {
        const uint64_t a = mixed(uint64_t(reinterpret_cast<uintptr_t>(k.face)) ^ (uint64_t(k.glyph) << 40));
        const uint64_t b = mixed(uint64_t(k.size64) * kPhases + k.phase + (uint64_t(k.colour) << 32));
        return size_t(a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)));
    }
};

// A glyph as drawn: its cell on a page (premultiplied ARGB), whose top-left pixel lies `left` right of and `top`
// above the pen's pixel.
struct GlyphCell {
    int page = -1;  // none: a glyph without pixels, or one whose image is larger than a page
    QRect rect;     // on its page; without a page, the size of the image that did not fit one
    int left = 0, top = 0;
    bool tooLarge() const { return page < 0 && !rect.isEmpty(); }
};

class GlyphPages {
public:
    const GlyphCell& get(const TextFont& font, uint32_t glyph, int64_t size64, uint32_t phase, QRgb colour) {
        const GlyphKey key{font.face(), glyph, size64, phase, colour};
        if (auto found = cells_.find(key); found != cells_.end()) return found->second;
        const GlyphImage raster = font.rasterizeGlyph(glyph, double(size64) / 64, double(phase) / kPhases);
        GlyphCell cell;
        if (!raster.empty() && !packer_.fitsEmpty(raster.width, raster.height)) {
            cell.rect = QRect(0, 0, raster.width, raster.height);
        } else if (!raster.empty()) {
            place(raster.width, raster.height, &cell);
            cell.left = raster.left;
            cell.top = raster.top;
            write(raster, colour, cell);
        }
        return cells_.emplace(key, cell).first->second;
    }
    const QImage& page(int index) const { return pages_[size_t(index)]; }
    size_t bytes() const { return pages_.size() * size_t(kPageSide) * kPageSide * 4; }
    size_t clears() const { return clears_; }
    // Every cell let go: the pages kept, cleared, to be filled again (or, `release`, let go too).
    void clear(bool release) {
        cells_.clear();
        if (release) pages_.clear();
        for (QImage& page : pages_) page.fill(Qt::transparent);
        current_ = 0;
        packer_.clear();
        ++clears_;
    }

private:
    // A place for a cell of that size: on the current page, the next page, or, with every page full, the first page
    // once all are let go.
    void place(int width, int height, GlyphCell* cell) {
        int x = 0, y = 0;
        if (pages_.empty() || !packer_.place(width, height, &x, &y)) {
            if (!pages_.empty()) ++current_;
            if (current_ >= kMostPages) clear(false);
            if (current_ >= pages_.size()) {
                pages_.emplace_back(kPageSide, kPageSide, QImage::Format_ARGB32_Premultiplied);
                pages_.back().fill(Qt::transparent);
            }
            packer_.clear();
            packer_.place(width, height, &x, &y);
        }
        cell->page = int(current_);
        cell->rect = QRect(x, y, width, height);
    }
    // The raster into its cell: coverage times the colour, premultiplied; colour glyphs as they are.
    void write(const GlyphImage& raster, QRgb colour, const GlyphCell& cell) {
        QImage& page = pages_[size_t(cell.page)];
        const uint32_t r = qRed(colour), g = qGreen(colour), b = qBlue(colour), a = qAlpha(colour);
        for (int y = 0; y < raster.height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(page.scanLine(cell.rect.y() + y)) + cell.rect.x();
            if (raster.color) {
                const uint8_t* in = &raster.pixels[size_t(y) * size_t(raster.width) * 4];
                for (int x = 0; x < raster.width; ++x, in += 4) row[x] = qRgba(in[0], in[1], in[2], in[3]);
                continue;
            }
            const uint8_t* in = &raster.pixels[size_t(y) * size_t(raster.width)];
            for (int x = 0; x < raster.width; ++x) {
                const uint32_t alpha = (a * in[x] + 127) / 255;
                row[x] = qRgba((r * alpha + 127) / 255, (g * alpha + 127) / 255, (b * alpha + 127) / 255, alpha);
            }
        }
    }

    std::unordered_map<GlyphKey, GlyphCell, GlyphKeyHash> cells_;
    std::vector<QImage> pages_;
    size_t current_ = 0;
    ShelfPacker packer_{kPageSide, kPageSide, kPageSpacing};  // of the current page
    size_t clears_ = 0;
};

GlyphPages& glyphPages() {
    static GlyphPages* pages = new GlyphPages();
    return *pages;
}

// ---- Glyph outlines ----------------------------------------------------------------------------------------------

// Outlines at one point to the em, y down, for the glyphs filled as paths; null when the glyph has none (a bitmap).
struct OutlineKey {
    const FontFace* face;
    uint32_t glyph;
    bool operator==(const OutlineKey&) const = default;
};
struct OutlineKeyHash {
    size_t operator()(const OutlineKey& k) const {
        return std::hash<const void*>()(k.face) ^ (size_t(k.glyph) * 0x9E3779B97F4A7C15ull);
    }
};

const std::optional<QPainterPath>& glyphOutlinePath(const TextFont& font, uint32_t glyph) {
    static auto* outlines = new std::unordered_map<OutlineKey, std::optional<QPainterPath>, OutlineKeyHash>();
    if (outlines->size() > 8192) outlines->clear();
    const OutlineKey key{font.face(), glyph};
    auto found = outlines->find(key);
    if (found != outlines->end()) return found->second;
    std::optional<QPainterPath> made;
    std::vector<GlyphPathElement> elements;
    if (font.withSize(1)->glyphOutline(glyph, &elements)) {
        QPainterPath path;
        path.setFillRule(Qt::WindingFill);
        for (const GlyphPathElement& e : elements) {
            const auto at = [&](int i) { return QPointF(e.points[i].x, -e.points[i].y); };
            switch (e.kind) {
            case GlyphPathElement::Kind::MoveTo: path.moveTo(at(0)); break;
            case GlyphPathElement::Kind::LineTo: path.lineTo(at(0)); break;
            case GlyphPathElement::Kind::QuadTo: path.quadTo(at(0), at(1)); break;
            case GlyphPathElement::Kind::CubicTo: path.cubicTo(at(0), at(1), at(2)); break;
            case GlyphPathElement::Kind::Close: path.closeSubpath(); break;
            }
        }
        made = std::move(path);
    }
    return outlines->emplace(key, std::move(made)).first->second;
}

}  // namespace

QRectF inkOfLines(const std::vector<TextLine>& lines) {
    QRectF ink;
    for (const TextLine& line : lines) {
        const double baseline = std::round(line.baseline);
        for (const TextRun& run : line.runs)
            for (const LaidOutGlyph& g : run.glyphs) {
                const GlyphRect r = run.font->glyphBounds(g.glyph);
                if (r.empty()) continue;
                const QRectF rect(line.x + g.x + r.x, baseline + g.y - (r.y + r.height), r.width, r.height);
                ink = ink.isNull() ? rect : ink.united(rect);
            }
    }
    return ink;
}

void drawTextLines(QPainter& painter, const std::vector<TextLine>& lines, QPointF origin, const QColor& colour) {
    const QTransform world = painter.worldTransform();
    const QPaintDevice* device = painter.device();
    // Device pixels square and upright, the world transform the device's own: glyphs drawn pixel for pixel.
    const bool upright = !painter.viewTransformEnabled() && device && device->devicePixelRatio() == 1 &&
                         world.m12() == 0 && world.m21() == 0 && world.m11() > 0 &&
                         std::fabs(world.m11() - world.m22()) <= 1e-9 * world.m11();
    const double scale = upright ? world.m11() : std::sqrt(std::fabs(world.determinant()));
    if (!(scale > 0) || !std::isfinite(scale)) return;
    // Upright, what lies outside the device (and the clip) is passed over, line by line and glyph by glyph.
    QRectF visible;
    if (upright) {
        visible = QRectF(0, 0, device->width(), device->height());
        if (painter.hasClipping()) visible = visible.intersected(world.mapRect(painter.clipBoundingRect()));
    }
    const QRgb rgb = colour.rgba();
    GlyphPages& pages = glyphPages();
    const bool smooth = painter.testRenderHint(QPainter::SmoothPixmapTransform);
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    bool inDevicePixels = false;
    for (const TextLine& line : lines) {
        const double baseline = origin.y() + std::round(line.baseline);
        if (upright) {
            // A line's glyphs reach no further than a few of its font sizes from its baseline, or than the widest
            // reach of its faces' glyphs.
            double reach = 4 * std::max(line.ascent + line.descent, 1.0);
            for (const TextRun& run : line.runs) reach = std::max(reach, run.font->inkReach());
            reach *= scale;
            const double dy = world.dy() + scale * baseline;
            if (dy + reach < visible.top() || dy - reach > visible.bottom()) continue;
        }
        for (const TextRun& run : line.runs) {
            const TextFont& font = *run.font;
            const double size = font.pointSize();
            const double pixels = size * scale;
            const bool colourFace = font.hasColorGlyphs();
            // Large glyphs: outlines (a colour glyph: its largest image, scaled).
            const bool large = pixels > kLargestGlyphImage;
            // How far across a glyph's ink may lie from its pen, in device pixels.
            const double across = std::max(4 * pixels, font.inkReach() * scale);
            for (const LaidOutGlyph& g : run.glyphs) {
                const double x = origin.x() + line.x + g.x, y = baseline + g.y;
                if (upright) {
                    const double dx = world.dx() + scale * x;
                    if (dx + across < visible.left() || dx - across > visible.right()) continue;
                }
                // Filled from its outline, through the transform; false for a glyph without one (a bitmap).
                const auto filledFromOutline = [&] {
                    const auto& path = glyphOutlinePath(font, g.glyph);
                    if (!path) return false;
                    if (path->isEmpty()) return true;
                    painter.setWorldTransform(QTransform::fromScale(size, size) * QTransform::fromTranslate(x, y) *
                                              world);
                    inDevicePixels = false;
                    painter.setRenderHint(QPainter::Antialiasing, true);
                    painter.fillPath(*path, colour);
                    return true;
                };
                if (large && !colourFace && filledFromOutline()) continue;
                if (upright && !large) {
                    const double dx = world.dx() + scale * x, dy = world.dy() + scale * y;
                    const int64_t quarters = colourFace ? kPhases * std::llround(dx) : std::llround(dx * kPhases);
                    const int64_t whole = quarters >= 0 ? quarters / kPhases : -((-quarters + kPhases - 1) / kPhases);
                    const GlyphCell& cell = pages.get(font, g.glyph, std::llround(pixels * 64),
                                                      uint32_t(quarters - whole * kPhases), rgb);
                    if (cell.page >= 0) {
                        if (!inDevicePixels) {
                            painter.setWorldTransform(QTransform());
                            inDevicePixels = true;
                        }
                        painter.drawImage(QPoint(int(whole) + cell.left, int(std::llround(dy)) - cell.top),
                                          pages.page(cell.page), cell.rect);
                        continue;
                    }
                    if (!cell.tooLarge()) continue;
                    // Its image is larger than a page: as below.
                }
                // Through the transform: the image at the transform's scale (at most the largest kept), smoothed. An
                // image larger than a page: the outline, or (a glyph without one) the image at a size that fits.
                int64_t drawn64 = std::llround(std::min(pixels, kLargestGlyphImage) * 64);
                const GlyphCell* cell = &pages.get(font, g.glyph, drawn64, 0, rgb);
                if (cell->tooLarge() && !colourFace && filledFromOutline()) continue;
                while (cell->tooLarge() && drawn64 > 1) {
                    drawn64 = std::max<int64_t>(1, drawn64 * (kPageSide - 2) /
                                                       std::max(cell->rect.width(), cell->rect.height()));
                    cell = &pages.get(font, g.glyph, drawn64, 0, rgb);
                }
                if (cell->page < 0) continue;
                const double unit = size / (double(drawn64) / 64);
                painter.setWorldTransform(QTransform::fromScale(unit, unit) * QTransform::fromTranslate(x, y) * world);
                inDevicePixels = false;
                painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
                painter.drawImage(QPointF(cell->left, -cell->top), pages.page(cell->page), cell->rect);
            }
        }
    }
    painter.setWorldTransform(world);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
}

size_t glyphImageBytes() { return glyphPages().bytes(); }

size_t glyphImageClears() { return glyphPages().clears(); }

void forgetGlyphImages() { glyphPages().clear(true); }

}  // namespace fm
