// The software renderer's band threads when not all of them can be made (an address-space limit, as `ulimit -v`
// sets): the bands are still drawn, each once, by the threads there are; and a band that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "engine/RenderSoftwareBandPool.h"
#include "platform/dispatch/Dispatch.h"
#include "support/peak_memory.h"

namespace fm::software {
namespace {

// Under an address space a little larger than the process takes (a thread's stack, 8 MiB, cannot be had for every
// processor), the shared pool draws 64 bands: exits 0 when each was drawn once by fewer threads than processors.
[[noreturn]] void drawBandsWithTooLittleAddressSpace() {
    if (!testing::limitAddressSpaceTo(12 << 20)) std::_Exit(4);
    std::vector<std::atomic<int>> drawn(64);
    BandPool::shared().run(64, [&](int band) { ++drawn[size_t(band)]; });
    for (const auto& times : drawn)
        if (times != 1) std::_Exit(2);
    std::_Exit(BandPool::shared().threads() < activeProcessorCount() ? 0 : 3);
}

// In a fresh process (the pool is made at its first use). Before, the thread that could not be made ended the
// program (std::terminate: the threads made so far were joinable as they went).
TEST(BandPoolDeathTest, ThreadsThatCannotBeMadeLeaveTheirBandsToTheOthers) {
    if (activeProcessorCount() < 3) GTEST_SKIP() << "a pool of one or two threads: nothing to leave out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(drawBandsWithTooLittleAddressSpace(), ::testing::ExitedWithCode(0), "");
}

// A band that throws on a pool thread (memory that could not be had for it) fails the job on its caller once every
// other band is drawn, and the pool draws the next job. Before, it ended the program (std::terminate on the pool
// thread).
TEST(BandPoolTest, ABandThatThrowsOnAPoolThreadFailsTheJobOnItsCaller) {
    if (BandPool::shared().threads() < 2) GTEST_SKIP() << "no pool thread to throw on";
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> poolTookOne{false};
    std::vector<std::atomic<int>> drawn(64);
    EXPECT_THROW(BandPool::shared().run(64,
                                        [&](int band) {
                                            ++drawn[size_t(band)];
                                            if (std::this_thread::get_id() != caller) {
                                                poolTookOne = true;
                                                throw std::bad_alloc();
                                            }
                                            // The calling thread's first band waits for a pool thread to take one.
                                            const auto until = std::chrono::steady_clock::now() +
                                                               std::chrono::seconds(30);
                                            while (!poolTookOne && std::chrono::steady_clock::now() < until)
                                                std::this_thread::yield();
                                        }),
                 std::bad_alloc);
    EXPECT_TRUE(poolTookOne);
    for (const auto& times : drawn) EXPECT_EQ(times, 1);
    std::atomic<int> next{0};
    BandPool::shared().run(64, [&](int) { ++next; });
    EXPECT_EQ(next, 64);
}

}  // namespace
}  // namespace fm::software
