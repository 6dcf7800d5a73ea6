// The reporter facade, live reports, the report's size limit and the signal callback chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crash_capture/CrashReport.h"
#include "crash_capture/CrashReporter.h"
#include "crash_capture/LogWriter.h"
#include "crash_capture/SignalHandler.h"
#include "crash_capture/ThreadSuspend.h"
#include "crash_capture/test_support.h"
#include "helper/wait_for_threads.h"
#include "platform/foundation/Files.h"

namespace {

// Each reporter gets a fresh temporary base directory, so pending reports never carry over from
// one test to another.
std::shared_ptr<FMCrashReporter> makeReporter(const std::string& identifier = "com.tarnwick.test") {
    FMCrashReporterConfig config;
    config.basePath = fm::files::createUniqueTemporaryDirectory();
    return FMCrashReporter::initWithApplicationIdentifier(identifier, "2", std::nullopt, config);
}

TEST(CrashReporter, DirectoryAndPendingReport) {
    // A '/' in the identifier becomes '_' in the report directory's name, and that directory sits
    // inside a fixed data directory.
    auto reporter = makeReporter("a/b");
    EXPECT_EQ(fm::files::lastPathComponent(reporter->crashReportDirectory()), "a_b");
    EXPECT_EQ(fm::files::lastPathComponent(fm::files::deletingLastPathComponent(reporter->crashReportDirectory())),
              "com.tarnwick.crashcapture.data");
    EXPECT_EQ(fm::files::lastPathComponent(reporter->crashReportPath()), "live_report.fmcrash");

    fm::Error error;
    // Before any file exists, nothing is pending, and loading fails with an error domain set.
    EXPECT_FALSE(reporter->hasPendingCrashReport());
    EXPECT_FALSE(reporter->loadPendingCrashReportDataAndReturnError(&error));
    EXPECT_FALSE(error.domain.empty());
    EXPECT_FALSE(reporter->purgePendingCrashReport());  // nothing to remove is a failure

    // The test makes the directory itself before placing a pending file in it.
    ASSERT_TRUE(fm::files::createDirectory(reporter->crashReportDirectory()));
    // "fmcrash", a version byte and three more bytes make 11 bytes in all, which is not a
    // decodable report.
    ASSERT_TRUE(fm::files::writeFile(reporter->crashReportPath(), std::string("fmcrash\x01xyz"), false));
    EXPECT_TRUE(reporter->hasPendingCrashReport());
    // Loading returns the file's bytes as they are, without decoding them.
    EXPECT_EQ(reporter->loadPendingCrashReportData()->size(), 11u);
    // Purging succeeds once there is a file, and afterwards nothing is pending.
    EXPECT_TRUE(reporter->purgePendingCrashReport());
    EXPECT_FALSE(reporter->hasPendingCrashReport());
}

TEST(CrashReporter, BundleFallbacks) {
    FMCrashReporterConfig config;
    // A base path that does not exist still lets the reporter be made.
    config.basePath = "/nonexistent";
    // With an empty bundle, the identifier falls back to the current process's name, the version
    // to an empty string and the marketing version to none.
    auto reporter = FMCrashReporter::initWithBundle(FMCrashBundle{}, config);
    ASSERT_TRUE(reporter);
    EXPECT_EQ(reporter->applicationIdentifier(), *FMCrashProcessInfo::currentProcessInfo()->processName());
    EXPECT_EQ(reporter->applicationVersion(), "");
    EXPECT_FALSE(reporter->applicationMarketingVersion());
    // The default strategy maps to 0, and an out-of-range 0xFF maps to 3.
    EXPECT_EQ(FMCrashReporterConfig(config).mapToAsyncSymbolicationStrategy(), 0u);
    config.symbolicationStrategy = 0xFF;
    EXPECT_EQ(config.mapToAsyncSymbolicationStrategy(), 3u);
}

TEST(CrashReporter, LiveReportOfThirtyThreads) {
    // Thirty idle threads plus the test's own thread make the 31 threads the report must list at
    // least.
    IdleThreads idle(30);
    auto reporter = makeReporter();
    // The reporter's own thread that reads the images' symbol tables ends on its own; one that ends while the
    // report is made is listed without frames.
    wait_for_threads(31);
    reporter->setCustomData(std::vector<uint8_t>{9, 8, 7});
    fm::Error error;
    // A live report is written for the calling thread, with user_requested set and a SIGTRAP,
    // TRAP_TRACE signal.
    auto data = reporter->generateLiveReportAndReturnError(&error);
    ASSERT_TRUE(data) << error.description;
    EXPECT_LE(data->size(), FMCRASH_REPORT_LIMIT_BYTES);
    // protocDecode checks the bytes with an independent decoder as well as with the report reader.
    EXPECT_FALSE(protocDecode(*data).empty());
    EXPECT_NE(protocDecode(*data).find("user_requested: true"), std::string::npos);

    auto report = FMCrashReport::initWithData(*data, &error);
    ASSERT_TRUE(report) << error.description;
    EXPECT_EQ(report->signalInfo()->name, "SIGTRAP");
    EXPECT_EQ(report->signalInfo()->code, "TRAP_TRACE");
    EXPECT_EQ(*report->applicationInfo()->applicationMarketingVersion, "");  // always written
    EXPECT_GE(report->threads().size(), 31u);
    int crashed = 0;
    // Threads are numbered in order from 0, and each one, the idle ones included, has at least one
    // frame.
    for (size_t i = 0; i < report->threads().size(); i++) {
        const auto& thread = report->threads()[i];
        EXPECT_EQ(thread->threadNumber, static_cast<int64_t>(i));
        EXPECT_FALSE(thread->stackFrames.empty()) << i;
        if (thread->crashed) {
            crashed++;
            // Only the crashed thread carries registers, 21 of them; every other thread has none.
            EXPECT_EQ(thread->registers.size(), 21u);
        } else {
            EXPECT_TRUE(thread->registers.empty());
        }
    }
    EXPECT_EQ(crashed, 1);
    // The custom data set before the report comes back unchanged.
    EXPECT_EQ(*report->customData(), (std::vector<uint8_t>{9, 8, 7}));
}

TEST(CrashReporter, LiveReportOfAnotherThread) {
    // The other thread publishes tid and this thread spins on it, so it is atomic.
    std::atomic<pid_t> tid{0};
    int block[2];
    // The other thread stays alive, blocked in read on this pipe, until the write end is closed.
    ASSERT_EQ(pipe(block), 0);
    std::thread other([&] {
        tid.store(fm_mach_thread_self());
        char byte;
        (void)!read(block[0], &byte, 1);
    });
    while (tid.load() == 0) std::this_thread::yield();
    auto reporter = makeReporter();
    // The report is made with the other thread as the crashed one while that thread is still
    // blocked.
    auto data = reporter->generateLiveReportWithThread(tid.load());
    // Closing the write end makes the blocked read return, so the thread ends and can be joined.
    close(block[1]);
    other.join();
    close(block[0]);
    ASSERT_TRUE(data);
    auto report = FMCrashReport::initWithData(*data, nullptr);
    ASSERT_TRUE(report);
    // The calling thread has no given state and is left out; the other thread is the crashed one.
    int crashed = 0;
    // Exactly one thread, the other one, is marked crashed, with 21 registers and its frames.
    for (const auto& thread : report->threads())
        if (thread->crashed) {
            crashed++;
            EXPECT_EQ(thread->registers.size(), 21u);
            EXPECT_FALSE(thread->stackFrames.empty());
        }
    EXPECT_EQ(crashed, 1);
}

// Enabling capture waits for the running threads to take their alternate stacks, but not for one that blocks the
// park signal (the GL driver's worker threads block nearly every signal): it is told apart by its mask.
TEST(ThreadSuspend, AThreadThatBlocksTheParkSignalIsToldApart) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread blocking([&] {
        // The thread blocks every signal before publishing its id, so once tid is set its mask
        // already holds the park signal.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        tid.store(fm_mach_thread_self());
        while (!done.load()) std::this_thread::yield();
    });
    while (tid.load() == 0) std::this_thread::yield();
    // The blocking thread is told apart by its mask, and the test's own thread does not block the
    // park signal.
    EXPECT_TRUE(fmcrash_nasync_thread_blocks_signal(tid.load(), fmcrash_park_signal()));
    EXPECT_FALSE(fmcrash_nasync_thread_blocks_signal(fm_mach_thread_self(), fmcrash_park_signal()));
    // done lets the blocking thread leave its loop so it can be joined.
    done.store(true);
    blocking.join();
    // A thread that is gone blocks nothing.
    EXPECT_FALSE(fmcrash_nasync_thread_blocks_signal(tid.load(), fmcrash_park_signal()));
}

// Writing from a deep call chain with frame pointers, into a file with the given limit.
struct LimitedWrite {
    // Everything the writer needs, passed down through deep so each level of the recursion carries
    // a single pointer.
    fmcrash_log_writer* writer;
    fmcrash_async_image_list* images;
    fmcrash_async_file* file;
    fmcrash_log_crash_info* info;
};

// Recurses depth times before writing, so the current thread's stack holds at least depth frames
// of its own. noinline keeps each level a real frame.
__attribute__((noinline)) fmcrash_error_t deep(int depth, LimitedWrite* w) {
    if (depth == 0) return fmcrash_log_writer_write_current(w->writer, w->images, w->file, w->info);
    fmcrash_error_t result = deep(depth - 1, w);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return result;
}

// Writes a report of the current thread into a new file capped at limit and returns the file's
// bytes. ReportsOverTheLimit treats limit 0 as the full, uncapped report.
std::vector<uint8_t> writeWithLimit(uint64_t limit) {
    fmcrash_log_writer writer;
    fmcrash_log_writer_init(&writer, "com.tarnwick.limit", "1", nullptr, 0, false);
    // 2000 bytes of custom data, which the small limits must drop.
    std::vector<uint8_t> custom(2000, 'c');
    fmcrash_log_writer_set_custom_data(&writer, &custom);
    fmcrash_async_image_list images;
    // The image list of this task is filled before writing, so the writer can match frames to
    // images.
    fmcrash_nasync_image_list_init(&images, fmcrash_task_self());
    fmcrash_nasync_image_list_sync(&images);
    std::string path = fm::files::createUniqueTemporaryDirectory() + "/report";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fd, limit);
    // SIGSEGV with SEGV_MAPERR at address 0, and no Mach exception information.
    fmcrash_log_crash_info info = {{SIGSEGV, SEGV_MAPERR, 0}, nullptr};
    LimitedWrite w = {&writer, &images, &file, &info};
    // 200 levels deep, so the full report has at least 200 frames on the crashed thread.
    EXPECT_EQ(deep(200, &w), FMCRASH_ESUCCESS);
    fmcrash_async_file_close(&file);
    fmcrash_log_writer_free(&writer);
    fmcrash_nasync_image_list_free(&images);
    // A file that cannot be read gives an empty vector.
    return fm::files::readFile(path).value_or(std::vector<uint8_t>{});
}

TEST(CrashWriter, ReportsOverTheLimitLeaveOutThreadsAndFramesAndStillDecode) {
    IdleThreads idle(20);
    ASSERT_TRUE(fmcrash_nasync_thread_support_install());
    auto full = writeWithLimit(0);
    auto fullReport = FMCrashReport::initWithData(full, nullptr);
    ASSERT_TRUE(fullReport);
    size_t fullFrames = 0;
    for (const auto& thread : fullReport->threads())
        if (thread->crashed) fullFrames = thread->stackFrames.size();
    ASSERT_GE(fullFrames, 200u);
    EXPECT_TRUE(fullReport->customData());

    // The limits run from one byte under the full size down to 900 bytes. Every capped report must
    // still decode and keep at least one image and a crashed thread.
    for (uint64_t limit : {full.size() - 1, full.size() / 2, uint64_t(1500), uint64_t(900)}) {
        auto data = writeWithLimit(limit);
        EXPECT_LE(data.size(), limit);
        fm::Error error;
        auto report = FMCrashReport::initWithData(data, &error);
        ASSERT_TRUE(report) << limit << ": " << error.description;
        EXPECT_FALSE(protocDecode(data).empty()) << limit;
        EXPECT_GE(report->images().size(), 1u);
        bool crashed = false;
        for (const auto& thread : report->threads()) crashed |= thread->crashed;
        EXPECT_TRUE(crashed) << limit;
        // At 1500 bytes and below, the first thread loses frames and the custom data is left out.
        if (limit <= 1500) {
            EXPECT_LT(report->threads()[0]->stackFrames.size(), fullFrames) << limit;
            EXPECT_FALSE(report->customData());
        }
    }
}

// ---- enabling (each in a child process: enabling changes the process for good) ----

TEST(CrashReporterDeathTest, SecondEnableFailsWithCode3) {
    // The second enable must fail with code 3 in the reporter's domain, and SIGSEGV must have the
    // crash handler installed on the alternate stack.
    EXPECT_EXIT(
        {
            auto first = makeReporter();
            auto second = makeReporter();
            fm::Error error;
            bool ok = first->enableCrashReporterAndReturnError(&error);
            bool again = second->enableCrashReporterAndReturnError(&error);
            struct sigaction action;
            sigaction(SIGSEGV, nullptr, &action);
            bool installed = action.sa_sigaction == fmcrash_signal_handler && (action.sa_flags & SA_ONSTACK);
            _exit(ok && !again && error.code == 3 && error.domain == FMCrashReporterErrorDomain && installed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// signalHandlerType 1 still installs the signal handler, here checked on SIGBUS.
TEST(CrashReporterDeathTest, ExceptionModeRunsAsSignalMode) {
    EXPECT_EXIT(
        {
            FMCrashReporterConfig config;
            config.basePath = fm::files::createUniqueTemporaryDirectory();
            config.signalHandlerType = 1;
            auto reporter = FMCrashReporter::initWithApplicationIdentifier("x", "1", std::nullopt, config);
            bool ok = reporter->enableCrashReporter();
            struct sigaction action;
            sigaction(SIGBUS, nullptr, &action);
            _exit(ok && action.sa_sigaction == fmcrash_signal_handler ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Setting callbacks after enabling must stop the process with the message below.
TEST(CrashReporterDeathTest, CallbacksAfterEnableStopTheProcess) {
    EXPECT_DEATH(
        {
            auto reporter = makeReporter();
            reporter->enableCrashReporter();
            reporter->setCrashCallbacks(FMCrashReporterCallbacks{});
        },
        "The crash reporter has already been enabled");
}

// ---- the signal chain ----

std::atomic<int> g_order{0};
// g_order counts callback calls, so g_seenA and g_seenB hold each callback's position in the order
// of calls, or 0 when it did not run.
int g_seenA = 0, g_seenB = 0;

// Claims the signal as handled without calling the next callback.
bool callbackA(int, siginfo_t*, ucontext_t*, void*, const FMCrashSignalHandlerCallback*) {
    g_seenA = ++g_order;
    return true;
}
// Passes the signal on only when registered with a non-null context; otherwise it answers for the
// whole chain.
bool callbackB(int signo, siginfo_t* info, ucontext_t* uap, void* context, const FMCrashSignalHandlerCallback* next) {
    g_seenB = ++g_order;
    if (context != nullptr && next != nullptr) return next->callback(signo, info, uap, next->context);
    return true;
}
// Handled only if a next callback exists and handles the signal. With no next callback, the signal
// counts as not handled.
bool passOn(int signo, siginfo_t* info, ucontext_t* uap, void*, const FMCrashSignalHandlerCallback* next) {
    return next != nullptr && next->callback(signo, info, uap, next->context);
}

// B, registered last, runs first. With a null context it stops there, so A never runs. After
// resetHandlers, with context 1, B runs first and then A.
TEST(SignalHandlerDeathTest, LatestCallbackRunsFirstAndChoosesWhetherToPassOn) {
    EXPECT_EXIT(
        {
            auto* handler = FMCrashSignalHandler::sharedHandler();
            handler->registerHandlerForSignal(SIGUSR2, callbackA, nullptr, nullptr);
            handler->registerHandlerForSignal(SIGUSR2, callbackB, nullptr, nullptr);
            raise(SIGUSR2);
            bool first = g_seenB == 1 && g_seenA == 0;  // B answered without passing on
            FMCrashSignalHandler::resetHandlers();
            g_order = 0;
            g_seenA = g_seenB = 0;
            handler->registerHandlerForSignal(SIGUSR2, callbackA, nullptr, nullptr);
            handler->registerHandlerForSignal(SIGUSR2, callbackB, reinterpret_cast<void*>(1), nullptr);
            raise(SIGUSR2);
            bool second = g_seenB == 1 && g_seenA == 2;
            _exit(first && second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The previous action is SIG_IGN, so passOn's chain ends with the signal handled and the process
// goes on to exit 0.
TEST(SignalHandlerDeathTest, IgnoredPreviousActionCountsAsHandled) {
    EXPECT_EXIT(
        {
            signal(SIGUSR1, SIG_IGN);
            FMCrashSignalHandler::sharedHandler()->registerHandlerForSignal(SIGUSR1, passOn, nullptr, nullptr);
            raise(SIGUSR1);
            _exit(0);  // not raised again
        },
        ::testing::ExitedWithCode(0), "");
}

// With SIG_DFL as the previous action, the signal is raised again and its default action kills the
// process.
TEST(SignalHandlerDeathTest, DefaultPreviousActionRaisesAgain) {
    EXPECT_EXIT(
        {
            signal(SIGUSR1, SIG_DFL);
            FMCrashSignalHandler::sharedHandler()->registerHandlerForSignal(SIGUSR1, passOn, nullptr, nullptr);
            raise(SIGUSR1);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGUSR1), "");
}

std::atomic<int> g_previousCalls{0};
void previousHandler(int) { g_previousCalls++; }

// previousHandler, in place before the first registration, must run exactly once for one signal
// after two registrations.
TEST(SignalHandlerDeathTest, RegisteringTwiceKeepsTheFirstSavedAction) {
    EXPECT_EXIT(
        {
            signal(SIGUSR1, previousHandler);
            auto* handler = FMCrashSignalHandler::sharedHandler();
            handler->registerHandlerForSignal(SIGUSR1, passOn, nullptr, nullptr);
            handler->registerHandlerForSignal(SIGUSR1, passOn, nullptr, nullptr);
            raise(SIGUSR1);
            _exit(g_previousCalls == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
