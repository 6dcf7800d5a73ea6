// The sidebar's hot paths: selecting 500 layers until the inspector has repainted (beside a bare read of the
// 13 properties it shows for them), one scrub step over 500 selected layers, and a layer inserted into a
// 10,000-layer document whose list has 2,000 rows open (beside a QStandardItemModel in a QTreeView holding the
// same tree).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QStandardItemModel>
#include <QTreeView>

#include <cstdlib>

#include "../tests/support/prototype_fixtures.h"
#include "editing/FMEditController.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "sidebar/FMLayerListController.h"
#include "sidebar/FMPropertiesView.h"
#include "widget_bench_main.h"

namespace {

using namespace fm;
using fm::testing::makeLayer;

struct Document {
    std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
    FMEditControllerPtr editor = std::make_shared<FMEditController>();
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    std::vector<FMScreenPtr> screens;
    FMLayerList layers;
    // `screenCount` screens of `perScreen` layers each.
    Document(int screenCount, int perScreen) {
        // Attached before the base prototype is set and before any benchmark edits, so every
        // addLayers and removeLayers below runs with an undo manager present.
        editor->setUndoManager(undo);
        for (int s = 0; s < screenCount; ++s) {
            auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s), CGSize{375, 667});
            for (int i = 0; i < perScreen; ++i) {
                // Positions cycle on i % 300 and i % 600, so layer 450 sits at (150, 450); every
                // layer is 40 by 30.
                auto layer = makeLayer("Layer " + std::to_string(i), {double(i % 300), double(i % 600)}, {40, 30});
                // Opacity cycles over i % 3, so layers 0, 1 and 2 get 0.5, 0.6 and 0.7 and a
                // multi-selection holds differing values.
                layer->setOpacity(0.5 + (i % 3) * 0.1);
                screen->addSublayer(layer);
                layers.push_back(layer);
            }
            root->addScreen(screen);
            screens.push_back(screen);
        }
        editor->setBasePrototype(root);
        // Runs the end-of-turn callbacks queued by the setup, so none of that work falls into the
        // first timed iteration.
        runEndOfTurnCallbacks();
    }
};

// Thirteen property ids, passed to valueForProperty as they stand; the bare-read benchmark reads
// each of them from each layer.
const int64_t kShownProperties[] = {1, 2, 3, 4, 5, 6, 7, 22, 23, 24, 26, 27, 28};

void BM_Select500LayersUntilTheInspectorRepainted(benchmark::State& state) {
    Document d(1, 500);
    FMPropertiesView view;
    view.setEditor(d.editor);
    view.show();
    FMLayerList one{d.layers[0]};
    for (auto _ : state) {
        // Going back to one selected layer and repainting is untimed, so each timed pass measures
        // the change from one selected layer to all 500, repaint included.
        state.PauseTiming();
        d.editor->setSelection(one);
        view.repaint();
        state.ResumeTiming();
        d.editor->setSelection(d.layers);
        view.repaint();
    }
}
BENCHMARK(BM_Select500LayersUntilTheInspectorRepainted)->Unit(benchmark::kMillisecond);

void BM_BareReadOf13PropertiesOf500Layers(benchmark::State& state) {
    Document d(1, 500);
    for (auto _ : state) {
        // 13 properties times 500 layers gives 6,500 reads per iteration, summed so the compiler
        // cannot drop them.
        double sum = 0;
        for (int64_t property : kShownProperties)
            for (const auto& layer : d.layers) sum += layer->valueForProperty(property);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_BareReadOf13PropertiesOf500Layers)->Unit(benchmark::kMillisecond);

void BM_ScrubStepOver500Layers(benchmark::State& state) {
    Document d(1, 500);
    FMPropertiesView view;
    view.setEditor(d.editor);
    view.show();
    d.editor->setSelection(d.layers);
    // Opens a continuous change on the opacity field as a drag would; the didPerform call after
    // the loop closes it.
    view.willPerformContinuousChange(view.opacityTextfield);
    double offset = 0.001;
    for (auto _ : state) {
        view.shouldTextFieldScrubByOffset(view.opacityTextfield, offset);
        // The sign flips every step, so the offsets cancel in pairs and the opacities stay near
        // their starting values however many iterations run.
        offset = -offset;
        view.repaint();
    }
    view.didPerformContinuousChange(view.opacityTextfield);
}
BENCHMARK(BM_ScrubStepOver500Layers)->Unit(benchmark::kMillisecond);

void BM_LayerInsertedWith2000RowsOpen_LayerList(benchmark::State& state) {
    // 10 screens of 1,000 layers give 10,000 layers; expanding screens 0 and 1 opens 2,000 rows.
    Document d(10, 1000);
    QWidget window;
    window.resize(260, 800);
    FMLayerListController list(&window);
    list.layerListView()->setGeometry(0, 0, 260, 800);
    list.setEditor(d.editor);
    list.layerListView()->expand(list.model()->indexOf(d.screens[0]));
    list.layerListView()->expand(list.model()->indexOf(d.screens[1]));
    window.show();
    // A first full repaint, so the first iteration does not pay for the initial layout.
    list.layerListView()->repaint();
    for (auto _ : state) {
        auto layer = makeLayer("New");
        // Inserts in the middle of screen 0's open rows; only the insertion and the viewport
        // repaint are timed.
        d.editor->addLayers({layer}, d.screens[0], 500);
        list.layerListView()->viewport()->repaint();
        state.PauseTiming();
        // Removal and the end-of-turn flush run untimed, so each iteration starts again from the
        // same 10,000 layers and no deferred work is billed to the next one.
        d.editor->removeLayers({layer});
        list.layerListView()->viewport()->repaint();
        runEndOfTurnCallbacks();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LayerInsertedWith2000RowsOpen_LayerList)->Unit(benchmark::kMillisecond);

// The same insertion through the edit controller with no list: what the edit itself costs.
void BM_LayerInsertedWithoutAList(benchmark::State& state) {
    // Subtracting this result from the list benchmark's gives what the list's update and repaint
    // cost.
    Document d(10, 1000);
    for (auto _ : state) {
        auto layer = makeLayer("New");
        d.editor->addLayers({layer}, d.screens[0], 500);
        state.PauseTiming();
        d.editor->removeLayers({layer});
        runEndOfTurnCallbacks();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LayerInsertedWithoutAList)->Unit(benchmark::kMillisecond);

void BM_LayerInsertedWith2000RowsOpen_QStandardItemModel(benchmark::State& state) {
    // Mirrors the same tree in a plain Qt model: 10 top-level items of 1,000 children each, with
    // the first two expanded below.
    QStandardItemModel model;
    for (int s = 0; s < 10; ++s) {
        auto* screen = new QStandardItem(QString("Screen %1").arg(s));
        for (int i = 0; i < 1000; ++i) screen->appendRow(new QStandardItem(QString("Layer %1").arg(i)));
        model.appendRow(screen);
    }
    QWidget window;
    window.resize(260, 800);
    QTreeView view(&window);
    view.setGeometry(0, 0, 260, 800);
    view.setModel(&model);
    view.expand(model.index(0, 0));
    view.expand(model.index(1, 0));
    window.show();
    view.repaint();
    for (auto _ : state) {
        // Same position as the edit above, row 500 under the first screen; removeRow and its
        // repaint are untimed.
        model.item(0)->insertRow(500, new QStandardItem("New"));
        view.viewport()->repaint();
        state.PauseTiming();
        model.item(0)->removeRow(500);
        view.viewport()->repaint();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LayerInsertedWith2000RowsOpen_QStandardItemModel)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
