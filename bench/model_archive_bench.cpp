// Archiving and reading a large prototype: 50 screens and 10,000 layers (nested groups, text layers, component
// instances, animation settings), one driver and one event a screen.
#include <benchmark/benchmark.h>

#include "../tests/support/prototype_fixtures.h"

namespace {

// Built once on first use and shared by both benchmarks, so they archive and read the same
// prototype.
const fm::FMPrototypePtr& largePrototype() {
    static fm::FMPrototypePtr prototype = fm::testing::makeLargePrototype(50, 10000);
    return prototype;
}

// Uses the screens as roots and counts each layer the enumeration reports. It is called only after
// the timed loop.
size_t countLayers(const fm::FMPrototypePtr& prototype) {
    size_t n = 0;
    fm::FMLayerList roots;
    for (const auto& s : prototype->screens()) roots.push_back(s);
    fm::enumerateLayerTrees(roots, [&](const fm::FMLayerPtr&, int64_t*) { ++n; });
    return n;
}

void BM_ArchivePrototype(benchmark::State& state) {
    const auto& prototype = largePrototype();
    size_t bytes = 0;
    for (auto _ : state) {
        auto data = fm::testing::archivePrototype(prototype);
        // Only the last iteration's size is kept, and the byte rate below multiplies it by the
        // iteration count.
        bytes = data.size();
        benchmark::DoNotOptimize(data.data());
    }
    state.counters["bytes"] = double(bytes);
    state.counters["layers"] = double(countLayers(prototype));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ArchivePrototype)->Unit(benchmark::kMillisecond);

void BM_ReadPrototype(benchmark::State& state) {
    // Archived once, untimed; every iteration reads these same bytes.
    auto data = fm::testing::archivePrototype(largePrototype());
    size_t screens = 0;
    for (auto _ : state) {
        auto read = fm::testing::unarchivePrototype(data);
        // A failed read reports an error and stops the run instead of timing failures.
        if (!read) {
            state.SkipWithError("the archive could not be read");
            break;
        }
        screens = read->countOfScreens();
        benchmark::DoNotOptimize(read.get());
    }
    // Taken from the last successful read.
    state.counters["screens"] = double(screens);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ReadPrototype)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
