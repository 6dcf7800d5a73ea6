/*
 * Draws the overlays above the canvas: selection borders with their handles, artboard name labels
 * and event arrows, and maps rectangles from the native canvas view into the widget that holds the
 * overlays. ExtentsObserver watches one layer and tells its delegate when a key that moves or
 * resizes it changes; FMBorder uses one to follow its picture and recomputes its frame and handle
 * places in updateLocation. ArtboardName follows a screen's position, size and name. FMArrow
 * observes its event and the event's screens, works out the line in line(), rebuilds its path and
 * lays out four labels with their boxes in updatePath, and answers hit tests from the same
 * geometry. NativeViewConversionScope lets a run of conversions between the same two views reuse
 * one precomputed conversion.
 */
#include "canvas/CanvasOverlays.h"

#include <QPainterPath>
#include <QPainterPathStroker>
#include <QWidget>

#include <cmath>

#include "canvas/CanvasColours.h"
#include "canvas/FMCanvasEditorView.h"
#include "platform/graphics/ArcTo.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/Helpers.h"

namespace fm {

namespace {

// Used to drop an update when a conversion gives NaN or infinity.
bool finiteRect(const CGRect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

QPointF qp(CGPoint p) { return {p.x, p.y}; }

// A sub-path drawn in local coordinates, placed with a transform.
QPainterPath placed(const QPainterPath& local, double tx, double ty, double sx, double sy) {
    QTransform t;
    t.translate(tx, ty);
    t.scale(sx, sy);
    return t.map(local);
}

}  // namespace

// Rounds the corner at p1 between the current point, p1 and p2: a straight line to where the arc
// meets the first tangent, then the arc as cubic Béziers taken three points at a time. An invalid
// arc adds nothing, not even the line.
void appendArcToPoint(QPainterPath& path, CGPoint p1, CGPoint p2, double radius) {
    const QPointF current = path.currentPosition();
    const TangentArc arc = arcToPoint({current.x(), current.y()}, p1, p2, radius);
    if (!arc.valid) return;
    path.lineTo(qp(arc.lineTo));
    const auto pieces = tangentArcBeziers(arc);
    for (size_t i = 0; i + 2 < pieces.size(); i += 3) path.cubicTo(qp(pieces[i]), qp(pieces[i + 1]), qp(pieces[i + 2]));
}

// ---- ExtentsObserver ---------------------------------------------------------------------------------------------

namespace {
// The six keys whose change can move, rotate or resize a layer in the world.
bool isExtentsKey(const std::string& key) {
    for (const char* k : {"position", "anchorPoint", "superPicture", "angle", "size", "scale"})
        if (key == k) return true;
    return false;
}
}  // namespace

ExtentsObserver::ExtentsObserver() {
    // The observer hears every key of the layer; only the extents keys reach the delegate.
    observer_ = KVOFunctionObserver::make([this](const std::string& key, Observable*, const KVOChange&, void*) {
        if (delegate_ && isExtentsKey(key)) delegate_->geometryChangedInExtentsObserver(*this);
    });
}

ExtentsObserver::~ExtentsObserver() { removeObservation(); }

void ExtentsObserver::removeObservation() {
    if (layer_) layer_->removeObserverForAllKeys(observer_.get());
}

// Setting the layer already held does nothing and tells no one; any other layer, null included,
// ends the old observation and tells the delegate once.
void ExtentsObserver::setLayer(const FMLayerPtr& layer) {
    if (layer == layer_) return;
    removeObservation();
    layer_ = layer;
    if (layer_) layer_->addObserverForAllKeys(observer_);
    if (delegate_) delegate_->geometryChangedInExtentsObserver(*this);
}

// ---- Conversions -------------------------------------------------------------------------------------------------

namespace {
// The innermost live scope; each scope keeps the one before it and restores it when destroyed, so
// scopes must end in the reverse order of their creation.
NativeViewConversionScope* currentConversionScope = nullptr;
}  // namespace

NativeViewConversionScope::NativeViewConversionScope(const View* nativeView, const QWidget* owningView)
    : nativeView_(nativeView), owningView_(owningView), previous_(currentConversionScope) {
    // The conversion is precomputed only when both views share a window; otherwise
    // convertFromNativeView takes its general path.
    if (nativeView && owningView && nativeView->window() == owningView->window())
        conversion_.emplace(*nativeView, owningView);
    currentConversionScope = this;
}

NativeViewConversionScope::~NativeViewConversionScope() { currentConversionScope = previous_; }

// Returns a zero rect when either view is null, and uses the cached conversion only when the
// innermost scope was made for exactly these two views.
CGRect convertFromNativeView(CGRect rect, const View* nativeView, const QWidget* owningView) {
    if (!owningView || !nativeView) return CGRectZero;
    if (const auto* scope = currentConversionScope;
        scope && scope->conversion_ && scope->nativeView_ == nativeView && scope->owningView_ == owningView)
        return (*scope->conversion_)(rect);
    if (nativeView->window() == owningView->window()) return nativeView->convertRectToView(rect, owningView);
    // Native view to its window, to the screen, to the owning view's window, to the owning view.
    const CGRect inWindow = nativeView->convertRectToView(rect, nullptr);
    const QPoint origin = nativeView->window()->mapToGlobal(QPoint(0, 0));
    const QPoint target = owningView->mapFromGlobal(origin);
    return CGRectOffset(inWindow, target.x(), target.y());
}

// ---- FMBorder ----------------------------------------------------------------------------------------------------

FMBorder::FMBorder(bool withHandles) : withHandles_(withHandles) {
    // The top-left anchor makes setPosition place the border's top-left corner.
    setAnchorPoint({0, 0});
    if (!withHandles) {
        setBorderColor(QColor::fromHsvF(0.541, 1, 1, 1));
        setBorderWidth(2);
    }
    // Cleared again in the destructor so no change reported while the border is torn down reaches
    // it.
    extentsObserver_.setDelegate(this);
}

FMBorder::~FMBorder() {
    extentsObserver_.setDelegate(nullptr);
    if (boundsToken_) NotificationCenter::defaultCenter().removeObserver(boundsToken_);
}

void FMBorder::setPicture(const FMLayerPtr& picture) {
    picture_ = picture;
    extentsObserver_.setLayer(picture);
    // A border without a picture stays hidden.
    setHidden(!picture);
}

void FMBorder::setOutset(int outset) {
    outset_ = outset;
    updateLocation();
}

void FMBorder::setNativeView(View* view, bool followsBounds) {
    if (boundsToken_) NotificationCenter::defaultCenter().removeObserver(boundsToken_);
    boundsToken_ = 0;
    nativeView_ = view;
    // With followsBounds the border places itself again each time the native view's bounds change.
    if (view && followsBounds)
        boundsToken_ = NotificationCenter::defaultCenter().addObserver(
            NSViewBoundsDidChangeNotification, view, [this](const Notification&) { updateLocation(); });
}

void FMBorder::setOwningView(QWidget* view) {
    owningView_ = view;
    updateLocation();
}

// Does nothing until the picture, the owning view and the native view are all set.
void FMBorder::updateLocation() {
    if (!picture_ || !owningView_ || !nativeView_) return;
    const double s = picture_->scaleInWorld();
    // The picture's normalized corner {0, 0} in world coordinates, and its world size as absolute
    // values so a flipped picture still gives a positive size.
    const CGPoint p = picture_->convertNormalizedPosition({0, 0}, nullptr);
    const CGSize size{std::fabs(picture_->width() * s), std::fabs(picture_->height() * s)};
    CGRect r = CGRectIntegral(convertFromNative({p, size}));
    // The outset grows every side. Example: outset 3 turns a 100 × 50 rect into 106 × 56, starting
    // 3 points up and left.
    r = CGRectInset(r, -outset_, -outset_);
    if (!finiteRect(r)) return;
    setPosition(r.origin);
    setBounds({{0, 0}, r.size});
    // With a negative width or height the corner {0, 0} lies on the far side, so the anchor moves
    // to that side to keep the frame over the picture.
    setAnchorPoint({picture_->width() < 0 ? 1.0 : 0.0, picture_->height() < 0 ? 1.0 : 0.0});
    setTransform(CGAffineTransformMakeRotation(picture_->angleInWorld() * kFloatPi / 180));
    if (!withHandles_) return;
    const double w = r.size.width, h = r.size.height;
    // Eight handles on a 3 × 3 grid of corners and edge midpoints, the centre skipped, each
    // centred on its point and floored to whole points. Example: for w = 100, i = 2 gives
    // floor(100 − kHandleSize / 2).
    std::array<CGPoint, 8> origins;
    size_t index = 0;
    for (int i = 0; i <= 2; ++i)
        for (int j = 0; j <= 2; ++j)
            if (i != 1 || j != 1)
                origins[index++] = {std::floor(w * i / 2 - kHandleSize / 2), std::floor(h * j / 2 - kHandleSize / 2)};
    // geometryChanged is called only when a handle moved; the frame itself is updated through
    // setPosition and setBounds above.
    if (origins == handleOrigins_) return;
    handleOrigins_ = origins;
    geometryChanged();
}

// Handles stick out past the bounds by half a handle, so the painted rect takes in every handle
// square.
CGRect FMBorder::ownPaintedRect() const {
    CGRect rect = PresentationLayer::ownPaintedRect();
    if (!withHandles_) return rect;
    for (const CGPoint& origin : handleOrigins_) rect = CGRectUnion(rect, {origin, {kHandleSize, kHandleSize}});
    return rect;
}

namespace {

// The translation of a layer placed at `origin` (anchor point at its top left, untransformed) in a superlayer whose
// world transform is `outer`: the sums the layer tree makes for such a layer.
QTransform placedAt(const QTransform& outer, CGPoint origin) {
    // Keeps outer's linear part and moves its translation by origin mapped through it, as an
    // untransformed sublayer at that origin would be placed.
    return QTransform(outer.m11(), outer.m12(), outer.m21(), outer.m22(),
                      origin.x * outer.m11() + origin.y * outer.m21() + outer.dx(),
                      origin.x * outer.m12() + origin.y * outer.m22() + outer.dy());
}

// Also keeps the value small enough for the int casts in drawHandlesFilled.
bool wholePixels(double v) { return std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e7; }

// A 1-point frame of that size drawn inside it, as a layer's border is; nothing where the box is narrower than the
// line.
void strokeFrame(QPainter& painter, const QColor& colour, CGSize size) {
    QPen pen(colour, 1);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Inset by half a point so the 1-point line lies wholly inside the box; a box under 1 point
    // wide or tall yields a null rect and draws nothing.
    const CGRect inner = CGRectInset(CGRectStandardize({{0, 0}, size}), 0.5, 0.5);
    if (CGRectIsNull(inner)) return;
    painter.drawRect(QRectF(inner.origin.x, inner.origin.y, inner.size.width, inner.size.height).normalized());
}

// A selection handle: a white square with a black frame.
void strokeHandle(QPainter& painter) {
    const double side = FMBorder::kHandleSize;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Qt::white));
    painter.drawRect(QRectF(0, 0, side, side));
    strokeFrame(painter, Qt::black, {side, side});
}

// A handle as the antialiased strokes draw it at a whole-pixel place: a white square with a black edge whose
// corners the stroke covers in part. Null when what the strokes draw is not opaque inside the square and clear
// outside it (then handles are stroked where they are).
const QImage& handleStamp() {
    // Built once: the handle is drawn antialiased into an image with a 2-pixel margin, and each
    // pixel is checked for full alpha inside the square and none in the margin; any other pixel
    // leaves the stamp null for good. The copy drops the margin.
    static const QImage stamp = [] {
        const int side = static_cast<int>(FMBorder::kHandleSize), margin = 2;
        QImage image(side + 2 * margin, side + 2 * margin, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(margin, margin);
            strokeHandle(painter);
        }
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const bool inside = x >= margin && x < margin + side && y >= margin && y < margin + side;
                if (qAlpha(image.pixel(x, y)) != (inside ? 255 : 0)) return QImage();
            }
        return image.copy(margin, margin, side, side);
    }();
    return stamp;
}

}  // namespace

// Only a border with handles paints anything here; a plain one shows the layer's own border.
void FMBorder::drawInContext(QPainter& painter) const {
    if (!withHandles_) return;
    const QTransform device = painter.deviceTransform();
    const CGSize size = bounds().size;
    // The filled path needs a whole-pixel translation only, full opacity, antialiasing,
    // SourceOver, a whole box at least 2 × 2 and a usable stamp.
    const bool filled = device.type() <= QTransform::TxTranslate && wholePixels(device.dx()) &&
                        wholePixels(device.dy()) && painter.opacity() >= 1 &&
                        painter.testRenderHint(QPainter::Antialiasing) &&
                        painter.compositionMode() == QPainter::CompositionMode_SourceOver && size.width >= 2 &&
                        size.height >= 2 && wholePixels(size.width) && wholePixels(size.height) &&
                        !handleStamp().isNull();
    if (filled)
        drawHandlesFilled(painter);
    else
        drawHandlesStroked(painter);
}

// The world transform is moved to each handle's origin in turn and restored once all are drawn.
void FMBorder::drawHandlesStroked(QPainter& painter) const {
    const QTransform world = painter.worldTransform();
    strokeFrame(painter, Qt::gray, bounds().size);
    for (const CGPoint& origin : handleOrigins_) {
        painter.setWorldTransform(placedAt(world, origin));
        strokeHandle(painter);
    }
    painter.setWorldTransform(world);
}

void FMBorder::drawHandlesFilled(QPainter& painter) const {
    // The frame's edges are whole pixels, and its corners lie under the handles.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int w = static_cast<int>(bounds().size.width), h = static_cast<int>(bounds().size.height);
    const QColor gray(Qt::gray);
    // Top and bottom rows span the full width; the side columns cover only rows 1 to h − 2, so no
    // pixel is filled twice. Example: h = 6 gives rows 0 and 5 and sides over rows 1 to 4.
    painter.fillRect(QRect(0, 0, w, 1), gray);
    painter.fillRect(QRect(0, h - 1, w, 1), gray);
    painter.fillRect(QRect(0, 1, 1, h - 2), gray);
    painter.fillRect(QRect(w - 1, 1, 1, h - 2), gray);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QImage& stamp = handleStamp();
    for (const CGPoint& origin : handleOrigins_)
        painter.drawImage(QPoint(static_cast<int>(origin.x), static_cast<int>(origin.y)), stamp);
}

// ---- ArtboardName ------------------------------------------------------------------------------------------------

ArtboardName::ArtboardName() {
    setFontSize(12);
    setForegroundColor(namedColour("labelColor", nullptr));
    // The bottom-left anchor puts the label's bottom at the artboard's top-left corner, just above
    // the artboard.
    setAnchorPoint({0, 1});
    setTruncationMode(Truncation::Middle);
    setFontName("Helvetica");
    // One observer serves all three keys: a name change resets the text, a position or size change
    // moves the label.
    observer_ = KVOFunctionObserver::make([this](const std::string& key, Observable*, const KVOChange&, void*) {
        if (key == "name")
            updateName();
        else
            updatePositioning();
    });
}

ArtboardName::~ArtboardName() { setArtboard(nullptr); }

// Stops observing the old screen before observing the new one; a null screen leaves the label's
// text and place as they were.
void ArtboardName::setArtboard(const FMScreenPtr& screen) {
    if (artboard_)
        for (const char* key : {"position", "size", "name"}) artboard_->removeObserver(observer_.get(), key);
    artboard_ = screen;
    if (!screen) return;
    for (const char* key : {"position", "size", "name"}) screen->addObserver(observer_, key, 0);
    updatePositioning();
    updateName();
}

void ArtboardName::updateName() { setString(artboard_ ? artboard_->name().value_or(std::string()) : std::string()); }

// Needs the artboard, the edit view and its overlay view.
void ArtboardName::updatePositioning() {
    if (!artboard_ || !editView_ || !editView_->overlayView()) return;
    QWidget* overlay = editView_->overlayView();
    const CGPoint position = artboard_->position();
    const CGPoint p = editView_->convertPointToView(position, overlay);
    const CGPoint right = editView_->convertPointToView({position.x + artboard_->width(), position.y}, overlay);
    // The left edge is rounded half away from zero; the width reaches the artboard's right edge,
    // rounded up.
    const CGPoint origin{roundHalfAway(p.x), roundHalfAway(p.y)};
    if (!std::isfinite(origin.x) || !std::isfinite(origin.y)) return;
    setPosition(origin);
    double width = std::ceil(right.x - origin.x);
    // Widths under 40, and NaN, collapse the label to nothing. Example: right 139.2 and left 100
    // give ceil(39.2) = 40, which is kept.
    if (!(width >= 40)) width = 0;
    setBounds({{0, 0}, {width, 23}});
}

// ---- FMArrow -----------------------------------------------------------------------------------------------------

namespace {

std::shared_ptr<TextLayer> makeLabel(bool centred) {
    auto label = std::make_shared<TextLayer>();
    label->setForegroundColor(Qt::black);
    label->setFontSize(12);
    label->setFontName("Helvetica");
    // Message labels are centred and cut at the start; name labels are left-aligned and cut in the
    // middle.
    label->setTruncationMode(centred ? TextLayer::Truncation::Start : TextLayer::Truncation::Middle);
    label->setAlignmentMode(centred ? TextLayer::Alignment::Centre : TextLayer::Alignment::Left);
    label->setAnchorPoint({0, 1});
    return label;
}

std::shared_ptr<PresentationLayer> makeBox() {
    auto box = std::make_shared<PresentationLayer>();
    box->setBackgroundColor(QColor::fromRgbF(0.263, 0.702, 0.984, 1));
    box->setCornerRadius(2);
    box->setAnchorPoint({0, 0});
    return box;
}

// Appended to the messages while the arrow is in mode 1.
const char* const kPencil = " \xE2\x9C\x8E";  // a blank and U+270E

}  // namespace

// Zero for a missing string; partial points are rounded up. The cached widths also use 0 for "not
// measured", so a string measuring 0 is measured again on each update.
int FMArrow::widthForString(const std::optional<std::string>& text) {
    if (!text) return 0;
    // Measured with the font the labels draw with.
    return static_cast<int>(std::ceil(textLayerWidth(*text, "Helvetica", 12)));
}

FMArrow::FMArrow(const FMEventPtr& event) {
    clearSizeCache();
    sourceBox_ = makeBox();
    destBox_ = makeBox();
    sourceNameText_ = makeLabel(false);
    destNameText_ = makeLabel(false);
    sourceMessageText_ = makeLabel(true);
    destMessageText_ = makeLabel(true);
    // Boxes are added before the labels, so the labels are drawn above their boxes.
    for (const auto& layer : std::initializer_list<PresentationLayerPtr>{
             sourceBox_, destBox_, sourceNameText_, destNameText_, sourceMessageText_, destMessageText_})
        addSublayer(layer);
    // Any observed change clears the cached widths and rebuilds the path.
    observer_ = KVOFunctionObserver::make([this](const std::string&, Observable*, const KVOChange&, void*) {
        clearSizeCache();
        updatePath();
    });
    setEvent(event);
    setOpacity(1);
}

FMArrow::~FMArrow() { stopObserving(); }

void FMArrow::clearSizeCache() { sourceNameWidth_ = sourceMessageWidth_ = destNameWidth_ = destMessageWidth_ = 0; }

// Removes the two screen observations and the four event keys; the screens are dropped but event_
// is kept for the caller to replace.
void FMArrow::stopObserving() {
    if (sourceArtboard_) sourceArtboard_->removeObserver(observer_.get(), "position");
    if (destinationArtboard_) destinationArtboard_->removeObserver(observer_.get(), "position");
    if (event_)
        for (const char* key : {"name", "destination.name", "sentMessage", "triggerMessage"})
            event_->removeObserver(observer_.get(), key);
    sourceArtboard_.reset();
    destinationArtboard_.reset();
}

FMScreenPtr FMArrow::destinationScreen() const {
    const FMLayerPtr destination = event_ ? event_->destination() : nullptr;
    return destination ? destination->screen() : nullptr;
}

// Setting the event already held does nothing; the source artboard and the destination's screen
// are the ones observed for position.
void FMArrow::setEvent(const FMEventPtr& event) {
    if (event == event_) return;
    stopObserving();
    clearSizeCache();
    event_ = event;
    if (!event_) return;
    sourceArtboard_ = event_->sourceArtboard();
    destinationArtboard_ = destinationScreen();
    if (sourceArtboard_) sourceArtboard_->addObserver(observer_, "position", 0);
    if (destinationArtboard_) destinationArtboard_->addObserver(observer_, "position", 0);
    for (const char* key : {"name", "destination.name", "sentMessage", "triggerMessage"})
        event_->addObserver(observer_, key, 0);
    updatePath();
}

// Mode 0 fills the arrow with the text colour, 1 with green, 2 with grey on light boxes with grey
// labels; any other value keeps the current fill.
void FMArrow::setMode(int64_t mode) {
    QWidget* appearance = nativeView_;
    const bool dark = isDark(appearance);
    const QColor text = whiteLevel(dark ? 0.9 : 0.1);
    QColor fill = fillColor(), box = namedColour("ComponentEventBG", appearance), label = text;
    switch (mode) {
    case 0: fill = text; break;
    case 1: fill = namedColour("systemGreen", appearance); break;
    case 2:
        fill = whiteLevel(dark ? 0.5 : 0.7);
        box = whiteLevel(0.87);
        label = fill;
        break;
    default: break;
    }
    setFillColor(fill);
    sourceBox_->setBackgroundColor(box);
    destBox_->setBackgroundColor(box);
    for (const auto& l : {sourceNameText_, destNameText_, sourceMessageText_, destMessageText_})
        l->setForegroundColor(label);
    sourceNameText_->setHidden(false);
    // Entering or leaving mode 1 adds or removes the pencil on the messages, so their cached
    // widths are dropped.
    if ((mode == 1) != (mode_ == 1)) clearSizeCache();
    mode_ = mode;
    updatePath();
}

// No line without an event, both views and a source artboard; an open line is one with no
// destination screen or one back to the source screen.
std::optional<FMArrow::Line> FMArrow::line() const {
    if (!event_ || !owningView_ || !nativeView_) return std::nullopt;
    const FMScreenPtr source = event_->sourceArtboard();
    if (!source) return std::nullopt;
    const FMScreenPtr destScreen = destinationScreen();
    Line l;
    l.open = !destScreen || destScreen == source;
    const CGRect Rs = convertFromNative(source->extents());
    const CGRect Rd = l.open ? Rs : convertFromNative(destScreen->extents());
    if (!finiteRect(Rs) || !finiteRect(Rd)) return std::nullopt;
    const double level = static_cast<double>(arrowLevel_);
    const double endX = l.open ? CGRectGetMaxX(Rs) : CGRectGetMidX(Rd);
    l.yS = roundHalfAway(CGRectGetMinY(Rs) - 32 - 32 * level);
    l.yE = roundHalfAway(CGRectGetMinY(Rd) - 32 - 32 * level);
    const double xs = std::floor(CGRectGetMidX(Rs)), xe = std::floor(endX);
    l.dir = xs > xe ? -1 : 1;
    // The line starts 6 points past the source's middle and stops 4 short of its end. Example:
    // middles 100 and 500 give dir 1, x0 106 and x1 496.
    l.x0 = xs + 6 * l.dir;
    l.x1 = xe - 4 * l.dir;
    return l;
}

CGRect FMArrow::reach() const {
    const auto l = line();
    if (!l) return CGRectNull;
    // The hooks reach 13 points off the line and the label boxes 21 above it; the ends lie between x0 and x1.
    const double left = std::min(l->x0, l->x1) - 14, right = std::max(l->x0, l->x1) + 14;
    const double top = std::min(l->yS, l->yE) - 24, bottom = std::max(l->yS, l->yE) + 14;
    return {{left, top}, {right - left, bottom - top}};
}

void FMArrow::updatePath() {
    const auto geometry = line();
    if (!geometry) return;
    // An arrow left out of view while the canvas zoomed shows again now that its place is known.
    setHidden(false);
    const FMLayerPtr sourceLayer = event_->source();
    const FMLayerPtr destination = event_->destination();
    const auto [open, yS, yE, dir, x0, x1] = *geometry;
    const bool hasTrigger = event_->triggerMessage().has_value();
    const bool hasSent = event_->sentMessage().has_value();

    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    if (hasTrigger) {
        // v mirrors the hook vertically: 1 when the source layer has a superPicture, −1 when it
        // has none or no source layer exists; −dir turns it back toward the source.
        const double v = sourceLayer && sourceLayer->superPicture() ? 1 : -1;
        // The hook's shape is fixed; only its place changes.
        static const QPainterPath hook = [] {
            QPainterPath h;
            h.moveTo(0, 0);
            appendArcToPoint(h, {3, 0}, {3, 3}, 5);
            h.lineTo(3, 10);
            h.lineTo(1, 10);
            appendArcToPoint(h, {1, 2}, {0, 2}, 3);
            h.lineTo(0, 2);
            h.closeSubpath();
            return h;
        }();
        path.addPath(placed(hook, x0, yS - v, -dir, v));
    }
    if (open) {
        // Bounded: a screen thousands of points wide on screen still gives a limited number of dashes.
        int dashes = 0;
        // Dashes 6 long and 2 tall every 7 points, ending 8 before x1.
        for (double k = x0; (dir > 0 ? k < x1 - 8 : k > x1 - 8) && dashes < 10000; k += 7 * dir, ++dashes)
            path.addRect(QRectF(k, yS - 1, 6, 2));
    } else {
        QPainterPath line;
        line.moveTo(x0, yS);
        // The solid line stops 6 before x1, where the head or hook begins.
        line.lineTo(x1 - 6 * dir, yE);
        QPainterPathStroker stroker;
        stroker.setWidth(2);
        stroker.setCapStyle(Qt::FlatCap);
        stroker.setJoinStyle(Qt::RoundJoin);
        stroker.setMiterLimit(1);
        path.addPath(stroker.createStroke(line));
    }
    const bool destinationIsScreen = std::dynamic_pointer_cast<FMScreen>(destination) != nullptr;
    // A triangle 6 long and 6.8 tall ends a link to a screen with no sent message; any other end
    // gets the hook, mirrored when there is no destination.
    if (destinationIsScreen && !hasSent) {
        QPainterPath head;
        head.moveTo(0, -3.4);
        head.lineTo(6 * dir, 0);
        head.lineTo(0, 3.4);
        head.closeSubpath();
        path.addPath(placed(head, x1 - 6 * dir, yE, 1, 1));
    } else {
        const double w = destination ? 1 : -1;
        static const QPainterPath hook = [] {
            QPainterPath h;
            h.moveTo(0, 0);
            appendArcToPoint(h, {8, 0}, {8, 3}, 5);
            h.lineTo(8, 6);
            h.lineTo(11, 6);
            h.lineTo(7, 12);
            h.lineTo(3, 6);
            h.lineTo(6, 6);
            appendArcToPoint(h, {6, 2}, {0, 2}, 3);
            h.lineTo(0, 2);
            h.closeSubpath();
            return h;
        }();
        path.addPath(placed(hook, x1 - 6 * dir, yE - w, 1, w));
    }
    setPath(path);

    // Labels.
    const double scale = owningView_->window() ? owningView_->window()->devicePixelRatioF() : 1;
    for (const auto& l : {sourceNameText_, destNameText_, sourceMessageText_, destMessageText_})
        l->setContentsScale(scale);
    const std::string sourceName = sourceLayer ? sourceLayer->name().value_or(std::string()) : std::string();
    // With no trigger message the source label shows the name of the event type.
    const std::string sourceMessage = hasTrigger ? *event_->triggerMessage() + (mode_ == 1 ? kPencil : "")
                                                 : stringForEventType(event_->type());
    sourceNameText_->setString(sourceName);
    sourceMessageText_->setString(sourceMessage);
    if (sourceNameWidth_ <= 0) sourceNameWidth_ = widthForString(sourceName);
    if (sourceMessageWidth_ <= 0) sourceMessageWidth_ = widthForString(sourceMessage);

    // The label span runs from x0 to 7 points short of x1, whichever way the arrow points.
    const double left = std::min(x0, x1 - 7 * dir), right = std::max(x0, x1 - 7 * dir);
    const bool nameHidden = hasTrigger && sourceLayer && !sourceLayer->superPicture();
    // The name keeps 3 points free at each end; the message gets what remains after the gap g and
    // that padding.
    double n = std::min(right - 3 - (left + 3), static_cast<double>(sourceNameWidth_));
    if (n < 1 || nameHidden) n = 0;
    double g = hasTrigger ? 5 : 2;
    if (nameHidden) g = 0;
    double m = std::max(0.0, std::min(right - left - g - 6 - n, static_cast<double>(sourceMessageWidth_)));
    bool showName = !nameHidden;
    // A name that would be cut to 26 points or less is hidden and gives its room back; a message
    // cut under 27 points is hidden. Example: span 100, name 40, message 80 with a trigger gives n
    // = 40 and m = 49.
    if (n < sourceNameWidth_ && n <= 26) {
        showName = false;
        n = 0;
    }
    bool showMessage = true;
    if (m < 27 && m < sourceMessageWidth_) showMessage = false;
    sourceNameText_->setHidden(!showName);
    sourceMessageText_->setHidden(!showMessage);
    sourceBox_->setHidden(!showMessage || !hasTrigger);
    // Rightward arrows put the name then the message from the left end; leftward ones put the
    // message at the right end with the name before it.
    const double nameX = dir > 0 ? left + 3 : right - 3 - m - g - n;
    const double messageX = dir > 0 ? left + 3 + n + g : right - 3 - m;
    sourceNameText_->setBounds({{0, 0}, {n, 15}});
    sourceNameText_->setPosition({nameX, yS - 4});
    sourceMessageText_->setBounds({{0, 0}, {m, 15}});
    sourceMessageText_->setPosition({messageX, yS - 4});
    // Each box is its message's frame grown 3 points sideways and 2 up and down.
    sourceBox_->setFrame(CGRectInset(sourceMessageText_->frame(), -3, -2));

    // Destination labels appear only for a missing destination, a non-screen destination or a sent
    // message.
    const bool destTexts = !destination || !destinationIsScreen || hasSent;
    if (!destTexts) {
        destNameText_->setHidden(true);
        destMessageText_->setHidden(true);
        destBox_->setHidden(true);
        return;
    }
    const std::string destName = destination ? destination->name().value_or(std::string()) : std::string();
    const std::string destMessage = hasSent ? *event_->sentMessage() + (mode_ == 1 ? kPencil : "") : std::string();
    destNameText_->setString(destName);
    destMessageText_->setString(destMessage);
    if (destNameWidth_ <= 0) destNameWidth_ = widthForString(destName);
    if (destMessageWidth_ <= 0) destMessageWidth_ = widthForString(destMessage);
    // The destination labels start 9 points past the source message and may run to 3 points before
    // the right end.
    const double d = CGRectGetMaxX(sourceMessageText_->frame()) + 9;
    const double a = right - 3 - d;
    double n2 = std::max(0.0, std::min(a, static_cast<double>(destNameWidth_)));
    bool showDestName = true;
    if (n2 < 27 && n2 < destNameWidth_) {
        showDestName = false;
        n2 = 0;
    }
    destNameText_->setHidden(!showDestName);
    // With both source labels hidden, the destination message and box hide too; the destination
    // name keeps the state just set.
    if (!showName && !showMessage) {
        destBox_->setHidden(true);
        destMessageText_->setHidden(true);
        return;
    }
    const double g2 = hasSent ? 5 : 2;
    const double m2 = std::max(0.0, std::min(a - g2 - n2, static_cast<double>(destMessageWidth_)));
    // Where the arrow leaves no room for the message (a short arrow, or a leftward one, whose destination labels
    // would start past its end), the message and its box are hidden rather than drawn empty beyond the arrow.
    const bool room = a - g2 - n2 > 0;
    destMessageText_->setHidden(!room);
    destBox_->setHidden(!room);
    // Rightward the message sits at the right end with the name before it; leftward the name
    // starts at d and the message follows.
    const double destMessageX = dir > 0 ? right - 3 - m2 : d + n2 + g2;
    const double destNameX = dir > 0 ? right - 3 - m2 - g2 - n2 : d;
    destNameText_->setBounds({{0, 0}, {n2, 15}});
    destNameText_->setPosition({destNameX, yE - 4});
    destMessageText_->setBounds({{0, 0}, {m2, 15}});
    destMessageText_->setPosition({destMessageX, yE - 4});
    destBox_->setFrame(CGRectInset(destMessageText_->frame(), -3, -2));
}

bool FMArrow::isUnderPoint(CGPoint point) const { return CGRectContainsPoint(hitRect(), point); }

// A band 32 points tall centred on the source end's height, from 6 points past the source's middle
// to the end's middle, or to the source's right edge for an open arrow.
CGRect FMArrow::hitRect() const {
    if (!event_) return CGRectNull;
    const FMScreenPtr source = event_->sourceArtboard();
    if (!source) return CGRectNull;
    const CGRect S = convertFromNative(source->extents());
    const FMScreenPtr destScreen = destinationScreen();
    const double endX = destScreen && destScreen != source ? CGRectGetMidX(convertFromNative(destScreen->extents()))
                                                           : CGRectGetMaxX(S);
    double f = roundHalfAway(CGRectGetMidX(S));
    const double g = roundHalfAway(endX);
    f = g < f ? f - 6 : f + 6;
    const double y = roundHalfAway(CGRectGetMinY(S) - 32 - 32 * static_cast<double>(arrowLevel_)) - 16;
    return {{std::min(f, g), y}, {std::fabs(f - g), 32}};
}

// Answers 1 for the source box (only with a trigger message), 2 for the destination box unless the
// destination is a screen, and 0 otherwise.
int FMArrow::messageTypeAtPoint(CGPoint point) const {
    if (!event_) return 0;
    if (event_->triggerMessage() && CGRectContainsPoint(sourceBox_->frame(), point)) return 1;
    if (std::dynamic_pointer_cast<FMScreen>(event_->destination())) return 0;
    return CGRectContainsPoint(destBox_->frame(), point) ? 2 : 0;
}

CGRect FMArrow::sourceMessageRectInOverlay() const {
    return sourceMessageText_->convertRectToLayer(sourceMessageText_->bounds(), nullptr);
}

CGRect FMArrow::destMessageRectInOverlay() const {
    return destMessageText_->convertRectToLayer(destMessageText_->bounds(), nullptr);
}

}  // namespace fm
