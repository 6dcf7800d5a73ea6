// A child built with -O2 -fomit-frame-pointer crashes at the end of a chain of calls across the program and a shared
// library. Its report's crashed thread must list the chain, and the same frames as gdb's backtrace of a core file
// of the very same crash (the child runs under gdb, which writes the core at the fault, then lets the crash
// reporter run).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "crash_capture/CrashReport.h"
#include "crash_capture/CrashReporter.h"
#include "crash_capture/tools.h"
#include "platform/foundation/Files.h"
#include "support/sanitizer.h"
#include "support/shell_quote.h"

namespace {

struct Frame {
    uint64_t pc;
    std::string name;
};

std::vector<Frame> crashedThreadFrames(const std::string& base) {
    std::string path = fm::files::appendingPathComponent(fmcrash_report_directory(base, "com.tarnwick.unwind"),
                                                         "live_report.fmcrash");
    std::vector<Frame> frames;
    auto data = fm::files::readFile(path);
    if (!data) return frames;
    fm::Error error;
    auto report = FMCrashReport::initWithData(*data, &error);
    if (!report) return frames;
    for (const auto& thread : report->threads()) {
        if (!thread->crashed) continue;
        for (const auto& frame : thread->stackFrames)
            frames.push_back({frame->instructionPointer, frame->symbolInfo ? frame->symbolInfo->symbolName : ""});
    }
    return frames;
}

const std::vector<std::string> kChain = {"helper_crash", "fm_chain_fail", "chain_static_e", "fm_chain_d",
                                         "helper_hop",   "fm_chain_c",    "chain_static_b", "fm_chain_start",
                                         "helper_first", "main"};

TEST(UnwindDeath, ReportOfOptimisedCodeNamesTheWholeChain) {
    std::string base = fm::files::createUniqueTemporaryDirectory();
    pid_t pid = fork();
    if (pid == 0) {
        execl(UNWIND_HELPER, UNWIND_HELPER, base.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::vector<Frame> frames = crashedThreadFrames(base);
    ASSERT_GE(frames.size(), kChain.size());
    for (size_t i = 0; i < kChain.size(); i++) EXPECT_EQ(frames[i].name, kChain[i]) << "frame " << i;
    fm::files::removeItem(base);
}

TEST(UnwindDeath, FramesAgreeWithGdbBacktraceOfACore) {
    if (FM_UNDER_SANITIZER)
        GTEST_SKIP() << "a core file of a process under a sanitizer (terabytes of shadow mappings) is not practical";
    REQUIRE_TOOL("gdb");
    std::string dir = fm::files::createUniqueTemporaryDirectory();
    std::string base = dir + "/base", core = dir + "/core", script = dir + "/run.gdb";
    fm::files::createDirectory(base, true, nullptr, 0700);
    {
        std::ofstream out(script);
        // Only the crash stops the program: the reporter's own signals (alternate stacks offered to its worker
        // thread) pass.
        out << "set pagination off\nset confirm off\nhandle all nostop noprint pass\nhandle SIGSEGV stop print pass\n"
            << "run\ngenerate-core-file core\ncontinue\n";  // in gdb's folder: a command line takes no quoted name
    }
    const std::string inDir = "cd " + fm::testing::shellQuoted(dir) + " && ";
    CommandResult run = runCommand(inDir + "gdb -nx -batch -x run.gdb --args " +
                                   fm::testing::shellQuoted(UNWIND_HELPER) + " " + fm::testing::shellQuoted(base) +
                                   " 2>&1");
    ASSERT_TRUE(fm::files::fileExists(core)) << run.out;
    std::vector<Frame> ours = crashedThreadFrames(base);
    ASSERT_FALSE(ours.empty()) << run.out;

    // gdb's own unwinder, walking the core: every frame's pc and function.
    std::string command =
        "gdb -nx -batch -ex 'set backtrace past-main on' -ex 'python\n"
        "f = gdb.newest_frame()\n"
        "while f is not None:\n"
        "    print(\"FRAME %x %s\" % (f.pc(), f.name()))\n"
        "    f = f.older()\n"
        "' " +
        fm::testing::shellQuoted(UNWIND_HELPER) + " " + fm::testing::shellQuoted(core) + " 2>&1";
    CommandResult bt = runCommand(command);
    std::vector<Frame> gdb;
    for (const std::string& line : splitLines(bt.out)) {
        std::vector<std::string> w = splitWords(line);
        if (w.size() == 3 && w[0] == "FRAME") gdb.push_back({hexValue(w[1]), w[2]});
    }
    ASSERT_GE(gdb.size(), kChain.size()) << bt.out;

    // The same frames, in the same order, down to the program's entry point; names where both have one.
    ASSERT_EQ(ours.size(), gdb.size()) << bt.out;
    for (size_t i = 0; i < gdb.size(); i++) {
        EXPECT_EQ(ours[i].pc, gdb[i].pc) << "frame " << i << " " << gdb[i].name;
        if (i < kChain.size()) {
            EXPECT_EQ(ours[i].name, gdb[i].name) << "frame " << i;
        }
    }
    fm::files::removeItem(dir);
}

}  // namespace
