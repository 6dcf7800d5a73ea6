// The overlay view repaints once for any number of layer changes, and again for changes after that paint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <memory>

#include "canvas/FMCanvasEditorView.h"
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

}  // namespace
}  // namespace fm
