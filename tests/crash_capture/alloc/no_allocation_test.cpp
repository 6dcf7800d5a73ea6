// Writing a report makes no heap allocation: this program replaces the allocator with a counting one and writes
// the report of a process with 30 threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "crash_capture/ImageList.h"
#include "crash_capture/LogWriter.h"
#include "crash_capture/ThreadState.h"
#include "crash_capture/ThreadSuspend.h"
#include "crash_capture/test_support.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
void count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    count();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

namespace {

TEST(CrashWriter, WritesAThirtyThreadReportWithoutAllocating) {
    ASSERT_TRUE(fmcrash_nasync_thread_support_install());
    IdleThreads idle(30);

    fmcrash_log_writer writer;
    // Symbols from the symbol tables: their lookup runs on the crash path as well.
    ASSERT_EQ(fmcrash_log_writer_init(&writer, "com.tarnwick.alloc", "1", nullptr, 1, false), FMCRASH_ESUCCESS);
    std::vector<uint8_t> custom = {1, 2, 3};
    fmcrash_log_writer_set_custom_data(&writer, &custom);
    // The static symbol tables left for a worker are read on the crash path too.
    fmcrash_async_image_list images;
    fmcrash_nasync_image_list_init(&images, fmcrash_task_self());
    fmcrash_nasync_image_list_defer_symbols(&images);
    fmcrash_nasync_image_list_sync(&images);
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fd, FMCRASH_REPORT_LIMIT_BYTES);
    fmcrash_log_crash_info info = {{11, 1, 16}, nullptr};

    g_allocations.store(0);
    g_counting.store(true);
    fmcrash_async_image_list_map_symbols(&images);
    fmcrash_error_t result = fmcrash_log_writer_write_current(&writer, &images, &file, &info);
    g_counting.store(false);

    EXPECT_EQ(result, FMCRASH_ESUCCESS);
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GT(file.total_bytes, 1000u);
    fmcrash_async_file_close(&file);
    fmcrash_log_writer_free(&writer);
    fmcrash_nasync_image_list_free(&images);
}

}  // namespace
