// The log store on real SQLite files, checked with the sqlite3 shell.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLCrashGate.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;

// What the sqlite3 shell prints for the statements (one line per row, "|" between columns).
std::string shell(const std::string& path, const std::string& sql) {
    // The path goes inside single quotes and the SQL inside double quotes, so the SQL passed here
    // uses no double quotes; stderr is merged so shell errors show up in the returned text.
    std::string command = "sqlite3 '" + path + "' \"" + sql + "\" 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A nonzero padding adds a "padding" property of that many 'p' characters, making each stored row
// large enough that the size limits fill within a bounded number of saves.
TLLogPtr makeLog(const std::string& name = "event", size_t padding = 0) {
    auto log = std::make_shared<TLLogWithProperties>();
    log->type = name;
    log->timestamp = TLUtility::currentDate();
    log->device = TLDeviceTracker::sharedInstance()->device();
    if (padding) log->properties = Value::Dictionary{{"padding", std::string(padding, 'p')}};
    return log;
}

// Reverses the text: enough to show the store never keeps a token as it was given.
class MirrorEncrypter : public TLStringEncrypter {
public:
    // Output is "enc:" plus the reversed text; decrypt refuses anything without that prefix, so a
    // token kept unencrypted would not read back.
    std::optional<std::string> encryptString(const std::string& plain) override {
        return "enc:" + std::string(plain.rbegin(), plain.rend());
    }
    std::optional<std::string> decryptString(const std::string& encrypted) override {
        if (encrypted.compare(0, 4, "enc:") != 0) return std::nullopt;
        // Reversing the whole string puts the reversed prefix at the end, and rend() - 4 drops
        // those four characters.
        return std::string(encrypted.rbegin(), encrypted.rend() - 4);
    }
};

class LogStoreTest : public ::testing::Test {
protected:
    // Each test starts with no database file; path_ is where the store will create it, for
    // inspection with the shell.
    void SetUp() override {
        TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName));
        path_ = *TLUtility::fullURLForPathComponent(std::string(TLLogDBStorage::kFileName));
    }
    // Every call builds a new store on the same file with the mirror encrypter, so tests can
    // reopen to exercise the paths taken on an existing file.
    std::unique_ptr<TLLogDBStorage> open() {
        return std::make_unique<TLLogDBStorage>(std::make_shared<MirrorEncrypter>());
    }

    std::string path_;
};

TEST_F(LogStoreTest, ANewFileHasTheCurrentVersionFullAutoVacuumAndThePriorityIndex) {
    LogCapture log;
    auto store = open();
    EXPECT_TRUE(log.contains("Created \"Logs.sqlite\" database with 5 version.", TLLogLevelInfo));
    EXPECT_EQ(shell(path_, "PRAGMA user_version;"), "5");
    // An auto_vacuum value of 1 is SQLite's FULL mode.
    EXPECT_EQ(shell(path_, "PRAGMA auto_vacuum;"), "1");
    EXPECT_EQ(shell(path_, "SELECT group_concat(name, ',') FROM sqlite_master WHERE type='index' AND tbl_name='logs';"),
              "ix_logs_priority,ix_logs_load");
    EXPECT_EQ(shell(path_, "SELECT group_concat(name, ',') FROM pragma_table_info('logs');"),
              "id,groupId,log,targetToken,targetKey,priority");

    // Critical flags are stored as priority 2, and a log without a target token leaves targetToken
    // NULL.
    ASSERT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsCritical));
    EXPECT_EQ(shell(path_, "SELECT groupId, priority, targetToken IS NULL FROM logs;"), "Analytics|2|1");
    // The stored text is one line of Base64 of a keyed archive.
    const std::string text = shell(path_, "SELECT log FROM logs;");
    // The test checks only that the text decodes and begins with the eight-byte "bplist00" header.
    auto bytes = base64Decode(text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
}

TEST_F(LogStoreTest, AFileOfVersionFourIsEmptiedAndMigrated) {
    files::createDirectory(files::deletingLastPathComponent(path_));
    // A version-4 file with an older, narrower table and one row; the shell creates the file
    // itself.
    shell(path_,
          "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, groupId TEXT, log TEXT); "
          "INSERT INTO logs (groupId, log) VALUES ('Analytics', 'old'); PRAGMA user_version = 4;");
    LogCapture log;
    auto store = open();
    EXPECT_TRUE(log.contains("Migrating \"Logs.sqlite\" database from version 4 to 5.", TLLogLevelInfo)) << log.all();
    EXPECT_EQ(shell(path_, "PRAGMA user_version;"), "5");
    // Migrating from version 4 leaves no rows, and the result has FULL auto-vacuum and the
    // priority index, like a new file.
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "0");
    EXPECT_EQ(shell(path_, "PRAGMA auto_vacuum;"), "1");
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_logs_priority';"), "1");
    EXPECT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsNormal));
}

TEST_F(LogStoreTest, AFileOfTheCurrentVersionWithoutTheLoadIndexGetsItAndKeepsItsLogs) {
    {
        auto store = open();
        ASSERT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsNormal));
    }
    shell(path_, "DROP INDEX ix_logs_load;");
    auto store = open();
    // Reopening a current-version file recreates the missing index and keeps the existing row.
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_logs_load';"), "1");
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "1");
    size_t loaded = 0;
    store->loadLogsWithGroupId("Analytics", 10, std::nullopt, [&](auto logs, auto) { loaded = logs.size(); });
    EXPECT_EQ(loaded, 1u);
}

// The configuration's connection stays the store's: a file of the current version is opened again without a write,
// and the logs a run committed before it ended without closing the store (its write-ahead log not yet copied into
// the file) are all there.
TEST_F(LogStoreTest, LogsOfARunThatEndedWithoutClosingTheStoreAreThereAtTheNextOpen) {
    { auto store = open(); }  // the file exists, of the current version
    // The child saves two logs and ends with _exit, so no destructor runs and the store is never
    // closed.
    const pid_t child = fork();
    if (child == 0) {
        // Allocated with new and never deleted, so nothing closes the connection before _exit.
        auto* store = new TLLogDBStorage(std::make_shared<MirrorEncrypter>());
        const bool saved = store->saveLog(makeLog("first"), "Analytics", TLFlagsNormal) &&
                           store->saveLog(makeLog("second"), "Analytics", TLFlagsNormal);
        _exit(saved ? 0 : 1);  // no close, no checkpoint
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A nonzero exit status means a save failed in the child.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    LogCapture log;
    auto store = open();
    // No migration message: the reopen treats the file as current instead of rebuilding it and
    // losing the two rows.
    EXPECT_FALSE(log.contains("Migrating")) << log.all();
    EXPECT_EQ(store->countLogs(), 2u);
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "2");
    EXPECT_EQ(shell(path_, "PRAGMA user_version;"), "5");
    ASSERT_TRUE(store->saveLog(makeLog("third"), "Analytics", TLFlagsNormal));
    // Resetting closes the store, after which the shell, a separate connection, sees all three
    // rows.
    store.reset();
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "3");
}

TEST_F(LogStoreTest, AFileThatIsNotADatabaseIsRecreated) {
    files::createDirectory(files::deletingLastPathComponent(path_));
    // 8192 bytes of 'x' carry no SQLite header, so opening fails and the store deletes and
    // recreates the file.
    ASSERT_TRUE(files::writeFile(path_, std::string(8192, 'x'), false));
    LogCapture log;
    auto store = open();
    EXPECT_TRUE(log.contains("has been deleted.", TLLogLevelVerbose)) << log.all();
    // Recovery must succeed without the store reporting a failed initialization.
    EXPECT_FALSE(log.contains("Failed to initialize database.")) << log.all();
    EXPECT_EQ(shell(path_, "PRAGMA user_version;"), "5");
    EXPECT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsNormal));
    EXPECT_EQ(store->countLogs(), 1u);
}

TEST_F(LogStoreTest, TheSizeLimitIsRoundedUpToWholePagesAndNeverBelowTheData) {
    auto store = open();
    // The 4096-byte page is the unit for the rounding below.
    ASSERT_EQ(store->pageSize(), 4096);
    LogCapture log;
    std::optional<bool> outcome;
    // 30000 rounds up to whole pages: 7 pages make 28672, too small, so 8 pages make 32768.
    store->setMaxStorageSize(30000, [&](bool ok) { outcome = ok; });
    // The callback has already run by the time setMaxStorageSize returns.
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(store->maxSizeInBytes(), 32768);
    EXPECT_TRUE(log.contains("Changed maximum database size to 32768 bytes (next multiple of 4KiB).", TLLogLevelInfo));

    // Three rows with 2000 bytes of padding each need more than one page, so a 4096-byte limit is
    // refused and the limit stays 32768.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->saveLog(makeLog("event", 2000), "Analytics", TLFlagsNormal));
    outcome.reset();
    store->setMaxStorageSize(4096, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(store->maxSizeInBytes(), 32768);
    EXPECT_TRUE(log.contains("would cause a loss of data", TLLogLevelWarning));
}

TEST_F(LogStoreTest, AFullStoreEvictsLowerPrioritiesOldestFirstAndNeverCriticalForNormal) {
    auto store = open();
    std::optional<bool> outcome;
    // A limit of 16 pages, 65536 bytes.
    store->setMaxStorageSize(16 * 4096, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(outcome && *outcome);

    LogCapture log;
    int normal = 0;
    // Saves until the first eviction is logged; the cap of 500 turns a store that never fills into
    // a failure instead of an endless loop.
    while (!log.contains("oldest log(s) with equal or lower priority deleted.") && normal < 500) {
        ASSERT_TRUE(store->saveLog(makeLog("normal", 1500), "Analytics", TLFlagsNormal));
        ++normal;
    }
    ASSERT_LT(normal, 500) << "the store never filled up";
    // Error 13 is SQLite's SQLITE_FULL, logged at debug level when an insert hits the limit before
    // eviction makes room.
    EXPECT_TRUE(log.contains("Query failed with error: 13", TLLogLevelDebug));
    const std::string firstKept = shell(path_, "SELECT MIN(id) FROM logs;");
    // Row ids start at 1, so a minimum above 1 shows the earliest rows were the ones evicted.
    EXPECT_NE(firstKept, "1");  // the oldest went first

    // Critical logs push the normal ones out...
    log.clear();
    int critical = 0;
    // Saves critical logs until no rows of priority 1, the normal ones, remain.
    while (shell(path_, "SELECT COUNT(*) FROM logs WHERE priority = 1;") != "0" && critical < 500) {
        ASSERT_TRUE(store->saveLog(makeLog("critical", 1500), "Crashes", TLFlagsCritical));
        ++critical;
    }
    ASSERT_LT(critical, 500);
    // ...but once only critical logs are left a normal one is discarded, whatever else its flags hold.
    log.clear();
    // 0x101 sets bits beyond the normal flag; the test expects the save still to be refused and no
    // priority-1 row to be added.
    EXPECT_FALSE(store->saveLog(makeLog("normal", 1500), "Analytics", 0x101));
    EXPECT_TRUE(log.contains("Storage is full and no logs with equal or lower priority exist; discarding the log.",
                             TLLogLevelError));
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs WHERE priority = 1;"), "0");
}

// 40000 bytes of padding exceed the whole 32768-byte limit, so the log is refused before anything
// is evicted.
TEST_F(LogStoreTest, ALogAsLargeAsTheWholeStoreIsRefused) {
    auto store = open();
    std::optional<bool> outcome;
    store->setMaxStorageSize(8 * 4096, [&](bool ok) { outcome = ok; });
    LogCapture log;
    EXPECT_FALSE(store->saveLog(makeLog("huge", 40000), "Analytics", TLFlagsNormal));
    EXPECT_TRUE(log.contains("Log is too large", TLLogLevelError));
    EXPECT_EQ(store->countLogs(), 0u);
}

TEST_F(LogStoreTest, BatchesHandOutEachLogOnceHighestPriorityFirst) {
    auto store = open();
    // Fifty normal logs, then one critical log saved last.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(store->saveLog(makeLog("n" + std::to_string(i)), "Analytics", TLFlagsNormal));
    ASSERT_TRUE(store->saveLog(makeLog("critical"), "Analytics", TLFlagsCritical));

    std::vector<TLLogPtr> first;
    std::optional<std::string> firstBatch;
    // The result tells whether more logs of the group are waiting: 51 are stored and 50 handed
    // out, so true.
    EXPECT_TRUE(store->loadLogsWithGroupId("Analytics", 50, std::nullopt, [&](auto logs, auto id) {
        first = std::move(logs);
        firstBatch = id;
    }));
    ASSERT_EQ(first.size(), 50u);
    ASSERT_TRUE(firstBatch);
    // The critical log comes first although it was saved last, then the normal ones in the order
    // they were saved.
    EXPECT_EQ(first.front()->type, "critical");
    EXPECT_EQ(first[1]->type, "n0");

    std::vector<TLLogPtr> second;
    // Logs already in a pending batch are not handed out again; only n49 is left, and nothing more
    // waits, so false.
    EXPECT_FALSE(
        store->loadLogsWithGroupId("Analytics", 50, std::nullopt, [&](auto logs, auto) { second = std::move(logs); }));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->type, "n49");

    std::optional<std::string> none = "unset";
    // With nothing left the batch id comes back empty, overwriting the "unset" marker.
    EXPECT_FALSE(store->loadLogsWithGroupId("Analytics", 50, std::nullopt, [&](auto logs, auto id) { none = id; }));
    EXPECT_FALSE(none);

    // Deleting the first batch removes its 50 rows; the log in the second batch remains.
    store->deleteLogsWithBatchId(*firstBatch, "Analytics");
    EXPECT_EQ(store->countLogs(), 1u);

    // Exactly the limit: nothing more is waiting.
    SetUp();
    store = open();
    for (int i = 0; i < 50; ++i) store->saveLog(makeLog(), "Analytics", TLFlagsNormal);
    // With exactly 50 logs and a limit of 50 the load reports that nothing more is waiting.
    EXPECT_FALSE(store->loadLogsWithGroupId("Analytics", 50, std::nullopt, [](auto, auto) {}));
}

TEST_F(LogStoreTest, TargetTokensAreStoredEncryptedAndExcludedByKey) {
    auto store = open();
    auto csLog = std::make_shared<TLCommonSchemaLog>();
    csLog->type = "commonSchemaEvent";
    csLog->ver = "3.0";
    csLog->name = "checkout";
    csLog->timestamp = TLUtility::currentDate();
    csLog->device = TLDeviceTracker::sharedInstance()->device();
    // The part of the token before its first '-' becomes targetKey, "tenant1", stored in clear
    // while the token itself is stored encrypted.
    csLog->setTransmissionTargetTokens({"tenant1-secret-token"});
    ASSERT_TRUE(store->saveLog(csLog, "Analytics/one", TLFlagsNormal));
    const std::string stored = shell(path_, "SELECT targetToken || '|' || targetKey FROM logs;");
    EXPECT_EQ(stored.find("tenant1-secret-token"), std::string::npos);
    EXPECT_EQ(stored.substr(stored.find('|')), "|tenant1");

    std::vector<TLLogPtr> loaded;
    // Excluding key "tenant1" hides the log; excluding only other keys returns it with its token
    // read back in full.
    store->loadLogsWithGroupId("Analytics/one", 50, std::vector<std::string>{"tenant1", "other"},
                               [&](auto logs, auto) { loaded = std::move(logs); });
    EXPECT_TRUE(loaded.empty());
    store->loadLogsWithGroupId("Analytics/one", 50, std::vector<std::string>{"other"},
                               [&](auto logs, auto) { loaded = std::move(logs); });
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->transmissionTargetTokens(), (std::set<std::string>{"tenant1-secret-token"}));

    // The store's own encrypter keeps the token under a key of the key store and reads it back.
    SetUp();
    // Built with no encrypter given, so the store uses its own.
    TLLogDBStorage store2;
    ASSERT_TRUE(store2.saveLog(csLog, "Analytics/one", TLFlagsNormal));
    const std::string sealed = shell(path_, "SELECT targetToken FROM logs;");
    EXPECT_EQ(sealed.find("tenant1-secret-token"), std::string::npos);
    auto header = base64Decode(sealed);
    ASSERT_TRUE(header);
    // The stored Base64 begins with the 19 bytes of the key tag name, ahead of the sealed token.
    EXPECT_EQ(std::string(header->begin(), header->begin() + 19), "kTMEncryptionKeyTag");
    store2.loadLogsWithGroupId("Analytics/one", 50, std::nullopt, [&](auto logs, auto) { loaded = std::move(logs); });
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->transmissionTargetTokens(), (std::set<std::string>{"tenant1-secret-token"}));
}

TEST_F(LogStoreTest, ARowThatDoesNotDecodeIsDeletedAtTheFirstRead) {
    auto store = open();
    ASSERT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsNormal));
    // A row whose log column is Base64 text but not a stored archive, added by the shell next to
    // one good row.
    shell(path_, "INSERT INTO logs (groupId, log, priority) VALUES ('Analytics', 'bm90IGFuIGFyY2hpdmU=', 1);");
    LogCapture log;
    std::vector<TLLogPtr> loaded;
    store->loadLogsWithGroupId("Analytics", 50, std::nullopt, [&](auto logs, auto) { loaded = std::move(logs); });
    EXPECT_EQ(loaded.size(), 1u);
    // The bad row, id 2, is logged and left out of the batch, and the good one is still returned.
    EXPECT_TRUE(log.contains("Deserialization failed for log with Id 2", TLLogLevelError));
    // The bad row is deleted, not just skipped, so only the good one remains.
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "1");
}

TEST_F(LogStoreTest, DeletingAGroupForgetsThePendingBatchesOfEveryGroupItPrefixes) {
    auto store = open();
    for (const char* group : {"Analytics", "Analytics_critical", "Analytics/one", "Crashes"})
        ASSERT_TRUE(store->saveLog(makeLog(group), group, TLFlagsNormal));
    // Opens pending batches for three groups, leaving "Analytics" with none.
    for (const char* group : {"Analytics_critical", "Analytics/one", "Crashes"})
        store->loadLogsWithGroupId(group, 50, std::nullopt, [](auto, auto) {});
    ASSERT_EQ(store->batches().size(), 3u);
    // Only rows whose group is exactly "Analytics" are deleted and returned, yet pending batches
    // of every group starting with "Analytics" are forgotten.
    auto deleted = store->deleteLogsWithGroupId("Analytics");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]->type, "Analytics");
    EXPECT_EQ(shell(path_, "SELECT group_concat(groupId, ',') FROM (SELECT groupId FROM logs ORDER BY id);"),
              "Analytics_critical,Analytics/one,Crashes");
    ASSERT_EQ(store->batches().size(), 1u);
    // Batch keys begin with their group id, so the one left belongs to "Crashes".
    EXPECT_EQ(store->batches().begin()->first.compare(0, 7, "Crashes"), 0);
}

TEST_F(LogStoreTest, ValuesWithQuotesReachTheDatabaseOnlyAsBoundValues) {
    auto store = open();
    // A group name full of quotes and SQL; because it is bound, it is stored and deleted as plain
    // text and the table survives.
    const std::string group = "x') OR 1=1; DROP TABLE logs; --";
    ASSERT_TRUE(store->saveLog(makeLog(), group, TLFlagsNormal));
    ASSERT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsNormal));
    EXPECT_EQ(store->deleteLogsWithGroupId(group).size(), 1u);
    EXPECT_EQ(shell(path_, "SELECT groupId FROM logs;"), "Analytics");
}

TEST_F(LogStoreTest, SavesArrivingTogetherShareOneCommitAndAreAnsweredOnlyOnceItIsMade) {
    auto store = open();
    int commitRequests = 0;
    // The scheduler is asked once for each group opened and commits nothing itself; commits come
    // from commitGroupedWrites or from other store operations.
    store->setCommitScheduler([&] { ++commitRequests; });
    std::vector<bool> answers;
    std::vector<TLCommitMark> marks;  // each save's, told as it goes in
    // Each save passes an answer callback and a mark callback; the mark arrives as the row goes
    // into the open transaction.
    auto save = [&] {
        store->saveLog(
            makeLog(), "Analytics", TLFlagsNormal,
            [&](bool saved) {
                // Answers come in the order of the saves, once the mark shows the commit.
                EXPECT_TRUE(marks.at(answers.size()).committed()) << answers.size();
                answers.push_back(saved);
            },
            [&](const TLCommitMark& mark) { marks.push_back(mark); });
    };
    for (int i = 0; i < 3; ++i) save();
    // Three saves shared one group, so the scheduler was asked only once.
    EXPECT_EQ(commitRequests, 1);
    EXPECT_TRUE(answers.empty()) << "a save is not answered before its group commits";
    ASSERT_EQ(marks.size(), 3u);
    for (const auto& mark : marks) EXPECT_FALSE(mark.committed());
    // The shell, a separate connection, sees no rows before the group commits.
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "0");
    store->commitGroupedWrites();
    EXPECT_EQ(answers, std::vector<bool>(3, true));
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "3");

    // Any other operation commits the open group first, and so does a save that answers when it returns.
    save();
    // The new save opened a second group; countLogs then commits that group before counting, which
    // answers the save.
    EXPECT_EQ(commitRequests, 2);
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(store->countLogs(), 4u);
    EXPECT_EQ(answers.size(), 4u);
    save();
    // A save without an answer callback commits alone, committing the open group first, so the
    // fifth answer arrives.
    EXPECT_TRUE(store->saveLog(makeLog(), "Analytics", TLFlagsNormal));
    EXPECT_EQ(answers.size(), 5u);
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), "6");

    // A group never grows past its bound, even when its commit is late.
    for (int i = 0; i < TLDBStorage::kMaxGroupedWrites; ++i) save();
    // A group that reaches kMaxGroupedWrites saves commits without waiting for
    // commitGroupedWrites, so all are answered and stored.
    EXPECT_EQ(answers.size(), 5u + TLDBStorage::kMaxGroupedWrites);
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), std::to_string(6 + TLDBStorage::kMaxGroupedWrites));

    // Closing commits what is open.
    save();
    // Destroying the store commits the open group and answers the last save.
    store.reset();
    EXPECT_EQ(answers, std::vector<bool>(6 + TLDBStorage::kMaxGroupedWrites, true));
    EXPECT_EQ(marks.size(), 6u + TLDBStorage::kMaxGroupedWrites) << "a save that commits alone is told its mark too";
    // Rows are the six earlier ones, the full group and the last save: 7 + kMaxGroupedWrites.
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs;"), std::to_string(7 + TLDBStorage::kMaxGroupedWrites));
}

// The gate is process-wide: whatever a test leaves, the next finds it open.
struct OpenGateAfterwards {
    // Runs at scope exit, so even a failed assertion leaves the gate open for the next test.
    ~OpenGateAfterwards() { tlCommitGate().reopen(); }
};

TEST_F(LogStoreTest, OnceACrashWriteHasBegunNothingCommitsAndNothingIsAnswered) {
    OpenGateAfterwards gate;
    auto store = open();
    std::vector<bool> answers;
    std::vector<TLCommitMark> marks;
    auto save = [&] {
        store->saveLog(
            makeLog(), "Analytics", TLFlagsNormal, [&](bool saved) { answers.push_back(saved); },
            [&](const TLCommitMark& mark) { marks.push_back(mark); });
    };
    auto stored = [&] { return shell(path_, "SELECT COUNT(*) FROM logs;"); };
    // Without a scheduler each save commits by itself and is answered before it returns.
    save();  // without a commit scheduler: committed alone
    ASSERT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(marks.at(0).committed());
    store->setCommitScheduler([] {});
    save();
    // Closing the gate stops every commit; kCommitWaitSeconds bounds how long closeForCrash waits
    // for a commit already under way.
    tlCommitGate().closeForCrash(kCommitWaitSeconds);
    // Neither the group's own commit, nor an operation that would commit it first, nor a save that would commit
    // alone commits now; the saves go into the open transaction, unanswered, their marks not showing them.
    store->commitGroupedWrites();
    save();
    store->setCommitScheduler(nullptr);
    save();
    // countLogs on the store's own connection sees all four rows in its open transaction, while
    // the shell sees only the first, committed one.
    EXPECT_EQ(store->countLogs(), 4u);
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(answers.size(), 1u);
    ASSERT_EQ(marks.size(), 4u);
    // Marks from index 1 onward were delivered but report their saves uncommitted.
    for (size_t i = 1; i < marks.size(); ++i) EXPECT_FALSE(marks[i].committed()) << i;

    // A crash write that did not end the process (tests): the gate opens again and the group commits.
    tlCommitGate().reopen();
    // With the gate open again, the pending group commits, answering all three saves and marking
    // every mark committed.
    store->commitGroupedWrites();
    EXPECT_EQ(answers, std::vector<bool>(4, true));
    for (const auto& mark : marks) EXPECT_TRUE(mark.committed());
    // A save with no group open while the gate is closed opens one rather than commit alone.
    tlCommitGate().closeForCrash(kCommitWaitSeconds);
    save();
    EXPECT_EQ(stored(), "4");
    EXPECT_FALSE(marks.back().committed());
    tlCommitGate().reopen();
    // Closing with the gate open commits that last save.
    store.reset();
    EXPECT_EQ(answers, std::vector<bool>(5, true));
    EXPECT_EQ(stored(), "5");
}

TEST_F(LogStoreTest, TheCrashPathWaitsForACommitUnderWay) {
    OpenGateAfterwards gate;
    // Entering the gate here stands for a commit already under way.
    ASSERT_TRUE(tlCommitGate().enter());
    std::atomic<int> published{0}, seenByCrashPath{-1};
    std::thread crash([&] {
        // Blocks until the entered commit leaves or the wait runs out, and only then reads what
        // was published.
        tlCommitGate().closeForCrash(kCommitWaitSeconds);
        seenByCrashPath = published.load();
    });
    while (!tlCommitGate().isClosed()) std::this_thread::yield();
    EXPECT_FALSE(tlCommitGate().enter()) << "no commit begins once the crash path has closed the gate";
    published = 1;  // what the commit under way publishes before it leaves
    // published is set before leave, so once closeForCrash returns the crash thread reads 1.
    tlCommitGate().leave();
    crash.join();
    EXPECT_EQ(seenByCrashPath.load(), 1);
}

TEST_F(LogStoreTest, EvictionInsideAGroupKeepsTheGroupsEarlierSaves) {
    auto store = open();
    std::optional<bool> outcome;
    store->setMaxStorageSize(16 * 4096, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(outcome && *outcome);
    // A scheduler that never commits keeps every save in one group, so eviction happens inside the
    // open transaction.
    store->setCommitScheduler([] {});
    LogCapture log;
    int saves = 0, saved = 0, failed = 0;
    auto save = [&] {
        store->saveLog(makeLog("normal", 1500), "Analytics", TLFlagsNormal, [&](bool ok) { ++(ok ? saved : failed); });
        ++saves;
    };
    while (!log.contains("oldest log(s) with equal or lower priority deleted.") && saves < 500) save();
    ASSERT_LT(saves, 500) << "the store never filled up";
    for (int i = 0; i < 5; ++i) save();
    store->commitGroupedWrites();
    EXPECT_FALSE(log.contains("rolled back")) << log.all();
    // Every save was answered true, so eviction did not roll back the group's earlier saves.
    EXPECT_EQ(saved, saves);
    EXPECT_EQ(failed, 0);
    // Every save kept its row id, and the newest rows are all there.
    EXPECT_EQ(shell(path_, "SELECT MAX(id) FROM logs;"), std::to_string(saves));
    EXPECT_EQ(shell(path_, "SELECT COUNT(*) FROM logs WHERE id > " + std::to_string(saves - 6) + ";"), "6");
}

TEST_F(LogStoreTest, ASaveWaitsForAnotherConnectionsWriteInsteadOfLosingTheLog) {
    auto store = open();
    sqlite3* other = nullptr;
    // A second, raw SQLite connection on the same file.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock and holds it until COMMIT.
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO logs (groupId, log, priority) VALUES ('Other', 'x', 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The save runs on another thread so this one can release the lock while it waits.
    auto saved = std::async(std::launch::async, [&] { return store->saveLog(makeLog(), "Analytics", TLFlagsNormal); });
    // The save cannot finish while the other connection holds its write lock (it waits up to 5 s for it).
    EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the lock is released the save completes, and its row sits next to the other
    // connection's.
    EXPECT_TRUE(saved.get());
    EXPECT_EQ(shell(path_, "SELECT count(*) FROM logs WHERE groupId = 'Analytics';"), "1");
}

}  // namespace
}  // namespace fm
