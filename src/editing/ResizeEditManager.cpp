/*
 * Resizes a layer by one of its handles. Component instances change scale; other layers change
 * width and height about a fixed point opposite the handle, or about the centre with Option.
 * mouseDown picks the handle and records the pointer's offset from it, the aspect ratio, the fixed
 * point and centre in parent coordinates, and undo. Each updateWithMousePosition snaps the target,
 * puts the fixed point back where it started, and derives the new size from the target's place in
 * the layer, flipping the handle when the drag crosses the fixed point. mouseUp passes a resized
 * prototype screen's size on to the editor.
 */
#include <cmath>

#include "editing/EditTools.h"
#include "editing/LayerEditing.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/TKGeometry.h"
#include "platform/ui/Helpers.h"

namespace fm {

std::set<int64_t> ResizeEditManager::propertiesAffected() {
    return {PropertyId::Width, PropertyId::Height, PropertyId::CenterX, PropertyId::CenterY, PropertyId::Scale};
}

FMLayerList ResizeEditManager::layersAffected() {
    if (!resizeHandle_) return {};
    return {resizeHandle_->parent()};
}

void ResizeEditManager::mouseDown(CGPoint location) {
    // A handle already pulled takes precedence over the nearest handle of the selection.
    resizeHandle_ = pulledHandle_ ? pulledHandle_ : SnapPoint::handleNearLocation(location, editor()->selection());
    if (!resizeHandle_) return;
    const FMLayerPtr layer = resizeHandle_->parent();
    const CGPoint handle = resizeHandle_->position();
    resizeByScale_ = layer->isComponentInstance();
    const CGPoint onCanvas = resizeHandle_->locationInLayer(nullptr);
    // The pointer's offset from the handle is kept so the handle does not jump to the pointer.
    offset_ = {location.x - onCanvas.x, location.y - onCanvas.y};
    const CGSize size = layer->size();
    // Width over height, or 1 when either is zero or they are equal: 200 by 100 gives 2.
    aspectRatio_ = size.width == size.height || size.width == 0 || size.height == 0 ? 1 : size.width / size.height;
    originalCenter_ = layer->convertNormalizedPositionToParent({0.5, 0.5});
    // The fixed point is the handle mirrored through the centre: handle (1, 0.5) gives origin (0,
    // 0.5).
    originalOrigin_ = layer->convertNormalizedPositionToParent({1 - handle.x, 1 - handle.y});
    originalSize_ = size;

    if (resizeByScale_) {
        editor()->addUndoForLayer(layer, PropertyId::Scale);
        editor()->addUndoForLayer(layer, PropertyId::CenterX);
        editor()->addUndoForLayer(layer, PropertyId::CenterY);
        return;
    }
    editor()->addUndoForLayer(layer, PropertyId::Width);
    editor()->addUndoForLayer(layer, PropertyId::Height);
    // Sublayer centres get undo too, since setSizeWithOrigin shifts them.
    for (const auto& moved : [&] {
             FMLayerList list{layer};
             for (const auto& sublayer : layer->sublayers()) list.push_back(sublayer);
             return list;
         }()) {
        editor()->addUndoForLayer(moved, PropertyId::CenterX);
        editor()->addUndoForLayer(moved, PropertyId::CenterY);
    }
}

CGPoint ResizeEditManager::originToResizeAround() const {
    if (modifierPressed(ModifierFlagOption)) return {0.5, 0.5};
    if (!resizeHandle_) return {0, 0};
    const CGPoint handle = resizeHandle_->position();
    return {1 - handle.x, 1 - handle.y};
}

void ResizeEditManager::updateWithMousePosition(CGPoint location) {
    if (!resizeHandle_) return;
    const FMLayerPtr layer = resizeHandle_->parent();
    CGPoint target{location.x - offset_.x, location.y - offset_.y};

    removeSnapGuides();
    const FMLayerList neighbours = neighbors(*layer);
    snapHandleLocation(target, neighbours, {1, 0});
    snapHandleLocation(target, neighbours, {0, 1});

    const CGPoint origin = originToResizeAround();
    const bool option = modifierPressed(ModifierFlagOption);

    if (resizeByScale_) {
        const CGPoint f = layer->convertNormalizedPosition(origin, nullptr);
        const CGPoint g{target.x - f.x, target.y - f.y};
        const CGPoint handleOnCanvas = resizeHandle_->locationInLayer(nullptr);
        const CGPoint h{handleOnCanvas.x - f.x, handleOnCanvas.y - f.y};
        // The scale factor is the projection of the target onto the handle's direction from the
        // fixed point: a handle at (100, 0) from it and a target at (150, 20) give 1.5.
        const double factor = dotPoints(h, g) / dotPoints(h, h);
        // A handle on the fixed point (a zero-size instance held by its centre) gives no factor.
        if (std::isfinite(factor)) layer->setScale(layer->scale() * factor);
        // Without Option the fixed point is moved back to its mouse-down place; with Option the
        // origin is the centre and no correction is made.
        if (!option) {
            const CGPoint now = layer->convertNormalizedPositionToParent(origin);
            const CGPoint p = layer->position();
            layer->setPosition({p.x - (now.x - originalOrigin_.x), p.y - (now.y - originalOrigin_.y)});
        }
        layer->positionAnchor(layer->anchorPoint(), layer->position(), false);
        return;
    }

    const bool aspectLock = modifierPressed(ModifierFlagShift) || layer->lockAspectRatio();
    // The fixed point goes back to its mouse-down place.
    const CGPoint base = option ? originalCenter_ : originalOrigin_;
    {
        const CGPoint now = layer->convertNormalizedPositionToParent(origin);
        const CGPoint p = layer->position();
        layer->setPosition({p.x - (now.x - base.x), p.y - (now.y - base.y)});
    }

    // The target in the layer's own coordinates, with the content offset removed, so it can be
    // compared with the origin's point a.
    CGPoint v = FMconvertPoint(nullptr, layer.get(), target);
    v = {v.x - layer->contentOffset().x, v.y - layer->contentOffset().y};
    const CGSize size = layer->size();
    const CGPoint a{origin.x * size.width, origin.y * size.height};
    CGPoint handle = resizeHandle_->position();
    CGSize newSize = size;
    const double r = aspectRatio_;
    if (aspectLock && std::isfinite(r) && r != 0) {
        const CGPoint dir{(handle.x - origin.x) * r, handle.y - origin.y};
        // With the aspect locked, the size follows the drag projected onto a direction scaled by
        // the ratio. Ratio 2, handle (1, 1) and origin (0, 0) give direction (2, 1). A drag of
        // (300, 120) from the origin gives t = 720 / 5 = 144, so the size is 288 by 144.
        const double t = dotPoints({v.x - a.x, v.y - a.y}, dir) / dotPoints(dir, dir);
        newSize = {r * t, t};
    } else {
        // Dividing by the handle's normalized distance from the origin recovers the full size.
        // That distance is 1 for an opposite edge and 0.5 about the centre, where a point 80
        // beyond the centre gives width 160. A handle on the origin's column or row leaves that
        // dimension unchanged.
        if (handle.x != origin.x) newSize.width = (v.x - a.x) / (handle.x - origin.x);
        if (handle.y != origin.y) newSize.height = (v.y - a.y) / (handle.y - origin.y);
    }
    // Sizes are rounded to whole units before the sign check.
    newSize = {roundHalfAway(newSize.width), roundHalfAway(newSize.height)};
    if (newSize.width < 0 || newSize.height < 0) {
        // Dragged across the fixed point: the handle flips to the other side.
        if (aspectLock) {
            // With the aspect locked, both coordinates flip together.
            handle = {1 - handle.x, 1 - handle.y};
        } else {
            if (newSize.width < 0) handle.x = 1 - handle.x;
            if (newSize.height < 0) handle.y = 1 - handle.y;
        }
        // The stored handle changes, so later frames and originToResizeAround use the flipped
        // side.
        resizeHandle_->setPosition(handle);
        newSize = {std::fabs(newSize.width), std::fabs(newSize.height)};
    }
    if (std::isfinite(newSize.width) && std::isfinite(newSize.height)) {
        setSizeWithOrigin(layer, newSize, origin);
        // After a flip the layer lies on the other side of the fixed point: its new opposite corner goes there.
        const CGPoint flipped = originToResizeAround();
        // This differs only after a flip without Option, since Option always resizes about the
        // centre.
        if (flipped != origin) {
            const CGPoint now = layer->convertNormalizedPositionToParent(flipped);
            const CGPoint p = layer->position();
            layer->setPosition({p.x - (now.x - base.x), p.y - (now.y - base.y)});
        }
    }

    // A text layer dragged by a handle on the origin's row recomputes its height from its text.
    // The stored fixed points then take the new vertical values, so the next frame's correction
    // does not pull the layer back.
    if (layer->text() && handle.y == origin.y && !aspectLock) {
        editor()->recalculateHeightForTextLayer(layer);
        originalOrigin_.y = layer->y();
        originalCenter_.y = layer->convertNormalizedPositionToParent({0.5, 0.5}).y;
    }
    layer->positionAnchor(layer->anchorPoint(), layer->position(), true);
}

void ResizeEditManager::mouseUp(CGPoint) {
    if (resizeHandle_) {
        auto screen = std::dynamic_pointer_cast<FMScreen>(resizeHandle_->parent());
        const FMPrototypePtr prototype = screen ? screen->prototype() : nullptr;
        // Only a screen that belongs to a prototype passes its size on, together with the original
        // size and the origin, once the drag ends.
        if (prototype && editor()->currentScreen())
            editor()->setScreensSize(editor()->currentScreen()->size(), prototype, originalSize_,
                                     originToResizeAround());
    }
    if (const auto& undo = editor()->undoManager()) undo->setOriginalActionName(localized("Resize"));
}

}  // namespace fm
