/*
 * Rotates a layer about its centre by dragging one of its handles. mouseDown picks the nearest
 * handle of the selection, keeps the pointer's offset from it, and records undo for the angle and
 * centre. Each mouseDragged adds the angle the handle must turn, seen from the centre, to reach
 * the target, and sets it through the centre snap point so the centre stays in place.
 */
#include <cmath>

#include "editing/EditTools.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Helpers.h"

namespace fm {

std::set<int64_t> FMRotateEditManager::propertiesAffected() {
    return {PropertyId::Angle, PropertyId::CenterX, PropertyId::CenterY};
}

FMLayerList FMRotateEditManager::layersAffected() {
    if (!handle_) return {};
    return {handle_->parent()};
}

void FMRotateEditManager::mouseDown(CGPoint location) {
    handle_ = SnapPoint::handleNearLocation(location, editor()->selection());
    if (!handle_) return;
    const CGPoint onCanvas = handle_->locationInLayer(nullptr);
    offset_ = {location.x - onCanvas.x, location.y - onCanvas.y};
    const FMLayerPtr& layer = handle_->parent();
    editor()->addUndoForLayer(layer, PropertyId::Angle);
    editor()->addUndoForLayer(layer, PropertyId::CenterX);
    editor()->addUndoForLayer(layer, PropertyId::CenterY);
}

void FMRotateEditManager::mouseDragged(CGPoint location) {
    if (!handle_) return;
    const FMLayerPtr& layer = handle_->parent();
    const CGPoint target{location.x - offset_.x, location.y - offset_.y};
    const SnapPoint centre(layer, {0.5, 0.5});
    // The handle's location turns with the layer, so each call adds only the change since the
    // previous frame.
    const double delta = angleBetweenPointsWithOrigin(handle_->locationInLayer(nullptr), target,
                                                      centre.locationInLayer(nullptr));
    double angle = layer->angle() + delta;
    // Shift snaps to multiples of 15 degrees: 37 becomes 2.47, rounds to 2 and gives 30. Every
    // angle is then rounded to a whole degree.
    if (modifierPressed(ModifierFlagShift)) angle = 15 * roundHalfAway(angle / 15);
    centre.setAngle(roundHalfAway(angle));
}

void FMRotateEditManager::mouseUp(CGPoint) {
    if (const auto& undo = editor()->undoManager()) undo->setOriginalActionName(localized("Rotate"));
}

}  // namespace fm
