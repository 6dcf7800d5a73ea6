#pragma once
// The canvas's mirror layers: one presentation layer per screen or model layer, copying the model object's
// geometry, style, text and media.
//
// - FMShapeLayer: the presentation of one model object (style and content from the object itself).
// - FMShapeLayerEditor: the canvas's presentation: a component instance shows its component screen's size,
//   style and content (its own geometry), hidden layers are hidden, screens get a fixed soft shadow.
// - FMShapeLayerEditorKVO: follows every change of its model object by key-value observation.
// - PictureObservation: how mirrors and the canvas observe a model object and its component screen cheaply.
//
// Inside a mirror (bottom to top): the video layer, the text layer, then the sublayer container that holds the
// mirrors of the model children. Nothing animates: every update shows at once.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/FMLayer.h"
#include "model/FMScreen.h"
#include "model/PictureRequests.h"
#include "platform/foundation/Observable.h"
#include "platform/ui/PresentationLayer.h"

namespace fm {

class FMShapeLayer;
class MediaAsset;

// What a mirror asks of its canvas.
class ScaleProvider {
public:
    virtual ~ScaleProvider() = default;
    // The contents scale the layer should render at.
    virtual double scaleForShapeLayer(const FMShapeLayer& layer) const = 0;
    virtual bool videoPlayingEnabled() const = 0;
    // Runs a mirror's request for its picture's pixels: at once, or (a canvas) once the canvas has painted what it
    // shows without them, so that a window opens before its pictures are decoded.
    virtual void askForPicture(std::function<void()> ask) { ask(); }
    // Where a mirror's request for its picture's `level` waits among the pictures to make (PictureRequests.h).
    virtual PictureRequestPlace placeForPicture(const FMShapeLayer& layer, int level) { return {}; }
    // A mirror that follows its model itself hears of changes to the model's children here ("sublayers",
    // "componentScreen.sublayers", "componentScreen"), after applying its own; the change tells what moved.
    virtual void mirrorChildrenChanged(FMShapeLayer& mirror, const std::string& keyPath, const KVOChange& change) {}
    // Runs `change`, which changes what `mirror` itself draws (its picture came) and nothing else: a canvas repaints
    // only where the mirror was and is.
    virtual void changeMirrorInPlace(const FMShapeLayer& mirror, const std::function<void()>& change) { change(); }
};

// The video layer a mirror shows a video or audio asset with. The runtime's classes (a still first frame for the
// editor, a playing layer otherwise) come from the factory the preview registers; without one, a still layer
// that shows the first frame stands in.
class VideoLayer : public PresentationLayer {
public:
    enum class Kind { Editor, Playing };  // `FMEditorVideoLayer`, `FMVideoLayer`
    virtual Kind kind() const = 0;
    virtual void setAsset(const std::shared_ptr<MediaAsset>&) {}
    virtual void setFirstFrame(const CGImageRef& image) { setContents(image); }
    virtual void setVolume(float) {}
    virtual void setLoops(bool) {}
    virtual void setPaused(bool) {}
    virtual bool paused() const { return true; }
    virtual void setTime(double) {}
};
using VideoLayerFactory = std::function<std::shared_ptr<VideoLayer>(VideoLayer::Kind)>;
// Registered by the preview (which the canvas may not link); an empty function puts the stand-in back.
void registerVideoLayerFactory(VideoLayerFactory factory);
std::shared_ptr<VideoLayer> makeVideoLayer(VideoLayer::Kind kind);

// Posted with the family name as object when no font can be made for a non-empty family.
inline constexpr const char* FMShapeLayerMissingFontNotification =
    "com.tarnwicksoftware.fablemark.FMShapeLayerMissingFontNotification";
// Posted with the model object when a media asset cannot be played.
inline constexpr const char* FMVideoLayerVideoLoadProblemNotification =
    "com.tarnwicksoftware.fablemark.FMVideoLayerVideoLoadProblemNotification";

// Observation of a model object and of its component screen with one all-keys registration on each (a
// document of 10,000 layers would otherwise take some 300,000 key-path registrations). The observer hands
// each notice of this observation's context to keyPath, which answers the key path the change stands for, as
// observing that dotted path would name it: a key of the object as itself ("size"), a key of its component
// screen as "componentScreen.<key>". When the object's "componentScreen" changes, keyPath first moves the
// observation to the new component screen (notices still due from the old one answer an empty path).
class PictureObservation {
public:
    PictureObservation() = default;
    PictureObservation(const PictureObservation&) = delete;
    PictureObservation& operator=(const PictureObservation&) = delete;
    ~PictureObservation() { stop(); }

    void start(const FMLayerPtr& picture, const std::shared_ptr<KVOObserver>& observer, void* context);
    void stop();
    std::string keyPath(const Observable* object, const std::string& key);

private:
    void observeComponentScreen();
    void stopObservingComponentScreen();
    FMLayerPtr picture_;
    std::weak_ptr<FMScreen> componentScreen_;
    const Observable* componentScreenId_ = nullptr;
    std::weak_ptr<KVOObserver> observer_;
    KVOObserver* observerId_ = nullptr;
    void* context_ = nullptr;
};

class FMShapeLayer : public PresentationLayer {
public:
    FMShapeLayer();
    ~FMShapeLayer() override;

    // `layerForPicture:`: a new mirror of class T for the model object.
    template <typename T>
    static std::shared_ptr<T> layerForPicture(const FMLayerPtr& picture) {
        auto layer = std::make_shared<T>();
        layer->setPicture(picture);
        return layer;
    }

    const FMLayerPtr& picture() const { return picture_; }
    virtual void setPicture(const FMLayerPtr& picture) { picture_ = picture; }
    ScaleProvider* scaleProvider() const { return scaleProvider_; }
    void setScaleProvider(ScaleProvider* provider) { scaleProvider_ = provider; }
    const std::shared_ptr<PresentationLayer>& sublayerContainer() const { return sublayerContainer_; }
    // Made on demand while the model object has text; none (and any old one dropped) otherwise.
    std::shared_ptr<TextLayer> textLayer();
    const std::shared_ptr<TextLayer>& existingTextLayer() const { return textLayer_; }
    const std::shared_ptr<VideoLayer>& videoLayer() const { return videoLayer_; }
    int64_t mipmapLevelNeedingRender() const { return mipmapLevelNeedingRender_; }
    // The level of its still picture's chain for the size it shows at now (-1 without a still picture), and that size
    // in pixels (negative without one).
    int pictureLevelWanted() const;
    CGSize pictureSizeWanted() const;
    // The canvas's observation of the model children ("sublayers", "componentScreen.sublayers"); it ends with
    // the mirror at the latest.
    PictureObservation& childrenObservation() { return childrenObservation_; }

    virtual bool inEditor() const { return false; }
    // Where style and content come from: the model object (the editor: an instance's component screen).
    virtual FMLayer* internalSource() const { return picture_.get(); }

    // Updates, one per model aspect.
    virtual void updateBounds();
    void updateTransform();
    void updateOpacity();
    void updatePosition();
    void updateAnchorPoint();
    void updateContentsScale();
    void updateRadius();
    virtual void updateShadow();
    void updateMasksToBounds();
    void updateBorderWidth();
    void updateBorderColor();
    void updateFontSize();
    void updateText();
    void updateTextAlignment();
    void updateFont();
    void updateStyle();
    void updateContents();
    virtual void updateMediaTime() {}
    void configureVideoLayerWithForcedContentUpdate(bool force);
    void updateVideoPaused();
    void setTime(double time);
    void updateExternalProperties();
    void updateInternalProperties();
    void updateEverything();

    // Filters pass on to the text and video layers.
    void setMinificationFilter(LayerFilter filter) override;
    void setMagnificationFilter(LayerFilter filter) override;

    // The process-wide font cache (family to the family Qt draws, for tests).
    static size_t fontCacheSize();

protected:
    void syncronizeFilters(PresentationLayer& layer) const;
    void _simple_updateVideoPaused();

    // Shows a level of its still picture `image` (its own, or the nearest at hand until that comes).
    void showPictureOf(const std::shared_ptr<FMImage>& image, const CGImageRef& picture);

    FMLayerPtr picture_;
    int64_t mipmapLevelNeedingRender_ = -1;
    std::weak_ptr<FMImage> contentsImage_;  // the picture whose level the contents show
    std::shared_ptr<TextLayer> textLayer_;
    std::shared_ptr<VideoLayer> videoLayer_;
    ScaleProvider* scaleProvider_ = nullptr;
    std::shared_ptr<PresentationLayer> sublayerContainer_;
    PictureObservation childrenObservation_;
};

class FMShapeLayerEditor : public FMShapeLayer {
public:
    bool inEditor() const override { return true; }
    FMLayer* internalSource() const override;
    void setPicture(const FMLayerPtr& picture) override;
    void updateBounds() override;
    void updateShadow() override;
    void updateMediaTime() override;
};

class FMShapeLayerEditorKVO : public FMShapeLayerEditor, public KVOObserver {
public:
    ~FMShapeLayerEditorKVO() override;
    void setPicture(const FMLayerPtr& picture) override;
    void observeValueForKeyPath(const std::string& keyPath, Observable* object, const KVOChange& change,
                                void* context) override;
    // The key paths observed now (for tests).
    const std::vector<std::string>& observedKeyPaths() const;

private:
    void stopObserving();
    void dispatch(const std::string& keyPath);
    const std::vector<std::string>* observed_ = nullptr;  // one of two fixed lists: with or without text
    PictureObservation observation_;
};

}  // namespace fm
