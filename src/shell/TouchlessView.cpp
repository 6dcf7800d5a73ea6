/*
 * Keeps the overlay out of the mouse's way: it is transparent to mouse events until a visible
 * child widget exists, re-checked whenever a child is added, removed, shown or hidden. Children
 * get this view as their event filter so that their Show and Hide reach childrenChanged(). While
 * the view does take mouse events, event() resends the presses, moves and wheel turns on its own
 * area to target_, mapped into the target's coordinates.
 */
#include "shell/TouchlessView.h"

#include <QApplication>
#include <QChildEvent>
#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace fm {

TouchlessView::TouchlessView(QWidget* parent) : FMCanvasOverlayView(parent) {
    setFocusPolicy(Qt::NoFocus);
    // Transparent from the start, since there are no children yet; childrenChanged() turns this
    // off once a visible child appears.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

bool TouchlessView::passesThrough(QPoint point) const {
    // True only where no child widget lies under the point.
    QWidget* hit = childAt(point);
    return hit == nullptr;
}

void TouchlessView::childrenChanged() {
    bool anyVisible = false;
    for (QObject* child : children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Top-level children (windows) are skipped, as they do not sit in the view's area;
        // isVisibleTo(this) counts a shown child even while the view itself is hidden.
        if (widget && !widget->isWindow() && widget->isVisibleTo(this)) anyVisible = true;
    }
    setAttribute(Qt::WA_TransparentForMouseEvents, !anyVisible);
}

bool TouchlessView::eventFilter(QObject* watched, QEvent* event) {
    // Reached for children through the filter installed in event(); the event still goes on to the
    // base class.
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) childrenChanged();
    return FMCanvasOverlayView::eventFilter(watched, event);
}

bool TouchlessView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved: {
        auto* child = static_cast<QChildEvent*>(event)->child();
        if (child && child->isWidgetType()) {
            if (event->type() == QEvent::ChildAdded)
                child->installEventFilter(this);
            else
                child->removeEventFilter(this);
        }
        // A removed child is still among the children while this runs: look again once it is gone.
        QMetaObject::invokeMethod(
            this, [this] { childrenChanged(); }, Qt::QueuedConnection);
        // Covers an added child at once; the queued call above settles a removal.
        childrenChanged();
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
        // Only the view's own area gets here (children take their own events): hand it to the widget below.
        if (!target_) break;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPointF local = target_->mapFromGlobal(mouse->globalPosition());
        // The target's local point serves as both local and scene position; returning true keeps
        // the view from handling the event itself.
        QMouseEvent copy(mouse->type(), local, local, mouse->globalPosition(), mouse->button(), mouse->buttons(),
                         mouse->modifiers());
        QApplication::sendEvent(target_, &copy);
        return true;
    }
    case QEvent::Wheel: {
        if (!target_) break;
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPointF local = target_->mapFromGlobal(wheel->globalPosition());
        // Deltas, buttons, phase and inversion are carried over unchanged; only the position is
        // remapped.
        QWheelEvent copy(local, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                         wheel->modifiers(), wheel->phase(), wheel->inverted());
        QApplication::sendEvent(target_, &copy);
        return true;
    }
    default: break;
    }
    return FMCanvasOverlayView::event(event);
}

}  // namespace fm
