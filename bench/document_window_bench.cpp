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
#include <string>

#include "../tests/support/prototype_fixtures.h"
#include "document/FMDocument.h"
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
