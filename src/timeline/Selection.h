#pragma once
// The timeline's and the driver editor's own selection of keyframes, apart from the edit controller's layer
// selection. Items are kept in insertion order in a plain vector and found by `isEqual` (an animation bar equals
// either of its ends, so equality is not transitive and the items are never hashed).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/FMAnimationInfo.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"

namespace fm {

class FMEditController;

// Registers on the edit controller's undo manager what restores the current state of what the receiver is
// about to change.
class Undoable {
public:
    virtual ~Undoable() = default;
    virtual void prepareUndo(FMEditController& editor) = 0;
};

class SelectionItem : public Undoable {
public:
    virtual double time() const = 0;
    virtual void setTime(double t) = 0;
    // Identity unless an item kind says otherwise.
    virtual bool isEqual(const SelectionItem& other) const { return this == &other; }
    virtual std::string description() const = 0;
};
using SelectionItemPtr = std::shared_ptr<SelectionItem>;

class Selection : public Undoable {
public:
    Selection() = default;
    explicit Selection(std::vector<SelectionItemPtr> initialContents) : contents_(std::move(initialContents)) {}
    virtual ~Selection() = default;

    const std::vector<SelectionItemPtr>& contents() const { return contents_; }
    void setContents(std::vector<SelectionItemPtr> contents) { contents_ = std::move(contents); }
    bool hasContents() const { return !contents_.empty(); }
    size_t count() const { return contents_.size(); }
    void deselectAll() { contents_.clear(); }

    // Every item, in order, moves by delta.
    void offsetKeyframes(double delta);
    // Moves every item so that `item` lands on t.
    void moveRepresentative(const SelectionItem& item, double t);
    // The item closest to t, the earlier one on a tie; null when empty.
    SelectionItemPtr nearestToTime(double t) const;
    // NO when either side is empty; else every item of the other (each once) is found here.
    virtual bool contains(const Selection& other) const;
    void add(const Selection& other);
    void remove(const Selection& other);
    // Answers whether the contents changed.
    bool select(const Selection& other, bool addToSelection);
    void selectItem(const SelectionItemPtr& item, bool addToSelection);
    void prepareUndo(FMEditController& editor) override;

protected:
    std::vector<SelectionItemPtr> contents_;
};

// What of an animation bar an AnimationSelection stands for: one of its ends or the whole bar (an item that held
// both ends becomes the whole bar).
namespace AnimationSelectionType {
constexpr int64_t Start = 0;
constexpr int64_t End = 1;
constexpr int64_t WholeBar = 2;
}  // namespace AnimationSelectionType

// One animation bar of a layer property, or one of its ends (AnimationSelectionType). Holds no times: reads and
// writes the layer's animation info for the property.
class AnimationSelection : public SelectionItem {
public:
    AnimationSelection(FMLayerPtr layer, int64_t property, int64_t type)
        : layer_(std::move(layer)), property_(property), type_(type) {}

    const FMLayerPtr& layer() const { return layer_; }
    int64_t property() const { return property_; }
    int64_t type() const { return type_; }
    void setType(int64_t type) { type_ = type; }

    std::shared_ptr<FMAnimationInfo> info() const;
    void setInfo(const std::shared_ptr<FMAnimationInfo>& info);

    double time() const override;
    void setTime(double t) override;
    void shiftBy(double dt);

    std::shared_ptr<FMAnimationCurve> curve() const { return info()->curve(); }
    void setCurve(const std::shared_ptr<FMAnimationCurve>& curve);
    double springConstant() const { return info()->springConstant(); }
    void setSpringConstant(double v);
    double springFriction() const { return info()->springFriction(); }
    void setSpringFriction(double v);

    void prepareUndo(FMEditController& editor) override;
    bool isEqual(const SelectionItem& other) const override;
    std::string description() const override;

private:
    // Keeps the end time while the start becomes max(t, 0).
    static void moveStart(FMAnimationInfo& info, double t);

    FMLayerPtr layer_;
    int64_t property_;
    int64_t type_;
};

class AnimationKeyframeContainer : public Selection {
public:
    using Selection::Selection;

    void selectLayer(const FMLayerPtr& layer, int64_t property, int64_t type);
    bool containsKeyframe(const AnimationSelection& k) const;
    bool containsLayer(const FMLayerPtr& layer, int64_t property, int64_t type) const;
    bool contains(const Selection& other) const override;
    // Gives every selected bar the source's curve and spring values; a bar without duration gets 0.3 s back.
    void setCurve(const FMAnimationInfo& source);
    std::shared_ptr<FMAnimationInfo> representativeInfo() const;
    std::string description() const;
};

// A driver keyframe as a selection item: its time is its input.
class KeyframeSelectionItem : public SelectionItem {
public:
    explicit KeyframeSelectionItem(FMKeyframePtr keyframe) : keyframe_(std::move(keyframe)) {}
    const FMKeyframePtr& keyframe() const { return keyframe_; }
    double time() const override { return keyframe_->input(); }
    void setTime(double t) override { keyframe_->setInput(t); }
    void prepareUndo(FMEditController& editor) override;
    bool isEqual(const SelectionItem& other) const override;
    std::string description() const override { return keyframe_->description(); }

private:
    FMKeyframePtr keyframe_;
};

}  // namespace fm
