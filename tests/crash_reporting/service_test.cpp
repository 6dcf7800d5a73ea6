// The crash service on a recording channel group: the crash-surviving buffer and its files, stored crash files
// that do not parse, the private SDK folder, memory warnings, handled errors and attachments, the delegate's
// refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "crash_capture/CrashReporter.h"
#include "crash_capture/test_support.h"
#include "crash_reporting/TLCrashes.h"
#include "crash_reporting/TLCrashesLogBuffer.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLCrashGate.h"
#include "telemetry/TLDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"
#include "telemetry/telemetry_test_support.h"

namespace fm {
namespace {

class RecordingGroup;

// A unit that records what is enqueued and tells the group's observers that the log was prepared; the test
// decides when the unit is finished with a log.
class RecordingUnit : public TLChannelUnitProtocol {
public:
    RecordingUnit(TLChannelUnitConfigurationPtr configuration, RecordingGroup* group)
        : configuration_(std::move(configuration)), group_(group) {}
    void enqueueItem(const TLLogPtr& log, uint32_t flags) override;
    void setEnabledAndDeleteDataOnDisabled(bool, bool) override {}
    void addDelegate(const std::shared_ptr<TLChannelDelegate>&) override {}
    void removeDelegate(const std::shared_ptr<TLChannelDelegate>&) override {}
    void pauseWithIdentifyingObject(const TLIdentifyingObject&) override {}
    void resumeWithIdentifyingObject(const TLIdentifyingObject&) override {}
    void pauseSendingLogsWithToken(const std::string&) override {}
    void resumeSendingLogsWithToken(const std::string&) override {}
    void checkPendingLogs() override {}
    TLChannelUnitConfigurationPtr configuration() const override { return configuration_; }
    DispatchQueuePtr logsDispatchQueue() const override { return nullptr; }

    struct Entry {
        TLLogPtr log;
        uint32_t flags;
        std::string internalId;
    };
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    void complete(size_t index);

private:
    TLChannelUnitConfigurationPtr configuration_;
    RecordingGroup* group_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

class RecordingGroup : public TLChannelGroupProtocol {
public:
    std::shared_ptr<TLChannelUnitProtocol> addChannelUnitWithConfiguration(
        const TLChannelUnitConfigurationPtr& c) override {
        auto unit = std::make_shared<RecordingUnit>(c, this);
        units[c->groupId()] = unit;
        return unit;
    }
    std::shared_ptr<TLChannelUnitProtocol> addChannelUnitWithConfiguration(
        const TLChannelUnitConfigurationPtr& c, const std::shared_ptr<TLIngestionProtocol>&) override {
        return addChannelUnitWithConfiguration(c);
    }
    void setMaxStorageSize(int64_t, std::function<void(bool)>) override {}
    std::shared_ptr<TLChannelUnitProtocol> channelUnitForGroupId(const std::string& id) override { return units[id]; }
    std::optional<std::string> logUrl() const override { return std::nullopt; }
    void setLogUrl(const std::string&) override {}
    std::optional<std::string> appSecret() const override { return std::nullopt; }
    void setAppSecret(const std::optional<std::string>&) override {}
    void setEnabledAndDeleteDataOnDisabled(bool, bool) override {}
    void addDelegate(const std::shared_ptr<TLChannelDelegate>& d) override { delegates.push_back(d); }
    void removeDelegate(const std::shared_ptr<TLChannelDelegate>&) override {}
    void pauseWithIdentifyingObject(const TLIdentifyingObject&) override {}
    void resumeWithIdentifyingObject(const TLIdentifyingObject&) override {}

    std::map<std::string, std::shared_ptr<RecordingUnit>> units;
    std::vector<std::weak_ptr<TLChannelDelegate>> delegates;
};

void RecordingUnit::enqueueItem(const TLLogPtr& log, uint32_t flags) {
    if (!log->timestamp) log->timestamp = TLUtility::currentDate();
    const std::string id = UUID::random().string();
    for (auto& weak : group_->delegates)
        if (auto d = weak.lock()) d->channelDidPrepareLog(*this, log, id, flags);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({log, flags, id});
}

void RecordingUnit::complete(size_t index) {
    auto entry = entries().at(index);
    for (auto& weak : group_->delegates)
        if (auto d = weak.lock()) d->channelDidCompleteEnqueueingLog(*this, entry.log, entry.internalId);
}

class Pressure : public TLMemoryPressureSource {
public:
    bool resume(std::function<void()> handler) override {
        fire = std::move(handler);
        return true;
    }
    void cancel() override { cancelled = true; }
    std::function<void()> fire;
    bool cancelled = false;
};

std::string sdkPath(const std::string& component) { return *TLUtility::fullURLForPathComponent(component); }

std::shared_ptr<TLEventLog> event(const std::string& name) {
    auto log = std::make_shared<TLEventLog>();
    log->name = name;
    log->eventId = UUID::random().string();
    return log;
}

// The events in the crash buffer's files (name -> slot), each file private.
std::map<std::string, int> bufferSlotEvents() {
    std::map<std::string, int> names;
    for (int n = 0; n < TLCrashes::kBufferSlots; ++n) {
        const std::string path = sdkPath(format("crasheslogbuffer/%d.tlcrasheslogbuffer", n));
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        auto data = files::readFile(path);
        if (!data || data->empty()) continue;
        auto log = TLUtility::unarchiveKeyedData(*data).objectAs<TLEventLog>();
        EXPECT_TRUE(log) << n;
        if (log) names[*log->name] = n;
    }
    return names;
}

class CrashesServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        pressure_ = std::make_shared<Pressure>();
        TLCrashes::setMemoryPressureSourceFactory([this] { return pressure_; });
        TLTelemetry::sharedInstance()->setSdkConfigured(true);
        TLCrashes::sharedInstance()->deleteAllFromCrashesDirectory();
    }
    void TearDown() override {
        auto crashes = TLCrashes::sharedInstance();
        crashes->emptyLogBufferFiles();
        crashes->deleteAllFromCrashesDirectory();
        TLCrashes::resetSharedInstance();
        TLTelemetry::resetSharedInstance();
        TLCrashes::setMemoryPressureSourceFactory(nullptr);
        TLTelemetryUserDefaults::shared().removeObjectForKey(TLCrashes::kMemoryWarningKey);
    }
    // A started service on the recording group.
    std::shared_ptr<TLCrashes> start() {
        auto crashes = TLCrashes::sharedInstance();
        crashes->waitForBufferFiles();
        crashes->startWithChannelGroup(group_, "secret", std::nullopt, true);
        return crashes;
    }

    std::shared_ptr<RecordingGroup> group_ = std::make_shared<RecordingGroup>();
    std::shared_ptr<Pressure> pressure_;
};

TEST_F(CrashesServiceTest, BufferKeepsRoomForAGroupAndTheLastSixtyLogsAndTheCrashPathWritesThem) {
    auto crashes = start();
    auto unit = group_->units[TLCrashes::kGroupId];
    // Crash logs and attachments are never buffered.
    auto crash = std::make_shared<TLAppleErrorLog>();
    unit->enqueueItem(crash, 2);
    unit->enqueueItem(TLErrorAttachmentLog::attachmentWithText("a", "b"), 1);
    ScopedVirtualClock clock;
    // One log more than the slots: the 64 oldest (an open group of the log store may hold them) and the last 60
    // are kept, the oldest of the others (e64) gives its slot to the last.
    double filledAt64 = 0;
    test::LogCapture capture;
    for (int i = 0; i < 125; ++i) {
        auto log = event("e" + std::to_string(i));
        if (i == 124) log->addTransmissionTargetToken("target-token");
        if (i == 64) filledAt64 = TLUtility::currentDate() + kReferenceDateUnixTime;
        if (i == 124) TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
        unit->enqueueItem(log, 1);
        TLLogger::setCurrentLogLevel(TLLogLevelAssert);
        clock.advance(1);
    }
    EXPECT_TRUE(
        capture.contains(format("Remembering index 64 for oldest timestamp %f.", filledAt64), TLLogLevelVerbose))
        << capture.all();
    EXPECT_TRUE(capture.contains("Overwrote buffered log at index 64.", TLLogLevelVerbose));
    // The unit saves e0 to e64 in order, each joining the store's open group. e64 takes a slot again when it is
    // saved: that of the oldest log not being saved (e65), which is saved later. No save need be alone.
    const auto entries = unit->entries();  // the crash log and the attachment first: e<n> is entry n + 2
    auto alone = [&](int n) {
        return crashes->channelUnitShouldSaveLogAlone(*unit, entries[size_t(n) + 2].log,
                                                      entries[size_t(n) + 2].internalId);
    };
    for (int n = 0; n <= 64; ++n) EXPECT_FALSE(alone(n)) << n;
    // Were every slot held by a log being saved, a log with none would be saved alone.
    for (int n = 66; n < 125; ++n) EXPECT_FALSE(alone(n)) << n;
    EXPECT_TRUE(alone(65));
    unit->complete(3 + 2);  // e3 is stored: its slot is freed
    tl_save_log_buffer();

    std::map<std::string, int> names = bufferSlotEvents();
    EXPECT_EQ(names.size(), 123u);
    EXPECT_TRUE(names.count("e0"));
    EXPECT_TRUE(names.count("e64"));
    EXPECT_FALSE(names.count("e65"));
    EXPECT_TRUE(names.count("e66"));
    EXPECT_FALSE(names.count("e3"));
    EXPECT_EQ(names["e124"], 64);
    EXPECT_TRUE(files::fileExists(sdkPath("crasheslogbuffer/64.targettoken")));

    // The next launch sends each buffered log on "CrashesBuffer", with its token, and empties the files.
    TLCrashes::resetSharedInstance();
    group_ = std::make_shared<RecordingGroup>();
    auto next = start();
    auto buffer = group_->units[TLCrashes::kBufferGroupId];
    ASSERT_TRUE(buffer);
    const auto sent = buffer->entries();
    ASSERT_EQ(sent.size(), 123u);
    bool tokenBack = false;
    for (const auto& entry : sent) {
        EXPECT_EQ(entry.flags, 1u);
        tokenBack = tokenBack || entry.log->transmissionTargetTokens() == std::set<std::string>{"target-token"};
    }
    EXPECT_TRUE(tokenBack);
    EXPECT_FALSE(files::fileExists(sdkPath("crasheslogbuffer/64.targettoken")));
    EXPECT_EQ(files::readFile(sdkPath("crasheslogbuffer/64.tlcrasheslogbuffer"))->size(), 0u);
}

TEST_F(CrashesServiceTest, PastTheSlotsACrashKeepsWhatACommitPerSaveWouldKeep) {
    // Logs in flight as the channel unit and the log store handle them: every log is prepared (buffered) first,
    // then the first <saved> are saved in order, each group of 64 committing (the channel done with its logs) as
    // its last save goes in; the rest of the saves are the open group at the crash, and the logs behind were
    // never saved. A commit per save would keep every saved log and the last 60 behind: so must the buffer, and
    // no save may be made alone (a commit each). Each case is a run of its own (a crash write is the last thing a
    // service does).
    ScopedVirtualClock clock;
    const struct {
        int saved, behind;
        size_t perSave;
    } cases[] = {{125, 0, 125}, {189, 0, 189}, {100, 100, 160}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.saved) + " saved, " + std::to_string(c.behind) + " behind");
        TLCrashes::resetSharedInstance();
        group_ = std::make_shared<RecordingGroup>();
        auto crashes = start();
        auto unit = group_->units[TLCrashes::kGroupId];
        const size_t first = unit->entries().size();
        for (int i = 0; i < c.saved + c.behind; ++i) {
            unit->enqueueItem(event(std::to_string(first) + "." + std::to_string(i)), 1);
            clock.advance(1);
        }
        const auto entries = unit->entries();
        std::set<std::string> committed;
        for (int i = 0; i < c.saved; ++i) {
            const auto& entry = entries[first + size_t(i)];
            EXPECT_FALSE(crashes->channelUnitShouldSaveLogAlone(*unit, entry.log, entry.internalId)) << i;
            if ((i + 1) % TLDBStorage::kMaxGroupedWrites) continue;
            for (int j = i + 1 - TLDBStorage::kMaxGroupedWrites; j <= i; ++j) {
                unit->complete(first + size_t(j));
                committed.insert(*std::static_pointer_cast<TLEventLog>(entries[first + size_t(j)].log)->name);
            }
        }
        tl_save_log_buffer();
        const std::map<std::string, int> buffered = bufferSlotEvents();
        std::vector<std::string> lost;
        size_t kept = 0;
        for (int i = 0; i < c.saved + c.behind; ++i) {
            const std::string name = std::to_string(first) + "." + std::to_string(i);
            const bool isKept = committed.count(name) || buffered.count(name);
            kept += isKept;
            if (!isKept && (i < c.saved || c.saved + c.behind - i <= TLCrashes::kBufferKeptLogs)) lost.push_back(name);
        }
        EXPECT_EQ(kept, c.perSave);
        EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first " << lost.front();
    }
}

TEST_F(CrashesServiceTest, ALogGivenUpTakesNoSlotBackOnceACrashWriteHasBegun) {
    // The crash of one thread while the channel's queue goes on: the crash write has stopped the commits (it waits for
    // one under way on another thread), so the store's open group grows past what a group holds, and a log the buffer
    // gave up is saved into it. It must not take its slot back from one of the last 60 logs: its save never commits.
    auto crashes = start();
    auto unit = group_->units[TLCrashes::kGroupId];
    ScopedVirtualClock clock;
    const size_t first = unit->entries().size();
    for (int i = 0; i < 125; ++i) {  // e64 gives its slot to e124
        unit->enqueueItem(event("e" + std::to_string(i)), 1);
        clock.advance(1);
    }
    const auto entries = unit->entries();
    auto alone = [&](int n) {
        return crashes->channelUnitShouldSaveLogAlone(*unit, entries[first + size_t(n)].log,
                                                      entries[first + size_t(n)].internalId);
    };
    for (int n = 0; n < 64; ++n) EXPECT_FALSE(alone(n)) << n;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, leave = false;
    std::thread committing([&] {
        const bool entered = tlCommitGate().enter();
        EXPECT_TRUE(entered);
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return leave; });
        if (entered) tlCommitGate().leave();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    std::thread crashing([] { tl_save_log_buffer(); });
    while (!tlCommitGate().isClosed()) std::this_thread::yield();
    EXPECT_FALSE(alone(64));
    {
        std::lock_guard<std::mutex> lock(mutex);
        leave = true;
    }
    changed.notify_all();
    committing.join();
    crashing.join();
    const std::map<std::string, int> names = bufferSlotEvents();
    std::vector<std::string> lost;
    for (int i = 65; i < 125; ++i)
        if (!names.count("e" + std::to_string(i))) lost.push_back("e" + std::to_string(i));
    EXPECT_TRUE(lost.empty()) << lost.size() << " of the last 60 logs are not in the buffer, the first "
                              << lost.front();
    EXPECT_EQ(names.size(), 124u);
}

TEST_F(CrashesServiceTest, BufferFileThatDoesNotUnarchiveIsLeftAlone) {
    TLCrashes::sharedInstance()->waitForBufferFiles();
    const std::string path = sdkPath("crasheslogbuffer/7.tlcrasheslogbuffer");
    ASSERT_TRUE(files::writeFile(path, std::string("not an archive"), false));
    test::LogCapture capture;
    TLLogger::setCurrentLogLevel(TLLogLevelError);
    start();
    EXPECT_TRUE(capture.contains("Deserialization failed for log: The log deserialized to NULL.", TLLogLevelError));
    EXPECT_EQ(files::readTextFile(path), "not an archive");
    TLLogger::setCurrentLogLevel(TLLogLevelAssert);
}

TEST_F(CrashesServiceTest, UnparsableStoredCrashIsSetAsideAfterBoundedLaunches) {
    const std::string dir = sdkPath("crashes");
    const std::string file = dir + "/123456";
    ASSERT_TRUE(files::writeFile(file, std::string("fmcrash\x01garbage"), false));
    ScopedVirtualClock clock;  // the delayed processing stays pending: the test processes itself
    for (int launch = 1; launch <= TLCrashes::kMaxParseAttempts; ++launch) {
        TLCrashes::resetSharedInstance();
        auto crashes = TLCrashes::sharedInstance();
        crashes->startWithChannelGroup(std::make_shared<RecordingGroup>(), "secret", std::nullopt, true);
        EXPECT_EQ(crashes->persistedCrashReports().size(), 1u) << launch;  // the ".meta" count is never listed
        crashes->processCrashReports();
        EXPECT_EQ(files::fileExists(file), launch < TLCrashes::kMaxParseAttempts) << launch;
    }
    EXPECT_TRUE(files::fileExists(dir + "/unparsable/123456"));
    EXPECT_TRUE(TLCrashes::sharedInstance()->persistedCrashReports().empty());
}

TEST_F(CrashesServiceTest, StoredCrashesAndTheDelegatesRefusal) {
    // A report of this process, stored as the previous run's.
    auto reporter = FMCrashReporter::initWithApplicationIdentifier("test", "1", std::nullopt, {});
    auto data = reporter->generateLiveReport();
    ASSERT_TRUE(data);
    const std::string file = sdkPath("crashes/700000000");
    ASSERT_TRUE(files::writeFile(file, *data, false));

    struct Refuse : TLCrashesDelegate {
        std::optional<bool> crashesShouldProcessErrorReport(TLCrashes&, const TLErrorReportPtr& report) override {
            seen = report;
            return false;
        }
        TLErrorReportPtr seen;
    };
    auto refuse = std::make_shared<Refuse>();
    TLCrashes::setDelegate(refuse);
    ScopedVirtualClock clock;
    auto crashes = start();
    crashes->processCrashReports();
    ASSERT_TRUE(refuse->seen);
    EXPECT_EQ(refuse->seen->appProcessIdentifier(), static_cast<uint64_t>(getpid()));
    EXPECT_FALSE(files::fileExists(file));
    EXPECT_TRUE(group_->units[TLCrashes::kGroupId]->entries().empty());

    // The SDK folder and the crash service's folders are the user's alone.
    for (const std::string& folder :
         {TLUtility::telemetryDirectoryURL(), sdkPath("crashes"), sdkPath("crasheslogbuffer")}) {
        struct stat st;
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(CrashesServiceTest, MemoryWarningsCrossOneLaunch) {
    auto crashes = start();
    ASSERT_TRUE(pressure_->fire);
    pressure_->fire();
    EXPECT_FALSE(crashes->didReceiveMemoryWarningInLastSession());
    TLCrashes::resetSharedInstance();
    EXPECT_TRUE(start()->didReceiveMemoryWarningInLastSession());
    TLCrashes::resetSharedInstance();
    EXPECT_FALSE(start()->didReceiveMemoryWarningInLastSession());
    TLCrashes::sharedInstance()->setEnabled(false);
    EXPECT_TRUE(pressure_->cancelled);
    TLCrashes::sharedInstance()->setEnabled(true);
}

// The system call a thread of this process waits in ("7 ..." for poll), "running", or empty once it has ended.
std::string taskSyscall(pid_t tid) {
    return files::readTextFile("/proc/self/task/" + std::to_string(tid) + "/syscall").value_or("");
}
bool waitsInPoll(pid_t tid) {
    const std::string call = taskSyscall(tid);
    return call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0;  // poll, ppoll
}
pid_t threadNamed(const std::string& name) {
    for (const auto& entry : files::contentsOfDirectory("/proc/self/task").value_or(std::vector<std::string>{})) {
        const std::string tid = files::lastPathComponent(entry);
        if (files::readTextFile("/proc/self/task/" + tid + "/comm").value_or("") == name + "\n") return std::stoi(tid);
    }
    return 0;
}
// Checks `condition` until it holds (true) or a minute has passed (false).
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition())
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}
std::atomic<pid_t> g_signalledThread{0};

TEST(KernelMemoryPressureSource, KeepsWatchingAfterASignalInterruptsItsWait) {
    auto source = makeKernelMemoryPressureSource();
    if (!source->resume([] {})) GTEST_SKIP() << "the kernel's pressure stall information cannot be watched here";
    struct sigaction action {
    }, previous{};
    action.sa_handler = [](int) { g_signalledThread = static_cast<pid_t>(::syscall(SYS_gettid)); };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    pid_t watcher = 0;
    ASSERT_TRUE(
        eventually([&] { return (watcher = threadNamed(kMemoryWatcherThreadName)) != 0 && waitsInPoll(watcher); }));

    ASSERT_EQ(::syscall(SYS_tgkill, getpid(), watcher, SIGUSR1), 0);
    // Once the handler has run on it, the watcher either waits again or ends.
    ASSERT_TRUE(eventually(
        [&] { return g_signalledThread == watcher && (taskSyscall(watcher).empty() || waitsInPoll(watcher)); }));
    EXPECT_TRUE(waitsInPoll(watcher)) << "the watcher ended after the signal";

    source->cancel();
    EXPECT_TRUE(taskSyscall(watcher).empty());
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(CrashesServiceTest, HandledErrorsAndAttachmentSizes) {
    EXPECT_FALSE(TLCrashes::trackError(Error("d", 1)));  // not started
    start();
    auto small = TLErrorAttachmentLog::attachmentWithBinary(Value::Bytes(TLCrashes::kMaxAttachmentSize, 'a'), "max",
                                                            "x/y");
    auto large = TLErrorAttachmentLog::attachmentWithBinary(Value::Bytes(TLCrashes::kMaxAttachmentSize + 1, 'a'), "big",
                                                            "x/y");
    test::LogCapture capture;
    TLLogger::setCurrentLogLevel(TLLogLevelError);
    auto id = TLCrashes::trackError(Error("com.tarnwick.fablemark.error", -1, "Broken"), Value::Dictionary{},
                                    {small, large});
    TLLogger::setCurrentLogLevel(TLLogLevelAssert);
    ASSERT_TRUE(id);
    EXPECT_TRUE(capture.contains("Discarding attachment with size above 7340032 bytes: size=7340033, fileName=big."));
    const auto entries = group_->units[TLCrashes::kGroupId]->entries();
    ASSERT_EQ(entries.size(), 2u);
    auto handled = std::dynamic_pointer_cast<TLHandledErrorLog>(entries[0].log);
    ASSERT_TRUE(handled);
    EXPECT_EQ(handled->errorId, *id);
    EXPECT_FALSE(handled->properties);
    EXPECT_EQ(handled->exception->type, "com.tarnwick.fablemark.error");
    EXPECT_EQ(entries[1].log, small);
    EXPECT_EQ(small->errorId, *id);
    EXPECT_EQ(entries[1].flags, 1u);
}

}  // namespace
}  // namespace fm
