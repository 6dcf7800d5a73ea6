// Components: making one of a selection, making a layer an instance of one, and detaching instances back into
// plain layers, each with the events that cross the component's edge rewired through messages.
#include <map>
#include <set>

#include "editing/EditingText.h"
#include "editing/EventHelpers.h"
#include "editing/FMEditController.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

using EventsByMessage = std::map<std::string, std::vector<FMEventPtr>>;

void appendEventForString(const FMEventPtr& event, const std::string& key, EventsByMessage& map) {
    map[key].push_back(event);
}

FMEventPtr makeEvent(int64_t type, const FMLayerPtr& source, const FMLayerPtr& destination,
                     const std::optional<std::string>& triggerMessage, const std::optional<std::string>& sentMessage) {
    auto event = std::make_shared<FMEvent>(type);
    event->setSource(source);
    event->setDestination(destination);
    event->setTriggerMessage(triggerMessage);
    event->setSentMessage(sentMessage);
    return event;
}

// The name of a new component's screen: the first layer's own name, unless it is a single character or a
// default name.
std::string componentScreenName(const FMLayerPtr& first) {
    std::string name = first && first->name() ? *first->name() : std::string();
    if (characterCount(name) > 1 && !name.starts_with(localized("Layer")) && !name.starts_with(localized("Group")))
        return name;
    return localized("Artboard 1");
}

}  // namespace

FMLayerPtr FMEditController::makeComponentContaining(const FMLayerList& layers) {
    if (layers.empty()) return nullptr;
    // The layers end two levels deeper: in the component's screen, which the instance shows.
    if (groupRefusedAsTooDeep(layers, 2)) return nullptr;
    FMLayerList old = selectedPictures_;
    registerUndo([old](FMEditController& e) { e.setSelection(old); });
    FMLayerPtr group = _noSelection_groupLayers(layers, CGRectZero);
    if (!group) return nullptr;
    group->setProperty(PropertyId::ComponentArtboard, true);

    auto screen = std::make_shared<FMScreen>(componentScreenName(layers.front()), group->size());
    screen->setBackgroundColor(0);
    const FMLayerList originals = group->sublayers();
    for (const auto& layer : originals) screen->addSublayer(layer->copy());
    auto component = std::make_shared<FMPrototype>();
    component->addScreen(screen);
    // Components are registered on the document, also when made inside an entered component.
    if (basePrototype_) basePrototype_->addComponent(component);
    group->setComponentScreen(screen);
    // (The model refuses an instance that would make a component contain itself; the layers then stay grouped.)
    if (group->componentScreen() != screen) return nullptr;

    // Events that cross the group's edge now go through messages between the instance and its component.
    if (FMPrototypePtr holder = holderOf(group)) {
        const CopiedTrees copied(originals, screen->sublayers());
        std::set<std::string> messages;
        addMessagesFromPrototype(messages, holder);
        for (const auto& event : holder->transitions()) {
            FMLayerPtr source = copied.matching(event->source());
            FMLayerPtr destination = copied.matching(event->destination());
            const int64_t type = event->type();
            if (source && destination) {
                _addEvent(makeEvent(type, source, destination, event->triggerMessage(), event->sentMessage()));
            } else if (source) {
                std::string message = uniqueString(localized("Message 1"), messages);
                messages.insert(message);
                _addEvent(makeEvent(type, source, nullptr, event->triggerMessage(), message));
                _addEvent(
                    makeEvent(EventType::ComponentEvent, group, event->destination(), message, event->sentMessage()));
            } else if (destination) {
                _addEvent(makeEvent(type, event->source(), group, event->triggerMessage(), event->sentMessage()));
                _addEvent(makeEvent(EventType::ComponentEvent, screen, destination, event->sentMessage(),
                                    event->sentMessage()));
            }
        }
    }

    removeLayers(originals);
    screenAffected(group->screen(), false);
    postLayerListChanged(group);
    setSelection({group});
    setOriginalActionName("Create Component");
    return group;
}

void FMEditController::replaceLayer(const FMLayerPtr& layer, const FMScreenPtr& symbolState) {
    if (!layer || !symbolState) return;
    if (!canInsertPrototype(symbolState->prototype(), holderOf(layer))) return;
    // The layer shows the screen (one level below it) instead of its own sublayers.
    if (refusedAsTooDeep(layer->superPicture(), {symbolState}, 1)) return;
    if (FMScreenPtr old = layer->componentScreen())
        registerUndo([layer, old](FMEditController& e) { e.replaceLayer(layer, old); });
    else
        registerUndo([layer](FMEditController& e) { e.detachComponent({layer}); });
    layer->setComponentScreen(symbolState);
    if (basePrototype_) basePrototype_->addComponent(symbolState->prototype());
    removeLayers(layer->sublayers());
    // A follow-up: undo and redo put the flag back through its own inverse (running it again here would undo
    // that, the inverse having run first).
    if (!isReplaying()) setLayerPropertyFrozen(layer, PropertyId::ComponentArtboard, false);
    postLayerListChanged(layer);
    screenAffected(layer->screen(), false);
    setOriginalActionName("Set Component Screen");
}

void FMEditController::detachComponent(const FMLayerList& layers) {
    // Undo and redo replay the follow-ups (size, copies, events) through their own inverses. (Undoing
    // replaceLayer on a plain layer comes here too: its old sublayers come back by their own inverses.)
    const bool replaying = isReplaying();
    for (const auto& instance : layers) {
        if (!instance || !instance->isComponentInstance()) continue;
        FMScreenPtr state = instance->componentScreen();
        instance->setComponentScreen(nullptr);
        std::optional<CGSize> ownSize;
        if (!replaying) {
            // The events that talk to the instance, by message. Taken before the copies go in: adding layers
            // deletes events aimed at a layer of their own screen that is no instance, which the instance no
            // longer is.
            EventsByMessage in, out;
            if (FMPrototypePtr holder = holderOf(instance)) {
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

            ownSize = instance->size();
            instance->setSize(state->size());
            FMLayerList copies;
            for (const auto& layer : state->sublayers()) copies.push_back(layer->copy());
            addNewLayers(copies, instance, 0);

            // Rewired through the component's own events, to the copies.
            const CopiedTrees copied(state->sublayers(), instance->sublayers());
            auto copyOf = [&](const FMLayerPtr& layer) { return copied.matching(layer); };
            FMPrototypePtr component = state->prototype();
            for (const auto& inner : component ? component->transitions() : std::vector<FMEventPtr>{}) {
                FMLayerPtr innerSource = inner->source(), innerDestination = inner->destination();
                if (!innerDestination && hasText(inner->sentMessage()) && inner->sourceArtboard() == state) {
                    auto found = out.find(*inner->sentMessage());
                    if (found == out.end()) continue;
                    for (const auto& outer : found->second) {
                        FMLayerPtr source = innerSource && innerSource->superPicture() ? copyOf(innerSource) : instance;
                        addEventReplacingExisting(makeEvent(inner->type(), source, outer->destination(),
                                                            inner->triggerMessage(), outer->sentMessage()));
                    }
                } else if (innerSource && !innerSource->superPicture() && inner->type() == EventType::ComponentEvent &&
                           hasText(inner->triggerMessage()) && innerDestination && innerDestination->superPicture() &&
                           innerDestination->screen() == state) {
                    auto found = in.find(*inner->triggerMessage());
                    if (found == in.end()) continue;
                    for (const auto& outer : found->second)
                        addEventReplacingExisting(makeEvent(outer->type(), outer->source(), copyOf(innerDestination),
                                                            outer->triggerMessage(), inner->sentMessage()));
                }
            }
        }
        registerUndo([instance, state](FMEditController& e) { e.replaceLayer(instance, state); });
        // Registered after the way back to an instance, so that undo and redo set the layer's own size while it
        // is no instance (an instance answers its component's size).
        if (ownSize)
            registerUndo([instance, size = *ownSize](FMEditController& e) { e._setLayerSize(instance, size); });
        if (!replaying) setLayerPropertyFrozen(instance, PropertyId::ComponentArtboard, false);
        postLayerListChanged(instance);
    }
    screensAffected(screensOfLayers(layers));
    setOriginalActionName("Detach Component");
}

}  // namespace fm
