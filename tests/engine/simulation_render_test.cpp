// Drawing a simulation's tree: the renderer reads the simulation's document and, for the highlight of the layers
// that react to input, its map from runtime to design layers.
#include <gtest/gtest.h>

#include "engine/Player.h"
#include "render_support.h"
#include "simulation_support.h"

namespace fm {
namespace {

// The screen `s` with its layers and an empty screen of its size, `button` tapped to go there.
FMPrototypePtr withTap(const FMScreenPtr& s, const FMLayerPtr& button) {
    auto prototype = std::make_shared<FMPrototype>();
    auto t = simtest::makeScreen("T", s->size());
    prototype->addScreen(s);
    prototype->addScreen(t);
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, button, t));
    return prototype;
}

uint32_t pixel(const Bitmap& b, int x, int y) {
    const uint8_t* q = b.data.data() + (size_t(y) * size_t(b.width) + size_t(x)) * 4;
    return test::rgba(q[0], q[1], q[2], q[3]);
}

TEST(SimulationRender, DrawsTheTreeAndHighlightsWhatReactsToInput) {
    auto s = simtest::makeScreen("S", {100, 100});
    auto button = simtest::makeBox("Button", {25, 25}, {30, 30}, makeFMColor(128, 128, 128, 255));
    s->addSublayer(button);
    s->addSublayer(simtest::makeBox("Plain", {75, 75}, {30, 30}, makeFMColor(128, 128, 128, 255)));
    simtest::Player p(withTap(s, button));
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
    const Bitmap plain = draw(0);
    EXPECT_EQ(pixel(plain, 25, 25), test::rgba(128, 128, 128));
    EXPECT_EQ(pixel(plain, 75, 75), test::rgba(128, 128, 128));
    EXPECT_EQ(pixel(plain, 50, 5), test::rgba(255, 255, 255));
    const Bitmap highlighted = draw(255);
    EXPECT_EQ(pixel(highlighted, 25, 25), test::rgba(255, 255, 0)) << "the button has a tap";
    EXPECT_EQ(pixel(highlighted, 75, 75), test::rgba(128, 128, 128));
}

// A player draws a screen that leaves part of its view uncovered (the preview Side by Side: a tall window) inside a
// layer that clips the frame to the screen; the highlight and the translucent groups of the tree open layers of their
// own inside it. Each lands where the screen is drawn: the tapped button yellow at the highlight's opacity, the
// translucent card with its child over the white screen.
TEST(SimulationRender, AFrameFittedIntoALargerViewKeepsItsHighlightAndTranslucentGroups) {
    auto s = simtest::makeScreen("S", {100, 200});
    auto button = simtest::makeBox("Button", {50, 50}, {60, 30}, makeFMColor(76, 91, 173, 255));
    s->addSublayer(button);
    auto card = simtest::makeBox("Card", {50, 150}, {60, 30}, makeFMColor(255, 0, 0, 255));
    card->setOpacity(0.5);
    card->addSublayer(simtest::makeBox("Dot", {10, 10}, {10, 10}, makeFMColor(0, 0, 255, 255)));
    s->addSublayer(card);
    simtest::Player p(withTap(s, button));
    p.start(s);
    p.step();
    test::TextureSource textures;
    const auto near = [](uint32_t got, int r, int g, int b) {
        const int c[3] = {int(got & 0xFF), int((got >> 8) & 0xFF), int((got >> 16) & 0xFF)}, want[3] = {r, g, b};
        for (int i = 0; i < 3; ++i)
            if (std::abs(c[i] - want[i]) > 2) return false;
        return true;
    };
    // The screen fills the target, sits in a view a little taller, and in one three times taller.
    for (const uint32_t height : {200u, 300u, 934u}) {
        SCOPED_TRACE(height);
        test::Target target(100, height);
        const int top = int(height - 200) / 2;
        for (const int alpha : {255, 128, 0}) {
            SCOPED_TRACE(alpha);
            target.clear();
            target.ctx.modelView = kMat23Identity;
            player_draw_fitted(&target.ctx, 1, &p.sim, &textures, &test::TextureSource::get, uint8_t(alpha));
            const Bitmap frame = target.read();
            const auto at = [&](int x, int y) { return pixel(frame, x, y + top); };
            const double a = alpha / 255.0;
            EXPECT_TRUE(near(at(30, 50), int(76 + 179 * a + 0.5), int(91 + 164 * a + 0.5), int(173 * (1 - a) + 0.5)))
                << std::hex << at(30, 50);
            EXPECT_TRUE(near(at(70, 150), 255, 128, 128)) << std::hex << at(70, 150);
            EXPECT_TRUE(near(at(30, 145), 128, 128, 255)) << std::hex << at(30, 145);
            EXPECT_EQ(at(90, 5), test::rgba(255, 255, 255));
        }
    }
}

}  // namespace
}  // namespace fm
