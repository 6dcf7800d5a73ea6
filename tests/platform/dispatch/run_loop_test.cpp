// The main loop: main queue order, delayed calls and their modes, nesting, end-of-turn callbacks, virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"

namespace fm {
namespace {

// Every test of this fixture runs with a virtual clock installed by the `time` member, so the
// loop's timed runs move virtual time to deadlines instead of sleeping.
class MainLoopTest : public ::testing::Test {
protected:
    // Cancels the delayed calls filed under both identities before draining, so the drain runs
    // only the main-queue blocks still queued and none of the calls tied to this test.
    void TearDown() override {
        cancelAll(&target);
        cancelAll(&other);
        drainMainQueue();
    }

    ScopedVirtualClock time;
    // Only the addresses of `target` and `other` are used, as keys for delayed calls; their values
    // never matter.
    int target = 0;  // identities for delayed calls
    int other = 0;
    std::vector<std::string> log;
};

TEST_F(MainLoopTest, MainQueueIsFifoAndNeverRunsInline) {
    mainQueue().async([&] {
        log.push_back("a");
        // Queued during a turn: runs in the next turn, after everything queued before this turn began.
        mainQueue().async([&] { log.push_back("d"); });
        MainThreadRunner::run([&] { log.push_back("e"); });
        log.push_back("b");
    });
    // Queued from outside any block, after the outer block but before the drain starts, so 'c'
    // runs right after 'a' and 'b'.
    MainThreadRunner::run([&] { log.push_back("c"); });
    MainThreadRunner::run(nullptr);  // ignored
    EXPECT_TRUE(log.empty()) << "async ran synchronously on the main thread";

    drainMainQueue();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(MainLoopTest, NestedRunContinuesTheQueueInOrder) {
    // A block that nests the loop must not let later blocks overtake the ones queued before them.
    mainQueue().async([&] {
        log.push_back("1");
        // The nested 0.01 s Tracking run takes blocks 2 and 3 off the main queue, so they are
        // logged before this block's '1 end'.
        RunLoop::runFor(0.01, RunLoopMode::Tracking);
        log.push_back("1 end");
    });
    mainQueue().async([&] { log.push_back("2"); });
    mainQueue().async([&] { log.push_back("3"); });
    drainMainQueue();
    EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3", "1 end"}));
}

TEST_F(MainLoopTest, BlocksFromWorkerThreadsArriveAndSyncWaitsForTheMainThread) {
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) mainQueue().async([&] { ++delivered; });
        });
    }
    int fromSync = 0;
    std::atomic<bool> syncReturned{false};
    std::thread syncer([&] {
        mainQueue().sync([&] {
            EXPECT_TRUE(isMainThread());
            fromSync = 42;
        });
        syncReturned = true;
    });
    // 8 threads × 50 blocks = 400 deliveries; the syncer's sync can only return once the main loop
    // runs its block, so both conditions need this loop to turn.
    EXPECT_TRUE(runMainLoopUntil([&] { return delivered == 400 && syncReturned; }, 10.0));
    for (auto& t : threads) t.join();
    syncer.join();
    EXPECT_EQ(fromSync, 42);

    // sync on the main thread runs at once instead of deadlocking.
    bool ran = false;
    mainQueue().sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, CancelAndPerformCoalescesUntilTheCallsStop) {
    int calls = 0;
    double firedAt = -1;
    const double start = clock().now();
    for (int i = 0; i < 5; ++i) {
        // Each call replaces the pending request with the same target and selector, so the 0.1 s
        // deadline moves with every iteration and one request stays pending.
        cancelAndPerform(
            &target, "layoutArtboards",
            [&] {
                ++calls;
                firedAt = clock().now();
            },
            0.1);
        EXPECT_EQ(pendingPerformRequests(&target, "layoutArtboards"), 1u);
        // Calls come at 0, 0.05, 0.1, 0.15 and 0.2; after the loop virtual time is 0.25, still
        // before the last deadline of 0.3, so nothing has fired yet.
        RunLoop::runFor(0.05);
    }
    EXPECT_EQ(calls, 0);
    RunLoop::runFor(1.0);
    EXPECT_EQ(calls, 1);
    EXPECT_NEAR(firedAt - start, 0.3, 1e-9);  // 0.1 s after the last of the calls at 0, 0.05, ... 0.2
    EXPECT_EQ(pendingPerformRequests(&target), 0u);
}

TEST_F(MainLoopTest, CancellingIsPerTargetAndSelector) {
    performAfter(
        &target, "a", [&] { log.push_back("target a"); }, 0.1);
    performAfter(
        &target, "a", [&] { log.push_back("target a again"); }, 0.2);
    performAfter(
        &target, "b", [&] { log.push_back("target b"); }, 0.1);
    performAfter(
        &other, "a", [&] { log.push_back("other a"); }, 0.1);

    cancelPreviousPerformRequests(&target, "a");  // both of them
    // Only target's 'b' is left; the call filed under `other` is not counted for `target`.
    EXPECT_EQ(pendingPerformRequests(&target), 1u);
    RunLoop::runFor(1.0);
    EXPECT_EQ(log, (std::vector<std::string>{"target b", "other a"}));

    log.clear();
    performAfter(
        &target, "a", [&] { log.push_back("a"); }, 0.1);
    performAfter(
        &target, "b", [&] { log.push_back("b"); }, 0.1);
    // Removes every pending call for `target`, whatever its selector.
    cancelAll(&target);
    RunLoop::runFor(1.0);
    EXPECT_TRUE(log.empty());
}

TEST_F(MainLoopTest, DelayedCallsRunInTimeOrderThenSchedulingOrder) {
    performAfter(
        &target, "late", [&] { log.push_back("late"); }, 0.2);
    performAfter(
        &target, "first", [&] { log.push_back("first"); }, 0.1);
    performAfter(
        &target, "second", [&] { log.push_back("second"); }, 0.1);
    performAfter(
        &target, "now", [&] { log.push_back("now"); }, 0.0);

    drainMainQueue();  // no time passes
    EXPECT_EQ(log, (std::vector<std::string>{"now"}));
    // Both calls due at 0.1 now run, in the order they were scheduled.
    time.advance(0.1);
    drainMainQueue();
    EXPECT_EQ(log, (std::vector<std::string>{"now", "first", "second"}));
    // Time is 0.1, so 0.099 stops at 0.199, just short of 'late' at 0.2; the next 0.002 crosses
    // it.
    RunLoop::runFor(0.099);
    EXPECT_EQ(log.size(), 3u);
    RunLoop::runFor(0.002);
    EXPECT_EQ(log.back(), "late");
}

TEST_F(MainLoopTest, TrackingRunHoldsBackDefaultModeDelayedCalls) {
    // What runs inside a nested Tracking run, by kind of work.
    performAfter(
        &target, "default", [&] { log.push_back("default"); }, 0.1);
    performAfter(
        &target, "tracking", [&] { log.push_back("tracking"); }, 0.1, RunLoopMode::Tracking);
    performAfter(
        &target, "common", [&] { log.push_back("common"); }, 0.1, RunLoopMode::Common);
    // A main-queue `after` is not held back by the Tracking mode, unlike a default-mode delayed
    // call.
    mainQueue().after(0.1, [&] { log.push_back("main after"); });

    std::vector<std::string> duringTracking;
    mainQueue().async([&] {
        mainQueue().async([&] { log.push_back("main block"); });
        RunLoop::runFor(1.0, RunLoopMode::Tracking);
        // Once the nested run has returned, the block is still inside the outer drain's run, which
        // counts as depth 1.
        EXPECT_EQ(RunLoop::depth(), 1);
        duringTracking = log;
    });
    drainMainQueue();
    EXPECT_EQ(duringTracking, (std::vector<std::string>{"main block", "tracking", "common", "main after"}));
    // Back in the default mode the held-back call runs.
    EXPECT_EQ(log.back(), "default");
    // The four entries seen during tracking plus 'default', which runs only after the nested run
    // ends.
    EXPECT_EQ(log.size(), 5u);
}

TEST_F(MainLoopTest, DefaultModeRunDoesNotRunTrackingOnlyCalls) {
    performAfter(
        &target, "tracking", [&] { log.push_back("tracking"); }, 0.1, RunLoopMode::Tracking);
    RunLoop::runFor(1.0);
    EXPECT_TRUE(log.empty());
    // Virtual time is already past the 0.1 s deadline, so even a zero-length Tracking run delivers
    // the call that is due.
    RunLoop::runFor(0.0, RunLoopMode::Tracking);
    EXPECT_EQ(log, (std::vector<std::string>{"tracking"}));
}

TEST_F(MainLoopTest, EndOfTurnCallbacksRunOnlyAfterOutermostTurns) {
    mainQueue().async([&] {
        log.push_back("outer");
        atEndOfOutermostTurn([&] { log.push_back("end of turn"); });
        mainQueue().async([&] {
            log.push_back("nested block");
            atEndOfOutermostTurn([&] { log.push_back("end of turn 2"); });
        });
        performAfter(
            &target, "nested call", [&] { log.push_back("nested call"); }, 0.1, RunLoopMode::Common);
        RunLoop::runFor(0.5, RunLoopMode::Tracking);  // nested: its turns close nothing
        // The nested run's turns closed nothing, so both callbacks are still waiting.
        EXPECT_TRUE(endOfTurnCallbacksPending());
        log.push_back("outer end");
    });
    mainQueue().async([&] { log.push_back("second block"); });
    drainMainQueue();
    // The nested run continues the queue in order ("second block" was queued first), and both callbacks wait
    // for the end of the outer turn.
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "second block", "nested block", "nested call", "outer end",
                                             "end of turn", "end of turn 2"}))
        << "callbacks must run after the outer turn, not inside the nested run";
    EXPECT_FALSE(endOfTurnCallbacksPending());
}

TEST_F(MainLoopTest, MainQueueTimerOnVirtualTimeAndCancelInsideHandler) {
    std::vector<double> fired;
    std::shared_ptr<DispatchTimer> timer;
    const double start = clock().now();
    // The first firing comes 1.0 s after start and the next ones 0.5 s apart; cancelling from the
    // third handler leaves the rest of the 10 s run with no firings.
    timer = DispatchTimer::start(
        mainQueue(), 1.0, 0.5,
        [&] {
            fired.push_back(clock().now() - start);
            // `timer` is captured by reference and is assigned before any firing can run, since
            // none runs until runFor.
            if (fired.size() == 3) timer->cancel();
        },
        1.0);
    RunLoop::runFor(10.0);
    EXPECT_EQ(fired, (std::vector<double>{1.0, 1.5, 2.0}));
    EXPECT_TRUE(timer->isCancelled());
}

TEST_F(MainLoopTest, AJumpOfVirtualTimeDeliversEveryFiringInOrder) {
    // Advanced from the main thread, which runs the timer's queue: the firings wait for the loop and then all
    // run, one after another.
    int fired = 0;
    auto timer = DispatchTimer::start(mainQueue(), 1.0, 1.0, [&] { ++fired; });
    // A single 10 s jump spans the deadlines at 1, 2, … 10, so the drain delivers 10 firings.
    time.advance(10.0);
    drainMainQueue();
    EXPECT_EQ(fired, 10);
    time.advance(1.0);
    drainMainQueue();
    EXPECT_EQ(fired, 11);
    timer.reset();  // dropping the last handle stops it
    time.advance(5.0);
    drainMainQueue();
    EXPECT_EQ(fired, 11);
}

TEST_F(MainLoopTest, RunForDeliversEveryFiringOfATimerOnASerialQueue) {
    // The loop moves to the next deadline only once the queue has taken the firing before it.
    auto queue = makeSerialQueue("com.tarnwick.fablemark.test.timer");
    // Each round starts a fresh timer on the same serial queue, and every round must see exactly
    // the firings at 1, 2 and 3 s of its 3.5 s run.
    for (int round = 0; round < 50; ++round) {
        std::mutex mutex;
        std::vector<int> order;
        int count = 0;
        auto timer = DispatchTimer::start(*queue, 1.0, 1.0, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(++count);
        });
        RunLoop::runFor(3.5);
        timer->cancel();
        // Waits on the queue so that a firing already handed to it has finished before `order` is
        // read.
        queue->sync([] {});
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(order, (std::vector<int>{1, 2, 3})) << "round " << round;
    }
}

TEST_F(MainLoopTest, RunUntilMovesVirtualTimeToDeadlinesWithinTheTimeout) {
    bool called = false;
    performAfter(
        &target, "soon", [&] { called = true; }, 2.0);
    const double start = clock().now();
    // A 0.01 s timeout ends before the 2.0 s deadline, so the loop gives up without reaching it.
    EXPECT_FALSE(runMainLoopUntil([&] { return called; }, 0.01));
    EXPECT_FALSE(called);
    EXPECT_TRUE(runMainLoopUntil([&] { return called; }, 5.0));
    // Virtual time moved exactly to the call's deadline, not to the end of the 5 s timeout.
    EXPECT_DOUBLE_EQ(clock().now() - start, 2.0);
}

TEST_F(MainLoopTest, RunUntilWaitsForWorkFromOtherThreads) {
    std::atomic<bool> done{false};
    // The block reaches the main queue only after a worker has run, so the loop must wait for
    // another thread's work.
    globalQueue().async([&] { mainQueue().async([&] { done = true; }); });
    EXPECT_TRUE(runMainLoopUntil([&] { return done.load(); }, 10.0));
}

TEST_F(MainLoopTest, StopEndsTheInnermostRun) {
    int turns = 0;
    mainQueue().async([&] {
        mainQueue().async([&] {
            ++turns;
            RunLoop::stop();
        });
        // Due at 5 s; the nested run stops at the first block, before reaching it.
        mainQueue().after(5.0, [&] { ++turns; });
        RunLoop::runFor(10.0, RunLoopMode::Tracking);
        log.push_back("nested returned");
    });
    drainMainQueue();
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"nested returned"}));
    // Only now is the 5 s deadline reached, so the delayed block brings `turns` to 2.
    RunLoop::runFor(5.0);
    EXPECT_EQ(turns, 2);
}

// No fixture here, so the loop runs on real time.
TEST(RealTimeLoopTest, RunForEndsDespiteASteadyStreamOfBlocks) {
    // Like frame ticks arriving all the time: "run the loop for 0.01 s" must still return.
    int reposts = 0;
    // Every tick queues the next one, so the main queue is never empty while the run lasts.
    std::function<void()> tick = [&] {
        if (++reposts < 50000000) mainQueue().async(tick);
    };
    mainQueue().async(tick);
    RunLoop::runFor(0.01);
    EXPECT_LT(reposts, 50000000);
    reposts = 50000000;  // the queued tick stops
    // The one tick still queued sees the limit reached and queues nothing more.
    drainMainQueue();
}

TEST(RealTimeLoopTest, RunUntilSeesAConditionSetByAnotherThreadWithoutWork) {
    std::atomic<bool> flag{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flag = true;  // no block reaches the main queue
    });
    const auto start = std::chrono::steady_clock::now();
    // The flag changes with no block sent to the main queue, so the loop has to check the
    // condition without being woken by work.
    EXPECT_TRUE(runMainLoopUntil([&] { return flag.load(); }, 30));
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(MainLoopThreadTest, RunFunctionsRefuseOtherThreads) {
    std::thread worker([] {
        EXPECT_FALSE(isMainThread());
        // Called off the main thread, the run functions do nothing: no block is run and no
        // condition is met.
        EXPECT_EQ(RunLoop::runUntilIdle(), 0u);
        EXPECT_FALSE(RunLoop::runUntil([] { return true; }, 1.0));
    });
    worker.join();
    EXPECT_TRUE(isMainThread());
}

TEST(ClockTest, VirtualClockIsMonotonicAndScopedInstallRestores) {
    Clock* before = &clock();
    {
        ScopedVirtualClock time(100.0);
        EXPECT_EQ(&clock(), &*time);
        EXPECT_NE(virtualClock(), nullptr);
        // Moving back, by a negative step or to an earlier time, leaves the clock at 100.
        time.advance(-1.0);
        time->advanceTo(50.0);
        EXPECT_DOUBLE_EQ(clock().now(), 100.0);
        time.advance(0.25);
        EXPECT_DOUBLE_EQ(clock().now(), 100.25);
    }
    // Leaving the scope puts back the clock that was installed before.
    EXPECT_EQ(&clock(), before);
    const double a = clock().now();
    EXPECT_GE(clock().now(), a);
}

}  // namespace
}  // namespace fm
