/*
 * Guide layers, handles and snap offsets for the edit tools. SnapLayerOwner keeps the guides it
 * shows, and each guide points back to its owner, so removal goes through the owner. A SnapPoint
 * is a layer plus a normalized position, from which canvas locations, moves and rotations about
 * that point are derived. snapOptionForMovedLayer compares the corners and centres of a moved
 * layer and its targets along one axis. It reports the smallest signed offset together with every
 * point that reaches it.
 */
#include "editing/Snapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "editing/LayerEditing.h"
#include "platform/graphics/TKGeometry.h"

namespace fm {

FMColor snapColor() { return makeFMColor(255, 0, 255, 255); }

// ---- Guides ----------------------------------------------------------------------------------------------------

void SnapGuideLayer::removeFromSuperlayer() {
    // Removal goes through the owner so its list and this back-pointer change together; a guide
    // without an owner does nothing.
    if (superlayer_) superlayer_->removeSublayer(*this);
}

SnapLayerOwner::~SnapLayerOwner() {
    // Back-pointers are cleared so guides that outlive their owner no longer refer to it.
    for (const auto& guide : sublayers_) guide->superlayer_ = nullptr;
}

void SnapLayerOwner::addSublayer(const SnapGuideLayerPtr& guide) {
    if (!guide) return;
    // A guide is detached from any previous owner first, so at most one owner lists it.
    guide->removeFromSuperlayer();
    guide->superlayer_ = this;
    sublayers_.push_back(guide);
    sublayersChanged();
}

void SnapLayerOwner::removeSublayer(SnapGuideLayer& guide) {
    auto it = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& g) { return g.get() == &guide; });
    // A guide not in this owner's list is ignored, without notification.
    if (it == sublayers_.end()) return;
    guide.superlayer_ = nullptr;
    sublayers_.erase(it);
    sublayersChanged();
}

std::optional<CGRect> snapGuideFrameThroughLocation(CGPoint location, CGRect extents, unsigned axis) {
    // Axis 1 gives a vertical line one unit wide at floor(x), spanning the extents' height, and
    // axis 2 gives the horizontal counterpart; any other axis gives none. Location x = 10.7 puts
    // the line at 10.
    if (axis == 1) return CGRectMake(std::floor(location.x), roundHalfAway(extents.origin.y), 1, extents.size.height);
    if (axis == 2) return CGRectMake(roundHalfAway(extents.origin.x), std::floor(location.y), extents.size.width, 1);
    return std::nullopt;
}

// ---- Handles ---------------------------------------------------------------------------------------------------

std::optional<SnapPoint> SnapPoint::handleNearLocation(CGPoint location, const FMLayerList& layers) {
    std::optional<SnapPoint> nearest;
    double best = 0;
    for (const auto& layer : layers) {
        if (!layer) continue;
        SnapPoint handle(layer, nearestHandleToLocation(*layer, location));
        const double distance = distanceSquaredBetweenCGPoints(handle.locationInLayer(nullptr), location);
        // Squared distances order the same as distances. The first layer wins ties, and an empty
        // or all-null list gives none.
        if (!nearest || distance < best) {
            nearest = handle;
            best = distance;
        }
    }
    return nearest;
}

CGPoint SnapPoint::locationInLayer(const FMLayer* layer) const {
    // A handle without a parent layer reports the zero point.
    return parent_ ? parent_->convertNormalizedPosition(position_, layer) : CGPointZero;
}

void SnapPoint::moveToLocation(CGPoint location, unsigned axis) const {
    if (!parent_) return;
    const FMLayerPtr superPicture = parent_->superPicture();
    const CGPoint now = locationInLayer(superPicture.get());
    const CGPoint position = parent_->position();
    // The layer's position shifts by how far the handle is from the wanted location in parent
    // coordinates; the axis mask chooses whether x, y or both change.
    const CGPoint moved{position.x + location.x - now.x, position.y + location.y - now.y};
    if (axis & 1) parent_->setX(moved.x);
    if (axis & 2) parent_->setY(moved.y);
}

void SnapPoint::setAngle(double degrees) const {
    if (!parent_) return;
    const FMLayerPtr layer = parent_;
    // The rotation goes through lockOrigin so this handle's point stays still while the angle
    // changes.
    lockOrigin(layer, position_, [&] { layer->setAngle(degrees); });
}

// ---- Moved layers ----------------------------------------------------------------------------------------------

namespace {

// The minimum corner, the centre and the maximum corner of a rect.
std::array<CGPoint, 3> candidatePoints(const CGRect& r) {
    std::array<CGPoint, 3> points;
    // A rect at (10, 20) of 100 by 40 gives (10, 20), (60, 40) and (110, 60).
    const double steps[3] = {0, 0.5, 1};
    for (int i = 0; i < 3; ++i)
        points[i] = {r.origin.x + r.size.width * steps[i], r.origin.y + r.size.height * steps[i]};
    return points;
}

}  // namespace

SnapOption snapOptionForMovedLayer(const FMLayer& moved, const FMLayerList& targets, SnapAxis axis) {
    SnapOption option;
    option.bestOffset = std::numeric_limits<double>::max();
    const FMLayerPtr parent = moved.superPicture();
    const auto movedPoints = candidatePoints(moved.extentsInSuperLayer());
    auto coordinate = [axis](CGPoint p) { return axis == SnapAxis::X ? p.x : p.y; };
    for (const auto& target : targets) {
        if (!target) continue;
        // Targets are measured in the moved layer's parent's coordinates so both sets of points
        // share one space.
        const auto targetPoints = candidatePoints(target->extentsInLayer(parent.get()));
        for (const CGPoint& m : movedPoints) {
            for (const CGPoint& t : targetPoints) {
                const double d = coordinate(m) - coordinate(t);
                // Ties add to the points of interest, while a strictly smaller distance starts the
                // list afresh; the signed offset kept is moved minus target.
                if (std::fabs(d) <= std::fabs(option.bestOffset)) {
                    if (std::fabs(d) < std::fabs(option.bestOffset)) option.poi.clear();
                    option.bestOffset = d;
                    option.poi.push_back({target, t});
                }
            }
        }
    }
    return option;
}

double angleBetweenPointsWithOrigin(CGPoint a, CGPoint b, CGPoint origin) {
    const CGPoint u{a.x - origin.x, a.y - origin.y};
    const CGPoint v{b.x - origin.x, b.y - origin.y};
    // Rounding can carry the cosine of (anti)parallel vectors just past +-1.
    const double c = std::clamp(dotPoints(u, v) / (CGPointLength(v) * CGPointLength(u)), -1.0, 1.0);
    double angle = std::acos(c);
    // Coincident points give a zero length, whose NaN passes through the clamp and makes acos NaN;
    // the angle is then 0.
    if (std::isnan(angle)) return 0;
    // The sign of the cross product gives the direction: u (1, 0) and v (0, 1) give 90 degrees,
    // and the reverse order gives -90.
    if (u.x * v.y - v.x * u.y < 0) angle = -angle;
    return radToDeg(angle);
}

}  // namespace fm
