// Structure edits: putting layers into parents (also across screens and prototypes), removing layers,
// adding, moving and removing screens, the component cycle checks, unique names and drivers.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "editing/ArrivingNames.h"
#include "editing/EditNotifications.h"
#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "editing/LayerEditing.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// A walk that visits component instances but not what lies below them.
void walkNotInsideInstances(const FMLayerList& roots, const std::function<void(const FMLayerPtr&)>& visit) {
    enumerateLayerTrees(roots, [&](const FMLayerPtr& layer, int64_t* directive) {
        visit(layer);
        if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
    });
}

FMLayerList asLayers(const FMScreenList& screens) { return FMLayerList(screens.begin(), screens.end()); }

}  // namespace

// ---- Insertion checks -------------------------------------------------------------------------------------------

// The model's checks, the ones its own insertions apply.

bool FMEditController::canInsertPrototype(const FMPrototypePtr& component, const FMPrototypePtr& target) const {
    return fm::canInsertPrototype(component, target);
}

bool FMEditController::canInsertLayers(const FMLayerList& layers, const FMPrototypePtr& target) const {
    return fm::canInsertLayers(layers, target);
}

bool FMEditController::canInsertLayersAs(const FMLayerList& layers, const FMPrototypePtr& target,
                                         const std::function<FMPrototypePtr(const FMLayerPtr&)>& componentOf) const {
    return fm::canInsertLayers(layers, target, componentOf);
}

// What is saved must open again, and what opens must draw and play on this process's stacks: no edit nests the
// document deeper than a read of it would admit.
bool FMEditController::refusedAsTooDeep(const FMLayerPtr& parent, const FMLayerList& arriving, size_t extraLevels) {
    if (isReplaying()) return false;
    const size_t admitted = admittedLayerDepth();
    const size_t above = parent ? layerLevelInDocument(*parent, basePrototype_.get()) : 0;
    const size_t depth = above + extraLevels + layerTreeDepth(arriving);
    if (depth <= admitted) return false;
    const std::string message = format(localized("The layers cannot be nested more than %@ levels deep."), admitted);
    const std::string information = layersNestedTooDeeplyHint(depth);
    logLine("refused an edit that would nest layers " + std::to_string(depth) + " levels deep (at most " +
            std::to_string(admitted) + ")");
    NSBeep();
    if (refusalHandler_) refusalHandler_(message, information);
    return true;
}

// ---- Layers -----------------------------------------------------------------------------------------------------

void FMEditController::_placeLayer(const FMLayerPtr& layer, CGPoint position, double angle, double scale) {
    // Registered even when nothing changes here: the way back computes its own values, which may differ in the
    // last place.
    CGPoint oldPosition = layer->position();
    double oldAngle = layer->angle(), oldScale = layer->scale();
    registerUndo([layer, oldPosition, oldAngle, oldScale](FMEditController& e) {
        e._placeLayer(layer, oldPosition, oldAngle, oldScale);
    });
    layer->setPosition(position);
    layer->setAngle(angle);
    layer->setScale(scale);
}

int64_t FMEditController::addLayers(const FMLayerList& given, const FMLayerPtr& parent, int64_t index,
                                    bool handleImportID, bool nameGivenLayers) {
    if (given.empty()) return AddResult::Incomplete;
    if (!parent) {
        logLine("Can't add layers to nil parent");
        return AddResult::Incomplete;
    }
    if (!parent->canHostSubLayers()) {
        logLine("Can't add layers to parent that can't host sublayers");
        return AddResult::Incomplete;
    }

    FMLayerList layers;
    for (const auto& layer : given)
        if (layer && !std::dynamic_pointer_cast<FMScreen>(layer) && !isDesendentOfLayer(*parent, layer.get()))
            layers.push_back(layer);
    if (layers.empty()) return AddResult::Incomplete;

    const FMScreenPtr target = parent->screen();
    FMPrototypePtr targetPrototype = target ? target->prototype() : nullptr;
    if (!targetPrototype) targetPrototype = prototype();

    const bool replaying = isReplaying();
    if (!replaying && !canInsertLayers(layers, targetPrototype)) return AddResult::ComponentCycle;
    if (refusedAsTooDeep(parent, layers)) return AddResult::TooDeep;

    // Lists in order of first appearance, with their members' identities beside them.
    FMScreenList affected;
    if (target) affected.push_back(target);
    auto affectedIds = identitiesOf(affected);
    FMLayerList changedParents{parent};
    auto changedParentIds = identitiesOf(changedParents);
    FMLayerList added;
    std::vector<FMLinkPtr> linksToDelete;
    std::vector<FMLinkPtr> linksSettled;  // met once already (from its other end)
    const auto moving = identitiesOf(layers);

    // Whether a driver's other end travels with the moved layers (one of them, or inside one).
    auto travels = [&](const FMLayerPtr& layer) {
        for (FMLayerPtr up = layer; up; up = up->superPicture())
            if (moving.count(up.get())) return true;
        return false;
    };

    // The layers leave their parents after the walk below, each parent's from the top down: a list loses its
    // last member at no cost, its first at the cost of moving all the others (many layers taken out of one list,
    // as grouping everything does, would be quadratic). Each leaving registers its own way back, so undo puts
    // them back whatever the order. Where a moved layer lies inside another or comes twice, the walk sees the
    // earlier one gone, so there each leaves at its turn, as it always did.
    const bool leaveAtOnce = moving.size() == layers.size() &&
                             std::none_of(layers.begin(), layers.end(), [&](const FMLayerPtr& layer) {
                                 const FMLayerPtr up = layer->superPicture();
                                 return up && travels(up);
                             });
    std::vector<std::pair<FMLayerPtr, int64_t>> leaving;  // (layer, its place in its parent)
    auto leave = [&](const FMLayerPtr& layer, const FMLayerPtr& oldParent) {
        int64_t at = oldParent->orderOfPicture(layer);
        if (at > 0 && at != kFMNotFound) {
            FMLayerPtr below = oldParent->objectInSublayersAtIndex(static_cast<size_t>(at - 1));
            registerUndo([layer, below](FMEditController& e) { e.insertLayer(layer, below); });
        } else {
            registerUndo([layer, oldParent](FMEditController& e) { e.addLayer(layer, oldParent, 0); });
        }
        layer->removeFromSuperPicture();
    };

    for (const auto& layer : layers) {
        FMLayerPtr oldParent = layer->superPicture();
        if (oldParent && changedParentIds.insert(oldParent.get()).second) changedParents.push_back(oldParent);
        FMScreenPtr oldScreen = oldParent ? oldParent->screen() : nullptr;
        if (oldScreen && affectedIds.insert(oldScreen.get()).second) affected.push_back(oldScreen);

        // A layer keeps its import ID only while it stays in a screen imported from the same node. Undo and redo
        // put layers back as they were, import IDs included.
        if (handleImportID && !replaying && target && target->importID()) {
            bool sameNode = oldScreen && oldScreen->importID() && *oldScreen->importID() == *target->importID();
            if (!sameNode) {
                enumerateLayerTrees({layer}, [&](const FMLayerPtr& l, int64_t*) {
                    if (l->importID()) setLayerImportID(l, std::nullopt);
                });
            }
        }

        // Keep the layer's place, turn and size on the screen (screen coordinates carry over between screens).
        // Within one parent nothing changes, so nothing is recomputed.
        if (oldScreen && target && oldParent != parent) {
            CGPoint onScreen = FMconvertPoint(oldParent.get(), oldScreen.get(), layer->position());
            CGPoint position = FMconvertPoint(target.get(), parent.get(), onScreen);
            double angle = layer->angleInWorld() - parent->angleInWorld();
            double scale = layer->scale();
            double parentScale = parent->scaleInWorld();
            if (parentScale != 0) scale = layer->scaleInWorld() / parentScale;
            _placeLayer(layer, position, angle, scale);
        }

        if (oldScreen && oldScreen != target && !replaying) {
            FMPrototypePtr oldPrototype = oldScreen->prototype();
            walkNotInsideInstances({layer}, [&](const FMLayerPtr& m) {
                for (const auto& link : oldScreen->links()) {
                    FMLayerPtr input = link->inputLayer(), output = link->outputLayer();
                    if ((input != m && output != m) || containsPtr(linksSettled, link.get())) continue;
                    linksSettled.push_back(link);
                    FMLayerPtr other = input == m ? output : input;
                    bool follows = false;
                    if (travels(other) && target) {
                        addLink(link, target);
                        follows = link->screen() == target;
                    }
                    if (!follows && link->screen() == oldScreen) linksToDelete.push_back(link);
                }
                if (oldPrototype && oldPrototype != targetPrototype)
                    for (const auto& event : oldPrototype->transitions())
                        if (event->source() == m) removeEvent(event);
            });
        }

        if (!oldParent)
            added.push_back(layer);
        else if (leaveAtOnce)
            leaving.emplace_back(layer, oldParent->orderOfPicture(layer));
        else
            leave(layer, oldParent);
    }
    if (!leaving.empty()) {
        // By parent (in order of first appearance), the highest place first.
        std::unordered_map<const FMLayer*, size_t> parentOrder;
        for (const auto& [layer, at] : leaving)
            parentOrder.try_emplace(layer->superPicture().get(), parentOrder.size());
        std::vector<std::tuple<size_t, int64_t, const FMLayerPtr*>> order;
        order.reserve(leaving.size());
        for (const auto& [layer, at] : leaving)
            order.emplace_back(parentOrder[layer->superPicture().get()], -at, &layer);
        std::sort(order.begin(), order.end());
        for (const auto& entry : order) {
            const FMLayerPtr& layer = *std::get<2>(entry);
            leave(layer, layer->superPicture());
        }
    }
    std::reverse(added.begin(), added.end());  // the inverse removes them in the given order

    // The names already used on the target screen, by the layers that stay where they are (in a batch: and by
    // the layers added before).
    ArrivingNames* names = nullptr;
    std::optional<ArrivingNames> ownNames;
    const bool nameAny = nameGivenLayers || std::any_of(layers.begin(), layers.end(), [](const FMLayerPtr& layer) {
                             return layer->countOfSublayers() > 0 && !layer->isComponentInstance();
                         });
    if (target && !replaying) {
        auto gather = [&](ArrivingNames& into) {
            walkNotInsideInstances(target->sublayers(), [&](const FMLayerPtr& m) { into.take(m); });
            names = &into;
        };
        if (layerBatch_) {
            auto found = layerBatch_->names.find(target.get());
            if (found != layerBatch_->names.end())
                names = &found->second;
            else if (nameAny)
                gather(layerBatch_->names[target.get()]);
        } else if (nameAny) {
            gather(ownNames.emplace());
        }
    }

    const int64_t count = static_cast<int64_t>(parent->countOfSublayers());
    if (index < 0 || index > count) index = count;
    for (size_t k = 0; k < layers.size(); ++k) parent->insertLayer(layers[k], index + static_cast<int64_t>(k));

    if (names) {
        walkNotInsideInstances(layers, [&](const FMLayerPtr& m) {
            const bool given = moving.count(m.get()) > 0;
            if (nameGivenLayers || !given) {
                const std::string current = m->name().value_or("");
                const std::string name = names->freeNameFrom(current);
                if (name != current) _renameLayer(m, name);
            } else if (!layerBatch_) {
                return;
            }
            // (A batch keeps the names: the given layers are taken too, as the next call would find them.)
            names->take(m);
        });
    }

    if (layerBatch_) {
        // The batch's end does the rest once.
        removeLinks(linksToDelete);
        for (const auto& layer : added) layerBatch_->added.push_back(layer);
        layerBatch_->prototypes.note(targetPrototype);
        for (const auto& screen : affected) layerBatch_->affected.note(screen);
        for (const auto& changed : changedParents) layerBatch_->changedParents.note(changed);
        return layers.size() == given.size() ? AddResult::Added : AddResult::Incomplete;
    }
    validateEvents({targetPrototype});
    removeLinks(linksToDelete);
    if (!added.empty()) {
        registerUndo([added](FMEditController& e) { e.removeLayers(added); });
        setOriginalActionName("Add Layer");
    } else {
        setOriginalActionName("Reorder Layer");
    }
    finishAddingLayers(affected, changedParents);
    return layers.size() == given.size() ? AddResult::Added : AddResult::Incomplete;
}

void FMEditController::validateEvents(const std::vector<FMPrototypePtr>& prototypes) {
    if (isReplaying()) return;
    // A transition to a screen must leave its own screen; an event aimed at an instance stays on its screen.
    for (const auto& prototype : prototypes) {
        if (!prototype) continue;
        for (const auto& event : prototype->transitions()) {
            FMLayerPtr source = event->source(), destination = event->destination();
            bool oneScreen = (source ? source->screen() : nullptr) == (destination ? destination->screen() : nullptr);
            bool toInstance = destination && destination->isComponentInstance();
            if (oneScreen != toInstance) removeEvent(event);
        }
    }
}

void FMEditController::finishAddingLayers(const FMScreenList& affected, const FMLayerList& changedParents) {
    if (!isReplaying())
        for (const auto& screen : affected)
            for (const auto& link : screen->links()) updateKeyframeRecorded(link);
    screensAffected(screensAffectedByLayers(asLayers(affected)));
    for (const auto& changed : changedParents) postLayerListChanged(changed);
}

void FMEditController::beginLayerBatch() { layerBatch_ = std::make_unique<LayerBatch>(); }

void FMEditController::endLayerBatch() {
    const std::unique_ptr<LayerBatch> batch = std::move(layerBatch_);
    if (!batch) return;
    validateEvents(batch->prototypes.items);
    if (!batch->added.empty()) {
        // One inverse for all: it removes the layers from the last added to the first, as the calls' own would.
        registerUndo([added = batch->added](FMEditController& e) { e.removeLayers(added); });
        setOriginalActionName("Add Layer");
    }
    finishAddingLayers(batch->affected.items, batch->changedParents.items);
}

void FMEditController::addLayer(const FMLayerPtr& layer, const FMLayerPtr& parent, int64_t index) {
    if (layer) addLayers({layer}, parent, index);
}

void FMEditController::insertLayer(const FMLayerPtr& layer, const FMLayerPtr& afterLayer) {
    if (!layer || !afterLayer) return;
    FMLayerPtr parent = afterLayer->superPicture();
    if (!parent) return;
    int64_t index = parent->orderOfPicture(afterLayer);
    if (index == kFMNotFound) return;
    index += 1;
    int64_t own = parent->orderOfPicture(layer);
    if (layer->superPicture() == parent && own != kFMNotFound && own < index) index -= 1;
    addLayer(layer, parent, index);
}

void FMEditController::removeLayers(const FMLayerList& layers) {
    if (layers.empty()) return;
    FMLayerList copy;
    for (const auto& layer : layers)
        if (layer) copy.push_back(layer);
    auto affected = screensAffectedByLayers(copy);
    deselectLayers(copy);
    if (hoveredLayer_ && containsPtr(copy, hoveredLayer_.get())) setHoveredLayer(nullptr);

    // The events of each prototype by the layers they start or end at, in the prototype's order, found once: an
    // event already gone (a partner that went with an earlier one) is not found again when it is removed.
    std::unordered_map<const FMPrototype*, std::unordered_map<const FMLayer*, std::vector<FMEventPtr>>> eventsAt;
    auto eventsOf = [&](const FMPrototypePtr& owner, const FMLayer* layer) -> const std::vector<FMEventPtr>* {
        auto [entry, fresh] = eventsAt.try_emplace(owner.get());
        if (fresh) {
            for (const auto& event : owner->transitions()) {
                const FMLayerPtr source = event->source(), destination = event->destination();
                if (source) entry->second[source.get()].push_back(event);
                if (destination && destination != source) entry->second[destination.get()].push_back(event);
            }
        }
        auto found = entry->second.find(layer);
        return found == entry->second.end() ? nullptr : &found->second;
    };

    for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
        const FMLayerPtr& layer = *it;
        FMLayerPtr parent = layer->superPicture();
        FMScreenPtr screen = layer->screen();
        FMPrototypePtr owner = screen ? screen->prototype() : nullptr;
        if (owner && !parent && containsPtr(owner->screens(), layer.get())) {
            removeScreen(std::static_pointer_cast<FMScreen>(layer));
            eventsAt.clear();  // removing a screen rewires events (its instances show another state)
            continue;
        }
        walkNotInsideInstances({layer}, [&](const FMLayerPtr& m) {
            if (owner)
                if (const auto* events = eventsOf(owner, m.get()))
                    for (const auto& event : *events) removeEvent(event);
            removeLinksRelatedToLayer(m);
        });
        if (parent) {
            int64_t at = parent->orderOfPicture(layer);
            registerUndo([layer, parent, at](FMEditController& e) { e.addLayer(layer, parent, at); });
            layer->removeFromSuperPicture();
        }
    }

    screensAffected(affected);
    postLayerListChanged(nullptr);
    setOriginalActionName("Delete_Layer");
}

void FMEditController::removeLinksRelatedToLayer(const FMLayerPtr& layer) {
    if (!layer) return;
    FMScreenPtr screen = layer->screen();
    if (!screen) return;
    std::vector<FMLinkPtr> related;
    for (const auto& link : screen->links())
        if (link->outputLayer() == layer || link->inputLayer() == layer) related.push_back(link);
    removeLinks(related);
}

// ---- Screens ----------------------------------------------------------------------------------------------------

int64_t FMEditController::addScreens(const FMScreenList& screens, const FMPrototypePtr& target, int64_t index) {
    if (!target || screens.empty()) return AddResult::Incomplete;
    for (const auto& screen : screens)
        if (!screen) return AddResult::Incomplete;
    const bool replaying = isReplaying();
    if (!replaying && !canInsertLayers(asLayers(screens), target)) return AddResult::ComponentCycle;
    // A screen added is a tree of its own: no instance shows it yet.
    if (refusedAsTooDeep(nullptr, asLayers(screens))) return AddResult::TooDeep;

    ArrivingNames inUse;
    for (const auto& screen : target->screenList())
        if (!containsPtr(screens, screen.get())) inUse.take(screen);

    FMScreenList added;
    for (const auto& screen : screens) {
        FMPrototypePtr owner = screen->prototype();
        int64_t at = owner ? indexOfPtr(owner->screens(), screen.get()) : kFMNotFound;
        if (auto entry = target->entryScreen()) screen->setSize(entry->size());
        if (at == kFMNotFound) {
            registerUndo([screen](FMEditController& e) { e.removeScreen(screen); });
            added.push_back(screen);
            setOriginalActionName("Add Artboard");
        } else {
            if (at > 0) {
                FMScreenPtr before = owner->screens()[static_cast<size_t>(at - 1)];
                registerUndo([screen, before](FMEditController& e) { e._addScreen(screen, before); });
            } else {
                registerUndo([screen, owner](FMEditController& e) { e.addScreens({screen}, owner, 0); });
            }
            owner->removeScreen(screen);
            setOriginalActionName("Reorder Artboard");
        }
        const std::string name = inUse.freeNameFrom(screen->name().value_or(""));
        _renameLayer(screen, name);
        inUse.takeName(name);
    }

    for (size_t k = 0; k < screens.size(); ++k) {
        if (index == kFMNotFound) {
            target->addScreen(screens[k]);
        } else {
            int64_t at = std::clamp<int64_t>(index, 0, static_cast<int64_t>(target->countOfScreens()));
            target->addScreen(screens[k], at + static_cast<int64_t>(k));
        }
    }

    screensAffected(screens);
    if (!added.empty() && !replaying) {
        Value::Array list;
        for (const auto& screen : added) list.emplace_back(screen);
        Value::Dictionary info;
        info.set(ScreensKey, Value(std::move(list)));
        NotificationCenter::defaultCenter().post(AddScreensNotification, selfPtr(), std::move(info));
    }
    postLayerListChanged(nullptr);
    return AddResult::Added;
}

void FMEditController::_addScreen(const FMScreenPtr& screen, const FMScreenPtr& afterScreen) {
    if (!screen || !afterScreen) return;
    FMPrototypePtr owner = afterScreen->prototype();
    if (!owner) return;
    auto screens = owner->screens();
    int64_t after = indexOfPtr(screens, afterScreen.get());
    if (after == kFMNotFound) return;
    int64_t index = after + 1;
    int64_t own = indexOfPtr(screens, screen.get());
    if (screen->prototype() == owner && own != kFMNotFound && own < after) index -= 1;
    addScreens({screen}, owner, index);
}

bool FMEditController::removeScreen(const FMScreenPtr& screen) {
    if (!screen) return false;
    FMPrototypePtr owner = screen->prototype();
    // A screen that is not (or no longer) in its prototype's list is left alone before anything changes.
    if (!owner || !containsPtr(owner->screens(), screen.get())) return false;

    if (owner->countOfScreens() <= 1) {
        FMScreenPtr entry = owner->entryScreen();
        auto fresh = std::make_shared<FMScreen>(localized("Artboard 1"), entry->size());
        if (entry->countOfSublayers() >= 1) fresh->setBackgroundColor(entry->backgroundColor());
        addScreens({fresh}, owner, 0);
    }

    auto screens = owner->screens();
    int64_t at = indexOfPtr(screens, screen.get());
    FMLayerList leaving;
    for (const auto& layer : selectedPictures_)
        if (layer && layer->screen() == screen) leaving.push_back(layer);
    deselectLayers(leaving);

    for (const auto& event : owner->transitions())
        if (event->destination() == screen || event->sourceArtboard() == screen) removeEvent(event);

    FMScreenPtr neighbour;
    if (at + 1 < static_cast<int64_t>(screens.size()))
        neighbour = screens[static_cast<size_t>(at + 1)];
    else if (at > 0)
        neighbour = screens[static_cast<size_t>(at - 1)];
    if (screen == currentScreen_) setCurrentScreen(neighbour);

    if (neighbour)
        for (const auto& instance : owner->instances().allObjects())
            if (instance->componentScreen() == screen) replaceLayer(instance, neighbour);

    owner->removeScreen(screen);
    registerUndo([screen, owner, at](FMEditController& e) { e.addScreens({screen}, owner, at); });
    postLayerListChanged(nullptr);
    return true;
}

// ---- Names ------------------------------------------------------------------------------------------------------

void FMEditController::_renameLayer(const FMLayerPtr& layer, const std::string& name) {
    if (!layer || name.empty()) return;  // the model keeps its name for an empty one
    std::optional<std::string> old = layer->name();
    if (old && *old == name) return;
    registerUndo([layer, old](FMEditController& e) { e._renameLayer(layer, old.value_or("")); });
    layer->setName(name);
}

void FMEditController::renameLayerUniquely(const FMLayerPtr& layer, const FMLayerNames& names) {
    if (!layer) return;
    std::string current = layer->name().value_or("");
    std::string name = current;
    for (auto it = names.find(name); it != names.end() && it->second != layer; it = names.find(name))
        name = increment(name);
    if (name != current) _renameLayer(layer, name);
}

// ---- Drivers ----------------------------------------------------------------------------------------------------

void FMEditController::removeLinks(const std::vector<FMLinkPtr>& links) {
    if (links.empty()) return;
    FMScreenList touched;
    for (const auto& link : links) {
        if (!link) continue;
        FMScreenPtr screen = link->screen();
        if (!screen) continue;
        int64_t at = indexOfPtr(screen->links(), link.get());
        if (at == kFMNotFound) continue;
        registerUndo([link, screen, at](FMEditController& e) { e.addLink(link, screen, at); });
        screen->removeObjectFromLinksAtIndex(static_cast<size_t>(at));
        addUnique(touched, screen);
    }
    screensAffected(touched);
    setOriginalActionName("Delete Driver");
}

void FMEditController::removeLink(const FMLinkPtr& link) {
    if (link) removeLinks({link});
}

void FMEditController::addLink(const FMLinkPtr& link, const FMScreenPtr& screen, int64_t index) {
    if (!link || !screen || index < 0) return;
    FMLayerPtr output = link->outputLayer();
    if (!output) return;
    if (link->screen() == screen) {
        NSBeep();
        return;
    }
    // The refusals come before the driver leaves its old screen, so a refused move keeps it where it was.
    if (link->inputLayer() == output && link->inputProperty() == link->outputProperty()) {
        NSBeep();
        return;
    }
    for (const auto& existing : screen->links()) {
        if (existing->outputLayer() == output && existing->outputProperty() == link->outputProperty()) {
            NSBeep();
            return;
        }
    }
    removeLink(link);
    index = std::min<int64_t>(index, static_cast<int64_t>(screen->countOfLinks()));
    // Follow-ups of a new driver; undo and redo replay them through their own inverses (so undoing the
    // deletion of a driver leaves the flags as they were).
    if (!isReplaying()) {
        if (link->outputProperty() == PropertyId::MediaTime) setLayersPaused({output}, true);
        setLayerPropertyFrozen(output, link->outputProperty(), false);
    }
    registerUndo([link](FMEditController& e) { e.removeLink(link); });
    screen->insertObjectInLinksAtIndex(link, static_cast<size_t>(index));
    screenAffected(screen, false);
    setOriginalActionName("Create Driver");
}

}  // namespace fm
