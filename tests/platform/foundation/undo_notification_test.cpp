#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"

using namespace fm;

namespace {

struct Probe : Object {};

// An editor in the style of the edit controller: each edit registers its inverse through the same operation.
struct Editor {
    explicit Editor(UndoManager& manager) : undo(manager) {}
    UndoManager& undo;
    int value = 0;
    std::vector<std::string> log;

    void setValue(int v, const std::string& name = "Change Value") {
        int old = value;
        undo.registerUndo(this, [this, old, name] { setValue(old, name); });
        undo.setOriginalActionName(name);
        value = v;
        log.push_back(std::to_string(v));
    }
};

// Collects the undo manager's notices.
struct UndoNotices {
    std::vector<std::string> names;
    std::vector<NotificationCenter::Token> tokens;
    explicit UndoNotices(const UndoManager* manager) {
        for (const char* name : {kUndoManagerDidUndoChangeNotification, kUndoManagerDidRedoChangeNotification,
                                 kUndoManagerDidCloseUndoGroupNotification})
            tokens.push_back(NotificationCenter::defaultCenter().addObserver(
                name, manager, [this](const Notification& n) { names.push_back(n.name); }));
    }
    ~UndoNotices() {
        for (auto t : tokens) NotificationCenter::defaultCenter().removeObserver(t);
    }
};

// Ends the current main-loop turn as the main loop does.
void endTurn() { runEndOfTurnCallbacks(); }

}  // namespace

TEST(NotificationCenter, FiltersByNameAndObjectInOrder) {
    NotificationCenter center;
    auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>();
    std::vector<std::string> calls;
    center.addObserver("x", nullptr, [&](const Notification& n) { calls.push_back("any-object x"); });
    auto onlyA = center.addObserver("x", a.get(), [&](const Notification& n) {
        calls.push_back("a x");
        EXPECT_EQ(n.objectAs<Probe>(), a);
        EXPECT_EQ(n.userInfo.get("k"), Value(1));
    });
    center.addObserver("", nullptr, [&](const Notification& n) { calls.push_back("all " + n.name); });
    center.post("x", a.get(), {{"k", 1}});
    center.post("x", b);
    center.post("y");
    EXPECT_EQ(calls, (std::vector<std::string>{"any-object x", "a x", "all x", "any-object x", "all x", "all y"}));

    calls.clear();
    center.removeObserver(onlyA);
    center.removeObserver(onlyA);  // twice: nothing
    center.post("x", a);
    EXPECT_EQ(calls, (std::vector<std::string>{"any-object x", "all x"}));
    EXPECT_EQ(center.observerCount(), 2u);
}

TEST(NotificationCenter, ObserverRemovedDuringPostIsNotCalledAndThreadsAreSafe) {
    NotificationCenter center;
    int second = 0;
    NotificationCenter::Token secondToken = 0;
    center.addObserver("x", nullptr, [&](const Notification&) { center.removeObserver(secondToken); });
    secondToken = center.addObserver("x", nullptr, [&](const Notification&) { ++second; });
    center.post("x");
    EXPECT_EQ(second, 0);

    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto token = center.addObserver("y", nullptr, [&](const Notification&) { hits.fetch_add(1); });
                center.post("y");
                center.removeObserver(token);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GE(hits.load(), 2000);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(UndoManager, GroupsByEventUndoRedoAndNames) {
    UndoManager undo;
    UndoNotices notices(&undo);
    Editor editor{undo};
    EXPECT_TRUE(undo.groupsByEvent());

    // One turn, two edits: one step.
    editor.setValue(1, "First");
    editor.setValue(2, "Second");
    EXPECT_EQ(undo.groupingLevel(), 1);
    EXPECT_TRUE(undo.canUndo());
    endTurn();
    EXPECT_EQ(undo.groupingLevel(), 0);
    EXPECT_EQ(notices.names, std::vector<std::string>{kUndoManagerDidCloseUndoGroupNotification});
    editor.setValue(3, "Third");
    endTurn();
    EXPECT_EQ(undo.undoActionName(), "Third");

    undo.undo();
    EXPECT_EQ(editor.value, 2);
    EXPECT_EQ(undo.undoActionName(), "Second");
    undo.undo();
    EXPECT_EQ(editor.value, 0);  // both edits of the first turn, in reverse order
    EXPECT_EQ((std::vector<std::string>(editor.log.end() - 2, editor.log.end())), (std::vector<std::string>{"1", "0"}));
    EXPECT_FALSE(undo.canUndo());
    EXPECT_TRUE(undo.canRedo());
    // setOriginalActionName during undo left the names alone; they carry to the redo groups.
    EXPECT_EQ(undo.redoActionName(), "Second");

    undo.redo();
    EXPECT_EQ(editor.value, 2);
    EXPECT_EQ(undo.undoActionName(), "Second");
    EXPECT_EQ(undo.redoActionName(), "Third");
    undo.redo();
    EXPECT_EQ(editor.value, 3);
    EXPECT_FALSE(undo.canRedo());
    EXPECT_EQ(notices.names.back(), kUndoManagerDidRedoChangeNotification);
    size_t undos = std::count(notices.names.begin(), notices.names.end(), kUndoManagerDidUndoChangeNotification);
    EXPECT_EQ(undos, 2u);

    // A new edit clears the redo stack.
    undo.undo();
    EXPECT_TRUE(undo.canRedo());
    editor.setValue(9);
    EXPECT_FALSE(undo.canRedo());
    endTurn();
}

TEST(UndoManager, TurnsOfOneCoalescingSessionAreOneStep) {
    UndoManager undo;
    Editor editor{undo};
    const uint64_t typing = UndoCoalescing::newKey();
    for (int keystroke : {1, 2}) {
        UndoCoalescing scope(typing);
        UndoCoalescing none(0);  // a control without a session of its own inside the gesture keeps it
        editor.setValue(keystroke, "Typing");
        endTurn();
    }
    editor.setValue(3, "Other");
    endTurn();
    {
        UndoCoalescing scope(typing);  // the same key after another step starts a step of its own
        editor.setValue(4, "Typing");
        endTurn();
    }
    undo.undo();
    EXPECT_EQ(editor.value, 3);
    undo.undo();
    EXPECT_EQ(editor.value, 2);
    EXPECT_EQ(undo.undoActionName(), "Typing");
    undo.undo();
    EXPECT_EQ(editor.value, 0) << "both keystrokes went back in one step";
    EXPECT_FALSE(undo.canUndo());
    undo.redo();
    EXPECT_EQ(editor.value, 2);
}

TEST(UndoManager, UndoClosesTheOpenEventGroupFirst) {
    UndoManager undo;
    UndoNotices notices(&undo);
    Editor editor{undo};
    editor.setValue(5, "Five");
    undo.undo();  // same turn: closes the event group, then undoes it
    EXPECT_EQ(editor.value, 0);
    EXPECT_EQ(notices.names, (std::vector<std::string>{kUndoManagerDidCloseUndoGroupNotification,
                                                       kUndoManagerDidUndoChangeNotification}));
    endTurn();  // the scheduled close finds nothing to do
    EXPECT_EQ(notices.names.size(), 2u);
    EXPECT_EQ(undo.redoActionName(), "Five");
}

// A value taken before a command of the same turn is a step of its own; the rest of the turn is the next one, closed
// at the turn's end. While an explicit group is open nothing closes early.
TEST(UndoManager, AnEventGroupClosedEarlyIsAStepOfItsOwn) {
    UndoManager undo;
    UndoNotices notices(&undo);
    Editor editor{undo};
    editor.setValue(1, "Typed");
    undo.closeEventGroupNow();
    EXPECT_EQ(notices.names, std::vector<std::string>{kUndoManagerDidCloseUndoGroupNotification});
    editor.setValue(2, "Command");
    EXPECT_EQ(undo.groupingLevel(), 1);
    endTurn();
    EXPECT_EQ(undo.groupingLevel(), 0);
    EXPECT_EQ(notices.names.size(), 2u);
    undo.undo();
    EXPECT_EQ(editor.value, 1);
    EXPECT_EQ(undo.undoActionName(), "Typed");
    undo.undo();
    EXPECT_EQ(editor.value, 0);

    undo.beginUndoGrouping();
    editor.setValue(3);
    undo.closeEventGroupNow();
    EXPECT_EQ(undo.groupingLevel(), 2);
    undo.endUndoGrouping();
    endTurn();
    EXPECT_EQ(undo.groupingLevel(), 0);
}

TEST(UndoManager, ExplicitGroupsNestInsideTheEventGroup) {
    UndoManager undo;
    UndoNotices notices(&undo);
    Editor editor{undo};
    undo.beginUndoGrouping();
    EXPECT_EQ(undo.groupingLevel(), 2);  // the event group and the explicit one
    editor.setValue(1);
    undo.beginUndoGrouping();
    editor.setValue(2);
    undo.endUndoGrouping();
    editor.setValue(3);
    undo.endUndoGrouping();
    undo.setActionName("Move Keyframe");  // named at the end of the gesture
    EXPECT_EQ(std::count(notices.names.begin(), notices.names.end(), kUndoManagerDidCloseUndoGroupNotification), 2);
    undo.undo();  // only the event group is open, which undo closes first
    EXPECT_EQ(editor.value, 0);
    EXPECT_EQ(undo.redoActionName(), "Move Keyframe");

    // While an explicit group is open, undo is refused, and the end of the turn does not close the event group.
    undo.beginUndoGrouping();
    editor.setValue(4);
    undo.undo();
    EXPECT_EQ(editor.value, 4);
    endTurn();
    EXPECT_EQ(undo.groupingLevel(), 2);
    undo.endUndoGrouping();
    endTurn();
    EXPECT_EQ(undo.groupingLevel(), 0);
    undo.undo();
    EXPECT_EQ(editor.value, 0);
}

TEST(UndoManager, SetActionNameNamesRedoWhileUndoing) {
    UndoManager undo;
    int value = 0;
    std::function<void(int)> set = [&](int v) {
        int old = value;
        undo.registerUndo(&value, [&, old] { set(old); });
        undo.setActionName(undo.isUndoing() ? "Renamed" : "Original");
        value = v;
    };
    set(1);
    endTurn();
    undo.undo();
    EXPECT_EQ(undo.redoActionName(), "Renamed");
    undo.redo();
    EXPECT_TRUE(!undo.isUndoing() && !undo.isRedoing());
    EXPECT_EQ(undo.undoActionName(), "Original");
}

TEST(UndoManager, DisabledRegistrationIsCountedAndTargetsCanBeRemoved) {
    UndoManager undo;
    Editor editor{undo};
    undo.disableUndoRegistration();
    undo.disableUndoRegistration();
    editor.setValue(1);
    undo.enableUndoRegistration();
    editor.setValue(2);
    EXPECT_FALSE(undo.isUndoRegistrationEnabled());
    undo.enableUndoRegistration();
    undo.enableUndoRegistration();  // unbalanced: ignored
    EXPECT_TRUE(undo.isUndoRegistrationEnabled());
    EXPECT_FALSE(undo.canUndo());
    endTurn();

    Editor other{undo};
    editor.setValue(3);
    other.setValue(7);
    endTurn();
    undo.removeAllActionsWithTarget(&editor);
    undo.undo();
    EXPECT_EQ(editor.value, 3);
    EXPECT_EQ(other.value, 0);

    // Without grouping by event, a registration outside any group is dropped.
    undo.setGroupsByEvent(false);
    editor.setValue(4);
    EXPECT_FALSE(undo.canUndo());
    undo.beginUndoGrouping();
    editor.setValue(5);
    undo.endUndoGrouping();
    EXPECT_EQ(undo.groupingLevel(), 0);
    undo.undo();
    EXPECT_EQ(editor.value, 4);
}

TEST(UndoManager, DestroyedManagerIgnoresItsScheduledClose) {
    {
        UndoManager undo;
        undo.registerUndo(nullptr, [] {});
        EXPECT_TRUE(endOfTurnCallbacksPending());
    }
    endTurn();
    EXPECT_FALSE(endOfTurnCallbacksPending());
}

TEST(RunLoopTurn, CallbacksRunOnceInOrderAndLaterOnesWait) {
    std::vector<int> order;
    atEndOfOutermostTurn([&] {
        order.push_back(1);
        atEndOfOutermostTurn([&] { order.push_back(3); });
    });
    atEndOfOutermostTurn([&] { order.push_back(2); });
    runEndOfTurnCallbacks();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(endOfTurnCallbacksPending());
    runEndOfTurnCallbacks();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
