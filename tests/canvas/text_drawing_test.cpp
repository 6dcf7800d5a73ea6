// The canvas draws a text layer's glyphs as platform/text shaped and placed them, at the exact size: over kerned
// texts, fractional sizes and three faces (one not installed, drawn in fontconfig's substitute for it) and a glyph 3
// em wide, each box fitted to its text by platform/text's measure as the edit controller fits one, the canvas's ink
// lies where the preview's does (both of the preview's routes: the glyph atlas and cairo), glyph by glyph, within a
// device pixel at the canvas's zoom, and no letter is cut off. The thumbnail's drawing (the rasterizer) sets them
// there too, in the same face: a family that is not installed (a serif one too) in its substitute, a layer without
// one in Helvetica's.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "canvas_fixture.h"
#include "engine/Conversion.h"
#include "engine/render_support.h"
#include "model/FMScreen.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "rasterizer/LayerRasterizer.h"
#include "support/wide_glyph_face.h"

namespace fm::testing {
namespace {

// Ink: how far a pixel is from the white it is drawn on (its darkest channel), 0 to 1.
struct Ink {
    int width = 0, height = 0;
    std::vector<float> values;
    float at(int x, int y) const {
        return x < 0 || y < 0 || x >= width || y >= height ? 0 : values[size_t(y) * size_t(width) + size_t(x)];
    }
    // The pixels with at least a quarter's ink.
    QRect extent() const {
        QRect r;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) >= 0.25f) r |= QRect(x, y, 1, 1);
        return r;
    }
};

// Where a glyph's own picture (`glyph`, its pen at `pen` in the image's pixels) matches the ink best, searched three
// pixels around the pen on every side: the pen's place found (to a fraction of a pixel, from the two neighbouring
// matches on each axis) and how much of the glyph's own ink is there (1: all of it).
struct Found {
    double x = 0, y = 0, match = 0;
};
Found findGlyph(const Ink& ink, const GlyphImage& glyph, QPointF pen) {
    const int ax = int(std::floor(pen.x())) + glyph.left, ay = int(std::floor(pen.y())) - glyph.top;
    const int channels = glyph.color ? 4 : 1;
    double own = 0;
    std::vector<float> weights(size_t(glyph.width) * size_t(glyph.height));
    for (size_t i = 0; i < weights.size(); ++i) {
        weights[i] = glyph.pixels[i * size_t(channels) + size_t(channels - 1)] / 255.0f;  // coverage, or alpha
        own += double(weights[i]) * weights[i];
    }
    constexpr int kReach = 3;
    double scores[2 * kReach + 1][2 * kReach + 1];
    int bx = 0, by = 0;
    for (int dy = -kReach; dy <= kReach; ++dy)
        for (int dx = -kReach; dx <= kReach; ++dx) {
            double s = 0;
            for (int j = 0; j < glyph.height; ++j)
                for (int i = 0; i < glyph.width; ++i)
                    s += weights[size_t(j) * size_t(glyph.width) + size_t(i)] * ink.at(ax + i + dx, ay + j + dy);
            scores[dy + kReach][dx + kReach] = s;
            if (s > scores[by + kReach][bx + kReach]) {
                bx = dx;
                by = dy;
            }
        }
    // The peak between pixels: a parabola through the best match and its neighbours.
    const auto between = [](double before, double at, double after) {
        const double curve = before - 2 * at + after;
        return curve < 0 ? std::clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
    };
    const auto score = [&](int dx, int dy) {
        return std::abs(dx) > kReach || std::abs(dy) > kReach ? 0.0 : scores[dy + kReach][dx + kReach];
    };
    const double best = score(bx, by);
    return {pen.x() + bx + between(score(bx - 1, by), best, score(bx + 1, by)),
            pen.y() + by + between(score(bx, by - 1), best, score(bx, by + 1)), own > 0 ? best / own : 0};
}

Ink inkOfImage(const QImage& image) {
    Ink ink{image.width(), image.height(), {}};
    ink.values.resize(size_t(ink.width) * size_t(ink.height));
    for (int y = 0; y < ink.height; ++y)
        for (int x = 0; x < ink.width; ++x) {
            const QRgb p = image.pixel(x, y);
            ink.values[size_t(y) * size_t(ink.width) + size_t(x)] = float(255 -
                                                                          std::min({qRed(p), qGreen(p), qBlue(p)})) /
                                                                    255.0f;
        }
    return ink;
}

// The preview's pixels (premultiplied RGBA over transparent) laid over white.
Ink inkOfFrame(const Bitmap& frame) {
    QImage image(frame.width, frame.height, QImage::Format_ARGB32);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const uint8_t* p = frame.pixel(x, y);
            const int under = 255 - p[3];
            image.setPixel(x, y, qRgb(p[0] + under, p[1] + under, p[2] + under));
        }
    return inkOfImage(image);
}

struct Case {
    const char* family;  // null: none set
    double size;
    const char* text;
    double width = 0;   // 0: one line, the box as wide as the line; else the lines wrapped in this width
    int alignment = 0;  // the model's: 0 left, 1 centre, 2 right
    double zoom = 0;    // 0: at zoom 1 and 2
};

class TextDrawingTest : public CanvasTest {};

// Glyph by glyph: the ink-weighted centre of each glyph's box (a pixel wider on every side, taking in what of its
// neighbours reaches in, alike on both sides) within a device pixel, with ink in it on the canvas; and the whole
// text's ink the same to a pixel on every side.
TEST_F(TextDrawingTest, TheCanvasSetsEveryGlyphWhereThePreviewDoes) {
    const std::string emoji = "Wave \xF0\x9F\x98\x80 To";  // a colour glyph among kerned letters
    const std::vector<Case> cases = {
        {"Helvetica", 17, "Wave AVATAR To"},
        {"Helvetica", 17, "WAVE AVATAR TOYOTA To"},
        {"Helvetica", 17.5, "Wave AVATAR To"},
        {"Helvetica", 13.3, "Type Yo-yo, Tw Vo We LT AY"},
        {"Helvetica", 17.5, "Wave AVATAR To, Yo-yo Tw Vo AWAY", 120, 1},
        {"Helvetica", 24.5, "To", 0, 0, 12},  // past the size glyph images are kept at: filled from outlines
        {"DejaVu Serif", 17.5, "WAVE AVATAR TOYOTA To"},
        {"DejaVu Serif", 24.75, "Wave AVATAR To"},
        {"DejaVu Serif", 15.5, "Yo-yo To Wave, AVATAR TOYOTA", 140, 2},
        {"Futura", 17, "Wave AVATAR To"},  // not installed: drawn in fontconfig's substitute for it
        {"Futura", 21.5, "WAVE AVATAR TOYOTA To"},
        {"Helvetica", 17, emoji.c_str()},
        {"Georgia", 17.5, "Wave AVATAR To"},  // not installed, a serif family: its substitute is a serif face
        {nullptr, 17, "Wave AVATAR To"},      // no family: the text layers' default, Helvetica
        // A glyph 3 em wide at 200 pixels to the em: its image larger than a page of the canvas's glyph images.
        {kWideGlyphFamily, 20, "AW", 0, 0, 10},
    };
    ASSERT_FALSE(TextFont::exists("Futura")) << "the case of a family that is not installed needs one";
    ASSERT_FALSE(TextFont::exists("Georgia"));
    ASSERT_TRUE(TextFont::exists("DejaVu Serif"));
    ASSERT_TRUE(wideGlyphFaceInstalled());
    const CGPoint place{20, 30};  // the box's top-left corner in the screen
    for (const Case& c : cases) {
        // The box as the edit controller fits it to its text: as wide as its line (or the width given), as tall as
        // its lines, in whole points; in the face the preview draws the family in.
        const std::string family = c.family ? c.family : "";
        const TextFontRef font = TextFont::forTextLayer(family, c.size);
        const TextSize measured = measureText(c.text, font, c.width > 0 ? c.width : kUnlimitedTextSize);
        const CGSize box{c.width > 0 ? c.width : std::ceil(measured.width), std::ceil(measured.height)};

        auto root = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Screen", CGSize{600, 300});
        screen->setBackgroundColor(makeFMColor(255, 255, 255, 255));
        root->addScreen(screen);
        auto layer = FMLayer::textLayer();
        if (c.family)
            layer->setFontFamily(family);
        else
            layer->setFontFamily(std::nullopt);
        layer->setFontSize(c.size);
        layer->setText(std::string(c.text));
        layer->setTextAlignment(c.alignment);
        layer->setSize(box);
        layer->positionAnchor({0, 0}, place, true);
        screen->addSublayer(layer);
        if (&c == &cases.front()) {
            open(root);
        } else {
            canvas->setEditor(nullptr);
            editor->setBasePrototype(root);
            canvas->setEditor(editor);
            settle();
        }

        // The layout both draw: the lines of the text in its box, in the preview's face.
        TextAlignment alignment = c.alignment == 1   ? TextAlignment::Centre
                                  : c.alignment == 2 ? TextAlignment::Right
                                                     : TextAlignment::Left;
        const TextLayout laid = layoutText(c.text, font, box.width, alignment);

        for (double zoom : c.zoom > 0 ? std::vector<double>{c.zoom} : std::vector<double>{1, 2}) {
            SCOPED_TRACE((c.family ? family : "(no family)") + " " + std::to_string(c.size) + " \"" + c.text +
                         "\" at zoom " + std::to_string(zoom));
            const int margin = int(std::ceil(4 * zoom));
            const int width = int(std::ceil(box.width * zoom)) + 2 * margin;
            const int height = int(std::ceil(box.height * zoom)) + 2 * margin;

            // The canvas's pixels of the box and around it, the box 60 pixels from the view's top-left corner.
            setZoom(zoom, {place.x - 60 / zoom, place.y - 60 / zoom});
            settle();
            QImage shot(canvas->size(), QImage::Format_ARGB32_Premultiplied);
            shot.fill(Qt::white);
            {
                QPainter painter(&shot);
                canvas->render(&painter);
            }
            const CGRect inView = canvas->convertRectToView(layer->extents(), nullptr);  // the canvas fills its window
            const QPoint boxInView(int(std::lround(inView.origin.x)), int(std::lround(inView.origin.y)));
            ASSERT_NEAR(inView.origin.x, boxInView.x(), 1e-6) << "the box on whole pixels";
            ASSERT_TRUE(shot.rect().contains(QRect(boxInView.x() - margin, boxInView.y() - margin, width, height)))
                << "the box in the canvas's view";
            const Ink onCanvas = inkOfImage(shot.copy(boxInView.x() - margin, boxInView.y() - margin, width, height));

            // The preview's drawing of the layer at the same scale, the box's corner at the same place.
            RuntimeDocument doc{};
            DocumentMappings mappings{};
            document_init(&doc);
            ASSERT_TRUE(createDocumentFromFMDocument(root, &doc, &mappings));
            Layer* runtime = map_get_ptr<Layer>(&mappings.FMLayerToLayer, layer.get());
            Layer* runtimeScreen = map_get_ptr<Layer>(&mappings.FMLayerToLayer, screen.get());
            ASSERT_TRUE(runtime && runtimeScreen);
            // The box's corner in the screen's parent's coordinates (positions are centres).
            const double boxX = runtimeScreen->x - runtimeScreen->width / 2 + runtime->x - runtime->width / 2;
            const double boxY = runtimeScreen->y - runtimeScreen->height / 2 + runtime->y - runtime->height / 2;
            // The canvas's ink against another drawing's (`inPreview`), its lines within `down` pixels.
            const auto sameAsCanvas = [&](const Ink& inPreview, double down = 1) {
                const QRect canvasInk = onCanvas.extent(), previewInk = inPreview.extent();
                ASSERT_FALSE(previewInk.isEmpty());
                EXPECT_LE(std::abs(canvasInk.left() - previewInk.left()), 1);
                EXPECT_LE(std::abs(canvasInk.right() - previewInk.right()), 1) << "the last letter";
                EXPECT_LE(std::abs(canvasInk.top() - previewInk.top()), down);
                EXPECT_LE(std::abs(canvasInk.bottom() - previewInk.bottom()), down);

                int index = 0;
                for (const TextLine& line : laid.lines)
                    for (const TextRun& run : line.runs)
                        for (const LaidOutGlyph& g : run.glyphs) {
                            ++index;
                            const GlyphImage picture = run.font->rasterizeGlyph(g.glyph, run.font->pointSize() * zoom);
                            if (picture.empty()) continue;
                            const QPointF pen(margin + zoom * (line.x + g.x),
                                              margin + zoom * (std::round(line.baseline) + g.y));
                            const Found mine = findGlyph(onCanvas, picture, pen);
                            const Found theirs = findGlyph(inPreview, picture, pen);
                            ASSERT_GT(theirs.match, 0.5) << "glyph " << index << " in the preview";
                            EXPECT_GT(mine.match, 0.5) << "glyph " << index << " shows on the canvas";
                            EXPECT_LE(std::abs(mine.x - theirs.x), 1.0) << "glyph " << index << " across";
                            EXPECT_LE(std::abs(mine.y - theirs.y), down) << "glyph " << index << " down";
                        }
            };
            for (RenderRoute route : {RenderRoute::GL, RenderRoute::Software}) {
                SCOPED_TRACE(route == RenderRoute::GL ? "the glyph atlas" : "cairo");
                test::target_route() = route;
                test::Target target{uint32_t(width), uint32_t(height)};
                target.clear();
                target.ctx.modelView = Mat23{
                    float(zoom), 0, 0, float(zoom), float(margin - zoom * boxX), float(margin - zoom * boxY)};
                test::TextureSource none;
                drawHierarchy(&target.ctx, runtimeScreen, &doc, nullptr, &none, &test::TextureSource::get, 0);
                sameAsCanvas(inkOfFrame(target.read()));
            }
            test::target_route() = RenderRoute::GL;
            {
                SCOPED_TRACE("the thumbnail's drawing");
                const CGAffineTransform toPixels = CGAffineTransformConcat(
                    CGAffineTransformMakeTranslation(-place.x, -place.y),
                    CGAffineTransformConcat(CGAffineTransformMakeScale(zoom, zoom),
                                            CGAffineTransformMakeTranslation(margin, margin)));
                const CGImageRef drawn = _createCGImageWithSize(*screen, {double(width), double(height)}, toPixels,
                                                                true);
                ASSERT_TRUE(drawn);
                // Its baselines lie where the layout puts them, not on whole points as the canvas and the preview
                // set them: up to half a point apart.
                sameAsCanvas(inkOfImage(qImageFromBitmap(drawn).convertToFormat(QImage::Format_ARGB32)), 1 + zoom / 2);
            }
            document_destroy(&doc);
            mappings_destroy(&mappings);
        }
    }
}

}  // namespace
}  // namespace fm::testing
