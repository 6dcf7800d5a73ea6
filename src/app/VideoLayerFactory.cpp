#include "app/VideoLayerFactory.h"

#include <memory>

#include "canvas/FMShapeLayer.h"
#include "platform/dispatch/DelayedCall.h"
#include "preview/VideoLayers.h"

namespace fm {

namespace {

// A canvas layer showing still frames of the video at the time asked for; a frame made on the background queue
// is picked up by polling until no request is in flight (the editor's layer has no completion of its own).
class CanvasVideoLayer final : public fm::VideoLayer {
public:
    explicit CanvasVideoLayer(Kind kind) : kind_(kind) {}
    ~CanvasVideoLayer() override { cancelAll(this); }
    Kind kind() const override { return kind_; }
    void setAsset(const std::shared_ptr<MediaAsset>& asset) override {
        frames_.setAsset(asset);
        pickUpFrame();
    }
    void setFirstFrame(const CGImageRef& image) override {
        if (image) frames_.setFirstFrame(*image);
        setContents(image);
    }
    void setTime(double seconds) override {
        frames_.setTime(seconds);
        pickUpFrame();
    }

private:
    void pickUpFrame() {
        Bitmap now = frames_.contents();
        if (now.width > 0 && now.height > 0) setContents(makeImage(std::move(now)));
        if (frames_.inFlightFrames() <= 0) return;
        std::weak_ptr<PresentationLayer> weak = weak_from_this_layer();
        performAfter(
            this, "pickUpFrame",
            [weak] {
                if (auto layer = std::static_pointer_cast<CanvasVideoLayer>(weak.lock())) layer->pickUpFrame();
            },
            0.05);
    }
    std::weak_ptr<PresentationLayer> weak_from_this_layer() {
        return std::static_pointer_cast<PresentationLayer>(shared_from_this());
    }
    Kind kind_;
    FMEditorVideoLayer frames_;
};

}  // namespace

void installCanvasVideoLayers() {
    registerVideoLayerFactory([](fm::VideoLayer::Kind kind) -> std::shared_ptr<fm::VideoLayer> {
        return std::make_shared<CanvasVideoLayer>(kind);
    });
}

}  // namespace fm
