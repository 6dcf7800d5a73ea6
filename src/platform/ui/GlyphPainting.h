#pragma once
// Laid-out text drawn with QPainter from platform/text's own glyphs: the glyph ids its shaping chose, at the pen
// positions its layout gave, in the run's face (a fallback face included) at the exact size, rasterised by
// platform/text (unhinted, grey-scale antialiasing) as the preview's glyph atlas and the rasterizer draw them. Qt
// shapes nothing here.
//
// Under a transform that keeps device pixels square and upright (a canvas at any zoom), each glyph is drawn as an
// image at the device's pixel size, its origin on the nearest quarter of a device pixel across and on a whole pixel
// down; the images are kept between paints (by face, glyph, pixel size, quarter and colour), packed on pages of 512
// pixels square, at most 32 MB of them, all let go at once when they are full. Under any other transform (a turned
// layer) the image made at the transform's scale is drawn through it, smoothed. Glyphs larger than 256 pixels to the
// em, and glyphs whose image would be larger than a page, are filled from their outlines (a glyph without one, such
// as a colour glyph, is drawn from its image at a size that fits a page, scaled). The baselines lie on whole units of
// the lines' coordinates, as the preview sets them.
//
// Main thread only.
#include <QColor>
#include <QPointF>
#include <QRectF>

#include <cstddef>
#include <vector>

class QPainter;

namespace fm {

struct TextLine;

// Where the glyphs of `lines` put ink, in the lines' coordinates (each line at its x, its baseline rounded as it is
// drawn); null without ink.
QRectF inkOfLines(const std::vector<TextLine>& lines);

// Draws `lines` in `colour` (colour glyphs in their own colours), the lines' origin at `origin` in the painter's
// world coordinates, at the painter's opacity. The painter's transform and render hints are kept.
void drawTextLines(QPainter& painter, const std::vector<TextLine>& lines, QPointF origin, const QColor& colour);

// The glyph images kept between paints: the bytes of their pages, how often all were let go for room, and letting
// them all go (tests, benchmarks).
size_t glyphImageBytes();
size_t glyphImageClears();
void forgetGlyphImages();

}  // namespace fm
