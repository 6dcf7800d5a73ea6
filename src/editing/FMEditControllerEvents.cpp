// Events with their validation and the message events that depend on them, component screens of layers, and
// driver keyframes.
#include <algorithm>
#include <map>

#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "platform/foundation/NotificationCenter.h"

namespace fm {

namespace {

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

FMPrototypePtr prototypeOfSourceScreen(const FMEventPtr& event) {
    auto screen = event->sourceArtboard();
    return screen ? screen->prototype() : nullptr;
}

// The prototypes that hold instances of the component, each once, in the order of the instances.
std::vector<FMPrototypePtr> holdersOf(const FMPrototypePtr& component) {
    std::vector<FMPrototypePtr> holders;
    for (const auto& instance : component->instances().allObjects()) {
        auto screen = instance->screen();
        auto holder = screen ? screen->prototype() : nullptr;
        if (holder && !containsPtr(holders, holder.get())) holders.push_back(holder);
    }
    return holders;
}

bool isInstanceOf(const FMLayerPtr& layer, const FMPrototypePtr& component) {
    if (!layer) return false;
    auto screen = layer->componentScreen();
    return screen && screen->prototype() == component;
}

using EventsByMessage = std::map<std::string, std::vector<FMEventPtr>>;

void appendEventForString(const FMEventPtr& event, const std::string& key, EventsByMessage& map) {
    map[key].push_back(event);
}

}  // namespace

FMLayerPtr matchingLayerFromOldAncestorsToNew(const FMLayerPtr& layer, const FMLayerList& oldRoots,
                                              const FMLayerList& newRoots) {
    FMIndexPath path;
    for (FMLayerPtr current = layer; current; current = current->superPicture()) {
        path.insert(path.begin(), current->indexInSuperlayer());
        for (size_t c = 0; c < oldRoots.size(); ++c) {
            if (oldRoots[c] != current) continue;
            if (c >= newRoots.size() || !newRoots[c]) return nullptr;
            return newRoots[c]->layerAtIndexPath(path);
        }
    }
    return nullptr;
}

// ---- Events -----------------------------------------------------------------------------------------------------

void FMEditController::addEvent(const FMEventPtr& event, int64_t index) {
    if (!event) return;
    FMScreenPtr source = event->sourceArtboard();
    FMPrototypePtr owner = source ? source->prototype() : nullptr;
    if (!owner) return;
    if (index < 0) index = static_cast<int64_t>(owner->countOfTransitions());

    if (!isReplaying()) {
        if (event->type() == EventType::Auto) event->setSource(source);
        auto screens = owner->screens();
        auto onScreen = [&](const FMScreenPtr& s) { return s && containsPtr(screens, s.get()); };
        FMLayerPtr destination = event->destination();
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
        if (event->type() == EventType::ComponentEvent && !hasText(event->triggerMessage())) return;
    }

    index = std::min<int64_t>(index, static_cast<int64_t>(owner->countOfTransitions()));
    if (!owner->addTransition(event, index)) return;
    FMLayerPtr sourceLayer = event->source();
    if (isTouchEvent(event->type()) && sourceLayer && sourceLayer->forwardUnusedTouches())
        setForwardUnusedTouches(false, sourceLayer);
    registerUndo([event](FMEditController& e) { e.removeEvent(event); });
    setOriginalActionName("Add Event");
    screenAffected(source, false);
}

void FMEditController::addEventReplacingExisting(const FMEventPtr& event) {
    if (!event) return;
    FMPrototypePtr owner = prototypeOfSourceScreen(event);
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

void FMEditController::removeEvent(const FMEventPtr& event) {
    if (!event) return;
    FMScreenPtr sourceScreen = event->sourceArtboard();
    FMPrototypePtr owner = sourceScreen ? sourceScreen->prototype() : event->prototype();
    if (!owner) return;
    auto before = owner->transitions();
    int64_t index = 0;
    while (index < static_cast<int64_t>(before.size()) && before[static_cast<size_t>(index)] != event) ++index;
    if (event == currentEvent_) {
        registerUndo([event](FMEditController& e) { e.setCurrentEvent(event); });
        setCurrentEvent(nullptr);
    }
    if (!owner->removeTransition(event)) return;

    // An outgoing message left without sender: its listeners on the component's instances go too.
    if (!event->destination() && hasText(event->sentMessage())) {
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
    if (source && !source->superPicture() && hasText(event->triggerMessage())) {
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

    registerUndo([event, index](FMEditController& e) { e.addEvent(event, index); });
    setOriginalActionName("Delete Transition");
    screenAffected(sourceScreen, false);
}

// ---- Component screens of layers --------------------------------------------------------------------------------

void FMEditController::replaceLayer(const FMLayerPtr& layer, const FMScreenPtr& symbolState) {
    if (!layer || !symbolState) return;
    FMScreenPtr holderScreen = layer->screen();
    if (!canInsertPrototype(symbolState->prototype(), holderScreen ? holderScreen->prototype() : nullptr)) return;
    if (FMScreenPtr old = layer->componentScreen())
        registerUndo([layer, old](FMEditController& e) { e.replaceLayer(layer, old); });
    else
        registerUndo([layer](FMEditController& e) { e.detachComponent({layer}); });
    layer->setComponentScreen(symbolState);
    if (basePrototype_) basePrototype_->addComponent(symbolState->prototype());
    removeLayers(layer->sublayers());
    setLayerPropertyFrozen(layer, PropertyId::ComponentArtboard, false);
    postLayerListChanged(layer);
    screenAffected(layer->screen(), false);
    setOriginalActionName("Set Component Screen");
}

void FMEditController::detachComponent(const FMLayerList& layers) {
    const bool redoing = undoManager_ && undoManager_->isRedoing();
    for (const auto& instance : layers) {
        if (!instance || !instance->isComponentInstance()) continue;
        FMScreenPtr state = instance->componentScreen();
        instance->setComponentScreen(nullptr);
        if (!redoing) {
            instance->setSize(state->size());
            FMLayerList copies;
            for (const auto& layer : state->sublayers()) copies.push_back(layer->copy());
            addNewLayers(copies, instance, 0);

            // The events that talk to the instance, by message.
            EventsByMessage in, out;
            FMScreenPtr holderScreen = instance->screen();
            FMPrototypePtr holder = holderScreen ? holderScreen->prototype() : nullptr;
            if (holder) {
                std::vector<FMEventPtr> collected;
                for (const auto& event : holder->transitions()) {
                    if (event->destination() == instance && hasText(event->sentMessage())) {
                        appendEventForString(event, *event->sentMessage(), in);
                        collected.push_back(event);
                    } else if (event->source() == instance && event->type() == EventType::ComponentEvent &&
                               hasText(event->triggerMessage())) {
                        appendEventForString(event, *event->triggerMessage(), out);
                        collected.push_back(event);
                    }
                }
                for (const auto& event : collected) removeEvent(event);
            }

            // Rewired through the component's own events, to the copies.
            FMLayerList oldRoots = state->sublayers(), newRoots = instance->sublayers();
            auto copyOf = [&](const FMLayerPtr& layer) {
                return matchingLayerFromOldAncestorsToNew(layer, oldRoots, newRoots);
            };
            FMPrototypePtr component = state->prototype();
            for (const auto& inner : component ? component->transitions() : std::vector<FMEventPtr>{}) {
                FMLayerPtr innerSource = inner->source(), innerDestination = inner->destination();
                if (!innerDestination && hasText(inner->sentMessage()) && inner->sourceArtboard() == state) {
                    auto found = out.find(*inner->sentMessage());
                    if (found == out.end()) continue;
                    for (const auto& outer : found->second) {
                        auto event = std::make_shared<FMEvent>(inner->type());
                        event->setSource(innerSource && innerSource->superPicture() ? copyOf(innerSource) : instance);
                        event->setTriggerMessage(inner->triggerMessage());
                        event->setDestination(outer->destination());
                        event->setSentMessage(outer->sentMessage());
                        addEventReplacingExisting(event);
                    }
                } else if (innerSource && !innerSource->superPicture() &&
                           inner->type() == EventType::ComponentEvent && hasText(inner->triggerMessage()) &&
                           innerDestination && innerDestination->superPicture() &&
                           innerDestination->screen() == state) {
                    auto found = in.find(*inner->triggerMessage());
                    if (found == in.end()) continue;
                    for (const auto& outer : found->second) {
                        auto event = std::make_shared<FMEvent>(outer->type());
                        event->setSource(outer->source());
                        event->setTriggerMessage(outer->triggerMessage());
                        event->setDestination(copyOf(innerDestination));
                        event->setSentMessage(inner->sentMessage());
                        addEventReplacingExisting(event);
                    }
                }
            }
        }
        registerUndo([instance, state](FMEditController& e) { e.replaceLayer(instance, state); });
        setLayerPropertyFrozen(instance, PropertyId::ComponentArtboard, false);
        postLayerListChanged(instance);
    }
    screensAffected(screensOfLayers(layers));
    setOriginalActionName("Detach Component");
}

// ---- Driver keyframes -------------------------------------------------------------------------------------------

void FMEditController::addKeyframe(const FMKeyframePtr& keyframe, const FMLinkPtr& link) {
    if (!keyframe || !link) return;
    int64_t index = link->addKeyframe(keyframe);
    FMScreenPtr screen = link->screen();
    applyLinksRecorded(screen);
    registerUndo([index, link](FMEditController& e) { e.removeKeyframeAtIndex(index, link); });
    screenAffected(screen, false);
    setOriginalActionName("Add Keyframe");
}

void FMEditController::removeKeyframeAtIndex(int64_t index, const FMLinkPtr& link) {
    if (!link || index < 0 || index >= static_cast<int64_t>(link->countOfKeyframes())) return;
    FMKeyframePtr keyframe = link->keyframes()[static_cast<size_t>(index)];
    registerUndo([keyframe, link](FMEditController& e) { e.addKeyframe(keyframe, link); });
    link->removeKeyframeAtIndex(static_cast<size_t>(index));
    FMScreenPtr screen = link->screen();
    applyLinksRecorded(screen);
    screenAffected(screen, false);
    setOriginalActionName("Delete Keyframe");
}

}  // namespace fm
