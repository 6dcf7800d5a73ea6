#pragma once
// Undo by inverse call. An edit registers a closure that restores the old state (usually a call of the same
// public operation with the old value); running it during undo registers the redo in turn.
//
// Grouping: with groupsByEvent (the default), the first registration (or explicit begin) of a main-loop turn
// opens a top-level group that is closed when the outermost loop ends the turn (RunLoopTurn.h), so nested
// loops (drags) keep one step. Explicit begin/end groups nest inside it and are merged into it when they close.
//
// Coalescing: edits registered while an UndoCoalescing scope is alive mark their top-level group with the
// scope's key; a group so marked joins the step before it when that step carries the same key. A field that
// applies every keystroke thus leaves one step per typing session.
//
// Main thread only. Notices go to the default notification centre with the manager as object.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace fm {

inline constexpr const char* kUndoManagerDidUndoChangeNotification = "NSUndoManagerDidUndoChangeNotification";
inline constexpr const char* kUndoManagerDidRedoChangeNotification = "NSUndoManagerDidRedoChangeNotification";
inline constexpr const char* kUndoManagerDidCloseUndoGroupNotification = "NSUndoManagerDidCloseUndoGroupNotification";

// While alive, registrations are marked with `key`; scopes nest, the innermost key counts. A scope of key 0 leaves
// the enclosing key in force (a control with no session of its own inside another control's gesture).
class UndoCoalescing {
public:
    explicit UndoCoalescing(uint64_t key);
    ~UndoCoalescing();
    UndoCoalescing(const UndoCoalescing&) = delete;
    UndoCoalescing& operator=(const UndoCoalescing&) = delete;
    // A key no other session uses.
    static uint64_t newKey();

private:
    uint64_t previous_;
};

class UndoManager : public Object {
public:
    UndoManager();
    ~UndoManager() override;
    std::string className() const override { return "NSUndoManager"; }

    // Records `closure` as the inverse of the current edit. `target` identifies the object it works on (for
    // removeAllActionsWithTarget). Ignored while registration is disabled.
    void registerUndo(const void* target, std::function<void()> closure);
    // Drops every recorded action of the target (undo and redo), e.g. when the target goes away.
    void removeAllActionsWithTarget(const void* target);
    // Drops every recorded action (undo and redo, and those of open groups), e.g. when the document is read anew.
    void removeAllActions();

    void beginUndoGrouping();
    void endUndoGrouping();
    int groupingLevel() const { return static_cast<int>(open_.size()); }
    bool groupsByEvent() const { return groupsByEvent_; }
    void setGroupsByEvent(bool on) { groupsByEvent_ = on; }

    // Counted: registration is enabled again when every disable has its enable.
    void disableUndoRegistration();
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const { return disabled_ == 0; }

    // Closes the per-event group now when it is the only open group, as undo and redo do first: what it holds is a
    // step of its own, apart from what the rest of the turn registers. Does nothing while an explicit group is open or
    // while undoing or redoing.
    void closeEventGroupNow();

    bool canUndo() const;
    bool canRedo() const;
    // Closes the per-event group first when it is the only open group. Refused (does nothing) while an
    // explicit group is open or while undoing or redoing.
    void undo();
    void redo();
    bool isUndoing() const { return undoing_; }
    bool isRedoing() const { return redoing_; }

    // Names the group being built (the redo group while undoing), or else the most recent one.
    void setActionName(const std::string& name);
    // The same, but only while neither undoing nor redoing, so undo and redo keep the original name.
    void setOriginalActionName(const std::string& name);
    // Fixes the name of the group being built (or else of the most recent one): its undo and redo, and theirs in
    // turn, keep it whatever their inverses name. For a step whose inverses put back several properties, the last
    // of which would otherwise rename it (a resize that also puts back the position would read "Move").
    void keepActionName();
    std::string undoActionName() const;
    std::string redoActionName() const;

private:
    struct Action {
        const void* target;
        std::function<void()> closure;
    };
    struct Group {
        std::vector<Action> actions;
        std::string actionName;
        bool forRedo = false;  // built while undoing: goes to the redo stack
        uint64_t coalescingKey = 0;
        bool keepsName = false;  // keepActionName: replays carry the name over unchanged
    };

    void openGroup(bool forRedo);
    void closeGroup(bool notify);
    void openEventGroup();
    void scheduleEventClose();
    void closeEventGroup();
    void runGroup(Group group, bool asUndo);
    Group* namedGroup();

    std::vector<Group> undoStack_, redoStack_;
    std::vector<Group> open_;  // innermost last
    bool eventGroupOpen_ = false;
    bool eventCloseScheduled_ = false;
    bool groupsByEvent_ = true;
    int disabled_ = 0;
    bool undoing_ = false;
    bool redoing_ = false;
    std::shared_ptr<UndoManager*> life_;  // lets a scheduled end-of-turn close find out the manager has gone
};

}  // namespace fm
