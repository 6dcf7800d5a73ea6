// The edit controller's hot paths: re-applying 200 drivers after one step of a drag, adding or moving 100
// layers into a screen of 2,000 (unique names, event validation, driver upkeep, undo registration), one typed
// character in a text box (measured twice and fitted), and duplicating a screen of 2,000 layers with its events.
#include <benchmark/benchmark.h>

#include "../tests/support/prototype_fixtures.h"
#include "editing/FMEditController.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"

namespace {

using namespace fm;
using fm::testing::makeLayer;

struct Editing {
    std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    Editing() { editor->setUndoManager(undo); }
    void open() {
        editor->setBasePrototype(root);
        runEndOfTurnCallbacks();
    }
};

// A screen whose handle drives 200 layers, each through three keyframes, on eight kinds of property.
void BM_DriversAfterADragStep(benchmark::State& state) {
    Editing e;
    auto screen = std::make_shared<FMScreen>("Screen", CGSize{375, 667});
    e.root->addScreen(screen);
    auto handle = makeLayer("Handle", {100, 100}, {20, 20});
    screen->addSublayer(handle);
    const int64_t outputs[] = {PropertyId::CenterY, PropertyId::Opacity, PropertyId::Angle, PropertyId::Scale,
                               PropertyId::FillColor, PropertyId::Width, PropertyId::Radius, PropertyId::ShadowBlur};
    for (int i = 0; i < 200; ++i) {
        auto layer = makeLayer("Driven " + std::to_string(i), {double(i), double(i)}, {30, 30});
        screen->addSublayer(layer);
        auto link = std::make_shared<FMLink>();
        int64_t property = outputs[i % 8];
        link->initWithInputLayer(handle, PropertyId::CenterX, layer, property);
        bool colour = property == PropertyId::FillColor;
        link->addKeyframe(std::make_shared<FMKeyframe>(0, colour ? packedValueFromFMColor(0xFF0000FFu) : 1));
        link->addKeyframe(std::make_shared<FMKeyframe>(300, colour ? packedValueFromFMColor(0xFFFF0000u) : 50));
        screen->insertObjectInLinksAtIndex(link, screen->countOfLinks());
    }
    e.open();
    // One drag: the tool records the handle's old value, then moves it and re-applies the drivers each step.
    e.editor->addUndoForLayer(handle, PropertyId::CenterX);
    double x = 100;
    for (auto _ : state) {
        x = x >= 250 ? 50 : x + 1;
        handle->setX(x);
        e.editor->updateAndApplyLinksForLayers({handle});
    }
    runEndOfTurnCallbacks();
    state.counters["drivers"] = double(screen->countOfLinks());
}
BENCHMARK(BM_DriversAfterADragStep)->Unit(benchmark::kMicrosecond);

// Layers in groups of `groupSize` (a group's first layer holds the rest).
FMScreenPtr populatedScreen(const std::string& name, int layers, const std::string& prefix, int groupSize) {
    auto screen = std::make_shared<FMScreen>(name, CGSize{375, 667});
    FMLayerPtr group;
    for (int i = 0; i < layers; ++i) {
        auto layer = makeLayer(prefix + " " + std::to_string(i), {double(i % 375), double(i % 667)}, {20, 10});
        if (i % groupSize == 0) {
            screen->addSublayer(layer);
            group = layer;
        } else {
            group->addSublayer(layer);
        }
    }
    return screen;
}

// Mode 0: 100 new layers with fresh names; 1: 100 new layers named like the target's dense series ("Layer 0"
// .. "Layer 1999"), each stepping up to a free number; 2: 100 layers moved from another screen.
void BM_AddLayers(benchmark::State& state) {
    const int mode = int(state.range(0));
    const bool move = mode == 2;
    Editing e;
    // 2,000 layers in groups of 20; the added layers' names collide with theirs.
    auto target = populatedScreen("Target", 2000, "Layer", 20);
    auto source = populatedScreen("Source", 100, "Moved", 1);
    source->setPosition({500, 0});
    e.root->addScreen(target);
    e.root->addScreen(source);
    for (int i = 0; i < 40; ++i) {
        auto from = target->sublayers()[size_t(i)], to = source->sublayers()[size_t(i)];
        fm::testing::appendTransition(e.root, fm::testing::makeEvent(EventType::Tap, from, source));
        fm::testing::appendTransition(e.root, fm::testing::makeEvent(EventType::Tap, to, target));
    }
    e.open();
    for (auto _ : state) {
        state.PauseTiming();
        FMLayerList layers;
        if (move) {
            layers = source->sublayers();
        } else {
            for (int i = 0; i < 100; ++i)
                layers.push_back(makeLayer((mode == 1 ? "Layer " : "New ") + std::to_string(i * 7)));
        }
        state.ResumeTiming();
        int64_t result = e.editor->addLayers(layers, target, -1);
        state.PauseTiming();
        if (result != AddResult::Added) state.SkipWithError("the layers were not added");
        runEndOfTurnCallbacks();
        e.undo->undo();
        state.ResumeTiming();
    }
    state.counters["target layers"] = 2000;
}
BENCHMARK(BM_AddLayers)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A paragraph of about 600 characters in a box of 300 points whose text wraps; each iteration types one more
// character (the text is measured on one line, set, measured in the box width and the box fitted).
void BM_TypingIntoATextBox(benchmark::State& state) {
    Editing e;
    auto screen = std::make_shared<FMScreen>("Screen", CGSize{375, 667});
    e.root->addScreen(screen);
    auto box = FMLayer::textLayer();
    std::string text;
    while (text.size() < 600) text += "The quick brown fox jumps over the lazy dog. ";
    box->setText(text);
    box->setSize({300, 100});
    screen->addSublayer(box);
    e.open();
    size_t typed = 0;
    for (auto _ : state) {
        text.push_back(char('a' + typed++ % 26));
        e.editor->setText(text, box);
        state.PauseTiming();
        runEndOfTurnCallbacks();
        if (typed % 64 == 0) text.resize(600);  // keep the length (and the cost) steady
        state.ResumeTiming();
    }
    state.counters["height"] = box->height();
}
BENCHMARK(BM_TypingIntoATextBox)->Unit(benchmark::kMicrosecond);

void BM_DuplicateScreen(benchmark::State& state) {
    Editing e;
    auto screen = populatedScreen("Screen", 2000, "Layer", 20);
    auto other = std::make_shared<FMScreen>("Other", CGSize{375, 667});
    other->setPosition({500, 0});
    e.root->addScreen(screen);
    e.root->addScreen(other);
    for (int i = 0; i < 40; ++i) {
        auto group = screen->sublayers()[size_t(i)];
        fm::testing::appendTransition(e.root, fm::testing::makeEvent(EventType::Tap, group, other));
        fm::testing::appendTransition(e.root, fm::testing::makeEvent(EventType::LongPress, group->sublayers()[0], other));
    }
    e.open();
    for (auto _ : state) {
        FMLayerList copies = e.editor->duplicateLayers({screen});
        state.PauseTiming();
        if (copies.size() != 1) state.SkipWithError("no copy");
        runEndOfTurnCallbacks();
        e.undo->undo();
        state.ResumeTiming();
    }
    state.counters["events"] = double(e.root->countOfTransitions());
}
BENCHMARK(BM_DuplicateScreen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
