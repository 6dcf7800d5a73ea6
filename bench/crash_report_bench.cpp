// Writing the crash report of a process with 30 threads (besides the writing one): the other threads are parked,
// every stack is walked and the report is streamed to /dev/null. The goal is well under 50 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crash_capture/LogWriter.h"
#include "crash_capture/ThreadState.h"
#include "crash_capture/ThreadSuspend.h"

namespace {

void BM_WriteReportOf30Threads(benchmark::State& state) {
    fmcrash_nasync_thread_support_install();
    int block[2];
    if (pipe(block) != 0) return;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; i++)
        threads.emplace_back([&] {
            started.fetch_add(1);
            char byte;
            (void)!read(block[0], &byte, 1);
        });
    while (started.load() < 30) std::this_thread::yield();

    fmcrash_log_writer writer;
    fmcrash_log_writer_init(&writer, "com.tarnwick.bench", "1", nullptr, 0, false);
    fmcrash_async_image_list images;
    fmcrash_nasync_image_list_init(&images, fmcrash_task_self());
    fmcrash_nasync_image_list_sync(&images);
    fmcrash_log_crash_info info = {{11, 1, 16}, nullptr};
    int fd = open("/dev/null", O_WRONLY);
    uint64_t bytes = 0;
    for (auto _ : state) {
        fmcrash_async_file file;
        fmcrash_async_file_init(&file, fd, FMCRASH_REPORT_LIMIT_BYTES);
        fmcrash_log_writer_write_current(&writer, &images, &file, &info);
        fmcrash_async_file_flush(&file);
        bytes = file.total_bytes;
    }
    state.counters["report_bytes"] = static_cast<double>(bytes);
    close(fd);
    fmcrash_log_writer_free(&writer);
    fmcrash_nasync_image_list_free(&images);
    close(block[1]);
    for (auto& t : threads) t.join();
    close(block[0]);
}
BENCHMARK(BM_WriteReportOf30Threads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
