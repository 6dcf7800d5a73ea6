// Large buffers and the main heap placed where the kernel can back them with huge pages.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/UninitialisedBytes.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

bool onHugePageBoundary(const void* p) { return reinterpret_cast<uintptr_t>(p) % kHugePageSize == 0; }

TEST(HugePages, LargeBuffersStartOnAHugePageBoundarySmallOnesAsUsual) {
    struct Case {
        size_t bytes;
        bool aligned;
    };
    const Case cases[] = {
        {1000, false},     {kHugePageAdviceThreshold - 1, false}, {kHugePageAdviceThreshold, true},
        {4'000'000, true},  // a 1000 x 1000 picture, just short of 4 MB
        {9'000'001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        UninitialisedBytes bytes(c.bytes);
        EXPECT_EQ(onHugePageBoundary(bytes.data()), c.aligned);
        bytes.front() = 1;
        bytes.back() = 2;
        // Growing (across the threshold for some) and shrinking back hand each block to the matching release.
        bytes.resize(c.bytes * 2);
        EXPECT_EQ(bytes.front(), 1);
        EXPECT_EQ(bytes[c.bytes - 1], 2);
        EXPECT_EQ(onHugePageBoundary(bytes.data()), c.bytes * 2 >= kHugePageAdviceThreshold);
        bytes.resize(1000);
        bytes.shrink_to_fit();
        EXPECT_EQ(bytes.front(), 1);
    }
}

// The flags of the mapping that holds `address` ("hg": advised onto huge pages).
std::string mappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (line.find(':') > line.find(' ') && (range >> std::hex >> start >> dash >> end) && dash == '-') {
            inside = start <= a && a < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

TEST(HugePages, TheHeapGrowsByTheReserveAdvisedOntoHugePages) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "a sanitizer's allocator has no program break to place";
    // In a child: the allocator's settings last for the whole process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const size_t reserve = size_t(64) << 20;
        // The free top of a heap that earlier tests grew (glibc then keeps more of it) goes back first: main calls
        // this on a fresh heap.
        malloc_trim(0);
        char* const before = static_cast<char*>(sbrk(0));
        placeHeapOnHugePages(reserve);
        char* const after = static_cast<char*>(sbrk(0));
        if (after < before + reserve) _exit(10);
        if (mappingFlags(before + reserve / 2).find(" hg") == std::string::npos) _exit(11);
        // Small and large blocks come from the heap as before and are whole.
        std::vector<char*> blocks;
        for (int i = 0; i < 10000; ++i) {
            blocks.push_back(static_cast<char*>(std::malloc(size_t(16 + i % 3000))));
            blocks.back()[0] = char(i);
        }
        char* large = static_cast<char*>(std::malloc(size_t(8) << 20));
        large[(size_t(8) << 20) - 1] = 7;
        for (int i = 0; i < 10000; ++i)
            if (blocks[size_t(i)][0] != char(i)) _exit(12);
        for (char* block : blocks) std::free(block);
        std::free(large);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: the heap did not grow by the reserve; 11: not advised; 12: blocks damaged";
}

TEST(HugePages, AThreadsOwnHeapIsAdvisedOntoHugePages) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "a sanitizer's allocator keeps no heap per thread";
    // In a child, as above; the thread's blocks come from a heap of its own, which the call advises as a whole.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int outcome = 0;
        std::thread([&outcome] {
            std::vector<char*> blocks;
            placeThisThreadsHeapOnHugePages();
            for (int i = 0; i < 20000; ++i) {
                blocks.push_back(static_cast<char*>(std::malloc(size_t(16 + i % 500))));
                blocks.back()[0] = char(i);
            }
            // Blocks at the heap's start and well into it lie in advised memory.
            for (const char* block : {blocks.front(), blocks[10000], blocks.back()})
                if (mappingFlags(block).find(" hg") == std::string::npos) outcome = 11;
            for (int i = 0; i < 20000; ++i)
                if (blocks[size_t(i)][0] != char(i)) outcome = 12;
            for (char* block : blocks) std::free(block);
        }).join();
        // The main thread's heap is none of its business.
        char* own = static_cast<char*>(std::malloc(64));
        if (mappingFlags(own).find(" hg") != std::string::npos) outcome = 13;
        std::free(own);
        _exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not advised; 12: blocks damaged; 13: the main heap advised";
}

}  // namespace
}  // namespace fm
