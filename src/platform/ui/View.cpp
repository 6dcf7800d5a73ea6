/*
 * Gives a QWidget a frame and bounds in doubles: the frame places the view in its superview's
 * bounds coordinates, and the bounds are the view's own coordinate system. The ratio of frame size
 * to bounds size is the zoom. `placeWidget` turns the frame into integer widget geometry through
 * the parent's `boundsToWidgetTransform`, and `toWindowTransform` chains these transforms up to
 * the window; every point and rect conversion passes through it. Zooming, panning, box selection
 * and interactive zoom all work by changing the bounds, the last two inside modal loops on the
 * shared EventTracker.
 */
#include "platform/ui/View.h"

#include <QPainter>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include "platform/ui/Cursors.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Helpers.h"

namespace fm {

namespace {

// A NaN fails `isfinite` as well, so setFrame and setBounds refuse both infinite and NaN
// components.
bool isFinite(CGRect r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

// Only NaN is refused here; infinite coordinates pass.
bool isNumber(CGPoint p) { return !std::isnan(p.x) && !std::isnan(p.y); }

// Standardizing first turns a negative width or height into a positive one with the origin moved,
// so the QRectF never has a negative size.
QRectF toQRectF(CGRect r) {
    r = CGRectStandardize(r);
    return QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height);
}

// The rubber band of boxSelect: a translucent blue rectangle with a blue border.
class BoxSelectHighlight final : public View {
public:
    // The band lets mouse events through to the widgets beneath it and is raised above its sibling
    // views so that it draws over them.
    explicit BoxSelectHighlight(View* container) : View(container) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        raise();
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgbF(0, 0, 1, 0.2));
        painter.setPen(QPen(QColor(0, 122, 255), 1));
        // The half-pixel inset keeps the one-pixel border inside the widget's rect instead of half
        // clipped at its edges.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

}  // namespace

View::View(QWidget* parent) : QWidget(parent) {
    EventTracker::shared().followWindowSystemPointer();
    // A view under a non-View parent, or a window, takes its frame from the widget's current
    // geometry. A window's origin is always zero.
    if (superView()) {
        placeWidget();  // a subview starts with a zero frame
    } else {
        frame_ = {{parent ? static_cast<double>(x()) : 0.0, parent ? static_cast<double>(y()) : 0.0},
                  {static_cast<double>(width()), static_cast<double>(height())}};
    }
    // The bounds start at origin zero with the frame's size, so the zoom starts at 1.
    bounds_ = {{0, 0}, frame_.size};
}

View::~View() = default;

View* View::superView() const { return dynamic_cast<View*>(parentWidget()); }

// Conversions and pointer queries fall back to plain values while the top-level widget is hidden.
bool View::hasWindow() const { return window()->isVisible(); }

// ---- Geometry -------------------------------------------------------------------------------------------------

void View::setFrame(CGRect frame) {
    if (!isFinite(frame)) return;
    const CGSize oldSize = frame_.size;
    // A parentless view's origin is kept at zero, so its window coordinates start at its own
    // corner.
    if (!parentWidget()) frame.origin = {0, 0};
    frame_ = frame;
    placeWidget();
    // By the time frameDidChange runs, frameSizeChanged has already rescaled the bounds, placed
    // the subviews and sent boundsDidChange.
    if (!(frame.size == oldSize)) frameSizeChanged(oldSize);
    frameDidChange();
}

void View::setBounds(CGRect bounds) {
    // Setting bounds equal to the current ones neither places subviews nor notifies.
    if (!isFinite(bounds) || bounds == bounds_) return;
    bounds_ = bounds;
    placeSubviews();
    boundsDidChange();
}

void View::frameSizeChanged(CGSize oldSize) {
    // The bounds keep their scale.
    auto follow = [](double newFrame, double oldFrame, double oldBounds) {
        // Example: with frame width 200 and bounds width 100 (zoom 2), a frame grown to 300 gets
        // bounds 300*100/200 = 150, so the zoom stays 2. With a zero old frame or zero old bounds,
        // the bounds take the frame's size, which is zoom 1.
        return oldFrame > 0 && oldBounds > 0 ? newFrame * oldBounds / oldFrame : newFrame;
    };
    bounds_.size = {follow(frame_.size.width, oldSize.width, bounds_.size.width),
                    follow(frame_.size.height, oldSize.height, bounds_.size.height)};
    placeSubviews();
    boundsDidChange();
}

void View::placeWidget() {
    QRectF pixels;
    if (View* parent = superView()) {
        // The frame is in the parent's bounds coordinates, so it is mapped into the parent
        // widget's pixels.
        pixels = parent->boundsToWidgetTransform().mapRect(toQRectF(frame_));
    } else {
        pixels = toQRectF(frame_);
    }
    // Rounding the edges, not the origin and size, gives two subviews that share an edge the same
    // rounded pixel, so no gap opens between them. Example: left 10.4 and right 20.6 give 10 and
    // 21, a width of 11.
    const QPoint topLeft(static_cast<int>(std::lround(pixels.left())), static_cast<int>(std::lround(pixels.top())));
    const QPoint bottomRight(static_cast<int>(std::lround(pixels.right())),
                             static_cast<int>(std::lround(pixels.bottom())));
    // `placing_` tells resizeEvent and moveEvent that this geometry change comes from the frame,
    // so they do not write it back into `frame_`.
    placing_ = true;
    if (parentWidget()) {
        setGeometry(QRect(topLeft, QSize(bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y())));
    } else {
        // A window is only resized; its position is left to the window system.
        resize(bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y());
    }
    placing_ = false;
}

void View::placeSubviews() {
    for (QObject* child : children())
        if (auto* view = dynamic_cast<View*>(child)) view->placeWidget();
}

void View::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only a view without a View parent takes its size from Qt, as when the user resizes a window.
    // A subview's geometry follows its frame alone.
    if (placing_ || superView()) return;
    const CGSize oldSize = frame_.size;
    frame_.size = {static_cast<double>(width()), static_cast<double>(height())};
    if (!(frame_.size == oldSize)) {
        frameSizeChanged(oldSize);
        frameDidChange();
    }
}

void View::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // A window's moves leave its frame origin at zero; only a view inside a non-View parent
    // follows Qt's position.
    if (placing_ || superView() || !parentWidget()) return;
    frame_.origin = {static_cast<double>(x()), static_cast<double>(y())};
}

QTransform View::boundsToWidgetTransform() const {
    // The scale is widget pixels per bounds point, falling back to 1 for zero-size bounds.
    // Example: frame 200, bounds width 100 and origin x 30 give sx 2, so bounds x 40 maps to (40 -
    // 30) * 2 = 20 pixels.
    const double sx = bounds_.size.width != 0 ? pixelExtent(true) / bounds_.size.width : 1;
    const double sy = bounds_.size.height != 0 ? pixelExtent(false) / bounds_.size.height : 1;
    return QTransform::fromTranslate(-bounds_.origin.x, -bounds_.origin.y) * QTransform::fromScale(sx, sy);
}

// This is the frame's size in pixels before placeWidget's rounding, so it can differ from width()
// by a fraction.
double View::pixelExtent(bool horizontal) const {
    const double size = horizontal ? frame_.size.width : frame_.size.height;
    if (View* parent = superView()) {
        const QTransform t = parent->boundsToWidgetTransform();
        return size * (horizontal ? t.m11() : t.m22());
    }
    return size;
}

QTransform View::toWindowTransform() const {
    // The widget's pixels sit at the frame's origin as the parent sees it in the window (exact, not rounded).
    QPointF origin;
    // The parent's transform maps the frame origin, which is in the parent's bounds coordinates,
    // straight into window coordinates.
    if (View* parent = superView())
        origin = parent->toWindowTransform().map(QPointF(frame_.origin.x, frame_.origin.y));
    else if (parentWidget())
        origin = mapTo(window(), QPointF(0, 0));
    // QTransform composes left to right: bounds to widget pixels first, then the offset into the
    // window.
    return boundsToWidgetTransform() * QTransform::fromTranslate(origin.x(), origin.y());
}

// ---- Conversions ----------------------------------------------------------------------------------------------

CGPoint convertPointToWindow(const QWidget* view, CGPoint point) {
    // A null view stands for the window itself, so the point passes unchanged.
    if (!view) return point;
    if (auto* v = dynamic_cast<const View*>(view)) {
        const QPointF p = v->toWindowTransform().map(QPointF(point.x, point.y));
        return {p.x(), p.y()};
    }
    // For other widgets Qt maps the point; a window's own coordinates already are window
    // coordinates.
    const QPointF p = view->isWindow() ? QPointF(point.x, point.y)
                                       : view->mapTo(view->window(), QPointF(point.x, point.y));
    return {p.x(), p.y()};
}

CGPoint convertPointFromWindow(const QWidget* view, CGPoint point) {
    if (!view) return point;
    if (auto* v = dynamic_cast<const View*>(view)) {
        const QPointF p = v->toWindowTransform().inverted().map(QPointF(point.x, point.y));
        return {p.x(), p.y()};
    }
    const QPointF p = view->isWindow() ? QPointF(point.x, point.y)
                                       : view->mapFrom(view->window(), QPointF(point.x, point.y));
    return {p.x(), p.y()};
}

CGPoint View::convertPointFromView(CGPoint point, const QWidget* view) const {
    // A null `view` means the point is already in window coordinates.
    return convertPointFromWindow(this, view ? convertPointToWindow(view, point) : point);
}

CGPoint View::convertPointToView(CGPoint point, const QWidget* view) const {
    const CGPoint inWindow = convertPointToWindow(this, point);
    return view ? convertPointFromWindow(view, inWindow) : inWindow;
}

namespace {

// A rect through a point conversion (scales and translations only): the rect between its converted corners.
template <typename Convert>
CGRect convertRectCorners(CGRect rect, Convert convert) {
    // A null rect stays null. The corners are converted only after a negative size is normalized;
    // the result is valid only for conversions that scale and translate.
    if (CGRectIsNull(rect)) return rect;
    rect = CGRectStandardize(rect);
    return CGRectContainingPoints(convert(rect.origin),
                                  convert({rect.origin.x + rect.size.width, rect.origin.y + rect.size.height}));
}

}  // namespace

CGRect View::convertRectFromView(CGRect rect, const QWidget* view) const {
    return convertRectCorners(rect, [&](CGPoint p) { return convertPointFromView(p, view); });
}

// RectConversion computes both transforms once for the two corners, where convertRectFromView
// recomputes them for each point.
CGRect View::convertRectToView(CGRect rect, const QWidget* view) const { return RectConversion(*this, view)(rect); }

// convertPointToView's steps: into the window through this view's transform, then out of it into the other view
// (a View through its transform's inverse, another widget as Qt maps it, the window as it is).
View::RectConversion::RectConversion(const View& from, const QWidget* to) : toWindow_(from.toWindowTransform()) {
    // A null target, or a window, gets neither `to_` nor an inverse and stays in window
    // coordinates.
    if (auto* v = dynamic_cast<const View*>(to))
        fromWindow_ = v->toWindowTransform().inverted();
    else if (to && !to->isWindow())
        to_ = to, window_ = to->window();
}

CGPoint View::RectConversion::convertPoint(CGPoint point) const {
    QPointF p = toWindow_.map(QPointF(point.x, point.y));
    // `to_` is set only for a non-View widget that is not a window.
    p = to_ ? to_->mapFrom(window_, p) : fromWindow_.map(p);
    return {p.x(), p.y()};
}

CGRect View::RectConversion::operator()(CGRect rect) const {
    return convertRectCorners(rect, [this](CGPoint p) { return convertPoint(p); });
}

CGRect View::convertRectFromViewInDifferentWindow(CGRect rect, const QWidget* view) const {
    // Both windows must be shown, otherwise the result is the null rect.
    if (!view || !hasWindow() || !view->window()->isVisible()) return CGRectNull;
    const QWidget* theirs = view->window();
    return convertRectCorners(rect, [&](CGPoint p) {
        // Each corner leaves the other window through screen coordinates and enters this one the
        // same way.
        const CGPoint screen = convertPointFromWindowToScreen(theirs, convertPointToWindow(view, p));
        return convertPointFromView(convertPointFromScreenToWindow(window(), screen), nullptr);
    });
}

CGPoint View::convertPointFromViewInDifferentWindow(CGPoint point, const QWidget* view) const {
    // A zero-size rect turns its origin into the converted point.
    return convertRectFromViewInDifferentWindow({point, {0, 0}}, view).origin;
}

// ---- Pointer --------------------------------------------------------------------------------------------------

CGPoint View::mouseLocationOutsideOfEventStream() const {
    // Without a shown window, the pointer is reported at the origin.
    if (!hasWindow()) return {0, 0};
    const CGPoint screen = EventTracker::shared().pointerLocation();
    return convertPointFromView(convertPointFromScreenToWindow(window(), screen), nullptr);
}

CGPoint View::locationOfEvent(const UIEvent& event) const {
    const bool mouse = event.matches(kMouseEventMask);
    // Only pointer events carry their own location. For any other event, or one without a window,
    // the current pointer location is read instead.
    if (!mouse || !event.window || !hasWindow()) return mouseLocationOutsideOfEventStream();
    CGPoint inWindow = event.locationInWindow;
    if (event.window != window())
        inWindow = convertPointFromScreenToWindow(window(), convertPointFromWindowToScreen(event.window, inWindow));
    return convertPointFromView(inWindow, nullptr);
}

bool View::mouseInBounds() const {
    return hasWindow() && CGRectContainsPoint(bounds_, mouseLocationOutsideOfEventStream());
}

bool View::mouseDirectlyOver() const {
    // Being within bounds is not enough, because another window may lie over this one at that
    // point.
    return mouseInBounds() && EventTracker::shared().windowUnderPointer() == window();
}

// ---- Zoom and pan ---------------------------------------------------------------------------------------------

double View::zoomScale() const {
    // The negated comparisons also catch NaN, so a NaN or non-positive width gives zoom 1.
    // Example: frame width 400 and bounds width 200 give 2.
    if (!(bounds_.size.width > 0) || !(frame_.size.width > 0)) return 1;
    return frame_.size.width / bounds_.size.width;
}

void View::setZoomScale(double zoom) { setZoomScale(zoom, CGRectCenter(bounds_)); }

std::optional<CGRect> View::zoomedBounds(CGRect from, double zoom, CGPoint lockPoint, bool roundOrigin) const {
    // Example: from {0,0,100,100}, frame 100 and zoom 2 give size 50. A lock point at 50 lies at
    // fraction 0.5, so the origin is (100-50)*0.5 = 25, giving {25,25,50,50}; point 50 stays where
    // it was.
    const double z = std::clamp(zoom, kMinimumZoom, kMaximumZoom);
    const CGSize size{frame_.size.width / z, frame_.size.height / z};
    CGPoint origin{(from.size.width - size.width) * ((lockPoint.x - from.origin.x) / from.size.width) + from.origin.x,
                   (from.size.height - size.height) * ((lockPoint.y - from.origin.y) / from.size.height) +
                       from.origin.y};
    if (roundOrigin) origin = CGPointIntegral(origin);
    const CGRect result{origin, size};
    // A zero-size `from` gives 0/0, NaN, when the lock point lies on its origin, and then nothing
    // is returned. Infinities pass here and are refused later by setBounds.
    if (std::isnan(origin.x) || std::isnan(origin.y) || std::isnan(size.width) || std::isnan(size.height))
        return std::nullopt;
    return result;
}

void View::setZoomScale(double zoom, CGPoint lockPoint) {
    if (std::isnan(zoom) || !isNumber(lockPoint) || !allowZoom()) return;
    // At zoom 1 or below, the origin is rounded to whole points.
    if (auto bounds = zoomedBounds(bounds_, zoom, lockPoint, zoom <= 1)) setBounds(*bounds);
}

void View::panTo(CGPoint origin) {
    // The same rounding as in setZoomScale applies at zoom 1 or below.
    if (zoomScale() <= 1) origin = CGPointIntegral(origin);
    const CGRect moved{origin, bounds_.size};
    if (moved == bounds_) return;
    setBounds(moved);
}

void View::panByX(double dx, double dy) {
    const double zoom = zoomScale();
    // `dx` is in window pixels and is divided by the zoom to get bounds points. The subtraction
    // makes the content follow the pointer: dragging 10 right at zoom 2 moves the origin 5 left.
    panTo({bounds_.origin.x - dx / zoom, bounds_.origin.y - dy / zoom});
}

CGRect View::boundsRectCenteredAt(CGRect rect, bool zoomed) const {
    CGRect centred = bounds_;
    // The current bounds size is centred on `rect`, with the origin rounded half away from zero.
    centred.origin = {roundHalfAway(rect.origin.x - (centred.size.width - rect.size.width) / 2),
                      roundHalfAway(rect.origin.y - (centred.size.height - rect.size.height) / 2)};
    if (!zoomed || !allowZoom()) return centred;
    // The smaller ratio fits the whole rect in the frame. Example: frame 400x300 and rect 200x50
    // give min(2, 6) = 2. A rect of zero width and height gives NaN and keeps `centred`.
    const double scale = std::min(frame_.size.width / rect.size.width, frame_.size.height / rect.size.height);
    const CGPoint centre = CGRectCenter(centred);
    if (std::isnan(scale) || !isNumber(centre)) return centred;
    return zoomedBounds(centred, scale, centre, scale <= 1).value_or(centred);
}

// ---- Interactions ---------------------------------------------------------------------------------------------

CGRect View::boxSelect(NSEdgeInsets insets) {
    if (!hasWindow()) return CGRectNull;
    EventTracker& tracker = EventTracker::shared();
    EventTracker::Session session;
    const CGPoint start = mouseLocationOutsideOfEventStream();
    CGPoint current = start;
    CGPoint pointer = EventTracker::shared().pointerLocation();  // screen coordinates, where `current` was read
    View* container = containerViewForBoxSelectHighlight();
    if (!container) container = this;
    auto* highlight = new BoxSelectHighlight(container);

    tracker.stopPeriodicEvents();
    tracker.startPeriodicEvents(0.1, 0.02);
    std::optional<UIEvent> last;
    constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseUp) |
                                eventMaskFromType(UIEventType::AppKitDefined) |
                                eventMaskFromType(UIEventType::Periodic);
    // The loop ends when next() yields nothing, on a mouse up, or on an AppKit-defined event; only
    // periodic events keep it going.
    while (std::optional<UIEvent> event = tracker.next(kMask, RunLoopMode::Tracking)) {
        last = event;
        if (event->type == UIEventType::LeftMouseUp && event->window &&
            convertPointFromWindowToScreen(event->window, event->locationInWindow) != pointer)
            current = locationOfEvent(*event);  // released away from the last place read: the band ends there
        // A mouse up may first set `current`, then ends the loop.
        if (event->type != UIEventType::Periodic) break;
        current = mouseLocationOutsideOfEventStream();
        pointer = EventTracker::shared().pointerLocation();
        // On each periodic tick the view may pan. `start` stays in bounds coordinates, so the band
        // stretches over content that has scrolled away.
        autoPanWithPoint(current, insets);
        const CGRect band = CGRectContainingPoints(start, current);
        // The band is converted from this view's bounds into the container's and made integral
        // before it is drawn.
        highlight->setFrame(CGRectIntegral(container->convertRectFromView(band, this)));
    }
    if (last) tracker.discardUpTo(*last);
    tracker.stopPeriodicEvents();
    delete highlight;
    // The result is in this view's bounds coordinates, made integral.
    return CGRectIntegral(CGRectContainingPoints(start, current));
}

void View::autoPanWithPoint(CGPoint point, NSEdgeInsets insets) {
    const QWidget* win = window();
    QScreen* screen = hasWindow() ? win->screen() : nullptr;
    if (!screen) return;
    // The active area in screen coordinates: the visible bounds less the insets, and no closer than 30 points to
    // the screen's edges.
    const CGRect inWindow = convertRectToView(bounds_, nullptr);
    const CGPoint screenOrigin = convertPointFromWindowToScreen(win, inWindow.origin);
    CGRect area = CGRectApplyInsets({screenOrigin, inWindow.size}, insets);
    const QRect screenFrame = screen->geometry();
    const CGRect usable = CGRectInset(
        CGRectMake(screenFrame.x(), screenFrame.y(), screenFrame.width(), screenFrame.height()), 30, 30);
    area = CGRectIntersection(area, usable);
    if (CGRectIsNull(area)) return;
    // The area goes back to window coordinates, so it can be compared with the point, which is
    // also converted into window coordinates.
    area.origin = convertPointFromScreenToWindow(win, area.origin);
    const CGPoint p = convertPointToView(point, nullptr);

    auto towards = [](double v, double min, double max) {
        // The pan is a quarter of the distance beyond the area's edge, capped at 20 per call.
        // Example: a pointer 40 past the right edge gives -10, so panByX moves the origin right by
        // 10/zoom and the content scrolls toward the pointer.
        const double d = v < min ? min - v : (v > max ? max - v : 0);
        return std::clamp(d * 0.25, -20.0, 20.0);
    };
    panByX(towards(p.x, CGRectGetMinX(area), CGRectGetMaxX(area)),
           towards(p.y, CGRectGetMinY(area), CGRectGetMaxY(area)));
}

void View::handleInteractiveZoom() {
    if (!hasWindow()) return;
    // The modifiers held at the start decide zooming or panning for the whole drag.
    const bool zooming = modifierPressed(ModifierFlagCommand | ModifierFlagOption);
    pushCursor(standardCursor(StandardCursor::ClosedHand));
    EventTracker& tracker = EventTracker::shared();
    EventTracker::Session session;
    bool dragged = false;
    constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseUp) |
                                eventMaskFromType(UIEventType::LeftMouseDragged) |
                                eventMaskFromType(UIEventType::KeyDown) | eventMaskFromType(UIEventType::AppKitDefined);
    bool done = false;
    while (!done) {
        std::optional<UIEvent> event = tracker.next(kMask, RunLoopMode::Tracking);
        if (!event) break;
        switch (event->type) {
        case UIEventType::LeftMouseDragged:
            if (zooming) {
                // Each drag step multiplies the zoom by 1 + deltaX/50, floored at 0.01. Example:
                // 10 points right zooms by 1.2; 50 points left would give 0 and is held at 0.01.
                setZoomScale(zoomScale() * std::max(event->deltaX / 50 + 1, 0.01));
            } else {
                invalidateCursorRects();
                panByX(event->deltaX, event->deltaY);
            }
            dragged = true;
            break;
        case UIEventType::AppKitDefined:
            // AppKit-defined events are passed on to the application; a deactivation also ends the
            // loop.
            tracker.sendToApp(*event);
            done = event->subtype == kApplicationDeactivatedEventType;
            break;
        case UIEventType::LeftMouseUp: done = true; break;
        default: break;  // keys are swallowed
        }
    }
    // A click without a drag zooms one step instead: out with Option, otherwise in with Command.
    if (!dragged) {
        if (modifierPressed(ModifierFlagOption))
            setZoomScale(zoomScale() * zoomOutRatio());
        else if (modifierPressed(ModifierFlagCommand))
            setZoomScale(zoomScale() * zoomInRatio());
    }
    // This pops the closed-hand cursor pushed at the start, on every way out of the loop.
    popCursor();
}

}  // namespace fm
