// Grouping and ungrouping, the stacking order, nudges, renaming with names unique within a screen, and the size
// of a prototype's screens.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "editing/EditNotifications.h"
#include "editing/EditingText.h"
#include "editing/FMEditController.h"
#include "editing/LayerEditing.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

namespace fm {

namespace {

constexpr const char* kDefaultCanvasWidth = "defaultCanvasWidth";
constexpr const char* kDefaultCanvasHeight = "defaultCanvasHeight";

int64_t wholeDefault(double v) {
    constexpr double limit = double(std::numeric_limits<int32_t>::max());
    return int64_t(std::min(v, limit));
}

}  // namespace

// ---- Grouping ---------------------------------------------------------------------------------------------------

FMLayerPtr FMEditController::_noSelection_groupLayers(const FMLayerList& layers, CGRect rect) {
    FMLayerList kept;
    for (const auto& layer : layers)
        if (layer && !std::dynamic_pointer_cast<FMScreen>(layer)) kept.push_back(layer);
    kept = sortLayers(kept);
    if (kept.empty()) return nullptr;
    FMLayerPtr first = kept.front();
    FMLayerPtr parent = first->superPicture();
    if (!parent || std::find(kept.begin(), kept.end(), parent) != kept.end()) return nullptr;

    CGRect extents = extentsForLayers(kept);
    CGRect frame = (CGRectIsEmpty(rect) || !CGRectIntersectsRect(rect, extents)) ? extents
                                                                                 : CGRectIntersection(extents, rect);
    frame = CGRectApplyAffineTransform(frame, fromWorldTransform(parent.get()));

    auto group = std::make_shared<FMLayer>();
    group->initWithName(localized("Group"));
    group->setSize(frame.size);
    group->positionAnchor({0, 0}, frame.origin, false);
    addLayer(group, parent, first->indexInSuperlayer());
    addLayers(kept, group, -1);
    return group;
}

bool FMEditController::groupRefusedAsTooDeep(const FMLayerList& layers, size_t extraLevels) {
    // The layers go into a new layer in the parent of the first of them (see above).
    FMLayerList kept;
    for (const auto& layer : layers)
        if (layer && !std::dynamic_pointer_cast<FMScreen>(layer)) kept.push_back(layer);
    if (kept.empty()) return false;
    const FMLayerPtr parent = sortLayers(kept).front()->superPicture();
    return parent && refusedAsTooDeep(parent, kept, extraLevels);
}

FMLayerPtr FMEditController::groupLayers(const FMLayerList& layers, CGRect rect) {
    if (groupRefusedAsTooDeep(layers, 1)) return nullptr;
    FMLayerList old = selectedPictures_;
    registerUndo([old](FMEditController& e) { e.setSelection(old); });
    FMLayerPtr group = _noSelection_groupLayers(layers, rect);
    if (group) setSelection({group});
    setOriginalActionName("Group");
    return group;
}

bool FMEditController::canGroup() const {
    return !selectedPictures_.empty() && selectedPictures_.front() && selectedPictures_.front()->superPicture();
}

bool FMEditController::canUngroup() const {
    return std::any_of(selectedPictures_.begin(), selectedPictures_.end(), [](const FMLayerPtr& l) {
        return l && l->countOfSublayers() > 0 && l->superPicture() && !l->isComponentInstance();
    });
}

void FMEditController::ungroupLayers(const FMLayerList& layers) {
    if (layers.empty()) return;
    FMLayerList old = selectedPictures_;
    registerUndo([old](FMEditController& e) { e.setSelection(old); });
    FMLayerList selection, emptied;
    for (const auto& group : layers) {
        if (!group) continue;
        if (group->countOfSublayers() == 0) {
            selection.push_back(group);
            continue;
        }
        FMLayerPtr parent = group->superPicture();
        if (group->isComponentInstance() || !parent) continue;
        FMLayerList children = group->sublayers();
        addLayers(children, parent, group->indexInSuperlayer() + 1);
        selection.insert(selection.end(), children.begin(), children.end());
        // A group that shows something of its own stays.
        if (group->backgroundColor() > 0xFFFFFFu || group->image() || group->hasVisibleBorder())
            selection.push_back(group);
        else
            emptied.push_back(group);
    }
    removeLayers(emptied);
    setSelection(selection);
    setOriginalActionName("Ungroup");
}

// ---- Stacking order ---------------------------------------------------------------------------------------------

namespace {

// The layers that can move one step within their parent without passing a selected sibling: going through the
// sorted layers (from the back for backward, from the front for forward), each is bounded by the previous one's
// index in the same parent. Calls `move` with the layer and its new index; stops early when it answers false.
void stepWithinParents(const FMLayerList& sorted, bool forward,
                       const std::function<bool(const FMLayerPtr&, int64_t)>& move) {
    std::unordered_map<const FMLayer*, int64_t> bound;
    const int64_t count = static_cast<int64_t>(sorted.size());
    for (int64_t k = 0; k < count; ++k) {
        const FMLayerPtr& layer = sorted[static_cast<size_t>(forward ? count - 1 - k : k)];
        FMLayerPtr parent = layer->superPicture();
        if (!parent) continue;
        auto found = bound.find(parent.get());
        int64_t limit = found != bound.end() ? found->second
                                             : (forward ? static_cast<int64_t>(parent->countOfSublayers()) : -1);
        int64_t index = layer->indexInSuperlayer();
        int64_t next = forward ? index + 1 : index - 1;
        if (forward ? next < limit : next > limit) {
            if (!move(layer, next)) return;
            index = layer->indexInSuperlayer();
        }
        bound[parent.get()] = index;
    }
}

}  // namespace

bool FMEditController::canOrderBackward() const {
    bool can = false;
    stepWithinParents(sortLayers(selectedPictures_), false, [&](const FMLayerPtr&, int64_t) {
        can = true;
        return false;  // one is enough
    });
    return can;
}

bool FMEditController::canOrderForward() const {
    bool can = false;
    stepWithinParents(sortLayers(selectedPictures_), true, [&](const FMLayerPtr&, int64_t) {
        can = true;
        return false;
    });
    return can;
}

void FMEditController::orderLayersBackward(const FMLayerList& layers) {
    stepWithinParents(sortLayers(layers), false, [this](const FMLayerPtr& layer, int64_t index) {
        _orderLayer(layer, index);
        return true;
    });
    setOriginalActionName("Send Backward");
}

void FMEditController::orderLayersForward(const FMLayerList& layers) {
    stepWithinParents(sortLayers(layers), true, [this](const FMLayerPtr& layer, int64_t index) {
        _orderLayer(layer, index);
        return true;
    });
    setOriginalActionName("Bring Forward");
}

void FMEditController::orderLayersToBack(const FMLayerList& layers) {
    FMLayerList sorted = sortLayers(layers);
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) _orderLayer(*it, 0);
    setOriginalActionName("Send to Back");
}

void FMEditController::orderLayersToFront(const FMLayerList& layers) {
    for (const auto& layer : sortLayers(layers)) {
        FMLayerPtr parent = layer->superPicture();
        if (parent) _orderLayer(layer, static_cast<int64_t>(parent->countOfSublayers()));
    }
    setOriginalActionName("Bring to Front");
}

void FMEditController::_orderLayer(const FMLayerPtr& layer, int64_t index) {
    FMLayerPtr parent = layer ? layer->superPicture() : nullptr;
    if (!parent) return;
    // The model clamps; clamped first, a layer already in place registers nothing.
    index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(parent->countOfSublayers()) - 1);
    int64_t old = layer->indexInSuperlayer();
    if (index == old) return;
    parent->orderLayer(layer, index);
    registerUndo([layer, old](FMEditController& e) { e._orderLayer(layer, old); });
    postLayerListChanged(parent);
    screenAffected(layer->screen(), false);
}

// ---- Nudges -----------------------------------------------------------------------------------------------------

void FMEditController::moveLayers(const FMLayerList& layers, CGPoint offset) {
    if (offset.x == 0 && offset.y == 0) return;
    FMLayerList kept;
    for (const auto& layer : layers)
        if (layer && isUserPositionable(*layer)) kept.push_back(layer);
    if (kept.empty()) return;
    // The way back moves by the opposite offset; the exact old positions are put back after it, so that
    // undo does not creep by rounding.
    std::vector<std::pair<FMLayerPtr, CGPoint>> old;
    for (const auto& layer : kept) old.emplace_back(layer, layer->position());
    _restorePositions(old);
    registerUndo([kept, offset](FMEditController& e) { e.moveLayers(kept, CGPoint{-offset.x, -offset.y}); });
    const bool undoing = undoManager_ && undoManager_->isUndoing();
    for (const auto& layer : kept) {
        if (!undoing) {
            if (offset.x != 0) setLayerPropertyFrozen(layer, PropertyId::CenterX, false);
            if (offset.y != 0) setLayerPropertyFrozen(layer, PropertyId::CenterY, false);
        }
        CGPoint p = layer->position();
        layer->setPosition({p.x + offset.x, p.y + offset.y});
    }
    updateAndApplyLinksForLayers(kept);
    setOriginalActionName("Move");
}

void FMEditController::resizeLayers(const FMLayerList& layers, CGPoint offset) {
    if (offset.x == 0 && offset.y == 0) return;
    // An instance takes its size from its component (as the generic setter refuses it a size).
    FMLayerList kept;
    for (const auto& layer : layers)
        if (layer && !layer->isComponentInstance()) kept.push_back(layer);
    if (kept.empty()) return;
    // As for moves, and a size that the model clamped at 0 comes back whole.
    for (const auto& layer : kept) {
        _setLayerSize(layer, layer->size());
        _restorePositions({{layer, layer->position()}});
    }
    registerUndo([kept, offset](FMEditController& e) { e.resizeLayers(kept, CGPoint{-offset.x, -offset.y}); });
    const bool undoing = undoManager_ && undoManager_->isUndoing();
    for (const auto& layer : kept) {
        if (!undoing) {
            if (offset.x != 0) setLayerPropertyFrozen(layer, PropertyId::Width, false);
            if (offset.y != 0) setLayerPropertyFrozen(layer, PropertyId::Height, false);
        }
        lockOrigin(layer, {0, 0}, [&] {
            CGSize size = layer->size();
            layer->setSize({size.width + offset.x, size.height + offset.y});
        });
    }
    updateAndApplyLinksForLayers(kept);
    setOriginalActionName("Resize");
}

void FMEditController::_setLayerSize(const FMLayerPtr& layer, CGSize size) {
    CGSize old = layer->size();
    registerUndo([layer, old](FMEditController& e) { e._setLayerSize(layer, old); });
    layer->setSize(size);
}

// ---- Renaming ---------------------------------------------------------------------------------------------------

void FMEditController::_renameAndNotifyLayer(const FMLayerPtr& layer, const std::string& name) {
    if (!layer) return;
    std::string old = layer->name().value_or("");
    registerUndo([layer, old](FMEditController& e) { e._renameAndNotifyLayer(layer, old); });
    layer->setName(name);
    screenAffected(layer->screen(), false);
}

void FMEditController::_makeNameUnique(const FMLayerPtr& layer) {
    if (!layer || !layer->name()) return;
    FMScreenPtr screen = layer->screen();
    if (!screen) return;
    std::set<std::string> names;
    enumerateLayerTrees(screen->sublayers(), [&](const FMLayerPtr& other, int64_t* directive) {
        if (other != layer && other->name()) names.insert(*other->name());
        if (other->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
    });
    if (!names.count(*layer->name())) return;
    _renameAndNotifyLayer(layer, uniqueString(*layer->name(), names));
}

void FMEditController::renameLayer(const FMLayerPtr& layer, const std::string& name, bool force) {
    if (!layer) return;
    std::string newName = trimmedWhiteSpace(name);
    FMScreenPtr screen = layer->screen();
    // Blanks only make the empty name, applied like any other: a step of its own, in which the layer keeps its name
    // (a layer's name is never set to the empty one).
    if (!screen || newName == layer->name().value_or("")) return;
    _renameAndNotifyLayer(layer, newName);
    if (!force) {
        _makeNameUnique(layer);
    } else {
        FMLayerPtr other;
        enumerateLayerTrees(screen->sublayers(), [&](const FMLayerPtr& l, int64_t* directive) {
            if (l != layer && l->name() == newName) {
                other = l;
                *directive = LayerTreeDirective::Stop;
                return;
            }
            if (l->isComponentInstance()) *directive = LayerTreeDirective::SkipChildren;
        });
        if (other) _makeNameUnique(other);
    }
    setActionName("Rename Layer");
}

// ---- Screen size ------------------------------------------------------------------------------------------------

void FMEditController::setScreensSize(CGSize size, const FMPrototypePtr& prototype) {
    if (!prototype) return;
    FMScreenPtr entry = prototype->entryScreen();
    setScreensSize(size, prototype, entry ? entry->size() : size, CGPoint{0, 0});
}

void FMEditController::setScreensSize(CGSize size, const FMPrototypePtr& prototype, CGSize undoSize, CGPoint origin) {
    if (!prototype) return;
    auto whole = [](double v) {
        v = std::trunc(v);
        return v >= 2 ? v : 1.0;  // NaN too
    };
    CGSize newSize{whole(size.width), whole(size.height)};

    // Undo sets whole sizes; screens that had another (a component made from a group takes the group's size)
    // get theirs back exactly. Only when the undo size is the present one: after a resize drag the screens
    // already have the new size, and the undo size is the one from before the drag.
    if (FMScreenPtr entry = prototype->entryScreen();
        entry && entry->size().width == undoSize.width && entry->size().height == undoSize.height) {
        for (const auto& screen : prototype->screens()) {
            CGSize own = screen->size();
            if (own.width != whole(undoSize.width) || own.height != whole(undoSize.height)) _setLayerSize(screen, own);
        }
    }

    // The positions that resizing about the origin computes: the screens, their sublayers and the instances of
    // the prototype. Undo puts back the very values, so that a turned instance does not creep by rounding.
    FMLayerList moved;
    for (const auto& screen : prototype->screens()) {
        moved.push_back(screen);
        for (const auto& sublayer : screen->sublayers()) moved.push_back(sublayer);
    }
    for (const auto& instance : prototype->instances().allObjects()) moved.push_back(instance);
    std::vector<CGPoint> before;
    before.reserve(moved.size());
    for (const auto& layer : moved) before.push_back(layer->position());

    for (const auto& screen : prototype->screens()) {
        setSizeWithOrigin(screen, newSize, origin);
        Value::Dictionary info;
        info.set(ScreenSizeChangedKey, Value(true));
        info.set(EditorKey, Value(selfPtr()));
        NotificationCenter::defaultCenter().post(ScreenAffectedNotification, screen, std::move(info));
    }

    std::vector<std::pair<FMLayerPtr, CGPoint>> changed;
    for (size_t i = 0; i < moved.size(); ++i) {
        CGPoint now = moved[i]->position();
        if (now.x != before[i].x || now.y != before[i].y) changed.emplace_back(moved[i], before[i]);
    }
    if (!changed.empty()) registerUndo([changed](FMEditController& e) { e._restorePositions(changed); });
    // The inverse sets the undo size back and carries the size set now as its own undo size, so that redo
    // sets it again (whether or not the screens already had it, as they do after a resize drag). Undo runs it
    // before the positions are put back.
    registerUndo([undoSize, prototype, newSize, origin](FMEditController& e) {
        e.setScreensSize(undoSize, prototype, newSize, origin);
    });
    if (prototype == basePrototype_) {
        auto& defaults = UserDefaults::standardUserDefaults();
        defaults.setInteger(wholeDefault(newSize.width), kDefaultCanvasWidth);
        defaults.setInteger(wholeDefault(newSize.height), kDefaultCanvasHeight);
    }
    setOriginalActionName("Size");
}

void FMEditController::_restorePositions(const std::vector<std::pair<FMLayerPtr, CGPoint>>& positions) {
    std::vector<std::pair<FMLayerPtr, CGPoint>> current;
    current.reserve(positions.size());
    for (const auto& [layer, position] : positions) current.emplace_back(layer, layer->position());
    registerUndo([current](FMEditController& e) { e._restorePositions(current); });
    for (const auto& [layer, position] : positions) layer->setPosition(position);
}

int64_t FMEditController::lastUsedScreenWidth() {
    return UserDefaults::standardUserDefaults().integerForKey(kDefaultCanvasWidth);
}

int64_t FMEditController::lastUsedScreenHeight() {
    return UserDefaults::standardUserDefaults().integerForKey(kDefaultCanvasHeight);
}

}  // namespace fm
