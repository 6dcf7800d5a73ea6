#pragma once
// TouchlessView: the overlay above the canvas. It draws the canvas's overlays and lets every click through to
// the canvas below, except on its own child widgets (an in-place text field, say), which stay clickable: while
// it has no visible child it takes no mouse events at all; while it has some, the mouse events that land on
// the view itself are handed to the widget beneath it. It never takes the keyboard focus.
#include <QPointer>

#include "canvas/FMCanvasEditorView.h"

namespace fm {

class TouchlessView : public FMCanvasOverlayView {
public:
    explicit TouchlessView(QWidget* parent = nullptr);
    // The widget that gets the clicks landing on the view itself (the canvas).
    void setPassThroughTarget(QWidget* target) { target_ = target; }
    // Whether a click at the point (view coordinates) is the view's own, so that it falls through.
    bool passesThrough(QPoint point) const;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void childrenChanged();
    QPointer<QWidget> target_;
};

}  // namespace fm
