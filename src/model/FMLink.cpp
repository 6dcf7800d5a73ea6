/*
 * Maps one property value of an input layer to a property value of an output layer through a list
 * of keyframes kept sorted by input. The setters post change notifications around each field and
 * re-run holdLayers, so the strong holds always follow the current layers and owning screen.
 * Evaluation takes a current input value and finds the bracketing keyframes in outputForInput,
 * interpolating linearly or per colour channel. apply then writes the result into the output
 * layer, and updateIfPossible writes the output layer's value back into the nearest keyframe.
 * Archiving writes the layers, keyframes and both property ids, and reading rebuilds the links and
 * holds the same way.
 */
#include "model/FMLink.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/FMColor.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"

namespace fm {

namespace {

// Ascending by input; NaN inputs are equivalent to each other and after every number, so the order is a strict
// weak order whatever the inputs are.
bool inputBefore(const FMKeyframePtr& a, const FMKeyframePtr& b) {
    double x = a->input(), y = b->input();
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
}

std::string layerText(const FMLayerPtr& layer) { return layer ? layer->description() : "(null)"; }

}  // namespace

// Empty when this link is not owned by a shared_ptr; keyframes linked through it then get an empty
// link.
std::shared_ptr<FMLink> FMLink::self() const {
    return std::static_pointer_cast<FMLink>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

// A layer that is the owning screen gets a null hold, so only the weak pointer refers to it; every
// other live layer is kept by its hold.
void FMLink::holdLayers() {
    const FMLayer* owner = screen_.lock().get();
    auto hold = [owner](const std::weak_ptr<FMLayer>& layer) {
        FMLayerPtr l = layer.lock();
        return l.get() == owner ? nullptr : l;
    };
    inputLayerHold_ = hold(inputLayer_);
    outputLayerHold_ = hold(outputLayer_);
}

// Setting the screen later can drop a hold taken earlier, since the owner changes what holdLayers
// skips.
void FMLink::setScreen(const std::shared_ptr<FMScreen>& screen) {
    screen_ = screen;
    holdLayers();
}

void FMLink::initWithInputLayer(const FMLayerPtr& inputLayer, int64_t inputProperty, const FMLayerPtr& outputLayer,
                                int64_t outputProperty) {
    inputLayer_ = inputLayer;
    inputProperty_ = inputProperty;
    outputLayer_ = outputLayer;
    outputProperty_ = outputProperty;
    holdLayers();
    // A missing layer counts as value 0, so the first keyframe is (0, 0) when both are null.
    double in = inputLayer ? inputLayer->valueForProperty(inputProperty) : 0;
    double out = outputLayer ? outputLayer->valueForProperty(outputProperty) : 0;
    addKeyframe(std::make_shared<FMKeyframe>(in, out));
}

void FMLink::setInputLayer(const FMLayerPtr& layer) {
    willChangeValueForKey("inputLayer");
    inputLayer_ = layer;
    holdLayers();
    didChangeValueForKey("inputLayer");
}

void FMLink::setInputProperty(int64_t propertyId) {
    willChangeValueForKey("inputProperty");
    inputProperty_ = propertyId;
    didChangeValueForKey("inputProperty");
}

void FMLink::setOutputLayer(const FMLayerPtr& layer) {
    willChangeValueForKey("outputLayer");
    outputLayer_ = layer;
    holdLayers();
    didChangeValueForKey("outputLayer");
}

// The clamp runs after didChange and touches keyframe outputs directly, with no "keyframes"
// notification. Example for Opacity: 1.4 becomes 1, -0.2 and NaN become 0. Other ids leave outputs
// unchanged.
void FMLink::setOutputProperty(int64_t propertyId) {
    willChangeValueForKey("outputProperty");
    outputProperty_ = propertyId;
    didChangeValueForKey("outputProperty");
    for (const auto& keyframe : keyframes_) {
        double out = keyframe->output();
        if (propertyId == PropertyId::Scale) {
            keyframe->setOutput(out > 0 ? out : 0);  // NaN becomes 0 too
        } else if (propertyId == PropertyId::Opacity) {
            keyframe->setOutput(out > 1 ? 1 : (out > 0 ? out : 0));
        }
    }
}

void FMLink::setKeyframes(const std::vector<FMKeyframePtr>& keyframes) {
    willChangeValueForKey("keyframes");
    // Old keyframes are dropped without clearing their link, unlike removeKeyframeAtIndex.
    keyframes_.clear();
    auto me = self();
    for (const auto& keyframe : keyframes) {
        // Null entries are skipped, so the stored count can be smaller than the input count.
        if (!keyframe) continue;
        keyframe->setLink(me);
        keyframes_.push_back(keyframe);
    }
    sort();
    didChangeValueForKey("keyframes");
}

int64_t FMLink::addKeyframe(const FMKeyframePtr& keyframe) {
    if (!keyframe) return kFMNotFound;
    willChangeValueForKey("keyframes");
    keyframes_.push_back(keyframe);
    keyframe->setLink(self());
    sort();
    didChangeValueForKey("keyframes");
    // Found after the sort, so the result is the sorted position. If the same keyframe was added
    // twice, the first occurrence is returned.
    auto it = std::find(keyframes_.begin(), keyframes_.end(), keyframe);
    return it == keyframes_.end() ? kFMNotFound : static_cast<int64_t>(it - keyframes_.begin());
}

void FMLink::removeKeyframeAtIndex(size_t index) {
    if (index >= keyframes_.size()) return;
    willChangeValueForKey("keyframes");
    // The link is cleared while the vector still owns the keyframe; after erase it may be
    // destroyed.
    keyframes_[index]->setLink(nullptr);
    keyframes_.erase(keyframes_.begin() + static_cast<ptrdiff_t>(index));
    didChangeValueForKey("keyframes");
}

// A stable sort keeps keyframes with equal inputs, and all NaN ones, in their existing relative
// order.
void FMLink::sort() { std::stable_sort(keyframes_.begin(), keyframes_.end(), inputBefore); }

double FMLink::outputForInput(double x, double defaultValue) const {
    // Keyframes whose input is NaN cannot place any input; they take no part. (A keyframe's input may also have
    // been changed since the last sort: the walk below works on the list as it stands.)
    struct Point {
        double in, out;
    };
    std::vector<Point> points;
    points.reserve(keyframes_.size());
    for (const auto& keyframe : keyframes_)
        if (!std::isnan(keyframe->input())) points.push_back({keyframe->input(), keyframe->output()});
    // Example: points (0, 10) and (10, 30). An x of 5 gives t = 0.5 and 20; an x of -3 gives 10;
    // an x of 12 gives 30.
    if (points.empty() || std::isnan(x)) return defaultValue;
    if (x <= points.front().in) return points.front().out;
    if (x >= points.back().in) return points.back().out;
    // The first segment in list order that brackets x wins. If an unsorted list leaves no
    // bracketing segment, the default is returned.
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const Point& a = points[i];
        const Point& b = points[i + 1];
        if (!(a.in <= x && x <= b.in)) continue;
        double width = b.in - a.in;
        // Equal inputs make a segment of zero width: there the later keyframe holds, never 0 / 0.
        if (!(width > 0)) return b.out;
        double t = (x - a.in) / width;
        // A segment between two infinite inputs places nothing either.
        if (std::isnan(t)) return b.out;
        if (isColorProperty(outputProperty_)) return interpolateDoubleColors(a.out, b.out, t);
        return a.out + t * (b.out - a.out);
    }
    return defaultValue;
}

double FMLink::outputValueForInput(const FMLayerPtr& inputLayer, const FMLayerPtr& outputLayer) const {
    // The output layer's own value is the fallback, so with no keyframes applying writes back the
    // value it already had.
    double fallback = outputLayer ? outputLayer->valueForProperty(outputProperty_) : 0;
    // A property id of 0 means no property and skips evaluation.
    if (!inputLayer || !outputLayer || inputProperty_ == 0 || outputProperty_ == 0 || keyframes_.empty())
        return fallback;
    return outputForInput(inputLayer->valueForProperty(inputProperty_), fallback);
}

void FMLink::applyWithInput(const FMLayerPtr& inputLayer, const FMLayerPtr& outputLayer) const {
    if (!outputLayer) return;
    outputLayer->setValue(outputValueForInput(inputLayer, outputLayer), outputProperty_);
}

void FMLink::apply() const { applyWithInput(inputLayer(), outputLayer()); }

// The first keyframe is always taken, since best starts null. Later ones replace it only when
// strictly nearer, so ties keep the earlier one. A NaN distance counts as infinite.
FMKeyframePtr FMLink::keyframeNearest(double value) const {
    FMKeyframePtr best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& keyframe : keyframes_) {
        double distance = std::fabs(keyframe->input() - value);
        if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();
        if (!best || distance < bestDistance) {
            best = keyframe;
            bestDistance = distance;
        }
    }
    return best;
}

bool FMLink::canUpdateKeyframe(const FMKeyframePtr& keyframe) const {
    if (!keyframe) return false;
    auto input = inputLayer();
    // With no input layer the current value is 0. A NaN keyframe input never passes, because the
    // comparison is false.
    double current = input ? input->valueForProperty(inputProperty_) : 0;
    return std::fabs(keyframe->input() - current) <= 0.5;
}

bool FMLink::updateIfPossible() {
    auto input = inputLayer();
    auto output = outputLayer();
    if (!input || !output || keyframes_.empty()) return false;
    double current = input->valueForProperty(inputProperty_);
    FMKeyframePtr nearest = keyframeNearest(current);
    // Example: current value 3.3 and nearest keyframe input 3 give a distance of 0.3, so that
    // keyframe's output takes the output layer's value. A distance of 0.6 changes nothing.
    if (!nearest || !(std::fabs(nearest->input() - current) <= 0.5)) return false;
    nearest->setOutput(output->valueForProperty(outputProperty_));
    return true;
}

bool FMLink::isApproximatlyEqualToLink(const std::shared_ptr<FMLink>& other) const {
    if (other.get() == this) return true;
    if (!other) return false;
    return other->inputProperty_ == inputProperty_ && other->outputProperty_ == outputProperty_ &&
           other->keyframes_.size() == keyframes_.size();
}

// The copy has no screen, so holdLayers keeps both live layers strongly. The keyframes are copied
// and then linked to the copy by setKeyframes, which needs the copy to be shared-owned.
std::shared_ptr<FMLink> FMLink::copyWithZone() const {
    auto copy = std::make_shared<FMLink>();
    copy->inputLayer_ = inputLayer_;
    copy->outputLayer_ = outputLayer_;
    copy->holdLayers();
    copy->inputProperty_ = inputProperty_;
    copy->outputProperty_ = outputProperty_;
    std::vector<FMKeyframePtr> keyframes;
    keyframes.reserve(keyframes_.size());
    for (const auto& keyframe : keyframes_) keyframes.push_back(keyframe->copy());
    copy->setKeyframes(keyframes);
    return copy;
}

std::string FMLink::description() const {
    return "input: " + layerText(inputLayer()) + "." + stringForValueType(inputProperty_) +
           "\noutput: " + layerText(outputLayer()) + "." + stringForValueType(outputProperty_);
}

Value FMLink::valueForKey(const std::string& key) const {
    if (key == "keyframes") {
        Value::Array list;
        list.reserve(keyframes_.size());
        for (const auto& keyframe : keyframes_) list.emplace_back(keyframe);
        return Value(std::move(list));
    }
    if (key == "inputLayer") return Value(inputLayer());
    if (key == "outputLayer") return Value(outputLayer());
    if (key == "inputProperty") return Value(inputProperty_);
    if (key == "outputProperty") return Value(outputProperty_);
    if (key == "screen") return Value(screen());
    // Keys not handled here go to the base class.
    return Observable::valueForKey(key);
}

void FMLink::encodeWithCoder(KeyedArchiver& coder) const {
    // The layers are written with encodeConditionalObject, the keyframes with encodeObject.
    coder.encodeConditionalObject(inputLayer(), "inputLayer");
    coder.encodeConditionalObject(outputLayer(), "outputLayer");
    Value::Array list;
    list.reserve(keyframes_.size());
    for (const auto& keyframe : keyframes_) list.emplace_back(keyframe);
    coder.encodeObject(Value(std::move(list)), "keyframes");
    coder.encodeInteger(inputProperty_, "inputProperty");
    coder.encodeInteger(outputProperty_, "outputProperty");
}

bool FMLink::initWithCoder(KeyedUnarchiver& coder) {
    static const std::set<std::string> kLayer{"FMLayer"}, kKeyframes{"FMKeyframe"};
    // An entry that is missing or of another class reads as a null layer.
    FMLayerPtr input = coder.decodeObjectOfClasses("inputLayer", kLayer).objectAs<FMLayer>();
    FMLayerPtr output = coder.decodeObjectOfClasses("outputLayer", kLayer).objectAs<FMLayer>();
    inputLayer_ = input;
    outputLayer_ = output;
    holdLayers();
    std::vector<FMKeyframePtr> keyframes;
    Value list = coder.decodeArrayOfObjectsOfClasses("keyframes", kKeyframes);
    for (const Value& item : list.asArray())
        if (auto keyframe = item.objectAs<FMKeyframe>()) keyframes.push_back(keyframe);
    // The property ids are read after the keyframes. The sort does not use them, but setKeyframes
    // posts "keyframes" while the ids still hold their earlier values. Reading always reports
    // success.
    setKeyframes(keyframes);
    inputProperty_ = coder.decodeInteger("inputProperty");
    outputProperty_ = coder.decodeInteger("outputProperty");
    return true;
}

void FMLink::registerArchiveClass() {
    // The factory uses make_shared, so self() works while initWithCoder runs.
    KeyedUnarchiver::registerClass("FMLink", [] { return std::make_shared<FMLink>(); });
}

}  // namespace fm
