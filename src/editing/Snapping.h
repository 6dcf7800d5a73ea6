#pragma once
// Snapping for the drag tools: the handle record SnapPoint, the records of what a moved layer snapped to (POI,
// SnapOption), the two snapping rules (a moved layer to its neighbours' edges and centres, a resize handle to
// its neighbours' handles), and the guide lines shown while snapping.
//
// Guides are plain records, one point thick in snapColor, with a frame in the canvas's world coordinates and a
// transform about their centre; the canvas hands the tools a SnapLayerOwner (its backing layer) that shows them.
#include <memory>
#include <optional>
#include <vector>

#include "model/FMColor.h"
#include "model/FMLayer.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class SnapLayerOwner;

// The colour of snap guides: magenta.
FMColor snapColor();

class SnapGuideLayer {
public:
    CGRect frame() const { return frame_; }
    void setFrame(CGRect frame) { frame_ = frame; }
    // Applied about the guide's centre (a rotation that follows a turned parent).
    CGAffineTransform transform() const { return transform_; }
    void setTransform(const CGAffineTransform& transform) { transform_ = transform; }
    FMColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(FMColor color) { backgroundColor_ = color; }
    SnapLayerOwner* superlayer() const { return superlayer_; }
    void removeFromSuperlayer();

private:
    friend class SnapLayerOwner;
    CGRect frame_{};
    CGAffineTransform transform_ = CGAffineTransformIdentity;
    FMColor backgroundColor_ = 0;
    SnapLayerOwner* superlayer_ = nullptr;
};

using SnapGuideLayerPtr = std::shared_ptr<SnapGuideLayer>;

// The layer the guides are added to (the canvas's backing layer); its coordinates are the canvas's world
// coordinates.
class SnapLayerOwner {
public:
    virtual ~SnapLayerOwner();
    virtual CGRect bounds() const = 0;
    void addSublayer(const SnapGuideLayerPtr& guide);
    void removeSublayer(SnapGuideLayer& guide);
    const std::vector<SnapGuideLayerPtr>& sublayers() const { return sublayers_; }

protected:
    // The owner shows the change (repaints).
    virtual void sublayersChanged() {}

private:
    std::vector<SnapGuideLayerPtr> sublayers_;
};

// One handle of a layer: a place in its normalized space (0 to 1 across width and height); the eight handles
// are the corners and the edge midpoints.
class SnapPoint {
public:
    SnapPoint(FMLayerPtr parent, CGPoint position) : parent_(std::move(parent)), position_(position) {}

    const FMLayerPtr& parent() const { return parent_; }
    CGPoint position() const { return position_; }
    void setPosition(CGPoint position) { position_ = position; }

    // The handle nearest the canvas point among the layers' nearest handles (the first on a tie); none for an
    // empty list.
    static std::optional<SnapPoint> handleNearLocation(CGPoint location, const FMLayerList& layers);
    // The handle's place in a layer's coordinates (null: canvas world coordinates).
    CGPoint locationInLayer(const FMLayer* layer) const;
    // Moves the parent so that the handle lies at the point (in the parent's superlayer coordinates); only x
    // with bit 1 of the axis mask, only y with bit 2.
    void moveToLocation(CGPoint location, unsigned axis) const;
    // Turns the parent to `degrees` about this handle, which keeps its place.
    void setAngle(double degrees) const;
    SnapPoint mirror() const { return SnapPoint(parent_, {1 - position_.x, 1 - position_.y}); }
    // `isEqualToObject:`: the identical parent and an equal position.
    friend bool operator==(const SnapPoint& a, const SnapPoint& b) {
        return a.parent_ == b.parent_ && a.position_ == b.position_;
    }

private:
    FMLayerPtr parent_;
    CGPoint position_;
};

// A point of interest a moved layer snapped to, in the moved layer's parent's coordinates.
struct POI {
    FMLayerPtr layer;
    CGPoint point{};
};

// What snapping along one axis found: every point at the best offset, and that offset (moved point minus target
// point; the largest finite double when there was nothing to compare).
struct SnapOption {
    std::vector<POI> poi;
    double bestOffset = 0;
};

enum class SnapAxis { X, Y };

// Snaps a moved layer along one axis: the edges and centre of its extents in its parent against those of each
// target layer. Ties keep every equally good point.
SnapOption snapOptionForMovedLayer(const FMLayer& moved, const FMLayerList& targets, SnapAxis axis);

// Where the guides of a snap go and what they look like; the tools make them through their EditManager.
// `snapGuideThroughLocation:extents:axis:`: axis 1 a vertical guide through the location's x over the rect's
// height, axis 2 a horizontal one through its y over the rect's width; any other axis none.
std::optional<CGRect> snapGuideFrameThroughLocation(CGPoint location, CGRect extents, unsigned axis);

// The angle from a to b about the origin in degrees, negative when turning the other way (u.x v.y - v.x u.y
// < 0); 0 when a point lies on the origin.
double angleBetweenPointsWithOrigin(CGPoint a, CGPoint b, CGPoint origin);

}  // namespace fm
