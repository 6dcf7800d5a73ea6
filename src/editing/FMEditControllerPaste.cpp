// New material entering the document: where a new layer goes; pasted items, whose component instances are tied
// to the document's components before the screens and layers are added; duplicates with their events; new
// screens.
#include <algorithm>
#include <unordered_map>

#include "editing/ArrivingNames.h"
#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// How the items' instances are tied to the document: the instances that get another component screen, and the
// components the document takes on. Worked out before anything changes.
struct ComponentTies {
    // Each pair is an instance and the screen it is to show instead: the screen at the same index
    // in the document's equal component.
    std::vector<std::pair<FMLayerPtr, FMScreenPtr>> retargeted;
    // Pasted components with no equal in the document, in the order the walk first meets them.
    std::vector<FMPrototypePtr> adopted;
};

// Nothing is planned without a base prototype. For each instance that shows a screen belonging to
// a prototype, the document's components are searched for an equal one. For example, an instance
// showing screen 2 of a pasted component that equals the document's component Q gets Q's screen 2,
// unless that is already the screen it shows.
ComponentTies planComponentTies(const FMLayerList& items, const FMPrototypePtr& base) {
    ComponentTies ties;
    if (!base) return ties;
    auto components = base->masterComponents();
    // An instance matched to a known component is not walked into, since what lies below it comes
    // from that component.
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
            // The shown screen's place in its own prototype picks the screen at the same place in
            // the equal component. A place not found, or past the equal component's screens,
            // leaves the instance as it is.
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

// Uses the controller's own selection and current screen.
FMLayerPtr FMEditController::parentToInsertAsChild(bool asChild, int64_t* outIndex) const {
    return parentToInsertAsChild(asChild, selectedPictures_, currentScreen_, outIndex);
}

// With asChild, the last layer of the sorted selection takes the new layer on top of its
// sublayers, unless it is an instance. Otherwise the new layer goes just above the last selected
// one, e.g. at 4 when that layer sits at 3. With no selection, or a last layer without a parent,
// it goes on top of the given screen. outIndex may be null.
FMLayerPtr FMEditController::parentToInsertAsChild(bool asChild, const FMLayerList& selection,
                                                   const FMScreenPtr& screen, int64_t* outIndex) {
    FMLayerList sorted = sortLayers(selection);
    FMLayerPtr last = sorted.empty() ? nullptr : sorted.back();
    FMLayerPtr parent;
    int64_t index = 0;
    if (last && asChild && !last->isComponentInstance()) {
        parent = last;
        index = static_cast<int64_t>(last->countOfSublayers());
    } else if (last) {
        parent = last->superPicture();
        index = last->indexInSuperlayer() + 1;
    }
    if (!parent) {
        parent = screen;
        index = parent ? static_cast<int64_t>(parent->countOfSublayers()) : 0;
    }
    if (outIndex) *outIndex = index;
    return parent;
}

// Screens among the items go to the target prototype and the other items under parent at index.
// Null items are dropped, and an empty list gives Incomplete.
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
    // A parent outside any prototype's screen sends screens to the controller's own prototype.
    if (!target) target = prototype();

    // A refused paste changes nothing: the cycle check sees the instances as they will be tied.
    ComponentTies ties = planComponentTies(items, basePrototype_);
    // Replays skip these checks, as addLayers and addScreens do.
    if (!isReplaying()) {
        std::unordered_map<const FMLayer*, FMPrototypePtr> tiedTo;
        for (const auto& [instance, screen] : ties.retargeted) tiedTo[instance.get()] = screen->prototype();
        // Answers what an instance will show once the plan is applied, so a retargeted instance is
        // checked against its new component.
        auto wouldShow = [&](const FMLayerPtr& instance) -> FMPrototypePtr {
            auto found = tiedTo.find(instance.get());
            if (found != tiedTo.end()) return found->second;
            auto screen = instance->componentScreen();
            return screen ? screen->prototype() : nullptr;
        };
        if (!canInsertLayersAs(items, target, wouldShow)) return AddResult::ComponentCycle;
        // Nor does one that would nest too deeply (screens are trees of their own).
        const FMLayerList screenTrees(screens.begin(), screens.end());
        if ((!layers.empty() && refusedAsTooDeep(parent, layers)) ||
            (!screens.empty() && refusedAsTooDeep(nullptr, screenTrees)))
            return AddResult::TooDeep;
    }
    // The ties go in before the add calls, whose own cycle checks then see the final components.
    for (const auto& [instance, screen] : ties.retargeted) instance->setComponentScreen(screen);
    if (basePrototype_)
        for (const auto& component : ties.adopted) basePrototype_->addComponent(component);

    int64_t screensResult = AddResult::Added;
    if (!screens.empty()) {
        // Screens go at index, clamped to the target's screen count. When the parent's own screen
        // is in the target, they go just after it instead.
        int64_t at = std::clamp<int64_t>(index, 0, static_cast<int64_t>(target ? target->countOfScreens() : 0));
        if (parentScreen && target) {
            int64_t own = indexOfPtr(target->screens(), parentScreen.get());
            if (own != kFMNotFound) at = own + 1;
        }
        screensResult = addScreens(screens, target, at);
    }
    // With no plain layers this result is Incomplete, and the selection is set only when both
    // results are Added.
    int64_t layersResult = layers.empty() ? AddResult::Incomplete : addLayers(layers, parent, index);
    if (screensResult == AddResult::Added && layersResult == AddResult::Added) setSelection(items);
    return std::max(screensResult, layersResult);
}

// Yields no copies when the first layer is not on a screen of a prototype. All screen copies go to
// that first layer's prototype.
FMLayerList FMEditController::duplicateLayers(const FMLayerList& layers) {
    FMScreenPtr firstScreen = !layers.empty() && layers.front() ? layers.front()->screen() : nullptr;
    FMPrototypePtr target = firstScreen ? firstScreen->prototype() : nullptr;
    if (!target) return {};

    FMLayerList sorted = sortLayers(layers);
    // Screen copies follow the last duplicated screen, in order.
    int64_t at = static_cast<int64_t>(target->countOfScreens());
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        int64_t index = indexOfPtr(target->screens(), it->get());
        if (index != kFMNotFound) {
            at = index;
            break;
        }
    }
    FMLayerList copies;
    // The batch gives the add calls below one naming pass, one event check and one undo step for
    // all the added copies.
    beginLayerBatch();
    for (const auto& layer : sorted) {
        FMLayerPtr copy = layer->copy();
        copies.push_back(copy);
        if (auto screen = std::dynamic_pointer_cast<FMScreen>(copy)) {
            ++at;
            addScreens({screen}, target, at);
        } else {
            // Each layer copy goes just above its original in the same parent.
            addLayer(copy, layer->superPicture(), layer->indexInSuperlayer() + 1);
        }
    }
    endLayerBatch();

    // The events that start inside a duplicated layer are copied with it, between the copies of their ends.
    auto screens = target->screens();
    const CopiedTrees copied(sorted, copies);
    for (const auto& event : target->transitions()) {
        FMScreenPtr sourceScreen = event->sourceArtboard();
        // The screen list is read after the copies were added, so events starting on a copied
        // screen count too.
        if (!sourceScreen || !containsPtr(screens, sourceScreen.get())) continue;
        bool inside = false;
        FMLayerPtr source = copied.matching(event->source(), false, &inside);
        if (!inside) continue;
        FMEventPtr copy = event->copy();
        if (source) copy->setSource(source);
        // A destination outside the copied trees is kept, so the copy leads where the original
        // event does.
        if (FMLayerPtr destination = copied.matching(event->destination(), true)) copy->setDestination(destination);
        _addEvent(copy);
    }
    setActionName("Duplicate");
    return copies;
}

FMScreenPtr FMEditController::addScreenByCurrentScreen() {
    FMPrototypePtr target = currentScreen_ ? currentScreen_->prototype() : nullptr;
    FMScreenPtr entry = target ? target->entryScreen() : nullptr;
    if (!entry) return nullptr;
    // addScreens gives it a free name among the target's screens and sizes it to the entry screen.
    auto screen = std::make_shared<FMScreen>(localized("Artboard 1"), entry->size());
    screen->setBackgroundColor(currentScreen_->backgroundColor());
    screen->setForwardUnusedTouches(currentScreen_->forwardUnusedTouches());
    int64_t index = indexOfPtr(target->screens(), currentScreen_.get());
    // The new screen follows the current one, or goes last when the current screen is not in the
    // list.
    index = index == kFMNotFound ? static_cast<int64_t>(target->countOfScreens()) : index + 1;
    return addScreens({screen}, target, index) != AddResult::Incomplete ? screen : nullptr;
}

}  // namespace fm
