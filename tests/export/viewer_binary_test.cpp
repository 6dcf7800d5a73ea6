// The viewer binary writer: container, layer records, tables, components, transitions, strings, drivers, cancel
// and the limits of the format, each file checked by the struct reader of tests/support.
#include <gtest/gtest.h>

#include <algorithm>

#include "export/ViewerBinary.h"
#include "export_support.h"
#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMColor.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLink.h"
#include "platform/foundation/Files.h"
#include "platform/net/URL.h"

namespace fm {
namespace {

using namespace fm::testing;
using nlohmann::json;

// The callback writes the given red into each pixel's first byte and the low byte of the pixel's x
// and y into the next two, so two images differ in content whenever their red value or size
// differs.
FMImagePtr solidImage(uint8_t red, int width, int height) {
    return pictureAsset(width, height,
                        [red](int x, int y, uint8_t* p) { p[0] = red, p[1] = uint8_t(x), p[2] = uint8_t(y); });
}

// The test pattern with its track header's matrix made a mirror (x' = -x): not a turn by a right angle.
std::string mirroredVideo() {
    const std::string path = scratchPath("mirror.mp4");
    std::vector<uint8_t> bytes = readFileBytes(videoFixture(false));
    const uint8_t tag[4] = {'t', 'k', 'h', 'd'};
    // Only the first "tkhd" tag in the file is patched, so the fixture is taken to hold a single
    // track header.
    auto at = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    // An empty path is returned when the tag is missing, and the test that plays this file then
    // gets no usable medium.
    if (at == bytes.end()) return {};
    const size_t box = size_t(at - bytes.begin()) + 4;  // version and flags follow the tag
    // Version 1 headers carry 64-bit times and duration (32 bytes after version and flags),
    // version 0 headers 32-bit ones (20 bytes); 16 more bytes of reserved fields, layer, group and
    // volume come before the matrix. For version 0 the matrix starts 40 bytes after the version
    // byte.
    const size_t matrix = box + 4 + (bytes[box] == 1 ? 32 : 20) + 16;
    const uint8_t minusOne[4] = {0xFF, 0xFF, 0x00, 0x00};  // -1.0 in 16.16, big-endian
    // Only the matrix's first element is overwritten; the rest of the file keeps its bytes.
    std::copy(minusOne, minusOne + 4, bytes.begin() + ptrdiff_t(matrix));
    writeFileBytes(path, bytes);
    return path;
}

TEST(ViewerBinary, OneScreenFileByteForByte) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<NamelessScreen>();
    screen->setSize({375, 667});
    screen->setBackgroundColor(makeFMColor(255, 255, 255, 255));
    prototype->addScreen(screen);
    ExportResult result = exportPrototype(prototype);
    ASSERT_TRUE(result.ok) << result.error.message();

    Bytes expected;
    // The expected file is built field by field in the writer's order, so adding, dropping or
    // reordering any field of the format fails this comparison.
    expected.u8(0x89).text("Fablemark").u32(8).u32(viewerBinaryBuildNumber());
    expected.u32(1);  // layers
    // The screen's centre (its position is its top-left corner), size, content offset, angle, scale, radius.
    for (float v : {187.5f, 333.5f, 375.f, 667.f, 0.f, 0.f, 0.f, 1.f, 0.f}) expected.f32(v);
    expected.u8(255).u8(255).u8(255).u8(255);  // background
    expected.f32(1).f32(0);                    // opacity, border width
    expected.u32(0);                           // border colour
    expected.f32(0).f32(0).f32(2);             // shadow radius (transparent shadow), offset
    expected.u32(0);                           // shadow colour
    // A screen records its own index as parent; the only screen here is index 0.
    expected.u32(0).u32(0).u32(0);             // behaviours, parent = itself
    expected.u8(4 | 8);                        // media running, plays repeatedly
    expected.u16(0).u16(0);                    // asset, name
    expected.f32(0).f32(1);                    // media time, volume
    expected.u32(0);                           // frozen mask
    expected.u8(0).u8(0);                      // animation tables
    expected.u32(0).u32(0).u32(0).u32(0);      // instances, component map, text layers, fonts
    expected.u16(0);                           // assets
    expected.u32(0);                           // transitions
    // The string table holds one entry even though the screen has no name, and the count 5
    // precedes its bytes.
    expected.u32(1).u32(5).text("dummy");      // strings
    expected.u32(0);                           // drivers
    // The whole file is compared, not just the parsed fields, so padding or byte order changes are
    // caught too.
    EXPECT_EQ(readFileBytes(result.path), expected.data);
    ASSERT_FALSE(result.file.is_null());
    // The parsed view of the same file must agree with the raw bytes checked above.
    EXPECT_EQ(result.file["layers"][0]["parent"], 0);
}

TEST(ViewerBinary, LayerRecordsAndMappings) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Home", CGSize{320, 480});
    prototype->addScreen(screen);
    // Behaviours: Static, Scroll, Page, Drag and an unknown value.
    const int64_t behaviors[] = {0, 1, 2, 3, 7};
    // Written value for each model behaviour above, in the same order: Scroll becomes 2, Page 4,
    // Drag 1, and the unknown 7 falls back to 0 like Static.
    const uint32_t written[] = {0, 2, 4, 1, 0};
    std::vector<FMLayerPtr> layers;
    for (int i = 0; i < 5; ++i) {
        // The first layer is named "dummy", the same text as the string table's first entry, to
        // show that it still gets an index of its own.
        auto layer = makeLayer(i == 0 ? "dummy" : "L" + std::to_string(i), {10.5, 20.25}, {30, 40});
        layer->setHorizontalBehavior(behaviors[i]);
        // The vertical axis takes the behaviours in reverse, so every value is checked on both
        // axes next to a different partner.
        layer->setVerticalBehavior(behaviors[4 - i]);
        screen->addSublayer(layer);
        layers.push_back(layer);
    }
    // Setting a radius of 9 does not survive a fully transparent shadow colour.
    layers[1]->setShadowColor(makeFMColor(0, 0, 0, 0));  // transparent: radius written as 0
    layers[1]->setShadowRadius(9);
    layers[2]->setShadowColor(makeFMColor(1, 2, 3, 4));
    layers[2]->setShadowRadius(9);
    layers[2]->setMasksToBounds(true);
    layers[2]->setForwardUnusedTouches(false);
    layers[2]->setMediaPaused(true);
    layers[2]->setPlayOnce(true);
    layers[3]->setBackgroundColor(makeFMColor(10, 20, 30, 40));
    layers[3]->setProperty(PropertyId::Opacity, true);
    // The child hangs under the fifth layer, which is file index 5 because the screen takes index
    // 0.
    layers[4]->addSublayer(makeLayer("Child"));
    // Animations: ease on Center X and Opacity (No Animation), springs on Center Y and on Fill Color, Anchor X.
    layers[0]->setAnimationInfo(makeInfo(AnimationType::EaseIn, 0.25, 0.5), PropertyId::CenterX);
    layers[0]->setAnimationInfo(makeInfo(AnimationType::NoAnimation, 0.1, 0.7), PropertyId::Opacity);
    auto spring = makeInfo(AnimationType::Spring, 0.05, 1);
    spring->setSpringConstant(200);
    spring->setSpringFriction(12);
    layers[0]->setAnimationInfo(spring, PropertyId::CenterY);
    layers[0]->setAnimationInfo(makeInfo(AnimationType::Spring, 0, 1), PropertyId::FillColor);
    layers[0]->setAnimationInfo(makeInfo(AnimationType::EaseOut, 0, 1), PropertyId::AnchorX);

    ExportResult result = exportPrototype(prototype);
    ASSERT_TRUE(result.ok) << result.error.message();
    const json& file = result.file;
    ASSERT_FALSE(file.is_null());
    // File indexes are the model's order flattened depth-first: screen 0, the five layers 1 to 5,
    // the child 6.
    ASSERT_EQ(file["layers"].size(), 7u);  // screen, five layers, the child
    for (int i = 0; i < 5; ++i) {
        // Model layer i sits at file index i + 1, behind the screen.
        const json& l = file["layers"][size_t(i + 1)];
        EXPECT_EQ(l["horizontal"], written[i]) << i;
        EXPECT_EQ(l["vertical"], written[4 - i]) << i;
        EXPECT_EQ(l["parent"], 0);
        EXPECT_EQ(l["x"], 10.5);
        EXPECT_EQ(l["y"], 20.25);
    }
    EXPECT_EQ(file["layers"][6]["parent"], 5);
    // A layer really named "dummy" has a string of its own; index 0 stays "no string".
    EXPECT_NE(file["layers"][1]["name"], 0);
    // The name must be read through the table rather than assumed to be 0, which would read as no
    // name.
    EXPECT_EQ(stringAt(file, file["layers"][1]["name"]), "dummy");
    EXPECT_EQ(file["strings"][0], "dummy");
    EXPECT_EQ(file["layers"][2]["shadow_radius"], 0.0);
    EXPECT_EQ(file["layers"][3]["shadow_radius"], 9.0);
    EXPECT_EQ(file["layers"][3]["shadow_color"], json({1, 2, 3, 4}));
    // layers[2] is file index 3: clipping and not forwarding touches set bits 1 and 2, while
    // pausing and playing once clear the 4 and 8 that every default layer has.
    EXPECT_EQ(file["layers"][3]["flags"], 1 | 2);
    EXPECT_EQ(file["layers"][2]["flags"], 4 | 8);
    EXPECT_EQ(file["layers"][4]["background"], json({10, 20, 30, 40}));
    EXPECT_EQ(file["layers"][4]["frozen"], 1u << 8);  // Opacity is runtime property 8

    const json& animated = file["layers"][1];
    // Center X (runtime 0) and Opacity (runtime 8) go to the ease table, the latter even with No
    // Animation; Anchor X is dropped.
    ASSERT_EQ(animated["ease"].size(), 2u);  // Anchor X has no runtime slot
    EXPECT_EQ(animated["ease"][0]["property"], 0);
    EXPECT_FLOAT_EQ(animated["ease"][0]["delay"].get<float>(), 0.25f);
    EXPECT_FLOAT_EQ(animated["ease"][0]["duration"].get<float>(), 0.5f);
    // The written control points must equal the model's curve for Ease In, not a copy kept by the
    // writer.
    const FMControlPoints easeIn = controlPointsForAnimationType(AnimationType::EaseIn);
    EXPECT_EQ(animated["ease"][0]["c1x"].get<float>(), easeIn.c1x);
    EXPECT_EQ(animated["ease"][0]["c2y"].get<float>(), easeIn.c2y);
    EXPECT_EQ(animated["ease"][1]["property"], 8);
    // No Animation keeps its entry but its 0.7 duration is written as 0.
    EXPECT_EQ(animated["ease"][1]["duration"], 0.0);  // "No Animation"
    // Of the two springs only Center Y (runtime 1) is kept; the one on Fill Color is not written.
    ASSERT_EQ(animated["spring"].size(), 1u);         // no spring on a colour
    EXPECT_EQ(animated["spring"][0]["property"], 1);
    EXPECT_FLOAT_EQ(animated["spring"][0]["constant"].get<float>(), 200.f);
    EXPECT_FLOAT_EQ(animated["spring"][0]["friction"].get<float>(), 12.f);
    EXPECT_FLOAT_EQ(animated["spring"][0]["delay"].get<float>(), 0.05f);

    ASSERT_FALSE(result.progress.empty());
    // The first progress report is the layer step at fraction 0.
    EXPECT_EQ(result.progress.front(), std::make_pair(std::string("Exporting layers"), 0.0));
}

TEST(ViewerBinary, AnimationTablesStopAtTheirLimit) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    prototype->addScreen(screen);
    auto layer = makeLayer("A");
    for (int64_t id : {PropertyId::CenterX, PropertyId::CenterY, PropertyId::Angle, PropertyId::Width})
        layer->setAnimationInfo(makeInfo(AnimationType::Linear, 0, 1), id);
    for (int64_t id : {PropertyId::Height, PropertyId::Opacity, PropertyId::Scale})
        layer->setAnimationInfo(makeInfo(AnimationType::Spring, 0, 1), id);
    screen->addSublayer(layer);
    ViewerBinaryOptions options;
    // With a limit of 2, four ease and three spring animations must each be cut to two entries
    // without failing the export.
    options.limits.maxAnimationsPerTable = 2;
    ExportResult result = exportPrototype(prototype, options);
    ASSERT_TRUE(result.ok);
    ASSERT_FALSE(result.file.is_null());
    const json& l = result.file["layers"][1];
    ASSERT_EQ(l["ease"].size(), 2u);
    EXPECT_EQ(l["ease"][0]["property"], 0);  // in the order of the property ids: Center X, Center Y
    EXPECT_EQ(l["ease"][1]["property"], 1);
    ASSERT_EQ(l["spring"].size(), 2u);
    // The kept springs are Scale (runtime 4) then Height (runtime 3), so Opacity is the one
    // dropped; table order follows the model's property ids, not the runtime numbers.
    EXPECT_EQ(l["spring"][0]["property"], 4);  // Scale
    EXPECT_EQ(l["spring"][1]["property"], 3);  // Height
}

TEST(ViewerBinary, ComponentsAreWrittenOnceAfterTheirFirstInstance) {
    auto prototype = std::make_shared<FMPrototype>();
    auto component = std::make_shared<FMPrototype>();
    auto on = std::make_shared<FMScreen>("On", CGSize{80, 40});
    auto off = std::make_shared<FMScreen>("Off", CGSize{80, 40});
    on->addSublayer(makeLayer("Knob"));
    component->addScreen(on);
    component->addScreen(off);
    appendTransition(component, makeEvent(EventType::Tap, on->sublayers()[0], off));
    prototype->addComponent(component);
    auto screen = std::make_shared<FMScreen>("Main", CGSize{320, 480});
    prototype->addScreen(screen);
    // Both instances point at the component's first screen, so the component's layers must still
    // be written only once.
    auto first = on->createComponentInstance();
    auto second = on->createComponentInstance();
    screen->addSublayer(first);
    screen->addSublayer(makeLayer("Between"));
    screen->addSublayer(second);

    ExportResult result = exportPrototype(prototype);
    ASSERT_TRUE(result.ok) << result.error.message();
    const json& file = result.file;
    ASSERT_FALSE(file.is_null());
    // Main, first instance, the component's screens right after it (On, Knob, Off), Between, second instance.
    std::vector<std::string> names;
    for (const json& l : file["layers"]) names.push_back(l["name"] == 0 ? "" : stringAt(file, l["name"]));
    // Instances are named "Layer"; the component's screens and their sublayers follow right after
    // the first instance and before the next layer of Main.
    EXPECT_EQ(names, (std::vector<std::string>{"Main", "Layer", "On", "Knob", "Off", "Between", "Layer"}));
    EXPECT_EQ(file["layers"][3]["parent"], 2);
    EXPECT_EQ(file["layers"][2]["parent"], 2);  // a screen is its own parent
    // Each pair is an instance's file index and the file index of the component screen it shows:
    // both instances map to On at 2.
    EXPECT_EQ(file["instances"], json({{1, 2}, {6, 2}}));
    // The component's two screens, On at 2 and Off at 4, are each paired with 1.
    EXPECT_EQ(file["component_map"], json({{2, 1}, {4, 1}}));
    // The component's transition is written once, not once per instance, and uses the file indexes
    // of Knob (3) and Off (4).
    ASSERT_EQ(file["transitions"].size(), 1u);  // the component's own transition
    EXPECT_EQ(file["transitions"][0]["source"], 3);
    EXPECT_EQ(file["transitions"][0]["destination"], 4);
}

TEST(ViewerBinary, TransitionsMapTypesAndSkipWhatTheViewerCannotUse) {
    auto prototype = std::make_shared<FMPrototype>();
    auto a = std::make_shared<FMScreen>("A", CGSize{100, 100});
    auto b = std::make_shared<FMScreen>("B", CGSize{100, 100});
    prototype->addScreen(a);
    prototype->addScreen(b);
    auto button = makeLayer("Button");
    a->addSublayer(button);
    // Each pair is a model event type and the type the file must carry; model types 2, 5 and 15
    // have no written type and are appended below as skipped.
    const std::pair<int64_t, int> mapped[] = {{0, 1}, {1, 2},  {3, 3},   {4, 4},   {6, 6},   {7, 7},  {8, 5},
                                              {9, 8}, {10, 9}, {11, 10}, {12, 11}, {13, 12}, {14, 13}};
    for (auto [type, _] : mapped) appendTransition(prototype, makeEvent(type, button, b));
    appendTransition(prototype, makeEvent(5, button, b));                           // skipping 1
    appendTransition(prototype, makeEvent(2, button, b));                           // skipping 1
    appendTransition(prototype, makeEvent(15, button, b));                          // skipping 1
    // The number printed after "skipping" tells why an event was dropped; each call below states
    // the expected line, in order.
    appendTransition(prototype, makeEvent(0, nullptr, nullptr, std::string("t")));  // skipping 4
    appendTransition(prototype, makeEvent(0, button, nullptr));                     // skipping 2
    appendTransition(prototype, makeEvent(0, nullptr, b));                          // skipping 5
    // With a trigger name a missing source is allowed and written as layer 0; a missing
    // destination is allowed when the event sends a name.
    appendTransition(prototype, makeEvent(14, nullptr, b, std::string("go"), std::string("dummy")));
    appendTransition(prototype, makeEvent(14, button, nullptr, std::nullopt, std::string("out")));
    // A layer that is in no screen of the prototype would otherwise read as layer 0.
    appendTransition(prototype, makeEvent(0, makeLayer("Elsewhere"), b));

    ::testing::internal::CaptureStdout();
    ExportResult result = exportPrototype(prototype);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok) << result.error.message();
    // Stdout is captured so the skip lines can be compared exactly, in the order the events were
    // appended.
    EXPECT_EQ(printed, "skipping 1\nskipping 1\nskipping 1\nskipping 4\nskipping 2\nskipping 5\n");
    const json& file = result.file;
    ASSERT_FALSE(file.is_null());
    const json& t = file["transitions"];
    // 13 mapped transitions plus the two named ones; the nine other appended events are not
    // written.
    ASSERT_EQ(t.size(), std::size(mapped) + 2);
    for (size_t i = 0; i < std::size(mapped); ++i) {
        EXPECT_EQ(t[i]["type"], mapped[i].second) << mapped[i].first;
        // Layer indexes follow the flattened order: A 0, Button 1, B 2.
        EXPECT_EQ(t[i]["source"], 1);  // layers: A, Button, B
        EXPECT_EQ(t[i]["destination"], 2);
        // A transition without a trigger name writes string index 0.
        EXPECT_EQ(t[i]["trigger"], 0);
    }
    const json& in = t[std::size(mapped)];
    EXPECT_EQ(in["source"], 0);
    EXPECT_EQ(stringAt(file, in["trigger"]), "go");
    EXPECT_EQ(stringAt(file, in["sent"]), "dummy");
    // A sent name equal to the table's first entry still gets its own non-zero index.
    EXPECT_NE(in["sent"], 0);
    const json& out = t[std::size(mapped) + 1];
    EXPECT_EQ(out["destination"], 0);
    EXPECT_EQ(stringAt(file, out["sent"]), "out");
    // Progress counts the transitions written so far over all of them.
    std::vector<double> fractions;
    for (auto& [message, fraction] : result.progress)
        if (message == "Exporting transitions") fractions.push_back(fraction);
    // A fraction is reported for every appended event, skipped or not: 13 + 9 = 22.
    ASSERT_EQ(fractions.size(), std::size(mapped) + 9);
    // The fraction is the number written so far over the total, so the second report is 1 / 22.
    EXPECT_EQ(fractions[1], 1.0 / double(fractions.size()));
}

TEST(ViewerBinary, DriversWriteColoursAsColoursAndSkipWhatHasNoSlot) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    prototype->addScreen(screen);
    auto scroller = makeLayer("Scroller");
    auto target = makeLayer("Target");
    screen->addSublayer(scroller);
    screen->addSublayer(target);
    const FMColor red = makeFMColor(255, 0, 0, 255), half = makeFMColor(10, 20, 30, 128);
    // Each link is inserted at the next index, so the screen keeps the order in which the links
    // are created here.
    screen->insertObjectInLinksAtIndex(makeLink(scroller, PropertyId::ScrollY, target, PropertyId::FillColor,
                                                {{0, packedValueFromFMColor(red)},
                                                 {100, packedValueFromFMColor(half)}}),
                                       0);
    screen->insertObjectInLinksAtIndex(
        makeLink(scroller, PropertyId::ScrollY, target, PropertyId::Opacity, {{0, 1}, {50, 0.25}}), 1);
    // Anchor X has no runtime slot, so this link is not written.
    screen->insertObjectInLinksAtIndex(makeLink(scroller, PropertyId::ScrollY, target, PropertyId::AnchorX, {{0, 1}}),
                                       2);
    // A link with no keyframes is not written either; three of the five links remain.
    screen->insertObjectInLinksAtIndex(makeLink(scroller, PropertyId::ScrollY, target, PropertyId::Angle, {}), 3);
    screen->insertObjectInLinksAtIndex(makeLink(scroller, PropertyId::ScrollY, target, PropertyId::ShadowColor,
                                                {{5, packedValueFromFMColor(half)}}),
                                       4);
    ExportResult result = exportPrototype(prototype);
    ASSERT_TRUE(result.ok) << result.error.message();
    const json& d = result.file["drivers"];
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]["input"], 1);
    // Scroll Y is runtime property 7 and Fill Color 9; the layer indexes are Scroller 1 and Target
    // 2.
    EXPECT_EQ(d[0]["input_property"], 7);
    EXPECT_EQ(d[0]["output"], 2);
    EXPECT_EQ(d[0]["output_property"], 9);
    // Packed colour values come back as four channel bytes, while plain values stay numbers.
    EXPECT_EQ(d[0]["keyframes"], json({{0.0, {255, 0, 0, 255}}, {100.0, {10, 20, 30, 128}}}));
    EXPECT_EQ(d[1]["output_property"], 8);
    EXPECT_EQ(d[1]["keyframes"], json({{0.0, 1.0}, {50.0, 0.25}}));
    EXPECT_EQ(d[2]["output_property"], 14);
    EXPECT_EQ(d[2]["keyframes"], json({{5.0, {10, 20, 30, 128}}}));
}

TEST(ViewerBinary, LineBreaksAreNormalised) {
    const std::pair<std::string, std::string> cases[] = {
        {"word\r\nnext", "word\nnext"},    // CR LF after a word character
        {"end.\r\nnext", "end.\n\nnext"},  // after a non-word character only the CR goes
        {"\r\nstart", "\n\nstart"},        // at the start there is no word before it
        {"a\rb", "a\nb"},                  // lone CR
        {"a\x0B"
         "b\x0C"
         "c",
         "a\nb\nc"},  // vertical tab, form feed
        {"a\xC2\x85"
         "b",
         "a\nb"},                        // U+0085 before a word character
        {"a\xC2\x85.", "a\xC2\x85."},    // ... but not before another
        {"\xC3\xA9\r\n", "\xC3\xA9\n"},  // letters beyond ASCII are word characters
        {"_\r\n", "_\n"},                // so is connector punctuation
        {"x\n\ny", "x\n\ny"},            // line feeds stay
    };
    // The function is first checked on its own; the export below must apply the same rule to a
    // text layer's string.
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizeLineBreaks(in), out) << in;

    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    prototype->addScreen(screen);
    auto text = FMLayer::textLayer();
    text->setFontFamily(std::string("DejaVu Sans"));
    // Traced: "o" is a word character so the first CR LF becomes one line feed, "." is not so the
    // second yields two, and the vertical tab becomes a line feed.
    text->setText(std::string("Hello\r\nWorld.\r\nEnd\x0B"));
    screen->addSublayer(text);
    ExportResult result = exportPrototype(prototype);
    ASSERT_TRUE(result.ok) << result.error.message();
    const json& t = result.file["text_layers"];
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(stringAt(result.file, t[0]["text"]), "Hello\nWorld.\n\nEnd\n");
    EXPECT_EQ(t[0]["layer"], 1);
    // A text layer with no size or alignment set is written with 17 and 0.
    EXPECT_EQ(t[0]["font_size"], 17.0);
    EXPECT_EQ(t[0]["alignment"], 0);
    // The family name is written without its space.
    EXPECT_EQ(result.file["fonts"][0]["name"], "DejaVuSans");
}

// A document that passes every check point: a picture, a sound that is copied, a transition and a driver.
FMPrototypePtr everyCheckpointPrototype() {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    auto other = std::make_shared<FMScreen>("T", CGSize{100, 100});
    prototype->addScreen(screen);
    prototype->addScreen(other);
    screen->addSublayer(FMLayer::layerWithImage(solidImage(200, 20, 20)));
    // The sound comes from an encoded fixture; the export has to copy its bytes into the file,
    // which reaches the media checkpoints.
    auto sound = FMImage::imageWithURL(audioFixture("quiet.m4a", {"-c:a", "aac", "-b:a", "64k"}));
    auto player = makeLayer("Player");
    player->setImage(sound);
    screen->addSublayer(player);
    appendTransition(prototype, makeEvent(0, player, other));
    // A driver from the player to itself is enough to reach the driver checkpoint.
    screen->insertObjectInLinksAtIndex(makeLink(player, PropertyId::CenterX, player, PropertyId::Opacity, {{0, 1}}), 0);
    return prototype;
}

TEST(ViewerBinary, CancelAtEachCheckpointLeavesNoFile) {
    auto prototype = everyCheckpointPrototype();
    // A plain export must succeed first, so each failure below can only come from cancelling.
    ASSERT_TRUE(exportPrototype(prototype).ok);
    for (ExportCheckpoint point :
         {ExportCheckpoint::AfterLayerEaseTable, ExportCheckpoint::BeforeAsset, ExportCheckpoint::AfterAssetMedia,
          ExportCheckpoint::AfterTransitions, ExportCheckpoint::AfterStrings, ExportCheckpoint::AfterDrivers}) {
        SCOPED_TRACE(int(point));
        std::atomic<bool> cancel{false};
        std::vector<ExportCheckpoint> seen;
        ViewerBinaryOptions options;
        // The callback raises the cancel flag at the chosen point; the writer has to test the flag
        // right after that checkpoint.
        options.checkpoint = [&](ExportCheckpoint p) {
            seen.push_back(p);
            if (p == point) cancel = true;
        };
        ExportResult result = exportPrototype(prototype, options, &cancel);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error.domain, errors::kCocoaDomain);
        EXPECT_EQ(result.error.code, 3072);
        // A cancelled export must delete the partly written file.
        EXPECT_FALSE(fileExists(result.path));
        ASSERT_FALSE(seen.empty());
        // The last checkpoint seen must be the chosen one, so no later step ran after cancelling.
        EXPECT_EQ(seen.back(), point);  // it stopped at that very point
    }
}

TEST(ViewerBinary, EachLimitOfTheFormatFailsCleanly) {
    struct Case {
        const char* name;
        std::function<FMPrototypePtr()> make;
        std::function<void(ViewerBinaryLimits&)> limit;
        const char* reason;  // part of the failure reason
    };
    auto withLayers = [](std::vector<FMLayerPtr> layers) {
        auto prototype = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
        prototype->addScreen(screen);
        for (auto& l : layers) screen->addSublayer(l);
        return prototype;
    };
    auto textIn = [](const std::string& family, const std::string& text) {
        auto layer = FMLayer::textLayer();
        layer->setFontFamily(family);
        layer->setText(text);
        return layer;
    };
    const Case cases[] = {
        {"assets",
         [&] {
             // Two images with different content, so they count as two assets against a limit of
             // 1.
             return withLayers(
                 {FMLayer::layerWithImage(solidImage(1, 4, 4)), FMLayer::layerWithImage(solidImage(2, 4, 4))});
         },
         [](ViewerBinaryLimits& l) { l.maxAssets = 1; }, "more than 1 pictures"},
        {"strings",
         [&] {
             // The layer names and the screen name all add strings, pushing the table past an
             // index of 2.
             return withLayers({makeLayer("one"), makeLayer("two")});
         },
         [](ViewerBinaryLimits& l) { l.maxStringIndex = 2; }, "more than 2 different texts"},
        {"components",
         [&] {
             auto prototype = withLayers({});
             for (int i = 0; i < 2; ++i) {
                 auto component = std::make_shared<FMPrototype>();
                 auto state = std::make_shared<FMScreen>("State", CGSize{10, 10});
                 component->addScreen(state);
                 prototype->addComponent(component);
                 // Each loop adds a separate component with an instance on the screen, giving two
                 // components.
                 prototype->screens()[0]->addSublayer(state->createComponentInstance());
             }
             return prototype;
         },
         [](ViewerBinaryLimits& l) { l.maxComponents = 1; }, "more than 1 components"},
        {"fonts",
         [&] {
             return withLayers({textIn("DejaVu Sans", "a"), textIn("DejaVu Serif", "b")});
         },
         [](ViewerBinaryLimits& l) { l.maxFontIndex = 0; }, "more than 1 fonts"},
        {"fallback fonts", [&] { return withLayers({textIn("DejaVu Sans", "a\xE2\x9D\xA4\xEF\xB8\x8F")}); },
         [](ViewerBinaryLimits& l) { l.maxFontIndex = 0; }, "more than 1 fonts"},
        {"ligature", [&] { return withLayers({textIn("DejaVu Sans", "fi")}); },
         [](ViewerBinaryLimits& l) { l.maxLigatureCodePoints = 1; }, "stands for 2 characters"},
        {"picture bytes", [&] { return withLayers({FMLayer::layerWithImage(solidImage(3, 64, 64))}); },
         [](ViewerBinaryLimits& l) { l.maxBlobBytes = 100; }, "larger than the 100 bytes"},
        {"media bytes",
         [&] {
             auto player = makeLayer("Player");
             player->setImage(FMImage::imageWithURL(audioFixture("quiet.m4a", {"-c:a", "aac", "-b:a", "64k"})));
             return withLayers({player});
         },
         [](ViewerBinaryLimits& l) { l.maxBlobBytes = 1000; }, "larger than the 1000 bytes"},
        {"parent",
         [&] {
             // The static keeps the stand-alone layer alive while the case runs; it belongs to no
             // screen, so the orphan's parent has no file index.
             static const FMLayerPtr gone = makeLayer("Gone");
             auto child = makeLayer("Orphan");
             auto prototype = withLayers({child});
             // The parent is changed after the layer is added, so the screen still lists the
             // orphan.
             child->setSuperPicture(gone);
             return prototype;
         },
         [](ViewerBinaryLimits&) {}, "parent of the layer “Orphan”"},
        {"turn",
         [&] {
             auto player = makeLayer("Player");
             player->setImage(FMImage::imageWithURL(mirroredVideo()));
             return withLayers({player});
         },
         [](ViewerBinaryLimits&) {}, "other than a right angle"},
        {"unreadable medium",
         [&] {
             // The medium is copied to a scratch path so deleting it below leaves the shared
             // fixture in place.
             auto copy = scratchPath("gone.m4a");
             files::copyItem(audioFixture("gone.m4a", {"-c:a", "aac", "-b:a", "48k"}), copy);
             auto player = makeLayer("Player");
             auto media = FMImage::imageWithURL(copy);
             ::unlink(URL::filePathOf(media->mediaURL()).c_str());
             player->setImage(media);
             return withLayers({player});
         },
         [](ViewerBinaryLimits&) {}, "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerBinaryOptions options;
        // The limit is set before the prototype is built, and the export runs with the changed
        // limits.
        c.limit(options.limits);
        ExportResult result = exportPrototype(c.make(), options);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error.domain, errors::kFablemarkDomain);
        EXPECT_EQ(result.error.code, -2);
        EXPECT_NE(result.error.failureReason.find(c.reason), std::string::npos) << result.error.failureReason;
        // A failure on a format limit, like cancelling, leaves no file at the output path.
        EXPECT_FALSE(fileExists(result.path));
    }
}

TEST(ViewerBinary, AnOutputThatCannotBeOpenedFails) {
    FMDocument document;
    document.setPrototype(everyCheckpointPrototype());
    Error error;
    // The output lies under folders that do not exist, so opening it fails before anything is
    // written.
    EXPECT_FALSE(exportBinaryV2(document, mediaFixtureDir() + "/no/such/folder/file", nullptr, nullptr, &error));
    // An open failure is reported in the POSIX domain, not in the domains used for limits or
    // cancelling.
    EXPECT_EQ(error.domain, errors::kPOSIXDomain);
}

}  // namespace
}  // namespace fm
