// The timeline's curve popover: opened on the selected bars' curve, its changes applied to every selected bar.
#include "model/FMAnimationCurve.h"
#include "timeline/AnimationView.h"
#include "timeline/CurveView.h"
#include "timeline/CurveViewController.h"

namespace fm {

void AnimationView::showCurvePopover(const UIEvent& event, const std::shared_ptr<FMAnimationInfo>& info) {
    closeCurvePopoverIfOpen();
    curvePopover_ = std::make_unique<Popover>();
    // Transient, except that a click in the timeline leaves the closing to mouseDown, which must know that
    // the popover was open.
    curvePopover_->setBehavior(PopoverBehavior::Semitransient);
    auto* controller = new CurveViewController();
    // The info first, the delegate after: handing the controller its info reports a change, and merely opening
    // the popover must neither register an undo step nor touch the bars.
    controller->setInfo(
        info ? info->copy()
             : FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(AnimationType::Default), 0, 0.3));
    controller->setDelegate(this);
    curvePopover_->setContentWidget(controller);
    const CGPoint at = convertPointFromView(event.locationInWindow, nullptr);
    const QPointF inWidget = boundsToWidgetTransform().map(QPointF(at.x, at.y));
    curvePopover_->showRelativeToRect(QRect(inWidget.toPoint(), QSize(4, 4)), this, RectEdge::MinY);
}

bool AnimationView::closeCurvePopoverIfOpen() {
    const bool shown = curvePopover_ && curvePopover_->isShown();
    if (curvePopover_) curvePopover_->close();
    curvePopover_.reset();
    return shown;
}

void AnimationView::curveViewChangedInfo(CurveView* sender) {
    if (sender && sender->info()) applyChangedInfo(*sender->info());
}

}  // namespace fm
