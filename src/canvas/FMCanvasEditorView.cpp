/*
 * Shows the prototype's screens on the editing canvas as a tree of mirror layers, lays them out in
 * a row, and keeps a transparent overlay view for borders, arrows and artboard names. Model
 * changes arrive through key-value observation. A single insertion or removal is followed in place
 * (followOneChildChange, followOneScreenChange); anything else rebuilds a mirror's children
 * (updateSubviewsOfShapeLayer), and Reconciling folds the repaints this causes into one. Layout,
 * event, inset and overlay updates are deferred through cancelAndPerform so that a burst of
 * changes runs each of them once. Repaints are kept small: changeInPlace asks only for the pixels
 * a layer covered before and after a change, and a pan moves the bounds at once while the drawing
 * eases toward them.
 */
#include "canvas/FMCanvasEditorView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "canvas/CanvasColours.h"
#include "canvas/CanvasHitTesting.h"
#include "editing/EditNotifications.h"
#include "editing/LayerEditing.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"

namespace fm {

namespace {

// Mirror trees deeper than this are cut off (documents are outside input; a deeper tree is not drawn below it).
constexpr int kMaximumMirrorDepth = 256;
// Length of an animated pan, compared with differences of clock().now() in panAnimationTick and
// presentationOrigin.
constexpr double kPanDuration = 0.3;

// Gives one sampling filter to a layer and its whole subtree, depth first; used when the zoom
// crosses 1 (filterForCurrentZoomScale).
void setFiltersDown(PresentationLayer& layer, LayerFilter filter) {
    layer.setMinificationFilter(filter);
    layer.setMagnificationFilter(filter);
    for (const auto& sub : layer.sublayers()) setFiltersDown(*sub, filter);
}

// Whether `layer` is `tree` or one of its sublayers, however deep.
bool within(const PresentationLayer& layer, const PresentationLayer* tree) {
    // Walks up the superlayer chain from `layer`; a null `tree` (nothing being changed in place)
    // never matches, so callers then ask for a full repaint.
    for (const PresentationLayer* l = &layer; l && tree; l = l->superlayer())
        if (l == tree) return true;
    return false;
}

// The pixels of a widget that `layer` paints (its tree's root layer drawn with `rootToWidget`), grown by the
// antialiased edges; none for a layer that does not show.
QRegion paintedRegionOf(const PresentationLayer& layer, const QTransform& rootToWidget) {
    // A hidden or fully transparent layer, or any hidden or transparent ancestor, paints nothing,
    // so it contributes an empty region.
    for (const PresentationLayer* l = &layer; l; l = l->superlayer())
        if (l->hidden() || l->opacity() <= 0) return {};
    // The layer's own painted bounds in its coordinates; a null extent means it draws nothing.
    const CGRect extent = layer.paintedExtent();
    if (CGRectIsNull(extent)) return {};
    // Maps layer coordinates to the root (transformToLayer(nullptr)), then to widget pixels
    // through the caller's transform, for example the overlay's presentation offset.
    const QTransform toView = qTransform(layer.transformToLayer(nullptr)) * rootToWidget;
    // Antialiased edges reach into the next pixels.
    const QRectF outer = toView.mapRect(
        QRectF(extent.origin.x, extent.origin.y, extent.size.width, extent.size.height));
    // Two extra pixels on each side cover antialiasing and rounding of the mapped rectangle.
    QRegion region(outer.toAlignedRect().adjusted(-2, -2, 2, 2));
    const CGRect blank = layer.blankInterior();
    // The unpainted interior (for example the inside of a border) is cut out only under translate
    // or scale transforms, where the mapped rectangle is the true interior and not a rotated
    // bounding box.
    if (!CGRectIsNull(blank) && toView.type() <= QTransform::TxScale) {
        const QRectF inner = toView.mapRect(
            QRectF(blank.origin.x, blank.origin.y, blank.size.width, blank.size.height));
        // The pixels wholly inside, less one for the antialiased edge.
        const QRect hole(QPoint(int(std::ceil(inner.left())) + 1, int(std::ceil(inner.top())) + 1),
                         QPoint(int(std::floor(inner.right())) - 2, int(std::floor(inner.bottom())) - 2));
        // An interior too small to hold a whole pixel after the margins gives an invalid rectangle
        // and leaves the region whole.
        if (hole.isValid()) region -= hole;
    }
    return region;
}

// Runs `change` with `changing` naming `layer` (its host's layerChanged then asks for no whole repaint) and answers
// the pixels the layer painted before it and paints after it.
QRegion changeInPlace(const PresentationLayer& layer, const QTransform& rootToWidget,
                      const PresentationLayer*& changing, const std::function<void()>& change) {
    // Measured before the change, with `changing` still null, so the old position is captured.
    const QRegion before = paintedRegionOf(layer, rootToWidget);
    // While `changing` names the layer, layerChanged calls for it and its sublayers are ignored
    // (within), so the host does not repaint everything.
    changing = &layer;
    change();
    // Cleared before the after-measure so that later changes are seen again; the result is the
    // union of the old and new pixels.
    changing = nullptr;
    return before | paintedRegionOf(layer, rootToWidget);
}

// Whether a paint of `region` covers the whole widget.
bool coversWhole(const QWidget& widget, const QRegion& region) { return (QRegion(widget.rect()) - region).isEmpty(); }

}  // namespace

// Clamped to [0, 1], so t=0 answers 0 and t=1 answers 1. Both x control points are 0.25, so x(s)
// rises steadily and 60 halvings pin down its only root.
double defaultTimingFunction(double t) {
    // The cubic through (0, 0), (0.25, 0.1), (0.25, 1), (1, 1): solve x(s) = t by bisection, answer y(s).
    t = std::clamp(t, 0.0, 1.0);
    auto bez = [](double p1, double p2, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (bez(0.25, 0.25, mid) < t ? lo : hi) = mid;
    }
    // The midpoint of the final bracket is the curve parameter whose y is the eased progress.
    return bez(0.1, 1, (lo + hi) / 2);
}

// ---- Overlay view ------------------------------------------------------------------------------------------------

FMCanvasOverlayView::FMCanvasOverlayView(QWidget* parent) : QWidget(parent) {
    // Clicks and hovers pass through the overlay to the canvas beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // The overlay's root layer is sized in resizeEvent and reports changes back through
    // layerChanged via setHost.
    root_ = std::make_shared<PresentationLayer>();
    root_->setAnchorPoint({0, 0});
    root_->setHost(this);
}

void FMCanvasOverlayView::setPresentationOffset(QPointF offset) {
    // An unchanged offset needs no repaint; panAnimationTick sets it on every frame.
    if (offset == offset_) return;
    offset_ = offset;
    update();
}

void FMCanvasOverlayView::addAutoresizingLayer(const std::shared_ptr<PresentationLayer>& layer) {
    // Held weakly: resizeEvent locks each entry and skips layers that are gone. The layer is sized
    // to the current bounds at once, not only at the next resize.
    autoresizing_.push_back(layer);
    layer->setFrame(root_->bounds());
}

void FMCanvasOverlayView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The root layer covers the whole widget from (0, 0); each autoresizing layer then takes its
    // full frame.
    root_->setBounds({{0, 0}, {static_cast<double>(width()), static_cast<double>(height())}});
    for (const auto& layer : autoresizing_)
        if (auto l = layer.lock()) l->setFrame(root_->bounds());
}

void FMCanvasOverlayView::layerChanged(const PresentationLayer& layer) {
    // Changes inside a layer being changed in place are covered by changeLayerInPlace's own
    // region; any other change repaints the overlay.
    if (!within(layer, changingInPlace_)) layerTreeChanged();
}

void FMCanvasOverlayView::changeLayerInPlace(const PresentationLayer& layer, const std::function<void()>& change) {
    // While a whole-view paint is being prepared, or inside another in-place change, a region
    // would add nothing, so the change simply runs.
    if (repaintAsked_ || changingInPlace_) {  // the whole view is repainted anyway
        change();
        return;
    }
    // The overlay root is drawn translated by offset_ (paintEvent), so regions are measured with
    // the same translation.
    const QRegion changed = changeInPlace(layer, QTransform::fromTranslate(offset_.x(), offset_.y()), changingInPlace_,
                                          change);
    if (!repaintAsked_) update(changed);
}

void FMCanvasOverlayView::paintEvent(QPaintEvent* event) {
    // What the preparation changes is painted now, not asked for again, when this paint covers the whole view; a
    // paint of a part asks again for what it changes elsewhere.
    repaintAsked_ = coversWhole(*this, event->region());
    // Runs positionOverlayIfNeeded; with repaintAsked_ set, any in-place change it makes is drawn
    // by this paint instead of asking for another.
    if (beforePaint_) beforePaint_();
    // Reset before drawing, so changes made after the preparation ask for their own repaint.
    repaintAsked_ = false;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // During an animated pan the overlay content lags the canvas bounds by this offset
    // (panAnimationTick).
    painter.translate(offset_);
    root_->paint(painter);
}

// ---- Construction ------------------------------------------------------------------------------------------------

FMCanvasEditorView::FMCanvasEditorView(QWidget* parent) : View(parent) {
    // Holds the observations of the edit controller and the prototype; the destructor calls
    // unobserveAll on it.
    observationController_ = std::make_unique<FMObservationController>(this);
    rootLayer_ = std::make_shared<PresentationLayer>();
    rootLayer_->setAnchorPoint({0, 0});
    rootLayer_->setHost(this);
    // Nothing drawn by the mirrors reaches outside the canvas bounds.
    rootLayer_->setMasksToBounds(true);

    // The screens container is a mirror with no picture, so updateSubviewsOfShapeLayer takes its
    // children from the prototype's screens.
    screensContainer_ = std::make_shared<FMShapeLayerEditorKVO>();
    screensContainer_->setScaleProvider(this);
    rootLayer_->addSublayer(screensContainer_);

    artboardNameLayers_ = std::make_shared<PresentationLayer>();
    arrowLayers_ = std::make_shared<PresentationLayer>();
    // Both overlay containers are placed from their top-left corner; the overlay sizes them
    // through addAutoresizingLayer in setOverlayView.
    for (const auto& container : {artboardNameLayers_, arrowLayers_}) container->setAnchorPoint({0, 0});

    // The hover border and the current screen border live on the overlay and follow the layer
    // given to setPicture; both start with none.
    hoverBorder_ = std::make_shared<FMBorder>(false);
    currentScreenBorder_ = std::make_shared<FMBorder>(false);
    currentScreenBorder_->setBorderColor(namedColour("systemGreen", this));
    currentScreenBorder_->setBorderWidth(4);
    currentScreenBorder_->setCornerRadius(4);
    // The green current-screen border sits 6 points outside the screen's edge, 4 wide with rounded
    // corners.
    currentScreenBorder_->setOutset(6);
    for (const auto& border : {hoverBorder_, currentScreenBorder_}) {
        border->setNativeView(this);
        border->setPicture(nullptr);
    }

    // One shared observer serves every mirror that is not of the observing kind; observeMirror
    // passes the mirror as context and removeViews stops the observation before the mirror goes,
    // so the cast stays valid.
    mirrorObserver_ = KVOFunctionObserver::make(
        [this](const std::string& key, Observable* object, const KVOChange& change, void* context) {
            // A mirror's observation ends with it: the context is a live mirror.
            auto& mirror = *static_cast<FMShapeLayer*>(context);
            // The observed object and key are turned back into the path relative to the mirror's
            // picture ("sublayers", "componentScreen.sublayers"), which mirrorChildrenChanged
            // filters.
            mirrorChildrenChanged(mirror, mirror.childrenObservation().keyPath(object, key), change);
        });
    // Any object's ScreenAffectedNotification is heard; screenAffected ignores those whose object
    // is not a screen.
    screenAffectedToken_ = NotificationCenter::defaultCenter().addObserver(
        ScreenAffectedNotification, nullptr, [this](const Notification& note) { screenAffected(note); });

    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Installs the process-wide key watcher used by the canvas's key handling.
    VirtualKeys::installKeyWatcher();

    // Linking: the event button (placed over the overlay view by setOverlayView), and the observer of the layer
    // it stands beside, which tells the canvas (geometryChangedInExtentsObserver).
    linking_ = std::make_unique<CanvasLinking>(*this);
    // The event button is told which canvas it belongs to; it is placed over the overlay only once
    // setOverlayView runs.
    linking_->eventView()->setCanvas(this);
    linking_->actionExtentsObserver().setDelegate(this);

    // Sizes the root layer to the initial bounds and schedules the first scale-factor update.
    boundsDidChange();
    // Images, file URLs, movies and promised files are dropped on the canvas (CanvasDrops.cpp).
    setAcceptDrops(true);
}

FMCanvasEditorView::~FMCanvasEditorView() {
    // Observers are removed first so that no notification reaches a canvas being torn down.
    NotificationCenter::defaultCenter().removeObserver(screenAffectedToken_);
    if (screensAddedToken_) NotificationCenter::defaultCenter().removeObserver(screensAddedToken_);
    // Clearing the prototype removes every mirror, its registration and observation, the arrows
    // and the artboard names.
    setRootPrototype(nullptr);
    observationController_->unobserveAll();
    hoverBorder_->setPicture(nullptr);
    currentScreenBorder_->setPicture(nullptr);
    removeAllHandles();
    // Drops every pending delayed call made with this canvas as target (layout, event updates, pan
    // ticks).
    cancelAll(this);
    // Reset last, after the mirrors and handles it may refer to are gone.
    linking_.reset();  // the event button goes with it
}

void FMCanvasEditorView::setOverlayView(FMCanvasOverlayView* overlay) {
    // A null overlay is only recorded; nothing is attached and the borders stay where they were.
    overlayView_ = overlay;
    if (!overlay) return;
    const auto& root = overlay->rootLayer();
    root->addSublayer(hoverBorder_);
    root->addSublayer(currentScreenBorder_);
    hoverBorder_->setOwningView(overlay);
    currentScreenBorder_->setOwningView(overlay);
    // Overlay positioning that is due is carried out just before each overlay paint
    // (overlayPositioningNeeded).
    overlay->setBeforePaint([this] { positionOverlayIfNeeded(); });
    overlay->addAutoresizingLayer(artboardNameLayers_);
    overlay->addAutoresizingLayer(arrowLayers_);
    root->addSublayer(artboardNameLayers_);
    root->addSublayer(arrowLayers_);
    // Done after the containers are in place, then events and handles are drawn for the current
    // state.
    linking_->addEventViewOverOverlay();
    updateEvents();
    updateSelectionHandles();
}

void FMCanvasEditorView::setEditor(const FMEditControllerPtr& editor) {
    // The old controller's observation and screens-added notification are dropped before the new
    // one is taken.
    if (editor_) {
        if (screensAddedToken_) NotificationCenter::defaultCenter().removeObserver(screensAddedToken_);
        screensAddedToken_ = 0;
        observationController_->unobserve(editor_);
    }
    editor_ = editor;
    // A null controller clears the canvas and its borders and handles; no observations are
    // registered.
    if (!editor_) {
        // Without an edit controller nothing is current, hovered or selected.
        setRootPrototype(nullptr);
        hoverBorder_->setPicture(nullptr);
        currentScreenBorder_->setPicture(nullptr);
        removeAllHandles();
        return;
    }
    // Initial options make the handlers run at once, so the canvas shows the controller's state
    // immediately.
    observationController_->observe(editor_, "prototype", KVOOptionInitial,
                                    [this](void*, Observable*, const Value::Dictionary&) {
                                        setRootPrototype(editor_ ? editor_->prototype() : nullptr);
                                    });
    // With the Prior option, selectionChange is called both before and after each selection
    // change, with the old value.
    observationController_->observe(editor_, "selection", KVOOptionOld | KVOOptionInitial | KVOOptionPrior,
                                    [this](void*, Observable*, const Value::Dictionary& change) {
                                        selectionChange(change);
                                    });
    observationController_->observe(editor_, "hoveredLayer", KVOOptionInitial,
                                    [this](void*, Observable*, const Value::Dictionary&) { hoveredLayerChanged(); });
    observationController_->observe(editor_, "currentEvent", KVOOptionOld,
                                    [this](void*, Observable*, const Value::Dictionary& change) {
                                        currentEventChanged(change);
                                    });
    // Only AddScreensNotification posted by this controller is heard.
    screensAddedToken_ = NotificationCenter::defaultCenter().addObserver(
        AddScreensNotification, editor_.get(), [this](const Notification& note) { addedScreenNotfication(note); });
}

// ---- Showing a prototype and reconciliation ----------------------------------------------------------------------

void FMCanvasEditorView::askForPicture(std::function<void()> ask) {
    // Requests run at once after the canvas has painted or while it is hidden; otherwise they wait
    // for the paint watch, which runs askHeldPictures.
    if (paintWatch().painted() || !isVisible()) {
        ask();
        return;
    }
    picturesToAsk_.push_back(std::move(ask));
}

PictureRequestPlace FMCanvasEditorView::placeForPicture(const FMShapeLayer& layer, int level) {
    PictureRequestPlace place;
    place.rank = PictureRequestPlace::Rank::Canvas;
    // The canvas and the mirror are held weakly, so the request outlives neither.
    place.onScreen = [canvas = QPointer<FMCanvasEditorView>(this), weak = layer.weak_from_this(), level] {
        const auto mirror = std::static_pointer_cast<const FMShapeLayer>(weak.lock());
        // Zero pixels means the request is no longer worth making: the canvas or mirror is gone,
        // the mirror left the tree, or it now wants another picture level.
        if (!canvas || !mirror || !mirror->superlayer() || mirror->pictureLevelWanted() != level) return 0.0;
        return canvas->pixelsOnScreen(*mirror);
    };
    return place;
}

double FMCanvasEditorView::pixelsOnScreen(const FMShapeLayer& layer) const {
    // The mirror's bounds in canvas coordinates, standardized so negative sizes compare correctly.
    const CGRect inCanvas = CGRectStandardize(layer.convertRectToLayer(layer.bounds(), rootLayer_.get()));
    // A hidden canvas counts the whole layer; a visible one only the part inside the bounds.
    const CGRect shown = isVisible() ? CGRectIntersection(inCanvas, View::bounds()) : inCanvas;
    if (CGRectIsNull(shown)) return 0;
    const double scale = (window() ? window()->devicePixelRatioF() : 1) * zoomScale();
    // Device pixels, not points: for a 100 x 50 point visible part at zoom 2 on a 2x display, 200
    // x 200 x 100 = 40000... each side is scaled by 4, giving 400 x 200 = 80000 pixels.
    const double pixels = shown.size.width * scale * shown.size.height * scale;
    // Infinite or NaN areas (from degenerate transforms) count as nothing.
    return std::isfinite(pixels) ? pixels : 0;
}

size_t FMCanvasEditorView::picturesOutstanding() const {
    size_t count = 0;
    // Only entries whose model and mirror are both alive count; a mirror counts once if some
    // mipmap level still needs rendering.
    for (const auto& [picture, entry] : pictureToViewMap_)
        if (const auto mirror = entry.second.lock(); mirror && !entry.first.expired())
            count += mirror->mipmapLevelNeedingRender() >= 0;
    return count;
}

PaintWatch& FMCanvasEditorView::paintWatch() {
    // Created lazily with the canvas as the only watched widget.
    if (!paintWatch_) picturesAlsoWaitForPaintOf(nullptr);
    return *paintWatch_;
}

void FMCanvasEditorView::picturesAlsoWaitForPaintOf(QWidget* other) {
    // The canvas is always watched; `other`, when given, is added with its third field set.
    std::vector<PaintWatch::Watched> watched{{this, nullptr}};
    if (other) watched.push_back({other, nullptr, true});
    // Any watch already in place is replaced, and a canvas paint then releases the held requests.
    delete paintWatch_;
    paintWatch_ = new PaintWatch(
        watched, [this] { askHeldPictures(); }, this);
}

void FMCanvasEditorView::askHeldPictures() {
    // Held requests are moved out and run later on the main queue, and not run at all if the
    // canvas has gone by then.
    if (!picturesToAsk_.empty())
        mainQueue().async([weak = QPointer<FMCanvasEditorView>(this), asks = std::move(picturesToAsk_)]() mutable {
            if (!weak) return;
            for (auto& ask : asks) ask();
        });
    // Moved-from vectors are valid but unspecified, so the list is cleared explicitly.
    picturesToAsk_.clear();
}

void FMCanvasEditorView::setRootPrototype(const FMPrototypePtr& prototype) {
    // New picture requests are held again until the canvas paints with the new prototype.
    paintWatch().again(this);  // the prototype shows at the canvas's next paint
    if (prototype_) observationController_->unobserve(prototype_);
    std::vector<std::shared_ptr<FMShapeLayer>> screens;
    // Only mirror sublayers are removed; the container's other sublayers stay.
    for (const auto& sub : screensContainer_->sublayerContainer()->sublayers())
        if (auto mirror = std::dynamic_pointer_cast<FMShapeLayer>(sub)) screens.push_back(mirror);
    removeViews(screens);
    // Cleared even though removeViews erases matching entries, so no stale key survives.
    pictureToViewMap_.clear();
    prototype_ = prototype;
    for (const auto& arrow : arrows_) arrow->removeFromSuperlayer();
    arrows_.clear();
    removeArtboardNames();
    // With no prototype the canvas is left empty and nothing is observed.
    if (!prototype_) return;

    // The mirrors follow every change of the screens at once; the row and the arrows once a burst of changes is
    // over (a paste adds its screens one by one: laid out each time, n screens cost n layouts of them all).
    observationController_->observe(prototype_, "screens", 0,
                                    [this](void*, Observable*, const Value::Dictionary& change) {
                                        // A single insertion or removal is followed in place;
                                        // anything else rebuilds the whole row of screen mirrors.
                                        if (!followOneScreenChange(change))
                                            updateSubviewsOfShapeLayer(*screensContainer_);
                                        // The 0.001 delay with cancelAndPerform restarts on each
                                        // change, so layout and events run once after the burst.
                                        cancelAndPerform(
                                            this, "layoutArtboards", [this] { layoutArtboards(); }, 0.001);
                                        cancelAndPerform(
                                            this, "updateEvents", [this] { updateEvents(); }, 0.001);
                                    });
    // Layout comes before the mirrors are built, so their first pictures are asked at the final
    // positions.
    layoutArtboards();
    updateSubviewsOfShapeLayer(*screensContainer_);
    // A change of transitions only affects the arrows, so only updateEvents is scheduled.
    observationController_->observe(prototype_, "transitions", 0, [this](void*, Observable*, const Value::Dictionary&) {
        cancelAndPerform(
            this, "updateEvents", [this] { updateEvents(); }, 0.001);
    });
    updateEvents();
    // Brings the current screen's mirror to the front, draws the arrows and moves the current
    // border to it.
    setCurrentScreen(editor_ ? editor_->currentScreen() : nullptr, true);
    hoveredLayerChanged();
    updateBackButton();
}

std::shared_ptr<FMShapeLayer> FMCanvasEditorView::mirrorForPicture(const FMLayer* picture) const {
    // The weak model pointer is checked because the key is a raw address, which another layer may
    // reuse after the original dies.
    auto it = pictureToViewMap_.find(picture);
    if (it == pictureToViewMap_.end() || it->second.first.expired()) return nullptr;
    return it->second.second.lock();
}

size_t FMCanvasEditorView::pictureToViewMapSize() const {
    // Counts only entries whose model and mirror are both still alive; expired entries may linger
    // in the map.
    size_t count = 0;
    for (const auto& [key, entry] : pictureToViewMap_)
        if (!entry.first.expired() && !entry.second.expired()) ++count;
    return count;
}

void FMCanvasEditorView::layerTreeChanged() {
    // A paint being prepared will draw the change anyway (paintEvent sets preparingWholePaint_).
    if (preparingWholePaint_) return;  // the paint under way shows it
    // Inside a reconciliation only a flag is set; the outermost Reconciling asks for the one
    // repaint.
    if (reconcileDepth_ > 0) {
        repaintAfterReconcile_ = true;
        return;
    }
    update();
}

void FMCanvasEditorView::layerChanged(const PresentationLayer& layer) {
    // Changes under the mirror being changed in place are covered by changeMirrorInPlace's region.
    if (!within(layer, changingInPlace_)) layerTreeChanged();
}

void FMCanvasEditorView::changeMirrorInPlace(const FMShapeLayer& mirror, const std::function<void()>& change) {
    // In these states a region is not needed or would be wrong: a pan shifts what is drawn from
    // where it is measured, and a reconciliation or a prepared paint repaints anyway.
    if (changingInPlace_ || reconcileDepth_ > 0 || panAnimation_ || preparingWholePaint_) {
        change();
        return;
    }
    // The root layer is drawn with the bounds' transform to the widget (paintEvent).
    update(changeInPlace(mirror, boundsToWidgetTransform(), changingInPlace_, change));
}

namespace {

// Counts reconciliations in progress; the outermost asks for the one repaint.
struct Reconciling {
    // Reconciling bumps the depth on construction; only the outermost destructor (depth back to 0)
    // acts, and only if something asked for a repaint meanwhile.
    int& depth;
    bool& repaint;
    FMCanvasEditorView& canvas;
    Reconciling(int& d, bool& r, FMCanvasEditorView& c) : depth(d), repaint(r), canvas(c) { ++depth; }
    ~Reconciling() {
        if (--depth > 0 || !repaint) return;
        repaint = false;
        canvas.update();
    }
};

}  // namespace

int FMCanvasEditorView::mirrorDepth(const PresentationLayer& layer) const {
    int depth = 0;
    // Counts layers up to the screens container: a screen mirror is 1, its child 2. A layer not
    // under the container counts up to the tree's top.
    for (const PresentationLayer* l = &layer; l && l != screensContainer_.get(); l = l->superlayer()) ++depth;
    return depth;
}

bool FMCanvasEditorView::childrenRegister(const FMLayerPtr& model) {
    // Walks up the model until a component instance or the top. Children register only if that
    // stop has no superPicture: a screen's tree or a top-level instance registers; the inside of
    // an instance placed on a screen does not.
    if (!model) return true;
    FMLayerPtr walk = model;
    for (FMLayerPtr up; !walk->isComponentInstance() && (up = walk->superPicture());) walk = std::move(up);
    return !walk->superPicture();
}

std::shared_ptr<FMShapeLayer> FMCanvasEditorView::makeMirror(const FMLayerPtr& child, bool observing,
                                                             LayerFilter filter) {
    // Observing mirrors follow their model through every key; plain mirrors only have their
    // children observed (observeMirror).
    std::shared_ptr<FMShapeLayer> mirror;
    if (observing)
        mirror = std::make_shared<FMShapeLayerEditorKVO>();
    else
        mirror = std::make_shared<FMShapeLayerEditor>();
    mirror->setMagnificationFilter(filter);
    mirror->setMinificationFilter(filter);
    mirror->setScaleProvider(this);
    // Filter and scale provider are set before the picture, so the first drawing uses them.
    mirror->setPicture(child);
    return mirror;
}

void FMCanvasEditorView::finishMirror(FMShapeLayer& mirror, bool registers) {
    // Called once the mirror is in its container, so its contents scale and depth are measured in
    // place.
    mirror.updateContentsScale();
    const FMLayerPtr& child = mirror.picture();
    // Registration maps the model to this mirror for mirrorForPicture; a later mirror of the same
    // model overwrites the entry.
    if (registers)
        pictureToViewMap_[child.get()] = {child, std::static_pointer_cast<FMShapeLayer>(mirror.shared_from_this())};
    // Builds the mirror's subtree recursively, then starts observing its children.
    updateSubviewsOfShapeLayer(mirror);
    observeMirror(mirror);
}

void FMCanvasEditorView::updateSubviewsOfShapeLayer(FMShapeLayer& layer) {
    // Repaints asked during the whole rebuild, subtrees included, become a single update at the
    // end.
    Reconciling reconciling(reconcileDepth_, repaintAfterReconcile_, *this);
    // Depth of the tree above this mirror, bounded so that a very deep document cannot exhaust the stack.
    const int depth = mirrorDepth(layer);
    const auto& container = layer.sublayerContainer();
    std::unordered_map<const FMLayer*, std::shared_ptr<FMShapeLayer>> current;
    std::vector<std::shared_ptr<FMShapeLayer>> left;
    std::vector<PresentationLayerPtr> others;  // sublayers that stand for no model object
    // Splits the container: mirrors keyed by model, sublayers without a model kept apart, and a
    // second mirror of the same model marked to go.
    for (const auto& sub : container->sublayers()) {
        auto mirror = std::dynamic_pointer_cast<FMShapeLayer>(sub);
        if (!mirror || !mirror->picture())
            others.push_back(sub);
        else if (!current.emplace(mirror->picture().get(), mirror).second)
            left.push_back(mirror);
    }

    // The screens container has no picture and shows the prototype's screens; a component instance
    // shows its component screen's sublayers in place of its own.
    const FMLayerPtr model = layer.picture();
    FMLayerList children;
    if (!model) {
        if (prototype_)
            for (const auto& screen : prototype_->screens()) children.push_back(screen);
    } else if (auto component = model->componentScreen()) {
        children = component->sublayers();
    } else {
        children = model->sublayers();
    }
    // Beyond the depth limit the mirror gets no children, and any it had are removed below.
    if (depth > kMaximumMirrorDepth) children.clear();

    // Registration is decided once for all new children, from their common parent.
    const bool registers = children.empty() || childrenRegister(model);
    // Mirrors inside a component instance are always of the plain kind; elsewhere new mirrors are
    // of the same kind as their parent.
    const bool observing = (!model || !model->isComponentInstance()) &&
                           dynamic_cast<FMShapeLayerEditorKVO*>(&layer) != nullptr;
    const LayerFilter filter = filterForCurrentZoomScale();

    // The mirrors in model order (existing ones kept, in one pass), then whatever else the container held.
    std::vector<PresentationLayerPtr> wanted;
    // Existing mirrors are reused in model order; a model listed twice finds its mirror the first
    // time and gets a new one the second time.
    wanted.reserve(children.size() + others.size());
    std::vector<std::shared_ptr<FMShapeLayer>> made;
    for (const FMLayerPtr& child : children) {
        if (!child) continue;
        auto found = current.find(child.get());
        if (found != current.end()) {
            wanted.push_back(found->second);
            current.erase(found);
            continue;
        }
        made.push_back(makeMirror(child, observing, filter));
        wanted.push_back(made.back());
    }
    wanted.insert(wanted.end(), others.begin(), others.end());
    // Sublayers are set only when order or membership changed, which avoids a needless tree change
    // and repaint.
    if (wanted != container->sublayers()) container->setSublayers(wanted);
    // Built after the mirrors joined the container (finishMirror).
    for (const auto& mirror : made) finishMirror(*mirror, registers);
    // The screens row (or a top-level model) keeps the current screen's mirror last, drawn on top.
    if (!model || !model->superPicture()) bringCurrentArtboardToFront();
    // Mirrors whose models left, together with the duplicates, are torn down with their subtrees
    // and registrations.
    for (auto& [picture, mirror] : current) left.push_back(mirror);
    removeViews(left);
}

bool FMCanvasEditorView::followOneChildChange(FMShapeLayer& mirror, const KVOChange& change) {
    const FMLayerPtr& model = mirror.picture();
    // Only a single insertion or removal under a non-instance model within the depth limit is
    // followed here; a false answer makes the caller rebuild.
    const bool inserted = change.kind == KVOChangeKind::Insertion;
    if (!model || model->isComponentInstance() || change.indexes.size() != 1 ||
        (!inserted && change.kind != KVOChangeKind::Removal) || mirrorDepth(mirror) > kMaximumMirrorDepth)
        return false;
    // The model's children as they are after the change; the index refers to that list for an
    // insertion and to the old one for a removal.
    const FMLayerList& children = model->sublayerList();
    const auto& container = mirror.sublayerContainer();
    const auto& mirrors = container->sublayers();
    const size_t i = change.indexes.front();
    // Mirror m stands for child c.
    auto stands = [&](size_t m, size_t c) {
        // A sublayer that is not a mirror, or stands for another child, fails the check.
        const auto* shape = dynamic_cast<const FMShapeLayer*>(mirrors[m].get());
        return shape && shape->picture() == children[c];
    };
    // Created before the checks finish, but when it returns false nothing has been changed.
    Reconciling reconciling(reconcileDepth_, repaintAfterReconcile_, *this);
    // Example: children A B C after B was inserted at 1, mirrors A C: mirror 0 stands for child 0
    // and mirror 1 for child 2, so a new mirror goes in at 1.
    if (inserted) {
        // The mirrors on either side of the new child's place stand for its neighbours.
        if (i >= children.size() || mirrors.size() + 1 != children.size() || (i > 0 && !stands(i - 1, i - 1)) ||
            (i < mirrors.size() && !stands(i, i + 1)))
            return false;
        // The model is not a component instance here (checked above), so the mirror kind alone
        // decides.
        const bool observing = dynamic_cast<FMShapeLayerEditorKVO*>(&mirror) != nullptr;
        auto made = makeMirror(children[i], observing, filterForCurrentZoomScale());
        container->insertSublayer(made, i);
        // Same registration rule as a full rebuild, applied to the one new child.
        finishMirror(*made, childrenRegister(model));
    } else {
        // The mirror at the place is the one left over between the neighbours.
        if (i >= mirrors.size() || mirrors.size() != children.size() + 1 || (i > 0 && !stands(i - 1, i - 1)) ||
            (i < children.size() && !stands(i + 1, i)))
            return false;
        auto gone = std::dynamic_pointer_cast<FMShapeLayer>(mirrors[i]);
        // A sublayer at that place that is not a mirror cannot be followed.
        if (!gone) return false;
        container->removeSublayerAtIndex(i);
        removeViews({gone});
    }
    // Keeps the current screen's mirror on top when a screen's children change.
    if (!model->superPicture()) bringCurrentArtboardToFront();
    return true;
}

bool FMCanvasEditorView::followOneScreenChange(const Value::Dictionary& change) {
    // Change dictionaries carry their kind and indexes as values; anything but one index of an
    // insertion or removal is left to a full rebuild.
    const auto kind = static_cast<KVOChangeKind>(change.get("kind").asInteger());
    const Value& indexes = change.get("indexes");
    const bool inserted = kind == KVOChangeKind::Insertion;
    if (!prototype_ || (!inserted && kind != KVOChangeKind::Removal) || !indexes.isArray() ||
        indexes.asArray().size() != 1)
        return false;
    const auto& screens = prototype_->screenList();
    const auto& container = screensContainer_->sublayerContainer();
    const auto& mirrors = container->sublayers();
    const size_t n = screens.size();
    // For an insertion the index is in the new list; for a removal it is where the screen was, 0
    // to n.
    const int64_t index = indexes.asArray().front().asInteger();  // in the list as it is now
    // Mirror count must match the change: one fewer than the screens after an insertion, one more
    // after a removal.
    if (index < 0 || index > static_cast<int64_t>(inserted ? n - 1 : n) || mirrors.size() != (inserted ? n - 1 : n + 1))
        return false;
    const auto k = static_cast<size_t>(index);
    // The row's mirrors are of one class (a look at the type costs less than a cast, done for each mirror).
    auto stands = [&](size_t m, const FMScreenPtr& screen) {
        const PresentationLayer* layer = m < mirrors.size() ? mirrors[m].get() : nullptr;
        return layer && typeid(*layer) == typeid(FMShapeLayerEditorKVO) &&
               static_cast<const FMShapeLayerEditorKVO*>(layer)->picture() == screen;
    };
    // Only a row as a whole reconciliation leaves it: the mirrors in model order but for the current screen's,
    // which is last (bringCurrentArtboardToFront), the place of the mirror to make or remove passed over.
    const FMScreenPtr current = editor_ ? editor_->currentScreen() : nullptr;
    // c is n when there is no current screen or it is not in the list; then no mirror is held back
    // for the end.
    const auto c = static_cast<size_t>(std::find(screens.begin(), screens.end(), current) - screens.begin());
    // A new screen that is already current would need its mirror last, not at its model place, so
    // it is rebuilt.
    if (inserted && c == k) return false;
    // Example: screens A B C D with B current (c=1) and D inserted (k=3): the mirrors are A C B
    // and the new one goes at 3-1=2, giving A C D B.
    const size_t at = k - (c < k ? 1 : 0);  // the mirror's place
    size_t m = 0;
    for (size_t j = 0; j < n; ++j) {
        if (j == c || (inserted && j == k)) continue;
        // For a removal the slot of the leaving mirror is stepped over, so the other mirrors are
        // checked where they stand.
        if (!inserted && m == at) ++m;
        if (!stands(m++, screens[j])) return false;
    }
    if (!inserted && m == at) ++m;
    if (c < n && !stands(m++, current)) return false;
    // Every mirror must be accounted for; an extra or missing sublayer makes the caller rebuild.
    if (m != mirrors.size()) return false;

    Reconciling reconciling(reconcileDepth_, repaintAfterReconcile_, *this);
    if (inserted) {
        const bool observing = dynamic_cast<FMShapeLayerEditorKVO*>(screensContainer_.get()) != nullptr;
        auto made = makeMirror(screens[k], observing, filterForCurrentZoomScale());
        container->insertSublayer(made, at);
        finishMirror(*made, true);
    } else {
        // The mirror left out stands for the screen that left.
        auto gone = std::dynamic_pointer_cast<FMShapeLayer>(mirrors[at]);
        const auto screen = gone ? std::dynamic_pointer_cast<FMScreen>(gone->picture()) : nullptr;
        // The mirror at the slot must show a screen that has left this prototype; otherwise the
        // row does not match the removal.
        if (!screen || screen->prototype() == prototype_) return false;
        container->removeSublayerAtIndex(at);
        removeViews({gone});
    }
    // Moves the current screen's mirror back to the end after the insertion or removal.
    bringCurrentArtboardToFront();
    return true;
}

void FMCanvasEditorView::observeMirror(FMShapeLayer& mirror) {
    const FMLayerPtr& picture = mirror.picture();
    // A mirror that follows its model (every key) passes the children's changes on itself.
    if (!picture || dynamic_cast<FMShapeLayerEditorKVO*>(&mirror)) return;
    // The mirror itself is the context the shared observer casts back (constructor).
    mirror.childrenObservation().start(picture, mirrorObserver_, &mirror);
}

// Must run before the mirror is freed, since the observation's context points at it.
void FMCanvasEditorView::unobserveMirror(FMShapeLayer& mirror) { mirror.childrenObservation().stop(); }

void FMCanvasEditorView::mirrorChildrenChanged(FMShapeLayer& mirror, const std::string& keyPath,
                                               const KVOChange& change) {
    // The children follow "sublayers" and "componentScreen.sublayers" (which a new component screen changes).
    if (keyPath != "sublayers" && keyPath != "componentScreen.sublayers" && keyPath != "componentScreen") return;
    // Holds the mirror alive in case the rebuild removes it from its parent.
    const auto keep = std::static_pointer_cast<FMShapeLayer>(mirror.shared_from_this());
    // Only plain "sublayers" changes can be followed one step; component screen changes always
    // rebuild.
    if (keyPath == "sublayers" && followOneChildChange(mirror, change)) return;
    updateSubviewsOfShapeLayer(mirror);
}

void FMCanvasEditorView::removeViews(std::vector<std::shared_ptr<FMShapeLayer>> views) {
    // Observation stops first, so no change notice arrives for a mirror being torn down.
    for (const auto& view : views) {
        unobserveMirror(*view);
        // From the top down, so that each leaves the end of its list.
        std::vector<std::shared_ptr<FMShapeLayer>> children;
        const auto& subs = view->sublayerContainer()->sublayers();
        for (auto it = subs.rbegin(); it != subs.rend(); ++it)
            if (auto mirror = std::dynamic_pointer_cast<FMShapeLayer>(*it)) children.push_back(mirror);
        // The subtree goes before its root, so every registration below is erased.
        removeViews(children);
        if (view->picture()) {
            auto it = pictureToViewMap_.find(view->picture().get());
            // The entry is erased only if it points at this mirror; another mirror of the same
            // model may own it.
            if (it != pictureToViewMap_.end() && it->second.second.lock() == view) pictureToViewMap_.erase(it);
        }
        // Dropping the picture ends the mirror's tie to its model before it leaves the tree.
        view->setPicture(nullptr);
        view->removeFromSuperlayer();
    }
}

// ---- Layout ------------------------------------------------------------------------------------------------------

std::optional<NSEdgeInsets> FMCanvasEditorView::cachedEdgeInsets(const FMScreen* screen) const {
    // Expired entries are answered as missing, since their address may be reused by a new screen.
    auto it = screenEdgeInsets_.find(screen);
    if (it == screenEdgeInsets_.end() || it->second.first.expired()) return std::nullopt;
    return it->second.second;
}

void FMCanvasEditorView::removeArtboardNames() {
    // From the top: each leaves the end of its container's list (from the bottom, n titles cost n² moves).
    for (auto it = artboardNames_.rbegin(); it != artboardNames_.rend(); ++it) (*it)->removeFromSuperlayer();
    artboardNames_.clear();
}

void FMCanvasEditorView::layoutArtboardsIfDue() {
    // Lays out at once only when a layout is still pending; the caller needs positions now.
    if (pendingPerformRequests(this, "layoutArtboards")) layoutArtboards();
}

bool FMCanvasEditorView::sizeChangedSinceLayout(const FMScreen& screen) const {
    auto it = laidOutSizes_.find(&screen);
    // Only screens placed by the last layout can report a changed size; user-positioned and new
    // screens answer false.
    return it != laidOutSizes_.end() && !it->second.first.expired() && !(it->second.second == screen.size());
}

void FMCanvasEditorView::layoutArtboards() {
    // A pending delayed layout is dropped, since it would do the same work again.
    cancelPreviousPerformRequests(this, "layoutArtboards");  // done now
    laidOutSizes_.clear();
    if (!prototype_) return;
    double x = 0;
    for (const auto& screen : prototype_->screens()) {
        // User-positioned screens keep their place and are neither laid out nor recorded.
        if (isUserPositionable(*screen)) continue;
        laidOutSizes_[screen.get()] = {screen, screen->size()};
        NSEdgeInsets insets;
        // Insets are measured only once per screen until screenAffected or endOfScreenBurst
        // replaces them.
        if (auto cached = cachedEdgeInsets(screen.get())) {
            insets = *cached;
        } else {
            insets = edgeInsetsForScreen(*screen);
            screenEdgeInsets_[screen.get()] = {screen, insets};
        }
        const double left = std::isfinite(insets.left) ? std::trunc(insets.left) : 0;
        const double right = std::isfinite(insets.right) ? insets.right : 0;
        // Each screen's top-left is placed so its content, not its painted margin, starts at x.
        screen->positionAnchor({0, 0}, {x - left, 0}, true);
        // Example: width 400, left inset 10, right 20: the screen is placed at x-10 and the next
        // starts 420 further, leaving 50 points between contents.
        const double step = std::trunc(screen->width() - left - right + 50);
        if (std::isfinite(step)) x += step;
    }
    hoverBorder_->updateLocation();
    updateSelectionHandles();
    updateEventViewPosition();

    // Names are rebuilt for every screen, user-positioned ones included, with the window's pixel
    // ratio.
    removeArtboardNames();
    const double scale = window() ? window()->devicePixelRatioF() : 1;
    for (const auto& screen : prototype_->screens()) {
        auto name = std::make_shared<ArtboardName>();
        name->setForegroundColor(namedColour("labelColor", this));
        name->setEditView(this);
        name->setArtboard(screen);
        name->setContentsScale(scale);
        artboardNameLayers_->addSublayer(name);
        artboardNames_.push_back(name);
    }
}

// ---- Reactions -----------------------------------------------------------------------------------------------------

void FMCanvasEditorView::screenAffected(const Notification& note) {
    // Continuous updates (during a drag) are ignored until the final notice.
    if (note.userInfo.get(ScreenContinuousUpdateKey).asBool()) return;
    auto screen = note.objectAs<FMScreen>();
    if (!screen) return;
    // A size change counts when the notice says so or when the size differs from the last layout.
    const bool sizeChanged = note.userInfo.get(ScreenSizeChangedKey).asBool() || sizeChangedSinceLayout(*screen);
    // A command that changes many layers tells of their screen once for each: the insets (a walk of the whole
    // screen) are measured at the first notice of a burst and once more when the burst has ended.
    if (!sizeChanged && !insetsMeasuredInBurst_.insert(screen.get()).second) {
        insetsToMeasure_[screen.get()] = screen;
    } else if (updateEdgeInsets(screen) || sizeChanged) {
        cancelAndPerform(
            this, "layoutArtboards", [this] { layoutArtboards(); }, 0.001);
    }
    // Restarted on each notice, so it runs 0.001 after the last one of a burst.
    cancelAndPerform(
        this, "endOfScreenBurst", [this] { endOfScreenBurst(); }, 0.001);
    cancelAndPerform(
        this, "updateOverlayPositioning", [this] { updateOverlayPositioning(); }, 0.002);
}

bool FMCanvasEditorView::updateEdgeInsets(const FMScreenPtr& screen) {
    // Measures now and stores the result; answers whether it is new or different from the cached
    // value.
    const NSEdgeInsets insets = edgeInsetsForScreen(*screen);
    const auto cached = cachedEdgeInsets(screen.get());
    screenEdgeInsets_[screen.get()] = {screen, insets};
    return !cached || !(*cached == insets);
}

void FMCanvasEditorView::endOfScreenBurst() {
    // Taken and cleared before measuring, so notices during the measuring start a new burst.
    auto screens = std::move(insetsToMeasure_);
    insetsToMeasure_.clear();
    insetsMeasuredInBurst_.clear();
    bool changed = false;
    for (const auto& [key, weak] : screens)
        if (auto screen = weak.lock()) changed = updateEdgeInsets(screen) || changed;
    if (changed) layoutArtboards();
}

void FMCanvasEditorView::updateOverlayPositioning() {
    // Positions everything now, so the per-paint positioning still due is cancelled.
    if (overlayPositioningDue_) cancelPreviousPerformRequests(this, "positionOverlayIfNeeded");
    overlayPositioningDue_ = false;
    // Conversions between the canvas and the overlay are valid inside this scope.
    const NativeViewConversionScope conversion(this, overlayView_);
    // Unlike positionOverlayIfNeeded, every arrow is updated, visible or not.
    for (const auto& arrow : arrows_) arrow->updatePath();
    for (const auto& name : artboardNames_) name->updatePositioning();
}

void FMCanvasEditorView::overlayPositioningNeeded() {
    // Repeated asks before the positioning runs add nothing.
    if (overlayPositioningDue_) return;
    overlayPositioningDue_ = true;
    // The overlay's next paint runs positionOverlayIfNeeded first (setOverlayView).
    if (overlayView_) overlayView_->update();
    // Also when nothing paints (a hidden window): shortly after the zoom or pan that asked.
    performAfter(
        this, "positionOverlayIfNeeded", [this] { positionOverlayIfNeeded(); }, 0.002);
}

void FMCanvasEditorView::positionOverlayIfNeeded() {
    // Whichever comes first, the overlay paint or the timer, does the work; the other then finds
    // nothing due.
    if (!overlayPositioningDue_) return;
    overlayPositioningDue_ = false;
    cancelPreviousPerformRequests(this, "positionOverlayIfNeeded");
    // While a pan animates, the overlay is drawn shifted: every arrow may show.
    const CGRect shown = !overlayView_ ? CGRectNull
                         : panAnimation_
                             ? CGRectInfinite
                             : CGRect{{0, 0}, {double(overlayView_->width()), double(overlayView_->height())}};
    const NativeViewConversionScope conversion(this, overlayView_);
    for (const auto& arrow : arrows_) {
        // Arrows outside the overlay are hidden instead of recomputed; updateOverlayPositioning
        // recomputes them all later.
        if (CGRectIntersectsRect(arrow->reach(), shown))
            arrow->updatePath();
        else
            arrow->setHidden(true);
    }
    for (const auto& name : artboardNames_) name->updatePositioning();
}

void FMCanvasEditorView::addedScreenNotfication(const Notification& note) {
    const Value& screens = note.userInfo.get(ScreensKey);
    // The last screen in the list is the one brought into view.
    if (!screens.isArray() || screens.asArray().empty() || !editor_) return;
    auto screen = screens.asArray().back().objectAs<FMScreen>();
    // Screens added to another prototype are ignored.
    if (!screen || screen->prototype() != editor_->prototype()) return;
    layoutArtboardsIfDue();  // the screen is shown where the row puts it
    // What the attached preview covers does not count as visible.
    const CGRect visible = bounds();
    const CGRect free = freeArea();
    const double zoom = zoomScale();
    // The free area is in widget pixels; divided by the zoom and offset by the bounds origin it
    // becomes canvas coordinates.
    const CGRect visibleFree{{visible.origin.x + free.origin.x / zoom, visible.origin.y + free.origin.y / zoom},
                             {free.size.width / zoom, free.size.height / zoom}};
    // Beside an attached preview a screen shows only when it lies wholly in the free part.
    const bool shown = free == CGRect{{0, 0}, {double(width()), double(height())}}
                           ? CGRectIntersectsRect(screen->extents(), visibleFree)
                           : CGRectContainsRect(visibleFree, screen->extents());
    // A screen already in view causes no pan.
    if (shown) return;
    const CGPoint centre = screen->convertNormalizedPosition({0.5, 0.5}, nullptr);
    const CGPoint freeCentre = CGRectCenter(free);
    // Places the screen's centre at the free area's centre: zoom 2, free centre (300, 200), screen
    // centre (1000, 500) give origin (850, 400).
    const CGPoint origin{roundHalfAway(centre.x - freeCentre.x / zoom), roundHalfAway(centre.y - freeCentre.y / zoom)};
    if (std::isfinite(origin.x) && std::isfinite(origin.y)) animatePanToOrigin(origin);
}

void FMCanvasEditorView::animatePanToOrigin(CGPoint origin) {
    const CGRect current = bounds();
    // A pan to where the view already is does nothing.
    if (current.origin == origin) return;
    // Starts from where the drawing shows now, so a pan started during another continues smoothly.
    panAnimation_ = PanAnimation{presentationOrigin(), origin, clock().now()};
    // The bounds move at once; only the drawing eases toward them (paintEvent,
    // presentationOrigin).
    View::setBounds({origin, current.size});
    panAnimationTick();
}

void FMCanvasEditorView::panAnimationTick() {
    if (!panAnimation_) return;
    // Once the duration has passed the animation ends before the frame is drawn, so the last frame
    // has no offset.
    if (clock().now() - panAnimation_->start >= kPanDuration) panAnimation_.reset();
    const CGPoint shown = presentationOrigin();
    const CGPoint origin = bounds().origin;
    const double zoom = zoomScale();
    // The overlay is shifted by the same offset the canvas paint applies, in widget pixels.
    if (overlayView_) overlayView_->setPresentationOffset({(origin.x - shown.x) * zoom, (origin.y - shown.y) * zoom});
    update();
    // The next frame is scheduled 1/60 later while the animation runs.
    if (panAnimation_)
        performAfter(
            this, "panAnimationTick", [this] { panAnimationTick(); }, 1.0 / 60);
}

CGPoint FMCanvasEditorView::presentationOrigin() const {
    if (!panAnimation_) return bounds().origin;
    // Progress of the pan, from 0 at its start.
    const double t = (clock().now() - panAnimation_->start) / kPanDuration;
    if (t >= 1) return panAnimation_->to;
    // The eased progress mixes the start and end origins; progress past 1 answered the end above.
    const double f = defaultTimingFunction(t);
    return {panAnimation_->from.x + (panAnimation_->to.x - panAnimation_->from.x) * f,
            panAnimation_->from.y + (panAnimation_->to.y - panAnimation_->from.y) * f};
}

void FMCanvasEditorView::setCurrentScreen(const FMScreenPtr&, bool updateArrows) {
    // Arrows depend on the current screen, so they are updated with its move to the front.
    if (updateArrows) {
        bringCurrentArtboardToFront();
        updateEvents();
    }
    // The border moves: only its bands, where it was and where it goes, are painted again (the preview's screen
    // changes with each transition it plays).
    const FMLayerPtr current = editor_ ? editor_->currentScreen() : nullptr;
    // The border follows the controller's current screen; through the overlay only the bands where
    // it was and where it goes are painted again.
    const auto move = [&] { currentScreenBorder_->setPicture(current); };
    if (overlayView_)
        overlayView_->changeLayerInPlace(*currentScreenBorder_, move);
    else
        move();
}

void FMCanvasEditorView::bringCurrentArtboardToFront() {
    // Without a current screen or its mirror nothing moves.
    if (!editor_ || !editor_->currentScreen()) return;
    auto mirror = mirrorForPicture(editor_->currentScreen().get());
    // Adding the mirror again to its own superlayer moves it to the end of the list, drawn last.
    if (mirror && mirror->superlayer()) mirror->superlayer()->addSublayer(mirror);
}

void FMCanvasEditorView::hoveredLayerChanged() {
    const FMLayerPtr hovered = editor_ ? editor_->hoveredLayer() : nullptr;
    const FMScreenPtr screen = hovered ? hovered->screen() : nullptr;
    // Only layers on a screen of the shown prototype get the hover border; anything else clears
    // it.
    hoverBorder_->setPicture(screen && prototype_ && screen->prototype() == prototype_ ? hovered : nullptr);
}

void FMCanvasEditorView::currentEventChanged(const Value::Dictionary& change) {
    // Any change of the current event gives the canvas keyboard focus if it shows a prototype.
    if (prototype_ && isVisible()) setFocus();
    const bool newNone = !editor_ || !editor_->currentEvent();
    const Value& old = change.get("old");
    const bool oldNone = old.isNull() || !old.objectAs<FMEvent>();
    // Arrow tint is left alone when there was no event before and none now.
    if (newNone && oldNone) return;
    updateArrowTint();
}

// ---- Back button ---------------------------------------------------------------------------------------------------

void FMCanvasEditorView::setBackButton(QPushButton* button) {
    // A null button is only recorded; nothing is connected or shown.
    backButton_ = button;
    if (!button) return;
    QObject::connect(button, &QPushButton::clicked, this, [this] { backButtonPressed(); });
    button->setText(QString::fromStdString(localized("Back to Parent")));
    // 10 points in from the top-left corner of the canvas's container; a child keeps its place from the top-left
    // while the window or its panels resize the container.
    button->setGeometry(10, 10, 160, 40);
    button->setDown(false);
    updateBackButton();
}

void FMCanvasEditorView::backButtonPressed() {
    if (editor_) editor_->popComponent();
}

void FMCanvasEditorView::updateBackButton() {
    // Shown only while the editor is inside a component, with something to pop back to.
    if (backButton_) backButton_->setHidden(!editor_ || editor_->componentStack().empty());
}

// ---- Zoom, pan and scale -------------------------------------------------------------------------------------------

void FMCanvasEditorView::boundsDidChange() {
    // The root layer takes the bounds and is positioned at their origin, which leaves the layers
    // in canvas coordinates.
    const CGRect b = bounds();
    const bool sizeChanged = b.size != rootLayer_->bounds().size;
    rootLayer_->setBounds(b);
    rootLayer_->setPosition(b.origin);
    // A size change may change the zoom and so the filter; a mere scroll only needs scale factors.
    // Both wait 0.1 for the change to settle.
    if (sizeChanged)
        cancelAndPerform(
            this, "updateScaleProperties", [this] { updateScaleProperties(); }, 0.1);
    else
        cancelAndPerform(
            this, "updateLayerScaleFactors", [this] { updateLayerScaleFactors(); }, 0.1);
    // Lets the first paint catch up with the pending scale factors (paintEvent).
    scaleFactorsPending_ = true;
    // The canvas takes focus after a zoom or pan only in the active window and when not already
    // focused.
    if (isVisible() && !hasFocus() && window() && window()->isActiveWindow()) setFocus();
    updateEventViewPosition();
    overlayPositioningNeeded();
    NotificationCenter::defaultCenter().post(NSViewBoundsDidChangeNotification, static_cast<const void*>(this));
    const NativeViewConversionScope conversion(this, overlayView_);
    for (const auto& border : selectionHandles_) border->updateLocation();
    // What waits to be made follows the view: pictures that left it are dropped, the largest shown go first.
    cancelAndPerform(
        this, "reorderPictureRequests", [] { reorderPictureRequests(); }, 0.001);
    update();
}

void FMCanvasEditorView::frameDidChange() {
    overlayPositioningNeeded();
    update();
}

LayerFilter FMCanvasEditorView::filterForCurrentZoomScale() const {
    // Trilinear when zoomed out; nearest neighbour at 1 or more, which shows pixels crisp.
    return zoomScale() < 1 ? LayerFilter::Trilinear : LayerFilter::Nearest;
}

void FMCanvasEditorView::updateScaleProperties() {
    const LayerFilter filter = filterForCurrentZoomScale();
    // The root's filter stands for the whole tree, so the walk runs only when it differs.
    if (rootLayer_->minificationFilter() != filter) setFiltersDown(*rootLayer_, filter);
    updateLayerScaleFactors();
}

void FMCanvasEditorView::updateLayerScaleFactors() {
    // Cleared first, so a first paint after this no longer forces an update.
    scaleFactorsPending_ = false;
    screensContainer_->updateContentsScale();
    // Requests for levels the mirrors no longer show are dropped.
    reorderPictureRequests();  // the requests of levels the mirrors no longer show are dropped
}

double FMCanvasEditorView::scaleForShapeLayer(const FMShapeLayer& layer) const {
    const double backing = window() ? window()->devicePixelRatioF() : 1;
    double scale = backing * zoomScale();
    const CGRect inCanvas = layer.convertRectToLayer(layer.bounds(), rootLayer_.get());
    const CGRect visible = View::bounds();
    // Layers outside the view get fewer pixels the farther they are, at most half.
    if (!CGRectIntersectsRect(inCanvas, visible)) {
        const double d = std::hypot(CGRectGetMidX(inCanvas) - CGRectGetMidX(visible),
                                    CGRectGetMidY(inCanvas) - CGRectGetMidY(visible));
        // Example: visible width 1000, 400 from the centre: factor min(0.5, 100/400) = 0.25; at
        // 100 away it is min(0.5, 1) = 0.5.
        if (std::isfinite(d)) scale *= std::min(0.5, (visible.size.width / 10) / std::max(d, 1.0));
    }
    return scale;
}

void FMCanvasEditorView::scrollWheel(const UIEvent& event) {
    // The pointer's place in canvas coordinates stays fixed while zooming.
    const CGPoint lock = convertPointFromView(event.locationInWindow, nullptr);
    if (event.modifierFlags & (ModifierFlagOption | ModifierFlagCommand)) {
        // A wheel's notch (one line) zooms by 10 %. Ctrl, like Alt, zooms in as the wheel turns away, as
        // everywhere on this desktop.
        const double lines = event.hasPreciseScrollingDeltas ? 1 : 10;
        // Precise deltas change the zoom by their value in percent; a notch (delta 1) times 10
        // gives 10 %.
        setZoomScale(zoomScale() * (1 + event.scrollingDeltaY * lines / 100), lock);
    } else {
        const double k = event.hasPreciseScrollingDeltas ? 1 : 20;
        // Wheel notches pan 20 points each; precise deltas pan by their value.
        panByX(event.scrollingDeltaX * k, event.scrollingDeltaY * k);
    }
    // The layer under the pointer moved, so hover and cursor are recomputed.
    updateCursorAndHoveredLayer();
    QWidget::setCursor(currentCursor_);
}

void FMCanvasEditorView::magnifyWithEvent(const UIEvent& event) {
    const CGPoint lock = convertPointFromView(event.locationInWindow, nullptr);
    // Pinch magnification is relative: 0.1 zooms by 10 %, around the pointer.
    setZoomScale(zoomScale() * (1 + event.magnification), lock);
    updateCursorAndHoveredLayer();
    QWidget::setCursor(currentCursor_);
}

// ---- Centring ------------------------------------------------------------------------------------------------------

CGRect FMCanvasEditorView::extentsForSelection() const {
    // Selection first, then the current screen; with neither, a 100 x 100 rectangle around the
    // origin after the 50 point margin.
    CGRect r = CGRectZero;
    if (editor_ && !editor_->selection().empty())
        r = extentsForLayers(editor_->selection());
    else if (editor_ && editor_->currentScreen())
        r = editor_->currentScreen()->extents();
    return CGRectInset(r, -50, -50);
}

void FMCanvasEditorView::centerSelection() { centerRectInFreeArea(extentsForSelection(), false); }
void FMCanvasEditorView::centerAndZoomSelection() { centerRectInFreeArea(extentsForSelection(), true); }

void FMCanvasEditorView::centerAndZoomCanvas() {
    // Nothing to centre without screens.
    if (!prototype_ || prototype_->screens().empty()) return;
    CGRect all = CGRectNull;
    for (const auto& screen : prototype_->screens()) all = CGRectUnion(all, screen->extents());
    centerRectInFreeArea(CGRectInset(all, -50, -50), true);
}

CGRect FMCanvasEditorView::freeArea() const {
    const double w = width(), h = height();
    const CGRect whole{{0, 0}, {w, h}};
    // The attached preview's frame in this view's coordinates; without a host nothing is covered.
    const CGRect covered = attachedPreviewHost_ ? attachedPreviewHost_->attachedPreviewFrameInView(this) : CGRectNull;
    // A preview outside the view leaves the whole view free.
    if (CGRectIsNull(covered) || CGRectIsEmpty(CGRectIntersection(covered, whole))) return whole;
    const CGRect left{{0, 0}, {std::clamp(CGRectGetMinX(covered), 0.0, w), h}};
    const double below = std::clamp(CGRectGetMaxY(covered), 0.0, h);
    const CGRect under{{0, below}, {w, h - below}};
    const auto area = [](CGRect r) { return r.size.width * r.size.height; };
    // The larger of the strip left of the preview and the strip below it. Example: 1000 x 800
    // view, preview spanning x 700 to 1000 and y 0 to 300: left 700 x 800 beats below 1000 x 500.
    const CGRect free = area(left) >= area(under) ? left : under;
    // A sliver is no place to fit anything in.
    return area(free) >= area(whole) / 4 ? free : whole;
}

void FMCanvasEditorView::centerRectInFreeArea(CGRect rect, bool zoom) {
    const CGRect free = freeArea();
    const double w = width(), h = height();
    // With no preview, or an empty rectangle, the plain centring is used.
    if (free == CGRect{{0, 0}, {w, h}} || rect.size.width <= 0 || rect.size.height <= 0) {
        centerRect(rect, zoom);
        return;
    }
    // The rectangle the whole canvas must show so that `rect` lands centred (and fitted) in the free part.
    double z = zoomScale();
    // Fits the rectangle into the free part when zooming is allowed, within the zoom limits.
    if (zoom && allowZoom())
        z = std::clamp(std::min(free.size.width / rect.size.width, free.size.height / rect.size.height), kMinimumZoom,
                       kMaximumZoom);
    // A zero or non-finite zoom would divide by zero below.
    if (!std::isfinite(z) || z <= 0) return;
    const CGPoint centre = CGRectCenter(rect);
    const CGPoint freeCentre = CGRectCenter(free);
    // A view-sized rectangle at zoom z whose free-area centre falls on the rectangle's centre.
    centerRect({{centre.x - freeCentre.x / z, centre.y - freeCentre.y / z}, {w / z, h / z}}, zoom);
}

// ---- Painting ------------------------------------------------------------------------------------------------------

void FMCanvasEditorView::paintEvent(QPaintEvent* event) {
    // The window's first paint comes before the layers' scale factors have followed the view's size (they wait for
    // the size to settle): they follow now, or a second whole paint would soon show the text drawn anew.
    if (!painted_ && scaleFactorsPending_ && coversWhole(*this, event->region())) {
        // The delayed updates would repeat this work, so they are dropped.
        cancelPreviousPerformRequests(this, "updateScaleProperties");
        cancelPreviousPerformRequests(this, "updateLayerScaleFactors");
        // While the scale factors change, layer change notices do not ask for another repaint
        // (layerTreeChanged).
        const QScopedValueRollback preparing(preparingWholePaint_, true);
        updateScaleProperties();
    }
    painted_ = true;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps canvas coordinates (the bounds) to widget pixels.
    QTransform t = boundsToWidgetTransform();
    if (panAnimation_) {
        const CGPoint shown = presentationOrigin(), origin = bounds().origin;
        const double zoom = zoomScale();
        // During a pan the bounds have already moved, so the drawing is shifted back to where the
        // animation shows it.
        t = t * QTransform::fromTranslate((origin.x - shown.x) * zoom, (origin.y - shown.y) * zoom);
    }
    painter.setTransform(t);
    // The root layer and the screens container are plain (identity) containers; screens whose visible content
    // lies outside the view are not painted, nor layers that reach none of the parts repainted (a border moving
    // from one screen to another repaints the bands it leaves and takes).
    const QRegion& region = event->region();
    const CGPoint shown = presentationOrigin();
    // The visible rectangle uses the presented origin, so screens sliding in during a pan are not
    // culled.
    const CGRect visible{shown, bounds().size};
    painter.save();
    painter.setTransform(qTransform(rootLayer_->transformToSuperlayer()), true);
    for (const auto& sub : rootLayer_->sublayers()) {
        // Layers other than the screens container are painted whole, clipped to the repainted
        // region.
        if (sub != screensContainer_) {
            sub->paint(painter, region);
            continue;
        }
        if (screensContainer_->hidden()) continue;
        painter.save();
        painter.setTransform(qTransform(screensContainer_->transformToSuperlayer()), true);
        const auto& container = screensContainer_->sublayerContainer();
        painter.setTransform(qTransform(container->transformToSuperlayer()), true);
        for (const auto& screenLayer : container->sublayers()) {
            auto* mirror = dynamic_cast<FMShapeLayer*>(screenLayer.get());
            const FMLayerPtr screen = mirror ? mirror->picture() : nullptr;
            if (screen) {
                // Screens without cached insets are always painted; the others only if their
                // content meets the visible rectangle.
                if (auto insets = cachedEdgeInsets(static_cast<const FMScreen*>(screen.get()))) {
                    // Grown by the editor shadow's reach.
                    const CGRect content = CGRectInset(CGRectApplyInsets(screen->extents(), *insets), -8, -8);
                    if (!CGRectIntersectsRect(content, visible)) continue;
                }
            }
            screenLayer->paint(painter, region);
        }
        painter.restore();
    }
    painter.restore();
    // Snap guides are drawn in canvas coordinates as filled rectangles, rotated or scaled about
    // their frame's centre by their own transform.
    for (const auto& guide : SnapLayerOwner::sublayers()) {
        const CGRect f = guide->frame();
        const CGPoint c{CGRectGetMidX(f), CGRectGetMidY(f)};
        painter.save();
        painter.translate(c.x, c.y);
        painter.setTransform(qTransform(guide->transform()), true);
        painter.fillRect(QRectF(-f.size.width / 2, -f.size.height / 2, f.size.width, f.size.height),
                         qColorFromFMColor(guide->backgroundColor()));
        painter.restore();
    }
}

}  // namespace fm
