// Paste placement: layers decoded by the paste command keep their copied positions when those show in the
// target screen; otherwise the pasted group moves so that its first layer is centred in the visible part of the
// nearest visible parent (or of the screen nearest the view's centre). Where the paste goes (the selection, the
// current screen, Option) is taken when the paste is asked for: another program's content may come much later.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "canvas/FMCanvasEditorView.h"
#include "editing/LayerEditing.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/ui/Helpers.h"

namespace fm {

namespace {

struct Target {
    bool keepPositions = false;  // the infinite rectangle: positions are kept
    CGRect rect = CGRectNull;    // else the visible part of the parent (null: none)
};

// Where the layers go in `parent` (which may climb to a visible ancestor, the index then appending on top).
Target targetFor(const FMLayerList& layers, FMLayerPtr& parent, int64_t& index, CGRect visible) {
    Target target;
    if (!parent) return target;
    const FMScreenPtr screen = parent->screen();
    for (const auto& layer : layers) {
        const CGRect inCanvas = convertRect(screen.get(), nullptr, layer->extentsInSuperLayer());
        if (CGRectIntersectsRect(inCanvas, visible)) {
            target.keepPositions = true;
            return target;
        }
    }
    while (!CGRectIntersectsRect(parent->extents(), visible) && parent->superPicture()) {
        parent = parent->superPicture();
        index = -1;
    }
    target.rect = CGRectIntersection(parent->extents(), visible);
    return target;
}

}  // namespace

FMCanvasEditorView::PasteAnchor FMCanvasEditorView::pasteAnchorNow() const {
    PasteAnchor anchor;
    anchor.asChild = modifierPressed(ModifierFlagOption);
    if (editor_) {
        anchor.selection = editor_->selection();
        anchor.screen = editor_->currentScreen();
    }
    return anchor;
}

int64_t FMCanvasEditorView::_addPastedLayers(const FMLayerList& layers) {
    return _addPastedLayers(layers, pasteAnchorNow());
}

int64_t FMCanvasEditorView::_addPastedLayers(const FMLayerList& given, const PasteAnchor& anchor) {
    if (!editor_) return AddResult::Incomplete;
    const CGRect visible = bounds();
    FMLayerList layers;
    for (const auto& layer : given)
        if (layer && !std::dynamic_pointer_cast<FMScreen>(layer)) layers.push_back(layer);

    // What of the anchor is still in the document being edited.
    const auto inDocument = [this](const FMLayerPtr& layer) {
        const FMScreenPtr screen = layer ? layer->screen() : nullptr;
        return prototype_ && prototype_->containsScreen(screen.get());
    };
    FMLayerList selection;
    std::copy_if(anchor.selection.begin(), anchor.selection.end(), std::back_inserter(selection), inDocument);
    const FMScreenPtr current = inDocument(anchor.screen) ? anchor.screen : editor_->currentScreen();
    int64_t index = 0;
    FMLayerPtr parent = FMEditController::parentToInsertAsChild(anchor.asChild, selection, current, &index);
    Target target = targetFor(layers, parent, index, visible);
    if (!target.keepPositions && CGRectIsEmpty(target.rect)) {
        FMLayerList screens;
        if (prototype_)
            for (const auto& screen : prototype_->screens()) screens.push_back(screen);
        if (FMLayerPtr nearest = layerNearLocation(screens, {CGRectGetMidX(visible), CGRectGetMidY(visible)})) {
            parent = nearest;
            index = -1;
            target = targetFor(layers, parent, index, visible);
        }
        if (!target.keepPositions && CGRectIsEmpty(target.rect)) target.rect = visible;
    }
    if (!parent) return editor_->addNewLayers(given, parent, index);

    const FMScreenPtr screen = parent->screen();
    for (const auto& layer : layers)
        layer->positionAnchor(layer->anchorPoint(), FMconvertPoint(screen.get(), parent.get(), layer->position()),
                              true);
    if (!target.keepPositions && !layers.empty()) {
        const CGPoint c = FMconvertPoint(nullptr, parent.get(),
                                         {CGRectGetMidX(target.rect), CGRectGetMidY(target.rect)});
        const CGPoint f = layers.front()->convertNormalizedPositionToParent({0.5, 0.5});
        const CGPoint offset{std::round(c.x - f.x), std::round(c.y - f.y)};
        for (const auto& layer : layers) {
            const CGPoint p = layer->position();
            layer->setPosition({p.x + offset.x, p.y + offset.y});
        }
    }
    return editor_->addNewLayers(given, parent, index);
}

}  // namespace fm
