// Every layer property id, event type and behaviour value as a saved document and a viewer binary write them,
// byte for byte against the fixtures in tests/export/fixtures. FABLEMARK_GOLDEN_OUT=<folder> writes this build's
// files there.
#include <gtest/gtest.h>

#include "export_support.h"
#include "support/byte_fixtures.h"

namespace fm {
namespace {

using namespace fm::testing;

// A plain entry screen (the document's thumbnail stays a plain picture) and a screen with a layer for every
// property id from -1 to 40, which freezes a share of the ids, eases, springs and curves three of them, has
// behaviours from -1 to 4 and is driven on its id; an event of every type from -1 to 15 and a message into a
// component instance.
FMPrototypePtr everyNumbering() {
    auto prototype = std::make_shared<FMPrototype>();
    auto entry = std::make_shared<FMScreen>("Entry", CGSize{40, 30});
    auto screen = std::make_shared<FMScreen>("Numberings", CGSize{375, 667});
    screen->setPosition({100, 0});
    prototype->addScreen(entry);
    prototype->addScreen(screen);

    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{60, 30});
    component->addScreen(state);
    prototype->addComponent(component);
    auto instance = state->createComponentInstance();
    instance->setName(std::string("Instance"));
    instance->setProperty(35, true);
    screen->addSublayer(instance);

    auto scroller = makeLayer("Scroller", {187.5, 20}, {375, 40});
    scroller->setHorizontalBehavior(1);
    scroller->setVerticalBehavior(3);
    screen->addSublayer(scroller);

    const int64_t inputs[] = {1, 2, 10, 11, 5};
    std::vector<FMLayerPtr> layers;
    for (int64_t id = -1; id <= 40; ++id) {
        const double k = double(id + 1);
        auto layer = makeLayer("Property " + std::to_string(id), {10 + k * 8, 100 + k * 12}, {20 + k, 10 + k});
        layer->setBackgroundColor(makeFMColor(uint8_t(k * 6), 90, 160, 255));
        layer->setBorderColor(makeFMColor(10, uint8_t(k * 6), 30, 200));
        layer->setBorderWidth(k / 10);
        layer->setShadowColor(makeFMColor(0, 0, uint8_t(k * 6), 128));
        layer->setShadowRadius(k / 4);
        layer->setHorizontalBehavior((id + 1) % 6 - 1);
        layer->setVerticalBehavior((id + 4) % 6 - 1);
        for (int64_t frozen = 1; frozen <= 37; ++frozen)
            if ((frozen + id) % 4 == 0) layer->setProperty(frozen, true);
        layer->setAnimationInfo(makeInfo((id + 8) % 8, 0.05, 0.3 + k / 100), id);
        auto spring = makeInfo(AnimationType::Spring, 0.1, 0.5);
        spring->setSpringConstant(100 + k);
        spring->setSpringFriction(10 + k / 10);
        layer->setAnimationInfo(spring, id + 1);
        auto custom = makeInfo(AnimationType::Custom, 0, 1);
        custom->curve()->setControlPoint({0.2, -0.1 * k}, 1);
        custom->curve()->setControlPoint({0.8, 1 + 0.01 * k}, 2);
        layer->setAnimationInfo(custom, id - 1);
        screen->addSublayer(layer);
        layers.push_back(layer);

        const bool colour = id == 9 || id == 25 || id == 29;
        const auto value = [&](double v) {
            return colour ? packedValueFromFMColor(makeFMColor(uint8_t(v), uint8_t(255 - v), 7, 255)) : v;
        };
        screen->insertObjectInLinksAtIndex(makeLink(scroller, inputs[(id + 1) % 5], layer, id,
                                                    {{0, value(0)}, {100, value(k)}, {200, value(2 * k)}}),
                                           int64_t(screen->links().size()));
        screen->insertObjectInLinksAtIndex(makeLink(layer, id, scroller, 7, {{0, 1}, {50, 0.5}}),
                                           int64_t(screen->links().size()));
    }

    for (int64_t type = -1; type <= 15; ++type) {
        const auto trigger = type == 14 ? std::optional<std::string>("message " + std::to_string(type)) : std::nullopt;
        appendTransition(prototype, makeEvent(type, layers[size_t(type + 1)], entry, trigger));
    }
    appendTransition(prototype, makeEvent(0, scroller, instance, std::nullopt, std::string("go")));
    appendTransition(prototype, makeEvent(0, scroller, entry, std::string("tapped instead")));
    return prototype;
}

TEST(NumberingsFixture, TheDocumentIsWrittenByteForByteAsTheFixture) {
    FMDocument document;
    document.setPrototype(everyNumbering());
    Error error;
    const auto data = document.dataOfType("fmd", &error);
    ASSERT_TRUE(data) << error.message();
    test::expectBytesAsFixture("tests/export/fixtures/every_numbering.fmd", *data);
}

TEST(NumberingsFixture, TheViewerBinaryIsWrittenByteForByteAsTheFixture) {
    FMDocument document;
    document.setPrototype(everyNumbering());
    const std::string path = scratchPath("every_numbering.fmv");
    Error error;
    ASSERT_TRUE(exportBinaryV2(document, path, nullptr, nullptr, &error, {})) << error.message();
    std::vector<uint8_t> bytes = readFileBytes(path);
    // The build number (after the magic and the format version) is the checkout's; the fixture holds 0.
    ASSERT_GE(bytes.size(), 18u);
    uint32_t build = 0;
    std::memcpy(&build, bytes.data() + 14, 4);
    EXPECT_EQ(build, viewerBinaryBuildNumber());
    std::memset(bytes.data() + 14, 0, 4);
    test::expectBytesAsFixture("tests/export/fixtures/every_numbering.fmv", bytes);
}

}  // namespace
}  // namespace fm
