// The keyed-archive form of a layer in the fmd document.
#include <cfloat>
#include <cmath>
#include <unordered_set>

#include "model/ColorCoding.h"
#include "model/FMAnimationInfo.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/GeometryCoding.h"

namespace fm {

namespace {

// Class-name sets handed to the unarchiver's restricted decodes, so each key below is only read as
// an object of the listed classes.
const std::set<std::string> kStringClasses{"NSString", "NSMutableString"};
const std::set<std::string> kLayerClasses{"FMLayer"};
const std::set<std::string> kNumberClasses{"NSNumber"};
const std::set<std::string> kAnimationInfoClasses{"FMAnimationInfo"};

// Gives nullopt both when the key is absent and when the stored object is not a string, such as
// $null, so a caller cannot tell those two cases apart.
std::optional<std::string> decodeOptionalString(KeyedUnarchiver& coder, const std::string& key) {
    Value v = coder.decodeObjectOfClasses(key, kStringClasses);
    if (v.isString()) return v.asString();
    return std::nullopt;
}

// A nil string is written as the platform writes nil: the key refers to $null.
void encodeOptionalString(KeyedArchiver& coder, const std::optional<std::string>& s, const std::string& key) {
    coder.encodeObject(s ? Value(*s) : Value(), key);
}

}  // namespace

// Built when a decoded sublayer list would make the layer tree cyclic or give a child a second
// parent; the code is -1 and the texts are localized.
Error layerCycleError() {
    return Error(errors::kFablemarkDomain, -1, localized("File Cannot be read"),
                 localized("File has a layer that is its own ancestor or has two parents"),
                 localized("The file is corrupt."));
}

// Hidden, locked, opacity, scale, media settings, border width, maskToBounds and lockAspect are
// written only when they differ from their defaults, and decodeLayerFields restores those same
// defaults when a key is absent, so any change to a default must be made on both sides.
void FMLayer::encodeWithCoder(KeyedArchiver& coder) const {
    if (hidden()) coder.encodeBool(true, "hidden");
    if (locked()) coder.encodeBool(true, "locked");
    // FLT_MIN is tiny, so any opacity other than exactly 1.0 is written; for example 0.5 is
    // written and 1.0 is skipped.
    if (std::fabs(opacity() - 1.0f) > FLT_MIN) coder.encodeFloat(opacity(), "opacity");
    if (std::fabs(scale() - 1.0) > DBL_MIN) coder.encodeDouble(scale(), "scale");
    encodeCGPoint(coder, position(), "position");
    coder.encodeDouble(angle(), "angle");
    // The mask's bit pattern is stored as a signed int64 and cast back to uint64_t on decode, so
    // the top bit survives the round trip.
    coder.encodeInt64(int64_t(optionalProperties_), "optionalsMask");
    if (!animationInfo_.empty()) {
        Value::Dictionary infos;
        for (const auto& [id, info] : animationInfo_)
            if (info) infos.set(Value(id), Value(info));
        coder.encodeObject(Value(std::move(infos)), "animationInfo");
    }
    encodeCGPoint(coder, anchorPoint(), "anchorPoint");
    encodeOptionalString(coder, name_, "name");
    encodeOptionalString(coder, importID_, "importID");
    // Always writes version 2; on decode only version 0 triggers the copy of the Width animation
    // setting to Height.
    coder.encodeInteger(2, "FMLayerVersion");
    coder.encodeInteger(horizontalBehavior(), "horizontalBehavior");
    coder.encodeInteger(verticalBehavior(), "verticalBehavior");
    coder.encodeBool(forwardUnusedTouches(), "forwardUnusedTouches");

    // A component instance stores only a conditional reference to its screen and returns before
    // content, text, media, border, shadow and size are written; decode rebuilds its inner style
    // from that screen instead.
    if (auto cs = componentScreen()) {
        coder.encodeConditionalObject(cs, "prototypeLayer");
        return;
    }
    if (!sublayers_.empty()) {
        Value::Array list;
        list.reserve(sublayers_.size());
        for (const auto& l : sublayers_) list.push_back(Value(l));
        coder.encodeObject(Value(std::move(list)), "subPictures");
    }
    if (text_) {
        coder.encodeObject(Value(*text_), "text");
        coder.encodeDouble(fontSize(), "fontSize");
        encodeOptionalString(coder, fontFamily_, "fontFamily");
        coder.encodeInteger(textAlignment(), "textAlignment");
    }
    // Media keys exist only for video or audio images; decode reads them under the same condition
    // and otherwise leaves the media fields as they were.
    if (image_ && image_->isVideoOrAudio()) {
        if (playOnce_) coder.encodeBool(true, "playOnce");
        if (mediaVolume_ < 1) coder.encodeFloat(mediaVolume_, "mediaVolume");
        if (mediaTime_ > 0) coder.encodeDouble(mediaTime_, "mediaTime");
        if (mediaPaused_) coder.encodeBool(true, "mediaPaused");
    }
    if (borderWidth() > 0) coder.encodeDouble(borderWidth(), "borderWidth");
    encodeFMColorWithCGColorCompatibleFormat(coder, borderColor(), "borderColor");
    encodeFMColorWithCGColorCompatibleFormat(coder, shadowColor(), "shadowColor");
    encodeCGSize(coder, shadowOffset(), "shadowOffset");
    coder.encodeDouble(shadowRadius(), "shadowRadius");
    encodeCGPoint(coder, contentOffset(), "contentOffset");
    encodeFMColorWithCGColorCompatibleFormat(coder, backgroundColor(), "backgroundColor");
    coder.encodeDouble(double(radius()), "radius");
    // With no image the key is written as nil, so it is still present in the archive.
    coder.encodeObject(image_ ? Value(image_) : Value(), "image");
    encodeCGSize(coder, size_, "size");
    if (masksToBounds_) coder.encodeBool(true, "maskToBounds");
    if (lockAspectRatio_) coder.encodeBool(true, "lockAspect");
}

// Decoding is delegated so the same field restoration can be reached without going through the
// coder entry point.
bool FMLayer::initWithCoder(KeyedUnarchiver& coder) { return decodeLayerFields(coder); }

bool FMLayer::decodeLayerFields(KeyedUnarchiver& coder) {
    // Format version of the layer keys.
    const int64_t version = coder.decodeInteger("FMLayerVersion");
    // The aspect-ratio lock, kept as it is when the key is absent.
    if (coder.containsValueForKey("lockAspect")) lockAspectRatio_ = coder.decodeBool("lockAspect");
    // Stored as decoded: a missing name stays nil.
    name_ = decodeOptionalString(coder, "name");
    // As with the name, a missing or non-string importID becomes nullopt.
    importID_ = decodeOptionalString(coder, "importID");
    // Animation settings by property id.
    animationInfo_.clear();
    // Keys are read as numbers and turned into property ids with asInteger; the map is cleared
    // first so a repeated decode does not keep stale entries.
    const Value infos = coder.decodeDictionaryWithKeysOfClasses("animationInfo", kNumberClasses, kAnimationInfoClasses);
    for (const auto& [key, value] : infos.asDictionary())
        animationInfo_[key.asInteger()] = value.objectAs<FMAnimationInfo>();
    // Clipping to the bounds.
    masksToBounds_ = coder.decodeBool("maskToBounds");

    // Component screen; older archives stored a layer there, whose component screen chain leads to it.
    std::shared_ptr<FMScreen> componentScreen;
    // Only this key decides component membership; when it is absent, any component screen the
    // layer already had is kept by the check below.
    if (coder.containsValueForKey("prototypeLayer")) {
        Value stored = coder.decodeObjectOfClasses("prototypeLayer", {"FMScreen", "FMLayer"});
        if (auto screen = stored.objectAs<FMScreen>()) {
            componentScreen = screen;
        } else if (auto layer = stored.objectAs<FMLayer>()) {
            // The walk follows componentScreen links from the stored layer and stops at the first
            // layer seen twice, so a looping chain ends instead of spinning. For example, A to B
            // to screen S yields S, while A to B and back to A stops at B.
            std::unordered_set<const FMLayer*> visited{layer.get()};
            FMLayerPtr reached = layer;
            while (auto next = reached->componentScreen()) {
                if (!visited.insert(next.get()).second) break;
                reached = next;
            }
            // If the end of the chain is not an FMScreen, the cast yields null and no component
            // screen is set.
            componentScreen = std::dynamic_pointer_cast<FMScreen>(reached);
        }
    }
    if (componentScreen) setComponentScreen(componentScreen);

    if (auto cs = this->componentScreen()) {
        // An instance takes its inner style from the component's screen.
        if (auto proto = cs->prototype()) proto->instances().addObject(self());
        takeInternalStyleFrom(*cs);
    } else {
        // Content, sublayers, text, shadow, size, fill, border.
        Value image = coder.decodeObjectOfClasses("image", {"FMImage"});
        image_ = image.objectAs<FMImage>();
        if (image_ && image_->isVideoOrAudio()) {
            if (coder.containsValueForKey("mediaVolume")) {
                float v = coder.decodeFloat("mediaVolume");
                // Clamps to the range 0 to 1 and maps NaN to 1: -0.2 becomes 0, 1.5 becomes 1, and
                // 0.3 stays 0.3.
                mediaVolume_ = std::isnan(v) ? 1.0f : (v < 0 ? 0.0f : (v > 1 ? 1.0f : v));
            } else {
                mediaVolume_ = 1;
            }
            // Absent reads as 0, matching the encoder, which omits any time that is not above 0.
            mediaTime_ = coder.containsValueForKey("mediaTime") ? coder.decodeDouble("mediaTime") : 0;
            mediaPaused_ = coder.decodeBool("mediaPaused");
            playOnce_ = coder.decodeBool("playOnce");
        }

        // Both the list and placesKnown_ are reset, so a re-decode does not add to an earlier
        // list.
        sublayers_.clear();
        placesKnown_ = 0;
        if (coder.containsValueForKey("subPictures")) {
            Value list = coder.decodeArrayOfObjectsOfClasses("subPictures", kLayerClasses);
            // Stops at once if the array decode itself reported an error, before any child is
            // linked.
            if (coder.error()) return false;
            FMLayerPtr me = self();
            for (const auto& item : list.asArray()) {
                auto child = item.objectAs<FMLayer>();
                if (!child) continue;
                // A document whose layers form a cycle, or share a child, is refused here rather than
                // recursing forever in a later walk.
                bool bad = child.get() == this || !child->superPicture_.expired();
                for (auto p = superPicture_.lock(); p && !bad; p = p->superPicture_.lock())
                    if (p == child) bad = true;
                if (bad) {
                    coder.failWithError(layerCycleError());
                    return false;
                }
                // The parent link is weak, while sublayers_ holds the owning reference, so parent
                // and child do not keep each other alive.
                child->superPicture_ = me;
                sublayers_.push_back(child);
            }
        }

        text_ = decodeOptionalString(coder, "text");
        if (text_) {
            double fontSize = coder.containsValueForKey("fontSize") ? coder.decodeDouble("fontSize") : 0;
            // Any size below 0.01, including an absent key read as 0, becomes 17; for example
            // 0.005 becomes 17 and 12 stays 12.
            fontSize_ = fontSize >= 0.01 ? fontSize : 17;
            fontFamily_ = decodeOptionalString(coder, "fontFamily");
            if (!fontFamily_) fontFamily_ = std::string("Helvetica");
            textAlignment_ = coder.decodeInteger("textAlignment");
        }
        setShadowColor(decodeFMColorFromCGColorCompatibleFormatForKey(coder, "shadowColor", 0));
        // The keys ending in 2 take precedence over the plain keys whenever they are present.
        shadowOffset_ = coder.containsValueForKey("shadowOffset2") ? decodeCGSizeForKey(coder, "shadowOffset2")
                                                                   : decodeCGSizeForKey(coder, "shadowOffset");
        shadowRadius_ = coder.containsValueForKey("shadowRadius2") ? coder.decodeDouble("shadowRadius2")
                                                                   : coder.decodeDouble("shadowRadius");
        size_ = decodeCGSizeForKey(coder, "size");
        backgroundColor_ = decodeFMColorFromCGColorCompatibleFormatForKey(coder, "backgroundColor", 0);
        borderWidth_ = coder.decodeDouble("borderWidth");
        // Shadow and background colours default to 0 when absent, while the border colour falls
        // back to its own different default.
        borderColor_ = decodeFMColorFromCGColorCompatibleFormatForKey(coder, "borderColor", 0xFF000000u);
        contentOffset_ = decodeCGPointForKey(coder, "contentOffset");
        radius_ = float(coder.decodeDouble("radius"));
    }

    // Frozen properties; older archives list the frozen ids.
    if (coder.containsValueForKey("optionalsMask")) {
        // Newer archives keep the whole mask as one integer, which restores the cast made by the
        // encoder.
        optionalProperties_ = uint64_t(coder.decodeInt64("optionalsMask"));
    } else {
        optionalProperties_ = 0;
        // Nil reads as none in this older form.
        Value ids = coder.decodeArrayOfObjectsOfClasses("optionals", kNumberClasses,
                                                        KeyedUnarchiver::NilValue::ReadsAsNone);
        // Each numeric id sets its bit in the mask, and entries that are not numbers are skipped.
        for (const auto& id : ids.asArray())
            if (id.isNumber()) setMaskBit(&optionalProperties_, id.asInteger(), true);
    }
    // Hidden and locked in the editor.
    hidden_ = coder.decodeBool("hidden");
    locked_ = coder.decodeBool("locked");

    // Behaviours, from the older scroll and drag keys when the current ones are absent.
    const bool hasScrollable = coder.containsValueForKey("scrollable");
    const bool hasDraggable = coder.containsValueForKey("draggable");
    // This is read once for both axes and only counts when hasDraggable is true. A value of 2 or 3
    // means horizontal drag, and 1 or 3 means vertical drag.
    const int64_t draggable = coder.decodeInteger("draggable");
    if (coder.containsValueForKey("horizontalBehavior")) {
        horizontalBehavior_ = coder.decodeInteger("horizontalBehavior");
    } else {
        int64_t h = hasScrollable ? coder.decodeInteger("scrollable") : coder.decodeInteger("scrollHorizontal");
        // A non-zero scroll value wins over drag. For example, with no current keys,
        // scrollHorizontal 0 and draggable 3, both axes become Drag.
        if (h == 0 && (coder.decodeBool("dragHorizontal") || (hasDraggable && (draggable == 2 || draggable == 3))))
            h = Behavior::Drag;
        horizontalBehavior_ = h;
    }
    if (coder.containsValueForKey("verticalBehavior")) {
        verticalBehavior_ = coder.decodeInteger("verticalBehavior");
    } else {
        int64_t v = hasScrollable ? coder.decodeInteger("scrollable") : coder.decodeInteger("scrollVertical");
        // The two axes differ: the vertical axis ignores dragVertical when draggable is present,
        // while the horizontal axis accepts either source.
        bool drag = hasDraggable ? (draggable == 1 || draggable == 3) : coder.decodeBool("dragVertical");
        if (v == 0 && drag) v = Behavior::Drag;
        verticalBehavior_ = v;
    }

    // Placement.
    anchorPoint_ = containsCGPointForKey(coder, "anchorPoint") ? decodeCGPointForKey(coder, "anchorPoint")
                                                               : kAnchorPointDefault;
    // The defaults of 1 match the encoder, which omits opacity and scale when they equal 1.
    opacity_ = coder.containsValueForKey("opacity") ? coder.decodeFloat("opacity") : 1.0f;
    scale_ = coder.containsValueForKey("scale") ? coder.decodeDouble("scale") : 1.0;
    angle_ = coder.decodeDouble("angle");
    position_ = decodeCGPointForKey(coder, "position");
    // Forwarding of unused touches: archives without the key load with the flag off.
    forwardUnusedTouches_ = coder.containsValueForKey("forwardUnusedTouches") ? coder.decodeBool("forwardUnusedTouches")
                                                                              : false;
    // Version 0 kept one animation setting for both dimensions under Width.
    if (version == 0) {
        // Height gets the Width setting only when no Height setting was decoded.
        auto width = animationInfo_.find(PropertyId::Width);
        if (width != animationInfo_.end() && !animationInfo_.count(PropertyId::Height))
            animationInfo_[PropertyId::Height] = width->second;
    }
    // A negative size is flipped, keeping the centre of the layer's rectangle where it was (in the parent's
    // space, rotation and scale included): the position moves by the change of the anchor's offset from the
    // centre. With a centred anchor the position stays.
    if (size_.width < 0 || size_.height < 0) {
        const CGSize before = size_;
        size_.width = std::fabs(size_.width);
        size_.height = std::fabs(size_.height);
        // For example, with anchor x = 0 and a width of -100, the width becomes 100 and delta.x =
        // 0.5 * (-100 - 100) = -100, so the position shifts by -100 before the transform is
        // applied. This runs last because it needs the anchor, angle, scale and position that were
        // read above.
        const CGSize delta{(0.5 - anchorPoint_.x) * (before.width - size_.width),
                           (0.5 - anchorPoint_.y) * (before.height - size_.height)};
        // The delta is mapped as a size, so only rotation and scale apply and no translation is
        // added.
        const CGSize moved = CGSizeApplyAffineTransform(delta, toSuperPictureTransformWithoutContentOffset());
        position_.x += moved.width;
        position_.y += moved.height;
    }
    // Any failure recorded on the coder during the steps above makes the decode return false.
    return !coder.error();
}

}  // namespace fm
