#pragma once
// What the event and component operations ask of events and components (internal to the editing library).
#include <optional>
#include <string>
#include <vector>

#include "editing/Identity.h"
#include "model/FMEvent.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"

namespace fm {

inline bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// The prototype of the event's source screen, else the prototype that lists it.
inline FMPrototypePtr ownerOfEvent(const FMEvent& event) {
    auto screen = event.sourceArtboard();
    auto owner = screen ? screen->prototype() : nullptr;
    return owner ? owner : event.prototype();
}

// The component an instance shows (null for a layer that is no instance).
inline FMPrototypePtr componentOfInstance(const FMLayerPtr& layer) {
    auto screen = layer ? layer->componentScreen() : nullptr;
    return screen ? screen->prototype() : nullptr;
}

inline bool isInstanceOf(const FMLayerPtr& layer, const FMPrototypePtr& component) {
    return component && componentOfInstance(layer) == component;
}

// The prototype whose screen holds the layer.
inline FMPrototypePtr holderOf(const FMLayerPtr& layer) {
    auto screen = layer ? layer->screen() : nullptr;
    return screen ? screen->prototype() : nullptr;
}

// The prototypes that hold instances of the component, each once, in the order of the instances.
inline std::vector<FMPrototypePtr> holdersOf(const FMPrototypePtr& component) {
    std::vector<FMPrototypePtr> holders;
    for (const auto& instance : component->instances().allObjects()) addUnique(holders, holderOf(instance));
    return holders;
}

}  // namespace fm
