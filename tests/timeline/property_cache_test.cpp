// Which rows the timeline shows for an event, on two-artboard fixtures.
#include <functional>

#include "animation_view_fixture.h"
#include "model/FMLink.h"
#include "model/PropertyIds.h"
#include "timeline/PropertyCache.h"

namespace fm::testing {
namespace {

using PropertyCacheTest = TimelineTest;
using Ids = std::vector<int64_t>;

// Unnamed layers show as "?" so that list comparisons still line up.
std::vector<std::string> namesOf(const FMLayerList& layers) {
    std::vector<std::string> names;
    for (const auto& layer : layers) names.push_back(layer->name().value_or("?"));
    return names;
}

// Artboards that agree produce no entries. Instead, each destination layer is listed as identical,
// with the parent before its child. Each identical layer counts as one row, and a null event gives
// no rows at all.
TEST_F(PropertyCacheTest, AgreeingArtboardsShowOneIdenticalRowPerDestinationLayer) {
    TwoArtboards screens;
    auto [outer, outerB] = screens.pair("Outer");
    auto inner = makeLayer("Inner"), innerB = makeLayer("Inner");
    outer->addSublayer(inner);
    outerB->addSublayer(innerB);
    PropertyCache cache = buildPropertyCache(screens.event.get());
    EXPECT_TRUE(cache.entries.empty());
    ASSERT_EQ(cache.identicalLayers, (FMLayerList{screens.b, outerB, innerB}));
    EXPECT_TRUE(cache.unmatchedDestinationLayers.empty());
    EXPECT_TRUE(cache.unmatchedSourceLayers.empty());
    EXPECT_EQ(cache.rowCount, 3);
    EXPECT_EQ(buildPropertyCache(nullptr).rowCount, 0);
}

TEST_F(PropertyCacheTest, DifferencesBehavioursFrozenAndDrivenPropertiesDecideTheRows) {
    // `change` edits the source layer `s` and/or the destination layer `d` of a fresh pair. `ids`
    // is the row list expected for `d`, in order, where empty means the layer is identical.
    struct Case {
        const char* what;
        std::function<void(TwoArtboards&, const FMLayerPtr& s, const FMLayerPtr& d)> change;
        Ids ids;
    };
    // The first two cases bracket the tolerance on position. A difference of exactly 1e-7 gives no
    // row, while 2e-7 gives a CenterX row.
    const Case cases[] = {
        {"x off by exactly 1e-7", [](auto&, auto&, auto& d) { d->setX(1e-7); }, {}},
        {"x off by 2e-7", [](auto&, auto&, auto& d) { d->setX(2e-7); }, {PropertyId::CenterX}},
        {"draggable across",
         [](auto&, auto& s, auto&) { s->setHorizontalBehavior(Behavior::Drag); },
         {PropertyId::CenterX}},
        {"scrolls across",
         [](auto&, auto& s, auto&) { s->setHorizontalBehavior(Behavior::Scroll); },
         {PropertyId::ScrollX}},
        {"pages down", [](auto&, auto& s, auto&) { s->setVerticalBehavior(Behavior::Page); }, {PropertyId::ScrollY}},
        {"frozen on the destination",
         [](auto&, auto&, auto& d) { d->setProperty(PropertyId::Opacity, true); },
         {PropertyId::Opacity}},
        {"frozen on the source",
         [](auto&, auto& s, auto&) { s->setProperty(PropertyId::FillColor, true); },
         {PropertyId::FillColor}},
        {"size and colour",
         [](auto&, auto&, auto& d) {
             d->setSize({50, 44});
             d->setBackgroundColor(0xFF0000FFu);
         },
         {PropertyId::Width, PropertyId::FillColor}},
        {"border on one side",
         [](auto&, auto&, auto& d) {
             d->setBorderWidth(2);
             d->setBorderColor(0xFF000000u);
         },
         {PropertyId::StrokeWidth, PropertyId::StrokeColor}},
        {"a visible shadow whose blur differs",
         [](auto&, auto& s, auto& d) {
             // The same visible shadow colour goes on both sides, so only the blur differs and no
             // colour row appears.
             d->setShadowColor(0x66000000u);
             s->setShadowColor(0x66000000u);
             d->setValue(1, PropertyId::ShadowBlur);
         },
         {PropertyId::ShadowBlur}},
        {"driven on the source artboard",
         [](TwoArtboards& screens, auto& s, auto&) {
             // A link on the source artboard makes the slider's CenterX drive the box's Angle.
             // This adds an Angle row although the two boxes' own values are equal.
             auto slider = makeLayer("Slider");
             screens.a->addSublayer(slider);
             auto link = std::make_shared<FMLink>();
             link->initWithInputLayer(slider, PropertyId::CenterX, s, PropertyId::Angle);
             screens.a->insertObjectInLinksAtIndex(link, 0);
         },
         {PropertyId::Angle}},
    };
    // Each case builds its own artboards, so no edit leaks from one case into the next.
    for (const auto& c : cases) {
        TwoArtboards screens;
        auto [s, d] = screens.pair("Box", {0, 22});
        c.change(screens, s, d);
        PropertyCache cache = buildPropertyCache(screens.event.get());
        Ids ids;
        // Only entries for `d` are read, and each must name `s` as its source. Rows that other
        // layers get are ignored here.
        for (const auto& entry : cache.entries)
            if (entry.layer == d) {
                EXPECT_EQ(entry.sourceLayer, s) << c.what;
                ids = entry.properties;
            }
        EXPECT_EQ(ids, c.ids) << c.what;
        // A layer must be in exactly one of two places, either among the entries or among the
        // identical layers. It lands in the identical list exactly when the case expects no rows.
        const bool identical = std::find(cache.identicalLayers.begin(), cache.identicalLayers.end(), d) !=
                               cache.identicalLayers.end();
        EXPECT_EQ(identical, c.ids.empty()) << c.what;
    }
}

// Each instance comes from a different screen of one component, and both share a name so they
// match. Only the ComponentArtboard row appears, although size and radius differ too.
TEST_F(PropertyCacheTest, TwoInstancesOfOneComponentShowTheComponentRowAndNoInnerRows) {
    TwoArtboards screens;
    auto component = std::make_shared<FMPrototype>();
    auto normal = std::make_shared<FMScreen>("Normal", CGSize{80, 40});
    auto pressed = std::make_shared<FMScreen>("Pressed", CGSize{80, 40});
    component->addScreen(normal);
    component->addScreen(pressed);
    auto s = normal->createComponentInstance(), d = pressed->createComponentInstance();
    s->setName(std::string("Button"));
    d->setName(std::string("Button"));
    d->setSize({120, 40});  // sizes of instances have no rows
    d->setRadius(8);        // nor has anything inside the component
    screens.a->addSublayer(s);
    screens.b->addSublayer(d);
    PropertyCache cache = buildPropertyCache(screens.event.get());
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.entries[0].properties, (Ids{PropertyId::ComponentArtboard}));
}

// Expected order: first the destination artboard "B", then Front, which was added after Back yet
// comes before it. Inner follows its parent Front. Layers that match nothing are kept out of the
// entries and listed separately.
TEST_F(PropertyCacheTest, RowsFollowTheLayerListAndUnmatchedLayersComeLast) {
    TwoArtboards screens;
    auto [back, backB] = screens.pair("Back");
    auto [front, frontB] = screens.pair("Front");
    auto inner = makeLayer("Inner"), innerB = makeLayer("Inner");
    front->addSublayer(inner);
    frontB->addSublayer(innerB);
    // Every matched destination layer moves 10 points right, so each one gets a CenterX row.
    for (const auto& d : {backB, frontB, innerB}) d->setX(d->x() + 10);
    screens.a->addSublayer(makeLayer("OnlyA"));
    screens.b->addSublayer(makeLayer("OnlyB"));
    auto textA = FMLayer::textLayer();
    textA->setName(std::string("Same name"));
    screens.a->addSublayer(textA);
    // The plain layer and the text layer share a name but do not match. Each one therefore ends up
    // unmatched on its own side.
    screens.b->addSublayer(makeLayer("Same name"));  // text matches only text
    screens.b->setBackgroundColor(0xFF00FF00u);      // the artboards' own row: a colour, nothing else

    PropertyCache cache = buildPropertyCache(screens.event.get());
    std::vector<std::string> order;
    for (const auto& entry : cache.entries) order.push_back(entry.layer->name().value_or("?"));
    EXPECT_EQ(order, (std::vector<std::string>{"B", "Front", "Inner", "Back"}));
    // The artboard row holds only FillColor, because the artboards differ only in background
    // colour.
    EXPECT_EQ(cache.entries[0].properties, (Ids{PropertyId::FillColor}));
    EXPECT_EQ(namesOf(cache.unmatchedDestinationLayers), (std::vector<std::string>{"OnlyB", "Same name"}));
    EXPECT_EQ(namesOf(cache.unmatchedSourceLayers), (std::vector<std::string>{"OnlyA", "Same name"}));
    EXPECT_EQ(cache.rowCount, 1 + 3 + 4);
}

// Both parents match at equal positions and so get no rows. Only Inner, whose parent sits at x 50
// on one side and x 200 on the other, gets a CenterX row.
TEST_F(PropertyCacheTest, AMovedParentComparesPositionsInTheScreen) {
    // Inner sits in different parents: its own position is equal, its place on the screen is not.
    TwoArtboards screens;
    auto [left, leftB] = screens.pair("Left", {50, 50});
    auto [right, rightB] = screens.pair("Right", {200, 50});
    auto inner = makeLayer("Inner"), innerB = makeLayer("Inner");
    left->addSublayer(inner);
    rightB->addSublayer(innerB);
    PropertyCache cache = buildPropertyCache(screens.event.get());
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.entries[0].layer, innerB);
    EXPECT_EQ(cache.entries[0].properties, (Ids{PropertyId::CenterX}));
}

}  // namespace
}  // namespace fm::testing
