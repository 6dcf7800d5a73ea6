// Entering a layer (a component instance opens its component, a text layer starts in-place editing) and drawing
// a new layer with the mouse after a layer kind was picked in the toolbar.
#include <cmath>

#include "canvas/FMCanvasEditorView.h"
#include "editing/EditTools.h"
#include "editing/LayerEditing.h"
#include "model/FMScreen.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"

namespace fm {

namespace {

// Height given to a new text layer; its width comes from the current screen (see drawNewLayer).
constexpr double kTextLayerHeight = 21;
// Size a non-text layer gets when the click that placed it was not followed by a drag.
constexpr CGSize kClickedLayerSize{44, 44};

}  // namespace

// Answers false for a null layer, a missing editor, or a layer that is neither a component
// instance nor a text layer.
bool FMCanvasEditorView::editLayer(const FMLayerPtr& layer) {
    if (!layer || !editor_) return false;
    if (const FMScreenPtr component = layer->componentScreen()) {
        editor_->pushComponent(layer);
        // s is the component screen's centre and n the instance's centre, both in world
        // coordinates; panning by s − n puts s where n was on screen.
        const CGPoint s = component->convertNormalizedPosition({0.5, 0.5}, nullptr);
        const CGPoint n = layer->convertNormalizedPosition({0.5, 0.5}, nullptr);
        const CGPoint origin = bounds().origin;
        panTo({origin.x + s.x - n.x, origin.y + s.y - n.y});
        // Multiplying by the instance's world scale shows the component at the size the instance
        // had, zooming about s. Example: zoom 1 and scale 0.5 give 0.5; a result of 0.1 or less
        // leaves the zoom unchanged.
        const double zoom = zoomScale() * layer->scaleInWorld();
        if (zoom > 0.1) setZoomScale(zoom, s);
        const FMLayerList sublayers = component->sublayers();
        // Selects the topmost sublayer, or the component screen itself when it has no sublayers.
        editor_->setSelection({sublayers.empty() ? FMLayerPtr(component) : sublayers.back()});
        return true;
    }
    if (layer->text()) {
        editTextLayer(layer);
        return true;
    }
    return false;
}

// Walks the selection from its last item back, so the most recently selected component instance is
// entered and the rest are ignored.
void FMCanvasEditorView::editComponentClicked() {
    if (!editor_) return;
    const FMLayerList selection = editor_->selection();
    for (auto it = selection.rbegin(); it != selection.rend(); ++it)
        if ((*it)->isComponentInstance()) {
            editLayer(*it);
            return;
        }
}

void FMCanvasEditorView::drawNewLayer(const FMLayerPtr& layer) {
    if (!layer || !editor_) return;
    const bool isText = layer->text().has_value();
    const QCursor cursor = standardCursor(isText ? StandardCursor::IBeam : StandardCursor::Crosshair);
    // Turned off so pointer moves during the loop cannot replace the placing cursor; restored
    // together with popCursor at the end, on every path out.
    cursorRectsEnabled_ = false;
    pushCursor(cursor);
    // Option held either when placing starts or at the click makes the selected layer the new
    // layer's parent rather than its sibling.
    const bool optionAtStart = modifierPressed(ModifierFlagOption);

    // The placing loop: a click places the layer, any key or leaving the application cancels.
    std::optional<CGPoint> click;
    {
        EventTracker& tracker = EventTracker::shared();
        EventTracker::Session session;
        constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseDown) |
                                    eventMaskFromType(UIEventType::KeyDown) |
                                    eventMaskFromType(UIEventType::FlagsChanged) |
                                    eventMaskFromType(UIEventType::AppKitDefined) |
                                    eventMaskFromType(UIEventType::ScrollWheel) |
                                    eventMaskFromType(UIEventType::Magnify);
        std::optional<UIEvent> last;
        // Runs until an event ends placing (last is set) or the tracker has nothing more to give.
        while (!last) {
            std::optional<UIEvent> event = tracker.next(kMask, RunLoopMode::Tracking);
            if (!event) break;  // no event will come again: cancelled
            switch (event->type) {
            case UIEventType::FlagsChanged: break;
            case UIEventType::AppKitDefined:
                if (event->subtype == kApplicationDeactivatedEventType) last = event;
                break;
            // Scrolling and magnifying still reach the canvas so it can pan and zoom while
            // placing; the placing cursor is then popped and pushed again.
            case UIEventType::ScrollWheel:
            case UIEventType::Magnify:
                tracker.sendToApp(*event);
                popCursor();
                pushCursor(cursor);
                break;
            case UIEventType::KeyDown:
                // Escape cancels silently; any other key is passed on and still ends placing, with
                // click left empty.
                if (event->keyCode != kEscapeKeyCode) tracker.sendToApp(*event);
                last = event;
                break;
            case UIEventType::LeftMouseDown: {
                last = event;
                const CGPoint point = convertPointFromView(event->locationInWindow, nullptr);
                // A click outside the bounds ends placing without placing anything.
                if (CGRectContainsPoint(bounds(), point)) click = point;
                break;
            }
            default: break;
            }
        }
        if (last) tracker.discardUpTo(*last);
    }

    if (click) {
        const FMLayerList selection = editor_->selection();
        const FMLayerPtr first = selection.empty() ? nullptr : selection.front();
        const FMScreenPtr nearest = screenNearestPoint(*click);
        FMLayerPtr parent;
        // When the first selected layer is on the screen nearest the click, a selected screen (or
        // Option) takes the new layer inside it, otherwise it goes beside the selected layer in
        // its superPicture; else it goes on the nearest screen, or the current screen when none is
        // near.
        if (first && nearest && first->screen() == nearest) {
            const bool isScreen = std::dynamic_pointer_cast<FMScreen>(first) != nullptr;
            parent = isScreen || optionAtStart || modifierPressed(ModifierFlagOption) ? first : first->superPicture();
        } else {
            parent = nearest ? FMLayerPtr(nearest) : FMLayerPtr(editor_->currentScreen());
        }
        if (parent) {
            // The click converted from world coordinates into the parent's own coordinates.
            const CGPoint at = FMconvertPoint(nullptr, parent.get(), *click);
            if (isText) {
                const FMScreenPtr current = editor_->currentScreen() ? editor_->currentScreen() : parent->screen();
                // Falls back to the layer's own width when neither the editor nor the parent has a
                // screen; anchored at its left middle so the click sets the text's vertical
                // centre.
                layer->setSize({current ? current->width() : layer->width(), kTextLayerHeight});
                layer->positionAnchor({0, 0.5}, at, true);
                // Index equal to the sublayer count puts the new layer on top of its siblings.
                editor_->addLayer(layer, parent, static_cast<int64_t>(parent->countOfSublayers()));
                editor_->setSelection({layer});
                cancelPreviousPerformRequests(this, "layoutArtboards");
                editTextLayer(layer);
            } else {
                // The layer grows from the click: the drag pulls its corner from there, whichever way it goes.
                layer->setSize({0, 0});
                layer->positionAnchor({0, 0}, at, true);
                editor_->addLayer(layer, parent, static_cast<int64_t>(parent->countOfSublayers()));
                editor_->setSelection({layer});
                // The manager pulls the bottom-right handle from the click, so the drag sets the
                // opposite corner.
                ResizeEditManager manager(editor_, this);
                manager.setSnapLayerOwner(this);
                manager.pullHandle(SnapPoint(layer, {1, 1}));
                // A false answer means no drag took place.
                if (!manager.overseeEdit(*click)) {
                    // Set on the layer itself, as the drag sets it: the views that follow edits through the screens
                    // they are told of (the layer list's icon, the preview) hear of it as they hear of a drag.
                    setSizeWithOrigin(layer, kClickedLayerSize, {0, 0});
                    editor_->screenAffected(layer->screen(), false);
                }
                layoutArtboards();
            }
        }
    }
    popCursor();
    cursorRectsEnabled_ = true;
}

}  // namespace fm
