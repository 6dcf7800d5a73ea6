#pragma once
// The timeline under the canvas: the animation of one event as rows, one for every property of every layer that
// changes (or could be made to animate) between the source artboard and the destination screen, each with a bar
// from the property's delay to its end and keyframes at both ends; then rows for layers that agree on everything
// and for layers without a counterpart; or, with nothing to animate, one line of advice.
//
// Coordinates are flipped (y down) and the view never zooms: its bounds have the frame's size, and scrolling
// moves the bounds origin's y. The ruler header covers the top 21 points of the visible area; rows start at
// content y 21. The horizontal axis is the ruler's (timelineOffset, timelineScale).
//
// Mouse: a click selects keyframes or a bar, a drag moves the selected keyframes (snapping to the others) as one
// "Move Keyframe" step, a click on a selected bar opens the curve popover, the left column selects layers and
// toggles frozen properties, hovering scrubs the preview along the event. Main thread only.
#include <QImage>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "editing/FMEditController.h"
#include "model/FMAnimationInfo.h"
#include "model/FMEvent.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Popover.h"
#include "timeline/CurveViewDelegate.h"
#include "timeline/HoverPreview.h"
#include "timeline/PreviewControl.h"
#include "timeline/PropertyCache.h"
#include "timeline/Ruler.h"
#include "timeline/Selection.h"

class QPainter;
class QWidget;

namespace fm {

class KVOFunctionObserver;

// "com.tarnwick.fablemark.animationEdited": object the edit controller, user info "event".
inline constexpr const char* FMAnimationEditedNotification = "com.tarnwick.fablemark.animationEdited";

// Text drawing attributes: alignment (0 left, 1 right, 2 centre) with middle truncation, and a colour.
struct TextAttributes {
    int alignment = 0;
    QColor foreground;
};
// The attributes with the label colour.
TextAttributes dictionaryWithAlign(int alignment);
// Draws one line of text in the rect with the attributes, truncated in the middle when it does not fit. The
// text's top is the rect's top.
void drawTextInRect(QPainter& painter, const QString& text, const QRectF& rect, const TextAttributes& attributes);
// The timeline's images ("Keyframe", "SelectedKeyframe", "FreezeOn", "FreezeOff", "DriverIconSmall") at
// their natural size; a null image for other names.
const QImage& timelineImage(const std::string& name);

class AnimationView : public RulerView, public CurveViewDelegate {
public:
    explicit AnimationView(QWidget* parent = nullptr);
    ~AnimationView() override;

    // ---- Properties ----------------------------------------------------------------------------------------
    const FMEventPtr& event() const { return event_; }
    void setEvent(const FMEventPtr& event);
    const FMEditControllerPtr& editor() const { return editor_; }
    void setEditor(const FMEditControllerPtr& editor);
    // Not owned; the owner outlives the view or clears it.
    PreviewControl* preview() const { return hover_.preview(); }
    void setPreview(PreviewControl* preview) { hover_.setPreview(preview); }

    // RulerView. The scale is kept within 1 ... 600 points a second, the offset at most 45 points.
    double timelineOffset() const override { return timelineOffset_; }
    void setTimelineOffset(double offset) override;
    double timelineScale() const override { return timelineScale_; }
    void setTimelineScale(double scale) override;
    int rowCount() const override { return rowCount_; }
    void setRowCount(int count) override { rowCount_ = count; }
    // The interactive zoom and pan (Space held) work on the ruler.
    void setZoomScale(double scale) override { setTimelineScale(scale); }
    double zoomScale() const override { return timelineScale(); }
    void panByX(double dx, double dy) override { panView(*this, dx, dy); }

    // ---- Rows ----------------------------------------------------------------------------------------------
    // Built on first use after an invalidation.
    const PropertyCache& propertyCache();
    void invalidatePropertyCache();
    // The bar's width in points: 0.3 s for a spring, else the visible duration.
    double widthForKeyframe(const FMAnimationInfo& info) const;
    AnimationKeyframeContainer& selectedKeyframes() { return selectedKeyframes_; }

    // ---- Drawing -------------------------------------------------------------------------------------------
    // Draws into a painter set up in bounds coordinates.
    void drawRect(QPainter& painter, const CGRect& dirtyRect);
    void drawHeader(QPainter& painter);
    // Target of the delayed redraw that keeps the advice current.
    void schedualedDraw() { update(); }

    // ---- Lookups -------------------------------------------------------------------------------------------
    // The row at content y: its layer, property (0 for identical and unmatched layers) and source layer.
    // Does nothing without the layer and property outputs.
    void probeY(int y, FMLayerPtr* layer, int64_t* property, FMLayerPtr* sourceLayer);
    void probeY(int y, FMLayerPtr* layer, int64_t* property) { probeY(y, layer, property, nullptr); }
    // The keyframe or bar under the point in the row of (layer, property).
    std::unique_ptr<AnimationKeyframeContainer> keyframeAtPoint(CGPoint point, const FMLayerPtr& layer,
                                                                int64_t property);
    std::unique_ptr<AnimationKeyframeContainer> keyframesInRect(CGRect rect);
    // Adds to (Shift or Command held) or replaces the selected keyframes; answers whether they changed.
    bool addKeyframes(const AnimationKeyframeContainer& keyframes);

    // ---- Snapping and dragging -----------------------------------------------------------------------------
    std::vector<double> snappableKeyframeTimes();
    double snapTimeForTime(double t, const std::vector<double>& times) const;
    // Runs the drag loop from the mouse-down at x; answers whether anything moved.
    bool dragKeyframeAtX(double x);

    // ---- Curve popover -------------------------------------------------------------------------------------
    void showCurvePopover(const UIEvent& event, const std::shared_ptr<FMAnimationInfo>& info);
    bool closeCurvePopoverIfOpen();
    Popover* curvePopover() const { return curvePopover_.get(); }
    // CurveViewDelegate
    void curveViewChangedInfo(CurveView* sender) override;
    // The work of curveViewChangedInfo on the changed info: undo, apply to the selected bars, coalesced notice.
    void applyChangedInfo(const FMAnimationInfo& info);

    // ---- Events --------------------------------------------------------------------------------------------
    void mouseDown(const UIEvent& event);
    void mouseMoved(const UIEvent& event);
    void mouseExited();
    void scrollWheel(const UIEvent& event);
    void magnifyWithEvent(const UIEvent& event);

    // ---- Hover preview -------------------------------------------------------------------------------------
    double previewTime() const { return hover_.previewTime(); }
    void stopPreviewing();
    void updatePreviewTimePosition();
    // The red time marker (a child widget in the view's pixels).
    QWidget* previewTimeLayer() const { return previewTimeLayer_; }

    void postAnimationEditedNotification();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void boundsDidChange() override;

private:
    UIEvent eventFromQt(QEvent* event) const;
    void animationChanged(const Notification& notification);
    void observeScreensOfEvent();
    void stopObservingScreens();
    bool layerSelected(const FMLayerPtr& layer) const;
    QColor rowColor(double y) const;
    void drawPropertyRows(QPainter& painter, double& y);
    void drawBar(QPainter& painter, const FMLayerPtr& layer, int64_t property, double y);
    void drawLayerRows(QPainter& painter, double& y);
    void drawAdvice(QPainter& painter, const QString& advice);
    QString adviceForCurrentState() const;

    FMEventPtr event_;
    FMEditControllerPtr editor_;
    std::shared_ptr<KVOFunctionObserver> selectionObserver_;
    double timelineOffset_ = 45;
    double timelineScale_ = 400;
    int rowCount_ = 0;

    std::unique_ptr<PropertyCache> propertyCache_;
    AnimationKeyframeContainer selectedKeyframes_;
    std::unique_ptr<Popover> curvePopover_;
    SelectionItemPtr keyframeBeingDragged_;  // the representative item of a running drag
    HoverPreview hover_;
    QWidget* previewTimeLayer_ = nullptr;

    NotificationCenter::Token animationChangedToken_ = 0;
    NotificationCenter::Token optionalsChangedToken_ = 0;
    std::vector<NotificationCenter::Token> screenTokens_;
};

}  // namespace fm
