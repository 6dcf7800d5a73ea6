// Painting a layer tree: text lines kept between paints (and shared by layers drawing the same text) are dropped
// by every edit that changes them, and the shortcuts (skipping subtrees outside the painted area, shadows under
// opaque backgrounds, tall shadows in parts) give the very pixels of a plain paint.
#include <gtest/gtest.h>

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/PresentationLayer.h"
#include "support/shaped_texts.h"
#include "ui_test_app.h"

namespace fm {
namespace {

QImage paintLayer(const PresentationLayer& layer, QSize size, const QTransform& transform, QRect clip = {}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(230, 230, 230));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!clip.isEmpty()) painter.setClipRect(clip);
    painter.setTransform(transform);
    layer.paint(painter);
    return image;
}

// "" when the images are alike, else how many pixels differ and where the first one is.
std::string difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return "sizes differ";
    int count = 0;
    QPoint first;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y) && count++ == 0) first = QPoint(x, y);
    if (count == 0) return {};
    return std::to_string(count) + " pixels differ, the first at " + std::to_string(first.x()) + "," +
           std::to_string(first.y());
}

// ---- Text lines kept between paints -------------------------------------------------------------------------

std::shared_ptr<TextLayer> makeLabel() {
    auto label = std::make_shared<TextLayer>();
    label->setString("Quarterly figures, second draft");
    label->setFontName("Helvetica");
    label->setFontSize(14);
    label->setForegroundColor(Qt::black);
    label->setWrapped(true);
    label->setAnchorPoint({0, 0});
    label->setBounds({{0, 0}, {150, 60}});
    label->setPosition({5, 5});
    return label;
}

TEST(TextLayerPaintTest, EveryEditOfTheDrawnTextPaintsAsAFreshLayerDoes) {
    testApplication();
    using Edit = std::function<void(TextLayer&)>;
    const Edit oneLine = [](TextLayer& l) { l.setWrapped(false); };
    // Lines enough for a box far taller than the label's, one showing in a box of 20.
    const Edit manyLines = [](TextLayer& l) {
        std::string text;
        for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + "\n";
        l.setString(text);
        l.setBounds({{0, 0}, {150, 20}});
    };
    struct Case {
        std::string name;
        Edit edit;
        Edit base = nullptr;  // made of every layer of the case before the edit
        bool shows = true;    // whether the edit changes the pixels
    };
    const std::vector<Case> cases = {
        {"text", [](TextLayer& l) { l.setString("Annual report"); }},
        {"text where there was none", [](TextLayer& l) { l.setString("Annual report"); },
         [](TextLayer& l) { l.setString(""); }},
        {"font", [](TextLayer& l) { l.setFontName("Courier"); }},
        {"size", [](TextLayer& l) { l.setFontSize(20); }},
        {"width",
         [](TextLayer& l) {
             l.setBounds({{0, 0}, {90, 60}});
         }},
        {"alignment", [](TextLayer& l) { l.setAlignmentMode(TextLayer::Alignment::Right); }},
        {"colour", [](TextLayer& l) { l.setForegroundColor(QColor(200, 20, 20)); }},
        {"wrapping", oneLine},
        {"truncation", [](TextLayer& l) { l.setTruncationMode(TextLayer::Truncation::Middle); }, oneLine},
        // The lines kept reach below the box: a box a little taller shows more of them, a much taller one needs
        // more than were kept.
        {"height, within the lines kept",
         [](TextLayer& l) {
             l.setBounds({{0, 0}, {150, 90}});
         },
         manyLines},
        {"height, past the lines kept",
         [](TextLayer& l) {
             l.setBounds({{0, 0}, {150, 1200}});
         },
         manyLines},
        // The text is set from the top of its box whatever the gravity.
        {"gravity", [](TextLayer& l) { l.setContentsGravity(TextLayer::Gravity::Bottom); }, nullptr, false},
        {"box moved (lines kept)",
         [](TextLayer& l) {
             l.setPosition({25.5, 15});
         }},
    };
    const QTransform zoom = QTransform::fromScale(1.5, 1.5);
    const auto make = [](const Case& c) {
        auto label = makeLabel();
        if (c.base) c.base(*label);
        return label;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QImage before, after;
        {
            // A twin draws what the label drew, with the lines they share: the edit must leave it as it was.
            auto label = make(c), twin = make(c);
            before = paintLayer(*label, {260, 1000}, zoom);
            EXPECT_EQ(difference(paintLayer(*twin, {260, 1000}, zoom), before), "");
            c.edit(*label);
            after = paintLayer(*label, {260, 1000}, zoom);
            if (c.shows)
                EXPECT_NE(after, before) << "the edit shows";
            else
                EXPECT_EQ(difference(after, before), "") << "the edit changes nothing drawn";
            EXPECT_EQ(difference(paintLayer(*twin, {260, 1000}, zoom), before), "") << "the twin is untouched";
        }
        // The same made afresh: laid out while no other layer draws anything like it, shaped while nothing shaped
        // before is kept.
        testing::forgetShapedTexts();
        auto fresh = make(c);
        c.edit(*fresh);
        EXPECT_EQ(difference(after, paintLayer(*fresh, {260, 1000}, zoom)), "");
    }
}

// A text of `paragraphs` short paragraphs, each numbered.
std::string longText(int paragraphs) {
    std::string text;
    for (int i = 0; i < paragraphs; ++i) text += "Line " + std::to_string(i) + " of a long text in a tall box\n";
    return text;
}

// A box fitted to a long text, far taller than the view, lays out (and shapes) the lines in view: as the view moves
// down it, the lines that come into view.
TEST(TextLayerPaintTest, ATallBoxLaysOutTheLinesInView) {
    testApplication();
    const std::string text = longText(3000);
    auto layer = std::make_shared<TextLayer>();
    layer->setAnchorPoint({0, 0});
    layer->setFrame({{0, 0}, {150, 60000}});
    layer->setString(text);
    layer->setFontSize(14);
    layer->setWrapped(true);
    layer->setForegroundColor(Qt::black);
    testing::forgetShapedTexts();
    const ShapedTextRef shaped = shapeText(text, textLayerTextFont("Helvetica", 14));
    paintLayer(*layer, {200, 300}, QTransform());
    const size_t inView = shapedTextShapedParagraphCount(*shaped);
    EXPECT_GT(inView, 5u);
    EXPECT_LT(inView, 100u);
    paintLayer(*layer, {200, 300}, QTransform::fromTranslate(0, -3000));
    EXPECT_GT(shapedTextShapedParagraphCount(*shaped), inView + 50);
    EXPECT_LT(shapedTextShapedParagraphCount(*shaped), 600u);
}

// ---- Shortcuts against a plain paint ------------------------------------------------------------------------

std::shared_ptr<PresentationLayer> box(CGRect frame, QColor colour) {
    auto layer = std::make_shared<PresentationLayer>();
    layer->setAnchorPoint({0, 0});
    layer->setFrame(frame);
    layer->setBackgroundColor(colour);
    return layer;
}

// A screen with the editor's soft shadow, a group whose children overflow it, a masked group with a child
// outside, a path reaching beyond its layer, a bordered turned layer, text inside its box, cut by it and filling
// it, a group low on the screen (out of most views) with a hidden child; a second screen off to the right whose
// shadow and overflow reach into view.
struct Scene {
    std::shared_ptr<PresentationLayer> root = std::make_shared<PresentationLayer>();
    std::shared_ptr<PresentationLayer> screen, overflowChild, masked, lowChild, hiddenChild, farScreen;
    std::shared_ptr<ShapeLayer> shape;

    Scene() {
        root->setAnchorPoint({0, 0});
        screen = box({{20, 20}, {375, 667}}, Qt::white);
        screen->setShadowPath(CGRect{{0, 0}, {375, 667}});
        screen->setShadowColor(Qt::black);
        screen->setShadowRadius(2);
        screen->setShadowOpacity(0.3f);
        screen->setShadowOffset({0, 0});
        root->addSublayer(screen);
        auto group = box({{10, 10}, {30, 20}}, QColor(40, 120, 220));
        overflowChild = box({{300, 500}, {60, 40}}, QColor(240, 60, 30));
        group->addSublayer(overflowChild);
        screen->addSublayer(group);
        masked = box({{100, 100}, {80, 80}}, QColor(30, 160, 60));
        masked->setMasksToBounds(true);
        masked->setCornerRadius(12);
        masked->addSublayer(box({{60, 60}, {60, 60}}, QColor(250, 200, 0)));
        masked->addSublayer(box({{200, 0}, {40, 40}}, QColor(0, 0, 0)));
        screen->addSublayer(masked);
        auto low = box({{10, 620}, {30, 20}}, QColor(90, 90, 90));
        lowChild = box({{5, 5}, {40, 20}}, QColor(0, 120, 0));
        low->addSublayer(lowChild);
        hiddenChild = box({{0, -420}, {50, 30}}, QColor(120, 0, 120));
        hiddenChild->setHidden(true);
        low->addSublayer(hiddenChild);
        screen->addSublayer(low);
        shape = std::make_shared<ShapeLayer>();
        shape->setAnchorPoint({0, 0});
        shape->setFrame({{50, 300}, {10, 10}});
        QPainterPath arrow;
        arrow.moveTo(0, 0);
        arrow.lineTo(250, 40);
        arrow.lineTo(0, 80);
        arrow.closeSubpath();
        shape->setPath(arrow);
        shape->setFillColor(QColor(0, 90, 200, 160));
        screen->addSublayer(shape);
        auto turned = box({{150, 400}, {90, 40}}, QColor(200, 200, 255));
        turned->setTransform(CGAffineTransformMakeRotation(0.4));
        turned->setBorderWidth(3);
        turned->setBorderColor(Qt::black);
        screen->addSublayer(turned);
        auto text = std::make_shared<TextLayer>();
        text->setAnchorPoint({0, 0});
        text->setFrame({{30, 200}, {200, 40}});
        text->setString("Sign in");
        text->setFontSize(24);
        text->setForegroundColor(Qt::black);
        screen->addSublayer(text);
        // Text cut by its box, and text in a box just as big as the line.
        for (const auto& [frame, string] : std::vector<std::pair<CGRect, std::string>>{
                 {{{30, 250}, {70, 14}}, "Forgotten your password?"},
                 {{{30, 275}, {textLayerWidth("Sign up", "Helvetica", 20), 23}}, "Sign up"}}) {
            auto cut = std::make_shared<TextLayer>();
            cut->setAnchorPoint({0, 0});
            cut->setFrame(frame);
            cut->setString(string);
            cut->setFontSize(20);
            cut->setWrapped(false);
            cut->setForegroundColor(QColor(120, 0, 60));
            screen->addSublayer(cut);
        }
        // A box fitted to a long text, reaching far below every view.
        auto tall = std::make_shared<TextLayer>();
        tall->setAnchorPoint({0, 0});
        tall->setFrame({{250, 320}, {110, 30000}});
        tall->setString(longText(1500));
        tall->setFontSize(13);
        tall->setWrapped(true);
        tall->setForegroundColor(QColor(20, 20, 90));
        screen->addSublayer(tall);
        farScreen = box({{430, 20}, {375, 667}}, QColor(255, 255, 240));
        farScreen->setShadowColor(QColor(0, 0, 0));
        farScreen->setShadowRadius(6);
        farScreen->setShadowOpacity(0.5f);
        farScreen->setShadowOffset({-8, 3});
        farScreen->addSublayer(box({{-60, 100}, {50, 50}}, QColor(0, 150, 150)));
        root->addSublayer(farScreen);
    }
};

// The painted window: part of the scene, under a transform, in a device smaller than the scene, maybe clipped.
struct Viewport {
    const char* name;
    QSize size;
    QTransform transform;
    QRect clip = {};
};

const std::vector<Viewport>& views() {
    static const std::vector<Viewport> all = {
        {"zoom 1", {420, 300}, QTransform::fromTranslate(-3, -150)},
        {"zoom 1, half pixels", {420, 300}, QTransform::fromTranslate(-2.5, -149.25)},
        {"small zoom", {120, 90}, QTransform::fromScale(0.061, 0.061) * QTransform::fromTranslate(4.3, 2.7)},
        {"zoom in", {400, 400}, QTransform::fromScale(2.37, 2.37) * QTransform::fromTranslate(-700, -500)},
        {"turned", {500, 500}, QTransform().rotate(7) * QTransform::fromTranslate(60, -150)},
        {"clipped", {420, 300}, QTransform::fromTranslate(-3.5, -150), QRect(30, 40, 200, 150)},
    };
    return all;
}

void expectShortcutsPaintLikePlain(const PresentationLayer& root) {
    for (const Viewport& view : views()) {
        SCOPED_TRACE(view.name);
        const QImage fast = paintLayer(root, view.size, view.transform, view.clip);
        PresentationLayer::setPaintShortcuts(false);
        const QImage plain = paintLayer(root, view.size, view.transform, view.clip);
        PresentationLayer::setPaintShortcuts(true);
        EXPECT_EQ(difference(fast, plain), "");
    }
}

TEST(LayerPaintShortcutTest, ShortcutsPaintThePixelsOfAPlainPaint) {
    testApplication();
    Scene scene;
    expectShortcutsPaintLikePlain(*scene.root);
}

// A widget that paints the layer tree for the region it is asked to repaint, as the canvas does.
class LayerWidget : public QWidget {
public:
    LayerWidget(const PresentationLayer& layer, const QTransform& transform) : layer_(layer), transform_(transform) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setTransform(transform_);
        layer_.paint(painter, event->region());
    }

private:
    const PresentationLayer& layer_;
    QTransform transform_;
};

// A repaint of a region of several rectangles (a border's bands; strips that cut the shadows' parts anywhere) gives
// in them the pixels of a whole paint, and touches nothing else.
TEST(LayerPaintShortcutTest, ARepaintOfBandsGivesInThemThePixelsOfAWholePaint) {
    testApplication();
    Scene scene;
    for (const Viewport& view : views()) {
        if (!view.clip.isEmpty()) continue;
        LayerWidget widget(*scene.root, view.transform);
        widget.resize(view.size);
        const QRect all(QPoint(0, 0), view.size);
        QRegion columns, rows;
        for (int k = 0; k < 15; ++k) {
            columns |= QRect(k * all.width() / 15 + 2, 5, 3, all.height() - 10);
            rows |= QRect(5, k * all.height() / 15 + 2, all.width() - 10, 2);
        }
        for (const auto& [name, bands] : {std::pair{"border", QRegion(all) - QRegion(all.adjusted(24, 12, -16, -12))},
                                          std::pair{"columns", columns}, std::pair{"rows", rows}}) {
            // Strips where the shadows are filled in parts (axis-aligned views): under a turn Qt's own antialiasing
            // of a fill cut by many rectangles may round a pixel apart.
            if (std::string(name) != "border" && view.transform.type() > QTransform::TxScale) continue;
            SCOPED_TRACE(std::string(view.name) + ", " + name);
            const QColor blank(230, 230, 230);
            auto paint = [&](const QRegion& region) {
                QImage image(view.size, QImage::Format_ARGB32_Premultiplied);
                image.fill(blank);
                // The region's top left corner goes to the offset given.
                widget.render(&image, region.boundingRect().topLeft(), region, QWidget::RenderFlags());
                return image;
            };
            const QImage whole = paint(QRegion(all)), part = paint(bands);
            int differing = 0, outside = 0;
            for (int y = 0; y < view.size.height(); ++y)
                for (int x = 0; x < view.size.width(); ++x) {
                    if (!bands.contains(QPoint(x, y)))
                        outside += part.pixel(x, y) != blank.rgb();
                    else
                        differing += part.pixel(x, y) != whole.pixel(x, y);
                }
            EXPECT_EQ(differing, 0);
            EXPECT_EQ(outside, 0);
            EXPECT_NE(part, paint(QRegion())) << "the bands show the scene";
        }
    }
}

TEST(LayerPaintShortcutTest, AfterEachEditTheShortcutsStillPaintLikeAPlainPaint) {
    testApplication();
    using Edit = std::function<void(Scene&)>;
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"overflow moves",
         [](Scene& s) {
             s.overflowChild->setPosition({-150, 260});
         }},
        {"low child moves into view",
         [](Scene& s) {
             s.lowChild->setPosition({100, -380});
         }},
        {"low child's shadow reaches into view",
         [](Scene& s) {
             s.lowChild->setShadowOpacity(1);
             s.lowChild->setShadowRadius(300);
         }},
        {"hidden shows", [](Scene& s) { s.hiddenChild->setHidden(false); }},
        {"mask lifted", [](Scene& s) { s.masked->setMasksToBounds(false); }},
        {"shadow grows", [](Scene& s) { s.farScreen->setShadowRadius(40); }},
        {"shadow moves",
         [](Scene& s) {
             s.farScreen->setShadowOffset({-60, 0});
         }},
        {"path grows",
         [](Scene& s) {
             QPainterPath wide;
             wide.addEllipse(QRectF(-300, -200, 900, 500));
             s.shape->setPath(wide);
         }},
        {"layer added",
         [](Scene& s) {
             s.farScreen->addSublayer(box({{-400, 300}, {80, 80}}, QColor(90, 0, 0)));
         }},
        {"screen turned", [](Scene& s) { s.farScreen->setTransform(CGAffineTransformMakeRotation(-0.3)); }},
        {"background see-through", [](Scene& s) { s.screen->setBackgroundColor(QColor(255, 255, 255, 128)); }},
        {"sublayer removed", [](Scene& s) { s.overflowChild->removeFromSuperlayer(); }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        Scene scene;
        // Extents made.
        for (const Viewport& view : views()) paintLayer(*scene.root, view.size, view.transform, view.clip);
        edit(scene);
        expectShortcutsPaintLikePlain(*scene.root);
    }
}

}  // namespace
}  // namespace fm
