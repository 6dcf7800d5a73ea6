// Text drawn from platform/text's glyphs: a turned text layer, and the glyph images kept between paints (a text drawn
// again after they were let go shows what it showed).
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
#include "support/wide_glyph_face.h"
#include "ui_test_app.h"

namespace fm {
namespace {

using testing::inkOf;

// ---- Drawing ---------------------------------------------------------------------------------------------------

std::shared_ptr<TextLayer> label(const std::string& text, double size, const std::string& family = "Helvetica") {
    auto layer = std::make_shared<TextLayer>();
    layer->setString(text);
    layer->setFontName(family);
    layer->setFontSize(size);
    layer->setForegroundColor(Qt::black);
    layer->setWrapped(true);
    layer->setAnchorPoint({0, 0});
    layer->setBounds({{0, 0}, {textLayerWidth(text, family, size) + 1, std::ceil(size * 1.3)}});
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

// A glyph about 3 em wide (the "W" of a face made for the test) shows at every zoom a wheel's notches reach, from 1 to
// past 256 pixels to the em: upright (its image, or, where that would be larger than a page of glyph images, its
// outline) and turned a quarter (drawn through the turn); and so does the same glyph as a colour glyph, which has no
// outline to fill (its image at a size that fits a page, enlarged). Its ink is as wide and as tall as the glyph's
// bounds at that size.
TEST(GlyphPaintingTest, AGlyphLargerThanAPageOfImagesShowsAtEveryZoom) {
    testApplication();
    ASSERT_TRUE(testing::wideGlyphFaceInstalled());
    constexpr double kSize = 40;
    constexpr int kMargin = 10;
    for (const char* family : {testing::kWideGlyphFamily, testing::kWideColourGlyphFamily}) {
        auto text = label("W", kSize, family);
        const TextFontRef font = TextFont::withName(family, kSize);
        ASSERT_EQ(font->hasColorGlyphs(), family == testing::kWideColourGlyphFamily);
        const GlyphRect bounds = font->glyphBounds(font->glyphForCodePoint('W'));
        ASSERT_GT(bounds.width, 3 * kSize - 1);
        const CGSize box = text->bounds().size;
        // An enlarged image's edges lie a little further from where they should.
        const double within = font->hasColorGlyphs() ? 3 : 2;
        for (double zoom = 1; zoom * kSize < 300; zoom *= 1.1) {
            const int width = int(std::ceil(box.width * zoom)) + 2 * kMargin;
            const int height = int(std::ceil(box.height * zoom)) + 2 * kMargin;
            const QTransform scaled = QTransform::fromScale(zoom, zoom);
            const QRect upright = inkOf(
                paintAt(*text, {width, height}, scaled * QTransform::fromTranslate(kMargin, kMargin)));
            const QRect turned = inkOf(
                paintAt(*text, {height, width}, scaled * QTransform(0, 1, -1, 0, height - kMargin, kMargin)));
            SCOPED_TRACE(std::string(family) + " at " + std::to_string(zoom * kSize) + " pixels to the em");
            const double inkWidth = bounds.width * zoom, inkHeight = bounds.height * zoom;
            EXPECT_NEAR(upright.width(), inkWidth, within);
            EXPECT_NEAR(upright.height(), inkHeight, within);
            EXPECT_NEAR(turned.width(), inkHeight, within) << "turned";
            EXPECT_NEAR(turned.height(), inkWidth, within) << "turned";
        }
    }
}

// A glyph whose ink lies far from its pen (about 8 em across, in a face whose box says so) shows on a device its pen
// lies 7 em left of: the ink reaching in covers the device's columns up to its right end.
TEST(GlyphPaintingTest, AGlyphWhosePenLiesFarOffTheDeviceShowsItsInk) {
    testApplication();
    ASSERT_TRUE(testing::wideGlyphFaceInstalled());
    constexpr double kSize = 20;
    auto text = label("W", kSize, testing::kWidestGlyphFamily);
    const TextFontRef font = TextFont::withName(testing::kWidestGlyphFamily, kSize);
    const GlyphRect bounds = font->glyphBounds(font->glyphForCodePoint('W'));
    ASSERT_GT(bounds.width, 7 * kSize);
    constexpr int kSide = 40;
    // The ink's right end at the device's middle.
    const double shift = kSide / 2.0 - (bounds.x + bounds.width);
    const QRect ink = inkOf(
        paintAt(*text, {kSide, int(std::ceil(text->bounds().size.height))}, QTransform::fromTranslate(shift, 0)));
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_EQ(ink.left(), 0);
    EXPECT_NEAR(ink.right(), kSide / 2, 2);
}

}  // namespace
}  // namespace fm
