#include "importers/ImportMerge.h"

#include <algorithm>
#include <unordered_set>

#include "editing/Identity.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UndoManager.h"

namespace fm {

// ---- Helpers ---------------------------------------------------------------------------------------------------

void ImportedLayers::record(const std::string& importID, const FMLayerPtr& layer) {
    map_[importID] = {layer, counter_++};
}

FMLayerPtr ImportedLayers::take(const std::string& importID) {
    auto it = map_.find(importID);
    if (it == map_.end()) return nullptr;
    FMLayerPtr layer = it->second.first;
    map_.erase(it);
    return layer;
}

FMLayerList ImportedLayers::remaining() const {
    std::vector<std::pair<uint64_t, FMLayerPtr>> ordered;
    for (const auto& [id, entry] : map_) ordered.emplace_back(entry.second, entry.first);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    FMLayerList out;
    for (auto& [n, layer] : ordered) out.push_back(std::move(layer));
    return out;
}

size_t ImportContainer::count() const {
    if (prototype) return prototype->countOfScreens();
    return layer ? layer->countOfSublayers() : 0;
}

FMLayerPtr ImportContainer::at(size_t index) const {
    if (prototype) return prototype->objectInScreensAtIndex(index);
    return layer ? layer->objectInSublayersAtIndex(index) : nullptr;
}

int64_t indexMatchingImportID(const FMLayerList& layers, const std::optional<std::string>& importID) {
    if (!importID) return kFMNotFound;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i]->importID() == importID) return static_cast<int64_t>(i);
    return kFMNotFound;
}

namespace {

std::unordered_set<std::string> importIDsOf(const ImportContainer& c) {
    std::unordered_set<std::string> ids;
    for (size_t i = 0, n = c.count(); i < n; ++i)
        if (auto id = c.at(i)->importID()) ids.insert(*id);
    return ids;
}

// Every index delta of the counterpart's children at once (linear): delta[i] for child i.
std::vector<uint64_t> indexDeltas(const ImportContainer& container, const ImportContainer& counterpart) {
    const auto inCounterpart = importIDsOf(counterpart);
    const auto inContainer = importIDsOf(container);
    // a: for each import ID of the container's children, how many children before its first holder have an ID
    // held by the counterpart.
    std::unordered_map<std::string, uint64_t> before;
    uint64_t a = 0;
    for (size_t i = 0, n = container.count(); i < n; ++i) {
        const auto& id = container.at(i)->importID();
        if (!id) continue;
        before.emplace(*id, a);
        if (inCounterpart.count(*id)) ++a;
    }
    std::vector<uint64_t> deltas;
    uint64_t b = 0;
    for (size_t i = 0, n = counterpart.count(); i < n; ++i) {
        const auto& id = counterpart.at(i)->importID();
        auto it = id ? before.find(*id) : before.end();
        if (it == before.end()) {
            deltas.push_back(static_cast<uint64_t>(kFMNotFound));
        } else {
            deltas.push_back(it->second > b ? it->second - b : b - it->second);
        }
        if (id && inContainer.count(*id)) ++b;
    }
    return deltas;
}

FMLayerPtr newLayerOfClassOf(const FMLayerPtr& x) {
    if (std::dynamic_pointer_cast<FMScreen>(x)) return std::make_shared<FMScreen>();
    return std::make_shared<FMLayer>();
}

FMLayerPtr snapshotOf(const FMLayerPtr& layer) {
    FMLayerPtr snapshot = newLayerOfClassOf(layer);
    snapshot->takeStyleFrom(*layer);
    snapshot->setFlatten_reason(layer->flatten_reason());
    return snapshot;
}

// The layers' groups dissolved: children move to the group's parent, in place of the group.
void ungroupVanishedLayers(FMEditController& editor, const FMLayerList& layers) {
    if constexpr (requires(FMEditController & e, const FMLayerList& l) { e.ungroupLayers(l); }) {
        editor.ungroupLayers(layers);
    } else {
        for (const auto& layer : layers) {
            FMLayerPtr parent = layer->superPicture();
            if (!parent || std::dynamic_pointer_cast<FMScreen>(layer) || layer->countOfSublayers() == 0) continue;
            editor.addLayers(layer->sublayers(), parent, parent->orderOfPicture(layer), false);
        }
    }
}

// The target index counts the container's children as they stand, the moving child included; the edit
// controller takes the child out before it inserts it, so a child moving down lands one place lower.
int64_t insertionIndex(int64_t target, int64_t current) {
    if (target == kFMNotFound || current == kFMNotFound || current >= target) return target;
    return target - 1;
}

// Whether inserting at `index` would leave the child where it is (then nothing is moved or registered).
bool inPlace(int64_t index, int64_t current, int64_t count) {
    if (current == kFMNotFound) return false;
    return std::min(index, count - 1) == current;
}

}  // namespace

uint64_t index_delta(const FMLayerPtr& child, const ImportContainer& container, const ImportContainer& counterpart) {
    for (size_t i = 0, n = counterpart.count(); i < n; ++i)
        if (counterpart.at(i) == child) return indexDeltas(container, counterpart)[i];
    return static_cast<uint64_t>(kFMNotFound);
}

// ---- Style and its undo ----------------------------------------------------------------------------------------

void registerUndoStyleForLayer(FMEditController& editor, const FMLayerPtr& layer) {
    const auto& undo = editor.undoManager();
    if (!undo || !layer) return;
    FMLayerPtr snapshot = snapshotOf(layer);
    std::weak_ptr<Object> weak = editor.weak_from_this();
    undo->registerUndo(&editor, [weak, snapshot, layer] {
        if (auto self = weak.lock()) applyStyleFromLayer(static_cast<FMEditController&>(*self), snapshot, layer);
    });
}

void applyStyleFromLayer(FMEditController& editor, const FMLayerPtr& source, const FMLayerPtr& target) {
    if (!source || !target) return;
    registerUndoStyleForLayer(editor, target);
    target->takeStyleFrom(*source);
    target->setFlatten_reason(source->flatten_reason());
    if (auto screen = target->screen()) editor.screenAffected(screen, false);
}

// ---- The merge -------------------------------------------------------------------------------------------------

// Merges the children of `counterpart` (the update's screens or a layer's sublayers) into `container`:
//  1. the order in which they are merged;
//  2. the names the merged layers are made unique among;
// then for each child, in that order:
//  3. its target index among the container's children;
//  4. the layer that stands for it: the open document's layer of the same import ID, or a new one;
//  5. its flatten reason, and the size and place the layer had;
//  6. its place in the container and its style;
//  7. a name unique within the screen;
//  8. a scroll frame's own size and place, kept;
//  9. its own children, merged the same way.
void updateContainer(FMEditController& editor, const ImportContainer& container, const ImportContainer& counterpart,
                     ImportedLayers& importedLayers, FMLayerNames* layerNames) {
    const size_t childCount = counterpart.count();
    // 1. The order: screens last to first; layers by index delta, largest first (those without a counterpart
    // first), equal deltas in the design's order.
    std::vector<size_t> order(childCount);
    for (size_t i = 0; i < childCount; ++i) order[i] = i;
    if (counterpart.prototype) {
        std::reverse(order.begin(), order.end());
    } else {
        const auto deltas = indexDeltas(container, counterpart);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return deltas[a] > deltas[b]; });
    }
    // 2. The names to be unique among: a screen's own layers, else the caller's (or none yet).
    FMLayerNames ownNames;
    FMLayerNames* names = layerNames ? layerNames : &ownNames;
    if (std::dynamic_pointer_cast<FMScreen>(container.layer)) {
        ownNames.clear();
        enumerateLayerTrees({container.layer}, [&](const FMLayerPtr& layer, int64_t* directive) {
            if (layer->name()) ownNames[*layer->name()] = layer;
            if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
        });
        names = &ownNames;
    }

    // Where each import ID stands among the container's children now (first holder). Built once; a layer moved
    // or added among the children updates it in place, anything else (IDs held twice, a count that changed
    // otherwise) has it built again.
    std::unordered_map<std::string, int64_t> idIndex;
    size_t knownCount = 0;
    bool stale = true;
    bool sharedIDs = false;
    struct Processed {
        size_t counterpartIndex;
        std::string importID;
        int64_t containerIndex;  // kFMNotFound when no child of the container has the ID
    };
    std::vector<Processed> processed;
    auto refresh = [&] {
        if (!stale && knownCount == container.count()) return;
        idIndex.clear();
        sharedIDs = false;
        knownCount = container.count();
        for (size_t i = 0; i < knownCount; ++i)
            if (const auto& id = container.at(i)->importID())
                sharedIDs |= !idIndex.emplace(*id, static_cast<int64_t>(i)).second;
        for (auto& p : processed) {
            auto it = idIndex.find(p.importID);
            p.containerIndex = it == idIndex.end() ? kFMNotFound : it->second;
        }
        stale = false;
    };
    // The child w, which stood at `from` (kFMNotFound: elsewhere), now stands at `to` among the layer's children.
    auto moved = [&](const FMLayerPtr& w, int64_t from, int64_t to) {
        const auto& id = w->importID();
        if (stale || sharedIDs || !id || to == kFMNotFound || container.count() != knownCount + (from == kFMNotFound)) {
            stale = true;
            return;
        }
        auto own = idIndex.find(*id);
        if (own != idIndex.end() && own->second != from) {  // another child holds the same ID
            stale = true;
            return;
        }
        auto shift = [&](int64_t& at) {
            if (at == kFMNotFound) return;
            if (from != kFMNotFound && at > from) --at;
            if (at >= to) ++at;
        };
        if (from != kFMNotFound || to != static_cast<int64_t>(knownCount)) {  // appending moves no one
            for (auto& [key, at] : idIndex) shift(at);
            for (auto& p : processed) shift(p.containerIndex);
        }
        idIndex[*id] = to;
        knownCount = container.count();
    };

    for (size_t k = 0; k < childCount; ++k) {
        const size_t xi = order[k];
        const FMLayerPtr x = counterpart.at(xi);
        refresh();
        // 3. The target index: where the child's import ID stands among the container's children, moved behind each
        // child merged so far that comes before it in the update and ahead of each that comes after it.
        int64_t target = kFMNotFound;
        if (x->importID()) {
            auto it = idIndex.find(*x->importID());
            if (it != idIndex.end()) target = it->second;
        }
        for (const auto& y : processed) {
            if (y.containerIndex == kFMNotFound) continue;
            if (y.counterpartIndex < xi)
                target = std::max(target, y.containerIndex + 1);
            else
                target = std::min(target, y.containerIndex);
        }
        // 4. The layer to place: the open document's layer of the same import ID (its style restored by undo), else
        // a new one with the child's behaviour and ID.
        FMLayerPtr w = x->importID() ? importedLayers.take(*x->importID()) : nullptr;
        if (w) {
            registerUndoStyleForLayer(editor, w);
        } else {
            w = newLayerOfClassOf(x);
            w->takeBehaviorFrom(x.get());
            w->setImportID(x->importID() ? *x->importID() : UUID::random().string());
        }
        // 5. The flatten reason, and the size and place the layer had.
        w->setFlatten_reason(x->flatten_reason());
        const CGSize oldSize = w->size();
        const CGPoint oldPosition = w->position();
        const bool isScreen = std::dynamic_pointer_cast<FMScreen>(w) != nullptr;
        FMLayerPtr parent = w->superPicture();
        // 6. Place and style: a layer the designer moved into a group of their own stays there, where it was; a
        // screen or a layer of the container moves to the target index, unless it stands there already.
        if (parent && !parent->importID()) {
            w->takeStyleFrom(*x);
            w->setPosition(oldPosition);
        } else if (isScreen && container.prototype) {
            w->takeStyleFrom(*x);
            auto screen = std::static_pointer_cast<FMScreen>(w);
            const int64_t at = indexOfPtr(container.prototype->screens(), screen.get());
            const int64_t index = insertionIndex(target, at);
            if (!inPlace(index, at, static_cast<int64_t>(container.count()))) {
                editor.addScreens({screen}, container.prototype, index);
                stale = true;
            }
        } else if (!isScreen && container.layer) {
            const int64_t at = parent == container.layer ? container.layer->orderOfPicture(w) : kFMNotFound;
            const int64_t index = insertionIndex(target, at);
            if (!inPlace(index, at, static_cast<int64_t>(container.count()))) {
                editor.addLayers({w}, container.layer, index, false, false);  // named below, once restyled
                moved(w, at, w->superPicture() == container.layer ? container.layer->orderOfPicture(w) : kFMNotFound);
            }
            w->takeStyleFrom(*x);
        }
        // 7. Unique names within the screen.
        if (!isScreen) {
            editor.renameLayerUniquely(w, *names);
            if (w->name()) (*names)[*w->name()] = w;
        }
        // 8. A scroll frame keeps the designer's size and place.
        if (isScrollableBehavior(w->verticalBehavior()) || isScrollableBehavior(w->horizontalBehavior())) {
            w->setSize(oldSize);
            w->setPosition(oldPosition);
        }
        if (w->importID()) processed.push_back({xi, *w->importID(), kFMNotFound});
        if (!stale) {
            auto it = idIndex.find(processed.back().importID);
            processed.back().containerIndex = it == idIndex.end() ? kFMNotFound : it->second;
        }
        // 9. The child's own children, merged the same way.
        updateContainer(editor, ImportContainer{nullptr, w}, ImportContainer{nullptr, x}, importedLayers, names);
    }
}

// Merges `update` into the open `prototype` by import IDs:
//  1. the entry screen's size, and whether the prototype is a new document's;
//  2. the import IDs of the update;
//  3. the layers of the open prototype that hold them;
//  4. the screens and their layers, merged;
//  5. one size for every screen, the update's;
//  6. what vanished from the design, removed;
//  7. the empty screen of a new document, removed.
void updatePrototype(FMEditController& editor, const FMPrototypePtr& prototype, const FMPrototypePtr& update) {
    // 1. The entry screen's size, and whether the prototype is a new document's (one screen, empty).
    if (!prototype || !update) return;
    FMScreenPtr entry = prototype->entryScreen();
    if (!entry) return;
    const CGSize entrySize = entry->size();
    const bool fresh = prototype->countOfScreens() == 1 && entry->countOfSublayers() == 0;
    // 2. The import IDs of the update (instances count, their contents do not).
    std::unordered_set<std::string> updateIDs;
    FMLayerList updateScreens;
    for (const auto& s : update->screens()) updateScreens.push_back(s);
    enumerateLayerTrees(updateScreens, [&](const FMLayerPtr& layer, int64_t* directive) {
        if (layer->importID()) updateIDs.insert(*layer->importID());
        if (layer->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
    });
    // 3. The imported layers of the open prototype, on the screens the update holds.
    ImportedLayers imported;
    for (const auto& screen : prototype->screens()) {
        if (!screen->importID() || !updateIDs.count(*screen->importID())) continue;
        enumerateLayerTrees({screen}, [&](const FMLayerPtr& layer, int64_t* directive) {
            if (layer->isComponentInstance()) {
                *directive = LayerTreeDirective::SkipChildren;
                return;
            }
            if (layer->importID()) imported.record(*layer->importID(), layer);
        });
    }
    // 4. The screens, and in them the layers, merged.
    updateContainer(editor, ImportContainer{prototype, nullptr}, ImportContainer{update, nullptr}, imported, nullptr);
    // 5. Every screen takes the size of the update's entry screen (undone to the old entry size).
    if (FMScreenPtr updateEntry = update->entryScreen())
        editor.setScreensSize(updateEntry->size(), prototype, entrySize, CGPointMake(0, 0));
    // 6. What vanished from the design: ungrouped (its children, the designer's own maybe, stay), then removed.
    FMLayerList vanished = imported.remaining();
    if (!vanished.empty()) {
        ungroupVanishedLayers(editor, vanished);
        editor.removeLayers(vanished);
    }
    // 7. The empty screen of a new document.
    if (fresh && prototype->countOfScreens() > 1) editor.removeScreen(entry);
}

}  // namespace fm
