// Map against std::unordered_map with one million 64-bit keys: insertion, lookups that hit and
// miss, and erasure. Keys are random 64-bit values, or pointer-like (a pool's item addresses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "util/Map.h"

namespace {

// One million keys per set; each benchmark below inserts, finds or erases every key of a set once
// per iteration, so the items it reports are its iterations times this.
constexpr size_t kKeys = 1'000'000;

// These values index the two-slot static caches in Keys and MissingKeys and are the first
// benchmark argument, so only 0 and 1 are valid.
enum KeyKind { kRandomKeys = 0, kPointerKeys = 1 };

// Builds each kind's key set on the first call and keeps it for the whole process, so every
// benchmark of a kind sees the same keys, and the fixed seed repeats them from run to run.
// Pointer-like keys are distinct by construction (base plus i times 136). Random ones are distinct
// only with high probability.
const std::vector<uint64_t>& Keys(int kind) {
    static std::vector<uint64_t> keys[2];
    std::vector<uint64_t>& k = keys[kind];
    if (k.empty()) {
        std::mt19937_64 rng(42);
        k.resize(kKeys);
        for (size_t i = 0; i < kKeys; ++i) k[i] = kind == kRandomKeys ? rng() : 0x7f0000100000ull + i * 136;
        // Shuffling means pointer-like keys are not inserted in ascending order; for random keys
        // it reuses the generator after its draws.
        std::shuffle(k.begin(), k.end(), rng);
    }
    return k;
}

// Keys that are not in the set (for misses), in random order.
const std::vector<uint64_t>& MissingKeys(int kind) {
    // This cache is separate from the one in Keys and has its own seed, so missing random keys do
    // not repeat the stored sequence.
    static std::vector<uint64_t> keys[2];
    std::vector<uint64_t>& k = keys[kind];
    if (k.empty()) {
        std::mt19937_64 rng(7);
        k.resize(kKeys);
        // Another random sequence (a collision has odds of about 2^-24), or addresses between items.
        for (size_t i = 0; i < kKeys; ++i) k[i] = kind == kRandomKeys ? rng() : 0x7f0000100000ull + i * 136 + 8;
        // Pointer-like misses sit 8 past a multiple of the 136 stride, so none of them can equal a
        // stored key.
        std::shuffle(k.begin(), k.end(), rng);
    }
    return k;
}

// Lookup order differs from insertion order.
std::vector<uint64_t> LookupOrder(int kind) {
    // Copies the cached set and shuffles only the copy with its own seed, so lookups and erasures
    // visit keys in a different order from the one they were inserted in.
    std::vector<uint64_t> k = Keys(kind);
    std::shuffle(k.begin(), k.end(), std::mt19937_64(99));
    return k;
}

void BM_Map_Insert(benchmark::State& state) {
    const auto& keys = Keys(int(state.range(0)));
    for (auto _ : state) {
        // A fresh map each iteration means every timed pass includes growth from empty.
        fm::Map map{};
        for (uint64_t k : keys) fm::_map_put_u64(&map, k, k);
        benchmark::DoNotOptimize(map.cap);
        // Destruction is paused out of the timing, so only the inserts are measured.
        state.PauseTiming();
        fm::map_destroy(&map);
        state.ResumeTiming();
    }
    // For example, 3 iterations report 3,000,000 items.
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}

void BM_UnorderedMap_Insert(benchmark::State& state) {
    const auto& keys = Keys(int(state.range(0)));
    for (auto _ : state) {
        // On the heap so its deletion can be paused out of the timing in the same way as
        // map_destroy above.
        auto* map = new std::unordered_map<uint64_t, uint64_t>;
        for (uint64_t k : keys) (*map)[k] = k;
        benchmark::DoNotOptimize(map->size());
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}

void BM_Map_Find(benchmark::State& state) {
    const int kind = int(state.range(0));
    const bool hits = state.range(1) == 1;
    fm::Map map{};
    // Stored values are key plus one, and the filled map is reused untimed across every iteration.
    for (uint64_t k : Keys(kind)) fm::_map_put_u64(&map, k, k + 1);
    const std::vector<uint64_t> lookups = hits ? LookupOrder(kind) : MissingKeys(kind);
    for (auto _ : state) {
        uint64_t sum = 0;
        // Summing every result, and passing the sum to DoNotOptimize, keeps the lookups from being
        // discarded.
        for (uint64_t k : lookups) sum += fm::map_get(&map, k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * lookups.size()));
    fm::map_destroy(&map);
}

void BM_UnorderedMap_Find(benchmark::State& state) {
    const int kind = int(state.range(0));
    const bool hits = state.range(1) == 1;
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint64_t k : Keys(kind)) map[k] = k + 1;
    const std::vector<uint64_t> lookups = hits ? LookupOrder(kind) : MissingKeys(kind);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : lookups) {
            auto it = map.find(k);
            // A miss adds 0, so both loops do one addition per lookup.
            sum += it == map.end() ? 0 : it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * lookups.size()));
}

void BM_Map_Erase(benchmark::State& state) {
    const int kind = int(state.range(0));
    const auto& keys = Keys(kind);
    const std::vector<uint64_t> order = LookupOrder(kind);
    for (auto _ : state) {
        // Filling is untimed; only the removals, in shuffled order, are measured.
        state.PauseTiming();
        fm::Map map{};
        for (uint64_t k : keys) fm::_map_put_u64(&map, k, k);
        state.ResumeTiming();
        // Each key is present exactly once, so every removal finds its key.
        for (uint64_t k : order) benchmark::DoNotOptimize(fm::map_remove_ptr(&map, k));
        state.PauseTiming();
        fm::map_destroy(&map);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}

void BM_UnorderedMap_Erase(benchmark::State& state) {
    const int kind = int(state.range(0));
    const auto& keys = Keys(kind);
    const std::vector<uint64_t> order = LookupOrder(kind);
    for (auto _ : state) {
        state.PauseTiming();
        auto* map = new std::unordered_map<uint64_t, uint64_t>;
        for (uint64_t k : keys) (*map)[k] = k;
        state.ResumeTiming();
        for (uint64_t k : order) benchmark::DoNotOptimize(map->erase(k));
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
}

// Arguments: key kind (0 random, 1 pointer-like); for finds also 1 = hits, 0 = misses.
BENCHMARK(BM_Map_Insert)->Arg(kRandomKeys)->Arg(kPointerKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMap_Insert)->Arg(kRandomKeys)->Arg(kPointerKeys)->Unit(benchmark::kMillisecond);
// Misses are registered only for random keys.
BENCHMARK(BM_Map_Find)
    ->Args({kRandomKeys, 1})
    ->Args({kPointerKeys, 1})
    ->Args({kRandomKeys, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMap_Find)
    ->Args({kRandomKeys, 1})
    ->Args({kPointerKeys, 1})
    ->Args({kRandomKeys, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Map_Erase)->Arg(kRandomKeys)->Arg(kPointerKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMap_Erase)->Arg(kRandomKeys)->Arg(kPointerKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
