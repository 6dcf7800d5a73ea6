// A program that enables crash capture and then crashes in the way its arguments say; the tests run it in a
// child process and read the report it leaves.
//   crash_helper <base directory> <mode> [idle threads]
// Modes: segv, bus, ill, fpe, abort, trap, overflow (stack overflow on a second thread), exception (an uncaught
// application exception), customdata (custom data set after enable, then segv), callback (segv with a post-crash
// callback that leaves "<report path>.callback" holding "called" and how many image files were opened for their
// static symbol tables), symbols (callback with symbolication from the symbol tables on), kill (SIGSEGV sent with
// kill), together (the idle threads all fault at the same moment instead of the main thread; at least 2),
// early-overflow (stack overflow on a thread that was started before capture was enabled), early-blocked-overflow (the
// same on a thread that blocked every signal while capture was enabled and unblocks them before it overflows),
// blocked-start-<segv|bus|ill|fpe|trap> (that fault on a thread started with every signal blocked, as the GL driver
// starts its workers; the thread ends the helper with status 7 if its other signals did not stay blocked),
// early-blocked-start-<...> (the same on such a thread started before capture was enabled).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crash_capture/CrashReporter.h"
#include "crash_capture/ElfImage.h"
#include "platform/foundation/UncaughtException.h"
#include "wait_for_threads.h"

namespace {

std::atomic<int> g_started{0};
std::atomic<bool> g_go{false};
int g_block[2];
char g_callback_path[4096];

void idle_thread() {
    g_started.fetch_add(1);
    char byte;
    while (read(g_block[0], &byte, 1) < 0) {}
}

void post_crash(siginfo_t*, ucontext_t*, void*) {
    int fd = open(g_callback_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char text[32] = "called ";
    char digits[12];
    int n = 0;
    uint32_t opened = fmcrash_async_elf_symbol_files_opened();
    do digits[n++] = static_cast<char>('0' + opened % 10);
    while ((opened /= 10) != 0);
    size_t length = 7;
    while (n > 0) text[length++] = digits[--n];
    (void)!write(fd, text, length);
    close(fd);
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

// Waits with the others until the main thread says go, then faults.
void crashing_thread() {
    g_started.fetch_add(1);
    while (!g_go.load()) {}
    *reinterpret_cast<volatile int*>(16) = 1;
}

__attribute__((noinline)) void crash(const std::string& mode, const std::string& base) {
    if (mode == "segv" || mode == "callback" || mode == "symbols" || mode == "customdata") {
        *reinterpret_cast<volatile int*>(16) = 1;
    } else if (mode == "bus") {
        // A mapped page of a file that has been cut short: touching it raises SIGBUS.
        std::string path = base + "/bus.file";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        (void)!ftruncate(fd, 4096);
        auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        (void)!ftruncate(fd, 0);
        page[0] = 1;
    } else if (mode == "ill") {
        asm volatile("ud2");
    } else if (mode == "fpe") {
        // The divide instruction itself: C division by zero is undefined, and sanitizer builds stop on it first.
        asm volatile("xorl %%ecx, %%ecx\n\tmovl $7, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
    } else if (mode == "abort") {
        abort();
    } else if (mode == "kill") {
        kill(getpid(), SIGSEGV);
    } else if (mode == "trap") {
        asm volatile("int3");
    } else if (mode == "overflow") {
        std::thread([] { recurse(0); }).join();
    } else if (mode == "exception") {
        fm::Exception exception{"HelperException", "it went wrong", {0x1000, 0x2000, 0x3000}};
        fm::uncaughtExceptionHandler()(exception);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string base = argv[1], mode = argv[2];
    int threads = argc > 3 ? atoi(argv[3]) : 3;
    FMCrashReporterConfig config;
    config.basePath = base;
    if (mode == "symbols") config.symbolicationStrategy = 1;
    auto reporter = FMCrashReporter::initWithApplicationIdentifier("com.tarnwick.crash/helper", "1.0", "1.0 (7)",
                                                                   config);
    if (!reporter) return 3;
    snprintf(g_callback_path, sizeof(g_callback_path), "%s.callback", reporter->crashReportPath().c_str());
    if (mode == "callback" || mode == "symbols") {
        FMCrashReporterCallbacks callbacks;
        callbacks.handler = post_crash;
        reporter->setCrashCallbacks(callbacks);
    }
    // A thread started with every signal blocked (but SIGSYS), as the GL driver starts its workers; it faults once
    // told to.
    const bool blockedStart = mode.find("blocked-start-") != std::string::npos;
    const bool earlyBlockedStart = mode.rfind("early-blocked-start-", 0) == 0;
    std::atomic<bool> fault{false};
    std::thread faulting;
    auto startBlocked = [&] {
        sigset_t all, before;
        sigfillset(&all);
        sigdelset(&all, SIGSYS);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        faulting = std::thread([&fault, kind = mode.substr(mode.rfind('-') + 1), base] {
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (!sigismember(&mask, SIGTERM) || !sigismember(&mask, SIGUSR1) || !sigismember(&mask, SIGRTMAX - 2))
                _exit(7);
            while (!fault.load()) std::this_thread::yield();
            crash(kind, base);
        });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    };
    if (earlyBlockedStart) startBlocked();
    std::thread early;
    std::atomic<bool> overflow{false};
    std::atomic<bool> blocked{false};
    if (mode == "early-overflow" || mode == "early-blocked-overflow") {
        const bool block = mode == "early-blocked-overflow";
        early = std::thread([&overflow, &blocked, block] {
            sigset_t all, before;
            sigfillset(&all);
            if (block) pthread_sigmask(SIG_BLOCK, &all, &before);
            blocked.store(true);
            while (!overflow.load()) std::this_thread::yield();
            if (block) pthread_sigmask(SIG_SETMASK, &before, nullptr);
            recurse(0);
        });
        while (!blocked.load()) std::this_thread::yield();
    }
    fm::Error error;
    if (!reporter->enableCrashReporterAndReturnError(&error)) {
        fprintf(stderr, "enable failed: %s\n", error.message().c_str());
        return 4;
    }
    // The report is to list the helper's threads only.
    wait_for_threads(early.joinable() || faulting.joinable() ? 2 : 1);
    if (mode == "customdata") reporter->setCustomData(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
    if (pipe(g_block) != 0) return 5;
    if (mode == "early-overflow" || mode == "early-blocked-overflow") {
        overflow.store(true);
        early.join();
        return 6;
    }
    if (blockedStart) {
        if (!faulting.joinable()) startBlocked();
        fault.store(true);
        faulting.join();
        return 6;
    }
    std::vector<std::thread> idle;
    for (int i = 0; i < threads; i++) idle.emplace_back(mode == "together" ? crashing_thread : idle_thread);
    while (g_started.load() < threads) std::this_thread::yield();
    if (mode == "together") {
        g_go.store(true);
        for (auto& thread : idle) thread.join();
        return 6;
    }
    crash(mode, base);
    return 6;  // no crash happened
}
