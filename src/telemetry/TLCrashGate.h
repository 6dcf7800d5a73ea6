#pragma once
// What the crash path must find settled. The crash path takes no lock, so work whose half-done state it must not
// read passes a gate: the work counts its thread in and looks whether the gate is closed; the crash path closes the
// gate, then waits (at most a given time) until no other thread is inside. From then on no such work begins in the
// process, which ends after the crash write.
//
// The log store's commits of the writes that report their commit (its grouped saves, TLDBStorage.h) pass
// tlCommitGate(): each such commit publishes the number of its group of writes in one word of its store before it
// leaves the gate, and every such write is told, before its mark shows the commit, the mark where that commit will
// show. Once a crash write has closed the gate the transaction then open stays open and dies with the process, so a
// mark the crash path reads stays true until the end.
#include <atomic>
#include <cstdint>

namespace fm {

class TLCrashGate {
public:
    // Threads that may be inside at once; one more waits for a place.
    static constexpr int kThreads = 8;

    constexpr TLCrashGate() = default;
    TLCrashGate(const TLCrashGate&) = delete;
    TLCrashGate& operator=(const TLCrashGate&) = delete;

    // False (and nothing to leave) once the gate is closed. Not nested on one thread.
    bool enter();
    void leave();
    bool isClosed() const { return closed_.load(std::memory_order_seq_cst); }
    // The crash path: closes the gate and waits until no other thread is inside, or `seconds` have passed (a thread
    // inside may itself be the crashed one, or stopped). Async-signal-safe.
    void closeForCrash(double seconds);
    // Opens the gate again (a crash write that did not end the process: tests write the crash buffer in-process).
    void reopen() { closed_.store(false, std::memory_order_seq_cst); }

private:
    std::atomic<bool> closed_{false};
    std::atomic<int> inside_[kThreads] = {};  // the kernel ids of the threads inside, 0 for a free place
};

// The gate of the log store's commits.
TLCrashGate& tlCommitGate();
inline constexpr double kCommitWaitSeconds = 2.0;

// Where the commit of a write shows: the number of its group and the word in which its store publishes the number
// of each group it commits (a store commits its groups in the order of their numbers). The words are never freed.
struct TLCommitMark {
    const std::atomic<uint64_t>* committedGroups = nullptr;
    uint64_t group = 0;

    // A new word for a store (0: no group committed yet); it lives as long as the process, also after its store:
    // the crash buffer keeps marks of logs in flight, which the crash path reads without a lock.
    static std::atomic<uint64_t>* newCommittedGroups();
    // Whether the write's group has committed, or a later group of its store has (a write of a group that failed
    // is answered failed, and its owner lets it go). Async-signal-safe.
    bool committed() const {
        return committedGroups && group != 0 && committedGroups->load(std::memory_order_acquire) >= group;
    }
};

}  // namespace fm
