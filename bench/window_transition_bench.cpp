// The document window during a transition: a document of two 390 x 844 screens of 500 layers each (50 rows of 9
// cards; on the second screen 25 of the cards, one in every other row, stand 17 points to the right, each with a
// spring of about half a second on its centre), opened into its window with the attached preview as the program
// shows it (offscreen). A tap on the preview plays the spring to the other screen; the next tap plays it back. The
// window's clock is virtual and the preview's frame clock ticks by hand, 1/60 s apart, each tick followed by the
// main loop's turn that paints and flushes the preview's window and whatever else the screen change repaints (the
// canvas's current-screen border, the layer list, the inspector). "cpu_ms_per_frame" is the CPU of the whole
// process (every thread) from the tap until the spring is at rest, over the frames the preview showed.
//
// The peer, in the same run, one frame after each frame shown: the drawing alone of the same frame at the same size,
// the preview's simulation tree drawn by the renderer's software route (the preview's route where OpenGL is a
// software rasteriser) into an image of the preview's pixel size, over its own last frame as the preview draws over
// its own ("drawing_cpu_ms_per_frame"). "ratio" is the first over the second. Run under `taskset -c <cpu>` for the
// one-core figures.
//
// `bench_window_transition --save_document=<path>` writes the document and ends (to play it in the program itself;
// a path ending in ".fablemark" gets its viewer binary, for the exported viewer).
//
// `bench_window_transition --toolkit_floor=<width>x<height>` (on a display) shows a bare toolkit window of that size
// that paints a new image of its size 60 times a second for five seconds, as a preview shows its frames, and prints
// the process's CPU per frame shown ("toolkit_floor_cpu_ms_per_frame"): what any frame costs on this machine and
// display before a single layer is drawn (the clock's wake, the toolkit's repaint, the flush to the display).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../tests/support/prototype_fixtures.h"
#include "document/FMDocument.h"
#include "engine/Player.h"
#include "engine/RenderDraw.h"
#include "export/ViewerBinary.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Files.h"
#include "preview/FMPlaybackView.h"
#include "shell/DocumentController.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"
#include "util/StretchyBuffer.h"
#include "window_bench_main.h"

namespace {

using namespace fm;
using testing::makeLayer;

// The CPU of every thread of the process.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

FMPrototypePtr makeSpringPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    FMScreenPtr screens[2] = {std::make_shared<FMScreen>("A", CGSize{390, 844}),
                              std::make_shared<FMScreen>("B", CGSize{390, 844})};
    screens[1]->setPosition({500, 0});
    for (int s = 0; s < 2; ++s) {
        screens[s]->setBackgroundColor(0xFFFFFFFFu);
        for (int g = 0; g < 50; ++g) {
            auto row = makeLayer("G" + std::to_string(g), {215, double(10 + g * 16)}, {320, 14});
            row->setBackgroundColor(makeFMColor(uint8_t(g * 5), 120, 200, 255));
            for (int i = 0; i < 9; ++i) {
                const bool moves = s == 1 && i == 4 && g % 2 == 0;
                auto card = makeLayer("L" + std::to_string(g) + "." + std::to_string(i),
                                      {double(26 + i * 34 + (moves ? 17 : 0)), 7.0}, {34, 10});
                card->setBackgroundColor(makeFMColor(uint8_t(i * 25), uint8_t(g * 5), 60, 255));
                card->setRadius(5);
                card->setOpacity(0.6f);
                if (i == 4 && g % 2 == 0) {
                    auto spring = testing::makeInfo(AnimationType::Spring, 0, 0.5);
                    spring->setSpringConstant(200);
                    spring->setSpringFriction(12.5);
                    card->setAnimationInfo(spring, PropertyId::CenterX);
                }
                row->addSublayer(card);
            }
            screens[s]->addSublayer(row);
        }
        prototype->addScreen(screens[s]);
    }
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, screens[0], screens[1]));
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, screens[1], screens[0]));
    return prototype;
}

bool saveSpringDocument(const std::string& path) {
    registerModelArchiveClasses();
    FMDocument document;
    document.setPrototype(makeSpringPrototype());
    Error error;
    if (path.size() > 10 && path.substr(path.size() - 10) == ".fablemark")
        return exportBinaryV2(document, path, nullptr, {}, &error);
    return document.writeToURL(path, kFablemarkDocumentType, &error);
}

// The folder of the document, removed when the program ends.
std::string& documentFolder() {
    static std::string folder;
    return folder;
}

const std::string& springDocumentPath() {
    static std::string path = [] {
        documentFolder() = files::createUniqueTemporaryDirectory();
        std::string p = files::appendingPathComponent(documentFolder(), "Spring.fmd");
        if (!saveSpringDocument(p)) std::abort();
        return p;
    }();
    return path;
}

// Counts the preview's paints that showed a new frame.
class ShownFrames : public QObject {
public:
    explicit ShownFrames(FMPlaybackView* view) : view_(view) { view->installEventFilter(this); }
    ~ShownFrames() override {
        if (view_) view_->removeEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && view_->glLayer().needsDisplay()) ++count;
        return false;
    }

private:
    QPointer<FMPlaybackView> view_;
};

void tap(QWidget* view) {
    const QPointF at(view->width() / 2.0, view->height() / 2.0);
    const QPointF global = view->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &release);
}

void BM_WindowSpringFramesAgainstDrawing500Layers(benchmark::State& state) {
    ScopedVirtualClock clock(1000);
    DocumentController::Options options;
    options.startPreviewClock = false;
    DocumentController documents(options);
    std::string error;
    if (!documents.openDocumentAtPath(springDocumentPath(), &error)) std::abort();
    QApplication::processEvents();
    FMWindowController* controller = documents.frontWindowController().get();
    FMPlaybackView* view = controller->playbackView();
    if (!view->isVisible() || view->glLayer().image().isNull()) {
        state.SkipWithError("the attached preview was not shown");
        return;
    }
    ShownFrames shown(view);
    // The peer's image and what it holds of its last frame.
    QImage peer;
    RetainedFrame peerFrame;
    RenderContext peerContext{};
    double windowCpu = 0, drawingCpu = 0;
    int frames = 0, ticks = 0, taps = 0;
    // One tap and its spring to the end: the window's CPU, and the peer's for each frame shown.
    auto playTap = [&](bool timed) {
        tap(view);
        for (int still = 0; still < 2;) {
            const int before = shown.count;
            const double t0 = processSeconds();
            clock.advance(1.0 / 60);
            view->displayLinkFired();
            QApplication::processEvents();
            const double t1 = processSeconds();
            Simulation* sim = view->nullableSimulation();
            const bool moving = sim &&
                                (sb_count(sim->eased_animations_sb) > 0 || sb_count(sim->spring_animations_sb) > 0);
            still = moving || shown.count != before ? 0 : still + 1;
            if (timed) {
                windowCpu += t1 - t0;
                ++ticks;
            }
            if (shown.count == before || !sim) continue;
            const QSize size = view->glLayer().pixelSize();
            if (peer.size() != size) peer = QImage(size, QImage::Format_ARGB32_Premultiplied);
            const double t2 = processSeconds();
            const PlayerFrameFit fit = player_frame_fit(float(size.width()), float(size.height()),
                                                        float(view->glLayer().contentsScale()), sim->runtime_root);
            const Rect2 clip = fit.clips ? rectOuterIntegral(rectApplyTransform(fit.screen, fit.modelView))
                                         : rect2(0, 0, float(size.width()), float(size.height()));
            drawHierarchySoftware(&peerContext, sim->runtime_root, sim->document, fit.modelView, clip, peer.bits(),
                                  peer.width(), peer.height(), size_t(peer.bytesPerLine()), PixelOrder::CairoARGB32,
                                  nullptr, nullptr, 0xFF000000u, &peerFrame);
            if (!timed) continue;
            drawingCpu += processSeconds() - t2;
            ++frames;
        }
    };
    playTap(false);  // the first frames of each screen: conversions, layouts, caches
    playTap(false);
    for (auto _ : state) {
        playTap(true);
        ++taps;
    }
    if (frames == 0) {
        state.SkipWithError("the preview showed no frame");
        return;
    }
    if (peer != view->glLayer().image()) state.SkipWithError("the peer drew another frame than the preview");
    state.counters["cpu_ms_per_frame"] = 1000 * windowCpu / frames;
    state.counters["drawing_cpu_ms_per_frame"] = 1000 * drawingCpu / frames;
    state.counters["ratio"] = windowCpu / drawingCpu;
    state.counters["frames_per_tap"] = double(frames) / taps;
    state.counters["ticks_per_tap"] = double(ticks) / taps;
    state.counters["preview_px"] = double(peer.width()) * 10000 + peer.height();
    context_destroy(&peerContext);
    documents.closeAllWindows();
    QApplication::processEvents();
}
BENCHMARK(BM_WindowSpringFramesAgainstDrawing500Layers)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// A window the size of a preview painting a new image at every tick: the toolkit's own cost of a frame.
class FloorWindow : public QWidget {
public:
    explicit FloorWindow(QSize size) : image_(size, QImage::Format_ARGB32_Premultiplied) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        resize(size);
    }
    int shown = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        image_.fill(QColor(shown % 256, 80, 160));
        QPainter painter(this);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size())), image_);
        ++shown;
    }

private:
    QImage image_;
};

int toolkitFloor(int argc, char** argv, QSize size) {
    QApplication app(argc, argv);
    FloorWindow window(size);
    window.show();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &window, [&] { window.update(); });
    double cpu0 = 0;
    int shown0 = 0;
    // A second to settle after the window shows, then five seconds of frames.
    QTimer::singleShot(1000, [&] {
        cpu0 = processSeconds();
        shown0 = window.shown;
        tick.start(1000 / 60);
    });
    QTimer::singleShot(6000, [&] {
        const int frames = window.shown - shown0;
        std::printf("{\"toolkit_floor_cpu_ms_per_frame\": %.4f, \"frames\": %d}\n",
                    frames > 0 ? 1000 * (processSeconds() - cpu0) / frames : 0.0, frames);
        app.quit();
    });
    return app.exec();
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        static const char kFloor[] = "--toolkit_floor=";
        int width = 0, height = 0;
        if (std::strncmp(argv[i], kFloor, sizeof kFloor - 1) == 0 &&
            std::sscanf(argv[i] + sizeof kFloor - 1, "%dx%d", &width, &height) == 2 && width > 0 && height > 0)
            return toolkitFloor(argc, argv, QSize(width, height));
    }
    for (int i = 1; i < argc; ++i) {
        static const char kSave[] = "--save_document=";
        if (std::strncmp(argv[i], kSave, sizeof kSave - 1) == 0)
            return saveSpringDocument(argv[i] + sizeof kSave - 1) ? 0 : 1;
    }
    return runWindowBenchmarks(argc, argv, [] { return std::vector<std::string>{documentFolder()}; });
}
