#pragma once
// FMLink: a driver. It maps the current value of one property of an input layer to a value of one property of
// an output layer through keyframes kept sorted by input. The drivers of a screen live in its `links`.
//
// Usage: auto link = std::make_shared<FMLink>(); link->initWithInputLayer(a, 1, b, 7);
//
// Observable keys: "keyframes" (addKeyframe, removeKeyframeAtIndex, setKeyframes), "inputLayer",
// "inputProperty", "outputLayer", "outputProperty" (every call).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Observable.h"

namespace fm {

class FMScreen;

class FMLink : public Observable, public Coding {
public:
    // Input property 1 (Center X), output property 2 (Center Y), no layers, no keyframes.
    FMLink() = default;
    // `initWithInputLayer:inputProperty:outputLayer:outputProperty:`: sets the four fields and adds one keyframe
    // from the layers' current values. Call on a fresh link held by a shared_ptr.
    void initWithInputLayer(const FMLayerPtr& inputLayer, int64_t inputProperty, const FMLayerPtr& outputLayer,
                            int64_t outputProperty);

    // ---- Fields --------------------------------------------------------------------------------------------
    FMLayerPtr inputLayer() const { return inputLayer_.lock(); }
    void setInputLayer(const FMLayerPtr& layer);
    int64_t inputProperty() const { return inputProperty_; }
    void setInputProperty(int64_t propertyId);  // only stores
    FMLayerPtr outputLayer() const { return outputLayer_.lock(); }
    void setOutputLayer(const FMLayerPtr& layer);
    int64_t outputProperty() const { return outputProperty_; }
    // Stores the id, then keeps every keyframe output in the property's range: Scale at least 0, Opacity 0..1.
    void setOutputProperty(int64_t propertyId);
    std::shared_ptr<FMScreen> screen() const { return screen_.lock(); }
    void setScreen(const std::shared_ptr<FMScreen>& screen);

    // ---- Keyframes -----------------------------------------------------------------------------------------
    std::vector<FMKeyframePtr> keyframes() const { return keyframes_; }
    size_t countOfKeyframes() const { return keyframes_.size(); }
    // Stores the list, makes this link every keyframe's link, sorts.
    void setKeyframes(const std::vector<FMKeyframePtr>& keyframes);
    // Appends, links and sorts; returns the keyframe's index in the sorted list (kFMNotFound for null).
    int64_t addKeyframe(const FMKeyframePtr& keyframe);
    // Ignores an index at or past the count.
    void removeKeyframeAtIndex(size_t index);
    // By input ascending; keyframes whose input is NaN go last.
    void sort();

    // ---- Evaluation ----------------------------------------------------------------------------------------
    // The output for input x: the default without keyframes; the first / last output outside the keyframes'
    // range; else interpolated in the segment holding x (per channel for colour outputs). A segment of zero
    // width gives its later keyframe's output. An input of NaN gives the default.
    double outputForInput(double x, double defaultValue) const;
    // The output for the input layer's current value, defaulting to the output layer's current value.
    double outputValueForInput(const FMLayerPtr& inputLayer, const FMLayerPtr& outputLayer) const;
    // Writes outputValueForInput to the output layer.
    void applyWithInput(const FMLayerPtr& inputLayer, const FMLayerPtr& outputLayer) const;
    void apply() const;

    // The keyframe whose input is nearest to the value (the first on a tie), null without keyframes.
    FMKeyframePtr keyframeNearest(double value) const;
    // The nearest keyframe, when within 0.5 of the input layer's current value, takes the output layer's
    // current value.
    bool updateIfPossible();
    bool canUpdateKeyframe(const FMKeyframePtr& keyframe) const;

    // Same object, or the same properties and as many keyframes (their values are not compared).
    bool isApproximatlyEqualToLink(const std::shared_ptr<FMLink>& other) const;
    // Same class, same layers and ids, copied keyframes, no screen.
    std::shared_ptr<FMLink> copyWithZone() const;
    std::shared_ptr<FMLink> copy() const { return copyWithZone(); }

    std::string className() const override { return "FMLink"; }
    // "input: %@.%@\noutput: %@.%@".
    std::string description() const override;
    Value valueForKey(const std::string& key) const override;

    std::vector<std::string> archiveClassChain() const override { return {"FMLink", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    static void registerArchiveClass();

    std::shared_ptr<FMLink> self() const;

private:
    // The layers are held strongly (a driver keeps a layer that left the tree), except the screen that owns
    // the driver: that one holds the driver, so it is held weakly and a screen that drives itself (or is
    // driven) is not kept alive by its own driver.
    void holdLayers();

    std::vector<FMKeyframePtr> keyframes_;
    std::weak_ptr<FMScreen> screen_;
    std::weak_ptr<FMLayer> inputLayer_;
    FMLayerPtr inputLayerHold_;
    int64_t inputProperty_ = PropertyId::CenterX;
    std::weak_ptr<FMLayer> outputLayer_;
    FMLayerPtr outputLayerHold_;
    int64_t outputProperty_ = PropertyId::CenterY;
};

using FMLinkPtr = std::shared_ptr<FMLink>;

}  // namespace fm
