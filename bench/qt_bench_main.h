#pragma once
// The main of a benchmark program that needs a Qt application (offscreen unless the environment says otherwise).
#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdlib>

namespace fm::bench {

inline int runQtBenchmarks(int argc, char** argv, const char* programName) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    char* qtArgv[] = {const_cast<char*>(programName), nullptr};
    QApplication app(qtArgc, qtArgv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace fm::bench
