// The overlay view repaints once for any number of layer changes, and again for changes after that paint; the
// current screen's border moving repaints only its bands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QScreen>
#include <QWidget>

#include <memory>

#include "canvas/FMCanvasEditorView.h"
#include "canvas_fixture.h"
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

}  // namespace
}  // namespace fm
