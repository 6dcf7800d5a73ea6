#pragma once
// Linking layers to screens on the canvas: the order and stacking levels of the event arrows, the events made by
// a finished link drag (including the chain of message events that carries a trigger across component levels),
// and the window side's answer to "hide the attached preview while a link is dragged".
//
// `CanvasLinking` holds the linking's state on a canvas: the event button beside the selection, the observer that
// follows the layer it stands beside, and the link drag while it runs (its line, strips, popover and pulses). The
// canvas owns one and forwards its linking operations to it; it sees the canvas only through `LinkingCanvas`.
//
// Main thread only.
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas/ConnectionViews.h"
#include "editing/EditorState.h"
#include "editing/FMEditController.h"
#include "model/FMEvent.h"
#include "model/FMPrototype.h"

class QCursor;
class QPushButton;
class QWidget;

namespace fm {

class ExtentsObserver;
class FMEventView;
class Popover;
class PresentationLayer;
class View;

// The window side: hides an attached preview while a link is dragged over the canvas and shows it again after.
class AttachedPreviewHost {
public:
    virtual ~AttachedPreviewHost() = default;
    virtual void setAttachedPreviewHidden(bool hidden) = 0;
    // The attached preview's frame in `view`'s widget coordinates; null while the preview is detached or hidden.
    virtual CGRect attachedPreviewFrameInView(const QWidget* view) const { return CGRectNull; }
};

// The canvas as the linking sees it.
class LinkingCanvas {
public:
    virtual ~LinkingCanvas() = default;
    // The canvas view: its bounds coordinates are the world coordinates; the drag converts, zooms and pans with it.
    virtual View& canvasView() = 0;
    virtual const FMEditControllerPtr& editor() const = 0;
    // The view above the canvas: the event button lies just above it, in its parent. Null before it is installed.
    virtual QWidget* overlayView() const = 0;
    // The "Back to Parent" button (null without one): hidden while the drag runs, its parent holds the parent strip.
    virtual QPushButton* backButton() const = 0;
    virtual void updateBackButton() = 0;
    // The canvas's root presentation layer, where the pulses are drawn.
    virtual const std::shared_ptr<PresentationLayer>& rootLayer() const = 0;
    virtual AttachedPreviewHost* attachedPreviewHost() const = 0;
    // The canvas's hit tests and highlight (see FMCanvasEditorView).
    virtual FMLayerPtr layerAt(CGPoint point, int selectionDepth, bool preferRotate, int* outTool,
                               bool* outLockSkipped) = 0;
    virtual FMScreenPtr screenAtPoint(CGPoint point) = 0;
    virtual FMLayerList layersUnderPoint(CGPoint point) = 0;
    virtual void highlightLayer(const FMLayerPtr& layer) = 0;
    // Enters a component instance; answers whether it could.
    virtual bool editLayer(const FMLayerPtr& layer) = 0;
    // While off, the pointer's moves do not change the canvas's cursor.
    virtual void setCursorRectsEnabled(bool enabled) = 0;
    // The cursor the canvas chose last.
    virtual const QCursor& currentCursor() const = 0;
};

class CanvasLinking {
public:
    // Makes the event button (hidden, parentless until addEventViewOverOverlay) and the extents observer.
    explicit CanvasLinking(LinkingCanvas& canvas);
    // Stops following the layer (without telling the observer's delegate) and deletes the event button.
    ~CanvasLinking();
    CanvasLinking(const CanvasLinking&) = delete;
    CanvasLinking& operator=(const CanvasLinking&) = delete;

    FMEventView* eventView() const;
    // Follows the layer the event button stands beside; its delegate is set by the canvas.
    ExtentsObserver& actionExtentsObserver() const { return *actionExtentsObserver_; }
    // Puts the event button just above the overlay view (the overlay passes every click through, its children's
    // too) and shows it for the selection.
    void addEventViewOverOverlay();
    // Shows the event button for the last selected item, or hides it.
    void updateEventView();
    void hideEventView();
    void updateEventViewPosition();
    // Runs the link drag inside the call (nothing without a selection, without a window, or while one runs).
    void handleDragWithType(int64_t type, const std::optional<std::string>& triggerMessage,
                            const FMLayerList& sourceLayers);
    void createEventWithType(int64_t type, const FMLayerPtr& target, const MessageChoice& sentMessage,
                             const std::optional<std::string>& triggerMessage,
                             const std::vector<EditorStatePtr>& newStack, const std::vector<EditorStatePtr>& oldStack,
                             const FMLayerList& sourceLayers);
    // The drag's views while it runs (null otherwise).
    LineView* linkLineView() const;
    EventStrip* linkInstanceStrip() const;
    EventStrip* linkParentStrip() const;
    Popover* linkInstancePopover() const;
    const std::vector<std::shared_ptr<PresentationLayer>>& pulseLayers() const;

private:
    struct LinkDrag;
    LinkingCanvas& canvas_;
    QPointer<FMEventView> eventView_;
    std::unique_ptr<ExtentsObserver> actionExtentsObserver_;
    std::unique_ptr<LinkDrag> linkDrag_;
};

// One arrow of the canvas: its event and stacking level (0 lowest, nearest the screens).
struct ArrowPlacement {
    FMEventPtr event;
    int64_t level = 0;
};

// The arrows of a prototype in the order they are kept (and hit-tested): narrowest span first, the events that
// start or end on `currentScreen` before all others; each at the lowest level whose cells over its span are free.
std::vector<ArrowPlacement> arrowPlacements(const FMPrototype& prototype, const FMScreenPtr& currentScreen);

// Leading entries of two component stacks that entered the same instance.
size_t commonLevels(const std::vector<EditorStatePtr>& a, const std::vector<EditorStatePtr>& b);

// Makes the events of a link from `sourceLayers` (inside the components of `oldStack`) to `target` (a screen, a
// component instance, or null for the parent) reached inside the components of `newStack`: the source's event,
// the message events that climb out of the source's components and descend into the target's, and the final
// transition or message. A screen target that the sources are on (or that is a component state) is duplicated
// first and the copy becomes the destination. Every change goes through the edit controller.
void createLinkEvents(FMEditController& editor, int64_t type, const FMLayerPtr& target, MessageChoice sentMessage,
                      const std::optional<std::string>& triggerMessage, const std::vector<EditorStatePtr>& newStack,
                      const std::vector<EditorStatePtr>& oldStack, const FMLayerList& sourceLayers);

}  // namespace fm
