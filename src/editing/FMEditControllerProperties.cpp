// Edits of single layer attributes: image, anchor point, colours, flags, media settings, import identifiers and
// animation settings.
#include "editing/EditNotifications.h"
#include "editing/FMEditController.h"
#include "platform/foundation/NotificationCenter.h"

namespace fm {

void FMEditController::genericSetterForLayers(const FMLayerList& layers, const std::string& actionName,
                                              const std::function<void(const FMLayerPtr&)>& action) {
    if (layers.empty()) return;
    for (const auto& layer : layers)
        if (layer) action(layer);
    updateAndApplyLinksForLayers(layers);
    setActionName(actionName);
}

void FMEditController::setImage(const FMImagePtr& image, const FMLayerList& layers) {
    if (layers.empty()) return;
    for (const auto& layer : layers) {
        // A text layer shows no image; clearing works on any layer.
        if (!layer || (image && layer->text())) continue;
        FMImagePtr old = layer->image();
        registerUndo([old, layer](FMEditController& e) { e.setImage(old, {layer}); });
        layer->setImage(image);
    }
    setActionName("Change Image");
    screensAffected(screensAffectedByLayers(layers));
}

void FMEditController::setAnchorPoint(CGPoint anchorPoint, const FMLayerList& layers) {
    genericSetterForLayers(layers, "Anchor Point", [this, anchorPoint](const FMLayerPtr& layer) {
        CGPoint position = layer->convertNormalizedPositionToParent(anchorPoint);
        // The way back computes the old position again; the exact one is put back after it.
        _restorePositions({{layer, layer->position()}});
        CGPoint old = layer->anchorPoint();
        registerUndo([old, layer](FMEditController& e) { e.setAnchorPoint(old, {layer}); });
        layer->setAnchorPoint(anchorPoint);
        layer->setPosition(position);
    });
}

void FMEditController::setColor(FMColor (FMLayer::*get)() const, void (FMLayer::*set)(FMColor),
                                void (FMEditController::*inverse)(FMColor, const FMLayerList&), const char* actionName,
                                FMColor color, const FMLayerList& layers) {
    genericSetterForLayers(layers, actionName, [=, this](const FMLayerPtr& layer) {
        FMColor old = ((*layer).*get)();
        registerUndo([old, layer, inverse](FMEditController& e) { (e.*inverse)(old, {layer}); });
        ((*layer).*set)(color);
    });
}

void FMEditController::setBackgroundColor(FMColor color, const FMLayerList& layers) {
    setColor(&FMLayer::backgroundColor, &FMLayer::setBackgroundColor, &FMEditController::setBackgroundColor,
             "Background Color", color, layers);
}

void FMEditController::setBorderColor(FMColor color, const FMLayerList& layers) {
    setColor(&FMLayer::borderColor, &FMLayer::setBorderColor, &FMEditController::setBorderColor, "Border Color", color,
             layers);
}

void FMEditController::setShadowColor(FMColor color, const FMLayerList& layers) {
    setColor(&FMLayer::shadowColor, &FMLayer::setShadowColor, &FMEditController::setShadowColor, "Shadow Color", color,
             layers);
}

void FMEditController::setAspectLock(bool lock, const FMLayerPtr& layer) {
    // An instance always keeps its aspect ratio (and answers YES whatever flag it keeps, so its flag could not
    // be put back).
    if (!layer || layer->isComponentInstance()) return;
    bool old = layer->lockAspectRatio();
    registerUndo([old, layer](FMEditController& e) { e.setAspectLock(old, layer); });
    layer->setLockAspectRatio(lock);
    setOriginalActionName("Toggle Aspect Ratio Lock");
}

void FMEditController::setMasksToBounds(bool masks, const FMLayerPtr& layer) {
    if (!layer) return;
    bool old = layer->masksToBounds();
    registerUndo([old, layer](FMEditController& e) { e.setMasksToBounds(old, layer); });
    layer->setMasksToBounds(masks);
    setActionName("Toggle Clip Sublayers");
    screenAffected(layer->screen(), false);
}

void FMEditController::setForwardUnusedTouches(bool forward, const FMLayerPtr& layer) {
    if (!layer) return;
    bool old = layer->forwardUnusedTouches();
    registerUndo([old, layer](FMEditController& e) { e.setForwardUnusedTouches(old, layer); });
    layer->setForwardUnusedTouches(forward);
    // Undo and redo replay these through their own inverses: run again, they would clear behaviours and events
    // that a document held beside the flag (a pasted instance takes the flag from its component).
    if (forward && !isReplaying()) {
        // A layer that passes its touches on has no scroll behaviour and no touch events of its own.
        if (layer->horizontalBehavior() != Behavior::Static)
            setValue(Behavior::Static, PropertyId::HorizontalBehavior, layer);
        if (layer->verticalBehavior() != Behavior::Static)
            setValue(Behavior::Static, PropertyId::VerticalBehavior, layer);
        auto screen = layer->screen();
        if (auto owner = screen ? screen->prototype() : nullptr)
            for (const auto& event : owner->transitions())
                if (event->source() == layer && isTouchEvent(event->type())) removeEvent(event);
    }
    setActionName("Toggle Touchable");
    screenAffected(layer->screen(), false);
}

// A screen is never hidden or locked by an edit, but undo and redo put back what a screen had (showing a hidden
// screen can be undone).
void FMEditController::setLayerHidden(const FMLayerPtr& layer, bool hidden) {
    if (!layer || (hidden && !layer->superPicture() && !isReplaying()) || layer->hidden() == hidden) return;
    registerUndo([layer, old = !hidden](FMEditController& e) { e.setLayerHidden(layer, old); });
    layer->setHidden(hidden);
    setOriginalActionName(hidden ? "Hide Layer" : "Show Layer");
    screenAffected(layer->screen(), false);
}

void FMEditController::setLayerLocked(const FMLayerPtr& layer, bool locked) {
    if (!layer || (locked && !layer->superPicture() && !isReplaying()) || layer->locked() == locked) return;
    registerUndo([layer, old = !locked](FMEditController& e) { e.setLayerLocked(layer, old); });
    layer->setLocked(locked);
    setOriginalActionName(locked ? "Lock Layer" : "Unlock Layer");
    NotificationCenter::defaultCenter().post(LayerLockChangedNotification, layer);
}

void FMEditController::setPlayOnce(bool playOnce, const FMLayerList& layers) {
    for (const auto& layer : layers) {
        if (!layer) continue;
        bool old = layer->playOnce();
        registerUndo([old, layer](FMEditController& e) { e.setPlayOnce(old, {layer}); });
        layer->setPlayOnce(playOnce);
    }
    setActionName("Toggle Loop");
    screensAffected(screensOfLayers(layers));
}

void FMEditController::setLayersPaused(const FMLayerList& layers, bool paused) {
    if (!paused && !layers.empty() && layers.front()) {
        // Resumed media plays on its own: the drivers of its media time go.
        std::vector<FMLinkPtr> timeDrivers;
        if (auto screen = layers.front()->screen()) {
            for (const auto& link : screen->links()) {
                FMLayerPtr output = link->outputLayer();
                if (link->outputProperty() != PropertyId::MediaTime || !output) continue;
                for (const auto& layer : layers)
                    if (layer == output) {
                        timeDrivers.push_back(link);
                        break;
                    }
            }
        }
        removeLinks(timeDrivers);
    }
    for (const auto& layer : layers) {
        if (!layer) continue;
        bool old = layer->mediaPaused();
        registerUndo([old, layer](FMEditController& e) { e.setLayersPaused({layer}, old); });
        layer->setMediaPaused(paused);
    }
    setActionName("Toggle Media Paused");
    screensAffected(screensOfLayers(layers));
}

void FMEditController::setLayersVolume(const FMLayerList& layers, float volume) {
    for (const auto& layer : layers) {
        if (!layer) continue;
        float old = layer->mediaVolume();
        registerUndo([old, layer](FMEditController& e) { e.setLayersVolume({layer}, old); });
        layer->setMediaVolume(volume);
    }
    setActionName("Volume");
    updateAndApplyLinksForLayers(layers);
    screensAffected(screensOfLayers(layers));
}

void FMEditController::setLayerImportID(const FMLayerPtr& layer, const std::optional<std::string>& importID) {
    if (!layer) return;
    std::optional<std::string> old = layer->importID();
    registerUndo([old, layer](FMEditController& e) { e.setLayerImportID(layer, old); });
    layer->setImportID(importID);
}

// ---- Animation settings -----------------------------------------------------------------------------------------

void FMEditController::prepareAnimationUndoForLayer(const FMLayerPtr& layer, int64_t propertyId) {
    if (!layer) return;
    // A copy, so that later changes to the live setting do not reach the undo stack. A property without a
    // setting of its own gets none back (not a stored default).
    const auto& infos = layer->animationInfo();
    auto found = infos.find(propertyId);
    std::shared_ptr<FMAnimationInfo> old = found != infos.end() && found->second ? found->second->copy() : nullptr;
    registerUndo([old, layer, propertyId](FMEditController& e) { e.setAnimationInfo(old, layer, propertyId); });
    setOriginalActionName("Change Animation");
}

void FMEditController::setAnimationInfo(const std::shared_ptr<FMAnimationInfo>& info, const FMLayerPtr& layer,
                                        int64_t propertyId) {
    if (!layer) return;
    prepareAnimationUndoForLayer(layer, propertyId);
    layer->setAnimationInfo(info, propertyId);
    NotificationCenter::defaultCenter().post(AnimationChangedNotification, selfPtr());
}

}  // namespace fm
