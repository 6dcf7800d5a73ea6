// Prototypes, screens and components in memory: the ordered lists and their notices, fixed screen properties,
// drivers owned by screens, component instances, equality.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/FMEvent.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model_fixtures.h"

namespace fm {
namespace {

using testing::layerNamed;

// Every helper screen is 320 by 480, which the size checks below compare against.
std::shared_ptr<FMScreen> screenNamed(const char* name) { return std::make_shared<FMScreen>(name, CGSize{320, 480}); }

// Dereferences each name without a check, so every screen passed in must have a name, as
// screenNamed gives.
std::vector<std::string> screenNames(const FMPrototype& p) {
    std::vector<std::string> out;
    for (const auto& s : p.screens()) out.push_back(*s->name());
    return out;
}

// Records every notice of one key path: kind and indexes.
struct Recorder {
    // One entry per notice, in arrival order, holding the change kind and the indexes it reported.
    std::vector<std::pair<KVOChangeKind, std::vector<size_t>>> notices;
    // The lambda captures this, so a copied Recorder would still write into the original; tests
    // remove the observer before the Recorder goes out of scope.
    std::shared_ptr<KVOFunctionObserver> observer = KVOFunctionObserver::make(
        [this](const std::string&, Observable*, const KVOChange& c, void*) {
            notices.emplace_back(c.kind, c.indexes);
        });
};

// Traced notices: A inserted at 0, B at 0, C appended at 2, then moving C to the front gives a
// removal at 2 and an insertion at 0, five in all.
TEST(PrototypeScreens, AddMoveClampAndNotices) {
    auto p = std::make_shared<FMPrototype>();
    EXPECT_EQ(p->entryScreen(), nullptr);
    auto a = screenNamed("A"), b = screenNamed("B"), c = screenNamed("C");
    Recorder rec;
    p->addObserver(rec.observer, "screens", 0);

    p->addScreen(a);
    p->addScreen(b, -5);  // negative: at 0
    p->addScreen(c, 99);  // past the end: appended
    EXPECT_EQ(screenNames(*p), (std::vector<std::string>{"B", "A", "C"}));
    // The entry screen tracks the first position, so putting B at 0 makes it the entry screen.
    EXPECT_EQ(p->entryScreen(), b);
    EXPECT_EQ(a->prototype(), p);
    // A move is reported as a removal followed by an insertion, not as one notice.
    p->addScreen(c, 0);  // already there: moved
    EXPECT_EQ(screenNames(*p), (std::vector<std::string>{"C", "B", "A"}));
    ASSERT_EQ(rec.notices.size(), 5u);
    EXPECT_EQ(rec.notices[1], std::make_pair(KVOChangeKind::Insertion, std::vector<size_t>{0}));
    EXPECT_EQ(rec.notices[2], std::make_pair(KVOChangeKind::Insertion, std::vector<size_t>{2}));
    EXPECT_EQ(rec.notices[3], std::make_pair(KVOChangeKind::Removal, std::vector<size_t>{2}));
    EXPECT_EQ(rec.notices[4], std::make_pair(KVOChangeKind::Insertion, std::vector<size_t>{0}));

    // Null and a screen from nowhere both answer false and leave the list as it was.
    EXPECT_FALSE(p->removeScreen(nullptr));
    EXPECT_FALSE(p->removeScreen(screenNamed("D")));
    // Removing a screen also clears its back reference to the prototype.
    EXPECT_TRUE(p->removeScreen(b));
    EXPECT_EQ(b->prototype(), nullptr);
    EXPECT_EQ(screenNames(*p), (std::vector<std::string>{"C", "A"}));

    // The host interface accepts screens only.
    p->insertLayer(layerNamed("L"), 0);
    // The plain layer above changed nothing; B lands at index 1, and the sublayers read back the
    // same list as the screens.
    p->insertLayer(b, 1);
    EXPECT_EQ(screenNames(*p), (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(p->countOfSublayers(), 3u);
    EXPECT_EQ(p->sublayers()[1], b);
    // Removed before rec is destroyed, since the observer's lambda points into rec.
    p->removeObserver(rec.observer.get(), "screens");
}

// A screen belongs to at most one prototype: adding it to a second removes it from the first and
// moves its back reference.
TEST(PrototypeScreens, AScreenInsertedElsewhereLeavesItsPrototype) {
    auto first = std::make_shared<FMPrototype>(), second = std::make_shared<FMPrototype>();
    auto s = screenNamed("S");
    first->addScreen(s);
    second->addScreen(s);
    EXPECT_EQ(first->countOfScreens(), 0u);
    EXPECT_EQ(second->countOfScreens(), 1u);
    EXPECT_EQ(s->prototype(), second);
}

TEST(PrototypeScreens, SetScreensReplacesOrRefuses) {
    auto p = std::make_shared<FMPrototype>();
    auto a = screenNamed("A"), b = screenNamed("B");
    p->addScreen(a);
    // One null entry makes the whole list refused, so A stays.
    p->setScreens({b, nullptr});
    EXPECT_EQ(screenNames(*p), (std::vector<std::string>{"A"}));
    p->setScreens({b});
    EXPECT_EQ(screenNames(*p), (std::vector<std::string>{"B"}));
    EXPECT_EQ(b->prototype(), nullptr);  // setScreens does not touch the back references
    // A is no longer listed but still points at p.
    EXPECT_EQ(a->prototype(), p);
}

// The index may run from 0 to the current count inclusive; the rows share one prototype, so each
// row's count follows from the rows before it.
TEST(PrototypeTransitions, AddAndRemoveTable) {
    auto p = std::make_shared<FMPrototype>();
    auto e1 = std::make_shared<FMEvent>(0), e2 = std::make_shared<FMEvent>(1);
    struct Row {
        const char* what;
        FMEventPtr event;
        int64_t index;
        bool answer;
        size_t count;
    };
    // Traced: with count 0, index 1 is refused and index 0 appends (count 1); e2 at 2 is refused,
    // e2 at 1 appends (count 2); e1 again is refused although index 0 is in range, because it is
    // already listed.
    const Row rows[] = {
        {"null", nullptr, 0, false, 0},
        {"negative index", e1, -1, false, 0},
        {"index past the count", e1, 1, false, 0},
        {"index = count appends", e1, 0, true, 1},
        {"count + 1", e2, 2, false, 1},
        {"second event at the end", e2, 1, true, 2},
        {"the same event again", e1, 0, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(p->addTransition(row.event, row.index), row.answer);
        EXPECT_EQ(p->countOfTransitions(), row.count);
    }
    EXPECT_EQ(e1->prototype(), p);
    EXPECT_FALSE(p->removeTransition(nullptr));
    // Removal goes by identity: a new event of the same type is not found.
    EXPECT_FALSE(p->removeTransition(std::make_shared<FMEvent>(0)));
    EXPECT_TRUE(p->removeTransition(e1));
    EXPECT_EQ(e1->prototype(), nullptr);
    EXPECT_EQ(p->transitions(), (std::vector<FMEventPtr>{e2}));

    auto other = std::make_shared<FMEvent>(14);
    other->setTriggerMessage(std::string("open"));
    other->setSentMessage(std::string("done"));
    p->addTransition(other, 0);
    std::set<std::string> messages{"kept"};
    // Trigger and sent messages of the transitions are added to the set, and entries already there
    // are kept.
    addMessagesFromPrototype(messages, p);
    EXPECT_EQ(messages, (std::set<std::string>{"kept", "open", "done"}));
}

// A screen's placement, look and component link are fixed: the setters below are accepted but
// leave the defaults in place.
TEST(ScreenProperties, FixedValuesTable) {
    auto s = std::make_shared<FMScreen>();
    EXPECT_EQ(s->anchorPoint(), (CGPoint{0, 0}));
    EXPECT_EQ(s->position(), (CGPoint{0, 0}));
    EXPECT_TRUE(s->links().empty());

    auto named = screenNamed("Home");
    EXPECT_EQ(named->size(), (CGSize{320, 480}));
    EXPECT_EQ(named->name(), std::optional<std::string>("Home"));
    EXPECT_EQ(named->backgroundColor(), 0xffffffffu);

    s->setOpacity(0.3f);
    s->setAngle(45);
    s->setScale(2);
    s->setRadius(8);
    s->setHorizontalBehavior(3);
    s->setVerticalBehavior(1);
    s->setShadowColor(0xff000000u);
    auto component = screenNamed("Component");
    s->setComponentScreen(component);
    // Every value read back is the default, not the one just set.
    EXPECT_EQ(s->opacity(), 1.0f);
    EXPECT_EQ(s->angle(), 0.0);
    EXPECT_EQ(s->scale(), 1.0);
    EXPECT_EQ(s->radius(), 0.0f);
    EXPECT_EQ(s->horizontalBehavior(), 0);
    EXPECT_EQ(s->verticalBehavior(), 0);
    EXPECT_FALSE(s->hasVisibleShadow());
    // Because componentScreen stays null, a screen is never a component instance.
    EXPECT_EQ(s->componentScreen(), nullptr);
    EXPECT_FALSE(s->isComponentInstance());
    EXPECT_EQ(s->screen(), s);
    // A point far from the origin still counts as equal, so position is left out of screen
    // comparisons.
    EXPECT_TRUE(s->_isPositionApproximatelyEqualTo(CGPoint{1e9, -4}));
    // A child's screen is the screen.
    auto child = layerNamed("Child");
    s->addSublayer(child);
    EXPECT_EQ(child->screen(), s);
}

// A screen with a driver from a slider inside a group to a knob.
struct DriverScreen {
    // Fields are built in declaration order before the constructor body links them into one tree.
    std::shared_ptr<FMScreen> screen = screenNamed("Drivers");
    FMLayerPtr group = layerNamed("Group");
    FMLayerPtr slider = layerNamed("Slider");
    FMLayerPtr knob = layerNamed("Knob");
    FMLinkPtr link = std::make_shared<FMLink>();
    DriverScreen() {
        screen->addSublayer(group);
        group->addSublayer(slider);
        screen->addSublayer(knob);
        // The slider's CenterX drives the knob's CenterY.
        link->initWithInputLayer(slider, PropertyId::CenterX, knob, PropertyId::CenterY);
        // The keyframe pairs input 100 with output 300, which the copy test below drives.
        link->addKeyframe(std::make_shared<FMKeyframe>(100, 300));
        // Inserting the link sets its screen to this one.
        screen->insertObjectInLinksAtIndex(link, 0);
    }
};

// Links follow the same rule as screens: inserting one into another screen removes it from its old
// screen.
TEST(ScreenLinks, IndexedAccessorsMoveLinksBetweenScreens) {
    DriverScreen d;
    EXPECT_EQ(d.link->screen(), d.screen);
    auto other = screenNamed("Other");
    Recorder rec;
    d.screen->addObserver(rec.observer, "links", 0);
    // On an empty list, index 5 is clamped to 0.
    other->insertObjectInLinksAtIndex(d.link, 5);  // clamped
    EXPECT_EQ(d.screen->countOfLinks(), 0u);
    EXPECT_EQ(other->links(), (std::vector<FMLinkPtr>{d.link}));
    EXPECT_EQ(d.link->screen(), other);
    // The old screen's observer sees only the removal at index 0.
    ASSERT_EQ(rec.notices.size(), 1u);
    EXPECT_EQ(rec.notices[0], std::make_pair(KVOChangeKind::Removal, std::vector<size_t>{0}));
    // An out-of-range index changes nothing, and the link stays on other.
    other->removeObjectFromLinksAtIndex(3);  // ignored
    other->removeObjectFromLinksAtIndex(0);
    EXPECT_EQ(d.link->screen(), nullptr);
    d.screen->removeObserver(rec.observer.get(), "links");
}

// Copying a screen copies its links and points each one at the copy's matching layers instead of
// the original's.
TEST(ScreenLinks, CopyingAScreenRetargetsItsDrivers) {
    DriverScreen d;
    auto copy = std::dynamic_pointer_cast<FMScreen>(d.screen->copy());
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->countOfLinks(), 1u);
    auto link = copy->links()[0];
    EXPECT_NE(link, d.link);
    EXPECT_EQ(link->screen(), copy);
    ASSERT_TRUE(link->inputLayer() && link->outputLayer());
    // Index paths follow the fixture's addSublayer order: group then knob at the top, slider
    // inside the group.
    EXPECT_EQ(link->inputLayer(), copy->sublayers()[0]->sublayers()[0]);
    EXPECT_EQ(link->outputLayer(), copy->sublayers()[1]);
    EXPECT_EQ(link->countOfKeyframes(), 2u);
    // The hierarchy comparison includes links, which is why clearing the copy's links below makes
    // it differ.
    EXPECT_TRUE(d.screen->isApproximatlyEqualToLayerHierarchy(*copy));

    // Driving the copy moves the copy's knob only.
    copy->sublayers()[0]->sublayers()[0]->setX(100);
    copy->applyLinks();
    // Input 100 maps to output 300 through the keyframe, on the copy's knob only.
    EXPECT_DOUBLE_EQ(copy->sublayers()[1]->y(), 300);
    EXPECT_NE(d.knob->y(), 300);

    copy->setLinks({});
    EXPECT_FALSE(d.screen->isApproximatlyEqualToLayerHierarchy(*copy));
}

// The component's instance set holds its members weakly and follows each instance's
// componentScreen.
TEST(Components, InstancesAreListedWeaklyAndMove) {
    auto componentA = std::make_shared<FMPrototype>(), componentB = std::make_shared<FMPrototype>();
    auto stateA = screenNamed("A"), stateB = screenNamed("B");
    stateA->setBackgroundColor(0xff00ff00u);
    componentA->addScreen(stateA);
    componentB->addScreen(stateB);

    // The instance is a plain FMLayer that takes the state's background color and size and is
    // listed in that state's prototype.
    auto instance = stateA->createComponentInstance();
    EXPECT_EQ(instance->className(), "FMLayer");
    EXPECT_EQ(instance->componentScreen(), stateA);
    EXPECT_EQ(instance->backgroundColor(), 0xff00ff00u);
    EXPECT_EQ(instance->size(), stateA->size());
    EXPECT_TRUE(componentA->instances().containsObject(instance));
    EXPECT_EQ(componentA->instances().count(), 1u);

    // Reassigning the component screen moves the instance from A's set to B's.
    instance->setComponentScreen(stateB);
    EXPECT_FALSE(componentA->instances().containsObject(instance));
    EXPECT_EQ(componentB->instances().allObjects(), (FMLayerList{instance}));

    // Dropping the only strong reference empties the set, since it holds its members weakly.
    instance.reset();
    EXPECT_EQ(componentB->instances().count(), 0u);
    EXPECT_TRUE(componentB->instances().allObjects().empty());
}

// masterComponents lists what was added, duplicates once; usedComponents follows instances through
// states, here two levels deep.
TEST(Components, UsedComponentsAreFoundTwoDeep) {
    // Root uses Outer; Outer's state holds an instance of Inner; Unused is only added.
    auto root = std::make_shared<FMPrototype>();
    auto outer = std::make_shared<FMPrototype>(), inner = std::make_shared<FMPrototype>();
    auto unused = std::make_shared<FMPrototype>();
    auto innerState = screenNamed("Inner"), outerState = screenNamed("Outer");
    inner->addScreen(innerState);
    outer->addScreen(outerState);
    outerState->addSublayer(innerState->createComponentInstance());
    auto home = screenNamed("Home");
    root->addScreen(home);
    home->addSublayer(outerState->createComponentInstance());
    home->addSublayer(outerState->createComponentInstance());  // used twice, listed once
    root->addComponent(outer);
    root->addComponent(outer);
    root->addComponent(unused);
    // The repeated add of outer is ignored, and order is first-added.
    EXPECT_EQ(root->masterComponents(), (std::vector<FMPrototypePtr>{outer, unused}));
    // outer is reached from Home, and inner from outer's state, while unused is never reached.
    EXPECT_EQ(root->usedComponents(), (std::vector<FMPrototypePtr>{outer, inner}));
    EXPECT_TRUE(std::make_shared<FMPrototype>()->masterComponents().empty());
}

TEST(Components, NoEditMakesAComponentContainItself) {
    // P (states P1, P2) and Q (state Q1, which shows P2). A document whose main screen shows Q.
    auto p = std::make_shared<FMPrototype>(), q = std::make_shared<FMPrototype>(),
         doc = std::make_shared<FMPrototype>();
    auto p1 = screenNamed("P1"), p2 = screenNamed("P2"), q1 = screenNamed("Q1"), main = screenNamed("Main");
    p->addScreen(p1);
    p->addScreen(p2);
    q->addScreen(q1);
    doc->addScreen(main);
    q1->addSublayer(p2->createComponentInstance());
    auto showsQ = q1->createComponentInstance();
    main->addSublayer(showsQ);
    ASSERT_EQ(main->countOfSublayers(), 1u);

    // Refused, with nothing changed: an instance of P into P, directly, inside a group, or through Q; a layer of
    // P made an instance of P; P's screen moved into Q, which shows it.
    auto group = layerNamed("Group");
    group->addSublayer(p2->createComponentInstance());  // a group on no screen takes anything
    // Each of these three inserts is refused, so p1 stays empty.
    p1->addSublayer(p2->createComponentInstance());
    p1->addSublayer(group);
    p1->addSublayer(q1->createComponentInstance());
    EXPECT_EQ(p1->countOfSublayers(), 0u);
    auto plain = layerNamed("Plain");
    p1->addSublayer(plain);
    // Making a layer of P show a state of P is refused, so it does not become an instance.
    plain->setComponentScreen(p2);
    EXPECT_FALSE(plain->isComponentInstance());
    // Q1 shows P2, so moving P2 into Q would make Q contain itself; p keeps it.
    q->addScreen(p2);
    EXPECT_EQ(p2->prototype(), p);
    EXPECT_EQ(q->countOfScreens(), 1u);
    // A screen that belongs to no prototype is a component of its own.
    auto lone = screenNamed("Lone");
    // The lone screen counts as its own component, so showing itself inside itself is refused.
    lone->addSublayer(lone->createComponentInstance());
    EXPECT_EQ(lone->countOfSublayers(), 0u);

    // The shared predicate, as editing asks it.
    EXPECT_FALSE(canInsertPrototype(p, p));
    EXPECT_FALSE(canInsertPrototype(q, p));
    EXPECT_TRUE(canInsertPrototype(p, q));
    EXPECT_TRUE(canInsertPrototype(q, doc));
    // The group carries an instance of P, so it may not enter P but may enter the document.
    EXPECT_FALSE(canInsertLayers({group}, p));
    EXPECT_TRUE(canInsertLayers({group}, doc));
    EXPECT_TRUE(canInsertLayers({showsQ}, doc));  // already there: only moving
    // What an instance shows can be given (layers on their way in, not yet resolved).
    EXPECT_FALSE(canInsertLayers({showsQ}, q, [&](const FMLayerPtr&) { return q; }));

    // Allowed: instances of other components, moves within one, and the same instance elsewhere.
    main->addSublayer(group);
    EXPECT_EQ(group->superPicture(), main);
    main->addSublayer(showsQ);
    EXPECT_EQ(main->countOfSublayers(), 2u);
    // Two instances: the one in Q1 and the one in the group; the refused ones were dropped and the
    // weak set no longer holds them.
    EXPECT_EQ(p->instances().count(), 2u);  // the one in Q1 and the one in the group

    // setScreens takes a list as it is: a graph that holds a cycle can still be made, and walks still end.
    auto x = screenNamed("X");
    x->addSublayer(p2->createComponentInstance());
    // setScreens skips the containment check, so X, which shows P2, becomes a state of P and P now
    // contains itself.
    p->setScreens({p1, p2, x});
    size_t instancesMet = 0;
    enumerateComponentsInTrees({showsQ}, [&](const FMLayerPtr&, int64_t*) { ++instancesMet; });
    EXPECT_EQ(instancesMet, 3u);  // Q's instance, then P's in Q1, then P's in X (P is not entered again)
    // The check still ends on this cyclic graph and allows P into the document.
    EXPECT_TRUE(canInsertPrototype(p, doc));
}

// Equality compares screen count, each screen's name and links, and the transitions' types in
// order; any one difference fails it.
TEST(PrototypeEquality, Table) {
    auto make = [](int screens, std::vector<int64_t> types) {
        auto p = std::make_shared<FMPrototype>();
        for (int i = 0; i < screens; ++i) p->addScreen(screenNamed("S"));
        // Passing the current count as index appends each transition.
        for (int64_t t : types) p->addTransition(std::make_shared<FMEvent>(t), int64_t(p->countOfTransitions()));
        return p;
    };
    auto base = make(2, {0, 7});
    EXPECT_TRUE(base->isEqualToPrototype(base));
    EXPECT_TRUE(base->isEqualToPrototype(make(2, {0, 7})));
    EXPECT_FALSE(base->isEqualToPrototype(nullptr));
    EXPECT_FALSE(base->isEqualToPrototype(make(1, {0, 7})));
    EXPECT_FALSE(base->isEqualToPrototype(make(2, {0})));
    EXPECT_FALSE(base->isEqualToPrototype(make(2, {0, 8})));
    auto renamed = make(2, {0, 7});
    renamed->screens()[1]->setName(std::string("Other"));
    EXPECT_FALSE(base->isEqualToPrototype(renamed));
    auto withLink = make(2, {0, 7});
    withLink->screens()[0]->insertObjectInLinksAtIndex(std::make_shared<FMLink>(), 0);
    EXPECT_FALSE(base->isEqualToPrototype(withLink));
}

// Every call notifies, even one that sets the value it already has.
TEST(PrototypeObservation, PrefersMouseCursorAnnouncesEveryCall) {
    auto p = std::make_shared<FMPrototype>();
    Recorder rec;
    p->addObserver(rec.observer, "prefersMouseCursor", 0);
    p->setPrefersMouseCursor(true);
    p->setPrefersMouseCursor(true);
    EXPECT_EQ(rec.notices.size(), 2u);
    EXPECT_TRUE(p->prefersMouseCursor());
    p->removeObserver(rec.observer.get(), "prefersMouseCursor");
}

}  // namespace
}  // namespace fm
