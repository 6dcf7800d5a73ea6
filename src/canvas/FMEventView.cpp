/*
 * Gives the canvas's event button its behaviour. A click builds a new OutletVC picker from the
 * editor's selection and shows it in a transient popover. This view is the picker's delegate and
 * passes the chosen event type to the canvas, which runs the drag. The popover's willShow and
 * didClose hooks repaint the button, and paintEvent draws nothing while the popover is open. Both
 * hooks capture this, so they are cleared before any popover is closed or replaced.
 */
#include "canvas/FMEventView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "canvas/FMCanvasEditorView.h"
#include "platform/dispatch/Dispatch.h"

namespace fm {

FMEventView::FMEventView(QWidget* parent) : QWidget(parent) {
    // paintEvent insets by one pixel, so the disc is 17 across.
    resize(19, 19);
    setCursor(Qt::ArrowCursor);
}

FMEventView::~FMEventView() {
    // The hooks capture this; clearing them first keeps close() from calling update() on a widget
    // being destroyed.
    if (popover_) {
        popover_->willShow = nullptr;
        popover_->didClose = nullptr;
        popover_->close();
    }
}

OutletVC* FMEventView::picker() const {
    return popover_ ? dynamic_cast<OutletVC*>(popover_->contentWidget()) : nullptr;
}

void FMEventView::showPopup() {
    auto* controller = new OutletVC();
    // The second argument is true only when the editor's component stack is not empty; without an
    // editor the picker gets no selection.
    if (editor_) controller->setSelection(editor_->selection(), !editor_->componentStack().empty());
    controller->setDelegate(this);
    if (popover_) {
        popover_->willShow = nullptr;
        popover_->didClose = nullptr;
        popover_->close();
        // A row of the old picker may be handling the click that led here: the old popover (and its rows) goes
        // once the event is over.
        Popover* old = popover_.release();
        mainQueue().async([old] { delete old; });
    }
    popover_ = std::make_unique<Popover>();
    // Each repaint lets paintEvent hide or redraw the disc to match the popover.
    popover_->willShow = [this] { update(); };
    popover_->didClose = [this] { update(); };
    popover_->setBehavior(PopoverBehavior::Transient);
    popover_->setContentWidget(controller);
    popover_->setContentSize(controller->size());
    // The anchor rect is shifted left by half the width before the popover is placed on its max-X
    // edge.
    popover_->showRelativeToRect(rect().translated(-width() / 2, 0), this, RectEdge::MaxX);
}

void FMEventView::closePopover() {
    if (popover_) popover_->close();
}

void FMEventView::setVisible(bool visible) {
    // Closing first keeps a popover from staying open for a hidden button.
    closePopover();
    QWidget::setVisible(visible);
}

void FMEventView::startConnectionSelectionWithEventType(int64_t type, const std::optional<std::string>& triggerMessage,
                                                        const FMLayerList& sourceLayers) {
    // canvas_ is a QPointer, so once the canvas is deleted this call is skipped.
    if (canvas_) canvas_->handleDragWithType(type, triggerMessage, sourceLayers);
}

void FMEventView::mousePressEvent(QMouseEvent* event) {
    // Accepting keeps the press from reaching the parent canvas.
    event->accept();
    showPopup();
}

void FMEventView::paintEvent(QPaintEvent*) {
    if (popoverShown()) return;
    // The "Action" image: a blue disc with a white arrow pointing right.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(connectorBlue());
    painter.drawEllipse(r);
    QPainterPath arrow;
    const QPointF c = r.center();
    arrow.moveTo(c + QPointF(-4, 0));
    arrow.lineTo(c + QPointF(3, 0));
    arrow.moveTo(c + QPointF(0, -3));
    arrow.lineTo(c + QPointF(3, 0));
    arrow.lineTo(c + QPointF(0, 3));
    painter.strokePath(arrow, QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

}  // namespace fm
