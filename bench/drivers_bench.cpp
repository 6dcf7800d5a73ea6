// The drivers panel's scrub: one step of scrubbing an input that feeds 200 drivers (value from the mouse, snap,
// set the input, re-apply every driver of the screen, the continuous screen-affected notice the panel and the
// canvas follow), a step of dragging a keyframe of one of them (its driver re-sorted before the apply), and
// beside them the bare work: the same 200 `apply` calls alone. Goal: a step within 1 ms and 3 times the bare work.
#include <benchmark/benchmark.h>
#include <QApplication>

#include "../tests/support/prototype_fixtures.h"
#include "editing/FMEditController.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "timeline/DriverScrub.h"
#include "timeline/DriverView.h"
#include "widget_bench_main.h"

namespace {

using namespace fm;
using fm::testing::makeLayer;

// A screen whose dragged handle drives 200 layers through three keyframes each, shown in a drivers panel.
struct Drivers {
    std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    FMScreenPtr screen = std::make_shared<FMScreen>("Screen", CGSize{375, 667});
    FMLayerPtr handle = makeLayer("Handle", {100, 100}, {20, 20});
    DriverView view;

    Drivers() {
        editor->setUndoManager(undo);
        undo->setGroupsByEvent(false);
        handle->setHorizontalBehavior(Behavior::Drag);
        screen->addSublayer(handle);
        root->addScreen(screen);
        const int64_t outputs[] = {PropertyId::CenterY, PropertyId::Opacity, PropertyId::Angle,     PropertyId::Scale,
                                   PropertyId::Width,   PropertyId::Radius,  PropertyId::ShadowBlur};
        for (int i = 0; i < 200; ++i) {
            auto layer = makeLayer("Driven " + std::to_string(i), {double(i), double(i)}, {30, 30});
            screen->addSublayer(layer);
            auto link = std::make_shared<FMLink>();
            link->initWithInputLayer(handle, PropertyId::CenterX, layer, outputs[i % 7]);
            link->setKeyframes({std::make_shared<FMKeyframe>(0, 0.1), std::make_shared<FMKeyframe>(150, 0.6),
                                std::make_shared<FMKeyframe>(300, 1)});
            screen->insertObjectInLinksAtIndex(link, screen->countOfLinks());
        }
        editor->setBasePrototype(root);
        editor->setCurrentScreen(screen);
        runEndOfTurnCallbacks();
        view.setFrame({{0, 0}, {800, 600}});
        view.setEditor(editor);
        view.setTimelineScale(2);
        view.setTimelineOffset(0);
        undo->beginUndoGrouping();
    }
    ~Drivers() {
        undo->endUndoGrouping();
        view.setEditor(nullptr);
        runEndOfTurnCallbacks();
    }
    // Sweeps the mouse back and forth over inputs 0 to 300.
    double nextX(double& input) {
        input = input >= 300 ? 0 : input + 1;
        return xForTime(view, input);
    }
};

void BM_ScrubStep_200Drivers(benchmark::State& state) {
    Drivers d;
    DriverScrub scrub(*d.editor, d.view, d.screen);
    scrub.begin(DriverOption(d.handle, PropertyId::CenterX), 0);
    double input = 0;
    for (auto _ : state) scrub.step(d.nextX(input));
    scrub.end();
}
BENCHMARK(BM_ScrubStep_200Drivers)->Unit(benchmark::kMicrosecond);

void BM_KeyframeDragStep_200Drivers(benchmark::State& state) {
    Drivers d;
    const FMLinkPtr dragged = d.screen->links()[0];
    const FMKeyframePtr keyframe = dragged->keyframes()[1];
    d.view.selection().selectItem(std::make_shared<KeyframeSelectionItem>(keyframe), false);
    KeyframeDrag drag(*d.editor, d.view, d.screen, d.view.selection());
    drag.begin(keyframe, xForTime(d.view, keyframe->input()));
    double input = 0;
    for (auto _ : state) drag.drag(d.nextX(input));
    drag.end();
}
BENCHMARK(BM_KeyframeDragStep_200Drivers)->Unit(benchmark::kMicrosecond);

// The bare work of a step: the input set and the 200 drivers applied.
void BM_Bare200Apply(benchmark::State& state) {
    Drivers d;
    const auto links = d.screen->links();
    double input = 0;
    for (auto _ : state) {
        input = input >= 300 ? 0 : input + 1;
        d.handle->setValue(input, PropertyId::CenterX);
        for (const auto& link : links) link->apply();
    }
}
BENCHMARK(BM_Bare200Apply)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
