#pragma once
// FMLayer: the node of every layer tree of a prototype. A rectangle with position, anchor, rotation and scale,
// fill, border, shadow, corner radius, optional text, optional image / video / audio, scroll and drag behaviours,
// a per-property animation setting, a frozen-property mask and an ordered list of sublayers. A layer whose
// component screen is set is a component instance: it shows that screen and takes its size and inner style
// from it. FMScreen (a screen, the root of a tree) derives from it.
//
// Objects live in std::shared_ptr made with std::make_shared; identity is the pointer. The parent pointer and the
// component screen are weak. Main thread only.
//
// Change notification (Observable): the keys position, anchorPoint, shadowOffset, shadowRadius, fontSize,
// fontFamily, textAlignment, backgroundColor, borderColor, shadowColor and componentScreen are announced only
// when the value really changes; every other setter announces its key on every call, same value included.
// "width"/"height" depend on "size", "x"/"y" on "position". Sublayer insertion and removal send indexed
// insertion / removal notices for "sublayers".
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/FMColor.h"
#include "model/PropertyIds.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Observable.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMLayer;
class FMScreen;
class FMPrototype;
class FMImage;
class FMAnimationInfo;

using FMLayerPtr = std::shared_ptr<FMLayer>;
using FMLayerList = std::vector<std::shared_ptr<FMLayer>>;
using FMIndexPath = std::vector<int64_t>;
using FMAnimationInfoMap = std::map<int64_t, std::shared_ptr<FMAnimationInfo>>;

// The index answered when something is not found (the platform's NSNotFound).
inline constexpr int64_t kFMNotFound = std::numeric_limits<int64_t>::max();

inline constexpr CGPoint kAnchorPointDefault{0.5, 0.5};

// Things that hold layers: FMLayer (its sublayers) and FMPrototype (its screens).
class FMLayerHost {
public:
    virtual ~FMLayerHost() = default;
    virtual void insertLayer(const FMLayerPtr& layer, int64_t index) = 0;
    virtual FMLayerList sublayers() const = 0;
    virtual size_t countOfSublayers() const = 0;
};

class FMLayer : public Observable, public Coding, public FMLayerHost {
public:
    FMLayer();
    ~FMLayer() override;

    // `initWithName:`: init, then setName.
    void initWithName(const std::string& name);
    // A text layer: named "Text", text "Type Something", Helvetica 17, opaque black text colour.
    static FMLayerPtr textLayer();
    // A layer showing the image, named after the file it was made from (see the implementation for the rules):
    // `fileURL` when given, else the image's originalURL. Pass the file the asset was made from: imageWithURL
    // answers an equal asset already loaded from another file, whose originalURL names that other file.
    static FMLayerPtr layerWithImage(const std::shared_ptr<FMImage>& image, const std::string& fileURL = {});

    std::string className() const override { return "FMLayer"; }
    std::string description() const override;

    // ---- Geometry ------------------------------------------------------------------------------------------
    CGPoint position() const { return position_; }
    void setPosition(CGPoint p);
    double x() const { return position().x; }
    double y() const { return position().y; }
    void setX(double x);
    void setY(double y);
    CGPoint anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(CGPoint p);
    // The component screen's size while an instance, else the layer's own size.
    CGSize size() const;
    // Each dimension not greater than 0 (NaN included) becomes 0. Writes the own size even for an instance.
    void setSize(CGSize s);
    double width() const { return size().width; }
    double height() const { return size().height; }
    void setWidth(double w);
    void setHeight(double h);
    virtual double angle() const { return angle_; }
    virtual void setAngle(double degrees);
    virtual double scale() const { return scale_; }
    void setScale(double s);  // at least 0.001
    CGPoint contentOffset() const { return contentOffset_; }
    void setContentOffset(CGPoint p);
    CGRect bounds() const;

    // ---- Style ---------------------------------------------------------------------------------------------
    virtual float opacity() const { return opacity_; }
    virtual void setOpacity(float o);  // clamped to 0..1
    virtual float radius() const { return radius_; }
    void setRadius(float r);  // negative becomes 0
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w);  // negative becomes 0
    FMColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(FMColor c);
    FMColor borderColor() const { return borderColor_; }
    void setBorderColor(FMColor c);
    FMColor shadowColor() const { return shadowColor_; }
    void setShadowColor(FMColor c);
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize s);
    double shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(double r);
    bool hasVisibleBorder() const;
    virtual bool hasVisibleShadow() const;

    // ---- Text ----------------------------------------------------------------------------------------------
    // Non-nil text makes a text layer (which cannot host sublayers).
    const std::optional<std::string>& text() const { return text_; }
    // Stored only when both the new and the current text are non-nil.
    void setText(const std::optional<std::string>& text);
    // Stores any value, nil included, without notification (the simulator's use only).
    void _FMSimulatorOnly_setText(const std::optional<std::string>& text);
    const std::optional<std::string>& fontFamily() const { return fontFamily_; }
    void setFontFamily(const std::optional<std::string>& family);
    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    int64_t textAlignment() const { return textAlignment_; }
    void setTextAlignment(int64_t alignment);

    // ---- Identity ------------------------------------------------------------------------------------------
    const std::optional<std::string>& name() const { return name_; }
    // Ignored when the new name is nil or empty.
    void setName(const std::optional<std::string>& name);
    const std::optional<std::string>& importID() const { return importID_; }
    void setImportID(const std::optional<std::string>& importID);
    const std::optional<std::string>& flatten_reason() const { return flatten_reason_; }
    void setFlatten_reason(const std::optional<std::string>& reason);

    // ---- Flags ---------------------------------------------------------------------------------------------
    bool hidden() const { return hidden_; }
    void setHidden(bool v);
    bool locked() const { return locked_; }
    void setLocked(bool v);
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool v);
    bool forwardUnusedTouches() const { return forwardUnusedTouches_; }
    void setForwardUnusedTouches(bool v);
    // YES for every instance, else the flag.
    bool lockAspectRatio() const;
    void setLockAspectRatio(bool v);

    // ---- Behaviours ----------------------------------------------------------------------------------------
    virtual int64_t horizontalBehavior() const { return horizontalBehavior_; }
    void setHorizontalBehavior(int64_t b);
    virtual int64_t verticalBehavior() const { return verticalBehavior_; }
    void setVerticalBehavior(int64_t b);
    // Either behaviour is Drag.
    bool draggable() const;

    // ---- Media ---------------------------------------------------------------------------------------------
    const std::shared_ptr<FMImage>& image() const { return image_; }
    void setImage(const std::shared_ptr<FMImage>& image);
    double mediaTime() const { return mediaTime_; }
    void setMediaTime(double t);
    bool playOnce() const { return playOnce_; }
    void setPlayOnce(bool v);
    bool mediaPaused() const { return mediaPaused_; }
    void setMediaPaused(bool v);
    float mediaVolume() const { return mediaVolume_; }
    void setMediaVolume(float v);  // stored as given

    // ---- Frozen properties and animation settings ---------------------------------------------------------
    uint64_t optionalProperties() const { return optionalProperties_; }
    bool isPropertyFrozen(int64_t propertyId) const;
    // `setProperty:frozen:`.
    void setProperty(int64_t propertyId, bool frozen);
    const FMAnimationInfoMap& animationInfo() const { return animationInfo_; }
    // A null info removes the entry.
    void setAnimationInfo(const std::shared_ptr<FMAnimationInfo>& info, int64_t propertyId);
    // The stored info, or a new (unstored) one: Default curve, delay 0, duration 0.3.
    std::shared_ptr<FMAnimationInfo> animationInfoForProperty(int64_t propertyId) const;

    // ---- Component instances -------------------------------------------------------------------------------
    virtual std::shared_ptr<FMScreen> componentScreen() const { return componentScreen_.lock(); }
    // Registers the layer in the component's `instances`, follows the screen's "size" as its own "size".
    virtual void setComponentScreen(const std::shared_ptr<FMScreen>& screen);
    bool isComponentInstance() const { return componentScreen() != nullptr; }

    // ---- Tree ----------------------------------------------------------------------------------------------
    std::shared_ptr<FMLayer> superPicture() const { return superPicture_.lock(); }
    void setSuperPicture(const std::shared_ptr<FMLayer>& parent);  // plain store (no list change)
    // The screen that holds the layer (FMScreen answers itself); null above a root that is not a screen.
    virtual std::shared_ptr<FMScreen> screen() const;
    bool canHostSubLayers() const { return !text_.has_value(); }

    // FMLayerHost
    FMLayerList sublayers() const override { return sublayers_; }
    // The sublayers without a copy, for reading only (a change of the list invalidates the reference).
    const FMLayerList& sublayerList() const { return sublayers_; }
    size_t countOfSublayers() const override { return sublayers_.size(); }
    // When the layer's parent is already this layer: orderLayer; else insert with the index clamped.
    void insertLayer(const FMLayerPtr& layer, int64_t index) override;

    FMLayerPtr objectInSublayersAtIndex(size_t index) const;
    // Whether the layer may be inserted under this one: this layer can host sublayers, the layer is neither this
    // layer nor one of its ancestors, and no component would come to contain itself (the layer's tree shows no
    // instance of the component this layer is in, however deeply nested; see canInsertLayers).
    bool canAddSublayer(const FMLayerPtr& layer) const;
    // The indexed accessors (observers of "sublayers" get insertion / removal notices). Inserting a layer that
    // canAddSublayer refuses changes nothing (and logs why).
    void insertObjectInSublayersAtIndex(const FMLayerPtr& layer, size_t index);
    void removeObjectFromSublayersAtIndex(size_t index);
    void addSublayer(const FMLayerPtr& layer);
    void removeSublayer(const FMLayerPtr& layer);
    void removeFromSuperPicture();
    bool orderLayer(const FMLayerPtr& layer, int64_t index);
    bool shiftIndexOfPicture(const FMLayerPtr& layer, int64_t delta);
    bool orderPictureForward(const FMLayerPtr& layer);
    void moveForward();
    void moveBackward();
    // Index by identity, kFMNotFound when absent. Constant time as a rule: each sublayer keeps its place, and
    // the places from the first one a change moved on are found again as far as a question needs.
    int64_t orderOfPicture(const FMLayerPtr& layer) const;
    int64_t indexInSuperlayer() const;

    // ---- Copying, style transfer, comparison --------------------------------------------------------------
    void takeExternalStyleFrom(const FMLayer& other);
    void takeInternalStyleFrom(const FMLayer& other);
    void takeStyleFrom(const FMLayer& other);
    void takeBehaviorFrom(const FMLayer* other);
    // A deep copy of the same class (instances copy no sublayers). importID and flatten_reason are not copied.
    virtual FMLayerPtr copyWithZone() const;
    FMLayerPtr copy() const { return copyWithZone(); }
    virtual bool isApproximatlyEqualToLayerHierarchy(const FMLayer& other) const;
    virtual bool _isPositionApproximatelyEqualTo(CGPoint p) const;

    // ---- Access by property id ----------------------------------------------------------------------------
    // Colours are returned packed (see FMColor.h). Unknown ids log and read 0.
    double valueForProperty(int64_t propertyId) const;
    // `setValue:forType:`: writes through the public setters (clamps and notices apply).
    void setValue(double value, int64_t propertyId);
    double shadowOffsetX() const { return shadowOffset_.width; }
    double shadowOffsetY() const { return shadowOffset_.height; }
    double contentOffsetX() const { return contentOffset_.x; }
    double contentOffsetY() const { return contentOffset_.y; }
    void setShadowOffsetX(double v);
    void setShadowOffsetY(double v);
    void setContentOffsetX(double v);
    void setContentOffsetY(double v);

    // ---- Transforms, conversions, hit testing -------------------------------------------------------------
    CGAffineTransform toSuperPictureTransform() const;
    CGAffineTransform toSuperPictureTransformWithoutContentOffset() const;
    CGAffineTransform fromSuperPictureTransform() const;
    // Bounding box of `bounds` in another layer's content space (null: world).
    CGRect extentsInLayer(const FMLayer* other) const;
    CGRect extents() const { return extentsInLayer(nullptr); }
    CGRect extentsInSuperLayer() const;
    // The point (in `picture`'s content space, null: world) lies in the rounded bounds.
    bool containsPoint(CGPoint point, const FMLayer* picture) const;
    double visibleRadius() const;
    CGPoint positionForLocation(CGPoint location, CGPoint anchor, bool pixelAlign) const;
    // `positionAnchor:at:pixelAlign:`.
    void positionAnchor(CGPoint anchor, CGPoint at, bool pixelAlign);
    CGPoint convertNormalizedPosition(CGPoint p, const FMLayer* toPicture) const;
    CGPoint convertNormalizedPositionToParent(CGPoint p) const;
    CGPoint positionInWorld() const;
    CGPoint positionInScreen() const;
    double angleInWorld() const;
    void setAngleInWorld(double degrees);
    double superScaleInWorld() const;
    double scaleInWorld() const;
    void setScaleInWorld(double s);
    void setParentMaintainingWorldPosition(const FMLayerPtr& newParent);
    FMLayerPtr parentRepresentingAScreen() const;

    // ---- Index paths ---------------------------------------------------------------------------------------
    // Root: [trunc(x) + 1]; else the parent's path followed by the index among its sublayers.
    FMIndexPath indexPath() const;
    // Descends by the elements after the first; an element out of range gives null. An empty path (nil) gives
    // null, a path of one element this layer.
    FMLayerPtr layerAtIndexPath(const FMIndexPath& path) const;
    // -1 ascending, 0 same, 1 descending (an ancestor compares descending to its descendants).
    int depthCompare(const FMLayer& other) const;

    // ---- Observation ---------------------------------------------------------------------------------------
    Value valueForKey(const std::string& key) const override;
    std::vector<std::string> keyPathsForValuesAffectingKey(const std::string& key) const override;

    // ---- Revisions -----------------------------------------------------------------------------------------
    // A stamp taken when the layer was made and again at every change announced by it or by any layer of its
    // sublayers' trees (not by a component screen it shows). Stamps are unique process-wide and only grow, so
    // something derived from a tree can tell whether the tree changed since. Decoding announces nothing.
    uint64_t subtreeRevision() const { return revision_; }
    // The newest stamp given so far: nothing announced a change since a moment when this was the same.
    static uint64_t latestRevision();

    // ---- Archiving -----------------------------------------------------------------------------------------
    std::vector<std::string> archiveClassChain() const override { return {"FMLayer", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

    // The shared pointer of this layer (null when it is not owned by a shared_ptr).
    FMLayerPtr self() const;

protected:
    void changeAnnounced() override;
    // A new empty layer of the receiver's class (FMScreen returns an FMScreen); used by copyWithZone.
    virtual FMLayerPtr makeEmptyLayerOfSameClass() const;
    // Decoding of the FMLayer keys into this object (FMScreen calls it from its own initWithCoder).
    bool decodeLayerFields(KeyedUnarchiver& coder);

    // Fields, with their defaults.
    FMLayerList sublayers_;
    // The places of the sublayers: every sublayer below `placesKnown_` has its index in `place_`.
    mutable size_t placesKnown_ = 0;
    mutable size_t place_ = 0;
    FMAnimationInfoMap animationInfo_;
    std::weak_ptr<FMScreen> componentScreen_;
    uint64_t optionalProperties_ = 0;
    bool hidden_ = false;
    bool locked_ = false;
    bool masksToBounds_ = false;
    bool forwardUnusedTouches_ = true;
    bool lockAspectRatio_ = false;
    bool playOnce_ = false;
    bool mediaPaused_ = false;
    FMColor shadowColor_ = 0;
    FMColor backgroundColor_ = 0;
    FMColor borderColor_ = 0;
    CGSize size_{44, 44};
    CGSize shadowOffset_{0, 2};
    double shadowRadius_ = 4;
    std::optional<std::string> name_ = std::string("Layer");
    std::optional<std::string> text_;
    float opacity_ = 1;
    float radius_ = 0;
    float mediaVolume_ = 1;
    std::optional<std::string> importID_;
    std::weak_ptr<FMLayer> superPicture_;
    double scale_ = 1;
    double angle_ = 0;
    std::shared_ptr<FMImage> image_;
    double mediaTime_ = 0;
    double borderWidth_ = 0;
    std::optional<std::string> fontFamily_;
    double fontSize_ = 0;
    int64_t textAlignment_ = 0;
    int64_t verticalBehavior_ = 0;
    int64_t horizontalBehavior_ = 0;
    std::optional<std::string> flatten_reason_;
    CGPoint position_{22, 22};
    CGPoint contentOffset_{0, 0};
    CGPoint anchorPoint_ = kAnchorPointDefault;
    uint64_t revision_;

private:
    // Why canAddSublayer refuses the layer (a log line; empty for "cannot host sublayers"), or null.
    const char* refusalToAdd(const FMLayer& layer) const;
    // The other layer is of this layer's class or of a subclass.
    bool isKindOfClassOf(const FMLayer& other) const;
    int64_t indexOfSublayer(const FMLayer* layer) const;
    // The list changed at `index`: the places from there on are no longer known.
    void placesMovedFrom(size_t index);
    class SizeForwarder;
    std::shared_ptr<SizeForwarder> sizeForwarder_;  // follows the component screen's "size"
};

// ---- Tree walks -----------------------------------------------------------------------------------------------

// The directive a walk's callback sets for the layer it was given.
namespace LayerTreeDirective {
inline constexpr int64_t Descend = 0;               // into the sublayers (the value on entry)
inline constexpr int64_t DescendIntoComponent = 1;  // into the component's screens for an instance
inline constexpr int64_t SkipChildren = 2;          // not below this layer
inline constexpr int64_t Stop = 3;                  // end the whole walk
}  // namespace LayerTreeDirective

using LayerTreeVisitor = std::function<void(const FMLayerPtr& layer, int64_t* directive)>;

// Depth first, pre-order, over a copy of each list. Returns NO as soon as a visitor sets Stop, else YES.
bool enumerateLayerTrees(const FMLayerList& layers, const LayerTreeVisitor& block);
// Calls the block only for component instances; a directive left at 0 becomes 1 (descend into the component).
bool enumerateComponentsInTrees(const FMLayerList& layers, const LayerTreeVisitor& block);
// The non-null screen of each layer, in order of first appearance, without repeats.
std::vector<std::shared_ptr<FMScreen>> screensOfLayers(const FMLayerList& layers);

// ---- Nesting depth ----------------------------------------------------------------------------------------------
// Walks over a layer tree (converting and drawing it, playing it, saving it, its thumbnail, its viewer binary)
// recurse once a level of nesting, on whatever thread runs them: the main thread and the dispatch queues' workers,
// whose stacks the system's stack limit sizes. What a document brings in is held to what the smallest of those
// stacks holds in the deepest of these walks.

// How deeply the trees nest, component instances followed into their component screens (as the walks that draw
// and play them do): a layer without sublayers is 1 deep, any other one deeper than its deepest sublayer, and an
// instance one deeper than its component screen. A component screen met again inside itself adds nothing.
size_t layerTreeDepth(const FMLayerList& layers);

// The stack one level of the deepest of these walks takes, measured (tests/document/deep_document_test.cpp), with
// room to spare; several times more in sanitizer builds.
size_t layerWalkStackPerLevel();
// The stack left for what runs below a walk (the event loop and its nested loops, the caller's frames).
inline constexpr size_t kLayerWalkStackReserve = size_t(256) << 10;
// The most any stack admits: what keyed archives hold (two of their levels a layer, kKeyedArchiveMaxDepth).
inline constexpr size_t kMostLayerDepth = 2400;
// The least admitted however small the stack, so that ordinary documents always open.
inline constexpr size_t kLeastLayerDepth = 64;
// The nesting a document may have on a stack of `stackBytes`: what that stack holds, between the least and the
// most of the limits.
size_t admittedLayerDepthForStack(size_t stackBytes);
// The nesting a document may have in this process: on the smallest of its thread stacks (smallestThreadStackSize).
size_t admittedLayerDepth();
// Why a document (or what an edit would make of it) is refused for nesting deeper than `admitted`: "Its layers are
// nested more than N levels deep." (localized), the one text of reading, converting and editing.
std::string layersNestedTooDeeplyReason(size_t admitted);
// What the user can do about a document `depth` levels deep that this process refuses: a larger stack limit where
// one would admit it (up to kMostLayerDepth), else nothing helps.
std::string layersNestedTooDeeplyHint(size_t depth);
// How deep the layer lies in the document of `base` (its screens and components; may be null): the levels from a
// screen down to it, the screen being level 1, on the deepest path, through the instances (in the document) that
// show the component screen it lies in. So trees `h` levels deep put into the layer make the document at least
// level + h deep. A layer outside the document counts from the top of its own tree (level 1).
size_t layerLevelInDocument(const FMLayer& layer, const FMPrototype* base);
// Whether the layer lies in a screen of the document of `base` (its own screens or its components'), not in a tree
// taken out of it (kept for undo).
bool layerIsInDocument(const FMLayer& layer, const FMPrototype* base);
// depthCompare of the layers with these index paths.
int compareIndexPaths(const FMIndexPath& a, const FMIndexPath& b);
// The screens of the layers plus, through component instances (recursively), the screens showing them.
std::unordered_set<std::shared_ptr<FMScreen>> screensAffectedByLayers(const FMLayerList& layers);
// The zero rect for an empty list, else the union of the layers' extents.
CGRect extentsForLayers(const FMLayerList& layers);
// The last (topmost) layer of the list whose extents contain the world point, or null.
FMLayerPtr layerAtLocation(const FMLayerList& layers, CGPoint point);

// ---- Transforms between layer spaces (null = world) -----------------------------------------------------------
CGAffineTransform toWorldTransform(const FMLayer* layer);
CGAffineTransform fromWorldTransform(const FMLayer* layer);
CGAffineTransform transformFromSrcToDst(const FMLayer* src, const FMLayer* dst);
CGPoint FMconvertPoint(const FMLayer* from, const FMLayer* to, CGPoint point);
CGRect convertRect(const FMLayer* from, const FMLayer* to, CGRect rect);

// ---- Components inside components (see also canInsertLayers, FMPrototype.h) --------------------------------------
// The component a screen belongs to is its prototype, or the screen itself when it belongs to none. A null
// destination (a tree on no screen) is never refused.
// Whether an instance of `componentScreen` on `destination` would make a component contain itself.
bool instanceMakesComponentContainItself(const std::shared_ptr<FMScreen>& componentScreen,
                                         const std::shared_ptr<FMScreen>& destination);
// Whether the layer tree put on `destination` would: some instance in it (the layer itself included) shows the
// component of `destination`, directly or through other components. A tree already on a screen of that
// component is only moving within it and is not checked.
bool treeMakesComponentContainItself(const FMLayer& tree, const std::shared_ptr<FMScreen>& destination);
// Whether adding the screen to the prototype `destination` would (moving a screen between components changes what
// every instance of it shows).
bool screenMakesComponentContainItself(const std::shared_ptr<FMScreen>& screen,
                                       const std::shared_ptr<FMPrototype>& destination);

// The read error of a document whose layers form a cycle (a layer that is its own ancestor, or a layer listed
// under two parents): domain "com.tarnwick.fablemark.error", code -1.
Error layerCycleError();

// Registers FMLayer, FMAnimationInfo and FMAnimationCurve with the keyed unarchiver (once).
void registerLayerArchiveClasses();

}  // namespace fm
