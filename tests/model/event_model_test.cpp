// Events: type names, display texts, copying, and the matching of layers between two screens by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/FMEvent.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model_fixtures.h"

namespace fm {
namespace {

using testing::layerNamed;

// Text layers are a kind the mapping keeps apart from plain layers, so they are built through
// FMLayer::textLayer.
FMLayerPtr textLayerNamed(const char* name) {
    auto layer = FMLayer::textLayer();
    layer->setName(std::string(name));
    return layer;
}

// Unnamed layers appear as (nil) so they can be listed in the expected name lists.
std::vector<std::string> names(const FMLayerList& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l->name().value_or("(nil)"));
    return out;
}

// Type codes 2, 5, 15 and -1 have no name and share the unknown text; Auto, the hover types and
// Component Event are not touch events.
TEST(EventTypes, NamesAndTouchColumn) {
    struct Row {
        int64_t type;
        const char* name;
        bool touch;
    };
    const Row rows[] = {
        {0, "Tap", true},
        {1, "Drag Begins", true},
        {2, "Unknown event type", false},
        {3, "Drag Ends", true},
        {4, "Scroll Begins", true},
        {5, "Unknown event type", false},
        {6, "Scroll Ends", true},
        {7, "Auto", false},
        {8, "Scroll Released", true},
        {9, "Touch Begins", true},
        {10, "Touch Ends", true},
        {11, "Long Press", true},
        {12, "Hover Inside", false},
        {13, "Hover Outside", false},
        {14, "Component Event", false},
        {15, "Unknown event type", false},
        {-1, "Unknown event type", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(stringForEventType(row.type), row.name);
        EXPECT_EQ(isTouchEvent(row.type), row.touch);
    }
}

// The display texts of an event on a screen "Home": source Button (a child of the screen) or the screen itself,
// with and without trigger and sent messages and destinations.
TEST(EventTexts, SourceDestinationAndNameTable) {
    // button is a child of home, so home is the source screen in rows that use button; next is a
    // separate screen and instance a layer outside any screen.
    auto home = std::make_shared<FMScreen>("Home", CGSize{320, 480});
    auto button = layerNamed("Button");
    home->addSublayer(button);
    auto next = std::make_shared<FMScreen>("Next", CGSize{320, 480});
    auto instance = layerNamed("Card");

    struct Row {
        const char* what;
        int64_t type;
        FMLayerPtr source;
        FMLayerPtr destination;
        std::optional<std::string> trigger, sent;
        const char* sourceText;
        const char* destinationText;
        const char* name;
    };
    // For type 14 the trigger message takes the place of the gesture name: bare when the source is
    // the screen itself, (null) when there is none. A sent message with a destination adds the
    // destination's name after an arrow; without one, it follows an up arrow with a text-style
    // selector.
    const Row rows[] = {
        {"tap without messages", 0, button, next, {}, {}, "Button Tap", "", "Button Tap"},
        {"auto on the screen", 7, home, next, {}, {}, "Home Auto", "", "Home Auto"},
        {"unknown type", 5, button, next, {}, {}, "Button Unknown event type", "", "Button Unknown event type"},
        {"component event on a child", 14, button, nullptr, std::string("go"), {}, "Button go", "", "Button go"},
        {"component event on the screen", 14, home, nullptr, std::string("go"), {}, "go", "", "go"},
        {"trigger message replaces the gesture", 0, button, next, std::string("go"), {}, "Button go", "", "Button go"},
        {"message into an instance",
         0,
         button,
         instance,
         {},
         std::string("flip"),
         "Button Tap",
         "Card flip",
         "Button Tap \u2192 Card flip"},
        {"message out of the component",
         0,
         button,
         nullptr,
         {},
         std::string("open"),
         "Button Tap",
         "open",
         "Button Tap \u2B06\uFE0E open"},
        {"component event without a trigger", 14, button, nullptr, {}, {}, "Button (null)", "", "Button (null)"},
    };
    // Every row builds a new event so texts from one row cannot carry into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto event = std::make_shared<FMEvent>(row.type);
        event->setSource(row.source);
        event->setDestination(row.destination);
        event->setTriggerMessage(row.trigger);
        event->setSentMessage(row.sent);
        EXPECT_EQ(event->sourceText(), row.sourceText);
        EXPECT_EQ(event->destinationText(), row.destinationText);
        EXPECT_EQ(event->name(), row.name);
    }

    auto event = std::make_shared<FMEvent>(0);
    event->setSource(button);
    event->setDestination(next);
    // description gives the event name, then the source's screen name and the destination's name.
    EXPECT_EQ(event->description(), "type: Button Tap: Home -> Next");
    // sourceArtboard is the screen that holds the source layer.
    EXPECT_EQ(event->sourceArtboard(), home);
}

TEST(EventTexts, NameIsAnnouncedWhenTheSourceIsRenamed) {
    auto button = layerNamed("Button");
    auto event = std::make_shared<FMEvent>(0);
    event->setSource(button);
    std::vector<std::string> seen;
    // The observer reads name inside the callback, so it records the text after the rename.
    auto observer = KVOFunctionObserver::make([&](const std::string& keyPath, Observable* object, const KVOChange&,
                                                  void*) { seen.push_back(static_cast<FMEvent*>(object)->name()); });
    event->addObserver(observer, "name", 0);
    button->setName(std::string("OK"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "OK Tap");
    event->removeObserver(observer.get(), "name");
}

// A copy shares type, source, destination and prototype but keeps its own messages, so setting its
// sent message leaves the original's "out" in place.
TEST(EventCopy, SharesLayersButNotMessages) {
    auto prototype = std::make_shared<FMPrototype>();
    auto source = layerNamed("A");
    auto destination = std::make_shared<FMScreen>("B", CGSize{10, 10});
    auto event = std::make_shared<FMEvent>(11);
    event->setSource(source);
    event->setDestination(destination);
    event->setTriggerMessage(std::string("in"));
    event->setSentMessage(std::string("out"));
    event->setPrototype(prototype);

    auto copy = event->copy();
    EXPECT_NE(copy, event);
    EXPECT_EQ(copy->type(), 11);
    EXPECT_EQ(copy->source(), source);
    EXPECT_EQ(copy->destination(), destination);
    EXPECT_EQ(copy->prototype(), prototype);
    copy->setSentMessage(std::string("changed"));
    EXPECT_EQ(event->sentMessage(), std::optional<std::string>("out"));
    // The copy still matches after its sent message changed, so that message is left out of the
    // comparison; a type 0 event without layers and null do not match, and an event matches
    // itself.
    EXPECT_TRUE(event->isApproximatlyEqualToEvent(copy));
    EXPECT_FALSE(event->isApproximatlyEqualToEvent(std::make_shared<FMEvent>(0)));
    EXPECT_FALSE(event->isApproximatlyEqualToEvent(nullptr));
    EXPECT_TRUE(event->isApproximatlyEqualToEvent(event));
}

// a and b share the name State, yet only events whose destination is the very object a are kept,
// in their original order.
TEST(EventFilter, EventsTriggeringAStateKeepOrderAndUseIdentity) {
    auto a = layerNamed("State");
    auto b = layerNamed("State");
    auto e1 = std::make_shared<FMEvent>(0), e2 = std::make_shared<FMEvent>(1), e3 = std::make_shared<FMEvent>(2);
    e1->setDestination(a);
    e2->setDestination(b);
    e3->setDestination(a);
    EXPECT_EQ(eventsInArrayTriggeringState({e1, e2, e3}, a), (std::vector<FMEventPtr>{e1, e3}));
}

// ---- Layer mapping -----------------------------------------------------------------------------------------------

struct MappingCase {
    // Labels the case in failure traces.
    const char* what;
    // Layers of the source and destination screens: "Name" plain, "T:Name" a text layer, "-" unnamed,
    // "I:Name" a component instance with one child "Inside".
    std::vector<const char*> source, destination;
    // Pairs after the first mapping entry, which holds the two screens.
    std::vector<std::pair<std::string, std::string>> mapped;  // source name -> destination name (in order)
    std::vector<std::string> removed, added;
};

// Layers without a name come only from archives; a subclass stands in for one here.
struct UnnamedLayer : FMLayer {
    // Resets the protected name so name() has no value.
    UnnamedLayer() { name_.reset(); }
};

// Turns one spec string into a layer; instances are made from the component screen passed in.
FMLayerPtr makeSpecLayer(const char* spec, const std::shared_ptr<FMScreen>& component) {
    std::string s = spec;
    if (s == "-") return std::make_shared<UnnamedLayer>();
    if (s.rfind("T:", 0) == 0) return textLayerNamed(s.substr(2).c_str());
    if (s.rfind("I:", 0) == 0) {
        // The instance carries the component screen's child Inside, which the instance case shows
        // is never matched.
        auto instance = component->createComponentInstance();
        instance->setName(s.substr(2));
        return instance;
    }
    return layerNamed(s.c_str());
}

TEST(EventMapping, MatchesLayersByNameTable) {
    // The component has one screen with a child Inside, so every instance made from it has that
    // child.
    auto componentScreen = std::make_shared<FMScreen>("State", CGSize{50, 50});
    componentScreen->addSublayer(layerNamed("Inside"));
    auto component = std::make_shared<FMPrototype>();
    component->addScreen(componentScreen);

    const MappingCase cases[] = {
        {"same names match", {"Card", "Title"}, {"Title", "Card"}, {{"Card", "Card"}, {"Title", "Title"}}, {}, {}},
        {"two destination Cards: only the first is a partner",
         {"Card"},
         {"Card", "Card"},
         {{"Card", "Card"}},
         {},
         {"Card"}},
        {"two source Cards: the first in walk order wins",
         {"Card", "Card"},
         {"Card"},
         {{"Card", "Card"}},
         {"Card"},
         {}},
        {"text and non-text do not match", {"T:Title"}, {"Title"}, {}, {"Title"}, {"Title"}},
        {"text matches text", {"T:Title"}, {"T:Title"}, {{"Title", "Title"}}, {}, {}},
        {"unnamed layers never match", {"-"}, {"-"}, {}, {"(nil)"}, {"(nil)"}},
        {"instances are matched, their insides are not walked",
         {"I:Box"},
         {"I:Box", "Extra"},
         {{"Box", "Box"}},
         {},
         {"Extra"}},
    };
    // New From and To screens for each case keep the layers of one case from matching those of
    // another.
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto from = std::make_shared<FMScreen>("From", CGSize{100, 100});
        auto to = std::make_shared<FMScreen>("To", CGSize{100, 100});
        for (const char* spec : c.source) from->addSublayer(makeSpecLayer(spec, componentScreen));
        for (const char* spec : c.destination) to->addSublayer(makeSpecLayer(spec, componentScreen));

        FMLayerList removed, added;
        // mappingFrom pairs the two screens as the first entry, then each matched source layer
        // with its partner. It lists unmatched source layers as removed and unmatched destination
        // layers as added.
        FMLayerMapping mapping = FMEvent::mappingFrom(from, to, &removed, &added);
        ASSERT_GE(mapping.count(), 1u);
        EXPECT_EQ(mapping.entries()[0].first, from);
        EXPECT_EQ(mapping.entries()[0].second, to);
        std::vector<std::pair<std::string, std::string>> mapped;
        // Starting at 1 skips the screen pair.
        for (size_t i = 1; i < mapping.count(); ++i) {
            const auto& [a, b] = mapping.entries()[i];
            mapped.emplace_back(a->name().value_or("(nil)"), b->name().value_or("(nil)"));
            // Each matched layer belongs to the screen it was mapped from or to.
            EXPECT_EQ(a->screen(), from);
            EXPECT_EQ(b->screen(), to);
        }
        EXPECT_EQ(mapped, c.mapped);
        EXPECT_EQ(names(removed), c.removed);
        EXPECT_EQ(names(added), c.added);
    }
}

// The walk enters Group before reaching the top-level Card, so the nested Card is the partner, and
// Group and the top Card are left over as added.
TEST(EventMapping, FirstPartnerIsTheFirstInDepthFirstOrder) {
    // Destination: Group{Card#1}, Card#2 -> the nested Card is met first.
    auto from = std::make_shared<FMScreen>("From", CGSize{100, 100});
    auto to = std::make_shared<FMScreen>("To", CGSize{100, 100});
    auto sourceCard = layerNamed("Card");
    from->addSublayer(sourceCard);
    auto group = layerNamed("Group");
    auto nested = layerNamed("Card");
    group->addSublayer(nested);
    auto top = layerNamed("Card");
    to->addSublayer(group);
    to->addSublayer(top);
    FMLayerList removed, added;
    auto mapping = FMEvent::mappingFrom(from, to, &removed, &added);
    EXPECT_EQ(mapping.objectForKey(sourceCard), nested);
    EXPECT_EQ(added, (FMLayerList{group, top}));
    EXPECT_TRUE(removed.empty());
}

// With no source screen nothing is mapped, and every destination layer is added, the screen itself
// first.
TEST(EventMapping, MissingScreens) {
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    auto child = layerNamed("A");
    screen->addSublayer(child);

    FMLayerList removed, added;
    auto mapping = FMEvent::mappingFrom(nullptr, screen, &removed, &added);
    EXPECT_EQ(mapping.count(), 0u);
    EXPECT_EQ(added, (FMLayerList{screen, child}));
    EXPECT_TRUE(removed.empty());

    // The lists are replaced, not extended: added held {screen, child} and is empty after this
    // call, while only the source's children count as removed.
    mapping = FMEvent::mappingFrom(screen, nullptr, &removed, &added);
    EXPECT_EQ(mapping.count(), 0u);  // nothing to map the screen to
    EXPECT_EQ(removed, (FMLayerList{child}));
    EXPECT_TRUE(added.empty());

    // Null out pointers are accepted when both screens are missing.
    mapping = FMEvent::mappingFrom(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(mapping.count(), 0u);
}

// mappingOutRemoved maps the source's screen to the destination, here a screen, and the button to
// its same-named partner; null out pointers skip the lists.
TEST(EventMapping, EventMapsItsSourceScreenToItsDestinationsScreen) {
    auto from = std::make_shared<FMScreen>("From", CGSize{100, 100});
    auto to = std::make_shared<FMScreen>("To", CGSize{100, 100});
    auto button = layerNamed("Button");
    from->addSublayer(button);
    auto partner = layerNamed("Button");
    to->addSublayer(partner);
    auto event = std::make_shared<FMEvent>(0);
    event->setSource(button);
    event->setDestination(to);
    auto mapping = event->mappingOutRemoved(nullptr, nullptr);
    EXPECT_EQ(mapping.objectForKey(from), to);
    EXPECT_EQ(mapping.objectForKey(button), partner);
}

}  // namespace
}  // namespace fm
