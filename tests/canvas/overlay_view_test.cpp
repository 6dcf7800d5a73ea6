// The overlay view repaints once for any number of layer changes, and again for changes after that paint; the
// current screen's border moving repaints only its bands, and a picture that comes to the canvas only its mirror.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QScreen>
#include <QWidget>

#include <memory>

#include "canvas/FMCanvasEditorView.h"
#include "canvas/FMShapeLayer.h"
#include "canvas_fixture.h"
#include "model/FMImage.h"
#include "platform/graphics/Png.h"
#include "platform/ui/ui_test_app.h"

namespace fm {
namespace {

// Qt's events until `done` holds (a paint comes in the turn after the change), at most five seconds.
template <typename F>
bool processEventsUntil(F done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

class CountingOverlay : public FMCanvasOverlayView {
public:
    using FMCanvasOverlayView::FMCanvasOverlayView;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        ++paints;
        FMCanvasOverlayView::paintEvent(event);
    }
};

TEST(OverlayViewTest, ManyLayerChangesGiveOnePaintAndChangesAfterItAnother) {
    testApplication();
    QWidget window;
    window.resize(200, 150);
    auto* overlay = new CountingOverlay(&window);
    overlay->setGeometry(0, 0, 200, 150);
    auto layer = std::make_shared<PresentationLayer>();
    layer->setBackgroundColor(Qt::red);
    overlay->rootLayer()->addSublayer(layer);
    window.show();
    ASSERT_TRUE(processEventsUntil([&] { return overlay->paints > 0; }));

    const auto paintsAfter = [&](auto change) {
        const int before = overlay->paints;
        change();
        processEventsUntil([&] { return overlay->paints > before; });
        QApplication::processEvents();
        return overlay->paints - before;
    };
    EXPECT_EQ(paintsAfter([&] {
                  for (int i = 0; i < 20; ++i) layer->setFrame({{double(i), 10}, {30, 20}});
              }),
              1);
    EXPECT_EQ(paintsAfter([&] { layer->setBackgroundColor(Qt::blue); }), 1) << "a change after the paint repaints";
}

// The region of each paint of a widget, united.
class PaintedRegion : public QObject {
public:
    explicit PaintedRegion(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    ~PaintedRegion() override { widget_->removeEventFilter(this); }
    QRegion region;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) region |= static_cast<QPaintEvent*>(event)->region();
        return false;
    }

private:
    QWidget* widget_;
};

class CurrentScreenBorderTest : public testing::DocumentCanvasTest {};

// The window controller's part when the preview's screen changes (each transition it plays): the canvas moves the
// current screen's border, without moving arrows. Only the bands the border leaves and takes are painted again,
// not the canvas under the whole overlay, and the window then shows what a whole repaint shows.
TEST_F(CurrentScreenBorderTest, MovingRepaintsItsBandsAndTheWindowShowsWhatAWholeRepaintShows) {
    setZoom(0.5, {-50, -100});
    editor->removeObserver(currentScreenObserver.get(), "currentScreen");
    currentScreenObserver.reset();
    editor->setCurrentScreen(d.home);
    canvas->setCurrentScreen(d.home, false);
    QApplication::setActiveWindow(window.get());  // its focus change repaints the canvas whole, once
    settle();
    QApplication::processEvents();
    window->repaint();
    const auto shown = [&] { return window->screen()->grabWindow(window->winId()).toImage(); };
    // A pixel of the band the border draws around a screen: 6 pixels out, 4 wide.
    const auto band = [&](const FMScreenPtr& screen) {
        const CGRect r = canvas->convertRectToView(screen->extents(), nullptr);
        return QPoint(int(std::floor(r.origin.x)) - 4, int(CGRectGetMidY(r)));
    };
    const FMScreenPtr steps[][2] = {{d.home, d.detail}, {d.detail, d.home}, {d.home, d.settings}};
    for (const auto& [from, to] : steps) {
        SCOPED_TRACE(from->name().value_or("") + " to " + to->name().value_or(""));
        const QImage before = shown();
        PaintedRegion painted(canvas);
        editor->setCurrentScreen(to);
        canvas->setCurrentScreen(to, false);
        ASSERT_TRUE(processEventsUntil([&] { return !painted.region.isEmpty(); }));
        QApplication::processEvents();
        EXPECT_FALSE(painted.region.boundingRect().contains(canvas->rect())) << "only the border's bands";
        const QImage after = shown();
        EXPECT_NE(after.pixel(band(to)), before.pixel(band(to))) << "the border shows around the new screen";
        EXPECT_NE(after.pixel(band(from)), before.pixel(band(from))) << "and has left the old one";
        window->repaint();
        EXPECT_TRUE(after == shown()) << "the window shows what a whole repaint shows";
    }
}

class FirstPaintTest : public testing::CanvasTest {};

// A launch: the canvas's size settles just before the window's first paint. That paint shows the layers at the
// view's scale already (a whole repaint later shows the same), and the scale factors following a while after do not
// paint the canvas whole again; nor does the keyboard coming to the canvas and leaving it.
TEST_F(FirstPaintTest, TheFirstPaintIsTheOnlyWholePaintAndTheKeyboardRepaintsNothing) {
    window->hide();
    const testing::EditDocument d = testing::EditDocument::make();
    open(d.root);
    canvas->setGeometry(0, 0, kWidth - 200, kHeight - 100);
    setZoom(0.5, {-50, -200});
    PaintedRegion painted(canvas);
    window->show();
    ASSERT_TRUE(processEventsUntil([&] { return !painted.region.isEmpty(); }));
    const auto grab = [&] { return window->screen()->grabWindow(window->winId()).toImage(); };
    const QImage first = grab();
    painted.region = QRegion();
    settle();
    QApplication::processEvents();
    QApplication::setActiveWindow(window.get());
    canvas->setFocus();
    QApplication::processEvents();
    EXPECT_TRUE(canvas->hasFocus());
    canvas->clearFocus();
    settle();
    QApplication::processEvents();
    EXPECT_TRUE(painted.region.isEmpty())
        << "painted again: " << painted.region.boundingRect().width() << "x" << painted.region.boundingRect().height();
    canvas->repaint();
    EXPECT_TRUE(first == grab()) << "the first paint shows what a whole repaint shows";
}

using testing::makeLayer;

class PictureArrivalTest : public testing::CanvasTest {};

// A launch's pictures come one by one after the canvas has painted: each repaints the pixels its mirror covers (a
// shadow's reach too), not the canvas; the window then shows what a whole repaint shows, the layer above the
// picture and the one below it included.
TEST_F(PictureArrivalTest, APictureThatComesRepaintsItsMirrorAndTheWindowShowsWhatAWholeRepaintShows) {
    auto root = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Screen 1", CGSize{400, 300});
    auto below = makeLayer("Below", {40, 40}, {200, 120});
    below->setBackgroundColor(makeFMColor(30, 140, 60, 255));
    Bitmap bitmap = Bitmap::make(256, 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = 255;
        }
    const auto png = encodePNG(bitmap);
    ASSERT_TRUE(png);
    auto picture = makeLayer("Picture", {100, 80}, {128, 128});
    picture->setImage(FMImage::imageWithData(*png));
    picture->setShadowColor(makeFMColor(0, 0, 0, 200));
    picture->setShadowOffset({4, 6});
    picture->setShadowRadius(6);
    auto above = makeLayer("Above", {180, 150}, {120, 60});
    above->setBackgroundColor(makeFMColor(200, 40, 40, 128));
    for (const auto& layer : {below, picture, above}) screen->addSublayer(layer);
    root->addScreen(screen);
    open(root);
    setZoom(1.5, {-20, -20});
    QApplication::processEvents();
    PaintedRegion painted(canvas);
    const auto shown = [&] {
        const auto mirror = canvas->mirrorForPicture(picture.get());
        return mirror && mirror->contents() && mirror->mipmapLevelNeedingRender() == -1;
    };
    ASSERT_TRUE(RunLoop::runUntil(shown, 30));
    ASSERT_TRUE(processEventsUntil([&] { return !painted.region.isEmpty(); }));
    QApplication::processEvents();
    const CGPoint centre = testing::centreOf(picture);
    const CGRect inView = canvas->convertRectToView({{centre.x - 64, centre.y - 64}, {128, 128}}, nullptr);
    const QRect mirrorOnCanvas = QRectF(inView.origin.x, inView.origin.y, inView.size.width, inView.size.height)
                                     .toAlignedRect()
                                     .adjusted(1, 1, -1, -1);
    EXPECT_TRUE(painted.region.boundingRect().contains(mirrorOnCanvas)) << "the picture's pixels";
    EXPECT_FALSE(painted.region.boundingRect().contains(canvas->rect())) << "not the whole canvas";
    const auto grab = [&] { return window->screen()->grabWindow(window->winId()).toImage(); };
    const QImage after = grab();
    window->repaint();
    EXPECT_TRUE(after == grab()) << "the window shows what a whole repaint shows";
}

}  // namespace
}  // namespace fm
