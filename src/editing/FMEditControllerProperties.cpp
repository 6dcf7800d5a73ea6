// Edits of single layer attributes: colours through the generic setter, forwarding of unused touches, import
// identifiers and media pausing.
#include "editing/FMEditController.h"

namespace fm {

void FMEditController::genericSetterForLayers(const FMLayerList& layers, const std::string& actionName,
                                              const std::function<void(const FMLayerPtr&)>& action) {
    if (layers.empty()) return;
    for (const auto& layer : layers)
        if (layer) action(layer);
    updateAndApplyLinksForLayers(layers);
    setActionName(actionName);
}

void FMEditController::setShadowColor(FMColor color, const FMLayerList& layers) {
    genericSetterForLayers(layers, "Shadow Color", [this, color](const FMLayerPtr& layer) {
        FMColor old = layer->shadowColor();
        registerUndo([old, layer](FMEditController& e) { e.setShadowColor(old, {layer}); });
        layer->setShadowColor(color);
    });
}

void FMEditController::setForwardUnusedTouches(bool forward, const FMLayerPtr& layer) {
    if (!layer) return;
    bool old = layer->forwardUnusedTouches();
    registerUndo([old, layer](FMEditController& e) { e.setForwardUnusedTouches(old, layer); });
    layer->setForwardUnusedTouches(forward);
    if (forward) {
        // A layer that passes its touches on has no scroll behaviour and no touch events of its own.
        if (layer->horizontalBehavior() != 0) setValue(0, PropertyId::HorizontalBehavior, layer);
        if (layer->verticalBehavior() != 0) setValue(0, PropertyId::VerticalBehavior, layer);
        auto screen = layer->screen();
        if (auto owner = screen ? screen->prototype() : nullptr)
            for (const auto& event : owner->transitions())
                if (event->source() == layer && isTouchEvent(event->type())) removeEvent(event);
    }
    setActionName("Toggle Touchable");
    screenAffected(layer->screen(), false);
}

void FMEditController::setLayerImportID(const FMLayerPtr& layer, const std::optional<std::string>& importID) {
    if (!layer) return;
    std::optional<std::string> old = layer->importID();
    registerUndo([old, layer](FMEditController& e) { e.setLayerImportID(layer, old); });
    layer->setImportID(importID);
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

}  // namespace fm
