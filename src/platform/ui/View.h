#pragma once
// The view base: a widget with a frame and a bounds rectangle, as every zoomable, pannable view of the
// application needs.
//
// The frame is the view's rectangle in its superview's coordinates: in the parent's bounds coordinates when the
// parent is a View, in the parent's pixels when it is another widget, and (0, 0, width, height) for a window's
// top-level view. The bounds rectangle is the part of the view's own coordinate space that it shows, so the zoom
// scale is frame width / bounds width and panning moves the bounds origin. Coordinates are flipped like Qt's
// (y down). Resizing the view keeps its zoom: the bounds size follows the frame size in proportion.
//
// Window coordinates are the top-level widget's pixel coordinates, screen coordinates Qt's global ones. A view
// has a window while its top-level widget is shown (offscreen included).
//
// The modal interactions (boxSelect, handleInteractiveZoom) run tracking loops on EventTracker.h's queue and
// read the live pointer and modifiers; they run on the main thread inside the caller's mouse-down handling.
#include <QTransform>
#include <QWidget>

#include <optional>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/TKGeometry.h"

namespace fm {

struct UIEvent;

class View : public QWidget {
public:
    explicit View(QWidget* parent = nullptr);
    ~View() override;

    // ---- Geometry ------------------------------------------------------------------------------------------
    CGRect frame() const { return frame_; }
    void setFrame(CGRect frame);
    void setFrameSize(CGSize size) { setFrame({frame_.origin, size}); }
    void setFrameOrigin(CGPoint origin) { setFrame({origin, frame_.size}); }
    CGRect bounds() const { return bounds_; }
    // Ignores rectangles with a non-finite coordinate.
    void setBounds(CGRect bounds);
    void setBoundsOrigin(CGPoint origin) { setBounds({origin, bounds_.size}); }
    void setBoundsSize(CGSize size) { setBounds({bounds_.origin, size}); }
    // `setY:` and `setHeight:`: the frame's origin y or its height becomes the whole number.
    void setY(int y) { setFrameOrigin({frame_.origin.x, static_cast<double>(y)}); }
    void setHeight(int height) { setFrameSize({frame_.size.width, static_cast<double>(height)}); }

    bool hasWindow() const;
    // Bounds coordinates to the widget's pixels (for painting).
    QTransform boundsToWidgetTransform() const;

    // ---- Conversions ---------------------------------------------------------------------------------------
    // Between this view and another widget of the same window (a View in its bounds coordinates, another
    // widget in its pixels); nullptr stands for the window.
    CGPoint convertPointFromView(CGPoint point, const QWidget* view) const;
    CGPoint convertPointToView(CGPoint point, const QWidget* view) const;
    CGRect convertRectFromView(CGRect rect, const QWidget* view) const;
    CGRect convertRectToView(CGRect rect, const QWidget* view) const;
    // convertRectToView to one widget, with both places in the window found once: for many rectangles converted
    // while neither moves (every arrow or selection border after a zoom). The same figures to the bit.
    class RectConversion {
    public:
        RectConversion(const View& from, const QWidget* to);
        CGRect operator()(CGRect rect) const;

    private:
        CGPoint convertPoint(CGPoint point) const;
        QTransform toWindow_;
        QTransform fromWindow_;        // into a View
        const QWidget* to_ = nullptr;  // another widget, not a window: into its pixels
        const QWidget* window_ = nullptr;
    };
    // From a view in another window: into that window, to the screen, into this window, into this view. The
    // null rect when either view has no window.
    CGRect convertRectFromViewInDifferentWindow(CGRect rect, const QWidget* view) const;
    CGPoint convertPointFromViewInDifferentWindow(CGPoint point, const QWidget* view) const;

    // ---- Pointer -------------------------------------------------------------------------------------------
    // The live pointer location in this view's coordinates (the origin without a window).
    CGPoint mouseLocationOutsideOfEventStream() const;
    bool mouseInBounds() const;
    // Where an event happened, in this view's coordinates: a mouse event's own location (from another window
    // through the screen), so that a loop reads each event where it was and not where the pointer went since;
    // for other events, and without a window, the live pointer as above.
    CGPoint locationOfEvent(const UIEvent& event) const;
    // mouseInBounds, and the window under the pointer is this view's window.
    bool mouseDirectlyOver() const;

    // ---- Zoom and pan --------------------------------------------------------------------------------------
    virtual bool allowZoom() const { return false; }
    virtual double zoomInRatio() const { return 1.3; }
    virtual double zoomOutRatio() const { return 0.7; }
    static constexpr double kMinimumZoom = 0.01;
    static constexpr double kMaximumZoom = 6400;
    // frame width / bounds width; 1 when either is not positive. Views whose zoom is not their bounds' (a
    // ruler's scale) override these three, and the interactions below follow them.
    virtual double zoomScale() const;
    // About the centre of the bounds.
    virtual void setZoomScale(double zoom);
    // `setZoomScale:lockPoint:`: the lock point (bounds coordinates) keeps its relative place in the view.
    void setZoomScale(double zoom, CGPoint lockPoint);
    void panTo(CGPoint origin);
    // `panByX:y:`: deltas in window points.
    virtual void panByX(double dx, double dy);
    CGRect boundsRectCenteredAt(CGRect rect, bool zoomed) const;
    void centerRect(CGRect rect, bool zoom) { setBounds(boundsRectCenteredAt(rect, zoom)); }

    // ---- Interactions --------------------------------------------------------------------------------------
    // Runs the rubber-band loop from the pointer's place and answers the selected rectangle in this view's
    // coordinates (the null rect without a window).
    CGRect boxSelect(NSEdgeInsets insets);
    // Where the rubber band is drawn.
    virtual View* containerViewForBoxSelectHighlight() { return this; }
    // Pans towards a pointer (view coordinates) near or beyond the visible edge, up to 20 window points.
    void autoPanWithPoint(CGPoint point, NSEdgeInsets insets);
    // Runs the zoom (Command or Option held) or pan loop after a mouse-down.
    void handleInteractiveZoom();

protected:
    // Called after the frame or the bounds changed (the default repaints).
    virtual void frameDidChange() { update(); }
    virtual void boundsDidChange() { update(); }
    // The interactive pan asks the view to recompute its cursor areas.
    virtual void invalidateCursorRects() {}

    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

    // Bounds coordinates to window coordinates, exactly (fractional frames included).
    QTransform toWindowTransform() const;

private:
    View* superView() const;
    // The bounds for `zoom` about `lockPoint` from `from` (steps 2 to 5 of setZoomScale), none when not a number.
    std::optional<CGRect> zoomedBounds(CGRect from, double zoom, CGPoint lockPoint, bool roundOrigin) const;
    // The frame's width or height in the widget's pixels.
    double pixelExtent(bool horizontal) const;
    friend CGPoint convertPointToWindow(const QWidget* view, CGPoint point);
    friend CGPoint convertPointFromWindow(const QWidget* view, CGPoint point);
    void placeWidget();
    void frameSizeChanged(CGSize oldSize);
    void placeSubviews();

    CGRect frame_{};
    CGRect bounds_{};
    bool placing_ = false;
};

// Window coordinates of a point in a widget (a View: its bounds coordinates) and back.
CGPoint convertPointToWindow(const QWidget* view, CGPoint point);
CGPoint convertPointFromWindow(const QWidget* view, CGPoint point);

}  // namespace fm
