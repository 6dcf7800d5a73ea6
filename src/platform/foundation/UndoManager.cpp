/*
 * Records undo closures into a stack of open groups; when the outermost closes it goes on the undo
 * stack, or the redo stack when it was recording during an undo, and joins the previous step when
 * both carry the same coalescing key. A registration with no group open opens an event group that
 * closes at the end of the outermost run-loop turn. undo and redo pop a step, run its actions in
 * reverse and collect what they register into a step on the opposite stack. The coalescing key is
 * process-wide, set and restored by nested UndoCoalescing scopes.
 */
#include "platform/foundation/UndoManager.h"

#include <algorithm>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoopTurn.h"

namespace fm {

namespace {
// The key in force for new registrations; 0 means none.
uint64_t g_coalescingKey = 0;
}

UndoCoalescing::UndoCoalescing(uint64_t key) : previous_(g_coalescingKey) {
    // A key of 0 leaves the enclosing scope's key in force.
    if (key != 0) g_coalescingKey = key;
}
UndoCoalescing::~UndoCoalescing() { g_coalescingKey = previous_; }

uint64_t UndoCoalescing::newKey() {
    // The first key is 1, never the 0 that means no coalescing.
    static uint64_t last = 0;
    return ++last;
}

// Scheduled closes hold only a weak_ptr to this cell, so one due after the manager is gone finds
// it expired and does nothing.
UndoManager::UndoManager() : life_(std::make_shared<UndoManager*>(this)) {}

UndoManager::~UndoManager() = default;

void UndoManager::openGroup(bool forRedo) {
    Group g;
    g.forRedo = forRedo;
    open_.push_back(std::move(g));
}

void UndoManager::closeGroup(bool notify) {
    // An unbalanced close does nothing.
    if (open_.empty()) return;
    Group g = std::move(open_.back());
    open_.pop_back();
    if (!open_.empty()) {
        // A nested group becomes part of the group around it.
        auto& parent = open_.back().actions;
        parent.insert(parent.end(), std::make_move_iterator(g.actions.begin()),
                      std::make_move_iterator(g.actions.end()));
    } else {
        eventGroupOpen_ = false;
        // Only undo-side groups with a nonzero key equal to the top step's key join it; redo
        // groups never do.
        const bool joins = !g.forRedo && g.coalescingKey != 0 && !undoStack_.empty() &&
                           undoStack_.back().coalescingKey == g.coalescingKey;
        if (g.actions.empty()) {
            // nothing to keep
        } else if (joins) {
            // Later actions run first on undo, so the joined step goes back to the state before the earlier one.
            Group& joined = undoStack_.back();
            joined.actions.insert(joined.actions.end(), std::make_move_iterator(g.actions.begin()),
                                  std::make_move_iterator(g.actions.end()));
            // A later name replaces the joined one unless either step fixed its name.
            if (!g.actionName.empty() && !joined.keepsName) joined.actionName = g.actionName;
            joined.keepsName = joined.keepsName || g.keepsName;
        } else {
            (g.forRedo ? redoStack_ : undoStack_).push_back(std::move(g));
        }
    }
    if (notify) NotificationCenter::defaultCenter().post(kUndoManagerDidCloseUndoGroupNotification, this);
}

void UndoManager::closeEventGroup() {
    eventCloseScheduled_ = false;
    if (!eventGroupOpen_) return;
    // Size above 1 means an explicit group sits inside the event group at the front.
    if (open_.size() > 1) {
        // An explicit group is still open: the event group waits for the end of a later turn.
        scheduleEventClose();
        return;
    }
    closeGroup(true);
}

void UndoManager::registerUndo(const void* target, std::function<void()> closure) {
    if (!closure || disabled_ > 0) return;
    if (open_.empty()) {
        // With no open group and event grouping off, the closure is dropped.
        if (!groupsByEvent_ || undoing_ || redoing_) return;  // nothing to record into
        openEventGroup();
    }
    if (!undoing_ && !redoing_) {
        // A fresh change drops the redo history; the key goes on the outermost group because
        // closeGroup only compares outermost groups.
        redoStack_.clear();
        if (g_coalescingKey != 0) open_.front().coalescingKey = g_coalescingKey;
    }
    open_.back().actions.push_back({target, std::move(closure)});
}

void UndoManager::openEventGroup() {
    openGroup(false);
    eventGroupOpen_ = true;
    scheduleEventClose();
}

void UndoManager::scheduleEventClose() {
    // At most one close is pending at a time.
    if (eventCloseScheduled_) return;
    eventCloseScheduled_ = true;
    std::weak_ptr<UndoManager*> life = life_;
    atEndOfOutermostTurn([life] {
        if (auto self = life.lock()) (*self)->closeEventGroup();
    });
}

void UndoManager::beginUndoGrouping() {
    // Outside undo and redo an explicit group gets an event group around it, so it nests and the
    // step lands on the stack at the end of the turn.
    if (open_.empty() && groupsByEvent_ && !undoing_ && !redoing_) openEventGroup();
    // True during undo so its registrations build a redo step; otherwise inherits the outermost
    // group's side.
    openGroup(undoing_ || (open_.empty() ? false : open_.front().forRedo));
}

void UndoManager::endUndoGrouping() { closeGroup(true); }

void UndoManager::disableUndoRegistration() { ++disabled_; }

void UndoManager::enableUndoRegistration() {
    if (disabled_ > 0) --disabled_;
}

bool UndoManager::canUndo() const {
    if (!undoStack_.empty()) return true;
    // An open event group with actions counts; undo() closes it before popping.
    return open_.size() == 1 && !open_.front().forRedo && !open_.front().actions.empty();
}

bool UndoManager::canRedo() const { return !redoStack_.empty(); }

void UndoManager::runGroup(Group group, bool asUndo) {
    bool& flag = asUndo ? undoing_ : redoing_;
    flag = true;
    // built sits at index level, so anything above level + 1 was opened by a closure and is folded
    // back in.
    size_t level = open_.size();
    Group built;
    built.forRedo = asUndo;
    built.actionName = group.actionName;  // the name carries over; setActionName may change it
    built.keepsName = group.keepsName;    // unless it was fixed
    open_.push_back(std::move(built));
    // Reverse order undoes the latest change first; registrations the closures make go into built.
    for (size_t i = group.actions.size(); i-- > 0;) group.actions[i].closure();
    while (open_.size() > level + 1) closeGroup(false);  // groups a closure left open
    Group done = std::move(open_.back());
    open_.pop_back();
    // Pushed directly, never joined by key; an undo yields a redo step and a redo an undo step,
    // and an empty one is dropped.
    if (!done.actions.empty()) (asUndo ? redoStack_ : undoStack_).push_back(std::move(done));
    flag = false;
}

void UndoManager::closeEventGroupNow() {
    if (!undoing_ && !redoing_ && open_.size() == 1 && eventGroupOpen_) closeGroup(true);
}

void UndoManager::undo() {
    // Refused while running or inside an explicit group; a pending event group closes first so the
    // latest change is the one undone.
    if (undoing_ || redoing_ || open_.size() > 1) return;
    if (open_.size() == 1) closeGroup(true);
    if (undoStack_.empty()) return;
    Group g = std::move(undoStack_.back());
    undoStack_.pop_back();
    runGroup(std::move(g), true);
    NotificationCenter::defaultCenter().post(kUndoManagerDidUndoChangeNotification, this);
}

void UndoManager::redo() {
    if (undoing_ || redoing_ || open_.size() > 1) return;
    if (open_.size() == 1) closeGroup(true);
    if (redoStack_.empty()) return;
    Group g = std::move(redoStack_.back());
    redoStack_.pop_back();
    runGroup(std::move(g), false);
    NotificationCenter::defaultCenter().post(kUndoManagerDidRedoChangeNotification, this);
}

UndoManager::Group* UndoManager::namedGroup() {
    // The outermost open group gets the name, or once closed the top undo step; during an undo
    // with nothing else open that is the step being built.
    if (!open_.empty()) return &open_.front();
    return undoStack_.empty() ? nullptr : &undoStack_.back();
}

void UndoManager::setActionName(const std::string& name) {
    if (Group* g = namedGroup(); g && !g->keepsName) g->actionName = name;
}

void UndoManager::keepActionName() {
    if (Group* g = namedGroup()) g->keepsName = true;
}

void UndoManager::setOriginalActionName(const std::string& name) {
    // Ignored during undo and redo so the carried-over name stays.
    if (!undoing_ && !redoing_) setActionName(name);
}

std::string UndoManager::undoActionName() const {
    // An open undo-side event group with actions is the next step, as in canUndo.
    if (open_.size() == 1 && !open_.front().forRedo && !open_.front().actions.empty()) return open_.front().actionName;
    return undoStack_.empty() ? std::string() : undoStack_.back().actionName;
}

std::string UndoManager::redoActionName() const {
    return redoStack_.empty() ? std::string() : redoStack_.back().actionName;
}

void UndoManager::removeAllActionsWithTarget(const void* target) {
    auto strip = [target](Group& g) {
        g.actions.erase(std::remove_if(g.actions.begin(), g.actions.end(),
                                       [target](const Action& a) { return a.target == target; }),
                        g.actions.end());
    };
    // Steps left with no actions are removed from both stacks.
    for (auto* stack : {&undoStack_, &redoStack_}) {
        for (auto& g : *stack) strip(g);
        stack->erase(std::remove_if(stack->begin(), stack->end(), [](const Group& g) { return g.actions.empty(); }),
                     stack->end());
    }
    // Open groups stay, even empty, so their closes still balance.
    for (auto& g : open_) strip(g);
}

void UndoManager::removeAllActions() {
    undoStack_.clear();
    redoStack_.clear();
    // Groups stay open so later closeGroup calls still find them.
    for (auto& g : open_) g.actions.clear();
}

}  // namespace fm
