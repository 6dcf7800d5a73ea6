// The edit controller's core: state, the stack of entered components, selection, notifications, driver
// re-application, the generic property setter and frozen properties.
#include "editing/FMEditController.h"
#include "editing/ArrivingNames.h"
#include "editing/Identity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "editing/EditNotifications.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// A function-local static, so it exists from first use; it stays empty until setSystemBeepHook
// installs a hook.
std::function<void()>& beepHook() {
    static std::function<void()> hook;
    return hook;
}

// Keeps the layers' order; used for the "selection" key.
Value layerArray(const FMLayerList& layers) {
    Value::Array list;
    list.reserve(layers.size());
    for (const auto& layer : layers) list.emplace_back(layer);
    return Value(std::move(list));
}

bool isScreen(const FMLayerPtr& layer) { return std::dynamic_pointer_cast<FMScreen>(layer) != nullptr; }

// A behaviour value as the model stores it: rounded half away from zero.
int64_t behaviorValue(double value) { return std::isfinite(value) ? int64_t(std::llround(value)) : 0; }

}  // namespace

// Replaces any earlier hook; an empty function silences the beep again.
void setSystemBeepHook(std::function<void()> hook) { beepHook() = std::move(hook); }

// Tests first because calling an empty std::function would throw.
void NSBeep() {
    if (beepHook()) beepHook()();
}

// ---- Free functions ---------------------------------------------------------------------------------------------

FMLayerList sortLayers(const FMLayerList& layers) {
    // Each layer's index path is taken once, not once per comparison.
    std::vector<std::pair<FMIndexPath, FMLayerPtr>> keyed;
    keyed.reserve(layers.size());
    // Null layers are dropped, so the result can be shorter than the input.
    for (const auto& layer : layers)
        if (layer) keyed.emplace_back(layer->indexPath(), layer);
    // A stable sort keeps layers with equal index paths in their input order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return compareIndexPaths(a.first, b.first) < 0; });
    FMLayerList sorted;
    sorted.reserve(keyed.size());
    for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
    return sorted;
}

std::string actionNameForType(int64_t propertyId) {
    switch (propertyId) {
    case PropertyId::CenterX:
    case PropertyId::CenterY: return localized("Move");
    case PropertyId::Width:
    case PropertyId::Height: return localized("Resize");
    case PropertyId::Angle: return localized("Rotate");
    // Any other property is named through its value type, for example "Change" followed by that
    // type's name.
    default: return format(localized("Change %@"), stringForValueType(propertyId));
    }
}

// ---- Life and helpers -------------------------------------------------------------------------------------------

FMEditController::FMEditController() = default;
FMEditController::~FMEditController() = default;

FMEditControllerPtr FMEditController::selfPtr() const {
    // Empty when the controller is not owned by a shared pointer, because the weak pointer then
    // cannot be locked.
    return std::static_pointer_cast<FMEditController>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

bool FMEditController::isReplaying() const {
    // Without an undo manager nothing counts as replaying.
    return undoManager_ && (undoManager_->isUndoing() || undoManager_->isRedoing());
}

void FMEditController::setOriginalActionName(const std::string& englishName) {
    if (undoManager_) undoManager_->setOriginalActionName(localized(englishName));
}

void FMEditController::setActionName(const std::string& englishName) {
    if (undoManager_) undoManager_->setActionName(localized(englishName));
}

// Records nothing without an undo manager. The inverse captures only a weak pointer, so the undo
// stack does not keep the controller alive; an undo run after the controller is gone does nothing.
void FMEditController::registerUndo(std::function<void(FMEditController&)> inverse) {
    if (!undoManager_) return;
    // Undo and redo close the event's group: values changed after them belong to a new one.
    if (isReplaying()) recordedThisEvent_.clear();
    std::weak_ptr<Object> weak = weak_from_this();
    undoManager_->registerUndo(this, [weak, inverse = std::move(inverse)] {
        if (auto self = weak.lock()) inverse(static_cast<FMEditController&>(*self));
    });
}

void FMEditController::postLayerListChanged(const FMLayerPtr& layer) {
    // Posts with the layer as object, or with no object for a change that is not tied to one
    // layer.
    if (layer)
        NotificationCenter::defaultCenter().post(FMLayerListChangedNotification, layer);
    else
        NotificationCenter::defaultCenter().post(FMLayerListChangedNotification);
}

// "prototype" answers the computed prototype (the entered component's, else the base), and
// "componentStack" lists the states bottom first. Any other key goes to Observable.
Value FMEditController::valueForKey(const std::string& key) const {
    if (key == "selection") return layerArray(selectedPictures_);
    if (key == "prototype") return Value(prototype());
    if (key == "basePrototype") return Value(basePrototype_);
    if (key == "currentScreen") return Value(currentScreen_);
    if (key == "hoveredLayer") return Value(hoveredLayer_);
    if (key == "currentEvent") return Value(currentEvent_);
    if (key == "undoManager") return Value(undoManager_);
    if (key == "componentStack") {
        Value::Array list;
        for (const auto& state : componentStack_) list.emplace_back(state);
        return Value(std::move(list));
    }
    return Observable::valueForKey(key);
}

// ---- State ------------------------------------------------------------------------------------------------------

void FMEditController::setHoveredLayer(const FMLayerPtr& layer) {
    // Announces the change even when the layer is the same one.
    willChangeValueForKey("hoveredLayer");
    hoveredLayer_ = layer;
    didChangeValueForKey("hoveredLayer");
}

void FMEditController::setCurrentEvent(const FMEventPtr& event) {
    willChangeValueForKey("currentEvent");
    currentEvent_ = event;
    didChangeValueForKey("currentEvent");
}

void FMEditController::setCurrentScreen(const FMScreenPtr& screen) {
    // A null screen is ignored, so this setter cannot clear the current screen.
    if (!screen || screen == currentScreen_) return;
    willChangeValueForKey("currentScreen");
    currentScreen_ = screen;
    didChangeValueForKey("currentScreen");
}

FMPrototypePtr FMEditController::prototype() const {
    // The top state's instance decides; if any link from instance to screen to prototype is
    // missing, the base prototype is used.
    if (!componentStack_.empty()) {
        if (auto instance = componentStack_.back()->component())
            if (auto screen = instance->componentScreen())
                if (auto component = screen->prototype()) return component;
    }
    return basePrototype_;
}

void FMEditController::_affectPrototypeInBlock(const std::function<void()>& block) {
    // The current event and hovered layer belong to the old prototype, so they are cleared before
    // it changes.
    setCurrentEvent(nullptr);
    setHoveredLayer(nullptr);
    willChangeValueForKey("prototype");
    if (block) block();
    didChangeValueForKey("prototype");
    // The block's change sits inside the will/did pair, so observers of "prototype" read the new
    // value; the layer list is then announced as changed with no object.
    postLayerListChanged(nullptr);
}

void FMEditController::setBasePrototype(const FMPrototypePtr& prototype) {
    // Changing the base also leaves every entered component. The entry screen becomes current, and
    // it is selected only when it is the prototype's one screen.
    if (!prototype || prototype == basePrototype_) return;
    _affectPrototypeInBlock([&] {
        componentStack_.clear();
        basePrototype_ = prototype;
    });
    FMScreenPtr entry = prototype->entryScreen();
    setCurrentScreen(entry);
    if (prototype->countOfScreens() == 1)
        setSelection({entry});
    else
        setSelection({});
}

void FMEditController::pushComponent(const FMLayerPtr& instance) {
    if (!instance) return;
    auto screen = instance->screen();
    // Only an instance shown on a screen of the prototype being edited can be entered.
    if (!screen || !screen->prototype() || screen->prototype() != prototype()) return;
    auto providor = editorStateProvidor();
    // The state holds the view as it is just before entering; without a providor it is a blank
    // state.
    EditorStatePtr state = providor ? providor->editorState() : std::make_shared<EditorState>();
    if (!state) return;
    state->setComponent(instance);
    _pushEditorState(state);
}

void FMEditController::_pushEditorState(const EditorStatePtr& state) {
    if (!state) return;
    // The inverse is registered before the stack changes, so undoing leaves the component again.
    registerUndo([](FMEditController& e) { e.popComponent(); });
    _affectPrototypeInBlock([&] { componentStack_.push_back(state); });
    FMLayerPtr instance = state->component();
    FMScreenPtr componentScreen = instance ? instance->componentScreen() : nullptr;
    setCurrentScreen(componentScreen);
    // Selects the component's screen, or nothing when the instance shows no component.
    setSelection(componentScreen ? FMLayerList{componentScreen} : FMLayerList{});
    // Applies the view saved in the state, which for a fresh push is the view at the moment of
    // entering.
    if (auto providor = editorStateProvidor()) providor->applyEditorState(state);
}

void FMEditController::popComponent() {
    if (componentStack_.empty()) return;
    EditorStatePtr top = componentStack_.back();
    auto providor = editorStateProvidor();
    // Captures the view inside the component before leaving, so an undo re-enters it with that
    // view rather than the outside one.
    EditorStatePtr inside = providor ? providor->editorState() : std::make_shared<EditorState>();
    // A providor that returns null still yields a state to record.
    if (!inside) inside = std::make_shared<EditorState>();
    inside->setComponent(top->component());
    registerUndo([inside](FMEditController& e) { e._pushEditorState(inside); });
    _affectPrototypeInBlock([&] { componentStack_.pop_back(); });
    FMLayerPtr instance = top->component();
    setCurrentScreen(instance ? instance->screen() : nullptr);
    // Leaving makes the instance's screen current and selects the instance itself.
    setSelection(instance ? FMLayerList{instance} : FMLayerList{});
    // Restores the outside view that was saved when this component was entered.
    if (providor) providor->applyEditorState(top);
}

// ---- Selection --------------------------------------------------------------------------------------------------

void FMEditController::setSelection(const FMLayerList& layers) {
    // An identical list posts no change at all.
    if (layers == selectedPictures_) return;
    willChangeValueForKey("selection");
    // The ancestors of the new layers leave it (the deeper layer wins). A walk up ends at an ancestor met before,
    // whose own ancestors are then known too.
    std::unordered_set<const FMLayer*> ancestors;
    for (const auto& layer : layers) {
        if (!layer) continue;
        // insert answers false for an ancestor already met, which ends the walk. Selecting a group
        // G and its child C puts G among the ancestors, so only C stays selected.
        for (auto parent = layer->superPicture(); parent && ancestors.insert(parent.get()).second;
             parent = parent->superPicture()) {}
    }
    selectedPictures_.clear();
    selectedPictures_.reserve(layers.size());
    for (const auto& layer : layers)
        if (!layer || !ancestors.count(layer.get())) selectedPictures_.push_back(layer);
    didChangeValueForKey("selection");
    // The current screen follows the first layer's screen; setCurrentScreen ignores a null screen.
    if (!layers.empty() && layers.front()) setCurrentScreen(layers.front()->screen());
}

void FMEditController::insertObjectInSelectionAtIndex(const FMLayerPtr& layer, size_t index) {
    // An index past the end is clamped so the layer is appended; no change is announced here and
    // no ancestor filtering is done.
    index = std::min(index, selectedPictures_.size());
    selectedPictures_.insert(selectedPictures_.begin() + static_cast<ptrdiff_t>(index), layer);
}

void FMEditController::removeObjectFromSelectionAtIndex(size_t index) {
    // An index out of range is ignored.
    if (index < selectedPictures_.size())
        selectedPictures_.erase(selectedPictures_.begin() + static_cast<ptrdiff_t>(index));
}

void FMEditController::selectLayers(const FMLayerList& layers) {
    // Layers are compared by identity. A layer passed twice, or one already selected, is added
    // once at most, after the current selection.
    IdentitySet selected(selectedPictures_.size() + layers.size());
    for (const auto& layer : selectedPictures_) selected.insert(layer.get());
    FMLayerList added;
    for (const auto& layer : layers)
        if (selected.insert(layer.get())) added.push_back(layer);
    if (added.empty()) return;
    FMLayerList selection;
    selection.reserve(selectedPictures_.size() + added.size());
    selection.insert(selection.end(), selectedPictures_.begin(), selectedPictures_.end());
    selection.insert(selection.end(), added.begin(), added.end());
    // Goes through setSelection, so the ancestor rule and the current-screen update apply.
    setSelection(selection);
}

void FMEditController::deselectLayers(const FMLayerList& layers) {
    // Removal is by identity and keeps the remaining order; when nothing leaves, no change is
    // announced.
    const auto leaving = identitiesOf(layers);
    auto leaves = [&](const FMLayerPtr& l) { return l && leaving.count(l.get()) > 0; };
    if (std::none_of(selectedPictures_.begin(), selectedPictures_.end(), leaves)) return;
    willChangeValueForKey("selection");
    selectedPictures_.erase(std::remove_if(selectedPictures_.begin(), selectedPictures_.end(), leaves),
                            selectedPictures_.end());
    didChangeValueForKey("selection");
}

void FMEditController::selectNextLayerReverse(bool reverse) {
    if (selectedPictures_.empty()) return;
    FMLayerList sorted = sortLayers(selectedPictures_);
    if (sorted.empty()) return;
    // Forward starts from the first selected layer in index-path order, and reverse starts from
    // the last.
    FMLayerPtr layer = reverse ? sorted.back() : sorted.front();
    FMLayerList siblings;
    bool haveSiblings = false;
    int64_t step;
    if (isScreen(layer)) {
        if (auto p = prototype()) {
            auto screens = p->screens();
            siblings.assign(screens.begin(), screens.end());
            haveSiblings = true;
        }
        // Screens step through the prototype's screen list in list order.
        step = reverse ? -1 : 1;
    } else {
        if (auto parent = layer->superPicture()) {
            siblings = parent->sublayers();
            haveSiblings = true;
        }
        // Other layers step the opposite way through their parent's sublayers.
        step = reverse ? 1 : -1;
    }
    auto it = std::find(siblings.begin(), siblings.end(), layer);
    // With no sibling list, or when the layer is not in it, the selection just narrows to that
    // layer.
    if (!haveSiblings || it == siblings.end()) {
        setSelection({layer});
        return;
    }
    int64_t count = static_cast<int64_t>(siblings.size());
    int64_t index = (it - siblings.begin()) + step;
    // Wraps around at both ends. With three siblings and the layer at index 0, a forward step of
    // -1 gives -1, which wraps to 2.
    if (index < 0) index = count - 1;
    if (index >= count) index = 0;
    setSelection({siblings[static_cast<size_t>(index)]});
}

bool FMEditController::selectionContainsLocked() const {
    // Layers without a parent are not counted, even when they are locked.
    return std::any_of(selectedPictures_.begin(), selectedPictures_.end(),
                       [](const FMLayerPtr& l) { return l && l->superPicture() && l->locked(); });
}

// ---- Notifications and drivers ----------------------------------------------------------------------------------

void FMEditController::screenAffected(const FMScreenPtr& screen, bool isContinuous) {
    if (!screen) return;  // nothing to redraw
    Value::Dictionary info;
    // Also carries the controller itself, so observers can tell which editor made the change.
    info.set(ScreenContinuousUpdateKey, Value(isContinuous));
    info.set(EditorKey, Value(selfPtr()));
    NotificationCenter::defaultCenter().post(ScreenAffectedNotification, screen, std::move(info));
}

void FMEditController::screensAffected(const FMScreenList& screens) {
    for (const auto& screen : screens) screenAffected(screen, false);
}

void FMEditController::screensAffected(const std::unordered_set<FMScreenPtr>& screens) {
    // A set has no order of its own; announce in a stable one: the screens of the base prototype, then those
    // of its components, in list order, then any others.
    FMScreenList ordered;
    ordered.reserve(screens.size());
    auto take = [&](const FMPrototypePtr& p) {
        if (!p) return;
        for (const auto& screen : p->screens())
            if (screens.count(screen)) ordered.push_back(screen);
    };
    take(basePrototype_);
    if (basePrototype_)
        for (const auto& component : basePrototype_->masterComponents()) take(component);
    // Only when some screens belong to none of those prototypes. The rest are sorted by name, with
    // unnamed screens treated as having an empty name.
    if (ordered.size() < screens.size()) {
        FMScreenList rest;
        for (const auto& screen : screens)
            if (std::find(ordered.begin(), ordered.end(), screen) == ordered.end()) rest.push_back(screen);
        std::sort(rest.begin(), rest.end(), [](const FMScreenPtr& a, const FMScreenPtr& b) {
            return a->name().value_or("") < b->name().value_or("");
        });
        ordered.insert(ordered.end(), rest.begin(), rest.end());
    }
    screensAffected(ordered);
}

// Answers whether this object and property were already recorded since the set was last cleared.
// The first entry schedules the clear at the end of the outermost run-loop turn, so a driver
// applied many times in one event records only its first before-value. Keyframes use -1 as the
// property.
bool FMEditController::recordedInThisEvent(const void* object, int64_t what) {
    if (recordedThisEvent_.empty()) {
        std::weak_ptr<Object> weak = weak_from_this();
        atEndOfOutermostTurn([weak] {
            if (auto self = weak.lock()) static_cast<FMEditController&>(*self).recordedThisEvent_.clear();
        });
    }
    return !recordedThisEvent_.emplace(object, what).second;
}

void FMEditController::_setDrivenValue(const FMLayerPtr& layer, int64_t propertyId, double value) {
    double old = layer->valueForProperty(propertyId);
    // The inverse calls this method again, so undo and redo keep swapping the values.
    registerUndo([layer, propertyId, old](FMEditController& e) { e._setDrivenValue(layer, propertyId, old); });
    layer->setValue(value, propertyId);
}

void FMEditController::_setKeyframeOutput(const FMKeyframePtr& keyframe, double output) {
    double old = keyframe->output();
    registerUndo([keyframe, old](FMEditController& e) { e._setKeyframeOutput(keyframe, old); });
    keyframe->setOutput(output);
}

void FMEditController::applyLinkRecorded(const FMLinkPtr& link) {
    FMLayerPtr output = link->outputLayer();
    if (!output) return;
    const int64_t propertyId = link->outputProperty();
    // An instance shows its component's size: a driven size would only change the size it keeps of its own,
    // which it reads back as the component's (so the change could not be recorded).
    if (output->isComponentInstance() && (propertyId == PropertyId::Width || propertyId == PropertyId::Height)) return;
    // The value is read before and after the link applies, so only an actual change is recorded.
    const double before = output->valueForProperty(propertyId);
    link->apply();
    const double after = output->valueForProperty(propertyId);
    // Compared bit for bit, so 0 and -0 count as different and identical NaNs count as equal.
    if (std::memcmp(&before, &after, sizeof before) == 0 || recordedInThisEvent(output.get(), propertyId)) return;
    registerUndo([output, propertyId, before](FMEditController& e) { e._setDrivenValue(output, propertyId, before); });
}

bool FMEditController::updateKeyframeRecorded(const FMLinkPtr& link) {
    FMLayerPtr input = link->inputLayer();
    // The keyframe nearest the input's current value is taken before updating, so its old output
    // can be restored.
    FMKeyframePtr nearest = input ? link->keyframeNearest(input->valueForProperty(link->inputProperty())) : nullptr;
    const double before = nearest ? nearest->output() : 0;
    // When the link cannot update a keyframe, nothing is recorded and the caller falls back to
    // adding one.
    if (!link->updateIfPossible()) return false;
    const double after = nearest->output();
    if (std::memcmp(&before, &after, sizeof before) != 0 && !recordedInThisEvent(nearest.get(), -1))
        registerUndo([nearest, before](FMEditController& e) { e._setKeyframeOutput(nearest, before); });
    return true;
}

void FMEditController::applyLinksRecorded(const FMScreenPtr& screen) {
    // During undo or redo the recorded inverses restore the values, so the links are not applied
    // again.
    if (!screen || isReplaying()) return;
    for (const auto& link : screen->links()) applyLinkRecorded(link);
}

void FMEditController::updateAndApplyLinksForLayers(const FMLayerList& layers) {
    // While undoing or redoing, the recorded values are put back instead (see applyLinkRecorded).
    const bool replaying = isReplaying();
    // While replaying, no links are touched, but the affected screens are still announced below.
    for (const auto& screen : replaying ? FMScreenList{} : screensOfLayers(layers)) {
        for (const auto& link : screen->links()) {
            FMLayerPtr output = link->outputLayer();
            if (output && containsPtr(layers, output.get())) {
                bool updated = updateKeyframeRecorded(link);
                FMLayerPtr input = link->inputLayer();
                // When no keyframe could be updated, a keyframe is added only if the link would
                // give a different output at the current input. For example, with input 50, an
                // edited output of 120 and a link giving 100, the difference is 20, so the
                // keyframe (50, 120) is added.
                if (!updated && input) {
                    double o = output->valueForProperty(link->outputProperty());
                    double i = input->valueForProperty(link->inputProperty());
                    double e = link->outputForInput(i, o);
                    // Packed properties are compared as colours, and other properties within
                    // 0.00001.
                    bool needed = isPackedProperty(link->outputProperty())
                                      ? FMColorFromPackedValue(e) != FMColorFromPackedValue(o)
                                      : std::fabs(e - o) > 0.00001;
                    if (needed) {
                        int64_t index = link->addKeyframe(std::make_shared<FMKeyframe>(i, o));
                        // Undo removes the keyframe by the index that addKeyframe returned.
                        registerUndo([index, link](FMEditController& ed) { ed.removeKeyframeAtIndex(index, link); });
                    }
                }
            }
            // Every link on the screen is applied, not only those driving the edited layers.
            applyLinkRecorded(link);
        }
    }
    screensAffected(screensAffectedByLayers(layers));
}

// ---- Generic property edits -------------------------------------------------------------------------------------

void FMEditController::addUndoForLayer(const FMLayerPtr& layer, int64_t propertyId) {
    if (!layer) return;
    // Reads the value now, so it must be called before the change. The undo goes through setValue,
    // so links and the action name are refreshed on undo too.
    double old = layer->valueForProperty(propertyId);
    registerUndo([old, propertyId, layer](FMEditController& e) { e.setValue(old, propertyId, layer); });
}

void FMEditController::setLayerPropertyFrozen(const FMLayerPtr& layer, int64_t propertyId, bool frozen) {
    if (!layer) return;
    bool old = layer->isPropertyFrozen(propertyId);
    // Its own inverse calls it again with the old state, which keeps redo working.
    registerUndo([layer, propertyId, old](FMEditController& e) { e.setLayerPropertyFrozen(layer, propertyId, old); });
    layer->setProperty(propertyId, frozen);
    NotificationCenter::defaultCenter().post(OptionalsChangedNotification, selfPtr());
    setOriginalActionName("Toggle Frozen");
}

void FMEditController::setValue(double value, int64_t propertyId, const FMLayerPtr& layer) {
    if (!layer) return;
    const bool sizeId = propertyId == PropertyId::Width || propertyId == PropertyId::Height;
    // An instance inside a parent shows its component's size, so size edits to it are ignored.
    if (layer->superPicture() && sizeId && layer->isComponentInstance()) return;

    auto finish = [&] {
        updateAndApplyLinksForLayers({layer});
        if (undoManager_) undoManager_->setActionName(actionNameForType(propertyId));
    };

    // A screen's size goes through setScreensSize for the screen's prototype, rather than to this
    // screen alone.
    if (auto screen = std::dynamic_pointer_cast<FMScreen>(layer); screen && sizeId) {
        CGSize size = screen->size();
        if (propertyId == PropertyId::Width)
            size.width = value;
        else
            size.height = value;
        setScreensSize(size, screen->prototype());
        finish();
        return;
    }

    // Side effects are skipped while replaying because they recorded their own undo steps.
    if (!isReplaying()) {
        if (propertyId == PropertyId::HorizontalBehavior || propertyId == PropertyId::VerticalBehavior) {
            const bool horizontal = propertyId == PropertyId::HorizontalBehavior;
            const int64_t scrollId = horizontal ? PropertyId::ScrollX : PropertyId::ScrollY;
            const bool scrolling = isScrollableBehavior(behaviorValue(value));
            // Any behaviour other than Static turns off forwarding of unused touches.
            if (value != Behavior::Static) setForwardUnusedTouches(false, layer);
            FMLayerPtr window;
            // A scrolling layer without sublayers is wrapped in a new group framed by the screen's
            // extents. The group takes the scrolling behaviour and the layer becomes Static,
            // through two recursive calls.
            if (scrolling && layer->countOfSublayers() == 0) {
                auto screen = layer->screen();
                window = groupLayers({layer}, screen ? screen->extents() : CGRectZero);
            }
            if (window) {
                window->setMasksToBounds(true);
                renameLayer(window, localized("Scroll Window"), false);
                // The window holds the layer, so this freezes its scroll offset and stops it passing touches on.
                setValue(Behavior::Scroll, propertyId, window);
                setValue(Behavior::Static, propertyId, layer);
                finish();
                return;
            }
            // The scroll offset on this axis is frozen exactly when the behaviour scrolls.
            setLayerPropertyFrozen(layer, scrollId, scrolling);
        } else if (propertyId == PropertyId::ShadowX || propertyId == PropertyId::ShadowY ||
                   propertyId == PropertyId::ShadowBlur) {
            if (!layer->hasVisibleShadow()) {
                FMColor c = layer->shadowColor();
                // Keeps the colour's low 24 bits and sets its top byte to 0x66.
                setShadowColor((c & 0x00FFFFFFu) | (0x66u << 24), {layer});
            }
        }
    }

    // The undo step is recorded before the value changes, so it holds the old value.
    addUndoForLayer(layer, propertyId);
    layer->setValue(value, propertyId);
    finish();
}

}  // namespace fm
