// 10,000 events tracked through the analytics service until the last one is in the log store (validation,
// session stamping, the channel queue and one database write each), beside 10,000 saves of the same events
// straight into the store. The argument is the store's size in MiB: at the default 10 MiB the store fills up
// after about 5,000 of these events and every later one first evicts the oldest; at 64 MiB all fit.
// FABLEMARK_BENCH_DIR picks the folder (default /tmp), e.g. /dev/shm to leave the disk out.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/Files.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"

namespace {

struct PrivateData {
    PrivateData() {
        const char* base = std::getenv("FABLEMARK_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/fablemark-analytics-bench-XXXXXX";
        std::vector<char> folder(pattern.begin(), pattern.end());
        folder.push_back(0);
        if (mkdtemp(folder.data())) {
            root = folder.data();
            setenv("XDG_DATA_HOME", root.c_str(), 1);
            setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        }
    }
    ~PrivateData() {
        if (!root.empty()) fm::files::removeItem(root);
    }
    std::string root;
} privateData;

constexpr int kEvents = 10000;

// Nothing leaves the process.
class NullClient : public fm::TLHttpClientProtocol {
public:
    void sendAsync(const std::string&, const std::string&, const fm::TLHttpHeaders&,
                   const std::optional<fm::Value::Bytes>&, fm::TLHttpRequestCompletionHandler) override {}
    void sendAsync(const std::string&, const std::string&, const fm::TLHttpHeaders&,
                   const std::optional<fm::Value::Bytes>&, const std::vector<double>&, bool,
                   fm::TLHttpRequestCompletionHandler) override {}
    void pause() override {}
    void resume() override {}
    void setEnabled(bool) override {}
    void setEnabledAndDeleteDataOnDisabled(bool, bool) override {}
    std::shared_ptr<fm::TLHttpClientDelegate> delegate() const override { return nullptr; }
    void setDelegate(std::weak_ptr<fm::TLHttpClientDelegate>) override {}
};

fm::Value::Dictionary properties(int i) {
    return fm::Value::Dictionary{{"screen", "Screen " + std::to_string(i)}, {"source", "canvas"}};
}

void BM_AnalyticsToStore(benchmark::State& state) {
    fm::TLLogger::setCurrentLogLevel(fm::TLLogLevelNone);
    fm::TLDependencyConfiguration::setHttpClient(std::make_shared<NullClient>());
    uint64_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fm::TLAnalytics::resetSharedInstance();
        fm::TLTelemetry::resetSharedInstance();
        fm::TLUtility::deleteItemForPathComponent(std::string(fm::TLLogDBStorage::kFileName));
        fm::TLTelemetry::setMaxStorageSize(state.range(0) << 20, nullptr);
        fm::TLTelemetry::start(fm::TLTelemetry::appSecretSetting(), {&fm::TLAnalytics::sharedInstance});
        auto group = std::dynamic_pointer_cast<fm::TLChannelGroupDefault>(fm::TLTelemetry::sharedInstance()->channelGroup());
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
