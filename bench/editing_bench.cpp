// The edit controller's hot paths: re-applying 200 drivers after one step of a drag, adding or moving 100
// layers into a screen of 2,000 (unique names, event validation, driver upkeep, undo registration), one typed
// character in a text box (measured twice and fitted), and duplicating a screen of 2,000 layers with its events.
// Then the window's whole-document commands on every layer of a flat document of 10,000 and 40,000 layers, with a
// canvas showing it as in the window: delete, group, duplicate, copy, align left and move by an arrow key. Last,
// pasting 1, 100 and 1,000 screens into a document of 1,000 shown in a canvas.
#include <benchmark/benchmark.h>

#include <QWidget>

#include <cstdlib>
#include <functional>
#include <memory>

#include "../tests/support/prototype_fixtures.h"
#include "canvas/FMCanvasEditorView.h"
#include "editing/Alignment.h"
#include "editing/FMEditController.h"
#include "model/PropertyIds.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "shell/LayerClipboard.h"
#include "widget_bench_main.h"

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
    const int64_t outputs[] = {PropertyId::CenterY,   PropertyId::Opacity, PropertyId::Angle,  PropertyId::Scale,
                               PropertyId::FillColor, PropertyId::Width,   PropertyId::Radius, PropertyId::ShadowBlur};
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
        fm::testing::appendTransition(e.root,
                                      fm::testing::makeEvent(EventType::LongPress, group->sublayers()[0], other));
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

// ---- Whole-document commands ----------------------------------------------------------------------------------
// Ten screens of N / 10 layers, each a direct child of its screen; a driver and a few events per screen. A canvas
// (with its overlay) shows the document, as in the window, so its reactions to each change are part of the time.
struct FlatDocument {
    Editing e;
    FMLayerList layers;
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    explicit FlatDocument(int count) {
        for (int s = 0; s < 10; ++s) {
            auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s + 1), CGSize{375, 667});
            screen->setPosition({s * 500.0, 0});
            e.root->addScreen(screen);
            for (int i = 0; i < count / 10; ++i) {
                auto layer = makeLayer("Layer " + std::to_string(i), {double(i % 300), double(i % 600)}, {30, 20});
                screen->addSublayer(layer);
                layers.push_back(layer);
            }
            const auto sublayers = screen->sublayers();
            auto link = std::make_shared<FMLink>();
            link->initWithInputLayer(sublayers[0], PropertyId::CenterX, sublayers[1], PropertyId::Opacity);
            link->addKeyframe(std::make_shared<FMKeyframe>(0, 1));
            link->addKeyframe(std::make_shared<FMKeyframe>(300, 0.5));
            screen->insertObjectInLinksAtIndex(link, 0);
        }
        const auto screens = e.root->screens();
        for (size_t s = 0; s < screens.size(); ++s)
            for (size_t k = 0; k < 5; ++k)
                fm::testing::appendTransition(e.root,
                                              fm::testing::makeEvent(EventType::Tap, screens[s]->sublayers()[k * 7],
                                                                     screens[(s + 1) % screens.size()]));
        e.open();
        showCanvas(*window, e.editor);
        settle();
        e.editor->setSelection(layers);
        settle();
    }
    // A canvas (with its overlay) in the window, as the document window shows one.
    static FMCanvasEditorView* showCanvas(QWidget& window, const FMEditControllerPtr& editor) {
        window.resize(1440, 900);
        auto* canvas = new FMCanvasEditorView(&window);
        canvas->setGeometry(0, 0, 1440, 900);
        auto* overlay = new FMCanvasOverlayView(&window);
        overlay->setGeometry(0, 0, 1440, 900);
        canvas->setOverlayView(overlay);
        canvas->setEditor(editor);
        window.show();
        return canvas;
    }
    // The end of the command's turn: the undo group closes, delayed reactions run.
    static void settle() {
        runEndOfTurnCallbacks();
        RunLoop::runUntilIdle();
    }
    // Undoes the command and selects every layer again.
    void undo() {
        e.undo->undo();
        settle();
        e.editor->setSelection(layers);
        settle();
    }
};

void runWholeDocumentCommand(benchmark::State& state, const std::function<void(FlatDocument&)>& command) {
    FlatDocument d(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        command(d);
        FlatDocument::settle();
        state.PauseTiming();
        d.undo();
        state.ResumeTiming();
    }
    state.counters["layers"] = static_cast<double>(d.layers.size());
}

void BM_DeleteAll(benchmark::State& state) {
    runWholeDocumentCommand(state, [](FlatDocument& d) { deleteRaw(*d.e.editor, d.e.editor->selection()); });
}
void BM_GroupAll(benchmark::State& state) {
    runWholeDocumentCommand(state, [](FlatDocument& d) {
        if (!d.e.editor->groupLayers(d.e.editor->selection(), CGRectNull)) std::abort();
    });
}
void BM_DuplicateAll(benchmark::State& state) {
    runWholeDocumentCommand(state, [](FlatDocument& d) {
        if (duplicateLayers(*d.e.editor, d.e.editor->selection()).size() != d.layers.size()) std::abort();
    });
}
void BM_CopyAll(benchmark::State& state) {
    runWholeDocumentCommand(state, [](FlatDocument& d) {
        if (!copyRaw(*d.e.editor, d.e.editor->selection())) std::abort();
    });
}
void BM_AlignAllLeft(benchmark::State& state) {
    runWholeDocumentCommand(state, [](FlatDocument& d) {
        edgeAligner(d.e.editor->selection(), PropertyId::CenterX, CGRectGetMinX, *d.e.editor);
    });
}
void BM_MoveAllByArrowKey(benchmark::State& state) {
    runWholeDocumentCommand(state, [](FlatDocument& d) { d.e.editor->moveLayers(d.e.editor->selection(), {1, 0}); });
}
BENCHMARK(BM_DeleteAll)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GroupAll)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DuplicateAll)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CopyAll)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AlignAllLeft)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MoveAllByArrowKey)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Pasting screens --------------------------------------------------------------------------------------------
// A document of 1,000 plain screens shown in a canvas; the first N are copied, then pasted as the window pastes
// them (the canvas places them after the last one copied: the screens after it move along the row). Each iteration
// pastes and lets the canvas settle; the paste is undone outside the time. N = 1 is the peer: each screen of a larger
// paste should cost about what pasting one does.
void BM_PasteScreens(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    Editing e;
    for (int s = 0; s < 1000; ++s)
        e.root->addScreen(std::make_shared<FMScreen>("Screen " + std::to_string(s + 1), CGSize{375, 667}));
    e.open();
    QWidget window;
    FMCanvasEditorView* canvas = FlatDocument::showCanvas(window, e.editor);
    FlatDocument::settle();
    const FMScreenList screens = e.root->screens();
    const FMLayerList copied(screens.begin(), screens.begin() + static_cast<long>(count));
    const auto data = layerClipboardData(*e.editor, copied);
    if (!data) std::abort();
    for (auto _ : state) {
        state.PauseTiming();
        e.editor->setSelection(copied);
        FlatDocument::settle();
        std::vector<PasteboardItem> items(1);
        items.front().setData(FMLayerPBoardType, *data);
        const auto anchor = canvas->pasteAnchorNow();
        state.ResumeTiming();
        const auto outcome = paste(*e.editor, std::move(items),
                                   [&](const FMLayerList& layers) { return canvas->_addPastedLayers(layers, anchor); });
        FlatDocument::settle();
        state.PauseTiming();
        if (outcome.layers.size() != count || e.root->countOfScreens() != 1000 + count) std::abort();
        e.undo->undo();
        FlatDocument::settle();
        state.ResumeTiming();
    }
    state.counters["screens pasted"] = static_cast<double>(count);
}
BENCHMARK(BM_PasteScreens)->ArgName("screens")->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
