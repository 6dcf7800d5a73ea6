// The layer editing helpers: handles, resizing about a fixed point, ancestry, neighbours, and media assets made
// from pasteboard items.
#include <gtest/gtest.h>

#include <cmath>

#include "editing/LayerEditing.h"
#include "editing/edit_harness.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaFileType.h"
#include "platform/net/URL.h"
#include "platform/ui/Pasteboard.h"
#include "support/media_fixtures.h"

namespace fm::testing {
namespace {

using LayerEditingTest = EditTest;

// Compares both coordinates within a tolerance, 1e-9 by default, because points here pass through
// rotations, scales and their inverses and rarely come back bit for bit.
void expectNear(CGPoint a, CGPoint b, double tolerance = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
}

// Each row pairs a normalized position with the handle expected for it; rows well outside the unit
// square, such as (5, 0.5) or (-2, 3), must land on the nearest edge or corner handle, (5, 0.5) on
// (1, 0.5).
TEST_F(LayerEditingTest, NearestHandle) {
    // A 100 x 100 layer, and the same layer turned and scaled inside a turned parent: the handle depends only
    // on the point's normalized position.
    auto plain = makeLayer("Plain", {150, 150}, {100, 100});
    d.settings->addSublayer(plain);
    auto turned = makeLayer("Turned", {60, 40}, {100, 100});
    // Angle, scale, an off-centre anchor and a content offset together make every part of the
    // layer-to-world conversion matter for this layer.
    turned->setAngle(-40);
    turned->setScale(0.5);
    turned->setAnchorPoint({0.2, 0.9});
    turned->setContentOffset({7, -3});
    d.icon->addSublayer(turned);

    struct Row {
        CGPoint normalized, handle;
        bool exactOnly;  // needs the exact point (the turned layer's conversion rounds)
    };
    const Row rows[] = {
        {{0.9, 0.6}, {1, 0.5}, false},  {{0.9, 0.85}, {1, 1}, false},  {{0.2, 0.95}, {0, 1}, false},
        {{0.5, 0.5}, {0.5, 1}, true},   {{0.1, 0.1}, {0, 0}, false},   {{0.3, 0.05}, {0.5, 0}, false},
        {{5, 0.5}, {1, 0.5}, false},    {{0.5, -3}, {0.5, 0}, false},  {{-2, 3}, {0, 1}, false},
        {{0.75, 0.5}, {1, 0.5}, false}, {{0.5, 0.7}, {0.5, 1}, false},
    };
    for (const auto& layer : {plain, turned}) {
        for (const auto& row : rows) {
            if (row.exactOnly && layer != plain) continue;
            SCOPED_TRACE(*layer->name() + " at " + std::to_string(row.normalized.x) + ", " +
                         std::to_string(row.normalized.y));
            // Passing nullptr converts to world coordinates, the space that both
            // normalizedPositionForLocation and nearestHandleToLocation take their location in.
            CGPoint world = layer->convertNormalizedPosition(row.normalized, nullptr);
            // The round trip checks that normalizedPositionForLocation inverts the conversion,
            // also for points outside 0 to 1, before the handle is judged from the same world
            // point.
            expectNear(normalizedPositionForLocation(*layer, world), row.normalized);
            CGPoint handle = nearestHandleToLocation(*layer, world);
            // Handles are exact values of 0, 0.5 or 1, so they are compared without tolerance.
            EXPECT_EQ(handle.x, row.handle.x);
            EXPECT_EQ(handle.y, row.handle.y);
        }
    }

    // A layer without width or height has no normalized position; the centre stands for it.
    auto flat = makeLayer("Flat", {10, 10}, {0, 0});
    d.settings->addSublayer(flat);
    CGPoint handle = nearestHandleToLocation(*flat, flat->convertNormalizedPosition({0, 0}, nullptr));
    EXPECT_EQ(handle.x, 0.5);
    EXPECT_EQ(handle.y, 0.5);
    // Zero width but a height of 40: a point far to the right, at y 29, must still give a handle
    // with no NaN coordinate, such as a division by the zero width could produce.
    auto line = makeLayer("Line", {10, 10}, {0, 40});
    d.settings->addSublayer(line);
    handle = nearestHandleToLocation(*line, {1000 + 10, 29});
    EXPECT_FALSE(std::isnan(handle.x) || std::isnan(handle.y));
}

// The child's shift is the origin times the growth of (20, 10): origin (1, 1) gives (20, 10),
// (0.5, 0.5) gives (10, 5), and (0, 0) gives none.
TEST_F(LayerEditingTest, ResizingKeepsTheOriginAndTheSublayersInPlace) {
    struct Row {
        CGPoint origin;
        CGPoint sublayerShift;  // in the layer's own space, growing 100 x 100 to 120 x 110
    };
    const Row rows[] = {
        {{1, 1}, {20, 10}}, {{0, 0}, {0, 0}}, {{0.5, 0.5}, {10, 5}}, {{1, 0}, {20, 0}}, {{0, 1}, {0, 10}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.origin.x) + ", " + std::to_string(row.origin.y));
        // Each origin runs unturned and turned by 33 degrees, both at scale 1.5, so the fixed
        // point must hold through rotation and scaling, not just when axis-aligned.
        for (double angle : {0.0, 33.0}) {
            auto layer = makeLayer("Box", {200, 200}, {100, 100});
            layer->setAngle(angle);
            layer->setScale(1.5);
            auto child = makeLayer("Child", {30, 40}, {10, 10});
            layer->addSublayer(child);
            d.settings->addSublayer(layer);
            // Both reference points are taken before the resize: the origin in the parent's space
            // and the child's world position.
            CGPoint fixed = layer->convertNormalizedPositionToParent(row.origin);
            CGPoint childOnCanvas = child->positionInWorld();
            setSizeWithOrigin(layer, {120, 110}, row.origin);
            EXPECT_EQ(layer->width(), 120);
            EXPECT_EQ(layer->height(), 110);
            expectNear(layer->convertNormalizedPositionToParent(row.origin), fixed);
            // The child's own position moves by the shift, which cancels the moved origin, so its
            // world position stays where it was.
            expectNear(child->position(), {30 + row.sublayerShift.x, 40 + row.sublayerShift.y});
            expectNear(child->positionInWorld(), childOnCanvas);
        }
    }

    // A component screen holds its instances at the same normalized point.
    CGPoint fixed = d.button->convertNormalizedPositionToParent({1, 1});
    setSizeWithOrigin(d.off, {80, 50}, {1, 1});
    EXPECT_EQ(d.button->width(), 80);
    expectNear(d.button->convertNormalizedPositionToParent({1, 1}), fixed);
}

TEST_F(LayerEditingTest, LockingOriginsAroundAChange) {
    // lockOrigin records where the normalized point (1, 0) sits in the parent, runs the block, and
    // puts the layer back so that point is unchanged, here after a turn to 75 degrees and halving
    // the scale.
    CGPoint corner = d.card->convertNormalizedPositionToParent({1, 0});
    lockOrigin(d.card, {1, 0}, [&] {
        d.card->setAngle(75);
        d.card->setScale(0.5);
    });
    expectNear(d.card->convertNormalizedPositionToParent({1, 0}), corner);

    int runs = 0;
    lockOriginsOfLayers({}, [&] { ++runs; }, {0, 0});
    EXPECT_EQ(runs, 0) << "no layers: the block does not run";
    // Both layers' (0, 0) corners are recorded before the single run of the block and each is
    // restored afterwards, even though the block resizes them differently.
    CGPoint a = d.knob->convertNormalizedPositionToParent({0, 0}),
            b = d.badge->convertNormalizedPositionToParent({0, 0});
    lockOriginsOfLayers({d.knob, d.badge},
                        [&] {
                            ++runs;
                            d.knob->setSize({50, 50});
                            d.badge->setSize({5, 5});
                        },
                        {0, 0});
    EXPECT_EQ(runs, 1);
    expectNear(d.knob->convertNormalizedPositionToParent({0, 0}), a);
    expectNear(d.badge->convertNormalizedPositionToParent({0, 0}), b);
}

TEST_F(LayerEditingTest, AncestryNeighboursAndNearness) {
    // A layer counts as its own descendant, and the check also walks up through ancestors, so
    // Title lies under the Home screen.
    EXPECT_TRUE(isDesendentOfLayer(*d.title, d.title.get()));
    EXPECT_TRUE(isDesendentOfLayer(*d.title, d.home.get()));
    EXPECT_FALSE(isDesendentOfLayer(*d.header, d.title.get()));
    EXPECT_FALSE(isDesendentOfLayer(*d.title, d.badge.get()));
    // A null ancestor gives false rather than a match.
    EXPECT_FALSE(isDesendentOfLayer(*d.title, nullptr));

    // The Home screen has no neighbours; Card's neighbours come back in exactly the listed order.
    EXPECT_TRUE(neighbors(*d.home).empty());
    EXPECT_EQ(neighbors(*d.row), (FMLayerList{d.panel}));
    EXPECT_EQ(neighbors(*d.card), (FMLayerList{d.header, d.slider, d.knob, d.button, d.home}));

    // The expected values follow from subtracting anchor times size from the position: 200 - 0.25
    // x 100 = 175 and 300 - 0.75 x 60 = 255.
    CGPoint p = untransformedPosition(*d.card);  // position (200, 300), anchor (0.25, 0.75), 100 x 60
    EXPECT_EQ(p.x, 175);
    EXPECT_EQ(p.y, 255);

    // An empty candidate list gives no layer.
    EXPECT_EQ(layerNearLocation({}, {0, 0}), nullptr);
    // At (100, 525) the slider and the knob are equally near, so the list order decides; at y 526,
    // one point lower, the knob is nearer whatever the order.
    EXPECT_EQ(layerNearLocation({d.slider, d.knob}, {100, 525}), d.slider) << "a tie goes to the first";
    EXPECT_EQ(layerNearLocation({d.knob, d.slider}, {100, 525}), d.knob);
    EXPECT_EQ(layerNearLocation({d.slider, d.knob}, {100, 526}), d.knob);
    EXPECT_EQ(layerNearLocation({d.back, d.knob}, {530, 30}), d.back) << "canvas coordinates";

    EXPECT_TRUE(isUserPositionable(*d.card));
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.removeObjectForKey("movable_artboards");
    // Home, a screen, is positionable only while the "movable_artboards" default is true; with the
    // key removed it is not.
    EXPECT_FALSE(isUserPositionable(*d.home));
    defaults.setBool(true, "movable_artboards");
    EXPECT_TRUE(isUserPositionable(*d.home));
    // The key is removed again so the setting does not carry over into later tests in the same
    // process.
    defaults.removeObjectForKey("movable_artboards");
}

// Builds a pasteboard item by storing each (type, bytes) pair in turn.
PasteboardItem itemWith(std::initializer_list<std::pair<std::string, std::vector<uint8_t>>> entries) {
    PasteboardItem item;
    for (const auto& [type, data] : entries) item.setData(type, data);
    return item;
}

// The string's bytes without a terminating zero, as pasteboard data for a URL or text.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST_F(LayerEditingTest, MediaFromPasteboardItems) {
    std::string png = stillFixture("paste.png");
    std::string jpeg = stillFixture("paste.jpg", "32x16");
    std::string wav = audioFixture("paste.wav");
    // Stops the test early if any fixture path is empty, since every later check depends on these
    // files.
    ASSERT_FALSE(png.empty() || jpeg.empty() || wav.empty());
    std::string pngURL = URL::fileURLWithPath(png);

    // A file URL comes first, also over image data on the same item.
    auto item = itemWith({{"public.jpeg", readFileBytes(jpeg)}, {kPasteboardTypeFileURL, bytesOf(pngURL)}});
    EXPECT_EQ(fileURLFromPasteboardItem(item), pngURL);
    FMImagePtr image = imageWithPasteboardItem(item);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelSize(), (CGSize{64, 48}));

    // Image data of any image type.
    image = imageWithPasteboardItem(itemWith({{"public.jpeg", readFileBytes(jpeg)}}));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelSize(), (CGSize{32, 16}));
    EXPECT_FALSE(image->isVideoOrAudio());

    // Audio data becomes an audio asset; the file written for it is gone afterwards.
    auto before = files::contentsOfDirectory(files::temporaryDirectory()).value_or(std::vector<std::string>{});
    image = imageWithPasteboardItem(itemWith({{typeIdentifierForExtension("wav"), readFileBytes(wav)}}));
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isVideoOrAudio());
    // (The asset keeps a copy of its own, "<identifier>_<that file's name>".)
    auto after = files::contentsOfDirectory(files::temporaryDirectory()).value_or(std::vector<std::string>{});
    for (const auto& name : after) {
        bool isNew = std::find(before.begin(), before.end(), name) == before.end();
        // Each new entry whose name, from offset 37 on, begins with "audio." fails the check, and
        // the message names it.
        EXPECT_FALSE(isNew && name.size() > 37 && name.compare(37, 6, "audio.") == 0) << name;
    }

    // Nothing usable: no asset.
    EXPECT_FALSE(fileURLFromPasteboardItem(itemWith({{kPasteboardTypeFileURL, bytesOf("https://example.com/a.png")}})));
    EXPECT_FALSE(imageWithPasteboardItem(itemWith({{kPasteboardTypeFileURL, bytesOf("https://example.com/a.png")}})));
    // Declared PNG bytes that do not decode, plain text, and an empty item each give no asset.
    EXPECT_FALSE(imageWithPasteboardItem(itemWith({{"public.png", bytesOf("not a picture")}})));
    EXPECT_FALSE(imageWithPasteboardItem(itemWith({{"public.utf8-plain-text", bytesOf("hello")}})));
    EXPECT_FALSE(imageWithPasteboardItem(PasteboardItem{}));
}

}  // namespace
}  // namespace fm::testing
