// Drawing a simulation's tree: the renderer reads the simulation's document and, for the highlight of the layers
// that react to input, its map from runtime to design layers.
#include <gtest/gtest.h>

#include "render_support.h"
#include "simulation_support.h"

namespace fm {
namespace {

TEST(SimulationRender, DrawsTheTreeAndHighlightsWhatReactsToInput) {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = simtest::makeScreen("S", {100, 100});
    auto t = simtest::makeScreen("T", {100, 100});
    auto button = simtest::makeBox("Button", {25, 25}, {30, 30}, makeFMColor(128, 128, 128, 255));
    s->addSublayer(button);
    s->addSublayer(simtest::makeBox("Plain", {75, 75}, {30, 30}, makeFMColor(128, 128, 128, 255)));
    prototype->addScreen(s);
    prototype->addScreen(t);
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, button, t));
    simtest::Player p(prototype);
    p.start(s);
    p.step();

    test::Target target(100, 100);
    test::TextureSource textures;
    const auto draw = [&](uint8_t highlight) {
        target.clear();
        target.ctx.modelView = kMat23Identity;
        drawHierarchy(&target.ctx, p.sim.runtime_root, &p.sim, &textures, &test::TextureSource::get, highlight);
        return target.read();
    };
    const auto pixel = [](const Bitmap& b, int x, int y) {
        const uint8_t* q = b.data.data() + (size_t(y) * size_t(b.width) + size_t(x)) * 4;
        return test::rgba(q[0], q[1], q[2], q[3]);
    };
    const Bitmap plain = draw(0);
    EXPECT_EQ(pixel(plain, 25, 25), test::rgba(128, 128, 128));
    EXPECT_EQ(pixel(plain, 75, 75), test::rgba(128, 128, 128));
    EXPECT_EQ(pixel(plain, 50, 5), test::rgba(255, 255, 255));
    const Bitmap highlighted = draw(255);
    EXPECT_EQ(pixel(highlighted, 25, 25), test::rgba(255, 255, 0)) << "the button has a tap";
    EXPECT_EQ(pixel(highlighted, 75, 75), test::rgba(128, 128, 128));
}

}  // namespace
}  // namespace fm
