/*
 * Implements the layer model: observable properties, a parent/child tree, component instancing,
 * copying, and access by numeric property id. Most setters announce will-change and did-change for
 * their key, some skip unchanged values, and many clamp their input. The tree keeps each child's
 * weak superPicture_ in agreement with the parent's sublayers_ list. It caches each child's index
 * in place_, and placesKnown_ marks the leading run of children whose places are valid. A
 * component instance follows its component screen's size through SizeForwarder, reports that size
 * as its own and joins the prototype's instances, while revisions come from one process-wide
 * atomic counter.
 */
#include "model/FMLayer.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/TKGeometry.h"
#include "platform/net/URL.h"

namespace fm {

namespace {

// Brackets an automatically announced setter: will-change before, did-change after, on every call.
class Announce {
public:
    // Will-change fires in the constructor and did-change in the destructor, so the store happens
    // between them. Nested setters nest their notices: setX gives x-will, then position-will and
    // position-did only if the point changed, then x-did.
    Announce(Observable& o, const char* key) : o_(o), key_(key) { o_.willChangeValueForKey(key_); }
    ~Announce() { o_.didChangeValueForKey(key_); }
    Announce(const Announce&) = delete;
    Announce& operator=(const Announce&) = delete;

private:
    Observable& o_;
    const char* key_;
};

// Point equality for the notify-on-change setters: both coordinates compare equal (NaN always differs).
bool samePoint(CGPoint a, CGPoint b) { return a.x == b.x && a.y == b.y; }
bool sameSize(CGSize a, CGSize b) { return a.width == b.width && a.height == b.height; }

// An absent string reads as an empty Value rather than as an empty string.
Value optionalString(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value pointValue(CGPoint p) { return Value(Value::Dictionary{{"x", p.x}, {"y", p.y}}); }
Value sizeValue(CGSize s) { return Value(Value::Dictionary{{"width", s.width}, {"height", s.height}}); }

// Two absent strings are equal. An absent string and a present one are not equal, even when the
// present one is empty.
bool sameOptionalString(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

}  // namespace

// Follows the component screen's "size": each prior and final notice is passed on as the layer's own
// will-change / did-change of "size".
class FMLayer::SizeForwarder : public KVOObserver {
public:
    explicit SizeForwarder(FMLayer* layer) : layer_(layer) {}
    // The layer's destructor clears layer_, so a notice arriving after that is dropped. The screen
    // is observed with KVOOptionPrior, so each size change brings a prior notice, passed on as
    // will-change, and a final one, passed on as did-change.
    void observeValueForKeyPath(const std::string& keyPath, Observable*, const KVOChange& change, void*) override {
        if (!layer_ || keyPath != "size") return;
        if (change.isPrior)
            layer_->willChangeValueForKey("size");
        else
            layer_->didChangeValueForKey("size");
    }
    // Raw back pointer. The forwarder is held by shared_ptr and registered as one, and the
    // destructor nulls this pointer before unregistering.
    FMLayer* layer_;
};

namespace {
// Each nextRevision call returns a value one above the last, starting at 1. Relaxed ordering gives
// unique values but orders no other memory.
std::atomic<uint64_t> g_latestRevision{0};
// While a layer tree is destroyed on this thread: the sublayers that lost their last owner, released one after
// another by the outermost destruction rather than each inside its parent's, so a deep tree takes no deep stack.
thread_local FMLayerList* tReleasing = nullptr;
// fetch_add returns the previous value, so adding 1 yields the value just stored. On a fresh
// counter the first layer gets revision 1, and latestRevision then reads 1.
uint64_t nextRevision() { return g_latestRevision.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

// Every new layer takes a fresh revision. The forwarder is made here and points back at this layer
// until the destructor clears it.
FMLayer::FMLayer() : revision_(nextRevision()), sizeForwarder_(std::make_shared<SizeForwarder>(this)) {}

uint64_t FMLayer::latestRevision() { return g_latestRevision.load(std::memory_order_relaxed); }

// Stamps this layer and each ancestor with one shared new revision, so a root's revision moves
// whenever anything below it changes. Example: a child change with stamp 42 writes 42 to the
// child, its parent and the root.
void FMLayer::changeAnnounced() {
    const uint64_t stamp = nextRevision();
    revision_ = stamp;
    // Up to the root; the bound keeps a parent cycle in a damaged document from looping.
    int levels = 0;
    for (auto p = superPicture_.lock(); p && levels < 65536; p = p->superPicture_.lock(), ++levels)
        p->revision_ = stamp;
}

// Teardown order: the forwarder is detached first, then the layer leaves the component screen's
// observers and the prototype's instances, then its children's parent pointers are cleared, and
// last the children are released.
FMLayer::~FMLayer() {
    sizeForwarder_->layer_ = nullptr;
    // componentScreen_ is weak; if the screen has already gone there is nothing to unregister
    // from.
    if (auto screen = componentScreen_.lock()) {
        screen->removeObserver(sizeForwarder_.get(), "size");
        if (auto proto = screen->prototype()) proto->instances().removeObject(this);
    }
    // While this layer is being destroyed, a weak pointer to it no longer locks, so children
    // parented here show up as having no parent and are cleared. A child whose pointer names
    // another live layer keeps it.
    for (auto& child : sublayers_) {
        auto parent = child->superPicture_.lock();
        if (!parent || parent.get() == this) child->superPicture_.reset();
    }
    if (sublayers_.empty()) return;
    // Inside an outer destruction on this thread, the children go onto that destruction's list
    // instead of being released here, so the stack does not grow with tree depth.
    if (tReleasing) {
        for (auto& child : sublayers_) tReleasing->push_back(std::move(child));
        sublayers_.clear();
        return;
    }
    // This is the outermost destruction: the children move into a local list, which is drained
    // from the back. Each layer released as a last owner runs this destructor, which appends its
    // own children through tReleasing. Example: a chain of 10,000 nested layers is freed by this
    // one loop.
    FMLayerList releasing = std::move(sublayers_);
    sublayers_.clear();
    tReleasing = &releasing;
    while (!releasing.empty()) {
        FMLayerPtr last = std::move(releasing.back());
        releasing.pop_back();
        last.reset();  // a layer this was the last owner of adds its own sublayers
    }
    // Cleared only once the list is empty, so the next destruction on this thread starts its own
    // drain.
    tReleasing = nullptr;
}

// Recovers an owning pointer from weak_from_this. The result is null when no shared_ptr owns the
// layer, as during construction or destruction, and callers such as removeFromSuperPicture then do
// nothing.
FMLayerPtr FMLayer::self() const {
    return std::static_pointer_cast<FMLayer>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

void FMLayer::initWithName(const std::string& name) { setName(name); }

FMLayerPtr FMLayer::textLayer() {
    auto layer = std::make_shared<FMLayer>();
    layer->initWithName(localized("Text"));
    // text_ is written directly because setText only replaces text that is already present, and a
    // new layer has none.
    layer->text_ = localized("Type Something");
    layer->setFontSize(17);
    layer->setFontFamily(std::string("Helvetica"));
    layer->setBackgroundColor(makeFMColor(0, 0, 0, 255));
    return layer;
}

namespace {
// Each search resumes after the inserted text, so a replacement that contains the pattern is not
// scanned again. An empty pattern would never advance, hence the early return. Example:
// "a%20b%20c" becomes "a b c".
void replaceAll(std::string& s, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

// The path of the file the image was made from (escapes decoded); empty when it has none.
std::string imageOriginalPath(const FMImage& image) { return URL::filePathOf(image.originalURL()); }

// The last path component of a URL or path, without its extension.
std::string baseNameWithoutExtension(const std::string& url) {
    std::string path = url;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = last.find_last_of('.');
    if (dot != std::string::npos && dot > 0) last.erase(dot);
    return last;
}
}  // namespace

FMLayerPtr FMLayer::layerWithImage(const std::shared_ptr<FMImage>& image, const std::string& fileURL) {
    auto layer = std::make_shared<FMLayer>();
    std::string name;
    if (image) {
        std::string url = fileURL.empty() ? imageOriginalPath(*image) : URL::filePathOf(fileURL);
        if (!url.empty()) {
            name = baseNameWithoutExtension(url);
            replaceAll(name, "%20", " ");
            if (name.find("@2x") != std::string::npos)
                replaceAll(name, "@2x", "");
            else
                replaceAll(name, "@3x", "");
        }
    }
    layer->setName(name);
    layer->setLockAspectRatio(true);
    layer->setImage(image);
    // A missing or zero-sized image leaves the size unset, and the layer gets an opaque mid-grey
    // fill instead.
    CGSize pointSize = image ? image->pointSize() : CGSize{0, 0};
    if (pointSize.width != 0 && pointSize.height != 0)
        layer->setSize(pointSize);
    else
        layer->setBackgroundColor(makeFMColor(127, 127, 127, 255));
    layer->positionAnchor({0, 0}, {0, 0}, true);
    // Media layers start with MediaTime marked frozen, which sets its bit in optionalProperties_.
    if (image && image->isVideoOrAudio()) layer->setProperty(PropertyId::MediaTime, true);
    return layer;
}

// Prints "(null)" for a missing name or prototype. Only a component instance adds the component
// screen and prototype parts.
std::string FMLayer::description() const {
    char head[128];
    std::snprintf(head, sizeof head, "<%s %p> ", className().c_str(), static_cast<const void*>(this));
    std::string out = head + (name_ ? *name_ : std::string("(null)"));
    if (auto cs = componentScreen()) {
        out += ", componentScreen:<" + static_cast<const FMLayer&>(*cs).description() + ">";
        auto proto = cs->prototype();
        out += ", prototype:<" + (proto ? static_cast<const Object&>(*proto).description() : std::string("(null)")) +
               ">";
    }
    return out;
}

// ---- Geometry -----------------------------------------------------------------------------------------------

void FMLayer::setPosition(CGPoint p) {
    // An unchanged point announces nothing. A NaN coordinate never compares equal, so setting NaN
    // always notifies.
    if (samePoint(p, position_)) return;
    willChangeValueForKey("position");
    position_ = p;
    didChangeValueForKey("position");
}

// x is announced on every call, but the nested setPosition announces position only when the point
// actually changes.
void FMLayer::setX(double x) {
    Announce a(*this, "x");
    setPosition({x, position().y});
}

void FMLayer::setY(double y) {
    Announce a(*this, "y");
    setPosition({position().x, y});
}

void FMLayer::setAnchorPoint(CGPoint p) {
    if (samePoint(p, anchorPoint_)) return;
    willChangeValueForKey("anchorPoint");
    anchorPoint_ = p;
    didChangeValueForKey("anchorPoint");
}

// A component instance reports its screen's size rather than size_. The identity check stops a
// screen that is its own component screen from recursing.
CGSize FMLayer::size() const {
    if (auto cs = componentScreen()) {
        const FMLayer& screenLayer = *cs;
        if (&screenLayer != this) return screenLayer.size();
    }
    return size_;
}

// Negative and NaN sides become 0, because NaN > 0 is false. size_ is written even on a component
// instance, where size() keeps reporting the screen's size.
void FMLayer::setSize(CGSize s) {
    Announce a(*this, "size");
    size_.width = s.width > 0 ? s.width : 0;
    size_.height = s.height > 0 ? s.height : 0;
}

// The kept side is read through size(), so on a component instance it comes from the screen.
void FMLayer::setWidth(double w) {
    Announce a(*this, "width");
    setSize({w, size().height});
}

void FMLayer::setHeight(double h) {
    Announce a(*this, "height");
    setSize({size().width, h});
}

void FMLayer::setAngle(double degrees) {
    Announce a(*this, "angle");
    angle_ = degrees;
}

// Values below 0.001 become 0.001. NaN fails the comparison and is stored unchanged.
void FMLayer::setScale(double s) {
    Announce a(*this, "scale");
    scale_ = s < 0.001 ? 0.001 : s;
}

void FMLayer::setContentOffset(CGPoint p) {
    Announce a(*this, "contentOffset");
    contentOffset_ = p;
}

CGRect FMLayer::bounds() const { return CGRect{contentOffset(), size()}; }

// ---- Style --------------------------------------------------------------------------------------------------

void FMLayer::setOpacity(float o) {
    Announce a(*this, "opacity");
    // Clamped to 0..1. NaN fails both tests and is stored as is.
    opacity_ = o < 0 ? 0 : (o > 1 ? 1 : o);
}

void FMLayer::setRadius(float r) {
    Announce a(*this, "radius");
    // Negative radii become 0. The same floor applies to borderWidth below.
    radius_ = r < 0 ? 0 : r;
}

void FMLayer::setBorderWidth(double w) {
    Announce a(*this, "borderWidth");
    borderWidth_ = w < 0 ? 0 : w;
}

void FMLayer::setBackgroundColor(FMColor c) {
    // Colours are compared with FMColorEqual, and an unchanged colour announces nothing. The
    // border and shadow colours below work the same way.
    if (FMColorEqual(c, backgroundColor_)) return;
    willChangeValueForKey("backgroundColor");
    backgroundColor_ = c;
    didChangeValueForKey("backgroundColor");
}

void FMLayer::setBorderColor(FMColor c) {
    if (FMColorEqual(c, borderColor_)) return;
    willChangeValueForKey("borderColor");
    borderColor_ = c;
    didChangeValueForKey("borderColor");
}

void FMLayer::setShadowColor(FMColor c) {
    if (FMColorEqual(c, shadowColor_)) return;
    willChangeValueForKey("shadowColor");
    shadowColor_ = c;
    didChangeValueForKey("shadowColor");
}

void FMLayer::setShadowOffset(CGSize s) {
    // Compared side by side, so an unchanged offset, as sent by setShadowOffsetX with the same
    // value, announces nothing.
    if (sameSize(s, shadowOffset_)) return;
    willChangeValueForKey("shadowOffset");
    shadowOffset_ = s;
    didChangeValueForKey("shadowOffset");
}

void FMLayer::setShadowRadius(double r) {
    // Changes of 0.001 or less are ignored, so 2.0 to 2.0005 announces nothing. Because the test
    // is negated, a NaN difference is ignored too.
    if (!(std::fabs(r - shadowRadius_) > 0.001)) return;
    willChangeValueForKey("shadowRadius");
    shadowRadius_ = r;
    didChangeValueForKey("shadowRadius");
}

// A border counts as visible only with a positive width and a non-zero alpha.
bool FMLayer::hasVisibleBorder() const { return borderWidth() > 0 && FMColorAlpha(borderColor()) != 0; }
bool FMLayer::hasVisibleShadow() const { return FMColorAlpha(shadowColor()) != 0; }

// ---- Text ---------------------------------------------------------------------------------------------------

void FMLayer::setText(const std::optional<std::string>& text) {
    // Only text that is already present is replaced. Absent text stays absent and a null argument
    // changes nothing, yet "text" is announced either way. _FMSimulatorOnly_setText and
    // takeInternalStyleFrom write text_ directly instead.
    Announce a(*this, "text");
    if (text && text_) text_ = *text;
}

void FMLayer::_FMSimulatorOnly_setText(const std::optional<std::string>& text) { text_ = text; }

void FMLayer::setFontFamily(const std::optional<std::string>& family) {
    // The setter skips only when both values are present and equal, so setting an absent family
    // over an absent one still announces.
    if (family && fontFamily_ && *family == *fontFamily_) return;
    willChangeValueForKey("fontFamily");
    fontFamily_ = family;
    didChangeValueForKey("fontFamily");
}

void FMLayer::setFontSize(double size) {
    // Changes of 0.0001 or less, and NaN differences, are ignored.
    if (!(std::fabs(size - fontSize_) > 0.0001)) return;
    willChangeValueForKey("fontSize");
    fontSize_ = size;
    didChangeValueForKey("fontSize");
}

void FMLayer::setTextAlignment(int64_t alignment) {
    if (alignment == textAlignment_) return;
    willChangeValueForKey("textAlignment");
    textAlignment_ = alignment;
    didChangeValueForKey("textAlignment");
}

// ---- Identity -----------------------------------------------------------------------------------------------

void FMLayer::setName(const std::optional<std::string>& name) {
    // Empty or absent names are ignored, so this setter cannot clear a name once set; "name" is
    // still announced.
    Announce a(*this, "name");
    if (name && !name->empty()) name_ = *name;
}

void FMLayer::setImportID(const std::optional<std::string>& importID) {
    Announce a(*this, "importID");
    // Unlike setName, an absent value here clears the stored one.
    importID_ = importID;
}

void FMLayer::setFlatten_reason(const std::optional<std::string>& reason) {
    Announce a(*this, "flatten_reason");
    flatten_reason_ = reason;
}

// ---- Flags, behaviours, media -------------------------------------------------------------------------------

void FMLayer::setHidden(bool v) {
    Announce a(*this, "hidden");
    hidden_ = v;
}

void FMLayer::setLocked(bool v) {
    Announce a(*this, "locked");
    locked_ = v;
}

void FMLayer::setMasksToBounds(bool v) {
    Announce a(*this, "masksToBounds");
    masksToBounds_ = v;
}

void FMLayer::setForwardUnusedTouches(bool v) {
    Announce a(*this, "forwardUnusedTouches");
    forwardUnusedTouches_ = v;
}

// A component instance always reports true, whatever the stored flag says.
bool FMLayer::lockAspectRatio() const { return isComponentInstance() || lockAspectRatio_; }

void FMLayer::setLockAspectRatio(bool v) {
    Announce a(*this, "lockAspectRatio");
    lockAspectRatio_ = v;
}

void FMLayer::setHorizontalBehavior(int64_t b) {
    Announce a(*this, "horizontalBehavior");
    horizontalBehavior_ = b;
}

void FMLayer::setVerticalBehavior(int64_t b) {
    Announce a(*this, "verticalBehavior");
    verticalBehavior_ = b;
}

// Dragging on either axis is enough.
bool FMLayer::draggable() const {
    return horizontalBehavior() == Behavior::Drag || verticalBehavior() == Behavior::Drag;
}

void FMLayer::setImage(const std::shared_ptr<FMImage>& image) {
    Announce a(*this, "image");
    image_ = image;
}

void FMLayer::setMediaTime(double t) {
    Announce a(*this, "mediaTime");
    mediaTime_ = t;
}

void FMLayer::setPlayOnce(bool v) {
    Announce a(*this, "playOnce");
    playOnce_ = v;
}

void FMLayer::setMediaPaused(bool v) {
    Announce a(*this, "mediaPaused");
    mediaPaused_ = v;
}

void FMLayer::setMediaVolume(float v) {
    Announce a(*this, "mediaVolume");
    mediaVolume_ = v;
}

// ---- Frozen properties and animation settings ---------------------------------------------------------------

bool FMLayer::isPropertyFrozen(int64_t propertyId) const { return readMaskBit(optionalProperties_, propertyId); }

// Sets or clears this property's bit in optionalProperties_, the mask that isPropertyFrozen reads.
void FMLayer::setProperty(int64_t propertyId, bool frozen) { setMaskBit(&optionalProperties_, propertyId, frozen); }

void FMLayer::setAnimationInfo(const std::shared_ptr<FMAnimationInfo>& info, int64_t propertyId) {
    // A null info erases the entry, so reads fall back to the default below.
    if (info)
        animationInfo_[propertyId] = info;
    else
        animationInfo_.erase(propertyId);
}

std::shared_ptr<FMAnimationInfo> FMLayer::animationInfoForProperty(int64_t propertyId) const {
    auto it = animationInfo_.find(propertyId);
    if (it != animationInfo_.end()) return it->second;
    // A new default object is built on each call for an unset property, so edits to it are not
    // kept on the layer.
    return FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(AnimationType::Default), 0, 0.3);
}

// ---- Component instances ------------------------------------------------------------------------------------

void FMLayer::setComponentScreen(const std::shared_ptr<FMScreen>& screen) {
    // Refuses a screen that would make the component contain itself. It logs and announces
    // nothing.
    if (screen && instanceMakesComponentContainItself(screen, this->screen())) {
        logLine("Trying to make a component an instance of itself");
        return;
    }
    // size is announced alongside componentScreen because size() changes its source with the
    // screen. The did-changes run in reverse order of the will-changes.
    willChangeValueForKey("componentScreen");
    willChangeValueForKey("size");
    auto old = componentScreen_.lock();
    // Stop forwarding the old screen's size before switching to the new one.
    if (old) old->removeObserver(sizeForwarder_.get(), "size");
    auto oldPrototype = old ? old->prototype() : nullptr;
    auto newPrototype = screen ? screen->prototype() : nullptr;
    // Instance membership changes only when the prototype differs. Moving between two screens of
    // one prototype keeps it.
    if (oldPrototype != newPrototype) {
        if (oldPrototype) oldPrototype->instances().removeObject(this);
        if (newPrototype) newPrototype->instances().addObject(self());
    }
    componentScreen_ = screen;
    // KVOOptionPrior makes the screen notify before each size change too, and SizeForwarder turns
    // that into the will-change.
    if (screen) screen->addObserver(sizeForwarder_, "size", KVOOptionPrior, nullptr);
    didChangeValueForKey("size");
    didChangeValueForKey("componentScreen");
}

// ---- Tree ---------------------------------------------------------------------------------------------------

void FMLayer::setSuperPicture(const std::shared_ptr<FMLayer>& parent) {
    // Stores a weak pointer and touches neither parent's list. The tree methods pair it with the
    // list change.
    Announce a(*this, "superPicture");
    superPicture_ = parent;
}

// Asks the parent, recursively. A layer with no parent answers null.
std::shared_ptr<FMScreen> FMLayer::screen() const {
    auto parent = superPicture();
    return parent ? parent->screen() : nullptr;
}

FMLayerPtr FMLayer::objectInSublayersAtIndex(size_t index) const {
    return index < sublayers_.size() ? sublayers_[index] : nullptr;
}

// A layer already here is reordered, with orderLayer clamping to 0..count-1. Any other layer is
// inserted at an index clamped to 0..count. Example: with 3 children, index 9 appends at 3.
void FMLayer::insertLayer(const FMLayerPtr& layer, int64_t index) {
    if (!layer) return;
    if (layer->superPicture().get() == this) {
        orderLayer(layer, index);
        return;
    }
    int64_t count = int64_t(sublayers_.size());
    insertObjectInSublayersAtIndex(layer, size_t(index < 0 ? 0 : (index > count ? count : index)));
}

void FMLayer::addSublayer(const FMLayerPtr& layer) { insertLayer(layer, int64_t(sublayers_.size())); }

// Returns null when the layer may be added. An empty string means a silent refusal because this
// layer cannot host sublayers, and any other string is a message to log.
const char* FMLayer::refusalToAdd(const FMLayer& layer) const {
    if (!canHostSubLayers()) return "";
    if (&layer == this) return "Trying to add picture to itself";
    // A layer may not become its own descendant: that would make the tree a cycle.
    for (auto p = superPicture(); p; p = p->superPicture())
        if (p.get() == &layer) return "Trying to add picture to its own descendant";
    if (treeMakesComponentContainItself(layer, screen())) return "Trying to add a component to itself";
    return nullptr;
}

bool FMLayer::canAddSublayer(const FMLayerPtr& layer) const { return layer && !refusalToAdd(*layer); }

// Order matters. The layer first leaves its old parent, which may be this layer and shift indices,
// then takes this layer as parent. The index is clamped to the current count only after that, and
// then the indexed insertion is announced.
void FMLayer::insertObjectInSublayersAtIndex(const FMLayerPtr& layer, size_t index) {
    if (!layer) return;
    if (const char* refusal = refusalToAdd(*layer)) {
        if (*refusal) logLine(refusal);
        return;
    }
    layer->removeFromSuperPicture();
    layer->setSuperPicture(self());
    if (index > sublayers_.size()) index = sublayers_.size();
    willChange(KVOChangeKind::Insertion, {index}, "sublayers");
    sublayers_.insert(sublayers_.begin() + ptrdiff_t(index), layer);
    // Called between the list change and did-change, so observers see correct cached places.
    placesMovedFrom(index);
    didChange(KVOChangeKind::Insertion, {index}, "sublayers");
}

void FMLayer::removeObjectFromSublayersAtIndex(size_t index) {
    if (index >= sublayers_.size()) return;
    // Held across the erase so the layer stays alive until its parent pointer is dealt with.
    FMLayerPtr layer = sublayers_[index];
    willChange(KVOChangeKind::Removal, {index}, "sublayers");
    sublayers_.erase(sublayers_.begin() + ptrdiff_t(index));
    placesMovedFrom(index);
    didChange(KVOChangeKind::Removal, {index}, "sublayers");
    // Keep the parent pointer in agreement with the list.
    if (layer->superPicture_.lock().get() == this) layer->setSuperPicture(nullptr);
}

// Also clears a parent pointer naming this layer when the layer is not in the list, removing a
// one-sided link.
void FMLayer::removeSublayer(const FMLayerPtr& layer) {
    if (!layer) return;
    int64_t index = orderOfPicture(layer);
    if (index != kFMNotFound) removeObjectFromSublayersAtIndex(size_t(index));
    if (layer->superPicture_.lock().get() == this) layer->setSuperPicture(nullptr);
}

void FMLayer::removeFromSuperPicture() {
    if (auto parent = superPicture()) parent->removeSublayer(self());
}

// Clamps the target into 0..count-1 and returns false if the layer is not a child or would not
// move. The move is announced as a plain change of sublayers, not as an indexed removal and
// insertion. Example: [A,B,C] moving A to 5 gives target 2 and [B,C,A].
bool FMLayer::orderLayer(const FMLayerPtr& layer, int64_t index) {
    int64_t current = orderOfPicture(layer);
    if (current == kFMNotFound || sublayers_.empty()) return false;
    int64_t last = int64_t(sublayers_.size()) - 1;
    int64_t target = index < 0 ? 0 : (index > last ? last : index);
    if (target == current) return false;
    willChangeValueForKey("sublayers");
    sublayers_.erase(sublayers_.begin() + current);
    sublayers_.insert(sublayers_.begin() + target, layer);
    // Every place from the lower of the two indices onward may have shifted.
    placesMovedFrom(size_t(std::min(current, target)));
    didChangeValueForKey("sublayers");
    return true;
}

// A move past either end clamps, so moveForward on the last child returns false.
bool FMLayer::shiftIndexOfPicture(const FMLayerPtr& layer, int64_t delta) {
    int64_t index = orderOfPicture(layer);
    if (index == kFMNotFound) return false;
    return orderLayer(layer, index + delta);
}

bool FMLayer::orderPictureForward(const FMLayerPtr& layer) { return shiftIndexOfPicture(layer, 1); }

void FMLayer::moveForward() {
    if (auto parent = superPicture()) parent->shiftIndexOfPicture(self(), 1);
}

void FMLayer::moveBackward() {
    if (auto parent = superPicture()) parent->shiftIndexOfPicture(self(), -1);
}

int64_t FMLayer::orderOfPicture(const FMLayerPtr& layer) const { return indexOfSublayer(layer.get()); }

// placesKnown_ counts the leading children whose place_ is correct. An append right after that run
// extends it, and any other change cuts it back to index. Example: with 3 known, an append at 3
// gives 4 known, while an insert at 1 leaves 1 known.
void FMLayer::placesMovedFrom(size_t index) {
    // An append keeps every place known (documents are read and built that way).
    if (index + 1 == sublayers_.size() && placesKnown_ == index) {
        sublayers_[index]->place_ = index;
        placesKnown_ = index + 1;
        return;
    }
    placesKnown_ = std::min(placesKnown_, index);
}

// The fast path trusts place_ only inside the known run and confirms it by identity, so a stale
// place_ from another parent fails. Otherwise the scan starts at placesKnown_ and numbers children
// as it goes. A miss leaves all places known, so the next miss scans nothing. Example: 5 children
// with 2 known, looking up child 3 numbers 2 and 3 and returns 3.
int64_t FMLayer::indexOfSublayer(const FMLayer* layer) const {
    if (!layer) return kFMNotFound;
    // A sublayer below the known places has its own place; any other (a sublayer a change moved, or a layer of
    // another parent) is looked for past them, numbering them on the way.
    const size_t place = layer->place_;
    if (place < placesKnown_ && place < sublayers_.size() && sublayers_[place].get() == layer) return int64_t(place);
    for (size_t i = placesKnown_; i < sublayers_.size(); ++i) {
        sublayers_[i]->place_ = i;
        placesKnown_ = i + 1;
        if (sublayers_[i].get() == layer) return int64_t(i);
    }
    return kFMNotFound;
}

// A root layer reports 0, the same as a first child.
int64_t FMLayer::indexInSuperlayer() const {
    auto parent = superPicture();
    return parent ? parent->indexOfSublayer(this) : 0;
}

// ---- Copying, style transfer, comparison --------------------------------------------------------------------

void FMLayer::takeExternalStyleFrom(const FMLayer& other) {
    setPosition(other.position());
    setAnchorPoint(other.anchorPoint());
    setScale(other.scale());
    setAngle(other.angle());
    setOpacity(other.opacity());
    setName(other.name());
}

// size comes from other.size(), which is the screen's size when other is an instance. text_ is
// copied with its own notices because setText neither fills absent text nor clears it. The
// playOnce, mediaPaused and mediaVolume fields are copied without notice.
void FMLayer::takeInternalStyleFrom(const FMLayer& other) {
    setMasksToBounds(other.masksToBounds());
    setSize(other.size());
    setBackgroundColor(other.backgroundColor());
    setBorderColor(other.borderColor());
    setImage(other.image());
    setRadius(other.radius());
    willChangeValueForKey("text");
    text_ = other.text();
    didChangeValueForKey("text");
    setFontFamily(other.fontFamily());
    setFontSize(other.fontSize());
    setTextAlignment(other.textAlignment());
    setBorderWidth(other.borderWidth());
    setShadowColor(other.shadowColor());
    setShadowOffset(other.shadowOffset());
    setShadowRadius(other.shadowRadius());
    playOnce_ = other.playOnce_;
    mediaPaused_ = other.mediaPaused_;
    mediaVolume_ = other.mediaVolume_;
    setForwardUnusedTouches(other.forwardUnusedTouches());
    setContentOffset(other.contentOffset());
    setMediaTime(other.mediaTime());
}

void FMLayer::takeStyleFrom(const FMLayer& other) {
    takeExternalStyleFrom(other);
    takeInternalStyleFrom(other);
}

// optionalProperties_ and animationInfo_ are replaced without notices. Each info is copied so the
// two layers share none, and null entries are dropped. lockAspectRatio is read through its getter,
// so a component-instance source passes true.
void FMLayer::takeBehaviorFrom(const FMLayer* other) {
    if (!other) return;
    optionalProperties_ = other->optionalProperties_;
    FMAnimationInfoMap infos;
    for (const auto& [id, info] : other->animationInfo_)
        if (info) infos[id] = info->copy();
    animationInfo_ = std::move(infos);
    setHidden(other->hidden());
    setLocked(other->locked());
    setContentOffset(other->contentOffset());
    setLockAspectRatio(other->lockAspectRatio());
    setHorizontalBehavior(other->horizontalBehavior());
    setVerticalBehavior(other->verticalBehavior());
    setMasksToBounds(other->masksToBounds());
    playOnce_ = other->playOnce_;
}

FMLayerPtr FMLayer::makeEmptyLayerOfSameClass() const { return std::make_shared<FMLayer>(); }

// Behaviour and external style come from this layer. An instance's copy takes internal style from
// the component screen and points at the same screen, without copying sublayers. A plain layer's
// copy takes its own internal style and deep copies of each sublayer.
FMLayerPtr FMLayer::copyWithZone() const {
    FMLayerPtr copy = makeEmptyLayerOfSameClass();
    copy->takeExternalStyleFrom(*this);
    copy->takeBehaviorFrom(this);
    if (auto cs = componentScreen()) {
        copy->takeInternalStyleFrom(*cs);
        copy->setComponentScreen(cs);
        if (auto proto = cs->prototype()) proto->instances().addObject(copy);
    } else {
        copy->takeInternalStyleFrom(*this);
        for (const auto& sub : sublayers_) copy->addSublayer(sub->copy());
    }
    return copy;
}

// Despite the name, the comparison is exact.
bool FMLayer::_isPositionApproximatelyEqualTo(CGPoint p) const { return position() == p; }

// Children are compared first, pairwise in order and recursively, then this layer's class, image,
// size, position, offset, name, shape, text, font, instance status and fill, all exactly. Anchor,
// border, shadow, alignment, flags, behaviours and media are not compared.
bool FMLayer::isApproximatlyEqualToLayerHierarchy(const FMLayer& other) const {
    if (&other == this) return true;
    if (sublayers_.size() != other.sublayers_.size()) return false;
    for (size_t i = 0; i < sublayers_.size(); ++i)
        if (!sublayers_[i]->isApproximatlyEqualToLayerHierarchy(*other.sublayers_[i])) return false;
    // The test is one-way: other must be of this layer's class or a subclass, so swapping the two
    // layers can change the result.
    if (!isKindOfClassOf(other)) return false;
    // Two absent images match. One absent image fails, and two present images are compared with
    // isEqual.
    if (other.image_) {
        if (!image_ || !image_->isEqual(*other.image_)) return false;
    } else if (image_) {
        return false;
    }
    if (size() != other.size()) return false;
    if (!_isPositionApproximatelyEqualTo(other.position())) return false;
    if (contentOffset() != other.contentOffset()) return false;
    if (!sameOptionalString(name_, other.name_)) return false;
    if (radius() != other.radius() || scale() != other.scale() || angle() != other.angle() ||
        opacity() != other.opacity() || masksToBounds() != other.masksToBounds())
        return false;
    if (!sameOptionalString(text_, other.text_)) return false;
    if (fontSize() != other.fontSize()) return false;
    if (!sameOptionalString(fontFamily_, other.fontFamily_)) return false;
    if (isComponentInstance() != other.isComponentInstance()) return false;
    return backgroundColor() == other.backgroundColor();
}

bool FMLayer::isKindOfClassOf(const FMLayer& other) const {
    // The other object is of this layer's class or of a subclass: its class chain names this class.
    const std::string mine = className();
    for (const auto& name : other.archiveClassChain())
        if (name == mine) return true;
    return false;
}

// ---- Access by property id ----------------------------------------------------------------------------------

double FMLayer::valueForProperty(int64_t propertyId) const {
    // Colours come back packed into a double and booleans as 1.0 or 0.0. Unknown ids log a line
    // and read 0.0.
    switch (propertyId) {
    case PropertyId::CenterX: return x();
    case PropertyId::CenterY: return y();
    case PropertyId::Angle: return angle();
    case PropertyId::Scale: return scale();
    case PropertyId::Width: return width();
    case PropertyId::Height: return height();
    case PropertyId::Opacity: return double(opacity());
    case PropertyId::FillColor: return packedValueFromFMColor(backgroundColor());
    case PropertyId::ScrollX: return contentOffset().x;
    case PropertyId::ScrollY: return contentOffset().y;
    case PropertyId::HorizontalBehavior: return double(horizontalBehavior());
    case PropertyId::MaskSublayers: return masksToBounds() ? 1.0 : 0.0;
    case PropertyId::VerticalBehavior: return double(verticalBehavior());
    case PropertyId::Radius: return double(radius());
    case PropertyId::FontSize: return fontSize();
    case PropertyId::StrokeWidth: return borderWidth();
    case PropertyId::StrokeColor: return packedValueFromFMColor(borderColor());
    case PropertyId::ShadowX: return shadowOffset().width;
    case PropertyId::ShadowY: return shadowOffset().height;
    case PropertyId::ShadowBlur: return shadowRadius();
    case PropertyId::ShadowColor: return packedValueFromFMColor(shadowColor());
    case PropertyId::AnchorX: return anchorPoint().x;
    case PropertyId::AnchorY: return anchorPoint().y;
    case PropertyId::MediaTime: return mediaTime();
    case PropertyId::MediaPaused: return mediaPaused() ? 1.0 : 0.0;
    case PropertyId::MediaVolume: return double(mediaVolume());
    default: break;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Unrecognized valueForType: %li", long(propertyId));
    logLine(line);
    return 0.0;
}

namespace {
// Rounded half away from zero, then clamped to the behaviour range 0..3.
int64_t behaviorFromValue(double v) {
    // Example: 1.5 gives 2, -0.4 gives 0, and 7 gives 3.
    double r = roundHalfAway(v);
    if (!(r > 0)) return 0;  // NaN too
    if (r > 3) return 3;
    return int64_t(r);
}
}  // namespace

// The inverse of valueForProperty, going through the setters so clamps and notices apply.
// MaskSublayers is true when |value| > 0.5, but MediaPaused only when value > 0.5, so -1 masks but
// does not pause. Ids not listed return silently; only the four unsupported ids below log.
void FMLayer::setValue(double value, int64_t propertyId) {
    switch (propertyId) {
    case PropertyId::CenterX: setX(value); return;
    case PropertyId::CenterY: setY(value); return;
    case PropertyId::Angle: setAngle(value); return;
    case PropertyId::Scale: setScale(value); return;
    case PropertyId::Width: setWidth(value); return;
    case PropertyId::Height: setHeight(value); return;
    case PropertyId::Opacity: setOpacity(float(value)); return;
    case PropertyId::FillColor: setBackgroundColor(FMColorFromPackedValue(value)); return;
    case PropertyId::ScrollX: setContentOffsetX(value); return;
    case PropertyId::ScrollY: setContentOffsetY(value); return;
    case PropertyId::HorizontalBehavior: setHorizontalBehavior(behaviorFromValue(value)); return;
    case PropertyId::MaskSublayers: setMasksToBounds(std::fabs(value) > 0.5); return;
    case PropertyId::VerticalBehavior: setVerticalBehavior(behaviorFromValue(value)); return;
    case PropertyId::Radius: setRadius(float(value)); return;
    case PropertyId::FontSize: setFontSize(value); return;
    case PropertyId::StrokeWidth: setBorderWidth(value); return;
    case PropertyId::StrokeColor: setBorderColor(FMColorFromPackedValue(value)); return;
    case PropertyId::ShadowX: setShadowOffsetX(value); return;
    case PropertyId::ShadowY: setShadowOffsetY(value); return;
    case PropertyId::ShadowBlur: setShadowRadius(value); return;
    case PropertyId::ShadowColor: setShadowColor(FMColorFromPackedValue(value)); return;
    case PropertyId::AnchorX: setAnchorPoint({value, anchorPoint().y}); return;
    case PropertyId::AnchorY: setAnchorPoint({anchorPoint().x, value}); return;
    case PropertyId::MediaTime: setMediaTime(value); return;
    case PropertyId::MediaPaused: setMediaPaused(value > 0.5); return;
    // Volume is clamped to 0..1 only on this path, since setMediaVolume stores any value. NaN
    // passes both tests.
    case PropertyId::MediaVolume: {
        float v = float(value);
        setMediaVolume(v < 0 ? 0.0f : (v > 1 ? 1.0f : v));
        return;
    }
    case PropertyId::None:
    case PropertyId::Media:
    case PropertyId::Text:
    case PropertyId::ComponentArtboard: {
        char line[64];
        std::snprintf(line, sizeof line, "Setting Unsupported property: %li", long(propertyId));
        logLine(line);
        return;
    }
    default: return;
    }
}

// These go through setShadowOffset, so an unchanged pair announces nothing. The content-offset
// versions always announce.
void FMLayer::setShadowOffsetX(double v) { setShadowOffset({v, shadowOffset().height}); }
void FMLayer::setShadowOffsetY(double v) { setShadowOffset({shadowOffset().width, v}); }
void FMLayer::setContentOffsetX(double v) { setContentOffset({v, contentOffset().y}); }
void FMLayer::setContentOffsetY(double v) { setContentOffset({contentOffset().x, v}); }

// ---- Observation --------------------------------------------------------------------------------------------

Value FMLayer::valueForKey(const std::string& key) const {
    // Geometry travels as dictionaries: points {"x", "y"}, sizes {"width", "height"}.
    if (key == "position") return pointValue(position());
    if (key == "x") return x();
    if (key == "y") return y();
    if (key == "anchorPoint") return pointValue(anchorPoint());
    if (key == "size") return sizeValue(size());
    if (key == "width") return width();
    if (key == "height") return height();
    if (key == "angle") return angle();
    if (key == "scale") return scale();
    if (key == "contentOffset") return pointValue(contentOffset());
    if (key == "opacity") return opacity();
    if (key == "radius") return radius();
    if (key == "borderWidth") return borderWidth();
    // Colours go out as int64_t here, whereas valueForProperty uses packedValueFromFMColor.
    if (key == "backgroundColor") return Value(int64_t(backgroundColor()));
    if (key == "borderColor") return Value(int64_t(borderColor()));
    if (key == "shadowColor") return Value(int64_t(shadowColor()));
    if (key == "shadowOffset") return sizeValue(shadowOffset());
    if (key == "shadowRadius") return shadowRadius();
    if (key == "text") return optionalString(text_);
    if (key == "fontFamily") return optionalString(fontFamily_);
    if (key == "fontSize") return fontSize();
    if (key == "textAlignment") return Value(textAlignment());
    if (key == "name") return optionalString(name_);
    if (key == "importID") return optionalString(importID_);
    if (key == "flatten_reason") return optionalString(flatten_reason_);
    if (key == "hidden") return hidden();
    if (key == "locked") return locked();
    if (key == "masksToBounds") return masksToBounds();
    if (key == "forwardUnusedTouches") return forwardUnusedTouches();
    if (key == "lockAspectRatio") return lockAspectRatio();
    if (key == "horizontalBehavior") return Value(horizontalBehavior());
    if (key == "verticalBehavior") return Value(verticalBehavior());
    // Absent objects read as an empty Value.
    if (key == "image") return image_ ? Value(image_) : Value();
    if (key == "mediaTime") return mediaTime();
    if (key == "playOnce") return playOnce();
    if (key == "mediaPaused") return mediaPaused();
    if (key == "mediaVolume") return mediaVolume();
    if (key == "componentScreen") {
        auto cs = componentScreen();
        return cs ? Value(cs) : Value();
    }
    if (key == "isComponentInstance") return isComponentInstance();
    if (key == "superPicture") {
        auto p = superPicture();
        return p ? Value(p) : Value();
    }
    if (key == "screen") {
        auto s = screen();
        return s ? Value(s) : Value();
    }
    // A new array of the current children is built on each read.
    if (key == "sublayers") {
        Value::Array list;
        list.reserve(sublayers_.size());
        for (const auto& l : sublayers_) list.push_back(Value(l));
        return Value(std::move(list));
    }
    // Exposes the raw frozen-property mask that isPropertyFrozen reads.
    if (key == "optionalProperties") return Value(int64_t(optionalProperties_));
    return Observable::valueForKey(key);
}

// width and height are read from size(), and x and y from position(). setSize and setPosition
// announce only their own key, so this list ties the derived keys to their sources.
std::vector<std::string> FMLayer::keyPathsForValuesAffectingKey(const std::string& key) const {
    if (key == "width" || key == "height") return {"size"};
    if (key == "x" || key == "y") return {"position"};
    return Observable::keyPathsForValuesAffectingKey(key);
}

}  // namespace fm
