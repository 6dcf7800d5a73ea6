// The canvas on a document of 50 screens, 10,000 layers and 500 events in a 1440 x 900 view (offscreen): mirroring
// the whole document, painting a frame at zoom 1 and with every screen in view, a drag step (the model change and
// its mirror update, then its paint), the move tool's drag step with the frame that shows it, a wheel zoom step
// (the view's transform; the arrows follow when the overlay next paints) and the step with its frame, rebuilding
// the arrows and a hover's arrow lookup and hit test (also right after a move on the screen under the pointer);
// beside QGraphicsView holding the same rectangles (populate, paint, setPos, setPos and paint, scale, scale and
// paint, QGraphicsScene::items at a point) in the same run, at the same window size.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QImage>
#include <QPainter>
#include <QTextDocument>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>

#include "../tests/support/prototype_fixtures.h"
#include "alternating_peer.h"
#include "canvas/FMCanvasEditorView.h"
#include "editing/EditTools.h"
#include "editing/FMEditController.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "platform/text/TextFont.h"
#include "platform/ui/GlyphPainting.h"
#include "widget_bench_main.h"

namespace fm {
namespace {

constexpr int kWidth = 1440, kHeight = 900;

struct CanvasBench {
    FMPrototypePtr root = testing::makeLargePrototype(50, 10000);
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    FMCanvasEditorView* canvas = nullptr;
    FMCanvasOverlayView* overlay = nullptr;
    QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

    CanvasBench() {
        addEvents(root, 500);
        editor->setUndoManager(std::make_shared<UndoManager>());
        editor->setBasePrototype(root);
        window->resize(kWidth, kHeight);
        canvas = new FMCanvasEditorView(window.get());
        canvas->setGeometry(0, 0, kWidth, kHeight);
        overlay = new FMCanvasOverlayView(window.get());
        overlay->setGeometry(0, 0, kWidth, kHeight);
        canvas->setOverlayView(overlay);
        window->show();
        canvas->setEditor(editor);
        runEndOfTurnCallbacks();
        RunLoop::runUntilIdle();
    }
    // Brings the document's events up to `count`: links of every width, a tenth without destination.
    static void addEvents(const FMPrototypePtr& root, size_t count) {
        const auto screens = root->screens();
        for (size_t i = 0; root->countOfTransitions() < count; ++i) {
            const FMScreenPtr& from = screens[i % screens.size()];
            const FMLayerPtr destination = i % 10 == 0 ? nullptr : FMLayerPtr(screens[(i * 7 + 3) % screens.size()]);
            const FMLayerPtr source = from->sublayers()[i % from->countOfSublayers()];
            testing::appendTransition(root, testing::makeEvent(i % 10 == 0 ? 7 : 0, source, destination, std::nullopt,
                                                               std::string("m")));
        }
    }
    void paint() {
        QPainter painter(&frame);
        canvas->render(&painter);
        overlay->render(&painter);
    }
    static CanvasBench& shared() {
        static CanvasBench* bench = new CanvasBench();
        return *bench;
    }
};

void BM_CanvasMirroring(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    for (auto _ : state) {
        state.PauseTiming();
        b.canvas->setEditor(nullptr);
        state.ResumeTiming();
        b.canvas->setEditor(b.editor);
    }
    state.counters["mirrors"] = static_cast<double>(b.canvas->pictureToViewMapSize());
}
BENCHMARK(BM_CanvasMirroring)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CanvasFrameAtZoom1(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    for (auto _ : state) b.paint();
}
BENCHMARK(BM_CanvasFrameAtZoom1)->Unit(benchmark::kMillisecond);

void BM_CanvasFrameFittingAll(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->centerAndZoomCanvas();
    for (auto _ : state) b.paint();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
}
BENCHMARK(BM_CanvasFrameFittingAll)->Unit(benchmark::kMillisecond);

void BM_CanvasDragStep(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    const FMLayerPtr layer = b.root->screens()[0]->sublayers()[0];
    double x = 0;
    for (auto _ : state) {
        x = x > 200 ? 0 : x + 1;
        layer->setPosition({100 + x, 100});
        b.editor->screenAffected(b.root->screens()[0], true);
    }
}
BENCHMARK(BM_CanvasDragStep)->Unit(benchmark::kMicrosecond);

void BM_CanvasDragStepPaint(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    const FMLayerPtr layer = b.root->screens()[0]->sublayers()[0];
    double x = 0;
    for (auto _ : state) {
        x = x > 200 ? 0 : x + 1;
        layer->setPosition({100 + x, 100});
        b.paint();
    }
}
BENCHMARK(BM_CanvasDragStepPaint)->Unit(benchmark::kMillisecond);

// What a user waits for at each step of a drag with the move tool: the tool places the selected layer (snapping to
// its neighbours), the screen is marked affected as the drag's tracking loop does, and the canvas and its overlay
// (the layer's selection border included) paint the frame that shows it.
void BM_CanvasMoveToolStepAndPaint(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    const FMScreenPtr screen = b.root->screens()[0];
    const FMLayerPtr layer = screen->sublayers()[0];
    const CGPoint start = layer->position();
    b.editor->setSelection({layer});
    runEndOfTurnCallbacks();
    b.paint();
    {
        MoveEditManager tool(b.editor, b.canvas);
        tool.setSnapLayerOwner(b.canvas);
        const CGPoint grab = layer->convertNormalizedPosition({0.5, 0.5}, nullptr);
        tool.mouseDown(grab);
        double x = 0;
        for (auto _ : state) {
            x = x > 200 ? 0 : x + 1;
            tool.mouseDragged({grab.x + x, grab.y});
            b.editor->screenAffected(screen, true);
            b.paint();
        }
        tool.mouseUp(grab);
    }
    layer->setPosition(start);
    b.editor->setSelection({});
    runEndOfTurnCallbacks();
}
BENCHMARK(BM_CanvasMoveToolStepAndPaint)->Unit(benchmark::kMillisecond);

void BM_CanvasWheelZoom(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    bool in = true;
    for (auto _ : state) {
        b.canvas->setZoomScale(b.canvas->zoomScale() * (in ? 1.05 : 1 / 1.05), {400, 300});
        in = !in;
    }
    state.counters["arrows"] = static_cast<double>(b.canvas->arrows().size());
}
BENCHMARK(BM_CanvasWheelZoom)->Unit(benchmark::kMicrosecond);

// A wheel zoom step and the frame that shows it: the arrows in view are placed again before the overlay paints.
void BM_CanvasWheelZoomAndPaint(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    bool in = true;
    for (auto _ : state) {
        b.canvas->setZoomScale(b.canvas->zoomScale() * (in ? 1.05 : 1 / 1.05), {400, 300});
        b.paint();
        in = !in;
    }
}
BENCHMARK(BM_CanvasWheelZoomAndPaint)->Unit(benchmark::kMillisecond);

// Rebuilding the 500 arrows: order, levels, modes and paths.
void BM_CanvasUpdateEvents(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    for (auto _ : state) b.canvas->updateEvents();
    state.counters["arrows"] = static_cast<double>(b.canvas->arrows().size());
}
BENCHMARK(BM_CanvasUpdateEvents)->Unit(benchmark::kMicrosecond);

void BM_CanvasHoverHitTest(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    const FMLayerPtr screen = b.root->screens()[25];
    const CGPoint point = screen->convertNormalizedPosition({0.3, 0.4}, nullptr);
    int tool = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.canvas->layerAt(point, 0, false, &tool, nullptr));
}
BENCHMARK(BM_CanvasHoverHitTest)->Unit(benchmark::kMicrosecond);

// The first hover after an edit on the screen under the pointer: the hit test indexes that screen again.
void BM_CanvasHoverHitTestAfterMove(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    const FMLayerPtr screen = b.root->screens()[25];
    const FMLayerPtr layer = screen->sublayers()[0];
    const CGPoint point = screen->convertNormalizedPosition({0.3, 0.4}, nullptr);
    int tool = 0;
    double x = 0;
    for (auto _ : state) {
        x = x > 200 ? 0 : x + 1;
        layer->setPosition({100 + x, 100});
        benchmark::DoNotOptimize(b.canvas->layerAt(point, 0, false, &tool, nullptr));
    }
}
BENCHMARK(BM_CanvasHoverHitTestAfterMove)->Unit(benchmark::kMicrosecond);

// The hover's first question: the event arrow under the pointer (none there, so all 500 are asked).
void BM_CanvasHoverArrowAtPoint(benchmark::State& state) {
    auto& b = CanvasBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    const CGPoint point = b.root->screens()[25]->convertNormalizedPosition({0.3, 0.4}, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(b.canvas->eventArrowAtPoint(point));
    state.counters["arrows"] = static_cast<double>(b.canvas->arrows().size());
}
BENCHMARK(BM_CanvasHoverArrowAtPoint)->Unit(benchmark::kMicrosecond);

// ---- A screen full of text ---------------------------------------------------------------------------------------

// One screen filling the view with 96 text layers (8 columns of 12), each about 50 characters of 13-point Helvetica
// wrapped in 160 points (three or four lines; about 4,500 glyphs in view), beside QGraphicsView holding the same texts
// in QGraphicsTextItems of the same width at the same places. A step moves the first text by a point and paints the
// frame, at zoom 1 and 2 (the view's top-left part). Measured in this thread's CPU time, ours and the peer's one after
// the other in each iteration: the time is ours, "qt_ms" the peer's median, "ratio" ours over it; "glyph_image_mb"
// what the canvas keeps of glyph images. Both run on one thread.
constexpr int kTextColumns = 8, kTextRows = 12;
constexpr double kTextWidth = 160, kTextHeight = 64, kTextSize = 13;

std::string benchText(int i) {
    static const char* const words[] = {"Wave",   "AVATAR", "To",     "quarterly", "figures", "Yo-yo", "draft",
                                        "TOYOTA", "annual", "report", "We",        "Vo",      "Tw",    "second",
                                        "AWAY",   "review", "LT",     "table",     "of",      "new",   "layers"};
    std::string text;
    for (int w = 0; text.size() < 50; ++w) text += std::string(words[(i + w * 5) % 21]) + " ";
    return text;
}

struct TextScreenBench {
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    FMCanvasEditorView* canvas = nullptr;
    FMLayerPtr first;
    QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

    TextScreenBench() {
        auto screen = std::make_shared<FMScreen>("Texts", CGSize{kWidth, kHeight});
        screen->setBackgroundColor(makeFMColor(255, 255, 255, 255));
        root->addScreen(screen);
        for (int i = 0; i < kTextColumns * kTextRows; ++i) {
            auto text = FMLayer::textLayer();
            text->setText(benchText(i));
            text->setFontSize(kTextSize);
            text->setSize({kTextWidth, kTextHeight});
            text->positionAnchor({0, 0}, {20 + (i % kTextColumns) * 175.0, 20 + (i / kTextColumns) * 72.0}, true);
            screen->addSublayer(text);
            if (!first) first = text;
        }
        editor->setUndoManager(std::make_shared<UndoManager>());
        editor->setBasePrototype(root);
        window->resize(kWidth, kHeight);
        canvas = new FMCanvasEditorView(window.get());
        canvas->setGeometry(0, 0, kWidth, kHeight);
        window->show();
        canvas->setEditor(editor);
        runEndOfTurnCallbacks();
        RunLoop::runUntilIdle();
    }
    void paint() {
        QPainter painter(&frame);
        canvas->render(&painter);
    }
    static TextScreenBench& shared() {
        static TextScreenBench* bench = new TextScreenBench();
        return *bench;
    }
};

struct TextGraphicsBench {
    QGraphicsScene scene;
    std::unique_ptr<QGraphicsView> view;
    QGraphicsTextItem* first = nullptr;
    QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

    TextGraphicsBench() {
        scene.addRect(0, 0, kWidth, kHeight, Qt::NoPen, Qt::white);
        QFont font(QString::fromStdString(TextFont::withName("Helvetica", kTextSize)->familyName()));
        font.setPixelSize(int(kTextSize));
        for (int i = 0; i < kTextColumns * kTextRows; ++i) {
            auto* item = scene.addText(QString::fromStdString(benchText(i)), font);
            item->document()->setDocumentMargin(0);
            item->setTextWidth(kTextWidth);
            item->setPos(20 + (i % kTextColumns) * 175.0, 20 + (i / kTextColumns) * 72.0);
            if (!first) first = item;
        }
        view = std::make_unique<QGraphicsView>(&scene);
        view->resize(kWidth, kHeight);
        view->setSceneRect(0, 0, kWidth, kHeight);
        view->show();
    }
    void paint() {
        QPainter painter(&frame);
        view->render(&painter);
    }
    static TextGraphicsBench& shared() {
        static TextGraphicsBench* bench = new TextGraphicsBench();
        return *bench;
    }
};

void BM_CanvasTextScreenDragStepPaint(benchmark::State& state) {
    auto& b = TextScreenBench::shared();
    auto& g = TextGraphicsBench::shared();
    const double zoom = double(state.range(0));
    b.canvas->setBounds({{0, 0}, {kWidth / zoom, kHeight / zoom}});
    g.view->resetTransform();
    g.view->scale(zoom, zoom);
    g.view->centerOn(kWidth / zoom / 2, kHeight / zoom / 2);
    // Everything drawn once (glyphs rasterised, texts laid out) before the first iteration.
    b.paint();
    g.paint();
    double x = 0;
    bench::alternateWithPeer(
        state, [&x] { x = x > 10 ? 0 : x + 1; },
        [&] {
            b.first->positionAnchor({0, 0}, {20 + x, 20}, true);
            b.paint();
        },
        [&] {
            g.first->setPos(20 + x, 20);
            g.paint();
        },
        "qt_ms");
    state.counters["glyph_image_mb"] = double(glyphImageBytes()) / (1 << 20);
}
BENCHMARK(BM_CanvasTextScreenDragStepPaint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime();

// A wheel zoom into the screen of texts, a step a frame: each step zooms in by 1 % about the view's centre and paints;
// the peer scales its view alike and paints. Every step draws its glyphs at sizes never drawn before, in every
// repetition: each repetition takes the same 100 steps from 1 (to 2.7), moved by a fraction of a step that no
// repetition before took (1/2, 1/4, 3/4, 1/8, ...; glyph images are kept by size to 1/64 of a pixel: at 13 points a
// step's eighth is 1.04 of that, so the first eight repetitions meet no size twice).
void BM_CanvasTextScreenWheelZoomAndPaint(benchmark::State& state) {
    auto& b = TextScreenBench::shared();
    auto& g = TextGraphicsBench::shared();
    b.canvas->setBounds({{0, 0}, {kWidth, kHeight}});
    g.view->resetTransform();
    g.view->centerOn(kWidth / 2, kHeight / 2);
    b.paint();
    g.paint();
    static unsigned repetition = 0;
    double offset = 0;  // the van der Corput sequence: the repetition's bits mirrored about the point
    for (unsigned bits = repetition++, unit = 2; bits; bits >>= 1, unit *= 2) offset += double(bits & 1) / unit;
    double zoom = std::pow(1.01, offset);
    bench::alternateWithPeer(
        state, [&zoom] { zoom *= 1.01; },
        [&] {
            b.canvas->setZoomScale(zoom, {kWidth / 2, kHeight / 2});
            b.paint();
        },
        [&] {
            g.view->resetTransform();
            g.view->scale(zoom, zoom);
            g.paint();
        },
        "qt_ms");
}
BENCHMARK(BM_CanvasTextScreenWheelZoomAndPaint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(100);

// ---- QGraphicsView with the same rectangles ----------------------------------------------------------------------

struct GraphicsBench {
    QGraphicsScene scene;
    std::unique_ptr<QGraphicsView> view;
    QGraphicsRectItem* moved = nullptr;
    QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

    void populate(const FMPrototypePtr& root) {
        scene.clear();
        moved = nullptr;
        std::function<void(const FMLayerPtr&, QGraphicsItem*)> add = [&](const FMLayerPtr& layer,
                                                                         QGraphicsItem* parent) {
            const CGSize size = layer->size();
            auto* item = new QGraphicsRectItem(0, 0, size.width, size.height, parent);
            const CGPoint p = layer->convertNormalizedPositionToParent({0, 0});
            item->setPos(p.x, p.y);
            item->setRotation(layer->angle());
            item->setBrush(
                QColor(qRgba(FMColorRed(layer->backgroundColor()), FMColorGreen(layer->backgroundColor()),
                             FMColorBlue(layer->backgroundColor()), FMColorAlpha(layer->backgroundColor()))));
            item->setPen(Qt::NoPen);
            if (!parent) scene.addItem(item);
            if (!moved && parent) moved = item;
            for (const auto& sub : layer->sublayers()) add(sub, item);
        };
        for (const auto& screen : root->screens()) add(screen, nullptr);
    }
    void paint() {
        QPainter painter(&frame);
        view->render(&painter);
    }
    static GraphicsBench& shared() {
        static GraphicsBench* bench = [] {
            auto* g = new GraphicsBench();
            g->populate(CanvasBench::shared().root);
            g->view = std::make_unique<QGraphicsView>(&g->scene);
            g->view->resize(kWidth, kHeight);
            g->view->setSceneRect(0, 0, kWidth, kHeight);
            g->view->show();
            return g;
        }();
        return *bench;
    }
};

void BM_GraphicsViewPopulate(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    for (auto _ : state) g.populate(CanvasBench::shared().root);
}
BENCHMARK(BM_GraphicsViewPopulate)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GraphicsViewFrameAtZoom1(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    g.view->resetTransform();
    for (auto _ : state) g.paint();
}
BENCHMARK(BM_GraphicsViewFrameAtZoom1)->Unit(benchmark::kMillisecond);

void BM_GraphicsViewFrameFittingAll(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    g.view->setSceneRect(g.scene.itemsBoundingRect());
    g.view->fitInView(g.scene.itemsBoundingRect(), Qt::KeepAspectRatio);
    for (auto _ : state) g.paint();
    g.view->resetTransform();
    g.view->setSceneRect(0, 0, kWidth, kHeight);
}
BENCHMARK(BM_GraphicsViewFrameFittingAll)->Unit(benchmark::kMillisecond);

void BM_GraphicsViewSetPos(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    double x = 0;
    for (auto _ : state) {
        x = x > 200 ? 0 : x + 1;
        g.moved->setPos(100 + x, 100);
    }
}
BENCHMARK(BM_GraphicsViewSetPos)->Unit(benchmark::kMicrosecond);

// The peer of the move tool's step and frame: an item moved and the view painted.
void BM_GraphicsViewSetPosAndPaint(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    g.view->resetTransform();
    const QPointF start = g.moved->pos();
    double x = 0;
    for (auto _ : state) {
        x = x > 200 ? 0 : x + 1;
        g.moved->setPos(100 + x, 100);
        g.paint();
    }
    g.moved->setPos(start);
}
BENCHMARK(BM_GraphicsViewSetPosAndPaint)->Unit(benchmark::kMillisecond);

void BM_GraphicsViewScale(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    bool in = true;
    for (auto _ : state) {
        g.view->scale(in ? 1.05 : 1 / 1.05, in ? 1.05 : 1 / 1.05);
        in = !in;
    }
}
BENCHMARK(BM_GraphicsViewScale)->Unit(benchmark::kMicrosecond);

void BM_GraphicsViewScaleAndPaint(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    g.view->resetTransform();
    bool in = true;
    for (auto _ : state) {
        g.view->scale(in ? 1.05 : 1 / 1.05, in ? 1.05 : 1 / 1.05);
        g.paint();
        in = !in;
    }
    g.view->resetTransform();
}
BENCHMARK(BM_GraphicsViewScaleAndPaint)->Unit(benchmark::kMillisecond);

void BM_GraphicsViewItemsAtPoint(benchmark::State& state) {
    auto& g = GraphicsBench::shared();
    const CGPoint p = CanvasBench::shared().root->screens()[25]->convertNormalizedPosition({0.3, 0.4}, nullptr);
    const QPointF point(p.x, p.y);
    for (auto _ : state) benchmark::DoNotOptimize(g.scene.items(point));
}
BENCHMARK(BM_GraphicsViewItemsAtPoint)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fm

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
