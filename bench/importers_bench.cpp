// Merging an import: a fresh import of a 5,000-layer design (one layer holds 2,000 siblings) into a new document,
// beside re-merging the same, unchanged design into the document that already holds it. The re-merge has to stay
// near the fresh import (naive sibling walks make it cubic in the number of siblings).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "importers/ImportMerge.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"

namespace {

using namespace fm;

// About 5,000 layers: one screen with a list of 2,000 rows and 52 cards of 57 layers each (a card, 8 groups of 5
// and 8 leaves).
FMPrototypePtr design() {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Home", CGSize{375, 20000});
    screen->setImportID(std::string("F;screen"));
    int next = 0;
    auto layer = [&](const FMLayerPtr& parent, double y) {
        auto l = std::make_shared<FMLayer>();
        const std::string id = std::to_string(next++);
        l->setImportID("F;" + id);
        l->setName("Layer " + id);
        l->setSize(CGSizeMake(100, 10));
        l->setPosition(CGPointMake(50, y));
        parent->addSublayer(l);
        return l;
    };
    auto list = layer(screen, 0);
    for (int i = 0; i < 2000; ++i) layer(list, i * 10);
    for (int c = 0; c < 52; ++c) {
        auto card = layer(screen, c * 40);
        for (int g = 0; g < 8; ++g) {
            auto group = layer(card, g * 4);
            for (int k = 0; k < 5; ++k) layer(group, k);
        }
        for (int k = 0; k < 8; ++k) layer(card, k);
    }
    prototype->addScreen(screen);
    return prototype;
}

struct Document {
    std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    Document() {
        editor->setUndoManager(undo);
        prototype->addScreen(std::make_shared<FMScreen>("Artboard", CGSize{375, 667}));
        editor->setBasePrototype(prototype);
    }
};

void BM_FreshImport(benchmark::State& state) {
    registerModelArchiveClasses();
    for (auto _ : state) {
        state.PauseTiming();
        auto document = std::make_unique<Document>();
        auto update = design();
        state.ResumeTiming();
        updatePrototype(*document->editor, document->prototype, update);
        runEndOfTurnCallbacks();
        state.PauseTiming();
        document.reset();
        update.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FreshImport)->Unit(benchmark::kMillisecond);

void BM_RemergeUnchanged(benchmark::State& state) {
    registerModelArchiveClasses();
    Document document;
    updatePrototype(*document.editor, document.prototype, design());
    runEndOfTurnCallbacks();
    for (auto _ : state) {
        state.PauseTiming();
        auto update = design();
        document.undo->removeAllActionsWithTarget(document.editor.get());
        state.ResumeTiming();
        updatePrototype(*document.editor, document.prototype, update);
        runEndOfTurnCallbacks();
        state.PauseTiming();
        update.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemergeUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
