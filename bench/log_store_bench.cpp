// The log store: 1,000 saves and 20 loads of 50 logs on a serial queue, as the channel group runs them (the
// store commits the saves that arrive together once, from a block queued behind them), beside raw SQLite inserts of the
// same rows in one transaction and the same 20 reads on one connection. FABLEMARK_BENCH_DIR picks the folder (default
// /tmp), e.g. /dev/shm to leave the disk's syncs out.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLUtility.h"
#include "telemetry_bench_support.h"

namespace {

fm::bench::PrivateData privateData("log-store-bench");

constexpr int kSaves = 1000;
constexpr int kLoads = 20;
constexpr int kBatch = 50;

std::vector<fm::TLLogPtr> makeLogs() {
    std::vector<fm::TLLogPtr> logs;
    auto device = fm::TLDeviceTracker::sharedInstance()->device();
    for (int i = 0; i < kSaves; ++i) {
        auto log = std::make_shared<fm::TLLogWithProperties>();
        log->type = "event";
        log->timestamp = fm::TLUtility::currentDate();
        log->sid = "8D4A9C3E-6F1B-4B7E-9A42-3C1D5E7F9A0B";
        log->device = device;
        log->properties = fm::Value::Dictionary{{"screen", "Screen " + std::to_string(i)}, {"source", "canvas"}};
        logs.push_back(log);
    }
    return logs;
}

void BM_LogStore(benchmark::State& state) {
    const auto logs = makeLogs();
    for (auto _ : state) {
        state.PauseTiming();
        fm::TLUtility::deleteItemForPathComponent(std::string(fm::TLLogDBStorage::kFileName));
        auto store = std::make_unique<fm::TLLogDBStorage>();
        auto queue = fm::makeSerialQueue("log-store-bench");
        store->setCommitScheduler([&] { queue->async([&] { store->commitGroupedWrites(); }); });
        state.ResumeTiming();
        queue->sync([&] {
            // As the channel units save: answered once their group is committed.
            for (const auto& log : logs)
                store->saveLog(log, "Analytics", 1, [](bool saved) { benchmark::DoNotOptimize(saved); });
            for (int i = 0; i < kLoads; ++i) {
                store->loadLogsWithGroupId("Analytics", kBatch, std::nullopt,
                                           [](auto loaded, auto) { benchmark::DoNotOptimize(loaded.size()); });
            }
        });
        // Closing (which checkpoints the file) is left out, as for the raw connection.
        state.PauseTiming();
        queue->sync([&] { store.reset(); });
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (kSaves + kLoads * kBatch));
}
BENCHMARK(BM_LogStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSQLite(benchmark::State& state) {
    // The same rows, archived and encoded beforehand.
    std::vector<std::string> texts;
    for (const auto& log : makeLogs())
        texts.push_back(fm::base64Encode(*fm::TLUtility::archiveKeyedData(fm::Value(log))));
    const std::string path = privateData.root + "/raw.sqlite";
    for (auto _ : state) {
        state.PauseTiming();
        fm::files::removeItem(path);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, groupId TEXT NOT NULL, log TEXT NOT "
                     "NULL, targetToken TEXT, targetKey TEXT, priority INTEGER);",
                     nullptr, nullptr, nullptr);
        state.ResumeTiming();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority) VALUES (?, ?, ?)", -1, &insert, nullptr);
        for (const auto& text : texts) {
            sqlite3_bind_text(insert, 1, "Analytics", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert, 3, 1);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        for (int i = 0; i < kLoads; ++i) {
            sqlite3_stmt* select = nullptr;
            sqlite3_prepare_v2(
                db, "SELECT * FROM logs WHERE groupId = ? AND id > ? ORDER BY priority DESC, id ASC LIMIT 51", -1,
                &select, nullptr);
            sqlite3_bind_text(select, 1, "Analytics", -1, SQLITE_STATIC);
            sqlite3_bind_int64(select, 2, i * kBatch);
            size_t bytes = 0;
            while (sqlite3_step(select) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(select, 2));
            benchmark::DoNotOptimize(bytes);
            sqlite3_finalize(select);
        }
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (kSaves + kLoads * kBatch));
}
BENCHMARK(BM_RawSQLite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
