// Events with their validation and the message events that depend on them, the renaming of messages across
// component boundaries, and driver keyframes.
#include <algorithm>

#include "editing/EditingText.h"
#include "editing/EventHelpers.h"
#include "editing/FMEditController.h"

namespace fm {

// Maps each old root to its position in the list, so that the root at position i corresponds to
// the new root at the same position. If the same layer appears twice, the map keeps the first
// position.
CopiedTrees::CopiedTrees(const FMLayerList& oldRoots, const FMLayerList& newRoots) : newRoots_(newRoots) {
    oldRoots_.reserve(oldRoots.size());
    for (size_t i = 0; i < oldRoots.size(); ++i) oldRoots_.emplace(oldRoots[i].get(), i);
}

// Walks up from the layer through its parents and prepends each level's index, so the path always
// runs from the current ancestor down to the layer. At the first ancestor that is an old root, it
// resolves that path under the new root at the same position. For example, a layer at index 1
// under an old root at index 3 gives the path [3, 1]. goOnUpwards lets the search try an outer old
// root when the inner one gives no copy. metOldRoot tells a caller apart a layer outside every old
// tree from one whose copy is missing.
FMLayerPtr CopiedTrees::matching(const FMLayerPtr& layer, bool goOnUpwards, bool* metOldRoot) const {
    // Starts as false, so a layer with no old root above it (or a null layer) reports false.
    if (metOldRoot) *metOldRoot = false;
    FMIndexPath path;
    for (FMLayerPtr current = layer; current; current = current->superPicture()) {
        path.insert(path.begin(), current->indexInSuperlayer());
        auto found = oldRoots_.find(current.get());
        if (found == oldRoots_.end()) continue;
        if (metOldRoot) *metOldRoot = true;
        const size_t c = found->second;
        // An index beyond the new roots, or a null new root, yields no copy instead of reading out
        // of range.
        FMLayerPtr copy = c < newRoots_.size() && newRoots_[c] ? newRoots_[c]->layerAtIndexPath(path) : nullptr;
        // Without goOnUpwards, the innermost old root met decides the answer, even when that
        // answer is null.
        if (copy || !goOnUpwards) return copy;
    }
    return nullptr;
}

// ---- Events -----------------------------------------------------------------------------------------------------

void FMEditController::addEvent(const FMEventPtr& event, int64_t index) {
    // The event belongs to the prototype of its source screen; an event with no such prototype is
    // ignored.
    if (!event) return;
    FMScreenPtr source = event->sourceArtboard();
    FMPrototypePtr owner = source ? source->prototype() : nullptr;
    if (!owner) return;
    // A negative index appends the event after the existing transitions.
    if (index < 0) index = static_cast<int64_t>(owner->countOfTransitions());

    // Checks run only on a fresh addition. Undo and redo bring back an event that already passed
    // them, and they replay its follow-ups through their own inverses.
    if (!isReplaying()) {
        // An Auto event always starts from its screen, whatever source it came with.
        if (event->type() == EventType::Auto) event->setSource(source);
        auto screens = owner->screens();
        auto onScreen = [&](const FMScreenPtr& s) { return s && containsPtr(screens, s.get()); };
        FMLayerPtr destination = event->destination();
        // An event may target a layer on its own screen only when that layer is a component
        // instance. A target on another screen may not also send a message. An event with no
        // target must send a message, which makes it a message out of the component.
        if (destination) {
            FMScreenPtr destinationScreen = destination->screen();
            if (!onScreen(destinationScreen) || !onScreen(source)) return;
            if (destinationScreen == source) {
                if (!destination->isComponentInstance()) return;
            } else if (hasText(event->sentMessage())) {
                return;
            }
        } else if (!onScreen(source) || !hasText(event->sentMessage())) {
            return;
        }
        // A ComponentEvent is only accepted with a trigger message to listen for.
        if (event->type() == EventType::ComponentEvent && !hasText(event->triggerMessage())) return;
    }

    // Clamps a stale index. For example, index 7 with 3 transitions inserts at 3.
    index = std::min<int64_t>(index, static_cast<int64_t>(owner->countOfTransitions()));
    // If the model refuses the event, nothing is registered and no action name is set.
    if (!owner->addTransition(event, index)) return;
    FMLayerPtr sourceLayer = event->source();
    // A touch event added on a layer that forwards unused touches turns that forwarding off,
    // except during replay.
    if (!isReplaying() && isTouchEvent(event->type()) && sourceLayer && sourceLayer->forwardUnusedTouches())
        setForwardUnusedTouches(false, sourceLayer);
    registerUndo([event](FMEditController& e) { e.removeEvent(event); });
    setOriginalActionName("Add Event");
    screenAffected(source, false);
}

// Adds the event, then removes other events with the same source and type. When the new event has
// a trigger message, only events with that same trigger are removed; when it has none, all of them
// go. The owner is looked up before _addEvent.
void FMEditController::addEventReplacingExisting(const FMEventPtr& event) {
    if (!event) return;
    FMPrototypePtr owner = ownerOfEvent(*event);
    _addEvent(event);
    if (owner) {
        for (const auto& other : owner->transitions()) {
            if (other == event || other->source() != event->source() || other->type() != event->type()) continue;
            if (event->triggerMessage() && other->triggerMessage() != event->triggerMessage()) continue;
            removeEvent(other);
        }
    }
    setOriginalActionName("Add Event");
}

// The owner comes from the source screen, or from the event's own prototype when it has no source
// screen.
void FMEditController::removeEvent(const FMEventPtr& event) {
    if (!event) return;
    FMScreenPtr sourceScreen = event->sourceArtboard();
    FMPrototypePtr owner = sourceScreen ? sourceScreen->prototype() : event->prototype();
    if (!owner) return;
    auto before = owner->transitions();
    // Records the event's position before removal, so that undo puts it back in the same place in
    // the list.
    int64_t index = 0;
    while (index < static_cast<int64_t>(before.size()) && before[static_cast<size_t>(index)] != event) ++index;
    // Registered before the re-adding, so undo adds the event back first and only then makes it
    // current again.
    if (event == currentEvent_) {
        registerUndo([event](FMEditController& e) { e.setCurrentEvent(event); });
        setCurrentEvent(nullptr);
    }
    // An event that the owner does not hold stops here, with no undo for the removal itself.
    if (!owner->removeTransition(event)) return;

    // The partners an event leaves alone go with it. Undo and redo replay those deletions through their own
    // inverses; run again there, they would delete partners that the document held before (undoing the addition
    // of a message that a listener already waited for would delete the listener).
    const bool replaying = isReplaying();
    // An outgoing message left without sender: its listeners on the component's instances go too.
    if (!replaying && !event->destination() && hasText(event->sentMessage())) {
        // Removes the instances' listeners only when no other targetless event of this component
        // still sends the same message.
        const std::string message = *event->sentMessage();
        bool stillSent = false;
        for (const auto& other : owner->transitions())
            if (!other->destination() && other->sentMessage() == message) stillSent = true;
        if (!stillSent) {
            for (const auto& holder : holdersOf(owner))
                for (const auto& other : holder->transitions())
                    if (isInstanceOf(other->source(), owner) && other->triggerMessage() == message) removeEvent(other);
        }
    }
    // An incoming message left without listener: its senders aimed at the component's instances go too.
    FMLayerPtr source = event->source();
    // A source with no parent is a listener on the component screen itself. When no such listener
    // for this message remains, the holders' events that send it to instances go too.
    if (!replaying && source && !source->superPicture() && hasText(event->triggerMessage())) {
        const std::string message = *event->triggerMessage();
        bool stillHeard = false;
        for (const auto& other : owner->transitions())
            if (other->source() && !other->source()->superPicture() && other->triggerMessage() == message)
                stillHeard = true;
        if (!stillHeard) {
            for (const auto& holder : holdersOf(owner))
                for (const auto& other : holder->transitions())
                    if (isInstanceOf(other->destination(), owner) && other->sentMessage() == message)
                        removeEvent(other);
        }
    }

    // Undo re-adds the event at its recorded index. Since addEvent skips its checks during replay,
    // the event comes back as it was.
    registerUndo([event, index](FMEditController& e) { e.addEvent(event, index); });
    setOriginalActionName("Delete Transition");
    screenAffected(sourceScreen, false);
}

// ---- Messages ---------------------------------------------------------------------------------------------------

void FMEditController::_setSentMessage(const FMEventPtr& event, const std::optional<std::string>& message) {
    // A raw setter with its own inverse and no follow-ups. It can restore a message that the
    // renaming path would refuse or change.
    std::optional<std::string> old = event->sentMessage();
    registerUndo([event, old](FMEditController& e) { e._setSentMessage(event, old); });
    event->setSentMessage(message);
}

// The trigger-message counterpart of _setSentMessage, equally free of follow-ups.
void FMEditController::_setTriggerMessage(const FMEventPtr& event, const std::optional<std::string>& message) {
    std::optional<std::string> old = event->triggerMessage();
    registerUndo([event, old](FMEditController& e) { e._setTriggerMessage(event, old); });
    event->setTriggerMessage(message);
}

namespace {

// Whether the renaming operation, given the old message, would set it back exactly (it trims and refuses
// empty names).
bool renameRestores(const std::optional<std::string>& old) { return hasText(old) && trimmedWhiteSpace(*old) == *old; }

}  // namespace

// Renames the message that an event sends. Duplicates left by the new name are removed, and the
// listeners on the other side of the component boundary follow.
void FMEditController::setEventDestinationMessage(const FMEventPtr& event, const std::string& message) {
    if (!event) return;
    const std::string renamed = trimmedWhiteSpace(message);
    // A name that is blank after trimming, or unchanged, does nothing and registers no undo.
    if (renamed.empty() || event->sentMessage() == renamed) return;
    const std::optional<std::string> old = event->sentMessage();
    // An old message such as " Tap", which the rename would trim to "Tap", or an old message that
    // is absent, is put back through the raw setter so that undo restores it exactly.
    if (renameRestores(old))
        registerUndo([event, old](FMEditController& e) { e.setEventDestinationMessage(event, *old); });
    else
        registerUndo([event, old](FMEditController& e) { e._setSentMessage(event, old); });
    event->setSentMessage(renamed);

    FMPrototypePtr owner = ownerOfEvent(*event);
    if (!isReplaying() && owner) {
        // Events that now duplicate this one go.
        for (const auto& other : owner->transitions()) {
            // A duplicate has the same source, destination, type and new message. For
            // ComponentEvents the trigger message must match too, since they differ by what they
            // listen for.
            if (other == event || other->source() != event->source() || other->sentMessage() != renamed ||
                other->destination() != event->destination() || other->type() != event->type())
                continue;
            if (event->type() == EventType::ComponentEvent && other->triggerMessage() != event->triggerMessage())
                continue;
            removeEvent(other);
        }
        if (hasText(old)) {
            if (FMLayerPtr destination = event->destination()) {
                // A message into a component: its listeners on the component screen follow, unless one already
                // listens to the new name.
                if (FMPrototypePtr component = componentOfInstance(destination)) {
                    auto listeners = component->transitions();
                    auto onScreen = [](const FMEventPtr& e) { return e->source() && !e->source()->superPicture(); };
                    bool taken = std::any_of(listeners.begin(), listeners.end(), [&](const FMEventPtr& e) {
                        return onScreen(e) && e->triggerMessage() == renamed;
                    });
                    if (!taken)
                        for (const auto& listener : listeners)
                            if (onScreen(listener) && listener->triggerMessage() == old)
                                setEventTriggerMessage(listener, renamed);
                }
            } else {
                // A message out of the component: the listeners on its instances follow, unless another event
                // still sends the old name.
                auto events = owner->transitions();
                // Another targetless event still sending the old name keeps the instances'
                // listeners on it.
                bool stillSent = std::any_of(events.begin(), events.end(), [&](const FMEventPtr& e) {
                    return !e->destination() && e->sentMessage() == old;
                });
                if (!stillSent)
                    for (const auto& instance : owner->instances().allObjects())
                        if (FMPrototypePtr holder = holderOf(instance))
                            for (const auto& listener : holder->transitions())
                                if (listener->source() == instance && listener->triggerMessage() == old)
                                    setEventTriggerMessage(listener, renamed);
            }
        }
    }
    setOriginalActionName("Rename Sent Message");
}

// Only ComponentEvents carry a trigger message; any other event type is ignored.
void FMEditController::setEventTriggerMessage(const FMEventPtr& event, const std::string& message) {
    if (!event || event->type() != EventType::ComponentEvent) return;
    const std::string renamed = trimmedWhiteSpace(message);
    if (renamed.empty() || event->triggerMessage() == renamed) return;
    const std::optional<std::string> old = event->triggerMessage();
    if (renameRestores(old))
        registerUndo([event, old](FMEditController& e) { e.setEventTriggerMessage(event, *old); });
    else
        registerUndo([event, old](FMEditController& e) { e._setTriggerMessage(event, old); });
    event->setTriggerMessage(renamed);

    FMPrototypePtr owner = ownerOfEvent(*event);
    if (!isReplaying() && owner) {
        // Any other event on the same source that already listens to the new name is removed,
        // whatever its type.
        for (const auto& other : owner->transitions())
            if (other != event && other->source() == event->source() && other->triggerMessage() == renamed)
                removeEvent(other);
        FMLayerPtr source = event->source();
        if (hasText(old) && source) {
            // A source with a parent is a layer inside a screen, here an instance, so the change
            // goes into its component. A source without a parent is the component screen itself.
            if (source->superPicture()) {
                // Listening on an instance: the component's senders of the old name follow, unless one already
                // sends the new name.
                if (FMPrototypePtr component = componentOfInstance(source)) {
                    auto senders = component->transitions();
                    bool taken = std::any_of(senders.begin(), senders.end(), [&](const FMEventPtr& e) {
                        return !e->destination() && e->sentMessage() == renamed;
                    });
                    if (!taken)
                        for (const auto& sender : senders)
                            if (!sender->destination() && sender->sentMessage() == old)
                                setEventDestinationMessage(sender, renamed);
                }
            } else {
                // Listening on the component's screen: the senders on the holders' instances follow, unless
                // another listener still takes the old name.
                auto events = owner->transitions();
                // Excludes the renamed event itself when checking whether another listener still
                // takes the old name.
                bool stillHeard = std::any_of(events.begin(), events.end(), [&](const FMEventPtr& e) {
                    return e != event && e->source() && !e->source()->superPicture() && e->triggerMessage() == old;
                });
                if (!stillHeard)
                    for (const auto& instance : owner->instances().allObjects())
                        if (FMPrototypePtr holder = holderOf(instance))
                            for (const auto& sender : holder->transitions())
                                if (sender->destination() == instance && sender->sentMessage() == old)
                                    setEventDestinationMessage(sender, renamed);
            }
        }
    }
    setOriginalActionName("Rename Trigger Message");
}

// ---- Driver keyframes -------------------------------------------------------------------------------------------

void FMEditController::addKeyframe(const FMKeyframePtr& keyframe, const FMLinkPtr& link) {
    // The link reports where it placed the keyframe, and undo removes the keyframe at that index.
    // The links are applied again so the screen reflects the new keyframe.
    if (!keyframe || !link) return;
    int64_t index = link->addKeyframe(keyframe);
    FMScreenPtr screen = link->screen();
    applyLinksRecorded(screen);
    registerUndo([index, link](FMEditController& e) { e.removeKeyframeAtIndex(index, link); });
    screenAffected(screen, false);
    setOriginalActionName("Add Keyframe");
}

void FMEditController::_setKeyframeOrder(const FMLinkPtr& link, const std::vector<FMKeyframePtr>& keyframes) {
    std::vector<FMKeyframePtr> old = link->keyframes();
    registerUndo([link, old](FMEditController& e) { e._setKeyframeOrder(link, old); });
    link->setKeyframes(keyframes);
}

void FMEditController::removeKeyframeAtIndex(int64_t index, const FMLinkPtr& link) {
    // An index outside the keyframes is ignored.
    if (!link || index < 0 || index >= static_cast<int64_t>(link->countOfKeyframes())) return;
    FMKeyframePtr keyframe = link->keyframes()[static_cast<size_t>(index)];
    // Added back, the keyframe goes after others of the same input; their order is put back after it.
    _setKeyframeOrder(link, link->keyframes());
    registerUndo([keyframe, link](FMEditController& e) { e.addKeyframe(keyframe, link); });
    link->removeKeyframeAtIndex(static_cast<size_t>(index));
    FMScreenPtr screen = link->screen();
    applyLinksRecorded(screen);
    screenAffected(screen, false);
    setOriginalActionName("Delete Keyframe");
}

// Only a change of input can reorder keyframes, so only then is the present order saved for undo.
// The undo of the value is registered after it and runs first.
void FMEditController::setValueForKeyframe(double value, const FMKeyframePtr& keyframe, bool isInput) {
    if (!keyframe) return;
    double old = isInput ? keyframe->input() : keyframe->output();
    FMLinkPtr link = keyframe->link();
    // Sorted again, keyframes of equal inputs could change places: their order is put back after the value.
    if (link && isInput) _setKeyframeOrder(link, link->keyframes());
    registerUndo([old, keyframe, isInput](FMEditController& e) { e.setValueForKeyframe(old, keyframe, isInput); });
    if (isInput)
        keyframe->setInput(value);
    else
        keyframe->setOutput(value);
    // Sorts again after the change, so keyframes stay ordered by input.
    if (link) link->sort();
    screenAffected(link ? link->screen() : nullptr, false);
    setOriginalActionName("Change Keyframe value");
}

}  // namespace fm
