// Events and messages across two component levels: adding with validation, deleting with the partners left
// alone, renaming across the boundaries, making a component of a selection, detaching an instance, and setting
// the component of a layer. Every edit undoes to the document's archive bytes and redoes.
#include <gtest/gtest.h>

#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "editing/edit_harness.h"

namespace fm::testing {
namespace {

// Home: Button (a tap sends "open" into Panel), Panel (an instance of Outer; its "closed" leads to Away).
// Outer, state A: Inner (an instance of Inner), Label. A's "open" sends "toggle" into Inner; Inner's "done" sends
// "closed" out. Inner, state Off: Knob (a tap sends "done" out); Off's "toggle" leads to On.
struct MessageDocument {
    FMPrototypePtr root, outer, inner;
    FMScreenPtr home, away, outerA, outerB, innerOff, innerOn;
    FMLayerPtr button, panel, innerInstance, label, knob;
    FMEventPtr tapOpen, closedToAway, openToggle, doneClosed, toggleOn, tapDone;

    static MessageDocument make() {
        MessageDocument m;
        m.root = std::make_shared<FMPrototype>();
        m.outer = std::make_shared<FMPrototype>();
        m.inner = std::make_shared<FMPrototype>();
        m.innerOff = std::make_shared<FMScreen>("Off", CGSize{40, 20});
        m.innerOn = std::make_shared<FMScreen>("On", CGSize{40, 20});
        m.knob = makeLayer("Knob", {10, 10}, {16, 16});
        m.innerOff->addSublayer(m.knob);
        m.inner->addScreen(m.innerOff);
        m.inner->addScreen(m.innerOn);
        m.outerA = std::make_shared<FMScreen>("A", CGSize{120, 60});
        m.outerB = std::make_shared<FMScreen>("B", CGSize{120, 60});
        m.innerInstance = m.innerOff->createComponentInstance();
        m.innerInstance->setName(std::string("Inner"));
        m.innerInstance->setPosition({30, 30});
        m.label = makeLayer("Label", {90, 30}, {40, 20});
        m.outerA->addSublayer(m.innerInstance);
        m.outerA->addSublayer(m.label);
        m.outer->addScreen(m.outerA);
        m.outer->addScreen(m.outerB);
        m.home = std::make_shared<FMScreen>("Home", CGSize{375, 667});
        m.away = std::make_shared<FMScreen>("Away", CGSize{375, 667});
        m.away->setPosition({500, 0});
        m.button = makeLayer("Button", {100, 100}, {80, 40});
        m.panel = m.outerA->createComponentInstance();
        m.panel->setName(std::string("Panel"));
        m.panel->setPosition({187, 400});
        m.panel->setSize({10, 10});  // its own size, which it shows only once detached
        m.home->addSublayer(m.button);
        m.home->addSublayer(m.panel);
        m.root->addScreen(m.home);
        m.root->addScreen(m.away);
        m.root->addComponent(m.outer);
        m.root->addComponent(m.inner);
        for (const auto& layer : {m.button, m.knob}) layer->setForwardUnusedTouches(false);

        m.tapOpen = makeEvent(EventType::Tap, m.button, m.panel, std::nullopt, std::string("open"));
        m.closedToAway = makeEvent(EventType::ComponentEvent, m.panel, m.away, std::string("closed"));
        m.openToggle = makeEvent(EventType::ComponentEvent, m.outerA, m.innerInstance, std::string("open"),
                                 std::string("toggle"));
        m.doneClosed = makeEvent(EventType::ComponentEvent, m.innerInstance, nullptr, std::string("done"),
                                 std::string("closed"));
        m.toggleOn = makeEvent(EventType::ComponentEvent, m.innerOff, m.innerOn, std::string("toggle"));
        m.tapDone = makeEvent(EventType::Tap, m.knob, nullptr, std::nullopt, std::string("done"));
        appendTransition(m.root, m.tapOpen);
        appendTransition(m.root, m.closedToAway);
        appendTransition(m.outer, m.openToggle);
        appendTransition(m.outer, m.doneClosed);
        appendTransition(m.inner, m.toggleOn);
        appendTransition(m.inner, m.tapDone);
        return m;
    }
};

bool holds(const FMPrototypePtr& p, const FMEventPtr& event) { return containsPtr(p->transitions(), event.get()); }

// "<source>-><destination> <trigger>/<sent>" for each event of the prototype, in order.
std::vector<std::string> eventTexts(const FMPrototypePtr& p) {
    auto name = [](const FMLayerPtr& l) { return l ? l->name().value_or("?") : std::string("-"); };
    std::vector<std::string> texts;
    for (const auto& e : p->transitions())
        texts.push_back(std::to_string(e->type()) + " " + name(e->source()) + "->" + name(e->destination()) + " " +
                        e->triggerMessage().value_or("") + "/" + e->sentMessage().value_or(""));
    return texts;
}

class ComponentsTest : public EditTest {
protected:
    void SetUp() override {
        EditTest::SetUp();
        m = MessageDocument::make();
        editor->setBasePrototype(m.root);
        endTurn();
        notes.take();
    }
    MessageDocument m;
};

TEST_F(ComponentsTest, AddingValidatesTheEvent) {
    struct Row {
        const char* label;
        std::function<FMEventPtr(MessageDocument&)> event;
        bool accepted;
    };
    const Row rows[] = {
        {"a tap to its own screen", [](MessageDocument& m) { return makeEvent(EventType::Tap, m.button, m.home); },
         false},
        {"a message to an instance on the same screen",
         [](MessageDocument& m) {
             return makeEvent(EventType::LongPress, m.button, m.panel, std::nullopt, std::string("x"));
         },
         true},
        {"a message across screens",
         [](MessageDocument& m) { return makeEvent(EventType::Tap, m.button, m.away, std::nullopt, std::string("x")); },
         false},
        {"a transition to another screen",
         [](MessageDocument& m) { return makeEvent(EventType::Tap, m.button, m.away); }, true},
        {"a transition into another prototype",
         [](MessageDocument& m) { return makeEvent(EventType::Tap, m.button, m.outerB); }, false},
        {"no destination and no message",
         [](MessageDocument& m) { return makeEvent(EventType::Tap, m.button, nullptr); }, false},
        {"a message out",
         [](MessageDocument& m) {
             return makeEvent(EventType::Tap, m.label, nullptr, std::nullopt, std::string("bye"));
         },
         true},
        {"a component event without trigger",
         [](MessageDocument& m) { return makeEvent(EventType::ComponentEvent, m.panel, m.away); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        FMEventPtr event = row.event(m);
        FMPrototypePtr owner = event->sourceArtboard()->prototype();
        if (!row.accepted) {
            auto before = snapshot();
            editor->addEvent(event, -1);
            endTurn();
            EXPECT_EQ(snapshot(), before);
            EXPECT_FALSE(holds(owner, event));
            continue;
        }
        auto steps = doUndoRedo([&] { editor->addEvent(event, 0); });
        EXPECT_EQ(steps.actionName, "Add Event");
        EXPECT_EQ(owner->transitions().front(), event);
    }

    // An "Auto" event starts on its source's screen; a touch event on a layer that passed its touches on stops
    // that, and one undo brings both back.
    auto automatic = makeEvent(EventType::Auto, m.button, m.away);
    editor->addEvent(automatic, -1);
    EXPECT_EQ(automatic->source(), m.home);
    endTurn();
    auto icon = makeLayer("Icon");
    m.home->addSublayer(icon);
    ASSERT_TRUE(icon->forwardUnusedTouches());
    doUndoRedo([&] { editor->addEvent(makeEvent(EventType::Tap, icon, m.away), -1); });
    EXPECT_FALSE(icon->forwardUnusedTouches());
    undo->undo();
    EXPECT_TRUE(icon->forwardUnusedTouches());
}

TEST_F(ComponentsTest, AnEventReplacesTheOnesItSupersedes) {
    auto second = makeEvent(EventType::Tap, m.button, m.away);
    doUndoRedo([&] { editor->addEventReplacingExisting(second); });
    EXPECT_FALSE(holds(m.root, m.tapOpen));
    EXPECT_TRUE(holds(m.root, second));

    // Component events of one source replace each other only for the same trigger message.
    auto other = makeEvent(EventType::ComponentEvent, m.panel, m.away, std::string("other"));
    appendTransition(m.root, other);
    endTurn();
    doUndoRedo([&] {
        editor->addEventReplacingExisting(makeEvent(EventType::ComponentEvent, m.panel, m.away, std::string("closed")));
    });
    EXPECT_FALSE(holds(m.root, m.closedToAway));
    EXPECT_TRUE(holds(m.root, other));
}

TEST_F(ComponentsTest, DeletingAMessageDeletesItsPartnersThroughBothLevels) {
    // Inner's only "done" goes: Outer's listener on the inner instance goes, and with it Outer's only sender of
    // "closed", whose listener on Home goes too.
    auto steps = doUndoRedo([&] { editor->removeEvent(m.tapDone); });
    EXPECT_EQ(steps.actionName, "Delete Transition");
    EXPECT_FALSE(holds(m.outer, m.doneClosed));
    EXPECT_FALSE(holds(m.root, m.closedToAway));
    EXPECT_TRUE(holds(m.root, m.tapOpen));

    // Inner's only listener to "toggle" goes: Outer's sender of it goes, which was Outer's only listener to
    // "open", so Home's sender of "open" goes.
    undo->undo();
    doUndoRedo([&] { editor->removeEvent(m.toggleOn); });
    EXPECT_FALSE(holds(m.outer, m.openToggle));
    EXPECT_FALSE(holds(m.root, m.tapOpen));
    EXPECT_TRUE(holds(m.root, m.closedToAway));

    // While another event still sends the message, its listeners stay.
    undo->undo();
    appendTransition(m.inner, makeEvent(EventType::LongPress, m.knob, nullptr, std::nullopt, std::string("done")));
    endTurn();
    doUndoRedo([&] { editor->removeEvent(m.tapDone); });
    EXPECT_TRUE(holds(m.outer, m.doneClosed));
    EXPECT_TRUE(holds(m.root, m.closedToAway));
}

TEST_F(ComponentsTest, RenamesCrossTheComponentBoundaries) {
    struct Row {
        const char* label;
        std::function<void(FMEditController&, MessageDocument&)> rename;
        const char* actionName;
        std::function<bool(MessageDocument&)> result;
        std::function<void(MessageDocument&)> prepare = {};
    };
    const Row rows[] = {
        {"Inner's message out: Outer's listener follows",
         [](FMEditController& e, MessageDocument& m) { e.setEventDestinationMessage(m.tapDone, " finished "); },
         "Rename Sent Message",
         [](MessageDocument& m) {
             return m.tapDone->sentMessage() == "finished" && m.doneClosed->triggerMessage() == "finished";
         }},
        {"Outer's listener: Inner's sender follows",
         [](FMEditController& e, MessageDocument& m) { e.setEventTriggerMessage(m.doneClosed, "finished"); },
         "Rename Trigger Message", [](MessageDocument& m) { return m.tapDone->sentMessage() == "finished"; }},
        {"Home's message in: Outer's listener follows",
         [](FMEditController& e, MessageDocument& m) { e.setEventDestinationMessage(m.tapOpen, "show"); },
         "Rename Sent Message", [](MessageDocument& m) { return m.openToggle->triggerMessage() == "show"; }},
        {"Outer's listener on its screen: Home's sender follows",
         [](FMEditController& e, MessageDocument& m) { e.setEventTriggerMessage(m.openToggle, "show"); },
         "Rename Trigger Message", [](MessageDocument& m) { return m.tapOpen->sentMessage() == "show"; }},
        {"Outer's message out: Home's listener follows",
         [](FMEditController& e, MessageDocument& m) { e.setEventDestinationMessage(m.doneClosed, "shut"); },
         "Rename Sent Message", [](MessageDocument& m) { return m.closedToAway->triggerMessage() == "shut"; }},
        {"Outer's message into Inner: Inner's listener follows",
         [](FMEditController& e, MessageDocument& m) { e.setEventDestinationMessage(m.openToggle, "flip"); },
         "Rename Sent Message", [](MessageDocument& m) { return m.toggleOn->triggerMessage() == "flip"; }},
        {"a sender that still sends the old name keeps its listeners",
         [](FMEditController& e, MessageDocument& m) { e.setEventDestinationMessage(m.tapDone, "finished"); },
         "Rename Sent Message", [](MessageDocument& m) { return m.doneClosed->triggerMessage() == "done"; },
         [](MessageDocument& m) {
             appendTransition(m.inner,
                              makeEvent(EventType::LongPress, m.knob, nullptr, std::nullopt, std::string("done")));
         }},
        {"a listener on the new name already there stops the rename",
         [](FMEditController& e, MessageDocument& m) { e.setEventDestinationMessage(m.tapOpen, "show"); },
         "Rename Sent Message", [](MessageDocument& m) { return m.openToggle->triggerMessage() == "open"; },
         [](MessageDocument& m) {
             appendTransition(m.outer, makeEvent(EventType::ComponentEvent, m.outerA, m.outerB, std::string("show")));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        m = MessageDocument::make();
        if (row.prepare) row.prepare(m);
        editor->setBasePrototype(m.root);
        endTurn();
        auto steps = doUndoRedo([&] { row.rename(*editor, m); });
        EXPECT_TRUE(row.result(m));
        EXPECT_EQ(steps.actionName, row.actionName);
    }

    // Empty names, unchanged names and trigger renames of other event types change nothing.
    endTurn();
    auto before = snapshot();
    bool couldUndo = undo->canUndo();
    editor->setEventDestinationMessage(m.tapOpen, "  ");
    editor->setEventDestinationMessage(m.tapOpen, m.tapOpen->sentMessage().value_or(""));
    editor->setEventTriggerMessage(m.tapOpen, "x");
    endTurn();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo->canUndo(), couldUndo);

    // A message given to an event that had none is taken back to none.
    auto event = makeEvent(EventType::LongPress, m.button, m.panel);
    appendTransition(m.root, event);
    endTurn();
    doUndoRedo([&] { editor->setEventDestinationMessage(event, "open"); });
    undo->undo();
    EXPECT_FALSE(event->sentMessage());
}

TEST_F(ComponentsTest, MakingAComponentRewiresTheEventsAtItsEdge) {
    // The button's message to Panel leaves the group: inside, the copy sends "Message 2" out ("Message 1" is
    // taken); outside, the new instance turns that into the old message to Panel.
    appendTransition(m.root, makeEvent(EventType::ComponentEvent, m.panel, m.away, std::string("Message 1")));
    endTurn();
    FMLayerPtr instance;
    auto steps = doUndoRedo([&] {
        instance = editor->makeComponentContaining({m.button});
        EXPECT_EQ(editor->selection(), (FMLayerList{instance}));
    });
    EXPECT_EQ(steps.actionName, "Create Component");
    ASSERT_TRUE(instance);
    FMScreenPtr screen = instance->componentScreen();
    ASSERT_TRUE(screen);
    FMPrototypePtr component = screen->prototype();
    EXPECT_EQ(screen->name(), "Button");
    EXPECT_EQ(screen->backgroundColor(), 0u);
    EXPECT_TRUE(instance->isPropertyFrozen(PropertyId::ComponentArtboard));
    EXPECT_TRUE(containsPtr(m.root->masterComponents(), component.get()));
    EXPECT_EQ(eventTexts(component), (std::vector<std::string>{"0 Button->- /Message 2"}));
    EXPECT_EQ(eventTexts(m.root), (std::vector<std::string>{"14 Panel->Away closed/", "14 Panel->Away Message 1/",
                                                            "14 Group->Panel Message 2/open"}));
    EXPECT_EQ(m.button->superPicture(), nullptr) << "the grouped layer itself is gone";

    // An event entering the group: outside it reaches the instance, inside the component screen passes it on.
    undo->undo();
    doUndoRedo([&] { instance = editor->makeComponentContaining({m.panel}); });
    component = instance->componentScreen()->prototype();
    EXPECT_EQ(eventTexts(component),
              (std::vector<std::string>{"14 Panel->Panel open/open", "14 Panel->- closed/Message 2",
                                        "14 Panel->- Message 1/Message 3"}));
    EXPECT_EQ(eventTexts(m.root), (std::vector<std::string>{"0 Button->Group /open", "14 Group->Away Message 2/",
                                                            "14 Group->Away Message 3/"}));
}

TEST_F(ComponentsTest, ANewComponentsScreenIsNamedAfterItsFirstLayer) {
    const std::pair<const char*, const char*> rows[] = {
        {"Card", "Card"},    {"C", "Artboard 1"}, {"Layer 7", "Artboard 1"}, {"Group 2", "Artboard 1"},
        {"😀", "Artboard 1"},  // one character, two UTF-16 units
        {"😀!", "😀!"},
    };
    for (const auto& [name, expected] : rows) {
        SCOPED_TRACE(name);
        auto layer = makeLayer(name);
        m.away->addSublayer(layer);
        FMLayerPtr instance = editor->makeComponentContaining({layer});
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance->componentScreen()->name(), expected);
    }
    EXPECT_FALSE(editor->makeComponentContaining({}));
    EXPECT_FALSE(editor->makeComponentContaining({m.home})) << "a screen is not grouped";

    // Made inside an entered component, it is registered on the document.
    editor->pushComponent(m.panel);
    FMLayerPtr instance = editor->makeComponentContaining({m.label});
    ASSERT_TRUE(instance);
    EXPECT_TRUE(containsPtr(m.root->masterComponents(), instance->componentScreen()->prototype().get()));
    EXPECT_EQ(instance->screen(), m.outerA);
}

TEST_F(ComponentsTest, DetachingTurnsMessagesIntoDirectEvents) {
    auto original = snapshot();
    auto steps = doUndoRedo([&] { editor->detachComponent({m.panel}); });
    EXPECT_EQ(steps.actionName, "Detach Component");
    EXPECT_FALSE(m.panel->isComponentInstance());
    EXPECT_EQ(m.panel->size(), m.outerA->size());
    ASSERT_EQ(m.panel->countOfSublayers(), 2u);
    FMLayerPtr innerCopy = m.panel->sublayers()[0];
    EXPECT_EQ(innerCopy->componentScreen(), m.innerOff);
    EXPECT_EQ(m.panel->sublayers()[1]->name(), "Label");
    // Home's "open" reached Outer, which sent "toggle" to Inner: now the tap sends "toggle" to the copy. Outer
    // passed Inner's "done" out as "closed", which led to Away: now the copy's "done" leads there.
    EXPECT_EQ(eventTexts(m.root), (std::vector<std::string>{"0 Button->Inner /toggle", "14 Inner->Away done/"}));
    EXPECT_EQ(m.root->transitions()[0]->destination(), innerCopy);
    EXPECT_EQ(m.root->transitions()[1]->source(), innerCopy);

    // Undo makes it an instance again with its own size as it was; redo detaches it again at the component's
    // size (both compared in the archive bytes by doUndoRedo).
    undo->undo();
    EXPECT_TRUE(m.panel->isComponentInstance());
    EXPECT_EQ(m.panel->countOfSublayers(), 0u);
    m.panel->setComponentScreen(nullptr);
    EXPECT_EQ(m.panel->size(), (CGSize{10, 10}));
    m.panel->setComponentScreen(m.outerA);
    undo->redo();
    EXPECT_EQ(m.panel->size(), m.outerA->size());
    undo->undo();
    expectDocument(original, "a second undo");
}

TEST_F(ComponentsTest, SettingTheComponentOfALayer) {
    // A plain group becomes an instance: its sublayers go; undo brings them back, and only them.
    auto group = makeLayer("Group", {50, 300}, {60, 60});
    group->addSublayer(makeLayer("One"));
    group->addSublayer(makeLayer("Two"));
    m.home->addSublayer(group);
    endTurn();
    auto steps = doUndoRedo([&] { editor->replaceLayer(group, m.innerOn); });
    EXPECT_EQ(steps.actionName, "Set Component Screen");
    EXPECT_EQ(group->componentScreen(), m.innerOn);
    EXPECT_EQ(group->countOfSublayers(), 0u);
    undo->undo();
    EXPECT_FALSE(group->isComponentInstance());
    ASSERT_EQ(group->countOfSublayers(), 2u);
    EXPECT_EQ(group->sublayers()[0]->name(), "One");
    EXPECT_EQ(group->size(), (CGSize{60, 60}));

    // An instance shows another state; a component is never put into itself.
    doUndoRedo([&] { editor->replaceLayer(m.panel, m.outerB); });
    EXPECT_EQ(m.panel->componentScreen(), m.outerB);
    auto before = snapshot();
    editor->replaceLayer(m.label, m.outerB);
    editor->replaceLayer(m.knob, m.outerA);
    endTurn();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(m.label->isComponentInstance());
}

TEST_F(ComponentsTest, KeyframeEdits) {
    auto link = std::make_shared<FMLink>();
    link->initWithInputLayer(m.button, PropertyId::CenterX, m.panel, PropertyId::Opacity);  // (100, 1)
    m.home->insertObjectInLinksAtIndex(link, 0);
    auto late = std::make_shared<FMKeyframe>(300, 0.25);
    endTurn();
    doUndoRedo([&] { editor->addKeyframe(late, link); });
    EXPECT_EQ(link->keyframes()[1], late);

    // A new input re-sorts the keyframes, without applying the driver.
    doUndoRedo([&] { editor->setValueForKeyframe(50, late, true); });
    EXPECT_EQ(link->keyframes()[0], late);
    EXPECT_EQ(m.panel->opacity(), 1);
    doUndoRedo([&] { editor->setValueForKeyframe(0.5, late, false); });
    EXPECT_EQ(late->output(), 0.5);

    auto steps = doUndoRedo([&] { editor->removeKeyframeAtIndex(0, link); });
    EXPECT_EQ(steps.actionName, "Delete Keyframe");
    EXPECT_EQ(link->countOfKeyframes(), 1u);
    auto before = snapshot();
    editor->removeKeyframeAtIndex(1, link);
    editor->removeKeyframeAtIndex(-1, link);
    editor->setValueForKeyframe(1, nullptr, true);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace fm::testing
