#include "telemetry/TLCrashGate.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define FM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define FM_LEAK_CHECKED 1
#endif
#endif
#ifdef FM_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace fm {

namespace {
constinit TLCrashGate g_commitGate;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
}  // namespace

// Dekker's pattern: a thread takes a place, then looks at `closed_`; the crash path sets `closed_`, then looks at the
// places. With sequentially consistent operations one of them sees the other.
bool TLCrashGate::enter() {
    const int self = gettid();
    for (;;) {
        for (auto& place : inside_) {
            int free = 0;
            if (!place.compare_exchange_strong(free, self, std::memory_order_seq_cst)) continue;
            if (!closed_.load(std::memory_order_seq_cst)) return true;
            place.store(0, std::memory_order_seq_cst);
            return false;
        }
        if (closed_.load(std::memory_order_seq_cst)) return false;
        sched_yield();
    }
}

void TLCrashGate::leave() {
    const int self = gettid();
    for (auto& place : inside_) {
        if (place.load(std::memory_order_relaxed) != self) continue;
        place.store(0, std::memory_order_seq_cst);
        return;
    }
}

void TLCrashGate::closeForCrash(double seconds) {
    closed_.store(true, std::memory_order_seq_cst);
    const int self = gettid();
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        bool others = false;
        for (auto& place : inside_) {
            const int thread = place.load(std::memory_order_seq_cst);
            others = others || (thread != 0 && thread != self);
        }
        if (!others || monotonicSeconds() >= deadline) return;
        const timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
}

TLCrashGate& tlCommitGate() { return g_commitGate; }

std::atomic<uint64_t>* TLCommitMark::newCommittedGroups() {
    auto* word = new std::atomic<uint64_t>(0);
#ifdef FM_LEAK_CHECKED
    // Never freed by design (see the header): the leak checker is told so, for this word alone, which it would report
    // once its store has ended (the tests make many stores) and no buffered log holds its mark.
    __lsan_ignore_object(word);
#endif
    return word;
}

}  // namespace fm
