// A program that starts the telemetry SDK with the crash service as the application does, buffers a few
// analytics events that never reach the log store, and then dies the way its argument says. The tests run it in
// a child process (sharing their data, settings and cache folders) and play the next launch themselves.
//   crashes_helper segv        a bad write on the main thread, with a second thread waiting
//   crashes_helper throw       an uncaught std::length_error escaping a thread
//   crashes_helper throwlib    an uncaught std::out_of_range thrown inside the C++ library (vector::at)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crash_reporting/TLCrashes.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLTelemetry.h"

namespace {

__attribute__((noinline)) void throwLengthError() { throw std::length_error("the helper's length"); }

__attribute__((noinline)) int libraryThrow(const std::vector<int>& v) { return v.at(v.size() + 3); }

}  // namespace

int main(int argc, char** argv) {
    using namespace fm;
    const std::string mode = argc > 1 ? argv[1] : "segv";
    if (getenv("CRASHES_HELPER_VERBOSE")) TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
    TLTelemetry::start(TLTelemetry::appSecretSetting(), {&TLCrashes::sharedInstance, &TLAnalytics::sharedInstance});
    auto group = std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    if (!group) return 2;
    // Whatever the pipeline already holds is stored; then its queue is held, so the events below are only in
    // the crash buffer when the process dies.
    group->logsDispatchQueue()->sync([] {});
    group->logsDispatchQueue()->async([] {
        for (;;) pause();
    });
    for (int i = 0; i < 3; ++i) TLAnalytics::trackEvent("before.crash", Value::Dictionary{{"index", std::to_string(i)}});

    if (mode == "segv") {
        std::thread([] {
            for (;;) pause();
        }).detach();
        volatile uintptr_t bad = 16;
        *reinterpret_cast<volatile int*>(bad) = 1;
    } else if (mode == "throw") {
        std::thread(throwLengthError).join();
    } else if (mode == "throwlib") {
        std::thread([] { std::vector<int> v(2); std::printf("%d\n", libraryThrow(v)); }).join();
    }
    return 3;
}
