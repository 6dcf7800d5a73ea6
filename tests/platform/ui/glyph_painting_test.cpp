// Text drawn from platform/text's glyphs: lines cut to a width with an ellipsis (the canvas's screen titles and arrow
// labels), a turned text layer, and the glyph images kept between paints (a text drawn again after they were let go
// shows what it showed).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <string>
#include <vector>

#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/GlyphPainting.h"
#include "platform/ui/PresentationLayer.h"
#include "support/ink.h"
#include "ui_test_app.h"

namespace fm {
namespace {

using testing::inkOf;

// The glyph ids of a line in visual order.
std::vector<uint32_t> glyphsOf(const TextLine& line) {
    std::vector<uint32_t> glyphs;
    for (const TextRun& run : line.runs)
        for (const LaidOutGlyph& g : run.glyphs) glyphs.push_back(g.glyph);
    return glyphs;
}

TextLine oneLine(const std::string& text, const TextFontRef& font) {
    TextLayout laid = layoutText(text, font, kUnlimitedTextSize, TextAlignment::Left);
    EXPECT_EQ(laid.lines.size(), 1u);
    return laid.lines.empty() ? TextLine{} : laid.lines[0];
}

// Cut at the end, the start or the middle, a line keeps as many whole characters of that side (or of both) as fit
// beside the ellipsis, in order and at their places, and is no wider than the width; one that fits is left as it is;
// a width narrower than the ellipsis leaves nothing.
TEST(LineCutTest, AWideLineKeepsWhatFitsBesideAnEllipsis) {
    const TextFontRef font = TextFont::withName("Helvetica", 12);
    const uint32_t ellipsis = font->glyphForCodePoint(0x2026);
    ASSERT_NE(ellipsis, 0u);
    const std::string text = "Hover Outside the Box";
    const TextLine whole = oneLine(text, font);
    const std::vector<uint32_t> all = glyphsOf(whole);
    const size_t n = all.size();
    struct Case {
        LineCut cut;
        double width;
    };
    for (const Case& c : {Case{LineCut::End, 70}, Case{LineCut::End, 26}, Case{LineCut::Start, 70},
                          Case{LineCut::Start, 20}, Case{LineCut::Middle, 70}, Case{LineCut::Middle, 31}}) {
        SCOPED_TRACE(std::to_string(int(c.cut)) + " in " + std::to_string(c.width));
        TextLine line = whole;
        cutLineToWidth(line, c.width, c.cut);
        const std::vector<uint32_t> kept = glyphsOf(line);
        EXPECT_LE(line.width, c.width);
        ASSERT_FALSE(kept.empty());
        // Where the ellipsis is, and what stands on each side of it: the first and the last glyphs of the text.
        const size_t at = size_t(std::find(kept.begin(), kept.end(), ellipsis) - kept.begin());
        ASSERT_LT(at, kept.size());
        const size_t left = at, right = kept.size() - at - 1;
        EXPECT_EQ(left > 0, c.cut != LineCut::Start);
        EXPECT_EQ(right > 0, c.cut != LineCut::End);
        EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + long(left), all.begin()));
        EXPECT_TRUE(std::equal(kept.end() - long(right), kept.end(), all.end() - long(right)));
        // As many as fit: the next character in would pass the width.
        const double ellipsisWidth = font->glyphAdvance(ellipsis);
        const auto advance = [&](size_t i) { return whole.runs[0].glyphs[i].advance; };
        if (c.cut == LineCut::End) EXPECT_GT(line.width + advance(left), c.width);
        if (c.cut == LineCut::Start) EXPECT_GT(line.width + advance(n - right - 1), c.width);
        // The glyphs before the ellipsis stay where they were; those after it follow it.
        const std::vector<LaidOutGlyph>& placed = line.runs.back().glyphs;
        if (right > 0) EXPECT_NEAR(placed.front().x, line.runs[line.runs.size() - 2].glyphs[0].x + ellipsisWidth, 1e-9);
    }
    // Wide enough: untouched.
    TextLine line = whole;
    cutLineToWidth(line, whole.width, LineCut::End);
    EXPECT_EQ(glyphsOf(line), all);
    // Narrower than the ellipsis: nothing.
    cutLineToWidth(line, font->glyphAdvance(ellipsis) / 2, LineCut::Middle);
    EXPECT_TRUE(line.runs.empty());
    EXPECT_EQ(line.width, 0);
}

// A line cut where its characters are set in a face of their own (colour pictographs in the emoji face) ends with an
// ellipsis set in a face that has one: that run's face, else its fallback for U+2026.
TEST(LineCutTest, TheEllipsisComesFromAFaceThatHasOne) {
    const TextFontRef font = TextFont::withName("Helvetica", 12);
    const std::string faces = "Go \xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
    TextLine line = oneLine(faces, font);
    ASSERT_EQ(line.runs.size(), 2u);
    const TextFontRef emoji = line.runs[1].font;
    ASSERT_NE(emoji->face(), font->face());
    cutLineToWidth(line, line.runs[1].glyphs[2].x, LineCut::End);  // within the pictographs
    ASSERT_FALSE(line.runs.empty());
    const TextRun& dots = line.runs.back();
    ASSERT_EQ(dots.glyphs.size(), 1u);
    EXPECT_EQ(dots.font->glyphForCodePoint(0x2026), dots.glyphs[0].glyph);
    EXPECT_NE(dots.glyphs[0].glyph, 0u);
    const TextFontRef expected = emoji->glyphForCodePoint(0x2026) ? emoji : emoji->fallbackFor(0x2026);
    ASSERT_TRUE(expected);
    EXPECT_EQ(dots.font->face(), expected->face());
}

// ---- Drawing ---------------------------------------------------------------------------------------------------

std::shared_ptr<TextLayer> label(const std::string& text, double size) {
    auto layer = std::make_shared<TextLayer>();
    layer->setString(text);
    layer->setFontName("Helvetica");
    layer->setFontSize(size);
    layer->setForegroundColor(Qt::black);
    layer->setWrapped(true);
    layer->setAnchorPoint({0, 0});
    layer->setBounds({{0, 0}, {textLayerWidth(text, "Helvetica", size) + 1, std::ceil(size * 1.3)}});
    layer->setPosition({0, 0});
    return layer;
}

QImage paintAt(const PresentationLayer& layer, QSize size, const QTransform& transform) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(transform);
    layer.paint(painter);
    return image;
}

// A text layer turned a quarter (its glyphs drawn through the turn) shows the ink of the upright one turned, to a
// pixel.
TEST(GlyphPaintingTest, ATurnedLayerShowsTheUprightTextTurned) {
    testApplication();
    auto text = label("Wave AVATAR To", 17);
    const QRect upright = inkOf(paintAt(*text, {200, 200}, QTransform::fromTranslate(20, 20)));
    ASSERT_FALSE(upright.isEmpty());
    const QRect turned = inkOf(paintAt(*text, {200, 200}, QTransform(0, 1, -1, 0, 200, 0)));
    // Turned about the origin, then moved 200 right: the upright ink's (x, y), less the 20 it was moved, lies at
    // (200 - y, x).
    const QRect expected(200 - (upright.bottom() - 20) - 1, upright.left() - 20, upright.height(), upright.width());
    EXPECT_LE(std::abs(turned.left() - expected.left()), 1) << turned.left() << " " << expected.left();
    EXPECT_LE(std::abs(turned.top() - expected.top()), 1);
    EXPECT_LE(std::abs(turned.width() - expected.width()), 2);
    EXPECT_LE(std::abs(turned.height() - expected.height()), 2);
}

// Glyph images are kept between paints (bounded: all go at once when their pages are full); a text drawn again after
// its images were let go, for others' room or by a test, shows the very pixels it showed, at a fraction of a pixel
// and at a zoom.
TEST(GlyphPaintingTest, TextDrawnAgainAfterItsGlyphImagesWentShowsWhatItShowed) {
    testApplication();
    auto text = label("Quarterly figures, AVATAR To", 15.5);
    const QTransform place = QTransform::fromScale(1.5, 1.5) * QTransform::fromTranslate(10.25, 7);
    const QImage first = paintAt(*text, {400, 80}, place);
    ASSERT_FALSE(inkOf(first).isEmpty());
    EXPECT_EQ(paintAt(*text, {400, 80}, place), first) << "kept";
    // Large glyphs at many sizes fill what is kept, and the label's images go with the rest.
    const size_t clears = glyphImageClears();
    auto big = label("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 20);
    for (double zoom = 9; zoom < 12.5; zoom += 0.125) paintAt(*big, {4400, 320}, QTransform::fromScale(zoom, zoom));
    EXPECT_GT(glyphImageClears(), clears) << "full";
    EXPECT_LE(glyphImageBytes(), size_t(32) << 20) << "bounded";
    EXPECT_EQ(paintAt(*text, {400, 80}, place), first) << "after others took their room";
    forgetGlyphImages();
    EXPECT_EQ(glyphImageBytes(), 0u);
    EXPECT_EQ(paintAt(*text, {400, 80}, place), first) << "after all were let go";
}

}  // namespace
}  // namespace fm
