#pragma once
// The drivers panel: for the edit controller's current screen, every driver and every layer property that could
// drive one, on a horizontal input-value axis shared with the timeline's ruler functions. Creates drivers from
// the "Animation Curve" menu, adds and removes keyframes, scrubs input values and drags keyframes; every change
// goes through the edit controller. Flipped (y down), rows of 21 pt under a 21 pt title bar. Main thread only.
#include <QColor>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Observable.h"
#include "timeline/DriverOption.h"
#include "timeline/Ruler.h"
#include "timeline/Selection.h"

class QMenu;
class QPainter;

namespace fm {

class FMEditController;
class FMScreen;

// The title bar's and the header rows' background.
QColor headerColor();
// Draws `text` clipped to `rect` in `textColor`, its last 20 pt fading into `fadeColor` (the background).
void drawTextWithFadedTruncation(QPainter& painter, const QString& text, const QColor& fadeColor,
                                 const QColor& textColor, const QRectF& rect);

// Where a driver's keyframes are drawn: a keyframe closer than 2 / scale to the last placed input is drawn at
// that input and 2 pt higher (-2); the placed keyframe itself sits 2 pt lower (+2) when the next one is that close.
struct KeyframePlacement {
    double input = 0;
    int rowOffset = 0;
};
// For keyframes sorted by input.
std::vector<KeyframePlacement> placeKeyframes(const std::vector<FMKeyframePtr>& keyframes, double scale);
// The current input's label on a group header: two decimals above 15 points per unit, else the whole part.
QString driverValueLabel(double value, double scale);

class DriverView : public RulerView {
public:
    explicit DriverView(QWidget* parent = nullptr);
    ~DriverView() override;

    // Observes the editor's selection and current screen (the screen follows the current one).
    void setEditor(const std::shared_ptr<FMEditController>& editor);
    const std::shared_ptr<FMEditController>& editor() const { return editor_; }
    // Observes the screen's drivers.
    void setScreen(const std::shared_ptr<FMScreen>& screen);
    const std::shared_ptr<FMScreen>& screen() const { return screen_; }
    // The selected driver keyframes.
    Selection& selection() { return selection_; }

    // RulerView: points per input unit, clamped to [0.01, 50]; the offset of input 0 right of the left column;
    // the row count is the number of options.
    double timelineOffset() const override { return timelineOffset_; }
    void setTimelineOffset(double offset) override;
    double timelineScale() const override { return timelineScale_; }
    void setTimelineScale(double scale) override;
    int rowCount() const override;
    void setRowCount(int count) override { storedRowCount_ = count; }
    // The hand tool, the rubber band's auto-pan and zooming work on the value axis.
    using View::setZoomScale;
    double zoomScale() const override { return timelineScale(); }
    void setZoomScale(double zoom) override { setTimelineScale(zoom); }
    void panByX(double dx, double dy) override { panView(*this, dx, dy); }

    // The cached option list, rebuilt after an invalidation (then the vertical scroll is clamped).
    const std::vector<DriverOption>& drivers();
    void invalidateDriverChache();
    // The option list of the current screen: its drivers in order, then the inputs without a driver.
    std::vector<DriverOption> generateDriverOptions() const;
    // The output properties offered for a new driver, in menu order.
    static const std::vector<int64_t>& driverableProperties();
    // The properties the layer cannot take as a new driver's output.
    std::set<int64_t> undrivablePropertiesOfLayer(const FMLayerPtr& layer);

    // The option of the row at y (view coordinates), none above the first row or past the last. `outIsHeader`:
    // the group's header row or under the floating header; `outCreate`: the group's add row.
    std::optional<DriverOption> driverOptionAtY(long y, bool* outIsHeader, bool* outCreate);
    bool isOverTitle(double y) const { return y < kRowHeight; }
    CGRect timelineRect() const;

    // Input, in view coordinates. `modifiers` are the ModifierFlag masks of the event.
    void mouseDown(CGPoint point, unsigned modifiers);
    void mouseMoved(CGPoint point);
    void mouseExited();
    // The "Animation Curve" menu of the output properties for the pending input (disabled where the first
    // selected layer cannot take them); a child of the view.
    QMenu* makeCreateDriverMenu();
    // The pending input chosen on an add row.
    void setPendingInput(const FMLayerPtr& layer, int64_t property) {
        layerForDriver_ = layer, propertyForDriver_ = property;
    }
    // The create menu's action: drivers of `outputProperty` for every selected layer of the screen.
    void propertyChanged(int64_t outputProperty);
    void createDriverWithLayer(const FMLayerPtr& layer, int64_t property, int64_t outputProperty, int64_t index);
    // The scrub loop: sets the option's input from the mouse until mouse-up; one "Move Driver" step. Answers
    // whether the mouse was dragged.
    bool handleScrubForLink(const DriverOption& option, double valueOffset, std::function<void(double)> scrubbed = {});
    // Drags the selection with this keyframe; one "Move Keyframe" step. False for a keyframe without a driver.
    bool dragKeyframe(const FMKeyframePtr& keyframe);
    double snapValue(double value, const std::vector<FMLinkPtr>& links) const;
    // Selects the driver keyframes inside a rect swept on the value axis (view coordinates).
    void selectKeyframesInRect(CGRect rect, unsigned modifiers);

    // Paints the rows into a painter set up in view coordinates; the dirty rect in view coordinates. Answers
    // the bottom of the last row.
    double drawRect(QPainter& painter, CGRect dirtyRect);
    // The bounds' top after the scroll clamp for content ending at `contentBottom`.
    double clampedScrollTop(double contentBottom) const;

protected:
    // Shows the create menu at the pointer (it deletes itself when closed).
    virtual void popUpMenu(QMenu* menu);
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Observer;
    void observed(const std::string& keyPath);
    void screenAffected(const Notification& notification);
    double drawRows(QPainter& painter, CGRect visible);
    void drawHeaderForLayer(QPainter& painter, const FMLayerPtr& layer, int64_t property, double y);
    void drawRowForLink(QPainter& painter, const FMLinkPtr& link, double y, const QColor& rowColor);
    void drawLeftColumnWithName(QPainter& painter, const QString& name, const QString& property, double y,
                                const QColor& rowColor, bool selected);
    void drawKeyframeAddAtY(QPainter& painter, double y, bool add);
    void drawValueMarker(QPainter& painter, const DriverOption& option, double headerY, double endY, CGRect visible);
    QColor rowColor(bool flag) const;
    bool keyframeSelected(const FMKeyframePtr& keyframe) const;
    // Runs the drag loop after a mouse-down, `step` on each mouse x (view coordinates).
    bool trackScrub(const std::function<void(double)>& step);
    void scheduleScrollClamp(double contentBottom);

    std::shared_ptr<FMEditController> editor_;
    std::shared_ptr<FMScreen> screen_;
    Selection selection_;
    double timelineScale_ = 1.0;
    double timelineOffset_ = 10.0;
    int storedRowCount_ = 0;
    std::optional<std::vector<DriverOption>> drivers_;
    FMLayerPtr layerForDriver_;
    int64_t propertyForDriver_ = 0;
    std::shared_ptr<Observer> observer_;
    std::vector<NotificationCenter::Token> tokens_;
    bool clampPending_ = false;
};

}  // namespace fm
