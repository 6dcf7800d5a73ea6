// Two simulations of one document stepped on two threads at once, as the preview steps its own while an export
// steps a copy. Each simulation allocates from its own pools, so this is race-free (run it under ThreadSanitizer)
// and each thread's trace equals the trace of the same script run alone.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "simulation_support.h"

namespace fm {
namespace {

using simtest::down;
using simtest::drag;
using simtest::kFrame;
using simtest::up;
using testing::appendTransition;
using testing::makeEvent;
using testing::makeLayer;

struct Document {
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    FMScreenPtr a = std::make_shared<FMScreen>("A", CGSize{320, 480});
    FMScreenPtr b = std::make_shared<FMScreen>("B", CGSize{320, 480});
    Document() {
        auto go = makeLayer("Go", {60, 40}, {100, 60});
        auto list = makeLayer("List", {160, 300}, {320, 200});
        list->setHorizontalBehavior(1);
        list->addSublayer(makeLayer("Row", {320, 100}, {640, 200}));
        a->addSublayer(go);
        a->addSublayer(list);
        a->addSublayer(makeLayer("Only A", {200, 40}));
        auto back = makeLayer("Go", {260, 40}, {60, 60});
        b->addSublayer(back);
        for (int i = 0; i < 20; ++i) b->addSublayer(makeLayer("Only B " + std::to_string(i), {10.0 * i, 400}));
        prototype->addScreen(a);
        prototype->addScreen(b);
        appendTransition(prototype, makeEvent(EventType::Tap, go, b));
        appendTransition(prototype, makeEvent(EventType::Tap, back, a));
    }
};

void stepOnce(Simulation* sim, std::vector<InputEvent> events, std::string* trace,
              const std::unordered_map<const Layer*, std::string>& names) {
    const float time = sim->timestamp + kFrame;
    for (auto& e : events) e.time = time;
    InputEvent none{};
    const uint32_t r = sim_step(sim, uint32_t(events.size()), events.empty() ? &none : events.data(), kFrame);
    *trace += std::to_string(r) + "\n" + simtest::describeTree(*sim, names);
}

// Taps back and forth between the screens (every transition makes and destroys layers), flings the list, and
// halfway on goes on with a copy of itself.
std::string runScript(Simulation* sim, const std::unordered_map<const Layer*, std::string>& names) {
    std::string trace;
    Simulation copy{};
    for (int round = 0; round < 12; ++round) {
        if (round == 6) {
            sim_copy(&copy, sim);
            sim = &copy;
        }
        stepOnce(sim, {down(60 - 160, 40 - 240)}, &trace, names);
        stepOnce(sim, {up(60 - 160, 40 - 240)}, &trace, names);
        for (int i = 0; i < 20; ++i) stepOnce(sim, {}, &trace, names);
        stepOnce(sim, {down(260 - 160, 40 - 240)}, &trace, names);
        stepOnce(sim, {up(260 - 160, 40 - 240)}, &trace, names);
        for (int i = 0; i < 20; ++i) stepOnce(sim, {}, &trace, names);
        stepOnce(sim, {down(0, 60)}, &trace, names);
        for (int i = 1; i <= 5; ++i) stepOnce(sim, {drag(-12.0f * i, 60)}, &trace, names);
        stepOnce(sim, {up(-60, 60)}, &trace, names);
        for (int i = 0; i < 30; ++i) stepOnce(sim, {}, &trace, names);
    }
    sim_destroy(&copy);
    return trace;
}

TEST(SimulationThreads, TwoSimulationsOfOneDocumentStepOnTwoThreadsAtOnce) {
    Document d;
    simtest::Player player(d.prototype);
    ASSERT_TRUE(player.converted);
    player.start(d.a);

    Simulation alone{}, first{}, second{};
    sim_copy(&alone, &player.sim);
    sim_copy(&first, &player.sim);
    sim_copy(&second, &player.sim);
    const std::string reference = runScript(&alone, player.names);
    EXPECT_NE(reference.find("Only B 19"), std::string::npos) << "the taps went to B";

    std::string traces[2];
    std::latch start(2);
    std::thread t1([&] {
        start.arrive_and_wait();
        traces[0] = runScript(&first, player.names);
    });
    std::thread t2([&] {
        start.arrive_and_wait();
        traces[1] = runScript(&second, player.names);
    });
    t1.join();
    t2.join();
    EXPECT_TRUE(traces[0] == reference);
    EXPECT_TRUE(traces[1] == reference);
    sim_destroy(&alone);
    sim_destroy(&first);
    sim_destroy(&second);
}

}  // namespace
}  // namespace fm
