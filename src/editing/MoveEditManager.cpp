/*
 * Drags the selected layers, optionally as duplicates, with snapping and a Shift-held axis lock,
 * and can drop them into another screen. mouseDown picks the draggable items and puts the one
 * under the pointer last, as the representative. It also gathers that layer's neighbours as snap
 * targets and records each item's offset from the pointer. updateWithMousePosition places and
 * snaps the representative and moves the others by their offsets; offsets_ is read by the same
 * index as itemsBeingDragged_. mouseUp moves the layers into a destination screen when the pointer
 * is over one.
 */
#include <algorithm>
#include <cmath>

#include "editing/EditTools.h"
#include "editing/Identity.h"
#include "editing/LayerEditing.h"
#include "model/FMScreen.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Helpers.h"

namespace fm {

namespace {

CGPoint subtract(CGPoint a, CGPoint b) { return {a.x - b.x, a.y - b.y}; }

// Canvas coordinates into the layer's parent's (unchanged without a parent).
CGPoint inSuperPicture(const FMLayer& layer, CGPoint canvasPoint) {
    const FMLayerPtr parent = layer.superPicture();
    // Without a parent the canvas point is returned unchanged.
    return parent ? FMconvertPoint(nullptr, parent.get(), canvasPoint) : canvasPoint;
}

CGPoint anchorOnCanvas(const FMLayer& layer) { return layer.convertNormalizedPosition(layer.anchorPoint(), nullptr); }

}  // namespace

std::set<int64_t> MoveEditManager::propertiesAffected() { return {PropertyId::CenterX, PropertyId::CenterY}; }

void MoveEditManager::mouseDown(CGPoint location) {
    FMLayerList items;
    for (const auto& layer : editor()->selection())
        if (layer && isUserPositionable(*layer)) items.push_back(layer);

    // Option without Command drags copies: the originals are remembered for name copying at
    // mouse-up, and the duplicates become both the selection and the dragged items.
    if (modifierPressed(ModifierFlagOption) && !modifierPressed(ModifierFlagCommand) && !items.empty()) {
        originalDraggedLayers_ = items;
        items = editor()->duplicateLayers(items);
        editor()->setSelection(items);
    }
    if (items.empty()) return;

    if (FMLayerPtr under = layerAtLocation(items, location)) {
        // The layer under the pointer moves to the end of the list, which is where the
        // representative is read from.
        items.erase(std::remove(items.begin(), items.end(), under), items.end());
        items.push_back(under);
        // Only that layer's neighbours become snap targets, and never a layer that is itself being
        // dragged.
        for (const auto& neighbour : neighbors(*under))
            if (!containsPtr(items, neighbour.get())) layersToSnapTo_.push_back(neighbour);
    }
    // With nothing dragged under the pointer the last item stays the representative; the axis lock still
    // measures from where it was.
    originalPosition_ = items.back()->position();

    for (const auto& item : items) {
        // Before any move, undo is recorded and both centre properties are unfrozen for each item.
        editor()->addUndoForLayer(item, PropertyId::CenterX);
        editor()->addUndoForLayer(item, PropertyId::CenterY);
        editor()->setLayerPropertyFrozen(item, PropertyId::CenterX, false);
        editor()->setLayerPropertyFrozen(item, PropertyId::CenterY, false);
        // The pointer's distance from each item's anchor on the canvas; later frames place each
        // item at the pointer minus its own offset.
        offsets_.push_back(subtract(location, anchorOnCanvas(*item)));
    }
    itemsBeingDragged_ = std::move(items);
}

unsigned MoveEditManager::calculateMoveAxis(CGPoint& p) const {
    // Returns a mask: 3 for both axes, 1 for x only, 2 for y only. With Shift the larger
    // displacement from the start wins and the other coordinate of p is pinned: moving 30 right
    // and 5 down gives 1, with y reset.
    if (!modifierPressed(ModifierFlagShift)) return 3;
    if (std::fabs(p.x - originalPosition_.x) > std::fabs(p.y - originalPosition_.y)) {
        p.y = originalPosition_.y;
        return 1;
    }
    p.x = originalPosition_.x;
    return 2;
}

void MoveEditManager::updateWithMousePosition(CGPoint location) {
    const FMLayerPtr moved = representative();
    if (!moved || offsets_.size() < itemsBeingDragged_.size()) return;
    // The representative's offset is the last one, matching its place at the end of the items.
    CGPoint p = inSuperPicture(*moved, subtract(location, offsets_[itemsBeingDragged_.size() - 1]));
    const unsigned axis = calculateMoveAxis(p);
    moved->setPosition(p);

    // y snaps before x.
    std::optional<SnapOption> snappedY, snappedX;
    if (axis & 2) {
        SnapOption option = snapOptionForMovedLayer(*moved, layersToSnapTo_, SnapAxis::Y);
        // A snap applies only within the snap radius; with no targets bestOffset stays at its
        // maximum and nothing snaps. The offset is moved minus target, so subtracting it lands the
        // moved point on the target's.
        if (snapRadius() >= std::fabs(option.bestOffset)) {
            moved->setY(moved->y() - option.bestOffset);
            snappedY = std::move(option);
        }
    }
    if (axis & 1) {
        SnapOption option = snapOptionForMovedLayer(*moved, layersToSnapTo_, SnapAxis::X);
        if (snapRadius() >= std::fabs(option.bestOffset)) {
            moved->setX(moved->x() - option.bestOffset);
            snappedX = std::move(option);
        }
    }
    moved->positionAnchor(moved->anchorPoint(), moved->position(), true);
    // The others follow only after snapping, so the snap the representative took moves the whole
    // group.
    updateNonRepresentativeLayerPositions();

    removeSnapGuides();
    showDirectionSnapForAxis(axis);
    drawSnapPoints(*moved, snappedY, snappedX);
    // A screen is highlighted only when it is not the representative's own.
    if (canvas()) canvas()->highlightLayer(destinationScreen(location));
}

void MoveEditManager::updateNonRepresentativeLayerPositions() {
    const FMLayerPtr moved = representative();
    if (!moved || offsets_.size() < itemsBeingDragged_.size()) return;
    const CGPoint offset = offsets_[itemsBeingDragged_.size() - 1];
    const CGPoint anchor = anchorOnCanvas(*moved);
    // grab is the pointer location implied by the snapped representative. Each item, the
    // representative included, is placed at grab minus its own offset, which keeps the group's
    // arrangement.
    const CGPoint grab{anchor.x + offset.x, anchor.y + offset.y};
    const size_t count = std::min(itemsBeingDragged_.size(), offsets_.size());
    for (size_t i = 0; i < count; ++i) {
        const FMLayerPtr& layer = itemsBeingDragged_[i];
        layer->setPosition(inSuperPicture(*layer, subtract(grab, offsets_[i])));
    }
}

SnapGuideLayerPtr MoveEditManager::showDirectionSnapForAxis(unsigned axis) {
    const FMLayerPtr moved = representative();
    // A guide is drawn only while exactly one axis is locked.
    if ((axis != 1 && axis != 2) || !snapLayerOwner() || !moved) return nullptr;
    const CGPoint centre = moved->convertNormalizedPosition({0.5, 0.5}, nullptr);
    // axis ^ 3 swaps 1 and 2, so x-only movement draws the horizontal guide along which the layer
    // slides.
    SnapGuideLayerPtr guide = snapGuideThroughLocation(centre, snapLayerOwner()->bounds(), axis ^ 3);
    if (guide) guide->setTransform(guideTransformForLayer(*moved));
    return guide;
}

FMScreenPtr MoveEditManager::destinationScreen(CGPoint location) {
    const FMLayerPtr moved = representative();
    if (!canvas() || !moved) return nullptr;
    FMScreenPtr screen = canvas()->screenAtPoint(location);
    // The representative's own screen is no destination.
    return screen && screen != moved->screen() ? screen : nullptr;
}

void MoveEditManager::copyNamesFromLayerTrees(const FMLayerList& from, const FMLayerList& to) {
    const size_t count = std::min(from.size(), to.size());
    for (size_t i = 0; i < count; ++i) {
        if (!from[i] || !to[i]) continue;
        // Through the controller, so that undo and redo give the names back.
        if (from[i]->name()) editor()->_renameLayer(to[i], *from[i]->name());
        // Pairing is by index over the shorter list, and component instances are not descended
        // into.
        if (!from[i]->isComponentInstance()) copyNamesFromLayerTrees(from[i]->sublayers(), to[i]->sublayers());
    }
}

void MoveEditManager::mouseUp(CGPoint location) {
    if (itemsBeingDragged_.empty()) return;
    if (FMScreenPtr destination = destinationScreen(location)) {
        std::vector<std::pair<FMLayerPtr, CGPoint>> placed;
        for (const auto& layer : itemsBeingDragged_) {
            // Positions are saved before conversion so a refused add can put the layers back.
            placed.emplace_back(layer, layer->position());
            // The position passes from the current parent's space into the destination screen's,
            // so the point stays where it is on the canvas once the layer is reparented.
            if (FMLayerPtr parent = layer->superPicture())
                layer->setPosition(FMconvertPoint(parent.get(), destination.get(), layer->position()));
        }
        const FMLayerList originals = sortLayers(originalDraggedLayers_);
        // Both lists go through the same sort before they are paired by index for renaming.
        const FMLayerList dragged = sortLayers(itemsBeingDragged_);
        copyNamesFromLayerTrees(originals, dragged);
        if (editor()->addLayers(dragged, destination, -1) == AddResult::TooDeep) {
            // Refused (the user is told): the layers stay in their own screen where they were dragged.
            for (const auto& [layer, position] : placed) layer->setPosition(position);
        } else {
            editor()->setCurrentScreen(destination);
        }
    }
    if (canvas()) canvas()->highlightLayer(nullptr);
    itemsBeingDragged_.clear();
    removeSnapGuides();
    // The undo step is named after the whole drag.
    if (const auto& undo = editor()->undoManager()) undo->setOriginalActionName(localized("Move"));
}

}  // namespace fm
