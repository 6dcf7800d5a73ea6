// Logs reported saved stay saved: a child process that uses the SDK as the application does crashes right after
// the channel is done with a burst of logs (when the crash buffer lets them go), and every one of them is found in
// the log store or in the crash buffer's files, also when the crash comes before an open group of saves commits
// (grouped commits keep what a commit per save would keep), and none of them in both when the crash comes after the
// commit, before the answers are handed back (it would be sent twice), nor when the main thread faults at once after
// tracking a burst, wherever the channel's queue is then; a commit the disk refuses answers every save of its group
// failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "crash_reporting/TLCrashes.h"
#include "crash_reporting/helper_runs.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLUtility.h"

namespace fm {
namespace {

using test::bufferedEvents;
using test::HelperRun;
using test::runHelper;
using test::storedEvents;

class SavedLogsTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName));
        for (const char* suffix : {"-wal", "-shm"})
            TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName) + suffix);
        TLUtility::deleteItemForPathComponent("crasheslogbuffer");
        // The report of the helper's crash is no business of the next test.
        files::removeItem(files::appendingPathComponent(files::cacheHome(), "com.tarnwick.crashcapture.data"));
    }
};

TEST_F(SavedLogsTest, ALogTheChannelIsDoneWithSurvivesACrashRightAfter) {
    const HelperRun run = runHelper({"savewindow"});
    EXPECT_EQ(run.signal, SIGSEGV);
    ASSERT_EQ(run.lines.size(), 1000u) << "the helper did not get to the end of its burst";
    const std::set<std::string> stored = storedEvents(), buffered = bufferedEvents();
    std::vector<std::string> lost;
    for (const auto& name : run.lines)
        if (!stored.count(name) && !buffered.count(name)) lost.push_back(name);
    EXPECT_TRUE(lost.empty()) << lost.size() << " logs reported saved are in neither the store nor the crash buffer, "
                              << "the first " << lost.front();
}

TEST_F(SavedLogsTest, ACrashBeforeAGroupCommitsKeepsWhatACommitPerSaveWouldKeep) {
    // Saves in the open group, not yet committed, and logs tracked behind them. A commit per save would keep every
    // saved log (in the store) and the last 60 of those behind (in the crash buffer): so must grouped commits, also
    // when more logs are in flight than the buffer has slots (a full group and 62 behind: the oldest of those 62
    // are lost either way). From 64 saves on, full groups have committed before the crash, and a log the buffer
    // gave up while it waited took a slot again when it was saved.
    const struct {
        int inGroup, after;
    } cases[] = {{61, 0}, {63, 0}, {40, 40}, {63, 62}, {125, 0}, {189, 0}, {100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inGroup) + " saved, " + std::to_string(c.after) + " behind");
        clear();
        const HelperRun run = runHelper({"opengroup", std::to_string(c.inGroup), std::to_string(c.after)});
        EXPECT_EQ(run.signal, SIGSEGV);
        ASSERT_EQ(run.lines.size(), static_cast<size_t>(c.inGroup + c.after)) << "the helper did not track them all";
        const std::set<std::string> stored = storedEvents(), buffered = bufferedEvents();
        std::vector<std::string> lost;
        size_t kept = 0;
        for (size_t i = 0; i < run.lines.size(); ++i) {
            const std::string& name = run.lines[i];
            const bool saved = static_cast<int>(i) < c.inGroup;
            if (!saved || c.inGroup < TLDBStorage::kMaxGroupedWrites)
                EXPECT_FALSE(stored.count(name)) << name << ": committed before the crash";
            const bool isKept = stored.count(name) || buffered.count(name);
            kept += isKept;
            if (!isKept && (saved || run.lines.size() - i <= TLCrashes::kBufferKeptLogs)) lost.push_back(name);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " logs are in neither the store nor the crash buffer, the first "
                                  << lost.front();
        const size_t perSave = c.inGroup + std::min(c.after, TLCrashes::kBufferKeptLogs);
        EXPECT_GE(kept, perSave) << "a commit per save keeps " << perSave;
    }
}

TEST_F(SavedLogsTest, ACrashAfterAGroupCommitsBeforeItsAnswersKeepsEachLogOnce) {
    // A group shorter than the most a group holds (committed behind the saves) and a full one (committed by its
    // last save).
    for (int count : {10, TLDBStorage::kMaxGroupedWrites}) {
        SCOPED_TRACE(std::to_string(count) + " saves");
        clear();
        const HelperRun run = runHelper({"answeredgroup", std::to_string(count)});
        EXPECT_EQ(run.signal, SIGSEGV);
        ASSERT_EQ(run.lines.size(), static_cast<size_t>(count)) << "the helper did not track them all";
        const std::set<std::string> stored = storedEvents(), buffered = bufferedEvents();
        std::vector<std::string> lost, twice;
        for (const auto& name : run.lines) {
            if (!stored.count(name) && !buffered.count(name)) lost.push_back(name);
            if (stored.count(name) && buffered.count(name)) twice.push_back(name);
        }
        EXPECT_TRUE(lost.empty()) << lost.size() << " logs are in neither the store nor the crash buffer";
        EXPECT_TRUE(twice.empty()) << twice.size() << " logs are in the store and in the crash buffer, the next launch "
                                   << "sends them twice; the first " << twice.front();
    }
}

TEST_F(SavedLogsTest, ACrashOnTheMainThreadDuringABurstKeepsEachLogOnce) {
    // The natural case: the main thread tracks a burst and faults at once, while the channel's queue is saving it,
    // so the crash lands anywhere in its saves, commits and answers. Repeated, since each run lands elsewhere.
    constexpr int kRuns = 12, kEvents = 300;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        clear();
        const HelperRun helper = runHelper({"mainburst", std::to_string(kEvents)});
        EXPECT_EQ(helper.signal, SIGSEGV);
        std::vector<std::string> tracked;
        std::set<std::string> saved;
        for (const auto& line : helper.lines) {
            if (line.rfind("saved ", 0) == 0)
                saved.insert(line.substr(6));
            else
                tracked.push_back(line);
        }
        ASSERT_EQ(tracked.size(), static_cast<size_t>(kEvents)) << "the helper did not track them all";
        const std::set<std::string> stored = storedEvents(), buffered = bufferedEvents();
        std::vector<std::string> twice, lost;
        for (size_t i = 0; i < tracked.size(); ++i) {
            const std::string& name = tracked[i];
            if (stored.count(name) && buffered.count(name)) twice.push_back(name);
            const bool last = tracked.size() - i <= TLCrashes::kBufferKeptLogs;
            if ((saved.count(name) || last) && !stored.count(name) && !buffered.count(name)) lost.push_back(name);
        }
        EXPECT_TRUE(twice.empty()) << twice.size() << " logs are in the store and in the crash buffer, the next launch "
                                   << "sends them twice; the first " << twice.front();
        EXPECT_TRUE(lost.empty()) << lost.size() << " logs saved or among the last " << TLCrashes::kBufferKeptLogs
                                  << " are in neither the store nor the crash buffer, the first " << lost.front();
    }
}

TEST_F(SavedLogsTest, ACommitTheDiskRefusesAnswersEverySaveOfItsGroupFailed) {
    const HelperRun run = runHelper({"refusedcommit"});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0);
    std::vector<std::string> expected{"refused.0 1"};
    for (int n = 1; n <= 10; ++n) expected.push_back("refused." + std::to_string(n) + " 0");
    expected.push_back("done");
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(storedEvents(), std::set<std::string>{"refused.0"});
}

}  // namespace
}  // namespace fm
