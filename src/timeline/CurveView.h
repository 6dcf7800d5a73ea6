#pragma once
// The curve popover's graph: the easing curve of an animation with its two draggable control-point handles, or,
// for a spring, the spring's response over 3 s. Coordinates are y-up (the origin at the bottom-left corner);
// the unit square of the curve maps onto `graphRect`. Main thread only.
#include <QWidget>

#include <memory>

#include "platform/graphics/Geometry.h"

class QPainter;

namespace fm {

class CurveViewDelegate;
class FMAnimationInfo;

class CurveView : public QWidget {
public:
    explicit CurveView(QWidget* parent = nullptr);
    ~CurveView() override;

    // Keeps a copy of the info (none stays none) and repaints.
    void setInfo(const std::shared_ptr<FMAnimationInfo>& info);
    const std::shared_ptr<FMAnimationInfo>& info() const { return info_; }
    // Not owned; told when a handle drag ends.
    void setDelegate(CurveViewDelegate* delegate) { delegate_ = delegate; }
    CurveViewDelegate* delegate() const { return delegate_; }
    CGRect graphRect() const { return graphRect_; }
    void setGraphRect(CGRect rect);

    // A point of the unit square in view coordinates, and back (unclamped).
    CGPoint toView(CGPoint point) const;
    CGPoint fromView(CGPoint point) const;
    // Widget pixels (y down) to view coordinates (y up), and back.
    CGPoint viewPointFromWidget(QPointF point) const;
    QPointF widgetPointFromView(CGPoint point) const;

    // Paints the graph into a painter set up in widget pixels.
    void draw(QPainter& painter) const;
    // A click at a point in view coordinates: drags the nearer handle (within 9 pt) until the mouse goes up,
    // taking events from the tracking queue. Answers whether a handle was dragged.
    bool mouseDown(CGPoint location);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<FMAnimationInfo> info_;
    CurveViewDelegate* delegate_ = nullptr;
    CGRect graphRect_{};
};

}  // namespace fm
