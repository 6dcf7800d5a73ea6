// Grouping, renaming with names unique within a screen, and the size of a prototype's screens.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "editing/EditNotifications.h"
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

// Unicode white space and line breaks.
bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimmed(const std::string& text) {
    size_t begin = text.size(), end = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = decodeUTF8(text, pos);
        if (isWhiteSpaceOrNewline(c)) continue;
        if (begin == text.size()) begin = start;
        end = pos;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string();
}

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

FMLayerPtr FMEditController::groupLayers(const FMLayerList& layers, CGRect rect) {
    FMLayerList old = selectedPictures_;
    registerUndo([old](FMEditController& e) { e.setSelection(old); });
    FMLayerPtr group = _noSelection_groupLayers(layers, rect);
    if (group) setSelection({group});
    setOriginalActionName("Group");
    return group;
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
    std::string newName = trimmed(name);
    FMScreenPtr screen = layer->screen();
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
    if (!changed.empty())
        registerUndo([changed](FMEditController& e) { e._restorePositions(changed); });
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
