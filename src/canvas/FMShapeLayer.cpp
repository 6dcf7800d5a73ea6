/*
 * Mirrors a model picture (FMLayer) as a presentation layer, turning its geometry, style, text,
 * still image and media into layer properties. FMShapeLayer holds a sublayer container for child
 * mirrors, with an optional text layer and video layer inserted below it. Still images arrive as
 * mipmap levels sized to the on-screen scale an optional scale provider reports, with one
 * outstanding request per layer at a time. FMShapeLayerEditor reads internal properties from the
 * picture's component screen when it has one, and gives top-level pictures a fixed drop shadow.
 * FMShapeLayerEditorKVO observes the picture and its component screen through PictureObservation
 * and routes each changed key path to the matching update method.
 */
#include "canvas/FMShapeLayer.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "canvas/CanvasColours.h"
#include "model/FMImage.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/text/TextFont.h"

namespace fm {

namespace {

// The stand-in for the runtime's editor video layer: the still first frame.
class StillVideoLayer : public VideoLayer {
public:
    // Records only its kind and a paused flag, which starts true; it plays nothing.
    explicit StillVideoLayer(Kind kind) : kind_(kind) {}
    Kind kind() const override { return kind_; }
    void setPaused(bool paused) override { paused_ = paused; }
    bool paused() const override { return paused_; }

private:
    Kind kind_;
    bool paused_ = true;
};

VideoLayerFactory& videoFactory() {
    // Empty until registerVideoLayerFactory fills it; makeVideoLayer then uses the still layer.
    static VideoLayerFactory factory;
    return factory;
}

// Family name to whether a font could be made for it; filled once per family, never emptied.
std::unordered_map<std::string, bool>& fontCache() {
    // Entries are never erased, so fontCacheSize only grows.
    static std::unordered_map<std::string, bool> cache;
    return cache;
}

// Rejects NaN and infinite components, which later arithmetic would spread into bounds.
bool finite(CGSize s) { return std::isfinite(s.width) && std::isfinite(s.height); }

}  // namespace

void registerVideoLayerFactory(VideoLayerFactory factory) { videoFactory() = std::move(factory); }

std::shared_ptr<VideoLayer> makeVideoLayer(VideoLayer::Kind kind) {
    if (videoFactory()) {
        // A registered factory may still return null for a kind; that also falls back to the still
        // layer.
        if (auto layer = videoFactory()(kind)) return layer;
    }
    return std::make_shared<StillVideoLayer>(kind);
}

// ---- FMShapeLayer ----------------------------------------------------------------------------------------------

FMShapeLayer::FMShapeLayer() {
    // The container is added first so text and video layers can be inserted below it and child
    // mirrors draw above them.
    sublayerContainer_ = std::make_shared<PresentationLayer>();
    addSublayer(sublayerContainer_);
    setBorderWidth(0);
    // These go straight to the base setters; no text or video layer exists yet to follow them.
    PresentationLayer::setMagnificationFilter(LayerFilter::Nearest);
    PresentationLayer::setMinificationFilter(LayerFilter::Trilinear);
}

FMShapeLayer::~FMShapeLayer() = default;

size_t FMShapeLayer::fontCacheSize() { return fontCache().size(); }

void FMShapeLayer::syncronizeFilters(PresentationLayer& layer) const {
    // Called whenever a text or video layer is made or a filter changes, so both always match this
    // layer.
    layer.setMinificationFilter(minificationFilter());
    layer.setMagnificationFilter(magnificationFilter());
}

void FMShapeLayer::setMinificationFilter(LayerFilter filter) {
    PresentationLayer::setMinificationFilter(filter);
    if (textLayer_) syncronizeFilters(*textLayer_);
    if (videoLayer_) syncronizeFilters(*videoLayer_);
}

void FMShapeLayer::setMagnificationFilter(LayerFilter filter) {
    PresentationLayer::setMagnificationFilter(filter);
    if (textLayer_) syncronizeFilters(*textLayer_);
    if (videoLayer_) syncronizeFilters(*videoLayer_);
}

std::shared_ptr<TextLayer> FMShapeLayer::textLayer() {
    // A picture without text loses its text layer here, so any caller of textLayer() can remove it
    // as a side effect.
    if (!picture_ || !picture_->text()) {
        if (textLayer_) textLayer_->removeFromSuperlayer();
        textLayer_.reset();
        return nullptr;
    }
    if (!textLayer_) {
        textLayer_ = std::make_shared<TextLayer>();
        textLayer_->setAnchorPoint({0, 0});
        textLayer_->setFrame(bounds());
        textLayer_->setWrapped(true);
        // Below the container, so child mirrors draw over the text.
        insertSublayerBelow(textLayer_, sublayerContainer_.get());
        syncronizeFilters(*textLayer_);
    }
    return textLayer_;
}

// ---- Geometry ----------------------------------------------------------------------------------------------------

void FMShapeLayer::updateBounds() {
    FMLayer* source = internalSource();
    if (!source) return;
    CGSize size = source->size();
    // A NaN or infinite size falls back to zero.
    if (!finite(size)) size = CGSizeZero;
    const double w = size.width, h = size.height;
    setBounds({{0, 0}, {w, h}});
    const CGPoint offset = source->contentOffset();
    // The container's bounds origin is the content offset, so child mirrors shift by that offset.
    sublayerContainer_->setBounds({offset, {w, h}});
    sublayerContainer_->setAnchorPoint({0, 0});
    // A negative size moves the container to cover the area. For size (-30, 20) it sits at (-30,
    // 0); for positive sizes it sits at the origin.
    sublayerContainer_->setPosition({std::min(0.0, w), std::min(0.0, h)});
    if (videoLayer_) {
        videoLayer_->setAnchorPoint({0, 0});
        videoLayer_->setPosition(sublayerContainer_->position());
        // The video layer takes the container's position but positive bounds, 30 by 20 in the
        // example above.
        videoLayer_->setBounds({{0, 0}, {std::fabs(w), std::fabs(h)}});
    }
    if (textLayer_) {
        textLayer_->setAnchorPoint({0, 0});
        textLayer_->setPosition({0, 0});
        textLayer_->setBounds({{0, 0}, {w, h}});
    }
    // The contents follow the size, because pictureSizeWanted multiplies the size by the scale.
    updateRadius();
    updateContents();
}

void FMShapeLayer::updateTransform() {
    if (!picture_) return;
    const double s = picture_->scale();
    // The same scale applies on both axes; the angle is in degrees, so 90 becomes a turn of half
    // pi.
    CGAffineTransform t = CGAffineTransformMakeScale(s, s);
    // A turn by 0 leaves a finite scale as it is.
    if (const double turn = picture_->angle(); turn != 0 || !std::isfinite(s))
        t = CGAffineTransformConcat(t, CGAffineTransformMakeRotation(turn * kFloatPi / 180));
    setTransform(t);
    // A canvas's mirror that is not in the canvas yet has no scale to go by: the canvas sets it once it is placed.
    if (superlayer() || !scaleProvider_) updateContentsScale();
}

void FMShapeLayer::updateOpacity() {
    if (picture_) setOpacity(picture_->opacity());
}

void FMShapeLayer::updatePosition() {
    if (picture_) setPosition(picture_->position());
}

void FMShapeLayer::updateAnchorPoint() {
    if (picture_) setAnchorPoint(picture_->anchorPoint());
}

// ---- Style -------------------------------------------------------------------------------------------------------

void FMShapeLayer::updateRadius() {
    FMLayer* source = internalSource();
    if (!source) return;
    const double radius = source->visibleRadius();
    setCornerRadius(radius);
    sublayerContainer_->setCornerRadius(radius);
}

void FMShapeLayer::updateMasksToBounds() {
    if (FMLayer* source = internalSource()) sublayerContainer_->setMasksToBounds(source->masksToBounds());
}

void FMShapeLayer::updateBorderWidth() {
    if (FMLayer* source = internalSource()) setBorderWidth(source->borderWidth());
}

void FMShapeLayer::updateBorderColor() {
    if (FMLayer* source = internalSource()) setBorderColor(qColorFromFMColor(source->borderColor()));
}

void FMShapeLayer::updateShadow() {
    FMLayer* source = internalSource();
    if (!source) return;
    // When a text layer exists, the shadow goes on it, so the letters cast the shadow rather than
    // the whole box.
    PresentationLayer& target = textLayer_ ? static_cast<PresentationLayer&>(*textLayer_) : *this;
    if (source->hasVisibleShadow()) {
        target.setShadowOffset(source->shadowOffset());
        // The model's radius is halved, so 8 becomes 4.
        target.setShadowRadius(source->shadowRadius() / 2);
        target.setShadowColor(qColorFromFMColor(source->shadowColor()));
        target.setShadowOpacity(1);
    } else {
        target.setShadowOpacity(0);
    }
}

void FMShapeLayer::updateStyle() {
    FMLayer* source = internalSource();
    if (!picture_ || !source) return;
    // A hidden picture is hidden only in the editor.
    setHidden(picture_->hidden() && inEditor());
    const QColor colour = qColorFromFMColor(source->backgroundColor());
    // For text pictures the background colour becomes the text colour, and the layer's own
    // background is cleared.
    if (picture_->text()) {
        if (auto text = textLayer()) text->setForegroundColor(colour);
        setBackgroundColor(Qt::transparent);
    } else {
        updateContents();
        setBackgroundColor(colour);
    }
    // Forcing the update reapplies the asset and first frame even when the video layer's kind is
    // unchanged, so a new image shows.
    configureVideoLayerWithForcedContentUpdate(true);
    _simple_updateVideoPaused();
}

// ---- Text --------------------------------------------------------------------------------------------------------

void FMShapeLayer::updateText() {
    FMLayer* source = internalSource();
    if (!source) return;
    // A static empty string, so setString always gets a reference that outlives the call.
    static const std::string none;
    if (auto text = textLayer()) text->setString(source->text() ? *source->text() : none);  // no copy to compare
}

void FMShapeLayer::updateFontSize() {
    FMLayer* source = internalSource();
    if (!source) return;
    if (auto text = textLayer()) text->setFontSize(source->fontSize());
}

void FMShapeLayer::updateTextAlignment() {
    FMLayer* source = internalSource();
    if (!source) return;
    auto text = textLayer();
    if (!text) return;
    const int64_t alignment = source->textAlignment();
    // Alignment 1 is centred, 2 is right and 3 is justified; any other value is left. Gravity is
    // bottom-right only for 2 and bottom only for 1, so 3 keeps bottom-left.
    text->setContentsGravity(alignment == 2   ? TextLayer::Gravity::BottomRight
                             : alignment == 1 ? TextLayer::Gravity::Bottom
                                              : TextLayer::Gravity::BottomLeft);
    text->setAlignmentMode(alignment == 1   ? TextLayer::Alignment::Centre
                           : alignment == 2 ? TextLayer::Alignment::Right
                           : alignment == 3 ? TextLayer::Alignment::Justified
                                            : TextLayer::Alignment::Left);
}

void FMShapeLayer::updateFont() {
    FMLayer* source = internalSource();
    // Relies on textLayer_ already existing; it is only read here, never created.
    if (!textLayer_ || !source || !source->text()) return;
    const std::string family = source->fontFamily().value_or("Helvetica");
    // A family is checked against the installed fonts only the first time it is seen; later calls
    // reuse the cached answer. An empty family is cached as missing.
    auto [it, inserted] = fontCache().try_emplace(family, false);
    if (inserted) it->second = !family.empty() && TextFont::exists(family);
    // A family that is not installed is drawn in fontconfig's substitute for it: the face the preview, the video and
    // the web page draw it in (the default face would set other letters on other lines).
    textLayer_->setFontName(family);
    // Posted on every call for a missing, non-empty family, not only the first.
    if (!it->second && !family.empty())
        NotificationCenter::defaultCenter().post(FMShapeLayerMissingFontNotification, nullptr,
                                                 {{"family", Value(family)}});
}

// ---- Contents scale and still images -----------------------------------------------------------------------------

void FMShapeLayer::updateContentsScale() {
    if (picture_) {
        const double provided = scaleProvider_ ? scaleProvider_->scaleForShapeLayer(*this) : 1;
        // Capped at 39: a provider scale of 2 times a world scale of 30 gives 60, which is cut to
        // 39. A non-finite result leaves the text layer's scale as it was.
        const double s = std::min(39.0, provided * picture_->scaleInWorld());
        if (textLayer_ && std::isfinite(s)) textLayer_->setContentsScale(s);
    }
    // Child mirrors in the container depend on this layer's world scale, so they are refreshed
    // too.
    for (const auto& sub : sublayerContainer_->sublayers())
        if (auto* mirror = dynamic_cast<FMShapeLayer*>(sub.get())) mirror->updateContentsScale();
    updateContents();
}

CGSize FMShapeLayer::pictureSizeWanted() const {
    FMLayer* source = internalSource();
    const FMImagePtr image = source ? source->image() : nullptr;
    // (-1, -1) means no still image to fetch: no image, media, or a non-finite wanted size.
    if (!image || image->isVideoOrAudio()) return {-1, -1};
    const double s = (scaleProvider_ ? scaleProvider_->scaleForShapeLayer(*this) : 1) * source->scaleInWorld();
    const CGSize size = source->size();
    const CGSize wanted{size.width * s, size.height * s};
    return finite(wanted) ? wanted : CGSize{-1, -1};
}

int FMShapeLayer::pictureLevelWanted() const {
    FMLayer* source = internalSource();
    const FMImagePtr image = source ? source->image() : nullptr;
    const CGSize wanted = pictureSizeWanted();
    // -1 when there is nothing to fetch.
    return image && wanted.width >= 0 ? image->mipmapLevelForSize(wanted) : -1;
}

void FMShapeLayer::showPictureOf(const std::shared_ptr<FMImage>& image, const CGImageRef& picture) {
    // Tracks which image the contents show; a null picture clears it, so the next update treats
    // the layer as showing nothing.
    contentsImage_ = picture ? image : nullptr;
    // With a provider, the change is made through changeMirrorInPlace.
    if (scaleProvider_)
        scaleProvider_->changeMirrorInPlace(*this, [&] { setContents(picture); });
    else
        setContents(picture);
}

void FMShapeLayer::updateContents() {
    FMLayer* source = internalSource();
    const FMImagePtr image = source ? source->image() : nullptr;
    // Media is drawn by the video layer, so the layer's own contents stay empty.
    if (!image || image->isVideoOrAudio()) {
        contentsImage_.reset();
        setContents(nullptr);
        return;
    }
    const CGSize wanted = pictureSizeWanted();
    if (wanted.width < 0) return;
    const int level = image->mipmapLevelForSize(wanted);
    // Until its own level comes, a mirror that shows nothing of this picture yet shows the nearest level at hand,
    // scaled (another view's, a level kept from an earlier size).
    if (contentsImage_.lock() != image && !image->pictureAtHandForSize(wanted)) {
        if (const CGImageRef nearest = image->pictureNearestAtHand(wanted)) showPictureOf(image, nearest);
    }
    // -1 means no fetch is outstanding; otherwise the field holds the latest level wanted. If
    // level 2 is pending and a new size wants level 1, the field becomes 1 and this call returns.
    // When level 2 arrives, 1 differs from 2, so updateContents asks again.
    const int64_t previous = mipmapLevelNeedingRender_;
    mipmapLevelNeedingRender_ = level;
    if (previous >= 0) return;  // a fetch is outstanding; its arrival asks for the latest level
    // Weak references keep a pending fetch from holding the layer or the image alive.
    std::weak_ptr<PresentationLayer> weak = weak_from_this();
    const std::weak_ptr<FMImage> requested = image;
    auto deliver = [weak, requested, level](const CGImageRef& picture) {
        auto self = std::static_pointer_cast<FMShapeLayer>(weak.lock());
        if (!self) return;
        FMLayer* current = self->internalSource();
        const FMImagePtr now = current ? current->image() : nullptr;
        const int64_t stored = self->mipmapLevelNeedingRender_;
        self->mipmapLevelNeedingRender_ = -1;
        // If the source's image changed during the fetch, the picture is dropped and the current
        // image is fetched instead.
        if (now && now == requested.lock()) {
            // A level that could not be made (memory short for its decode) leaves what shows meanwhile; the next
            // update asks for it again.
            if (picture) self->showPictureOf(now, picture);
            if (stored != level) self->updateContents();
        } else {
            self->updateContents();
        }
    };
    // Out of view, or gone from it before its turn, nothing is made: the mirror asks again when the view moves.
    PictureRequestPlace place = scaleProvider_ ? scaleProvider_->placeForPicture(*this, level) : PictureRequestPlace{};
    // Another level of the picture made while this request waits behind it shows meanwhile, where nothing of the
    // picture shows yet.
    place.otherLevelMade = [weak, requested](const CGImageRef& made) {
        auto self = std::static_pointer_cast<FMShapeLayer>(weak.lock());
        if (!self) return;
        FMLayer* current = self->internalSource();
        const FMImagePtr now = current ? current->image() : nullptr;
        // Shown only when the layer is not yet showing this image, so a level already on screen is
        // never swapped for another.
        if (now && now == requested.lock() && self->contentsImage_.lock() != now) self->showPictureOf(now, made);
    };
    place.dropped = [weak, level] {
        auto self = std::static_pointer_cast<FMShapeLayer>(weak.lock());
        if (!self) return;
        const int64_t stored = self->mipmapLevelNeedingRender_;
        self->mipmapLevelNeedingRender_ = -1;
        // A dropped request clears the pending state; it asks again only if a different level was
        // wanted meanwhile.
        if (stored != level) self->updateContents();
    };
    auto ask = [requested, level, deliver = std::move(deliver), place = std::move(place)]() mutable {
        // If the image is gone, deliver(nullptr) still runs so the pending level is cleared.
        if (const FMImagePtr image = requested.lock())
            image->mipmapImageAtLevel(level, std::move(deliver), std::move(place));
        else
            deliver(nullptr);  // the layer shows another picture by now
    };
    // The provider decides when the request runs; without one it runs at once.
    if (scaleProvider_)
        scaleProvider_->askForPicture(std::move(ask));
    else
        ask();
}

// ---- Video and audio ---------------------------------------------------------------------------------------------

void FMShapeLayer::configureVideoLayerWithForcedContentUpdate(bool force) {
    FMLayer* source = internalSource();
    const FMImagePtr image = source ? source->image() : nullptr;
    if (!image || !image->isVideoOrAudio()) {
        if (videoLayer_) videoLayer_->removeFromSuperlayer();
        videoLayer_.reset();
        return;
    }
    // A still editor layer is used when there is no provider, playback is off or the picture is in
    // the editor; otherwise a playing layer is used.
    const bool still = !(scaleProvider_ && scaleProvider_->videoPlayingEnabled()) || inEditor();
    const VideoLayer::Kind wanted = still ? VideoLayer::Kind::Editor : VideoLayer::Kind::Playing;
    // A kind change replaces the layer. With the same kind, the layer is set up again only when
    // force is true.
    if (!videoLayer_ || videoLayer_->kind() != wanted) {
        if (videoLayer_) videoLayer_->removeFromSuperlayer();
        videoLayer_ = makeVideoLayer(wanted);
        videoLayer_->setAnchorPoint({0, 0});
        videoLayer_->setPosition(sublayerContainer_->position());
        videoLayer_->setBounds({{0, 0}, {std::fabs(bounds().size.width), std::fabs(bounds().size.height)}});
        // Below the text layer, or the container when there is none, so text and child mirrors
        // draw over the video.
        insertSublayerBelow(videoLayer_, textLayer_ ? textLayer_.get() : sublayerContainer_.get());
        syncronizeFilters(*videoLayer_);
    } else if (!force) {
        return;
    }
    if (auto asset = image->mediaAsset()) {
        videoLayer_->setAsset(asset);
    } else {
        NotificationCenter::defaultCenter().post(FMVideoLayerVideoLoadProblemNotification, source);
    }
    contentsImage_.reset();
    setContents(nullptr);
    // The first frame whole, made in the background when its pixels are not at hand.
    image->mipmapImageAtLevel(0, [video = std::weak_ptr<VideoLayer>(videoLayer_)](const CGImageRef& frame) {
        if (auto layer = video.lock()) layer->setFirstFrame(frame);
    });
    // With no picture, the volume is 1 and the media loops.
    videoLayer_->setVolume(picture_ ? picture_->mediaVolume() : 1);
    videoLayer_->setLoops(!(picture_ && picture_->playOnce()));
}

void FMShapeLayer::_simple_updateVideoPaused() {
    if (!videoLayer_) return;
    const bool playing = scaleProvider_ && scaleProvider_->videoPlayingEnabled();
    // Paused when playback is disabled or the model marks the media paused.
    videoLayer_->setPaused(!playing || (picture_ && picture_->mediaPaused()));
}

void FMShapeLayer::updateVideoPaused() {
    configureVideoLayerWithForcedContentUpdate(false);
    _simple_updateVideoPaused();
}

void FMShapeLayer::setTime(double time) {
    if (videoLayer_) videoLayer_->setTime(time);
}

// ---- Groups ------------------------------------------------------------------------------------------------------

void FMShapeLayer::updateExternalProperties() {
    // Bounds come before the contents scale, which refreshes the contents from the new size.
    updateBounds();
    updateTransform();
    updateOpacity();
    updatePosition();
    updateAnchorPoint();
    updateContentsScale();
}

// The font size and text steps create the text layer for text pictures, so updateBounds can then
// size it and updateFont, which needs textLayer_, finds it.
void FMShapeLayer::updateInternalProperties() {
    updateRadius();
    updateShadow();
    updateMasksToBounds();
    updateBorderWidth();
    updateBorderColor();
    updateFontSize();
    updateText();
    updateTextAlignment();
    updateBounds();
    updateFont();
    updateStyle();
}

void FMShapeLayer::updateEverything() {
    updateExternalProperties();
    updateInternalProperties();
}

// ---- FMShapeLayerEditor ------------------------------------------------------------------------------------------

FMLayer* FMShapeLayerEditor::internalSource() const {
    if (!picture_) return nullptr;
    // A component screen, when present, supplies the size, style, image and text.
    if (auto component = picture_->componentScreen()) return component.get();
    return picture_.get();
}

void FMShapeLayerEditor::updateBounds() {
    FMShapeLayer::updateBounds();
    // A top-level picture's shadow path is the bounds, so it follows each resize.
    if (picture_ && !picture_->superPicture()) updateShadow();
}

void FMShapeLayerEditor::updateShadow() {
    if (!picture_) return;
    if (picture_->superPicture()) {
        FMShapeLayer::updateShadow();
        return;
    }
    // Top-level pictures get a fixed faint black shadow around their bounds, whatever the model's
    // shadow values.
    setShadowPath(bounds());
    setShadowColor(Qt::black);
    setShadowRadius(2);
    setShadowOpacity(0.3f);
    setShadowOffset({0, 0});
}

void FMShapeLayerEditor::updateMediaTime() {
    // updateStyle makes or replaces the video layer before its time is set.
    updateStyle();
    if (videoLayer_)
        if (FMLayer* source = internalSource()) videoLayer_->setTime(source->mediaTime());
}

void FMShapeLayerEditor::setPicture(const FMLayerPtr& picture) {
    FMShapeLayer::setPicture(picture);
    if (!picture) return;
    // For text pictures, updateStyle creates the text layer that updateFont below requires.
    updateStyle();
    updateMediaTime();
    updateBounds();
    updateTransform();
    updateShadow();
    updateFont();
    updateOpacity();
    updatePosition();
    updateAnchorPoint();
    updateMasksToBounds();
    updateBorderWidth();
    updateBorderColor();
    if (picture->text()) {
        updateFontSize();
        updateText();
        updateTextAlignment();
    }
}

// ---- FMShapeLayerEditorKVO ---------------------------------------------------------------------------------------

namespace {
// Only its address is used, as the context that marks this class's notifications.
int FMShapeLayerContext = 0;

// The key paths a mirror follows, for a model object with or without text.
const std::vector<std::string>& observedPaths(bool text) {
    static const auto make = [](bool withText) {
        std::vector<std::string> paths = {"opacity",
                                          "position",
                                          "anchorPoint",
                                          "angle",
                                          "scale",
                                          "hidden",
                                          "masksToBounds",
                                          "borderWidth",
                                          "borderColor",
                                          "size",
                                          "contentOffset",
                                          "image",
                                          "backgroundColor",
                                          "mediaTime",
                                          "componentScreen.masksToBounds",
                                          "componentScreen.borderWidth",
                                          "componentScreen.borderColor",
                                          "componentScreen.size",
                                          "componentScreen.contentOffset",
                                          "componentScreen.image",
                                          "componentScreen.backgroundColor",
                                          "componentScreen.mediaTime",
                                          "radius",
                                          "shadowColor",
                                          "shadowRadius",
                                          "shadowOffset"};
        // The text keys are observed only for pictures that had text when setPicture ran;
        // "componentScreen" comes after them.
        if (withText)
            for (const char* key : {"fontSize", "text", "textAlignment", "fontFamily"}) paths.emplace_back(key);
        paths.emplace_back("componentScreen");
        return paths;
    };
    static const std::vector<std::string> withText = make(true), withoutText = make(false);
    return text ? withText : withoutText;
}

}  // namespace

// ---- PictureObservation ------------------------------------------------------------------------------------------

void PictureObservation::start(const FMLayerPtr& picture, const std::shared_ptr<KVOObserver>& observer, void* context) {
    // Calling stop first lets start switch pictures. The observer is held weakly, and its raw
    // address is kept so registrations can still be removed after it expires.
    stop();
    if (!picture || !observer) return;
    picture_ = picture;
    observer_ = observer;
    observerId_ = observer.get();
    context_ = context;
    picture_->addObserverForAllKeys(observer, context);
    observeComponentScreen();
}

void PictureObservation::stop() {
    stopObservingComponentScreen();
    if (picture_) picture_->removeObserverForAllKeys(observerId_, context_);
    picture_.reset();
    observer_.reset();
    observerId_ = nullptr;
}

void PictureObservation::observeComponentScreen() {
    auto screen = picture_ ? picture_->componentScreen() : nullptr;
    auto observer = observer_.lock();
    if (!screen || !observer) return;
    screen->addObserverForAllKeys(observer, context_);
    componentScreen_ = screen;
    componentScreenId_ = screen.get();
}

void PictureObservation::stopObservingComponentScreen() {
    if (auto screen = componentScreen_.lock()) screen->removeObserverForAllKeys(observerId_, context_);
    componentScreen_.reset();
    componentScreenId_ = nullptr;
}

std::string PictureObservation::keyPath(const Observable* object, const std::string& key) {
    if (!object) return {};
    if (picture_ && object == picture_.get()) {
        // When the picture's component screen is replaced, observation moves to the new screen
        // before the key is reported.
        if (key == "componentScreen") {
            stopObservingComponentScreen();
            observeComponentScreen();
        }
        return key;
    }
    // The expired check keeps a freed screen's address from matching another object; any other
    // object maps to an empty path.
    if (object == componentScreenId_ && !componentScreen_.expired()) return "componentScreen." + key;
    return {};
}

// ---- FMShapeLayerEditorKVO ---------------------------------------------------------------------------------------

FMShapeLayerEditorKVO::~FMShapeLayerEditorKVO() { stopObserving(); }

const std::vector<std::string>& FMShapeLayerEditorKVO::observedKeyPaths() const {
    static const std::vector<std::string> none;
    return observed_ ? *observed_ : none;
}

void FMShapeLayerEditorKVO::stopObserving() {
    observation_.stop();
    observed_ = nullptr;
}

void FMShapeLayerEditorKVO::setPicture(const FMLayerPtr& picture) {
    // Setting the same picture again skips observing it twice.
    if (picture == picture_) return;
    stopObserving();
    FMShapeLayerEditor::setPicture(picture);
    if (!picture) return;
    // Registrations hold the observer weakly: the mirror lives in a shared_ptr made by layerForPicture.
    const std::shared_ptr<KVOObserver> self(std::static_pointer_cast<FMShapeLayerEditorKVO>(shared_from_this()),
                                            static_cast<KVOObserver*>(this));
    observation_.start(picture, self, &FMShapeLayerContext);
    observed_ = &observedPaths(picture->text().has_value());
}

void FMShapeLayerEditorKVO::observeValueForKeyPath(const std::string& key, Observable* object, const KVOChange& change,
                                                   void* context) {
    // Notifications from other registrations are ignored.
    if (context != &FMShapeLayerContext || !picture_ || !observed_) return;
    const std::string keyPath = observation_.keyPath(object, key);
    const std::vector<std::string>& observed = *observed_;
    // A new component screen changes every "componentScreen." path; the length check skips the
    // bare 16-character prefix. "componentScreen" itself is then dispatched and runs
    // updateInternalProperties.
    if (keyPath == "componentScreen") {
        // Every path through "componentScreen" hears of the change, in the order the paths are observed.
        for (const auto& path : observed)
            if (path.size() > 16 && path.starts_with("componentScreen.")) dispatch(path);
    }
    if (std::find(observed.begin(), observed.end(), keyPath) != observed.end()) dispatch(keyPath);
    if (scaleProvider_ && picture_ &&
        (keyPath == "sublayers" || keyPath == "componentScreen.sublayers" || keyPath == "componentScreen")) {
        // keep holds the mirror alive while the provider rearranges children during the call.
        const auto keep = std::static_pointer_cast<FMShapeLayer>(shared_from_this());
        scaleProvider_->mirrorChildrenChanged(*this, keyPath, change);
    }
}

void FMShapeLayerEditorKVO::dispatch(const std::string& keyPath) {
    if (!picture_) return;
    const std::string& k = keyPath;
    // Order matters because of the suffix tests: "componentScreen.size" ends with "size", and
    // "componentScreen.image" runs updateStyle. Text keys apply only to text pictures, and shadow
    // keys only to nested pictures, since top-level ones have a fixed shadow.
    if (k == "opacity")
        updateOpacity();
    else if (k == "position")
        updatePosition();
    else if (k == "anchorPoint")
        updateAnchorPoint();
    else if (k.ends_with("masksToBounds"))
        updateMasksToBounds();
    else if (k == "radius")
        updateRadius();
    else if (k.ends_with("image"))
        updateStyle();
    else if (k.ends_with("borderWidth"))
        updateBorderWidth();
    else if (k.ends_with("borderColor"))
        updateBorderColor();
    else if (k.ends_with("mediaTime"))
        updateMediaTime();
    else if (k == "componentScreen")
        updateInternalProperties();
    else if (k.ends_with("size") || k.ends_with("contentOffset"))
        updateBounds();
    else if (k == "angle" || k == "scale")
        updateTransform();
    else if (k.ends_with("backgroundColor") || k == "hidden")
        updateStyle();
    else if (picture_->text() && k == "fontFamily")
        updateFont();
    else if (picture_->text() && k == "fontSize")
        updateFontSize();
    else if (picture_->text() && k == "text")
        updateText();
    else if (picture_->text() && k == "textAlignment")
        updateTextAlignment();
    else if (picture_->superPicture() && (k == "shadowOffset" || k == "shadowRadius" || k == "shadowColor"))
        updateShadow();
}

}  // namespace fm
