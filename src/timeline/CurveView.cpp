/*
 * Draws a private copy of an animation info in y-up view coordinates. A bezier curve is shown with
 * dashed lines to its two handles; a spring is shown as the polyline produced by
 * springGraphPoints. toView and fromView map the unit square onto graphRect_, and
 * viewPointFromWidget flips widget pixels into that space. mouseDown finds the nearer handle and
 * runs a tracking loop that moves the handle in the copy. Only once the mouse has been released is
 * the delegate told, and the delegate reads the result back through info().
 */
#include "timeline/CurveView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "editing/EditNotifications.h"
#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Palette.h"
#include "platform/ui/View.h"
#include "timeline/CurveViewDelegate.h"
#include "timeline/SpringGraph.h"

namespace fm {

namespace {

// Handles are grabbed within this distance (points).
constexpr double kHandleGrabDistance = 9;

}  // namespace

CurveView::CurveView(QWidget* parent) : QWidget(parent) {}

CurveView::~CurveView() = default;

// Copying keeps a drag from touching the caller's info until the delegate picks up the change.
void CurveView::setInfo(const std::shared_ptr<FMAnimationInfo>& info) {
    info_ = info ? info->copy() : nullptr;
    update();
}

void CurveView::setGraphRect(CGRect rect) {
    graphRect_ = rect;
    update();
}

// With graphRect at (12,12) and size 200×200, the point (0.5,1) maps to (112,212).
CGPoint CurveView::toView(CGPoint point) const {
    return {graphRect_.origin.x + point.x * graphRect_.size.width,
            graphRect_.origin.y + point.y * graphRect_.size.height};
}

// The inverse mapping: (112,212) maps back to (0.5,1) for the same rect.
CGPoint CurveView::fromView(CGPoint point) const {
    return {(point.x - graphRect_.origin.x) / graphRect_.size.width,
            (point.y - graphRect_.origin.y) / graphRect_.size.height};
}

// For a widget 224 pixels high, a widget y of 10 becomes a view y of 214.
CGPoint CurveView::viewPointFromWidget(QPointF point) const { return {point.x(), height() - point.y()}; }

QPointF CurveView::widgetPointFromView(CGPoint point) const { return {point.x, height() - point.y}; }

void CurveView::draw(QPainter& painter) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // View coordinates grow upwards.
    painter.translate(0, height());
    // After the translate and flip, every drawing call below works in view coordinates directly.
    painter.scale(1, -1);
    const QRectF graph(graphRect_.origin.x, graphRect_.origin.y, graphRect_.size.width, graphRect_.size.height);
    painter.fillRect(graph, whiteLevel(0.95));
    painter.setPen(QPen(whiteLevel(2.0 / 3.0), 1));
    painter.drawRect(graph);

    // Without an info or a curve, only the frame of the graph is drawn.
    const auto& curve = info_ ? info_->curve() : nullptr;
    if (curve && curve->type() == AnimationType::Spring) {
        painter.save();
        painter.setClipRect(graph);
        // The path starts at the view origin and joins the points returned for graphRect_; the
        // clip hides anything that falls outside the graph.
        QPainterPath path(QPointF(0, 0));
        for (CGPoint p : springGraphPoints(info_->springConstant(), info_->springFriction(), graphRect_))
            path.lineTo(p.x, p.y);
        QPen pen(Qt::black, 2);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.strokePath(path, pen);
        painter.restore();
    } else if (curve && curve->type() != AnimationType::NoAnimation) {
        // Indices 0 and 3 are the curve's end points and 1 and 2 are its handles.
        const CGPoint points[4] = {curve->controlPointAtIndex(0), curve->controlPointAtIndex(1),
                                   curve->controlPointAtIndex(2), curve->controlPointAtIndex(3)};
        auto at = [&](int i) {
            CGPoint v = toView(points[i]);
            return QPointF(v.x, v.y);
        };
        QPen dashed(whiteLevel(0.5), 2);
        dashed.setDashPattern({2.5, 2.5});  // 5 on, 5 off at a 2 pt width
        painter.setPen(dashed);
        // A dashed line joins each end point to the handle on its side.
        painter.drawLine(at(0), at(1));
        painter.drawLine(at(3), at(2));
        QPainterPath path(at(0));
        path.cubicTo(at(1), at(2), at(3));
        QPen pen(Qt::black, 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.strokePath(path, pen);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 255));
        // Dots are drawn only on the two draggable handles, 1 and 2.
        for (int i : {1, 2}) painter.drawEllipse(at(i), 3.0, 3.0);
    }
    painter.restore();
}

void CurveView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    draw(painter);
}

void CurveView::mousePressEvent(QMouseEvent* event) {
    // Buttons other than the left one go to the base class.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    mouseDown(viewPointFromWidget(event->position()));
}

bool CurveView::mouseDown(CGPoint location) {
    const auto& curve = info_ ? info_->curve() : nullptr;
    // Spring and NoAnimation curves have no handles to drag.
    if (!curve || curve->type() == AnimationType::NoAnimation || curve->type() == AnimationType::Spring) return false;
    const CGPoint one = toView(curve->controlPointAtIndex(1)), two = toView(curve->controlPointAtIndex(2));
    const double toOne = std::hypot(location.x - one.x, location.y - one.y);
    const double toTwo = std::hypot(location.x - two.x, location.y - two.y);
    // Example: a click 8 pt from handle 1 and 20 pt from handle 2 drags handle 1; if both are 9 pt
    // or more away, nothing is dragged.
    if (std::min(toOne, toTwo) >= kHandleGrabDistance) return false;
    // On a tie, handle 2 is chosen.
    const int index = toOne < toTwo ? 1 : 2;

    constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseUp) |
                                eventMaskFromType(UIEventType::LeftMouseDragged) |
                                eventMaskFromType(UIEventType::KeyDown) | eventMaskFromType(UIEventType::AppKitDefined);
    // Stops the build if these event masks stop combining to this value.
    static_assert(kMask == 0x2444);
    trackMouseDrag(
        kMask,
        [&](const UIEvent& event) {
            const CGPoint inWidget = convertPointFromWindow(this, event.locationInWindow);
            // The point is set unclamped, so a handle can be dragged outside the unit square.
            info_->curve()->setControlPoint(fromView(viewPointFromWidget({inWidget.x, inWidget.y})), index);
            update();
        },
        NSBeep);
    // The delegate hears of the change once, after the drag, rather than on every movement.
    if (delegate_) delegate_->curveViewChangedInfo(this);
    return true;
}

}  // namespace fm
