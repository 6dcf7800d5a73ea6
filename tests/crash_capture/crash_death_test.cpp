// Crashes in a child process (the crash helper) leave a report that both protoc and our reader decode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <algorithm>
#include "crash_capture/CrashReport.h"
#include "crash_capture/CrashReporter.h"
#include "crash_capture/test_support.h"
#include "platform/foundation/Files.h"

namespace {

struct Crash {
    int status = 0;
    std::string reportPath;
    std::vector<uint8_t> report;
};

// Runs the helper with a fresh base directory; returns its wait status and the report it left.
Crash runHelper(const std::string& mode, int threads = 3, std::string base = {}) {
    Crash crash;
    if (base.empty()) base = fm::files::createUniqueTemporaryDirectory();
    pid_t pid = fork();
    if (pid == 0) {
        std::string count = std::to_string(threads);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(CRASH_HELPER, CRASH_HELPER, base.c_str(), mode.c_str(), count.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(pid, &crash.status, 0);
    crash.reportPath = fm::files::appendingPathComponent(fmcrash_report_directory(base, "com.tarnwick.crash/helper"),
                                                         "live_report.fmcrash");
    if (auto data = fm::files::readFile(crash.reportPath)) crash.report = *data;
    return crash;
}

struct DeathCase {
    const char* mode;
    int signal;
    const char* name;
    std::vector<std::string> codes;                  // any of these
    std::optional<uint64_t> address = std::nullopt;  // the crash address, where it is known
};

class CrashDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(CrashDeath, LeavesAReportBothDecodersRead) {
    const DeathCase& c = GetParam();
    Crash crash = runHelper(c.mode);
    ASSERT_TRUE(WIFSIGNALED(crash.status)) << "status " << crash.status;
    EXPECT_EQ(WTERMSIG(crash.status), c.signal);
    ASSERT_GT(crash.report.size(), 8u);

    // An independent reader: protoc decodes the message after the 8-byte header.
    std::string text = protocDecode(crash.report);
    EXPECT_NE(text.find("name: \"" + std::string(c.name) + "\""), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("crashed: true"), std::string::npos);

    fm::Error error;
    auto report = FMCrashReport::initWithData(crash.report, &error);
    ASSERT_TRUE(report) << error.description;
    EXPECT_EQ(report->signalInfo()->name, c.name);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), report->signalInfo()->code), c.codes.end())
        << report->signalInfo()->code;
    if (c.address) {
        EXPECT_EQ(report->signalInfo()->address, *c.address);
    }
    EXPECT_FALSE(*report->uuidRef() == (std::array<uint8_t, 16>{}));
    EXPECT_EQ(report->applicationInfo()->applicationIdentifier, "com.tarnwick.crash/helper");
    EXPECT_EQ(report->systemInfo()->architecture, 1);  // X86_64
    ASSERT_TRUE(report->hasProcessInfo());
    EXPECT_NE(report->processInfo()->processPath->find("crash_helper"), std::string::npos);

    // Exactly one crashed thread, with every register and the faulting instruction as its first frame.
    int crashed = 0, walked = 0;
    for (const auto& thread : report->threads()) {
        if (!thread->stackFrames.empty()) walked++;
        if (!thread->crashed) continue;
        crashed++;
        ASSERT_EQ(thread->registers.size(), 21u);
        EXPECT_EQ(thread->registers[0]->registerName, "rip");
        ASSERT_FALSE(thread->stackFrames.empty());
        EXPECT_EQ(thread->stackFrames[0]->instructionPointer, thread->registers[0]->registerValue);
        EXPECT_TRUE(report->imageForAddress(thread->registers[0]->registerValue));
    }
    EXPECT_EQ(crashed, 1);
    // The idle threads were parked and walked from their own registers.
    EXPECT_GE(report->threads().size(), 4u);
    EXPECT_GE(walked, 4);

    bool helper = false, libc = false;
    for (const auto& image : report->images()) {
        helper |= image->imageName.find("crash_helper") != std::string::npos;
        libc |= image->imageName.find("libc.so") != std::string::npos;
        if (image->codeType) {
            EXPECT_EQ(image->codeType->type, 0x01000007u);
        }
    }
    EXPECT_TRUE(helper);
    EXPECT_TRUE(libc);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashDeath,
    ::testing::Values(DeathCase{"segv", SIGSEGV, "SIGSEGV", {"SEGV_MAPERR"}, 16},
                      DeathCase{"bus", SIGBUS, "SIGBUS", {"BUS_ADRERR"}},
                      DeathCase{"ill", SIGILL, "SIGILL", {"ILL_ILLOPN"}},
                      DeathCase{"fpe", SIGFPE, "SIGFPE", {"FPE_INTDIV"}},
                      // Sent signals carry the sender's process id where a fault carries its address: no address.
                      DeathCase{"abort", SIGABRT, "SIGABRT", {"#-6"}, 0},  // raised by the process itself (SI_TKILL)
                      DeathCase{"kill", SIGSEGV, "SIGSEGV", {"SEGV_NOOP"}, 0},  // SI_USER
                      DeathCase{"trap", SIGTRAP, "SIGTRAP", {"#128"}},  // int3 is reported as a kernel-sent trap
                      DeathCase{"overflow", SIGSEGV, "SIGSEGV", {"SEGV_MAPERR", "SEGV_ACCERR"}}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashDeath, OverflowIsReportedOnTheSecondThread) {
    Crash crash = runHelper("overflow", 0);
    fm::Error error;
    auto report = FMCrashReport::initWithData(crash.report, &error);
    ASSERT_TRUE(report) << error.description;
    // The main thread waits in join; the crashed thread is another one, found by its number.
    ASSERT_GE(report->threads().size(), 2u);
    EXPECT_FALSE(report->threads()[0]->crashed);
    EXPECT_TRUE(report->threads()[1]->crashed);
}

// A thread that ran before enable gets its alternate stack then; one that blocked every signal at that moment (as
// the GL driver's workers do), once it unblocks them.
TEST(CrashDeath, OverflowOnAThreadStartedBeforeEnableIsReported) {
    for (const char* mode : {"early-overflow", "early-blocked-overflow"}) {
        SCOPED_TRACE(mode);
        Crash crash = runHelper(mode, 0);
        ASSERT_TRUE(WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == SIGSEGV) << "status " << crash.status;
        fm::Error error;
        auto report = FMCrashReport::initWithData(crash.report, &error);
        ASSERT_TRUE(report) << error.description;
        EXPECT_EQ(report->signalInfo()->name, "SIGSEGV");
        ASSERT_GE(report->threads().size(), 2u);
        EXPECT_FALSE(report->threads()[0]->crashed);
        EXPECT_TRUE(report->threads()[1]->crashed);
    }
}

// A thread started with every signal blocked (as the GL driver starts its workers) that faults is reported, whether
// it started before capture was enabled (as the workers of the GL context made at launch do) or after: it starts
// with the fault signals unblocked, its other signals blocked as its creator left them.
TEST(CrashDeath, AFaultOnAThreadStartedWithEverySignalBlockedIsReported) {
    const struct {
        const char* kind;
        int signal;
        const char* name;
    } cases[] = {{"segv", SIGSEGV, "SIGSEGV"},
                 {"bus", SIGBUS, "SIGBUS"},
                 {"ill", SIGILL, "SIGILL"},
                 {"fpe", SIGFPE, "SIGFPE"},
                 {"trap", SIGTRAP, "SIGTRAP"}};
    for (const std::string started : {"early-", ""}) {
        for (const auto& c : cases) {
            const std::string mode = started + "blocked-start-" + c.kind;
            SCOPED_TRACE(mode);
            Crash crash = runHelper(mode, 0);
            ASSERT_TRUE(WIFSIGNALED(crash.status)) << "status " << crash.status;
            EXPECT_EQ(WTERMSIG(crash.status), c.signal);
            fm::Error error;
            auto report = FMCrashReport::initWithData(crash.report, &error);
            ASSERT_TRUE(report) << error.description;
            EXPECT_EQ(report->signalInfo()->name, c.name);
            ASSERT_GE(report->threads().size(), 2u);
            EXPECT_FALSE(report->threads()[0]->crashed);
            EXPECT_TRUE(report->threads()[1]->crashed);
            EXPECT_FALSE(report->threads()[1]->stackFrames.empty());
        }
    }
}

// Threads that fault together leave one whole report with one crashed thread; the others are listed.
TEST(CrashDeath, ThreadsCrashingTogetherLeaveOneWholeReport) {
    for (int threads : {2, 4}) {
        for (int run = 0; run < 8; run++) {
            SCOPED_TRACE(std::to_string(threads) + " threads, run " + std::to_string(run));
            Crash crash = runHelper("together", threads);
            ASSERT_TRUE(WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == SIGSEGV) << "status " << crash.status;
            fm::Error error;
            auto report = FMCrashReport::initWithData(crash.report, &error);
            ASSERT_TRUE(report) << error.description << " (" << crash.report.size() << " bytes)";
            int crashed = 0;
            for (const auto& thread : report->threads()) crashed += thread->crashed ? 1 : 0;
            EXPECT_EQ(crashed, 1);
            EXPECT_EQ(report->threads().size(), static_cast<size_t>(threads) + 1);
        }
    }
}

// Reports are kept like every other file of the program: owner only, also where an older version left them open.
TEST(CrashDeath, ReportAndItsFoldersAreOwnerOnly) {
    std::string base = fm::files::createUniqueTemporaryDirectory();
    std::string directory = fmcrash_report_directory(base, "com.tarnwick.crash/helper");
    ASSERT_TRUE(fm::files::createDirectory(directory, true, nullptr, 0755));
    std::string path = fm::files::appendingPathComponent(directory, "live_report.fmcrash");
    ASSERT_TRUE(fm::files::writeFile(path, std::string("old"), false, nullptr, 0644));
    Crash crash = runHelper("segv", 1, base);
    ASSERT_TRUE(FMCrashReport::initWithData(crash.report, nullptr));
    auto mode = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(directory), 0700u);
    EXPECT_EQ(mode(fm::files::deletingLastPathComponent(directory)), 0700u);
    EXPECT_EQ(mode(directory + "/queued_reports"), 0700u);
}

TEST(CrashDeath, UncaughtExceptionIsRecordedAndAborts) {
    Crash crash = runHelper("exception");
    ASSERT_TRUE(WIFSIGNALED(crash.status));
    EXPECT_EQ(WTERMSIG(crash.status), SIGABRT);
    fm::Error error;
    auto report = FMCrashReport::initWithData(crash.report, &error);
    ASSERT_TRUE(report) << error.description;
    ASSERT_TRUE(report->hasExceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName, "HelperException");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason, "it went wrong");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames);
    ASSERT_EQ(report->exceptionInfo()->stackFrames->size(), 3u);
    EXPECT_EQ((*report->exceptionInfo()->stackFrames)[2]->instructionPointer, 0x3000u);
}

TEST(CrashDeath, CustomDataSetAfterEnableReachesTheReport) {
    Crash crash = runHelper("customdata");
    auto report = FMCrashReport::initWithData(crash.report, nullptr);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->customData());
    EXPECT_EQ(std::string(report->customData()->begin(), report->customData()->end()), "hello");
}

// The callback's marker says how many image files the process opened for their static symbol tables: none while
// reports name no symbols (the crash service's setting), which then still name the signal, the threads, their
// frames and the images.
TEST(CrashDeath, PostCrashCallbackRunsAfterTheReportIsWrittenAndSymbolTablesAreReadOnlyForSymbols) {
    for (bool symbols : {false, true}) {
        SCOPED_TRACE(symbols ? "symbolication on" : "symbolication off");
        Crash crash = runHelper(symbols ? "symbols" : "callback");
        EXPECT_TRUE(WIFSIGNALED(crash.status) && WTERMSIG(crash.status) == SIGSEGV);
        auto report = FMCrashReport::initWithData(crash.report, nullptr);
        ASSERT_TRUE(report);
        auto marker = fm::files::readTextFile(crash.reportPath + ".callback");
        ASSERT_TRUE(marker);
        ASSERT_EQ(marker->rfind("called ", 0), 0u) << *marker;
        const int opened = std::stoi(marker->substr(7));
        EXPECT_EQ(report->signalInfo()->name, "SIGSEGV");
        EXPECT_FALSE(report->images().empty());
        std::vector<std::string> names;
        for (const auto& thread : report->threads()) {
            if (!thread->crashed) continue;
            EXPECT_FALSE(thread->stackFrames.empty());
            for (const auto& frame : thread->stackFrames)
                if (frame->symbolInfo) names.push_back(frame->symbolInfo->symbolName);
        }
        if (symbols) {
            EXPECT_GT(opened, 0);
            // "crash" is a function of the helper's own, known from its static symbol table alone.
            EXPECT_NE(std::find_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n.find("crash") != std::string::npos; }),
                      names.end());
        } else {
            EXPECT_EQ(opened, 0);
            EXPECT_TRUE(names.empty()) << names.front();
        }
    }
}

TEST(CrashDeath, ThirtyThreadsStayUnderTheLimit) {
    Crash crash = runHelper("segv", 30);
    ASSERT_LE(crash.report.size(), 0x40000u);
    fm::Error error;
    auto report = FMCrashReport::initWithData(crash.report, &error);
    ASSERT_TRUE(report) << error.description;
    EXPECT_GE(report->threads().size(), 31u);
    EXPECT_FALSE(protocDecode(crash.report).empty());
}

}  // namespace
