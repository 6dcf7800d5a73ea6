/*
 * Runs one mouse drag of an edit tool and draws its snap guides. `overseeEdit` pulls events in a
 * tracking loop, calls `mouseDown` only once the mouse first drags, and then feeds each drag and
 * modifier change to the tool. After each of those it calls `step`, which re-applies the links
 * gathered at drag start and marks their screens affected. `links_` and `screens_` live only for
 * one drag and are cleared at its start and end. Every guide layer made is kept in
 * `snapGuideLayers_` until `removeSnapGuides` runs, which the destructor also calls.
 */
#include <cmath>

#include "editing/EditNotifications.h"
#include "editing/EditTools.h"
#include "editing/Identity.h"
#include "editing/LayerEditing.h"
#include "platform/graphics/TKGeometry.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/View.h"

namespace fm {

void FMEditController::applyLinkDuringEdit(const FMLinkPtr& link) {
    // Links are not applied while the controller is replaying.
    if (link && !isReplaying()) applyLinkRecorded(link);
}

EditManager::EditManager(FMEditControllerPtr editor, EditToolCanvas* canvas)
    : editor_(std::move(editor)), canvas_(canvas) {}

EditManager::~EditManager() { removeSnapGuides(); }

double EditManager::snapRadius() const {
    const double zoom = canvas_ ? canvas_->canvasView().zoomScale() : 1;
    // The radius is 6 view points expressed in canvas units: at zoom 2 it is 3. A zero zoom falls
    // back to 6 to avoid dividing by zero.
    return zoom == 0 ? 6 : 6 / zoom;
}

// ---- The tracking loop ------------------------------------------------------------------------------------------

bool EditManager::overseeEdit(std::optional<CGPoint> mouseDownLocation) {
    // Without a canvas, an editor or a window, no tool hook runs and the answer is false.
    if (!canvas_ || !editor_ || !canvas_->canvasView().hasWindow()) return false;
    View& view = canvas_->canvasView();
    EventTracker& tracker = EventTracker::shared();
    EventTracker::Session session;
    links_.clear();
    screens_.clear();
    bool dragged = false;

    constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseUp) |
                                eventMaskFromType(UIEventType::MouseMoved) |
                                eventMaskFromType(UIEventType::LeftMouseDragged) |
                                eventMaskFromType(UIEventType::KeyDown) | eventMaskFromType(UIEventType::FlagsChanged) |
                                eventMaskFromType(UIEventType::AppKitDefined);
    std::optional<UIEvent> last;
    // The tool measures from where the mouse went down, so the first drag event moves it as far as the pointer
    // went; the location the tool was last given tells whether the release brings a move of its own.
    const CGPoint pressed = mouseDownLocation.value_or(view.mouseLocationOutsideOfEventStream());
    CGPoint location = pressed, given = pressed;
    auto drag = [&] {
        mouseDragged(location);
        given = location;
        step();
    };
    for (bool done = false; !done;) {
        std::optional<UIEvent> event = tracker.next(kMask, RunLoopMode::Tracking);
        if (!event) break;  // no event will come again: end as at mouse-up
        last = event;
        location = view.locationOfEvent(*event);
        switch (event->type) {
        case UIEventType::LeftMouseDragged:
            // A press without any drag calls no tool hook, and `overseeEdit` returns false.
            // `collectLinks` runs after `mouseDown` so that it sees the layers and properties the
            // tool has started on.
            if (!dragged) {
                mouseDown(pressed);
                collectLinks();
                dragged = true;
            }
            drag();
            break;
        case UIEventType::FlagsChanged:
            flagsChanged(location);
            // During a drag, a modifier change counts the current location as given, so a release
            // at that same place sends no extra drag.
            if (dragged) given = location;
            step();
            break;
        case UIEventType::KeyDown: NSBeep(); break;
        case UIEventType::AppKitDefined:
            tracker.sendToApp(*event);
            // Events the app must handle are passed on. The loop ends when the application is
            // deactivated.
            done = event->subtype == kApplicationDeactivatedEventType;
            break;
        case UIEventType::LeftMouseUp:
            // The release's own place ends the drag, also where no drag event reported it.
            if (dragged && location != given) drag();
            done = true;
            break;
        default: break;  // mouse moved
        }
    }
    if (dragged) {
        mouseUp(location);
        // After `mouseUp`, links are updated and applied for the whole selection, not only for the
        // links collected earlier.
        editor_->updateAndApplyLinksForLayers(editor_->selection());
    }
    // Events queued up to the last one seen are discarded, so they are not handled again after the
    // loop.
    if (last) tracker.discardUpTo(*last);
    links_.clear();
    screens_.clear();
    return dragged;
}

void EditManager::collectLinks() {
    const std::set<int64_t> properties = propertiesAffected();
    if (properties.empty()) return;
    const FMLayerList layers = layersAffected();
    screens_ = screensOfLayers(layers);
    for (const auto& screen : screens_) {
        for (const auto& link : screen->links()) {
            const FMLayerPtr output = link->outputLayer();
            // A link whose output is a layer being moved, on a property the tool changes, is left
            // out, so it does not overwrite the drag. For example, while moving layer A in x, a
            // link writing A's x is skipped.
            const bool overridden = output && containsPtr(layers, output.get()) &&
                                    properties.count(link->outputProperty());
            if (!overridden) links_.push_back(link);
        }
    }
}

void EditManager::step() {
    for (const auto& link : links_) editor_->applyLinkDuringEdit(link);
    for (const auto& screen : screens_) editor_->screenAffected(screen, true);
}

// ---- Guides -----------------------------------------------------------------------------------------------------

SnapGuideLayerPtr EditManager::makeSnapIndicator() {
    auto guide = std::make_shared<SnapGuideLayer>();
    guide->setBackgroundColor(snapColor());
    // Without an owner the guide is not shown, but it is still tracked so that `removeSnapGuides`
    // clears it.
    if (snapLayerOwner_) snapLayerOwner_->addSublayer(guide);
    snapGuideLayers_.push_back(guide);
    return guide;
}

SnapGuideLayerPtr EditManager::snapGuideThroughLocation(CGPoint location, CGRect extents, unsigned axis) {
    const std::optional<CGRect> frame = snapGuideFrameThroughLocation(location, extents, axis);
    if (!frame) return nullptr;
    SnapGuideLayerPtr guide = makeSnapIndicator();
    guide->setFrame(*frame);
    return guide;
}

void EditManager::removeSnapGuides() {
    for (const auto& guide : snapGuideLayers_) guide->removeFromSuperlayer();
    snapGuideLayers_.clear();
}

CGAffineTransform EditManager::guideTransformForLayer(const FMLayer& layer) {
    const FMLayerPtr parent = layer.superPicture();
    // Guides are turned by the parent's angle in the world, so they line up with a rotated parent;
    // a layer without a parent gets no rotation.
    return CGAffineTransformMakeRotation(degToRad(parent ? parent->angleInWorld() : 0));
}

void EditManager::drawSnapPoints(const FMLayer& moved, const std::optional<SnapOption>& y,
                                 const std::optional<SnapOption>& x) {
    const FMLayerPtr parent = moved.superPicture();
    const CGAffineTransform transform = guideTransformForLayer(moved);
    auto draw = [&](const std::optional<SnapOption>& option, unsigned axis) {
        if (!option) return;
        for (const POI& poi : option->poi) {
            const CGRect rect = CGRectUnion(moved.extents(), poi.layer->extents());
            const CGPoint point = parent ? FMconvertPoint(parent.get(), nullptr, poi.point) : poi.point;
            if (SnapGuideLayerPtr guide = snapGuideThroughLocation(point, rect, axis)) guide->setTransform(transform);
        }
    };
    // Horizontal-line options use axis 2 and vertical-line options axis 1, and one guide is drawn
    // per point of interest.
    draw(y, 2);
    draw(x, 1);
}

bool EditManager::snapHandleLocation(CGPoint& target, const FMLayerList& neighbours, CGPoint axisVector) {
    double best = snapRadius();
    std::optional<SnapPoint> found;
    for (const auto& neighbour : neighbours) {
        if (!neighbour) continue;
        SnapPoint handle(neighbour, nearestHandleToLocation(*neighbour, target));
        const CGPoint location = handle.locationInLayer(nullptr);
        // Distance is measured only along `axisVector`, so a handle far off on the other axis can
        // still snap. Because the comparison is strict, a tie keeps the earlier neighbour.
        const double component = CGPointComponentAlongPoint({location.x - target.x, location.y - target.y}, axisVector);
        if (best > std::fabs(component)) {
            found = handle;
            best = std::fabs(component);
        }
    }
    if (!found) return false;
    const CGPoint location = found->locationInLayer(nullptr);
    const CGRect extents = found->parent()->extents();
    SnapGuideLayerPtr guide = makeSnapIndicator();
    // A nonzero x in the axis snaps `target.x` and draws a one-point-wide vertical guide spanning
    // the neighbour's parent. Otherwise `target.y` is snapped, with a horizontal guide.
    if (axisVector.x != 0) {
        target.x = location.x;
        guide->setFrame(CGRectMake(location.x, CGRectGetMinY(extents), 1, CGRectGetHeight(extents)));
    } else {
        target.y = location.y;
        guide->setFrame(CGRectMake(CGRectGetMinX(extents), location.y, CGRectGetWidth(extents), 1));
    }
    return true;
}

}  // namespace fm
