// New material entering the document: the component instances of the items are tied to the document's
// components, then the screens and layers are added.
#include <algorithm>
#include <unordered_map>

#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

// How the items' instances are tied to the document: the instances that get another component screen, and the
// components the document takes on. Worked out before anything changes.
struct ComponentTies {
    std::vector<std::pair<FMLayerPtr, FMScreenPtr>> retargeted;
    std::vector<FMPrototypePtr> adopted;
};

ComponentTies planComponentTies(const FMLayerList& items, const FMPrototypePtr& base) {
    ComponentTies ties;
    if (!base) return ties;
    auto components = base->masterComponents();
    enumerateComponentsInTrees(items, [&](const FMLayerPtr& instance, int64_t* directive) {
        FMScreenPtr screen = instance->componentScreen();
        FMPrototypePtr shown = screen ? screen->prototype() : nullptr;
        if (!shown) return;
        FMPrototypePtr equal;
        for (const auto& component : components)
            if (component->isEqualToPrototype(shown)) {
                equal = component;
                break;
            }
        if (equal) {
            int64_t k = indexOfPtr(shown->screens(), screen.get());
            if (k == kFMNotFound || k >= static_cast<int64_t>(equal->countOfScreens())) {
                logLine("failed to create instance of master");
            } else if (FMScreenPtr tied = equal->screens()[static_cast<size_t>(k)]; tied != screen) {
                ties.retargeted.emplace_back(instance, tied);
            }
            *directive = LayerTreeDirective::SkipChildren;
        } else {
            // The document takes the component on; later instances of it are tied to it as it stands, and the
            // walk goes on into its screens.
            ties.adopted.push_back(shown);
            components.push_back(shown);
        }
    });
    return ties;
}

}  // namespace

int64_t FMEditController::addNewLayers(const FMLayerList& items, const FMLayerPtr& parent, int64_t index) {
    if (items.empty()) return AddResult::Incomplete;

    FMScreenList screens;
    FMLayerList layers;
    for (const auto& item : items) {
        if (!item) continue;
        if (auto screen = std::dynamic_pointer_cast<FMScreen>(item))
            screens.push_back(screen);
        else
            layers.push_back(item);
    }
    FMScreenPtr parentScreen = parent ? parent->screen() : nullptr;
    FMPrototypePtr target = parentScreen ? parentScreen->prototype() : nullptr;
    if (!target) target = prototype();

    // A refused paste changes nothing: the cycle check sees the instances as they will be tied.
    ComponentTies ties = planComponentTies(items, basePrototype_);
    if (!isReplaying()) {
        std::unordered_map<const FMLayer*, FMPrototypePtr> tiedTo;
        for (const auto& [instance, screen] : ties.retargeted) tiedTo[instance.get()] = screen->prototype();
        auto wouldShow = [&](const FMLayerPtr& instance) -> FMPrototypePtr {
            auto found = tiedTo.find(instance.get());
            if (found != tiedTo.end()) return found->second;
            auto screen = instance->componentScreen();
            return screen ? screen->prototype() : nullptr;
        };
        if (!canInsertLayersAs(items, target, wouldShow)) return AddResult::ComponentCycle;
    }
    for (const auto& [instance, screen] : ties.retargeted) instance->setComponentScreen(screen);
    if (basePrototype_)
        for (const auto& component : ties.adopted) basePrototype_->addComponent(component);

    int64_t screensResult = AddResult::Added;
    if (!screens.empty()) {
        int64_t at = std::clamp<int64_t>(index, 0, static_cast<int64_t>(target ? target->countOfScreens() : 0));
        if (parentScreen && target) {
            int64_t own = indexOfPtr(target->screens(), parentScreen.get());
            if (own != kFMNotFound) at = own + 1;
        }
        screensResult = addScreens(screens, target, at);
    }
    int64_t layersResult = layers.empty() ? AddResult::Incomplete : addLayers(layers, parent, index);
    if (screensResult == AddResult::Added && layersResult == AddResult::Added) setSelection(items);
    return std::max(screensResult, layersResult);
}

}  // namespace fm
