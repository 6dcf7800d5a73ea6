// A program that starts the telemetry SDK with the crash service as the application does, buffers a few
// analytics events that never reach the log store, and then dies the way its argument says. The tests run it in
// a child process (sharing their data, settings and cache folders) and play the next launch themselves.
//   crashes_helper segv        a bad write on the main thread, with a second thread waiting
//   crashes_helper throw       an uncaught std::length_error escaping a thread
//   crashes_helper throwlib    an uncaught std::out_of_range thrown inside the C++ library (vector::at)
//   crashes_helper savewindow  enqueues 1,000 analytics events "saved.<n>" in one burst, prints the name of each
//                              as soon as the channel is done with it (the crash buffer lets it go then), and
//                              makes a bad write on the channel's queue right after the last one
//   crashes_helper opengroup <g> <t>  enqueues <g> analytics events "group.<n>" and <t> more "tracked.<n>" in one
//                              burst, printing each name, and makes a bad write on the channel's queue right after
//                              the first <g> are saved, before the commit of the log store's open group (from 64
//                              on, saves before it have committed as full groups)
//   crashes_helper answeredgroup <n>  enqueues <n> analytics events "answered.<n>" in one burst, printing each name,
//                              and makes a bad write as the first of them is answered, once their group of saves
//                              has committed (before the answers of the others are handed back)
//   crashes_helper mainburst <n>  tracks <n> analytics events "burst.<n>" on the main thread, printing each name,
//                              and makes a bad write on the main thread right after the last, while the channel's
//                              queue is still saving them (nothing holds it); the queue prints "saved <name>" for
//                              each event the channel is done with
//   crashes_helper refusedcommit  saves "refused.0" with the log store's grouped saves, then "refused.1" to
//                              "refused.10" while the file size limit lets the disk refuse their commit; prints
//                              "<name> <1 saved / 0 failed>" for each answer, then "done"
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crash_reporting/TLCrashes.h"
#include "platform/dispatch/Dispatch.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"

namespace {

using namespace fm;

__attribute__((noinline)) void throwLengthError() { throw std::length_error("the helper's length"); }

__attribute__((noinline)) int libraryThrow(const std::vector<int>& v) { return v.at(v.size() + 3); }

__attribute__((noinline)) void badWrite() {
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

void printLine(const std::string& text) {
    const std::string line = text + "\n";
    (void)!write(1, line.data(), line.size());  // unbuffered: nothing printed is lost to the crash
}

constexpr int kWindowLogs = 1000;

// Prints each event the channel is done with; crashes after the last.
class DoneReporter : public TLChannelDelegate {
public:
    void channelDidCompleteEnqueueingLog(TLChannelProtocol&, const TLLogPtr& log, const std::string&) override {
        auto event = std::dynamic_pointer_cast<TLEventLog>(log);
        if (!event || !event->name || event->name->rfind("saved.", 0) != 0) return;
        printLine(*event->name);
        if (++done_ == kWindowLogs) badWrite();
    }

private:
    int done_ = 0;
};

// Crashes as the channel is told it is done with the first "answered." event.
class FirstAnswerCrash : public TLChannelDelegate {
public:
    void channelDidCompleteEnqueueingLog(TLChannelProtocol&, const TLLogPtr& log, const std::string&) override {
        auto event = std::dynamic_pointer_cast<TLEventLog>(log);
        if (event && event->name && event->name->rfind("answered.", 0) == 0) badWrite();
    }
};

// Starts the SDK as the application does, with `watcher` (may be null) among the channel group's delegates, and runs
// `enqueue` while the group's queue is held, so that what it enqueues arrives as one burst; then waits for the end.
int burst(const std::shared_ptr<TLChannelDelegate>& watcher, const std::function<void(DispatchQueue&)>& enqueue) {
    TLTelemetry::start(TLTelemetry::appSecretSetting(), {&TLCrashes::sharedInstance, &TLAnalytics::sharedInstance});
    auto group = std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    if (!group) return 2;
    if (watcher) group->addDelegate(watcher);
    auto queue = group->logsDispatchQueue();
    queue->sync([] {});
    auto gate = std::make_shared<DispatchSemaphore>(0);
    queue->async([gate] { gate->wait(); });
    enqueue(*queue);
    gate->signal();
    for (;;) pause();
}

void track(const std::string& name) {
    TLAnalytics::trackEvent(name);
    printLine(name);
}

// Prints "saved <name>" for each event the channel is done with.
class SavedPrinter : public TLChannelDelegate {
public:
    void channelDidCompleteEnqueueingLog(TLChannelProtocol&, const TLLogPtr& log, const std::string&) override {
        auto event = std::dynamic_pointer_cast<TLEventLog>(log);
        if (event && event->name) printLine("saved " + *event->name);
    }
};

int mainBurst(int count) {
    TLTelemetry::start(TLTelemetry::appSecretSetting(), {&TLCrashes::sharedInstance, &TLAnalytics::sharedInstance});
    auto group = std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    if (!group) return 2;
    static auto printer = std::make_shared<SavedPrinter>();  // the group holds its delegates weakly
    group->addDelegate(printer);
    for (int i = 0; i < count; ++i) track("burst." + std::to_string(i));
    badWrite();
    return 3;
}

int answeredGroup(int count) {
    return burst(std::make_shared<FirstAnswerCrash>(), [count](DispatchQueue&) {
        for (int i = 0; i < count; ++i) track("answered." + std::to_string(i));
    });
}

int saveWindow() {
    return burst(std::make_shared<DoneReporter>(), [](DispatchQueue&) {
        for (int i = 0; i < kWindowLogs; ++i) TLAnalytics::trackEvent("saved." + std::to_string(i));
    });
}

int openGroup(int inGroup, int after) {
    // The first save opens a group whose commit is queued behind the saves already queued, so the bad write, queued
    // right after the first <g>, comes before it.
    return burst(nullptr, [inGroup, after](DispatchQueue& queue) {
        for (int i = 0; i < inGroup; ++i) track("group." + std::to_string(i));
        queue.async([] { badWrite(); });
        for (int i = 0; i < after; ++i) track("tracked." + std::to_string(i));
    });
}

int refusedCommit() {
    TLLogDBStorage store;
    auto queue = makeSerialQueue("refused-commit");
    store.setCommitScheduler([&] { queue->async([&] { store.commitGroupedWrites(); }); });
    auto save = [&](int n) {
        auto log = std::make_shared<TLEventLog>();
        log->type = "event";
        log->name = "refused." + std::to_string(n);
        log->timestamp = TLUtility::currentDate();
        log->device = TLDeviceTracker::sharedInstance()->device();
        store.saveLog(log, "Analytics", 1,
                      [name = *log->name](bool saved) { printLine(name + (saved ? " 1" : " 0")); });
    };
    queue->sync([&] { save(0); });
    queue->sync([] {});  // its commit
    queue->sync([&] {
        for (int n = 1; n <= 10; ++n) save(n);
        // From here the disk refuses every write past the first byte of a file: the commit cannot be written.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1, 1};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    queue->sync([] {});  // their commit
    printLine("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fm;
    const std::string mode = argc > 1 ? argv[1] : "segv";
    if (getenv("CRASHES_HELPER_VERBOSE")) TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
    if (mode == "savewindow") return saveWindow();
    if (mode == "refusedcommit") return refusedCommit();
    if (mode == "mainburst" && argc > 2) return mainBurst(std::atoi(argv[2]));
    if (mode == "answeredgroup" && argc > 2) return answeredGroup(std::atoi(argv[2]));
    if (mode == "opengroup" && argc > 3) return openGroup(std::atoi(argv[2]), std::atoi(argv[3]));
    TLTelemetry::start(TLTelemetry::appSecretSetting(), {&TLCrashes::sharedInstance, &TLAnalytics::sharedInstance});
    auto group = std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    if (!group) return 2;
    // Whatever the pipeline already holds is stored; then its queue is held, so the events below are only in
    // the crash buffer when the process dies.
    group->logsDispatchQueue()->sync([] {});
    group->logsDispatchQueue()->async([] {
        for (;;) pause();
    });
    for (int i = 0; i < 3; ++i)
        TLAnalytics::trackEvent("before.crash", Value::Dictionary{{"index", std::to_string(i)}});

    if (mode == "segv") {
        std::thread([] {
            for (;;) pause();
        }).detach();
        volatile uintptr_t bad = 16;
        *reinterpret_cast<volatile int*>(bad) = 1;
    } else if (mode == "throw") {
        std::thread(throwLengthError).join();
    } else if (mode == "throwlib") {
        std::thread([] {
            std::vector<int> v(2);
            std::printf("%d\n", libraryThrow(v));
        }).join();
    }
    return 3;
}
