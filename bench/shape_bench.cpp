// Shape operations as the renderer's occlusion uses them: a 1920 x 1080 target, 1,000 opaque
// occluders met front to back; each is first tested against the uncovered region and then
// subtracted from it. Allocation goes through a slab over a frame arena, as in a frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/Shape.h"

namespace {

std::vector<fm::ShapeRect> Occluders(size_t n, int max_side) {
    std::mt19937 rng(1);
    std::vector<fm::ShapeRect> rects(n);
    for (auto& r : rects) {
        r.width = 11 + int(rng() % uint32_t(max_side));
        r.height = 11 + int(rng() % uint32_t(max_side));
        r.x = int(rng() % (1920 - 10)) - 40;
        r.y = int(rng() % (1080 - 10)) - 40;
    }
    return rects;
}

struct FrameAllocator {
    fm::Arena arena;
    fm::SlabAllocator slab;
    FrameAllocator() { fm::arena_init(&arena, fm::malloc_allocator()); }
    ~FrameAllocator() { fm::arena_deinit(&arena); }
    fm::Allocator begin_frame() {
        fm::arena_reset(&arena);
        fm::slab_init(&slab, fm::arena_allocator(&arena));
        return fm::slab_allocator(&slab);
    }
};

// Test then subtract every occluder, as the step-list generation does.
void BM_Shape_Occlusion1000(benchmark::State& state) {
    const auto rects = Occluders(1000, int(state.range(0)));
    FrameAllocator frame;
    int64_t visible = 0;
    for (auto _ : state) {
        fm::Allocator allocator = frame.begin_frame();
        alignas(8) uint8_t storage[fm::kShapeRectStorageSize];
        fm::Shape* uncovered = fm::shape_retain(fm::shape_init_rect({0, 0, 1920, 1080}, storage), allocator);
        for (const auto& r : rects) {
            alignas(8) uint8_t rect_storage[fm::kShapeRectStorageSize];
            if (!fm::shapes_intersect(fm::shape_init_rect(r, rect_storage), uncovered)) continue;
            ++visible;
            fm::Shape* next = fm::shape_subtract_rect(uncovered, r, allocator);
            fm::shape_release(uncovered, allocator);
            uncovered = next;
        }
        benchmark::DoNotOptimize(fm::shape_bounds(uncovered));
        fm::shape_release(uncovered, allocator);
    }
    state.counters["visible/frame"] = double(visible) / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations() * rects.size()));
}

// 1,000 overlap tests and intersections against the region left after 1,000 occluders.
void BM_Shape_IntersectAfter1000(benchmark::State& state) {
    const auto rects = Occluders(1000, int(state.range(0)));
    const auto probes = Occluders(1000, 300);
    FrameAllocator frame;
    fm::Allocator allocator = frame.begin_frame();
    alignas(8) uint8_t storage[fm::kShapeRectStorageSize];
    fm::Shape* uncovered = fm::shape_retain(fm::shape_init_rect({0, 0, 1920, 1080}, storage), allocator);
    for (const auto& r : rects) {
        fm::Shape* next = fm::shape_subtract_rect(uncovered, r, allocator);
        fm::shape_release(uncovered, allocator);
        uncovered = next;
    }
    for (auto _ : state) {
        int hits = 0;
        for (const auto& p : probes) {
            fm::Shape* part = fm::shape_intersect_rect(uncovered, p, allocator);
            hits += !fm::shape_is_empty(part);
            fm::shape_release(part, allocator);
        }
        benchmark::DoNotOptimize(hits);
    }
    state.counters["region_bytes"] = double(fm::shape_used_size(uncovered));
    state.SetItemsProcessed(int64_t(state.iterations() * probes.size()));
}

// Argument: the largest occluder side beyond 11 pixels.
BENCHMARK(BM_Shape_Occlusion1000)->Arg(60)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Shape_IntersectAfter1000)->Arg(60)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
