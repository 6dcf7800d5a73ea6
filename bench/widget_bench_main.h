#pragma once
// The main of a benchmark that makes widgets: an offscreen application (unless a platform is set) and the model
// archive classes, then every benchmark of the program.
#include <benchmark/benchmark.h>
#include <QApplication>

#include <cstdlib>

#include "model/ModelArchive.h"

inline int runWidgetBenchmarks(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fm::registerModelArchiveClasses();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
