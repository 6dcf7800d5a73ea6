#pragma once
// The canvas's drag tools. A drag is carried out by a short-lived tool made for one mouse-down: the canvas picks
// the tool by its hit test (1 move, 2 resize, 3 rotate), makes it with the edit controller and itself, sets
// snapLayerOwner to its backing layer and calls overseeEdit, which runs a modal tracking loop until the mouse
// goes up. The tools change layers directly through their setters; undo is recorded once, at the first drag
// event, with the edit controller's addUndoForLayer, and the action is named at mouse-up, so the whole drag is
// one undo step (it runs inside the event that started it).
//
// Modifier keys are read live: Shift locks an axis or the aspect ratio, Option duplicates (move), resizes about
// the centre (resize), Command with Option moves the originals.
//
// Main thread only.
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "editing/FMEditController.h"
#include "editing/Snapping.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class View;

// The canvas as the tools see it.
class EditToolCanvas {
public:
    virtual ~EditToolCanvas() = default;
    // The canvas view; its bounds coordinates are the canvas's world coordinates.
    virtual View& canvasView() = 0;
    // The screen at a canvas point (see the canvas), or null.
    virtual FMScreenPtr screenAtPoint(CGPoint point) = 0;
    // Highlights a layer (usually a screen), or hides the highlight for null.
    virtual void highlightLayer(const FMLayerPtr& layer) = 0;
};

// The common base of the tools: the tracking loop, the drivers that follow a drag, the snap radius and guides.
class EditManager {
public:
    // `initWithEditor:canvas:`.
    EditManager(FMEditControllerPtr editor, EditToolCanvas* canvas);
    virtual ~EditManager();  // removes the guides
    EditManager(const EditManager&) = delete;
    EditManager& operator=(const EditManager&) = delete;

    const FMEditControllerPtr& editor() const { return editor_; }
    EditToolCanvas* canvas() const { return canvas_; }
    SnapLayerOwner* snapLayerOwner() const { return snapLayerOwner_; }
    void setSnapLayerOwner(SnapLayerOwner* owner) { snapLayerOwner_ = owner; }
    const std::vector<SnapGuideLayerPtr>& snapGuideLayers() const { return snapGuideLayers_; }

    // Runs the tracking loop; answers whether a drag event arrived. Without a window: NO at once.
    // `mouseDownLocation` (canvas coordinates) is where the mouse went down; without it, the pointer's place when
    // the loop starts.
    bool overseeEdit(std::optional<CGPoint> mouseDownLocation = std::nullopt);
    // Six screen points in canvas units: 6 / the canvas's zoom scale (6 at zoom 0).
    double snapRadius() const;

    // Hooks, with the pointer in canvas coordinates, each event's own place. mouseDown comes with the first drag
    // event, with the place where the mouse went down; mouseDragged follows at once with the drag's place, and
    // again at the release when the release is somewhere else; mouseUp only after a drag.
    virtual void mouseDown(CGPoint) {}
    virtual void mouseDragged(CGPoint) {}
    virtual void mouseUp(CGPoint) {}
    virtual void flagsChanged(CGPoint) {}
    // What the tool changes: drivers that output exactly these properties of these layers do not follow the
    // drag. Asked once, right after mouseDown.
    virtual std::set<int64_t> propertiesAffected() { return {}; }
    virtual FMLayerList layersAffected() { return {}; }

    // A new guide in snapColor on snapLayerOwner (recorded in snapGuideLayers); its frame is the caller's.
    SnapGuideLayerPtr makeSnapIndicator();
    // A guide through the location (see snapGuideFrameThroughLocation), or null for another axis.
    SnapGuideLayerPtr snapGuideThroughLocation(CGPoint location, CGRect extents, unsigned axis);
    void removeSnapGuides();

protected:
    // Snaps the target (canvas coordinates) of a dragged handle to the nearest handle of the neighbours along the
    // axis vector ((1, 0) or (0, 1)) within the snap radius, drawing the guide. Answers whether it snapped.
    bool snapHandleLocation(CGPoint& target, const FMLayerList& neighbours, CGPoint axisVector);
    // Draws the guides of a moved layer's applied snap options (y first, then x), turned with its parent.
    void drawSnapPoints(const FMLayer& moved, const std::optional<SnapOption>& y, const std::optional<SnapOption>& x);
    // The rotation that makes guides follow the layer's parent.
    static CGAffineTransform guideTransformForLayer(const FMLayer& layer);

private:
    void collectLinks();
    void step();

    FMEditControllerPtr editor_;
    EditToolCanvas* canvas_;
    SnapLayerOwner* snapLayerOwner_ = nullptr;
    std::vector<SnapGuideLayerPtr> snapGuideLayers_;
    std::vector<FMLinkPtr> links_;  // collected once per drag
    FMScreenList screens_;
};

class MoveEditManager : public EditManager {
public:
    using EditManager::EditManager;

    void mouseDown(CGPoint location) override;
    void mouseDragged(CGPoint location) override { updateWithMousePosition(location); }
    void flagsChanged(CGPoint location) override { updateWithMousePosition(location); }
    void mouseUp(CGPoint location) override;
    std::set<int64_t> propertiesAffected() override;
    FMLayerList layersAffected() override { return itemsBeingDragged_; }

    void updateWithMousePosition(CGPoint location);
    // With Shift, keeps p on the axis of the larger move from the original position (a tie keeps x: vertical)
    // and answers 1 (x moves) or 2 (y moves); without, 3.
    unsigned calculateMoveAxis(CGPoint& p) const;
    // The screen under the location when it is not the representative's own, else null.
    FMScreenPtr destinationScreen(CGPoint location);
    // The targets take the sources' names down their trees (not inside component instances).
    void copyNamesFromLayerTrees(const FMLayerList& from, const FMLayerList& to);
    // The axis-lock guide through the moved layer's centre along the free axis.
    SnapGuideLayerPtr showDirectionSnapForAxis(unsigned axis);
    void updateNonRepresentativeLayerPositions();

    const FMLayerList& itemsBeingDragged() const { return itemsBeingDragged_; }
    const FMLayerList& originalDraggedLayers() const { return originalDraggedLayers_; }

private:
    FMLayerPtr representative() const { return itemsBeingDragged_.empty() ? nullptr : itemsBeingDragged_.back(); }

    CGPoint originalPosition_{};
    FMLayerList itemsBeingDragged_;  // the last is the representative, the one under the pointer
    std::vector<CGPoint> offsets_;   // mouse-down location minus each item's anchor point on the canvas
    FMLayerList layersToSnapTo_;
    FMLayerList originalDraggedLayers_;
};

class ResizeEditManager : public EditManager {
public:
    using EditManager::EditManager;

    void mouseDown(CGPoint location) override;
    void mouseDragged(CGPoint location) override { updateWithMousePosition(location); }
    void flagsChanged(CGPoint location) override { updateWithMousePosition(location); }
    void mouseUp(CGPoint location) override;
    std::set<int64_t> propertiesAffected() override;
    FMLayerList layersAffected() override;

    void updateWithMousePosition(CGPoint location);
    // The normalized point that stays fixed: the centre with Option, else the handle's opposite.
    CGPoint originToResizeAround() const;
    const std::optional<SnapPoint>& resizeHandle() const { return resizeHandle_; }
    // The drag pulls this handle instead of the selected handle nearest the mouse-down: a layer being drawn has
    // no size yet to find a handle by. A drag across the fixed point flips the handle as usual.
    void pullHandle(SnapPoint handle) { pulledHandle_ = std::move(handle); }

private:
    std::optional<SnapPoint> pulledHandle_;
    CGPoint offset_{};
    CGPoint originalCenter_{};
    CGPoint originalOrigin_{};
    CGSize originalSize_{};
    std::optional<SnapPoint> resizeHandle_;
    double aspectRatio_ = 1;
    bool resizeByScale_ = false;
};

class FMRotateEditManager : public EditManager {
public:
    using EditManager::EditManager;

    void mouseDown(CGPoint location) override;
    void mouseDragged(CGPoint location) override;
    void mouseUp(CGPoint location) override;
    std::set<int64_t> propertiesAffected() override;
    FMLayerList layersAffected() override;

    const std::optional<SnapPoint>& handle() const { return handle_; }
    CGPoint offset() const { return offset_; }

private:
    std::optional<SnapPoint> handle_;
    CGPoint offset_{};
};

}  // namespace fm
