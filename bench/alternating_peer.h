#pragma once
// A benchmark beside its peer: the time a step takes in this thread's CPU (a busy machine moves it little), the median
// of such times (one that met a burst of load elsewhere moves it little), and iterations that time our step and the
// peer's one after the other. Header only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace fm::bench {

// The median of some values.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// CPU seconds this thread has used so far.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// This thread's CPU seconds taking a step.
inline double secondsOf(const std::function<void()>& step) {
    const double start = threadCpuSeconds();
    step();
    return threadCpuSeconds() - start;
}

// Each iteration: `next` (when given; not measured), then `ours` and `peer` one after the other on this thread, which
// goes first alternating. The iteration's time is ours; the counter `peerCounter` is the peer's median in
// milliseconds, "ratio" our median over the peer's.
inline void alternateWithPeer(benchmark::State& state, const std::function<void()>& next,
                              const std::function<void()>& ours, const std::function<void()>& peer,
                              const std::string& peerCounter) {
    std::vector<double> oursTimes, peerTimes;
    bool oursFirst = true;
    for (auto _ : state) {
        if (next) next();
        double o = 0, p = 0;
        if (oursFirst) o = secondsOf(ours);
        p = secondsOf(peer);
        if (!oursFirst) o = secondsOf(ours);
        oursFirst = !oursFirst;
        state.SetIterationTime(o);
        oursTimes.push_back(o);
        peerTimes.push_back(p);
    }
    state.counters[peerCounter] = median(peerTimes) * 1000;
    state.counters["ratio"] = median(oursTimes) / median(peerTimes);
}

}  // namespace fm::bench
