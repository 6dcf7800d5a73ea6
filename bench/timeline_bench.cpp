// The timeline on an event between two artboards of 500 same-named layers each, every one moved: the property
// cache rebuilt on a drag step on its screens (the model change, the screen notification that drops the cache,
// the rebuild) and the painting of the rows shown in a 900 x 300 view; beside the bare layer mapping of the
// event (`mappingOutRemoved`) that the rebuild starts from, in the same run.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <memory>
#include <string>

#include "../tests/support/prototype_fixtures.h"
#include "editing/FMEditController.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/UndoManager.h"
#include "timeline/AnimationView.h"
#include "widget_bench_main.h"

namespace fm {
namespace {

constexpr int kLayers = 500, kWidth = 900, kHeight = 300;

struct TimelineBench {
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    FMScreenPtr a = std::make_shared<FMScreen>("A", CGSize{375, 667});
    FMScreenPtr b = std::make_shared<FMScreen>("B", CGSize{375, 667});
    FMEventPtr event;
    FMLayerPtr dragged;
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    AnimationView* view = nullptr;
    QImage frame{kWidth, kHeight, QImage::Format_ARGB32_Premultiplied};

    TimelineBench() {
        b->setX(500);
        root->addScreen(a);
        root->addScreen(b);
        for (int i = 0; i < kLayers; ++i) {
            const std::string name = "Layer " + std::to_string(i);
            a->addSublayer(testing::makeLayer(name, {double(i % 300), double(i % 600)}, {30, 20}));
            b->addSublayer(testing::makeLayer(name, {double(i % 300) + 20, double(i % 600)}, {30, 20}));
        }
        dragged = a->sublayers().front();
        event = testing::makeEvent(0, a, b);
        testing::appendTransition(root, event);
        editor->setUndoManager(std::make_shared<UndoManager>());
        editor->setBasePrototype(root);
        window->resize(kWidth, kHeight);
        view = new AnimationView(window.get());
        view->setFrame({{0, 0}, {kWidth, kHeight}});
        view->setEditor(editor);
        view->setEvent(event);
        window->show();
    }
    void paint() {
        QPainter painter(&frame);
        view->drawRect(painter, view->bounds());
    }
    static TimelineBench& shared() {
        static TimelineBench* bench = new TimelineBench();
        return *bench;
    }
};

// One step of a drag on the source artboard: the layer moves, the screen is reported changed (which drops the
// cache), the cache is rebuilt and the rows shown are painted.
void BM_TimelineDragStep(benchmark::State& state) {
    auto& t = TimelineBench::shared();
    double x = 0;
    for (auto _ : state) {
        x = x > 200 ? 0 : x + 1;
        t.dragged->setX(x);
        t.editor->screenAffected(t.a, true);
        benchmark::DoNotOptimize(t.view->propertyCache().rowCount);
        t.paint();
    }
}
BENCHMARK(BM_TimelineDragStep)->Unit(benchmark::kMillisecond);

void BM_TimelinePropertyCache(benchmark::State& state) {
    auto& t = TimelineBench::shared();
    for (auto _ : state) {
        t.view->invalidatePropertyCache();
        benchmark::DoNotOptimize(t.view->propertyCache().rowCount);
    }
    state.counters["rows"] = t.view->rowCount();
}
BENCHMARK(BM_TimelinePropertyCache)->Unit(benchmark::kMillisecond);

void BM_TimelineRowPainting(benchmark::State& state) {
    auto& t = TimelineBench::shared();
    t.view->propertyCache();
    for (auto _ : state) t.paint();
}
BENCHMARK(BM_TimelineRowPainting)->Unit(benchmark::kMillisecond);

// The bare work the rebuild starts from.
void BM_BareLayerMapping(benchmark::State& state) {
    auto& t = TimelineBench::shared();
    for (auto _ : state) {
        FMLayerList removed, added;
        benchmark::DoNotOptimize(t.event->mappingOutRemoved(&removed, &added).count());
    }
}
BENCHMARK(BM_BareLayerMapping)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fm

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
