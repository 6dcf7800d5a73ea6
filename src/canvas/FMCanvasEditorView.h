#pragma once
// FMCanvasEditorView: the document window's editing canvas. Every screen of the edited prototype stands side by
// side as a tree of mirror layers (FMShapeLayer.h) that follows each change of the model; the canvas zooms and
// pans by changing its bounds (the bounds coordinates are the model's world coordinates). Above it lies an
// overlay view (FMCanvasOverlayView) with the hover and current-screen borders, the selection borders, the
// screen titles and the event arrows (CanvasOverlays.h).
//
// The canvas changes the model only through the edit controller, except for the automatic row layout of screens,
// which writes their positions directly (no undo).
//
// Hit testing, pointer, keys and the context menu: FMCanvasEditorViewInput.cpp. Arrows are built by
// updateEvents (CanvasLinking.cpp). Two features keep their state in objects the canvas owns, and the canvas's
// operations of the same names forward to them: the event button, the link drag and event creation are a
// `CanvasLinking` (CanvasLinking.h); in-place text and the message fields an `InPlaceTextEditor`
// (CanvasTextEditing.h).
//
// Main thread only.
#include <QPointer>
#include <QRegion>
#include <QTransform>
#include <QWidget>

#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "canvas/CanvasDrops.h"
#include "canvas/CanvasLinking.h"
#include "canvas/CanvasOverlays.h"
#include "canvas/CanvasTextEditing.h"
#include "canvas/FMEventView.h"
#include "canvas/FMShapeLayer.h"
#include "canvas/HitTestIndex.h"
#include "editing/EditTools.h"
#include "editing/FMEditController.h"
#include "platform/foundation/FMObservationController.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/TKGeometry.h"
#include "platform/ui/PaintWatch.h"
#include "platform/ui/PresentationLayer.h"
#include "platform/ui/UIEvent.h"
#include "platform/ui/View.h"

#include <QMenu>
#include <QPushButton>

class QLineEdit;
class QTextEdit;

namespace fm {

// The view above the canvas that carries the overlays; it takes no mouse events (they reach the canvas).
class FMCanvasOverlayView : public QWidget, public LayerHost {
public:
    explicit FMCanvasOverlayView(QWidget* parent = nullptr);
    const std::shared_ptr<PresentationLayer>& rootLayer() const { return root_; }
    // One repaint asked per paint: a zoom moves every arrow, each telling of several changes.
    void layerTreeChanged() override {
        if (repaintAsked_) return;
        repaintAsked_ = true;
        update();
    }
    void layerChanged(const PresentationLayer& layer) override;
    // Runs `change`, which changes `layer` (one of this view's layers) and nothing else of the view, and repaints
    // only where the layer was and where it is now (a border: the band it draws there), rather than the whole view
    // and the canvas under it. A change to another layer meanwhile repaints the whole view, as any change does.
    void changeLayerInPlace(const PresentationLayer& layer, const std::function<void()>& change);
    // While the canvas animates a pan, the overlays are drawn shifted by this many pixels.
    void setPresentationOffset(QPointF offset);
    // The layer's frame follows the overlay's bounds (set at once).
    void addAutoresizingLayer(const std::shared_ptr<PresentationLayer>& layer);
    // Runs before each paint, before the layers are drawn (the canvas places what a zoom moved).
    void setBeforePaint(std::function<void()> prepare) { beforePaint_ = std::move(prepare); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<PresentationLayer> root_;
    std::vector<std::weak_ptr<PresentationLayer>> autoresizing_;
    QPointF offset_;
    bool repaintAsked_ = false;
    const PresentationLayer* changingInPlace_ = nullptr;
    std::function<void()> beforePaint_;
};

// The default media timing function of animations (a cubic curve through (0.25, 0.1) and (0.25, 1)).
double defaultTimingFunction(double t);

class FMCanvasEditorView : public View,
                           public ScaleProvider,
                           public EditToolCanvas,
                           public SnapLayerOwner,
                           public LayerHost,
                           public ExtentsListener,
                           public LinkingCanvas,
                           public InPlaceTextCanvas {
public:
    explicit FMCanvasEditorView(QWidget* parent = nullptr);
    ~FMCanvasEditorView() override;

    // ---- Wiring ------------------------------------------------------------------------------------------------
    const FMEditControllerPtr& editor() const override { return editor_; }
    void setEditor(const FMEditControllerPtr& editor);
    FMCanvasOverlayView* overlayView() const override { return overlayView_; }
    void setOverlayView(FMCanvasOverlayView* overlay);
    QPushButton* backButton() const override { return backButton_; }
    void setBackButton(QPushButton* button);
    const FMPrototypePtr& prototype() const { return prototype_; }

    // ---- Model reconciliation ----------------------------------------------------------------------------------
    void setRootPrototype(const FMPrototypePtr& prototype);
    void updateSubviewsOfShapeLayer(FMShapeLayer& layer);
    void removeViews(std::vector<std::shared_ptr<FMShapeLayer>> views);
    void layoutArtboards();
    // Lays the row out now when a layout is due (a change of the screens waits for the end of its burst).
    void layoutArtboardsIfDue();
    void setCurrentScreen(const FMScreenPtr& screen, bool updateArrows);
    void bringCurrentArtboardToFront();
    void hoveredLayerChanged();
    void updateOverlayPositioning();
    // After a zoom or pan only the view's transform changed: the arrows and titles are placed again before the
    // overlay next paints or an arrow is asked for, and then only the arrows that reach into the overlay (the
    // others are hidden until they are placed).
    void overlayPositioningNeeded();
    void positionOverlayIfNeeded();
    bool overlayPositioningDue() const { return overlayPositioningDue_; }
    void screenAffected(const Notification& note);
    // Measures a screen's overflow insets into the cache; answers whether they differ from the cached ones.
    bool updateEdgeInsets(const FMScreenPtr& screen);
    // A burst of screen notices has ended: the screens told of again are measured, and laid out if they moved.
    void endOfScreenBurst();
    void addedScreenNotfication(const Notification& note);
    void animatePanToOrigin(CGPoint origin);
    void updateBackButton() override;
    void backButtonPressed();
    void updateEvents();
    void updateArrowTint();

    // The mirror of a model object (screen or layer), or null.
    std::shared_ptr<FMShapeLayer> mirrorForPicture(const FMLayer* picture) const override;
    size_t pictureToViewMapSize() const;
    const std::shared_ptr<FMShapeLayerEditorKVO>& screensContainer() const { return screensContainer_; }
    const std::shared_ptr<PresentationLayer>& rootLayer() const override { return rootLayer_; }
    const std::vector<std::shared_ptr<FMArrow>>& arrows() const { return arrows_; }
    const std::vector<std::shared_ptr<ArtboardName>>& artboardNames() const { return artboardNames_; }
    FMBorder& hoverBorder() { return *hoverBorder_; }
    FMBorder& currentScreenBorder() { return *currentScreenBorder_; }
    const std::vector<std::shared_ptr<FMBorder>>& selectionHandles() const { return selectionHandles_; }
    const std::shared_ptr<PresentationLayer>& artboardHighlight() const { return artboardHighlight_; }
    // The cached overflow insets of a screen.
    std::optional<NSEdgeInsets> cachedEdgeInsets(const FMScreen* screen) const;

    // ---- Zoom, pan, scale --------------------------------------------------------------------------------------
    bool allowZoom() const override { return true; }
    void scrollWheel(const UIEvent& event);
    void magnifyWithEvent(const UIEvent& event);
    double scaleForShapeLayer(const FMShapeLayer& layer) const override;
    bool videoPlayingEnabled() const override { return false; }
    // Until the canvas has painted a new prototype, its mirrors' requests for pictures wait: the window shows first.
    void askForPicture(std::function<void()> ask) override;
    // The canvas's pictures are made after the preview's, those in view only, largest on screen first; those that
    // leave the view before their turn are dropped (PictureRequests.h), and those whose level the view no longer
    // shows them at (a zoom: the mirror asks for the level it shows once its scale is brought up to date).
    PictureRequestPlace placeForPicture(const FMShapeLayer& layer, int level) override;
    // A picture that comes repaints the pixels its mirror covers, not the whole canvas (a launch's pictures come
    // one by one, each after the canvas has painted). While a pan animates, or mirrors are reconciled, the whole
    // canvas is repainted as for any change.
    void changeMirrorInPlace(const FMShapeLayer& mirror, const std::function<void()>& change) override;
    // How many pixels of the mirror show in the view (its whole size while the canvas is not shown).
    double pixelsOnScreen(const FMShapeLayer& layer) const;
    // How many mirrors wait for their picture's pixels (asked for, or held until the canvas has painted).
    size_t picturesOutstanding() const;
    // The requests wait also for `other`'s first paint while it is shown (the window's preview): no picture is
    // decoded before the whole window has painted.
    void picturesAlsoWaitForPaintOf(QWidget* other);
    LayerFilter filterForCurrentZoomScale() const;
    void updateScaleProperties();
    void updateLayerScaleFactors();
    // The origin drawn now (differs from the bounds origin while a pan animates).
    CGPoint presentationOrigin() const;
    bool isAnimatingPan() const { return panAnimation_.has_value(); }

    // ---- Centring ----------------------------------------------------------------------------------------------
    // Centring and fitting use the part of the canvas the attached preview leaves free: the wider of the strip
    // left of it and the strip below it (the whole canvas while it is detached or leaves too little).
    CGRect extentsForSelection() const;
    void centerSelection();
    void centerAndZoomSelection();
    void centerAndZoomCanvas();
    // The free part, in widget coordinates.
    CGRect freeArea() const;
    // `centerRect:zoom:` into the free part: the rectangle's centre goes to the free part's centre; zooming fits
    // it into the free part.
    void centerRectInFreeArea(CGRect rect, bool zoom);

    // ---- Hit testing (FMCanvasEditorViewInput.cpp) -------------------------------------------------------------
    FMLayerPtr layerAt(CGPoint point, int selectionDepth, bool preferRotate, int* outTool,
                       bool* outLockSkipped) override;
    FMScreenPtr screenAtPoint(CGPoint point) override;
    FMScreenPtr screenNearestPoint(CGPoint point);
    FMLayerList layersUnderPoint(CGPoint point) override;
    std::shared_ptr<FMArrow> eventArrowAtPoint(CGPoint pointInCanvas) const;

    // ---- Pointer and keys --------------------------------------------------------------------------------------
    // `mouseDown:`: runs a drag tool's or the rubber band's tracking loop inside the call.
    void mouseDown(const UIEvent& event);
    void mouseUp(const UIEvent& event);
    void mouseMoved(const UIEvent& event);
    void mouseExited();
    void rightMouseDown(const UIEvent& event);
    // Answers whether the key was handled (others go up to the window).
    bool keyDown(const UIEvent& event);
    void keyUp(const UIEvent& event);
    void flagsChanged(const UIEvent& event);
    void cancelOperation();
    bool acceptsFirstMouse(const UIEvent& event) const;
    bool resignFirstResponder();
    View* containerViewForBoxSelectHighlight() override { return this; }
    bool boxSelectLayers();
    void updateCursorAndHoveredLayer();
    void highlightLayer(const FMLayerPtr& layer) override;
    std::vector<std::shared_ptr<FMBorder>> removeAllHandles() override;
    void updateSelectionHandles() override;
    void selectionChange(const Value::Dictionary& change);
    // The "Canvas" menu for a point (null when it would be empty); shown by rightMouseDown.
    QMenu* menuForPoint(CGPoint point);
    bool justSelectedEvent() const { return justSelectedEvent_; }
    const QCursor& currentCursor() const override { return currentCursor_; }
    // While off, the pointer's moves leave the cursor as it is (a tracking loop chooses it).
    void setCursorRectsEnabled(bool enabled) override { cursorRectsEnabled_ = enabled; }
    // The image name of the cursor chosen last (for tests; empty for the system cursors).
    const std::string& currentCursorName() const { return currentCursorName_; }
    // The sidebar's colour well keeps its popover open across a selection change (cancelPopoverClose); set by the
    // shell.
    static void setCancelPopoverCloseHook(std::function<void()> hook);
    // The opacity-digit state of the key handler (−1 idle).
    static int lastDigit();

    // ---- EditToolCanvas / SnapLayerOwner / LayerHost -------------------------------------------------------------
    View& canvasView() override { return *this; }
    CGRect bounds() const override { return View::bounds(); }
    void layerTreeChanged() override;
    void layerChanged(const PresentationLayer& layer) override;
    void geometryChangedInExtentsObserver(ExtentsObserver& observer) override;

    // ---- Linking: event button, link drag, event creation: the linking's (CanvasLinking.h) --------------------
    FMEventView* eventView() const { return linking_->eventView(); }
    void updateEventView() { linking_->updateEventView(); }
    void hideEventView() override { linking_->hideEventView(); }
    void updateEventViewPosition() { linking_->updateEventViewPosition(); }
    void handleDragWithType(int64_t type, const std::optional<std::string>& triggerMessage,
                            const FMLayerList& sourceLayers) {
        linking_->handleDragWithType(type, triggerMessage, sourceLayers);
    }
    void createEventWithType(int64_t type, const FMLayerPtr& target, const MessageChoice& sentMessage,
                             const std::optional<std::string>& triggerMessage,
                             const std::vector<EditorStatePtr>& newStack, const std::vector<EditorStatePtr>& oldStack,
                             const FMLayerList& sourceLayers) {
        linking_->createEventWithType(type, target, sentMessage, triggerMessage, newStack, oldStack, sourceLayers);
    }
    AttachedPreviewHost* attachedPreviewHost() const override { return attachedPreviewHost_; }
    void setAttachedPreviewHost(AttachedPreviewHost* host) { attachedPreviewHost_ = host; }
    // The drag's views while it runs (for tests; null otherwise).
    LineView* linkLineView() const { return linking_->linkLineView(); }
    EventStrip* linkInstanceStrip() const { return linking_->linkInstanceStrip(); }
    EventStrip* linkParentStrip() const { return linking_->linkParentStrip(); }
    Popover* linkInstancePopover() const { return linking_->linkInstancePopover(); }
    const std::vector<std::shared_ptr<PresentationLayer>>& pulseLayers() const { return linking_->pulseLayers(); }

protected:
    void boundsDidChange() override;
    void frameDidChange() override;
    void sublayersChanged() override { update(); }
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Requests for pictures made before the canvas painted its prototype; asked once it has (askForPicture).
    std::vector<std::function<void()>> picturesToAsk_;
    // Whether the canvas has painted its prototype (and the view picturesAlsoWaitForPaintOf names has painted).
    PaintWatch* paintWatch_ = nullptr;
    PaintWatch& paintWatch();
    // Asks the requests held, after the paint under way.
    void askHeldPictures();
    struct PanAnimation {
        CGPoint from, to;
        double start = 0;
    };
    void observeMirror(FMShapeLayer& mirror);
    void unobserveMirror(FMShapeLayer& mirror);
    void mirrorChildrenChanged(FMShapeLayer& mirror, const std::string& keyPath, const KVOChange& change) override;
    // One child inserted into or removed from an ordinary layer whose mirrors stood for its children: that
    // mirror alone is made or removed. False (nothing done) for any other change.
    bool followOneChildChange(FMShapeLayer& mirror, const KVOChange& change);
    // One screen inserted into or removed from the shown prototype whose mirrors stood for its screens: that mirror
    // alone is made or removed (a paste of n screens and its undo would otherwise reconcile the row n times).
    bool followOneScreenChange(const Value::Dictionary& change);
    // A new mirror for a model child, not yet in the tree; then, once it is, the rest of its making.
    std::shared_ptr<FMShapeLayer> makeMirror(const FMLayerPtr& child, bool observing, LayerFilter filter);
    void finishMirror(FMShapeLayer& mirror, bool registers);
    // Whether the mirrors of the model's children answer for their models (not inside an instance's content).
    static bool childrenRegister(const FMLayerPtr& model);
    // Mirrors above this one up to the screens container.
    int mirrorDepth(const PresentationLayer& layer) const;
    void setCursorNamed(const std::string& name, CGPoint hotSpot);
    void setCursor(const QCursor& cursor, const std::string& name);
    void panAnimationTick();
    UIEvent eventFromQt(QEvent* event) const;
    bool spaceHeld() const;
    void currentEventChanged(const Value::Dictionary& change);

    FMPrototypePtr prototype_;
    std::unordered_map<const FMScreen*, std::pair<std::weak_ptr<FMScreen>, NSEdgeInsets>> screenEdgeInsets_;
    std::unordered_set<const FMScreen*> insetsMeasuredInBurst_;
    std::unordered_map<const FMScreen*, std::weak_ptr<FMScreen>> insetsToMeasure_;
    // The size each screen had when the row was last laid out: a notice of a screen whose size differs lays the
    // row out again, whatever changed it (a nudge, an undo).
    std::unordered_map<const FMScreen*, std::pair<std::weak_ptr<FMScreen>, CGSize>> laidOutSizes_;
    bool sizeChangedSinceLayout(const FMScreen& screen) const;
    void removeArtboardNames();
    HitTestIndex hitTestIndex_;  // what the hit test may skip, per screen
    // The arrows' hit rectangles in the overlay, with what each was made from (kept while no layer changed).
    struct ArrowHit {
        const FMArrow* arrow;
        const FMLayer* source;
        const FMLayer* destination;
        int64_t level;
        CGRect rect;
    };
    struct ArrowHits {
        uint64_t layerRevision = 0;
        QTransform canvasToWindow;
        QPointF overlayInWindow;
        std::vector<ArrowHit> arrows;
    };
    mutable ArrowHits arrowHits_;
    const std::vector<ArrowHit>* arrowHits() const;
    std::shared_ptr<FMShapeLayerEditorKVO> screensContainer_;
    // Model object to mirror, both held weakly, by identity. The entries come from a pool of their own: a
    // document's worth of them is made at once when a window opens, and nodes spread over a heap that the read
    // of the document has just churned make every insertion a cache miss.
    std::pmr::unsynchronized_pool_resource pictureToViewPool_;
    std::pmr::unordered_map<const FMLayer*, std::pair<std::weak_ptr<FMLayer>, std::weak_ptr<FMShapeLayer>>>
        pictureToViewMap_{&pictureToViewPool_};
    // While mirrors are reconciled, their changes ask for one repaint at the end instead of one each.
    int reconcileDepth_ = 0;
    bool repaintAfterReconcile_ = false;
    // The mirror changeMirrorInPlace changes: its changes repaint only its pixels.
    const PresentationLayer* changingInPlace_ = nullptr;
    // The layers' scale factors (and filters) wait to follow the view's size or zoom (they follow a while after the
    // last change); the first paint has not come yet; a whole paint is preparing what it paints.
    bool scaleFactorsPending_ = false;
    bool painted_ = false;
    bool preparingWholePaint_ = false;
    std::unique_ptr<FMObservationController> observationController_;
    std::vector<std::shared_ptr<FMBorder>> selectionHandles_;
    std::shared_ptr<PresentationLayer> rootLayer_;
    std::shared_ptr<PresentationLayer> artboardNameLayers_;
    std::shared_ptr<PresentationLayer> arrowLayers_;
    std::vector<std::shared_ptr<ArtboardName>> artboardNames_;
    std::vector<std::shared_ptr<FMArrow>> arrows_;
    std::shared_ptr<FMBorder> hoverBorder_;
    std::shared_ptr<FMBorder> currentScreenBorder_;
    bool justSelectedEvent_ = false;
    std::shared_ptr<PresentationLayer> artboardHighlight_;
    QPointer<QPushButton> backButton_;
    FMEditControllerPtr editor_;
    QPointer<FMCanvasOverlayView> overlayView_;
    QCursor currentCursor_;
    std::string currentCursorName_;
    bool cursorRectsEnabled_ = true;

    // Observes each mirror's model children (the mirror's childrenObservation, context: the mirror).
    std::shared_ptr<KVOFunctionObserver> mirrorObserver_;
    NotificationCenter::Token screensAddedToken_ = 0;
    NotificationCenter::Token screenAffectedToken_ = 0;
    std::optional<PanAnimation> panAnimation_;
    bool overlayPositioningDue_ = false;
    bool hadSelection_ = false;

    AttachedPreviewHost* attachedPreviewHost_ = nullptr;
    // The event button and the link drag (made in the constructor, ended at the end of the destructor).
    std::unique_ptr<CanvasLinking> linking_;

    // ---- New content: drops (CanvasDrops.cpp), paste placement (CanvasPaste.cpp), in-place text and message
    // fields (CanvasTextEditing.cpp), entering a layer and drawing a new one (CanvasNewLayer.cpp) ----------------
public:
    // Copy when the drag holds something the canvas can take (images, promised files, fmd documents, movies,
    // audio); the files are not opened here.
    DragOperation draggingEntered(const DraggingInfo& info) const;
    bool prepareForDragOperation(const DraggingInfo&) const { return true; }
    // Adds the dropped content (one undo step); answers whether the drop was taken.
    bool performDragOperation(const DraggingInfo& info);
    // Where a paste goes, taken when the paste is asked for (its content may come later): the selection, the
    // current screen and whether Option is held.
    struct PasteAnchor {
        bool asChild = false;
        FMLayerList selection;
        FMScreenPtr screen;
    };
    PasteAnchor pasteAnchorNow() const;
    // Places layers decoded by the paste command so that they show, and adds them: an AddResult code. Placed by the
    // anchor taken when the paste was asked for (its layers that have left the document meanwhile left out), or by
    // the selection and keys of now.
    int64_t _addPastedLayers(const FMLayerList& layers);
    int64_t _addPastedLayers(const FMLayerList& layers, const PasteAnchor& anchor);
    // In-place text and message fields: the text editor's (CanvasTextEditing.h).
    void editTextLayer(const FMLayerPtr& layer) { textEditor_->editTextLayer(layer); }
    void endEditing() { textEditor_->endEditing(); }
    bool textViewDoCommand(int keyCode) { return textEditor_->textViewDoCommand(keyCode); }
    QTextEdit* editorTextField() const { return textEditor_->editorTextField(); }
    const FMLayerPtr& textLayerBeingEdited() const { return textEditor_->textLayerBeingEdited(); }
    void connectMessageField(QLineEdit* field) { textEditor_->connectMessageField(field); }
    void controlTextDidEndEditing(QLineEdit* field) { textEditor_->controlTextDidEndEditing(field); }
    // Enters a component instance or starts editing a text layer; answers whether the layer could be entered.
    bool editLayer(const FMLayerPtr& layer) override;
    void editComponentClicked();
    // Runs the placing loop for a prepared, unattached layer, then adds it where the designer clicks.
    void drawNewLayer(const FMLayerPtr& layer);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Adds a promised file's layer once it arrived: to its screen, or the current one when that left.
    void addPromisedLayer(const FMLayerPtr& layer, const std::weak_ptr<FMScreen>& screen);
    // The in-place text view and message fields; ends before the rest of the canvas.
    std::unique_ptr<InPlaceTextEditor> textEditor_ = std::make_unique<InPlaceTextEditor>(*this);
};

}  // namespace fm
