// One 1/60-s simulation step in the middle of a transition between two screens of 500 layers (every layer
// animating position, size, colour and opacity), with 50 drivers on a list that is scrolling kinetically after a
// fling. Goal: under 1 ms on one core. Also: the transition itself, and a deep copy of the running simulation (what
// starting a recording costs).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/support/prototype_fixtures.h"
#include "engine/Conversion.h"
#include "engine/Simulation.h"
#include "util/StretchyBuffer.h"

namespace {

using namespace fm;
using testing::makeLayer;

// Counts are checked only through construction: each screen is filled to exactly kLayers layers,
// and kDrivers links are built.
constexpr int kLayers = 500;
constexpr int kDrivers = 50;
// One 60 Hz frame, about 16.7 ms, used for every step.
constexpr float kFrame = 1.0f / 60.0f;

// Screens A and B with the same 500 names (50 groups of 9 layers, the list and its rows) in other places, sizes and
// colours; B's drivers read the list's scroll offset.
FMPrototypePtr makeBenchPrototype(FMScreenPtr* outA, FMScreenPtr* outB) {
    auto prototype = std::make_shared<FMPrototype>();
    auto a = std::make_shared<FMScreen>("A", CGSize{375, 667});
    auto b = std::make_shared<FMScreen>("B", CGSize{375, 667});
    std::vector<FMLayerPtr> outputs;
    FMLayerPtr listB;
    for (int screen = 0; screen < 2; ++screen) {
        const FMScreenPtr& s = screen ? b : a;
        int count = 0;
        // 49 groups, each with 9 items, make 490 layers per screen before the list.
        for (int g = 0; g < 49; ++g) {
            auto group = makeLayer("Group " + std::to_string(g),
                                   {double(20 + g * 7 + screen * 40), double(30 + g * 12)}, {200.0 + screen * 50, 60});
            group->setBackgroundColor(makeFMColor(uint8_t(g * 5), uint8_t(100 + screen * 80), 90, 255));
            ++count;
            for (int i = 0; i < 9; ++i) {
                auto layer = makeLayer("Item " + std::to_string(g) + "." + std::to_string(i),
                                       {double(10 + i * 20 + screen * 5), double(30 - screen * 10)},
                                       {18.0 + screen * 4, 18.0 + screen * 2});
                layer->setBackgroundColor(makeFMColor(uint8_t(i * 25), uint8_t(g * 5), uint8_t(screen * 200), 255));
                layer->setOpacity(screen ? 0.5f : 1.0f);
                layer->setRadius(float(screen * 4));
                group->addSublayer(layer);
                ++count;
                // The first 50 items of screen B become driver outputs: groups 0 to 4 give 45, and
                // items 0 to 4 of group 5 give the rest.
                if (screen == 1 && outputs.size() < size_t(kDrivers)) outputs.push_back(layer);
            }
            s->addSublayer(group);
        }
        auto list = makeLayer("List", {187.5, 600}, {375, 120});
        list->setHorizontalBehavior(1);
        list->setMasksToBounds(true);
        ++count;
        // The list takes the count to 491, so rows are added until it reaches 500; that is 9 rows,
        // Row 0 to Row 8, at x = 30, 90, ... 510.
        for (int row = 0; count < kLayers; ++row, ++count)
            list->addSublayer(makeLayer("Row " + std::to_string(row), {30.0 + row * 60, 60}, {50, 100}));
        s->addSublayer(list);
        if (screen == 1) listB = list;
    }
    // Every link reads screen B's list ScrollX; odd links drive Opacity from 1 to 0.2, even ones
    // CenterY from 30 to 80, with keyframes at inputs 0 and 1000.
    for (int i = 0; i < kDrivers; ++i) {
        auto link = std::make_shared<FMLink>();
        link->initWithInputLayer(listB, PropertyId::ScrollX, outputs[size_t(i)],
                                 i % 2 ? PropertyId::Opacity : PropertyId::CenterY);
        link->setKeyframes({std::make_shared<FMKeyframe>(0, i % 2 ? 1.0 : 30.0),
                            std::make_shared<FMKeyframe>(1000, i % 2 ? 0.2 : 80.0)});
        // Inserting at index i keeps the links in the order 0 to 49.
        b->insertObjectInLinksAtIndex(link, size_t(i));
    }
    prototype->addScreen(a);
    prototype->addScreen(b);
    *outA = a;
    *outB = b;
    return prototype;
}

// Holds the converted runtime document and a simulation frozen mid-transition with the list flung;
// the benchmarks copy it or reuse its document and design layers, never stepping it themselves.
struct Running {
    RuntimeDocument doc{};
    DocumentMappings mappings;
    Simulation snapshot{};  // mid-transition, the list flung
    Layer* designA = nullptr;
    Layer* designB = nullptr;

    Running() {
        FMScreenPtr a, b;
        auto prototype = makeBenchPrototype(&a, &b);
        document_init(&doc);
        // The benchmarks cannot run on a failed conversion, so setup stops the process instead.
        if (!createDocumentFromFMDocument(prototype, &doc, &mappings)) std::abort();
        designA = map_get_ptr<Layer>(&mappings.FMLayerToLayer, a.get());
        designB = map_get_ptr<Layer>(&mappings.FMLayerToLayer, b.get());
        sim_init(&snapshot, &doc, MediaInterface{});
        // The first transition (false) puts screen A in place and one step follows; the second
        // (true) starts the animated move to B that stays running in the snapshot.
        sim_transition_to(&snapshot, snapshot.runtime_root, designA, false);
        sim_step(&snapshot, 0, &none, kFrame);
        sim_transition_to(&snapshot, snapshot.runtime_root, designB, true);
        // A fling on the list (event coordinates: from the centre of the screen).
        const float y = 600 - 333.5f;
        const float xs[] = {100, 60, 0, -60};
        for (int i = 0; i < 4; ++i) {
            // A down at x = 100, then drags at 60, 0 and -60, each one frame after the last, so
            // the list is dragged 160 points left over three frames.
            InputEvent e{snapshot.timestamp + kFrame, Vec2{xs[i], y}, Vec2{0, 0}, i == 0 ? INPUT_DOWN : INPUT_DRAG};
            sim_step(&snapshot, 1, &e, kFrame);
        }
        InputEvent release{snapshot.timestamp + kFrame, Vec2{-60, y}, Vec2{0, 0}, INPUT_UP};
        sim_step(&snapshot, 1, &release, kFrame);
        // The release must have left a scroll state on a layer; without it the step would not
        // measure kinetic scrolling.
        if (!snapshot.scrollState.layer) std::abort();
    }
    ~Running() {
        sim_destroy(&snapshot);
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }
    // An empty event, passed with a count of 0 to steps that take no input.
    InputEvent none{};
};

// Made on first use, destroyed by main before the GL context's thread-local state goes away.
std::unique_ptr<Running> g_running;
// Built once on first use and shared by all three benchmarks, so the conversion and fling run once
// per process.
Running& running() {
    if (!g_running) g_running = std::make_unique<Running>();
    return *g_running;
}

void BM_StepTransitionWithDriversAndScroll(benchmark::State& state) {
    Running& r = running();
    Simulation work{};
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed: the previous copy is destroyed and a fresh one taken from the snapshot, so
        // every timed step starts from the same mid-transition state instead of advancing.
        sim_destroy(&work);
        sim_copy(&work, &r.snapshot);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sim_step(&work, 0, &r.none, kFrame));
    }
    state.counters["animations"] = double(sb_count(r.snapshot.eased_animations_sb) +
                                          sb_count(r.snapshot.spring_animations_sb));
    state.counters["drivers"] = double(sb_count(r.doc.drivers_sb));
    sim_destroy(&work);
}
BENCHMARK(BM_StepTransitionWithDriversAndScroll)->Unit(benchmark::kMicrosecond);

void BM_TransitionOf500Layers(benchmark::State& state) {
    Running& r = running();
    Simulation work{};
    // A separate simulation on the shared document, settled on A; it is never stepped, so each
    // iteration measures only starting a transition, alternating towards B and back to A.
    sim_init(&work, &r.doc, MediaInterface{});
    sim_transition_to(&work, work.runtime_root, r.designA, false);
    bool toB = true;
    for (auto _ : state) {
        sim_transition_to(&work, work.runtime_root, toB ? r.designB : r.designA, true);
        toB = !toB;
    }
    sim_destroy(&work);
}
BENCHMARK(BM_TransitionOf500Layers)->Unit(benchmark::kMicrosecond);

void BM_CopyRunningSimulation(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        // Copying and destroying are both timed, so the figure covers allocation and release of
        // the whole copy.
        Simulation copy{};
        sim_copy(&copy, &r.snapshot);
        sim_destroy(&copy);
    }
}
BENCHMARK(BM_CopyRunningSimulation)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The reset happens here, after Shutdown and before main returns, rather than in the static
    // destructors that run after main.
    g_running.reset();
    return 0;
}
