// 10,000 events tracked through the analytics service until the last one is in the log store (validation,
// session stamping, the channel queue and one database write each), beside 10,000 saves of the same events
// straight into the store. The argument is the store's size in MiB: at the default 10 MiB the store fills up
// after about 5,000 of these events and every later one first evicts the oldest; at 64 MiB all fit.
// FABLEMARK_BENCH_DIR picks the folder (default /tmp), e.g. /dev/shm to leave the disk out.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "telemetry/TLAnalytics.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"
#include "telemetry_bench_support.h"

namespace {

fm::bench::PrivateData privateData("analytics-bench");

constexpr int kEvents = 10000;

fm::Value::Dictionary properties(int i) {
    return fm::Value::Dictionary{{"screen", "Screen " + std::to_string(i)}, {"source", "canvas"}};
}

void BM_AnalyticsToStore(benchmark::State& state) {
    fm::TLLogger::setCurrentLogLevel(fm::TLLogLevelNone);
    fm::TLDependencyConfiguration::setHttpClient(std::make_shared<fm::bench::NullClient>());
    uint64_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fm::TLAnalytics::resetSharedInstance();
        fm::TLTelemetry::resetSharedInstance();
        fm::TLUtility::deleteItemForPathComponent(std::string(fm::TLLogDBStorage::kFileName));
        fm::TLTelemetry::setMaxStorageSize(state.range(0) << 20, nullptr);
        fm::TLTelemetry::start(fm::TLTelemetry::appSecretSetting(), {&fm::TLAnalytics::sharedInstance});
        auto group = std::dynamic_pointer_cast<fm::TLChannelGroupDefault>(
            fm::TLTelemetry::sharedInstance()->channelGroup());
        group->logsDispatchQueue()->sync([] {});
        state.ResumeTiming();
        for (int i = 0; i < kEvents; ++i) fm::TLAnalytics::trackEvent("screen.opened", properties(i));
        group->logsDispatchQueue()->sync([] {});
        state.PauseTiming();
        stored = group->storage()->countLogs();
        state.ResumeTiming();
    }
    state.counters["stored"] = static_cast<double>(stored);
    state.SetItemsProcessed(state.iterations() * kEvents);
    fm::TLAnalytics::resetSharedInstance();
    fm::TLTelemetry::resetSharedInstance();
    fm::TLDependencyConfiguration::setHttpClient(nullptr);
}
BENCHMARK(BM_AnalyticsToStore)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StoreSaves(benchmark::State& state) {
    std::vector<fm::TLLogPtr> logs;
    auto device = fm::TLDeviceTracker::sharedInstance()->device();
    for (int i = 0; i < kEvents; ++i) {
        auto log = std::make_shared<fm::TLEventLog>();
        log->name = "screen.opened";
        log->eventId = "8D4A9C3E-6F1B-4B7E-9A42-3C1D5E7F9A0B";
        log->sid = "5E3A1C2B-7D4F-4E6A-8B9C-0A1B2C3D4E5F";
        log->timestamp = fm::TLUtility::currentDate();
        log->device = device;
        log->typedProperties = std::make_shared<fm::TLEventProperties>(properties(i));
        logs.push_back(log);
    }
    for (auto _ : state) {
        state.PauseTiming();
        fm::TLUtility::deleteItemForPathComponent(std::string(fm::TLLogDBStorage::kFileName));
        fm::TLLogDBStorage store;
        store.setMaxStorageSize(state.range(0) << 20, nullptr);
        state.ResumeTiming();
        for (const auto& log : logs) store.saveLog(log, "Analytics", 1);
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_StoreSaves)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
