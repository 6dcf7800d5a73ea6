/*
 * Implements the keyframe selections: a base Selection whose items are matched by isEqual,
 * AnimationSelection items standing for a bar or one end of a layer property's animation, a
 * container of those, and driver keyframe items. Animation items hold no times. Each read goes to
 * the layer's animation info, and each change reads the info, modifies it and writes it back with
 * setInfo. Before an edit, prepareUndo lets each item register its own undo on the edit
 * controller.
 */
#include "timeline/Selection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "editing/FMEditController.h"
#include "model/PropertyIds.h"
#include "platform/foundation/UndoManager.h"

namespace fm {

// ---- Selection ---------------------------------------------------------------------------------------------

void Selection::offsetKeyframes(double delta) {
    // Animation items clamp at 0 in their setTime, so a negative delta can squeeze items together.
    for (const auto& item : contents_) item->setTime(item->time() + delta);
}

// The item need not be in the selection; only its current time sets the delta.
void Selection::moveRepresentative(const SelectionItem& item, double t) { offsetKeyframes(t - item.time()); }

SelectionItemPtr Selection::nearestToTime(double t) const {
    SelectionItemPtr best;
    double bestDistance = 0;
    for (const auto& item : contents_) {
        double distance = std::fabs(item->time() - t);
        // The strict comparison keeps the earlier item on a tie; the starting bestDistance of 0
        // never matters, because the first item is always taken.
        if (!best || distance < bestDistance) {
            best = item;
            bestDistance = distance;
        }
    }
    return best;
}

bool Selection::contains(const Selection& other) const {
    if (!hasContents() || !other.hasContents()) return false;
    // Each item of the other is matched by a distinct item of ours, so duplicates must be present as often.
    std::vector<bool> used(contents_.size(), false);
    for (const auto& wanted : other.contents_) {
        bool found = false;
        for (size_t i = 0; i < contents_.size(); ++i) {
            if (!used[i] && contents_[i]->isEqual(*wanted)) {
                used[i] = found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

void Selection::add(const Selection& other) {
    // Removing first keeps an already selected item from appearing twice and moves it to the end.
    remove(other);
    contents_.insert(contents_.end(), other.contents_.begin(), other.contents_.end());
}

void Selection::remove(const Selection& other) {
    for (const auto& item : other.contents_) {
        auto it = std::find_if(contents_.begin(), contents_.end(),
                               [&](const SelectionItemPtr& mine) { return mine->isEqual(*item); });
        // Only the first equal item goes, once for each item of other.
        if (it != contents_.end()) contents_.erase(it);
    }
}

bool Selection::select(const Selection& other, bool addToSelection) {
    // When everything is already selected, an additive click deselects it and a plain click
    // changes nothing and answers false.
    if (contains(other)) {
        if (!addToSelection) return false;
        remove(other);
        return true;
    }
    if (!addToSelection) deselectAll();
    add(other);
    return true;
}

void Selection::selectItem(const SelectionItemPtr& item, bool addToSelection) {
    select(Selection({item}), addToSelection);
}

void Selection::prepareUndo(FMEditController& editor) {
    for (const auto& item : contents_) item->prepareUndo(editor);
}

// ---- AnimationSelection ------------------------------------------------------------------------------------

std::shared_ptr<FMAnimationInfo> AnimationSelection::info() const {
    return layer_->animationInfoForProperty(property_);
}

void AnimationSelection::setInfo(const std::shared_ptr<FMAnimationInfo>& info) {
    layer_->setAnimationInfo(info, property_);
}

double AnimationSelection::time() const {
    auto i = info();
    // Start and WholeBar report the delay, End the delay plus duration.
    return type_ == AnimationSelectionType::End ? i->delay() + i->duration() : i->delay();
}

void AnimationSelection::moveStart(FMAnimationInfo& info, double t) {
    // Example: delay 0.5 and duration 1.5 (end 2) moved to t 1 give delay 1 and duration 1; t −0.3
    // gives delay 0 and duration 2.
    double end = info.delay() + info.duration();
    info.setDelay(t > 0 ? t : 0);
    info.setDuration(end - info.delay());
}

void AnimationSelection::setTime(double t) {
    // Each case clamps at 0: WholeBar moves the delay and keeps the duration, End sets the
    // duration from the current delay, and Start keeps the end.
    auto i = info();
    switch (type_) {
    case AnimationSelectionType::WholeBar: i->setDelay(std::max(t, 0.0)); break;
    case AnimationSelectionType::End: i->setDuration(std::max(t - i->delay(), 0.0)); break;
    case AnimationSelectionType::Start: moveStart(*i, t); break;
    default: break;
    }
    setInfo(i);
}

void AnimationSelection::shiftBy(double dt) {
    auto i = info();
    switch (type_) {
    // End changes only the duration, so delay 1 and duration 0.5 shifted by −0.8 end with duration
    // 0.
    case AnimationSelectionType::WholeBar: i->setDelay(std::max(i->delay() + dt, 0.0)); break;
    case AnimationSelectionType::End: i->setDuration(std::max(i->duration() + dt, 0.0)); break;
    case AnimationSelectionType::Start: moveStart(*i, std::max(i->delay() + dt, 0.0)); break;
    default: break;
    }
    setInfo(i);
}

void AnimationSelection::setCurve(const std::shared_ptr<FMAnimationCurve>& curve) {
    auto i = info();
    i->setCurve(curve);
    setInfo(i);
}

void AnimationSelection::setSpringConstant(double v) {
    auto i = info();
    i->setSpringConstant(v);
    setInfo(i);
}

void AnimationSelection::setSpringFriction(double v) {
    auto i = info();
    i->setSpringFriction(v);
    setInfo(i);
}

void AnimationSelection::prepareUndo(FMEditController& editor) {
    editor.prepareAnimationUndoForLayer(layer_, property_);
}

bool AnimationSelection::isEqual(const SelectionItem& other) const {
    if (this == &other) return true;
    auto* o = dynamic_cast<const AnimationSelection*>(&other);
    if (!o) return false;
    // A WholeBar on either side matches; Start never equals End.
    return o->layer_ == layer_ && o->property_ == property_ &&
           (o->type_ == type_ || o->type_ == AnimationSelectionType::WholeBar ||
            type_ == AnimationSelectionType::WholeBar);
}

std::string AnimationSelection::description() const {
    const char* end = type_ == AnimationSelectionType::Start ? "start"
                      : type_ == AnimationSelectionType::End ? "end"
                                                             : "both";
    // %f gives six decimals, as in "Box.<property>.end 1.500000"; an unnamed layer shows "(null)".
    char t[64];
    std::snprintf(t, sizeof t, " %f", time());
    return layer_->name().value_or("(null)") + "." + stringForValueType(property_) + "." + end + t;
}

// ---- AnimationKeyframeContainer ----------------------------------------------------------------------------

void AnimationKeyframeContainer::selectLayer(const FMLayerPtr& layer, int64_t property, int64_t type) {
    if (!layer) return;
    for (const auto& item : contents_) {
        auto* a = dynamic_cast<AnimationSelection*>(item.get());
        // Selecting the other end of an already selected bar turns that item into WholeBar instead
        // of adding a second item, so Start then End leaves one WholeBar.
        if (a && a->layer() == layer && a->property() == property && a->type() != type) {
            a->setType(AnimationSelectionType::WholeBar);
            return;
        }
    }
    contents_.push_back(std::make_shared<AnimationSelection>(layer, property, type));
}

bool AnimationKeyframeContainer::containsKeyframe(const AnimationSelection& k) const {
    return std::any_of(contents_.begin(), contents_.end(), [&](const SelectionItemPtr& item) {
        auto* a = dynamic_cast<const AnimationSelection*>(item.get());
        // A selected WholeBar covers a Start or End query, but a WholeBar query is covered only by
        // a WholeBar item.
        return a && a->layer() == k.layer() && a->property() == k.property() &&
               (a->type() == k.type() || a->type() == AnimationSelectionType::WholeBar);
    });
}

bool AnimationKeyframeContainer::containsLayer(const FMLayerPtr& layer, int64_t property, int64_t type) const {
    // A null layer is never contained; otherwise a temporary item is built just for the lookup.
    return layer && containsKeyframe(AnimationSelection(layer, property, type));
}

bool AnimationKeyframeContainer::contains(const Selection& other) const {
    if (!hasContents() || !other.hasContents()) return false;
    // Unlike the base version, duplicates in other need no separate matches, and any item that is
    // not an animation item makes the answer false.
    return std::all_of(other.contents().begin(), other.contents().end(), [&](const SelectionItemPtr& item) {
        auto* a = dynamic_cast<const AnimationSelection*>(item.get());
        return a && containsKeyframe(*a);
    });
}

void AnimationKeyframeContainer::setCurve(const FMAnimationInfo& source) {
    for (const auto& item : contents_) {
        auto* a = dynamic_cast<AnimationSelection*>(item.get());
        if (!a) continue;
        // Each setter does its own read and write-back, so the duration is read afterwards from
        // the updated info.
        a->setCurve(source.curve());
        a->setSpringFriction(source.springFriction());
        a->setSpringConstant(source.springConstant());
        auto i = a->info();
        if (i->duration() == 0) {
            i->setDuration(0.3);
            a->setInfo(i);
        }
    }
}

std::shared_ptr<FMAnimationInfo> AnimationKeyframeContainer::representativeInfo() const {
    if (contents_.empty()) return nullptr;
    // The first item speaks for all; the result is null when the container is empty or that item
    // is not an animation item.
    auto* a = dynamic_cast<const AnimationSelection*>(contents_.front().get());
    return a ? a->info() : nullptr;
}

std::string AnimationKeyframeContainer::description() const {
    std::string out;
    for (const auto& item : contents_) out += item->description() + "\n";
    return out;
}

// ---- KeyframeSelectionItem ---------------------------------------------------------------------------------

void KeyframeSelectionItem::prepareUndo(FMEditController& editor) {
    auto undo = editor.undoManager();
    // Without an undo manager nothing is registered.
    if (!undo) return;
    FMEditController* target = &editor;
    FMKeyframePtr keyframe = keyframe_;
    // Input and output are captured before the edit, so the two undo actions restore those values;
    // the keyframe is held by shared pointer and the controller by raw pointer.
    double input = keyframe_->input(), output = keyframe_->output();
    undo->registerUndo(target, [target, keyframe, input] { target->setValueForKeyframe(input, keyframe, true); });
    undo->registerUndo(target, [target, keyframe, output] { target->setValueForKeyframe(output, keyframe, false); });
}

bool KeyframeSelectionItem::isEqual(const SelectionItem& other) const {
    auto* o = dynamic_cast<const KeyframeSelectionItem*>(&other);
    return o && o->keyframe_ == keyframe_;
}

}  // namespace fm
