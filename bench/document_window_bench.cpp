// A document of 50 screens and 10,000 layers opened into a painted document window (offscreen): the whole road
// from the file to the window's first paint, beside the same run's bare read of the file and its conversion into
// the runtime document, so that what the window adds (canvas mirrors, layer list, inspector, preview) shows as
// the difference.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <cstdlib>
#include <map>
#include <string>

#include "../tests/support/prototype_fixtures.h"
#include "document/FMDocument.h"
#include "editing/FMEditController.h"
#include "platform/foundation/Files.h"
#include "platform/ui/QtMainLoop.h"
#include "shell/DocumentController.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace {

using namespace fm;

const std::string& documentPath() {
    static std::string path = [] {
        registerModelArchiveClasses();
        FMDocument document;
        document.setPrototype(testing::makeLargePrototype(50, 10000));
        std::string p = files::appendingPathComponent(files::createUniqueTemporaryDirectory(), "Large.fmd");
        Error error;
        if (!document.writeToURL(p, kFablemarkDocumentType, &error)) std::abort();
        return p;
    }();
    return path;
}

void BM_ReadDocument(benchmark::State& state) {
    const std::string& path = documentPath();
    for (auto _ : state) {
        FMDocument document;
        Error error;
        benchmark::DoNotOptimize(document.readFromURL(path, kFablemarkDocumentType, &error));
    }
}

void BM_ReadAndConvertDocument(benchmark::State& state) {
    const std::string& path = documentPath();
    for (auto _ : state) {
        FMDocument document;
        Error error;
        document.readFromURL(path, kFablemarkDocumentType, &error);
        benchmark::DoNotOptimize(document.regeneratedDocument());
    }
}

void BM_OpenToPaintedWindow(benchmark::State& state) {
    const std::string& path = documentPath();
    DocumentController::Options options;
    options.startPreviewClock = false;
    for (auto _ : state) {
        DocumentController documents(options);
        std::string error;
        if (!documents.openDocumentAtPath(path, &error)) std::abort();
        QApplication::processEvents();
        // The pixels the first paint left in the window's backing store; QWidget::grab() would paint the whole
        // window a second time to read it.
        QWidget* window = documents.frontWindowController()->window();
        const QPixmap painted = window->screen()->grabWindow(window->winId());
        if (painted.size() != window->size() * window->devicePixelRatio()) {
            state.SkipWithError("the window was not painted");
            break;
        }
        benchmark::DoNotOptimize(painted.cacheKey());
        state.PauseTiming();
        documents.closeAllWindows();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ReadDocument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndConvertDocument)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenToPaintedWindow)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Select All ------------------------------------------------------------------------------------------------
// Select All in an open window on a flat document of N layers (ten screens of N / 10 layers, each a direct child
// of its screen), from the screens selected (what a first Select All leaves) to every layer selected, then Select
// All once more over them all; timed until the window has repainted (canvas borders, layer list, inspector).

const std::string& flatDocumentPath(int layers) {
    static std::map<int, std::string> paths;
    auto found = paths.find(layers);
    if (found != paths.end()) return found->second;
    registerModelArchiveClasses();
    auto root = std::make_shared<FMPrototype>();
    for (int s = 0; s < 10; ++s) {
        auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s + 1), CGSize{375, 667});
        for (int i = 0; i < layers / 10; ++i)
            screen->addSublayer(testing::makeLayer("Layer " + std::to_string(i), {double(i % 300), double(i % 600)},
                                                   {30, 20}));
        root->addScreen(screen);
    }
    FMDocument document;
    document.setPrototype(root);
    std::string p = files::appendingPathComponent(files::createUniqueTemporaryDirectory(), "Flat.fmd");
    Error error;
    if (!document.writeToURL(p, kFablemarkDocumentType, &error)) std::abort();
    return paths[layers] = p;
}

void BM_SelectAll(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    DocumentController::Options options;
    options.startPreviewClock = false;
    DocumentController documents(options);
    std::string error;
    if (!documents.openDocumentAtPath(flatDocumentPath(layers), &error)) std::abort();
    QApplication::processEvents();
    const auto controller = documents.frontWindowController();
    const auto& editor = controller->editor();
    const auto screens = editor->prototype()->screens();
    const FMLayerList all(screens.begin(), screens.end());
    size_t selected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        editor->setSelection(all);
        QApplication::processEvents();
        controller->window()->repaint();
        state.ResumeTiming();
        controller->perform("selectAll:");
        QApplication::processEvents();
        controller->window()->repaint();
        selected = editor->selection().size();
        controller->perform("selectAll:");
        QApplication::processEvents();
        controller->window()->repaint();
    }
    if (selected != static_cast<size_t>(layers)) state.SkipWithError("not every layer was selected");
    state.counters["selected"] = static_cast<double>(selected);
    editor->setSelection({});
    documents.closeAllWindows();
    QApplication::processEvents();
}
BENCHMARK(BM_SelectAll)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    const std::string scratch = fm::files::createUniqueTemporaryDirectory();
    setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
    QApplication app(argc, argv);
    fm::QtMainLoop::install();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fm::files::removeItem(scratch);
    return 0;
}
