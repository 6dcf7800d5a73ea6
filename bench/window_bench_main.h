#pragma once
// The main of a benchmark that opens document windows as the program does: the heap set up as the program sets up
// its own (src/app/main.cpp), first thing; an offscreen application (unless a platform is set) whose main queue runs
// on Qt's loop; settings and data in a scratch folder; then every benchmark of the program. The folders `leftovers`
// answers afterwards (those not empty) are removed with the scratch folder.
#include <benchmark/benchmark.h>
#include <QApplication>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Files.h"
#include "platform/foundation/UninitialisedBytes.h"
#include "platform/ui/QtMainLoop.h"

inline int runWindowBenchmarks(int argc, char** argv, const std::function<std::vector<std::string>()>& leftovers) {
    fm::placeHeapOnHugePages(size_t(64) << 20);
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
    for (const std::string& folder : leftovers())
        if (!folder.empty()) fm::files::removeItem(folder);
    fm::files::removeItem(scratch);
    return 0;
}
