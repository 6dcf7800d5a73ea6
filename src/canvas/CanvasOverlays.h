#pragma once
// What the canvas draws above the prototype at screen resolution, in the overlay view: borders that follow a
// model layer (hover, current screen, selection with handles), screen titles and event arrows.
//
// Every overlay knows two views: the native view (the canvas, in whose zoomed and panned coordinates the model
// geometry is given) and the owning view (the overlay, whose pixels it draws in). Positions are converted from
// the one to the other, so overlays keep their size on screen at any zoom.
//
// Main thread only.
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "model/FMEvent.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Observable.h"
#include "platform/ui/PresentationLayer.h"
#include "platform/ui/View.h"

class QPainterPath;

namespace fm {

// Posted by a view after its bounds changed (object: the view).
inline constexpr const char* NSViewBoundsDidChangeNotification = "NSViewBoundsDidChangeNotification";

// Appends `arcToPoint(p1, p2, r)` (platform/graphics/ArcTo.h) to a path.
void appendArcToPoint(QPainterPath& path, CGPoint p1, CGPoint p2, double radius);

class ExtentsObserver;

class ExtentsListener {
public:
    virtual ~ExtentsListener() = default;
    virtual void geometryChangedInExtentsObserver(ExtentsObserver& observer) = 0;
};

// Follows one model layer's position, anchor point, parent, angle, size and scale (one all-keys registration on
// the layer, the other keys ignored: a selection of thousands of layers follows each of them).
class ExtentsObserver {
public:
    ExtentsObserver();
    ~ExtentsObserver();
    ExtentsObserver(const ExtentsObserver&) = delete;
    ExtentsObserver& operator=(const ExtentsObserver&) = delete;

    const FMLayerPtr& layer() const { return layer_; }
    // Tells the delegate at once.
    void setLayer(const FMLayerPtr& layer);
    ExtentsListener* delegate() const { return delegate_; }
    void setDelegate(ExtentsListener* delegate) { delegate_ = delegate; }
    void removeObservation();

private:
    FMLayerPtr layer_;
    ExtentsListener* delegate_ = nullptr;
    std::shared_ptr<KVOFunctionObserver> observer_;
};

// Converts a rectangle from the native view to the owning view (through the screen between windows); the zero
// rectangle without both views.
CGRect convertFromNativeView(CGRect rect, const View* nativeView, const QWidget* owningView);

// While one lives, convertFromNativeView between its two views (of one window) finds their places in the window
// once for all its rectangles: for a pass over every arrow or selection border. Neither view may move meanwhile.
// Main thread; scopes nest.
class NativeViewConversionScope {
public:
    NativeViewConversionScope(const View* nativeView, const QWidget* owningView);
    ~NativeViewConversionScope();
    NativeViewConversionScope(const NativeViewConversionScope&) = delete;
    NativeViewConversionScope& operator=(const NativeViewConversionScope&) = delete;

private:
    friend CGRect convertFromNativeView(CGRect, const View*, const QWidget*);
    const View* nativeView_;
    const QWidget* owningView_;
    std::optional<View::RectConversion> conversion_;
    NativeViewConversionScope* previous_;
};

// A selection border draws its gray frame and its eight handles itself, in one layer: a Select All over a large
// document makes one border per layer, and ten layers each would cost ten times the building and the painting.
class FMBorder : public PresentationLayer, public ExtentsListener {
public:
    static constexpr double kHandleSize = 6;

    // Without handles: the hover and current-screen borders; with: a selection border with eight handles.
    explicit FMBorder(bool withHandles);
    ~FMBorder() override;

    const FMLayerPtr& picture() const { return picture_; }
    void setPicture(const FMLayerPtr& picture);
    int outset() const { return outset_; }
    void setOutset(int outset);
    View* nativeView() const { return nativeView_; }
    // `followsBounds`: the border places itself again after each bounds change of the view (otherwise whoever
    // made it does: the canvas moves its selection borders itself, sparing each a registration).
    void setNativeView(View* view, bool followsBounds = true);
    QWidget* owningView() const { return owningView_; }
    void setOwningView(QWidget* view);
    void updateLocation();
    bool hasHandles() const { return withHandles_; }
    // Where the handles' top-left corners are, in the border's coordinates: the corners and the midpoints of the
    // edges, column by column (left, middle, right), top to bottom in each.
    const std::array<CGPoint, 8>& handleOrigins() const { return handleOrigins_; }
    CGRect convertFromNative(CGRect rect) const { return convertFromNativeView(rect, nativeView_, owningView_); }
    void geometryChangedInExtentsObserver(ExtentsObserver&) override { updateLocation(); }

protected:
    void drawInContext(QPainter& painter) const override;
    bool hasDrawing() const override { return withHandles_; }
    CGRect ownPaintedRect() const override;

private:
    // The frame and handles as their own layers would draw them: each under its own transform, antialiased.
    void drawHandlesStroked(QPainter& painter) const;
    // The same pixels as whole-pixel fills, where the device transform only moves by whole pixels.
    void drawHandlesFilled(QPainter& painter) const;

    bool withHandles_ = false;
    std::array<CGPoint, 8> handleOrigins_{};
    ExtentsObserver extentsObserver_;
    int outset_ = 0;
    FMLayerPtr picture_;
    QPointer<View> nativeView_;
    QPointer<QWidget> owningView_;
    NotificationCenter::Token boundsToken_ = 0;
};

class FMCanvasEditorView;

// The title above a screen.
class ArtboardName : public TextLayer {
public:
    ArtboardName();
    ~ArtboardName() override;
    const FMScreenPtr& artboard() const { return artboard_; }
    void setArtboard(const FMScreenPtr& screen);
    FMCanvasEditorView* editView() const { return editView_; }
    void setEditView(FMCanvasEditorView* view) { editView_ = view; }
    void updatePositioning();
    void updateName();

private:
    FMScreenPtr artboard_;
    FMCanvasEditorView* editView_ = nullptr;
    std::shared_ptr<KVOFunctionObserver> observer_;
};

// One event, drawn as an arrow above the screens from its source screen to its destination.
class FMArrow : public ShapeLayer {
public:
    explicit FMArrow(const FMEventPtr& event);
    ~FMArrow() override;

    const FMEventPtr& event() const { return event_; }
    void setEvent(const FMEventPtr& event);
    int64_t mode() const { return mode_; }
    void setMode(int64_t mode);
    int64_t arrowLevel() const { return arrowLevel_; }
    void setArrowLevel(int64_t level) { arrowLevel_ = level; }
    View* nativeView() const { return nativeView_; }
    void setNativeView(View* view) { nativeView_ = view; }
    QWidget* owningView() const { return owningView_; }
    void setOwningView(QWidget* view) { owningView_ = view; }

    void updatePath();
    // What updatePath would draw reaches no further than this, in the owning view (null without a line).
    CGRect reach() const;
    // A point in the owning view.
    bool isUnderPoint(CGPoint point) const;
    // The band above the screens that isUnderPoint tests, in the owning view (null without a source screen).
    CGRect hitRect() const;
    // A point in the arrow's coordinates (the overlay layer's): 0 none, 1 the source box, 2 the destination box.
    int messageTypeAtPoint(CGPoint point) const;
    CGRect sourceMessageRectInOverlay() const;
    CGRect destMessageRectInOverlay() const;
    CGRect convertFromNative(CGRect rect) const { return convertFromNativeView(rect, nativeView_, owningView_); }
    void clearSizeCache();

    // For tests.
    const std::shared_ptr<TextLayer>& sourceNameText() const { return sourceNameText_; }
    const std::shared_ptr<TextLayer>& sourceMessageText() const { return sourceMessageText_; }
    const std::shared_ptr<TextLayer>& destNameText() const { return destNameText_; }
    const std::shared_ptr<TextLayer>& destMessageText() const { return destMessageText_; }
    const std::shared_ptr<PresentationLayer>& sourceBox() const { return sourceBox_; }
    const std::shared_ptr<PresentationLayer>& destBox() const { return destBox_; }

    // Width of a text in Helvetica 12, rounded up (0 for none).
    static int widthForString(const std::optional<std::string>& text);

private:
    // The line in the owning view: whether it is open (dashed, to the source screen's right edge), its heights at
    // the start and end, its direction (1 rightwards, -1 leftwards) and its start and end x.
    struct Line {
        bool open = false;
        double yS = 0, yE = 0, dir = 1, x0 = 0, x1 = 0;
    };
    std::optional<Line> line() const;
    void stopObserving();
    FMScreenPtr destinationScreen() const;

    std::shared_ptr<TextLayer> sourceNameText_, destNameText_, sourceMessageText_, destMessageText_;
    std::shared_ptr<PresentationLayer> sourceBox_, destBox_;
    int sourceNameWidth_ = 0, sourceMessageWidth_ = 0, destNameWidth_ = 0, destMessageWidth_ = 0;
    FMScreenPtr sourceArtboard_, destinationArtboard_;
    FMEventPtr event_;
    QPointer<View> nativeView_;
    QPointer<QWidget> owningView_;
    int64_t arrowLevel_ = 0;
    int64_t mode_ = 0;
    std::shared_ptr<KVOFunctionObserver> observer_;
};

}  // namespace fm
