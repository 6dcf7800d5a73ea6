// Worker queues, barriers, groups, semaphores and timers off the main thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "support/few_threads.h"

namespace fm {
namespace {

// Moves virtual time on another thread until `stop` is set, so that a timed wait on this thread can time out.
class TimeMover {
public:
    TimeMover(VirtualClock& time, double step)
        : thread_([this, &time, step] {
              while (!stop_) {
                  time.advance(step);
                  std::this_thread::yield();
              }
          }) {}
    ~TimeMover() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(QueueTest, SerialQueueRunsOneBlockAtATimeInOrder) {
    auto queue = makeSerialQueue("videoQueue");
    EXPECT_EQ(queue->label(), "videoQueue");
    EXPECT_EQ(queue->kind(), DispatchQueue::Kind::Serial);
    std::vector<int> order;  // touched only by the queue's blocks
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i) {
        queue->async([&, i] {
            if (++active > 1) overlapped = true;
            order.push_back(i);
            --active;
        });
    }
    bool onQueue = false;
    queue->sync([&] {
        onQueue = queue->isCurrent();
        // sync from a block of the same queue runs at once instead of deadlocking
        queue->sync([&] { order.push_back(-1); });
    });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 501u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
    EXPECT_EQ(order.back(), -1);
}

TEST(QueueTest, QueueFinishesItsWorkAfterTheLastHandleIsDropped) {
    DispatchSemaphore finished;
    {
        auto queue = makeSerialQueue("gif");
        queue->async([] {});
        queue->async([finished]() mutable { finished.signal(); });
    }
    EXPECT_TRUE(finished.wait(kForever));
}

TEST(QueueTest, ConcurrentQueueRunsBlocksSideBySide) {
    // Two blocks that each wait for the other can only finish if they run at the same time. Global queues treat
    // a barrier as a plain block, so this holds for them too.
    auto check = [](DispatchQueue& queue, bool asBarriers) {
        DispatchSemaphore a, b;
        DispatchGroup group;
        std::atomic<int> met{0};
        auto submit = [&](std::function<void()> block) {
            group.enter();
            auto wrapped = [block, group]() mutable {
                block();
                group.leave();
            };
            asBarriers ? queue.barrierAsync(wrapped) : queue.async(wrapped);
        };
        submit([a, b, &met]() mutable {
            a.signal();
            if (b.wait(30.0)) ++met;
        });
        submit([a, b, &met]() mutable {
            b.signal();
            if (a.wait(30.0)) ++met;
        });
        EXPECT_TRUE(group.wait(60.0));
        EXPECT_EQ(met, 2) << queue.label();
    };
    auto mipmaps = makeConcurrentQueue("Mipmap Queue");
    check(*mipmaps, false);
    check(globalQueue(), false);
    check(globalQueue(QueuePriority::Background), true);
    EXPECT_NE(&globalQueue(QueuePriority::High), &globalQueue(QueuePriority::UserInitiated));
}

TEST(QueueTest, BarrierWaitsForEarlierBlocksAndRunsAlone) {
    auto queue = makeConcurrentQueue("Mipmap Queue");
    std::atomic<int> active{0};
    std::atomic<int> finishedBefore{0};
    std::atomic<bool> barrierDone{false};
    std::atomic<bool> violation{false};
    int activeAtBarrier = -1, finishedAtBarrier = -1;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 8; ++i) {
            queue->async([&] {
                ++active;
                if (barrierDone) violation = true;  // ran after the barrier although queued before it
                ++finishedBefore;
                --active;
            });
        }
    }
    queue->barrierAsync([&] {
        activeAtBarrier = active;
        finishedAtBarrier = finishedBefore;
        barrierDone = true;
    });
    std::atomic<int> afterBarrier{0};
    for (int i = 0; i < 50; ++i) {
        queue->async([&] {
            if (!barrierDone) violation = true;  // overtook the barrier
            ++afterBarrier;
        });
    }
    queue->barrierSync([] {});
    EXPECT_EQ(activeAtBarrier, 0);
    EXPECT_EQ(finishedAtBarrier, 160);
    EXPECT_EQ(afterBarrier, 50);
    EXPECT_FALSE(violation);
}

TEST(QueueTest, AfterOnAWorkerQueueWaitsForVirtualTime) {
    ScopedVirtualClock time;
    DispatchSemaphore fired;
    std::atomic<bool> onWorker{false};
    globalQueue().after(1.0, [&, fired]() mutable {
        onWorker = !isMainThread();
        fired.signal();
    });
    time.advance(0.5);
    EXPECT_FALSE(fired.wait(0));  // not due: never handed to the queue
    time.advance(0.5);
    EXPECT_TRUE(fired.wait(kForever));
    EXPECT_TRUE(onWorker);
}

TEST(QueueTest, TimerOnSerialQueueRepeatsAndCancelsItselfFromItsHandler) {
    ScopedVirtualClock time;
    auto queue = makeSerialQueue("com.tarnwick.fablemark.test.channel");
    std::atomic<int> fired{0};
    std::shared_ptr<DispatchTimer> timer;
    std::mutex timerMutex;
    {
        std::lock_guard<std::mutex> lock(timerMutex);
        timer = DispatchTimer::start(
            *queue, 2.0, 1.0,
            [&] {
                if (++fired == 3) {
                    std::lock_guard<std::mutex> lock(timerMutex);
                    timer->cancel();
                }
            },
            1.0);
    }
    time.advance(1.9);
    queue->sync([] {});
    EXPECT_EQ(fired, 0);
    for (int i = 0; i < 6; ++i) {
        time.advance(1.0);
        queue->sync([] {});  // the firing handed over by the advance has run
    }
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(timer->isCancelled());
}

// A block that throws (memory that could not be had, say) ends alone: its queue runs the blocks after it, its group
// is left, its timer fires again, and a sync hands the exception to its caller, as if it had run the block itself.
// Before, the exception ended the program (std::terminate on a worker thread).
TEST(QueueTest, ABlockThatThrowsEndsAloneAndItsQueueGoesOn) {
    ScopedVirtualClock time;
    auto serial = makeSerialQueue("serial");
    auto concurrent = makeConcurrentQueue("concurrent");
    for (DispatchQueue* queue : {serial.get(), concurrent.get(), &globalQueue()}) {
        SCOPED_TRACE(queue->label());
        DispatchGroup group;
        std::atomic<int> after{0};
        group.async(*queue, [] { throw std::bad_alloc(); });
        queue->async([] { throw std::runtime_error("a block's own failure"); });
        group.async(*queue, [&after] { ++after; });
        EXPECT_TRUE(group.wait(kForever));
        EXPECT_EQ(after, 1);
        EXPECT_THROW(queue->sync([] { throw std::bad_alloc(); }), std::bad_alloc);
        queue->barrierSync([&after] { ++after; });
        EXPECT_EQ(after, 2);
    }
    std::atomic<int> fired{0};
    auto timer = DispatchTimer::start(*serial, 1.0, 1.0, [&fired] {
        if (++fired == 1) throw std::bad_alloc();
    });
    for (int i = 0; i < 3; ++i) {
        time.advance(1.0);
        serial->sync([] {});
    }
    EXPECT_EQ(fired, 3);
    timer->cancel();
}

using testing::FewThreads;

constexpr auto kPatience = std::chrono::seconds(60);

bool threadRefused(const std::system_error& e) { return e.code() == std::errc::resource_unavailable_try_again; }

// No worker is left and none can be started: a block given with a failure handler is told so inside the async that
// queued it (the failure says memory), a sync throws the thread's failure in its caller, a group's block leaves the
// group; a block without a handler waits and runs once a thread can be had, in its queue's order, and the queue's
// later blocks are not held up by the drain that could not start. Before, each waited for ever.
TEST(ThreadShortageTest, ABlockNoWorkerCanTakeFailsAtOnceOrWaitsForAThread) {
    auto serial = makeSerialQueue("gif");
    auto concurrent = makeConcurrentQueue("Mipmap Queue");
    std::vector<int> ran;  // the serial queue's blocks
    std::atomic<int> plainRan{0};
    {
        FewThreads none(0);
        for (DispatchQueue* queue : {serial.get(), concurrent.get(), &globalQueue()}) {
            SCOPED_TRACE(queue->label());
            bool told = false, outOfMemory = false;
            std::atomic<bool> blockRan{false};
            queue->async([&] { blockRan = true; },
                         [&](const JobFailure& failure) {
                             told = true;
                             outOfMemory = failure.outOfMemory;
                         });
            EXPECT_TRUE(told);  // at once, before async returned
            EXPECT_TRUE(outOfMemory);
            try {
                queue->sync([&] { blockRan = true; });
                ADD_FAILURE() << "the sync ran without a thread";
            } catch (const std::system_error& e) {
                EXPECT_TRUE(threadRefused(e)) << e.what();
            }
            DispatchGroup group;
            bool groupTold = false;
            group.async(
                *queue, [&] { blockRan = true; }, [&](const JobFailure&) { groupTold = true; });
            EXPECT_TRUE(groupTold);
            EXPECT_TRUE(group.wait(0));
            EXPECT_FALSE(blockRan);
        }
        serial->async([&] { ran.push_back(1); });  // waits for a thread
        serial->async([&] { ran.push_back(-1); }, [](const JobFailure&) {});
        concurrent->async([&] { ++plainRan; });
    }
    // Threads can be had again: the blocks that waited run, the serial queue's in order with its later ones.
    serial->async([&] { ran.push_back(2); });
    serial->sync([] {});
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    concurrent->barrierSync([] {});
    EXPECT_EQ(plainRan, 1);
}

// A worker that begins to wait (a sync, a group's wait) for work no other worker could take, none could be started,
// is not left waiting: the sync throws, the group's block is told and leaves. A job queued while a worker is busy
// waits for it and runs once it is free, instead of failing.
TEST(ThreadShortageTest, AWorkerIsNeverLeftWaitingForWorkNoThreadCanTake) {
    FewThreads one(1);
    auto queue = makeSerialQueue("gif");
    std::promise<void> go, free;
    std::shared_future<void> goSeen = go.get_future().share(), freeSeen = free.get_future().share();
    std::promise<std::string> outcome;
    globalQueue(QueuePriority::UserInitiated).async([&, goSeen, freeSeen] {
        goSeen.wait();  // (not a wait of ours: the worker is busy)
        std::string seen;
        try {
            queue->sync([] {});
            seen += "sync ran; ";
        } catch (const std::system_error& e) {
            seen += threadRefused(e) ? "sync failed; " : "sync failed otherwise; ";
        }
        DispatchGroup group;
        bool told = false;
        group.async(
            *queue, [] {}, [&](const JobFailure&) { told = true; });
        seen += group.wait(kForever) && told ? "group told" : "group not told";
        outcome.set_value(seen);
        freeSeen.wait();
    });
    go.set_value();
    auto seen = outcome.get_future();
    ASSERT_EQ(seen.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(seen.get(), "sync failed; group told");

    std::promise<void> ranLater;
    bool told = false;
    globalQueue().async([&] { ranLater.set_value(); }, [&](const JobFailure&) { told = true; });
    EXPECT_FALSE(told);  // the busy worker will take it
    free.set_value();
    EXPECT_EQ(ranLater.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(told);
}

// Every worker waits for a block no thread can be had for, and nothing else happens: once threads can be started
// again (memory is back), the waiting worker starts one and the block runs.
TEST(ThreadShortageTest, ABlockWaitingForAThreadRunsOnceOneCanBeStartedAgain) {
    FewThreads one(1);
    auto queue = makeSerialQueue("audio_read");
    std::promise<void> waiting;
    std::promise<bool> outcome;
    globalQueue().async([&] {
        DispatchGroup group;
        group.async(*queue, [] {});  // waits for a thread
        waiting.set_value();
        outcome.set_value(group.wait(kForever));
    });
    waiting.get_future().wait();
    // A block that can fail is told so once the worker waits (no worker is left to take it): from then on only the
    // waiting worker can start one.
    std::promise<void> probed;
    globalQueue().async([] {}, [&](const JobFailure&) { probed.set_value(); });
    probed.get_future().wait();
    auto ran = outcome.get_future();
    limitWorkerThreadsForTesting(-1);
    ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(ran.get());
}

// Queues that cannot run are told in turn; a handler told late queues a block that can fail on a queue told earlier,
// whose turn still waits for a thread (a block without a handler is on it): the new block is told too, before the
// handler's async returns to the pool. Before, it waited until something else happened to the pool.
TEST(ThreadShortageTest, ABlockQueuedWhileItsQueueIsBeingToldIsToldToo) {
    auto earlier = makeSerialQueue("gif");
    auto later = makeSerialQueue("audio_read");
    std::vector<std::string> seen;
    {
        FewThreads none(0);
        earlier->async([&] { seen.push_back("earlier's waiting block ran"); });
        later->async([] {},
                     [&](const JobFailure&) {
                         seen.push_back("later told");
                         earlier->async([&] { seen.push_back("queued block ran"); },
                                        [&](const JobFailure&) { seen.push_back("queued block told"); });
                     });
        EXPECT_EQ(seen, (std::vector<std::string>{"later told", "queued block told"}));
    }
    earlier->sync([] {});
    EXPECT_EQ(seen.back(), "earlier's waiting block ran");
}

TEST(GroupTest, NotifyAfterTheLastLeaveAndWaitWithTimeout) {
    ScopedVirtualClock time;
    DispatchGroup group;
    EXPECT_TRUE(group.wait(0));  // empty group

    auto queue = makeSerialQueue("audio_read");
    DispatchSemaphore release;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        group.async(*queue, [&, i, release]() mutable {
            if (i == 0) release.wait(kForever);
            ++done;
        });
    }
    DispatchSemaphore notified;
    std::atomic<int> doneAtNotify{-1};
    group.notify(*queue, [&, notified]() mutable {
        doneAtNotify = done.load();
        notified.signal();
    });
    {
        TimeMover mover(*time, 0.5);
        EXPECT_FALSE(group.wait(2.0)) << "the wait should time out on virtual time";
    }
    EXPECT_FALSE(notified.wait(0));
    release.signal();
    EXPECT_TRUE(group.wait(kForever));
    EXPECT_TRUE(notified.wait(kForever));
    EXPECT_EQ(doneAtNotify, 3);

    group.leave();  // unbalanced: ignored
    group.enter();
    EXPECT_FALSE(group.wait(0));
    group.leave();
    EXPECT_TRUE(group.wait(0));
}

TEST(SemaphoreTest, CountsAndTimesOut) {
    ScopedVirtualClock time;
    DispatchSemaphore semaphore(2);
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_TRUE(semaphore.wait(0));
    EXPECT_FALSE(semaphore.wait(0));
    {
        TimeMover mover(*time, 0.25);
        EXPECT_FALSE(semaphore.wait(1.0));
    }
    std::thread signaller([semaphore]() mutable { semaphore.signal(); });
    EXPECT_TRUE(semaphore.wait(kForever));
    signaller.join();

    DispatchSemaphore negative(-5);  // treated as zero
    negative.signal();
    EXPECT_TRUE(negative.wait(0));
}

TEST(QueueTest, WorkersAreNotTheMainThread) {
    std::atomic<bool> onMain{true};
    globalQueue(QueuePriority::UserInitiated).sync([&] { onMain = isMainThread(); });
    EXPECT_FALSE(onMain);
    EXPECT_TRUE(isMainThread());
    EXPECT_TRUE(mainQueue().isCurrent());
}

// The child of a fork has one thread, its main one, whichever thread forked; the parent's answers stay as they were.
TEST(QueueTest, TheForkingThreadIsTheMainThreadOfTheChild) {
    auto childOnMain = [] {
        const pid_t child = fork();
        if (child == 0) _exit(isMainThread() ? 0 : 1);
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(isMainThread());  // known before the fork
    EXPECT_TRUE(childOnMain());
    bool fromWorker = false, workerOnMain = true;
    std::thread worker([&] {
        workerOnMain = isMainThread();
        fromWorker = childOnMain();
        workerOnMain = workerOnMain || isMainThread();
    });
    worker.join();
    EXPECT_TRUE(fromWorker);
    EXPECT_FALSE(workerOnMain);
    EXPECT_TRUE(isMainThread());
}

}  // namespace
}  // namespace fm
