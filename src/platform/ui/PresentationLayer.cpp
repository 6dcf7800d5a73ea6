#include "platform/ui/PresentationLayer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/text/LineCut.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/GlyphPainting.h"

namespace fm {

namespace {

bool finiteRect(const CGRect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}
bool finitePoint(CGPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

QRectF qRect(const CGRect& r) { return QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height).normalized(); }

QPainterPath roundedRectPath(const CGRect& r, double radius) {
    QPainterPath path;
    const QRectF rect = qRect(r);
    const double cap = std::min(rect.width(), rect.height()) / 2;
    const double rr = std::clamp(radius, 0.0, std::max(cap, 0.0));
    if (rr > 0)
        path.addRoundedRect(rect, rr, rr);
    else
        path.addRect(rect);
    return path;
}

}  // namespace

QTransform qTransform(const CGAffineTransform& t) { return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty); }

QImage qImageFromBitmap(const CGImageRef& image) { return qImageSharingBitmap(image).copy(); }

QImage qImageSharingBitmap(const CGImageRef& image) {
    if (!image || image->empty()) return {};
    // The canonical bitmap is premultiplied R, G, B, A bytes, which is Qt's RGBA8888_Premultiplied. The image holds
    // the bitmap until Qt lets go of its last copy.
    auto* held = new CGImageRef(image);
    return QImage(
        image->data.data(), image->width, image->height, static_cast<qsizetype>(image->bytesPerRow),
        QImage::Format_RGBA8888_Premultiplied, [](void* bitmap) { delete static_cast<CGImageRef*>(bitmap); }, held);
}

PresentationLayer::~PresentationLayer() {
    for (const auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

// ---- Geometry ------------------------------------------------------------------------------------------------

void PresentationLayer::setBounds(CGRect bounds) {
    if (!finiteRect(bounds) || bounds == bounds_) return;
    bounds_ = bounds;
    geometryChanged();
}

void PresentationLayer::setPosition(CGPoint position) {
    if (!finitePoint(position) || position == position_) return;
    position_ = position;
    geometryChanged();
}

void PresentationLayer::setAnchorPoint(CGPoint anchor) {
    if (!finitePoint(anchor) || anchor == anchorPoint_) return;
    anchorPoint_ = anchor;
    geometryChanged();
}

void PresentationLayer::setTransform(const CGAffineTransform& t) {
    if (!(std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) && std::isfinite(t.tx) &&
          std::isfinite(t.ty)) ||
        t == transform_)
        return;
    transform_ = t;
    geometryChanged();
}

CGAffineTransform PresentationLayer::transformToSuperlayer() const {
    const CGPoint anchorInBounds{bounds_.origin.x + anchorPoint_.x * bounds_.size.width,
                                 bounds_.origin.y + anchorPoint_.y * bounds_.size.height};
    CGAffineTransform m = CGAffineTransformMakeTranslation(-anchorInBounds.x, -anchorInBounds.y);
    m = CGAffineTransformConcat(m, transform_);
    return CGAffineTransformConcat(m, CGAffineTransformMakeTranslation(position_.x, position_.y));
}

CGRect PresentationLayer::frame() const {
    return CGRectApplyAffineTransform({{bounds_.origin}, bounds_.size}, transformToSuperlayer());
}

void PresentationLayer::setFrame(CGRect frame) {
    if (!finiteRect(frame)) return;
    frame = CGRectStandardize(frame);
    setBounds({bounds_.origin, frame.size});
    setPosition(
        {frame.origin.x + anchorPoint_.x * frame.size.width, frame.origin.y + anchorPoint_.y * frame.size.height});
}

CGAffineTransform PresentationLayer::transformToLayer(const PresentationLayer* other) const {
    CGAffineTransform toRoot = CGAffineTransformIdentity;
    for (const PresentationLayer* l = this; l && l != other; l = l->superlayer_)
        toRoot = CGAffineTransformConcat(toRoot, l->transformToSuperlayer());
    if (!other) return toRoot;
    // Whether `other` is an ancestor: then toRoot already stopped there.
    for (const PresentationLayer* l = this; l; l = l->superlayer_)
        if (l == other) return toRoot;
    CGAffineTransform otherToRoot = CGAffineTransformIdentity;
    for (const PresentationLayer* l = other; l; l = l->superlayer_)
        otherToRoot = CGAffineTransformConcat(otherToRoot, l->transformToSuperlayer());
    CGAffineTransform mine = CGAffineTransformIdentity;
    for (const PresentationLayer* l = this; l; l = l->superlayer_)
        mine = CGAffineTransformConcat(mine, l->transformToSuperlayer());
    return CGAffineTransformConcat(mine, CGAffineTransformInvert(otherToRoot));
}

CGRect PresentationLayer::convertRectToLayer(CGRect rect, const PresentationLayer* other) const {
    return CGRectApplyAffineTransform(rect, transformToLayer(other));
}

CGPoint PresentationLayer::convertPointToLayer(CGPoint point, const PresentationLayer* other) const {
    return CGPointApplyAffineTransform(point, transformToLayer(other));
}

// ---- Style ---------------------------------------------------------------------------------------------------

#define FM_LAYER_SETTER(Name, field, Type)     \
    void PresentationLayer::Name(Type value) { \
        if (field == value) return;            \
        field = value;                         \
        geometryChanged();                     \
    }
FM_LAYER_SETTER(setHidden, hidden_, bool)
FM_LAYER_SETTER(setMasksToBounds, masksToBounds_, bool)
FM_LAYER_SETTER(setBackgroundColor, backgroundColor_, const QColor&)
FM_LAYER_SETTER(setBorderColor, borderColor_, const QColor&)
FM_LAYER_SETTER(setShadowColor, shadowColor_, const QColor&)
FM_LAYER_SETTER(setShadowOffset, shadowOffset_, CGSize)
FM_LAYER_SETTER(setShadowPath, shadowPath_, const std::optional<CGRect>&)
FM_LAYER_SETTER(setContentsScale, contentsScale_, double)
#undef FM_LAYER_SETTER

void PresentationLayer::setOpacity(float opacity) {
    if (!std::isfinite(opacity) || opacity == opacity_) return;
    opacity_ = std::clamp(opacity, 0.0f, 1.0f);
    geometryChanged();
}
void PresentationLayer::setCornerRadius(double radius) {
    if (!std::isfinite(radius) || radius == cornerRadius_) return;
    cornerRadius_ = radius;
    geometryChanged();
}
void PresentationLayer::setBorderWidth(double width) {
    if (!std::isfinite(width) || width == borderWidth_) return;
    borderWidth_ = width;
    geometryChanged();
}
void PresentationLayer::setShadowOpacity(float opacity) {
    if (!std::isfinite(opacity) || opacity == shadowOpacity_) return;
    shadowOpacity_ = opacity;
    geometryChanged();
}
void PresentationLayer::setShadowRadius(double radius) {
    if (!std::isfinite(radius) || radius == shadowRadius_) return;
    shadowRadius_ = radius;
    geometryChanged();
}

void PresentationLayer::setContents(const CGImageRef& image) {
    if (image == contents_) return;
    contents_ = image;
    contentsImage_ = QImage();
    geometryChanged();
}

void PresentationLayer::setMinificationFilter(LayerFilter filter) {
    if (filter == minificationFilter_) return;
    minificationFilter_ = filter;
    if (contents_) geometryChanged();
}

void PresentationLayer::setMagnificationFilter(LayerFilter filter) {
    if (filter == magnificationFilter_) return;
    magnificationFilter_ = filter;
    if (contents_) geometryChanged();
}

// ---- Tree ----------------------------------------------------------------------------------------------------

void PresentationLayer::addSublayer(const PresentationLayerPtr& layer) { insertSublayer(layer, SIZE_MAX); }

void PresentationLayer::insertSublayer(const PresentationLayerPtr& layer, size_t index) {
    if (!layer || layer.get() == this) return;
    PresentationLayerPtr keep = layer;
    if (layer->superlayer_ == this) {
        auto it = std::find(sublayers_.begin(), sublayers_.end(), layer);
        const size_t old = static_cast<size_t>(it - sublayers_.begin());
        index = std::min(index, sublayers_.size() - 1);
        if (old == index) return;
        sublayers_.erase(it);
    } else {
        if (layer->superlayer_) layer->removeFromSuperlayer();
        index = std::min(index, sublayers_.size());
        layer->superlayer_ = this;
    }
    sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), keep);
    geometryChanged();
}

void PresentationLayer::insertSublayerBelow(const PresentationLayerPtr& layer, const PresentationLayer* sibling) {
    auto it = std::find_if(sublayers_.begin(), sublayers_.end(),
                           [&](const PresentationLayerPtr& l) { return l.get() == sibling; });
    size_t index = static_cast<size_t>(it - sublayers_.begin());
    if (layer && layer->superlayer_ == this) {
        auto own = std::find(sublayers_.begin(), sublayers_.end(), layer);
        if (own < it) --index;
    }
    insertSublayer(layer, index);
}

void PresentationLayer::setSublayers(const std::vector<PresentationLayerPtr>& layers) {
    std::unordered_set<const PresentationLayer*> kept;
    std::vector<PresentationLayerPtr> list;
    list.reserve(layers.size());
    for (const auto& layer : layers) {
        if (!layer || layer.get() == this || !kept.insert(layer.get()).second) continue;
        if (layer->superlayer_ && layer->superlayer_ != this) layer->removeFromSuperlayer();
        list.push_back(layer);
    }
    for (const auto& old : sublayers_)
        if (!kept.count(old.get())) old->superlayer_ = nullptr;
    for (const auto& layer : list) layer->superlayer_ = this;
    sublayers_.swap(list);
    geometryChanged();
}

void PresentationLayer::removeSublayerAtIndex(size_t index) {
    if (index >= sublayers_.size()) return;
    PresentationLayerPtr keep = sublayers_[index];
    sublayers_.erase(sublayers_.begin() + static_cast<std::ptrdiff_t>(index));
    keep->superlayer_ = nullptr;
    geometryChanged();
}

void PresentationLayer::removeFromSuperlayer() {
    PresentationLayer* parent = superlayer_;
    if (!parent) return;
    PresentationLayerPtr keep = shared_from_this();
    // From the top: layers mostly leave from there (a list emptied in reverse order costs no search).
    auto& siblings = parent->sublayers_;
    auto it = std::find_if(siblings.rbegin(), siblings.rend(),
                           [&](const PresentationLayerPtr& l) { return l.get() == this; });
    if (it != siblings.rend()) siblings.erase(std::next(it).base());
    superlayer_ = nullptr;
    parent->geometryChanged();
}

LayerHost* PresentationLayer::host() const {
    const PresentationLayer* l = this;
    while (l->superlayer_) l = l->superlayer_;
    return l->host_;
}

void PresentationLayer::setNeedsDisplay() const {
    if (LayerHost* h = host()) h->layerChanged(*this);
}

CGRect PresentationLayer::blankInterior() const {
    const bool border = borderWidth_ > 0 && borderColor_.alpha() > 0;
    if (!border || !sublayers_.empty() || backgroundColor_.alpha() > 0 || contents_ || shadowShows() || hasDrawing())
        return CGRectNull;
    // The border is stroked inside the bounds along the rounded outline; a point at least the corner radius in from
    // both edges lies inside the outline's straight part. One more point for the antialiased inner edge.
    const CGRect b = CGRectStandardize(bounds_);
    const double inset = std::max(borderWidth_, std::max(0.0, cornerRadius_)) + 1;
    if (b.size.width <= 2 * inset || b.size.height <= 2 * inset) return CGRectNull;
    return CGRectInset(b, inset, inset);
}

// ---- Painting ------------------------------------------------------------------------------------------------

namespace {

// Device pixels added around the painted area: antialiased edges reach into the next pixel.
constexpr double kAntialiasingMargin = 2;

QRectF unitedRect(const QRectF& a, const QRectF& b) {
    return QRectF(QPointF(std::min(a.left(), b.left()), std::min(a.top(), b.top())),
                  QPointF(std::max(a.right(), b.right()), std::max(a.bottom(), b.bottom())));
}

// Closed intervals: a rectangle of no width still counts where it lies.
bool overlaps(const QRectF& a, const QRectF& b) {
    return a.left() <= b.right() && b.left() <= a.right() && a.top() <= b.bottom() && b.top() <= a.bottom();
}

CGRect cgRect(const QRectF& r) { return {{r.x(), r.y()}, {r.width(), r.height()}}; }

}  // namespace

void PresentationLayer::geometryChanged() const {
    // A hidden layer's extent is not made with its superlayer's, so the walk up starts above it in any case.
    extentValid_ = false;
    for (const PresentationLayer* l = superlayer_; l && l->extentValid_; l = l->superlayer_) l->extentValid_ = false;
    changed();
}

bool PresentationLayer::shadowShows() const {
    return shadowOpacity_ > 0 && shadowColor_.alpha() > 0 && (shadowPath_ || backgroundColor_.alpha() > 0 || contents_);
}

CGRect PresentationLayer::styleRect() const {
    CGRect rect = CGRectNull;
    const bool border = borderWidth_ > 0 && borderColor_.alpha() > 0;
    if (backgroundColor_.alpha() > 0 || contents_ || border) {
        QRectF r = qRect(bounds_);
        // A border wider than a small box is stroked around the box's middle.
        if (border) r.adjust(-borderWidth_, -borderWidth_, borderWidth_, borderWidth_);
        rect = cgRect(r);
    }
    if (shadowShows()) {
        const CGRect shape = shadowPath_ ? *shadowPath_ : bounds_;
        const double reach = std::max(0.0, shadowRadius_);
        const CGRect moved = CGRectInset(CGRectOffset(shape, shadowOffset_.width, -shadowOffset_.height), -reach,
                                         -reach);
        if (finiteRect(moved)) rect = CGRectUnion(rect, moved);
    }
    return rect;
}

CGRect PresentationLayer::ownPaintedRect() const {
    const CGRect style = styleRect();
    return hasDrawing() ? CGRectUnion(style, bounds_) : style;
}

CGRect PresentationLayer::paintedExtent() const {
    if (extentValid_) return extent_;
    const CGRect own = ownPaintedRect();
    bool any = !CGRectIsNull(own);
    QRectF extent = any ? qRect(own) : QRectF();
    if (!sublayers_.empty()) {
        QRectF subtree;
        bool anySub = false;
        for (const auto& sub : sublayers_) {
            if (sub->hidden_ || sub->opacity_ <= 0) continue;
            const CGRect e = sub->paintedExtent();
            if (CGRectIsNull(e)) continue;
            const QRectF r = sub->toSuperlayer(qRect(e));
            subtree = anySub ? unitedRect(subtree, r) : r;
            anySub = true;
        }
        if (anySub && masksToBounds_) {
            const QRectF box = qRect(bounds_);
            anySub = overlaps(subtree, box);
            if (anySub)
                subtree = QRectF(QPointF(std::max(subtree.left(), box.left()), std::max(subtree.top(), box.top())),
                                 QPointF(std::min(subtree.right(), box.right()),
                                         std::min(subtree.bottom(), box.bottom())));
        }
        if (anySub) {
            extent = any ? unitedRect(extent, subtree) : subtree;
            any = true;
        }
    }
    extent_ = any ? cgRect(extent) : CGRectNull;
    extentValid_ = true;
    return extent_;
}

namespace {

bool paintShortcuts = true;

// Shapes up to this many rows are filled directly. Qt hands a translucent fill of 96 spans or more (a shape's
// rows give up to three each) to its worker threads, and waking them costs far more than a soft shadow's edge.
constexpr int kShapeRows = 31;

// The device pixels an opaque fill of `deviceRect` paints over whole, less a pixel of margin.
QRect coveredPixels(const QRectF& deviceRect) {
    return QRect(QPoint(static_cast<int>(std::ceil(deviceRect.left())) + 1,
                        static_cast<int>(std::ceil(deviceRect.top())) + 1),
                 QPoint(static_cast<int>(std::floor(deviceRect.right())) - 2,
                        static_cast<int>(std::floor(deviceRect.bottom())) - 2));
}

// Up to this many pixels, the parts of a fill are made in an image kept between paints (its paint engine made
// once); larger ones in an image of their own.
constexpr qsizetype kKeptPartPixels = qsizetype(1) << 20;

// Fills `path` (translucent brush, source-over) in each of the device pixel rectangles `parts`, into rows of
// `image` stacked one part under the other from the top, cleared first: each pixel there is the brush colour times
// the pixel's coverage, which blended over the device gives the pixel a direct fill gives. A part whose rows are
// covered alike (the rows between a rounded rectangle's corners) takes one row. Answers each part's rows.
std::vector<QRect> fillParts(const QPainter& painter, const QPainterPath& path,
                             const std::vector<std::pair<QRect, bool>>& parts, QImage& image) {
    std::vector<QRect> rows;
    int height = 0, width = 0;
    for (const auto& [part, rowsAlike] : parts) {
        rows.emplace_back(0, height, part.width(), rowsAlike ? 1 : part.height());
        height += rows.back().height();
        width = std::max(width, part.width());
    }
    if (image.width() < width || image.height() < height) {
        image = QImage(std::max(image.width(), width), std::max(image.height(), height),
                       QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) return {};
    }
    uchar* bits = image.bits();
    for (const QRect& r : rows)
        for (int y = r.top(); y <= r.bottom(); ++y)
            std::memset(bits + y * image.bytesPerLine(), 0, size_t(r.width()) * 4);
    QPainter scratch(&image);
    scratch.setRenderHint(QPainter::Antialiasing);
    scratch.setPen(Qt::NoPen);
    scratch.setBrush(painter.brush());
    scratch.setOpacity(painter.opacity());
    for (size_t i = 0; i < parts.size(); ++i) {
        const QRect& part = parts[i].first;
        scratch.setWorldTransform(QTransform());  // the clip is given in the image's pixels
        scratch.setClipRect(rows[i]);
        scratch.setWorldTransform(painter.worldTransform() *
                                  QTransform::fromTranslate(-part.left(), rows[i].top() - part.top()));
        scratch.drawPath(path);
    }
    return rows;
}

// Fills `path`, the rounded rectangle `rect` with corner `radius`, under an axis-aligned world transform that
// maps to the device's pixels whole (at most moved by whole pixels): the rows of the corners and the sides between
// them are filled apart in images and blended in (no worker threads); pixels in `covered` are left out (an opaque
// fill paints over them next). With `pieces` (the painter's clip is a region of those rectangles), each is blended
// in under a clip of that rectangle alone: under a clip of several rectangles Qt blends an image row by row on its
// worker threads.
void fillInParts(QPainter& painter, const QPainterPath& path, const QRectF& rect, double radius, const QRect& covered,
                 const std::vector<QRect>& pieces) {
    const QTransform& world = painter.worldTransform();
    const QRectF device = world.mapRect(rect);
    const double cornerRows = radius * std::fabs(world.m22());
    // Far beyond any device (or not a number) the pixel arithmetic below would overflow: the plain fill draws it.
    constexpr double kReach = 1 << 24;
    if (!(std::fabs(device.left()) < kReach && std::fabs(device.right()) < kReach && std::fabs(device.top()) < kReach &&
          std::fabs(device.bottom()) < kReach && cornerRows < kReach)) {
        painter.drawPath(path);
        return;
    }
    const int top = static_cast<int>(std::floor(device.top())), bottom = static_cast<int>(std::ceil(device.bottom()));
    const int left = static_cast<int>(std::floor(device.left())), right = static_cast<int>(std::ceil(device.right()));
    const QRect whole(QPoint(left - 1, top - 1), QPoint(right, bottom));
    if (!covered.isEmpty() && covered.contains(whole)) return;
    const int straightTop = static_cast<int>(std::ceil(device.top() + cornerRows)) + 1;
    const int straightBottom = static_cast<int>(std::floor(device.bottom() - cornerRows)) - 1;
    // Under a clip the blend of an image pixel could round apart from the fill's where the clip is soft.
    if (whole.height() <= kShapeRows || straightBottom <= straightTop || painter.hasClipping() ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver || !painter.device()) {
        painter.drawPath(path);
        return;
    }
    QRect onDevice(0, 0, painter.device()->width(), painter.device()->height());
    if (!pieces.empty()) {
        QRect reach;
        for (const QRect& piece : pieces) reach |= piece;
        onDevice &= reach;
    }
    std::vector<std::pair<QRect, bool>> parts = {
        {QRect(QPoint(whole.left(), whole.top()), QPoint(whole.right(), straightTop - 1)), false},
        {QRect(QPoint(whole.left(), straightBottom), QPoint(whole.right(), whole.bottom())), false}};
    if (!covered.isEmpty() && covered.top() <= straightTop && covered.bottom() >= straightBottom - 1 &&
        covered.left() > whole.left() && covered.right() < whole.right()) {
        parts.push_back(
            {QRect(QPoint(whole.left(), straightTop), QPoint(covered.left() - 1, straightBottom - 1)), true});
        parts.push_back(
            {QRect(QPoint(covered.right() + 1, straightTop), QPoint(whole.right(), straightBottom - 1)), true});
    } else {
        parts.push_back({QRect(QPoint(whole.left(), straightTop), QPoint(whole.right(), straightBottom - 1)), true});
    }
    std::vector<std::pair<QRect, bool>> shown;
    qsizetype width = 0, height = 0;
    for (const auto& [part, rowsAlike] : parts) {
        const QRect onScreen = part.intersected(onDevice);
        if (onScreen.isEmpty()) continue;
        shown.emplace_back(onScreen, rowsAlike);
        width = std::max<qsizetype>(width, onScreen.width());
        height += rowsAlike ? 1 : onScreen.height();
    }
    thread_local QImage kept;
    QImage own;
    const bool keep = std::max<qsizetype>(kept.width(), width) * std::max<qsizetype>(kept.height(), height) <=
                      kKeptPartPixels;
    QImage& image = keep ? kept : own;
    const std::vector<QRect> rows = fillParts(painter, path, shown, image);
    if (rows.size() != shown.size()) {
        painter.drawPath(path);
        return;
    }
    painter.save();
    painter.setWorldTransform(QTransform());
    painter.setOpacity(1);
    // Nearest-pixel stretching (no smoothing) repeats a one-row part's row exactly.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (size_t i = 0; i < shown.size(); ++i) {
        const QRect& part = shown[i].first;
        if (pieces.empty()) {
            painter.drawImage(part, image, rows[i]);
            continue;
        }
        const bool stretched = rows[i].height() != part.height();
        for (const QRect& clip : pieces) {
            const QRect piece = part & clip;
            if (piece.isEmpty()) continue;
            const QPoint at = piece.topLeft() - part.topLeft();
            painter.setClipRect(clip);
            painter.drawImage(piece, image,
                              QRect(rows[i].left() + at.x(), rows[i].top() + (stretched ? 0 : at.y()), piece.width(),
                                    stretched ? 1 : piece.height()));
        }
    }
    painter.restore();
}

// Whether the painter's device transform is `world` moved by whole pixels (a widget placed in its window).
bool movedByWholePixels(const QPainter& painter, const QTransform& world) {
    const QTransform& device = painter.deviceTransform();
    if (device.type() > QTransform::TxScale || device.m11() != world.m11() || device.m22() != world.m22()) return false;
    const double dx = device.dx() - world.dx(), dy = device.dy() - world.dy();
    return dx == std::round(dx) && dy == std::round(dy);
}

}  // namespace

void PresentationLayer::setPaintShortcuts(bool enabled) { paintShortcuts = enabled; }

void PresentationLayer::paintShadow(QPainter& painter, const std::vector<QRect>& pieces) const {
    if (!shadowShows()) return;
    const CGRect shape = shadowPath_ ? *shadowPath_ : bounds_;
    // A soft edge from a few widening rings: the blur radius spread over rings of falling alpha.
    const double radius = std::max(0.0, shadowRadius_);
    const int rings = radius > 0 ? std::clamp(static_cast<int>(std::ceil(radius)), 1, 6) : 1;
    QColor colour = shadowColor_;
    const double baseAlpha = colour.alphaF() * shadowOpacity_ / rings;
    // Shadow offsets are given with y up; the canvas is flipped.
    const CGRect moved = CGRectOffset(shape, shadowOffset_.width, -shadowOffset_.height);
    painter.setPen(Qt::NoPen);
    const QTransform& world = painter.worldTransform();
    const bool banded = paintShortcuts && painter.testRenderHint(QPainter::Antialiasing) && world.m12() == 0 &&
                        world.m21() == 0 && world.type() <= QTransform::TxScale && !painter.viewTransformEnabled() &&
                        movedByWholePixels(painter, world);
    QRect covered;
    if (banded && backgroundColor_.alpha() == 255 && painter.opacity() >= 1) {
        const double r = std::max(0.0, cornerRadius_);
        covered = coveredPixels(world.mapRect(qRect(bounds_).adjusted(r, r, -r, -r)));
    }
    for (int i = 0; i < rings; ++i) {
        const double grow = rings == 1 ? 0 : radius * (static_cast<double>(i) / (rings - 1) - 0.5);
        colour.setAlphaF(std::clamp(baseAlpha, 0.0, 1.0));
        painter.setBrush(colour);
        const CGRect ring = CGRectInset(moved, -grow, -grow);
        const double ringRadius = cornerRadius_ + std::max(0.0, grow);
        const QPainterPath path = roundedRectPath(ring, ringRadius);
        if (!banded) {
            painter.drawPath(path);
            continue;
        }
        const QRectF rect = qRect(ring);
        fillInParts(painter, path, rect,
                    std::clamp(ringRadius, 0.0, std::max(0.0, std::min(rect.width(), rect.height()) / 2)), covered,
                    pieces);
    }
}

// The area a paint reaches, in the coordinates the painter's world transform maps to: a rectangle, and within it
// the parts painted (all of it when there are none).
struct PresentationLayer::PaintArea {
    QRectF bounds;
    std::vector<QRectF> parts;
    // The parts in device pixels, the painter's clip, when they are several and the painter has no clip of its own.
    std::vector<QRect> pieces;
    bool reaches(const QRectF& rect) const {
        if (!overlaps(rect, bounds)) return false;
        if (parts.empty()) return true;
        for (const QRectF& part : parts)
            if (overlaps(rect, part)) return true;
        return false;
    }
};

void PresentationLayer::paint(QPainter& painter) const { paint(painter, QRegion()); }

void PresentationLayer::paint(QPainter& painter, const QRegion& region) const {
    QRectF area;
    if (const QPaintDevice* device = painter.device()) area = QRectF(0, 0, device->width(), device->height());
    // Back from device pixels through the painter's window and viewport to the coordinates the world transform
    // maps to; a view transform that cannot be undone leaves nothing out.
    QTransform view;
    if (painter.viewTransformEnabled()) {
        const QRect window = painter.window(), viewport = painter.viewport();
        if (window.width() == 0 || window.height() == 0)
            view = QTransform(0, 0, 0, 0, 0, 0);
        else
            view = QTransform::fromTranslate(-window.x(), -window.y()) *
                   QTransform::fromScale(double(viewport.width()) / window.width(),
                                         double(viewport.height()) / window.height()) *
                   QTransform::fromTranslate(viewport.x(), viewport.y());
    }
    bool invertible = true;
    const QTransform fromDevice = view.inverted(&invertible);
    // Everything: far beyond any coordinate drawn, yet finite (a QRectF keeps its width).
    const QRectF everything(QPointF(-1e15, -1e15), QPointF(1e15, 1e15));
    if (!paintShortcuts || !invertible || area.isEmpty())
        area = everything;
    else
        area = fromDevice.mapRect(
            area.adjusted(-kAntialiasingMargin, -kAntialiasingMargin, kAntialiasingMargin, kAntialiasingMargin));
    if (paintShortcuts && painter.hasClipping()) {
        const QRectF clip = painter.worldTransform().mapRect(painter.clipBoundingRect());
        area = area.intersected(clip.adjusted(-1, -1, 1, 1));
    }
    PaintArea visible{area, {}, {}};
    // The parts of a region of a few rectangles, each as the whole area above: widened by the antialiased margin.
    constexpr int kMostParts = 16;
    if (paintShortcuts && invertible && !region.isEmpty() && region.rectCount() <= kMostParts) {
        QRectF bounds;
        for (const QRect& rect : region) {
            const QRectF part = fromDevice
                                    .mapRect(QRectF(rect).adjusted(-kAntialiasingMargin, -kAntialiasingMargin,
                                                                   kAntialiasingMargin, kAntialiasingMargin))
                                    .intersected(area);
            if (part.isEmpty()) continue;
            visible.parts.push_back(part);
            bounds = bounds.united(part);
        }
        if (visible.parts.empty()) return;
        visible.bounds = bounds;
        if (visible.parts.size() == 1) visible.parts.clear();  // one rectangle: the bounds say it all
        if (!visible.parts.empty() && !painter.hasClipping() && !painter.viewTransformEnabled())
            visible.pieces.assign(region.begin(), region.end());
    }
    painter.save();
    paintTree(painter, visible, painter.worldTransform(), painter.opacity());
    painter.restore();
}

QRectF PresentationLayer::toSuperlayer(const QRectF& rect) const {
    if (!(transform_ == CGAffineTransformIdentity)) return qTransform(transformToSuperlayer()).mapRect(rect);
    // Only moved: the same sums the transform's translation makes.
    const double tx = -(bounds_.origin.x + anchorPoint_.x * bounds_.size.width) + position_.x;
    const double ty = -(bounds_.origin.y + anchorPoint_.y * bounds_.size.height) + position_.y;
    return rect.translated(tx, ty);
}

QTransform PresentationLayer::worldTransform(const QTransform& outer) const {
    if (!(transform_ == CGAffineTransformIdentity)) return qTransform(transformToSuperlayer()) * outer;
    // Most layers are only moved: the translation added to the superlayer's transform.
    const double tx = position_.x - (bounds_.origin.x + anchorPoint_.x * bounds_.size.width);
    const double ty = position_.y - (bounds_.origin.y + anchorPoint_.y * bounds_.size.height);
    return QTransform(outer.m11(), outer.m12(), outer.m21(), outer.m22(),
                      tx * outer.m11() + ty * outer.m21() + outer.dx(),
                      tx * outer.m12() + ty * outer.m22() + outer.dy());
}

bool PresentationLayer::drawsItself() const {
    return backgroundColor_.alpha() > 0 || contents_ || (borderWidth_ > 0 && borderColor_.alpha() > 0) ||
           shadowShows() || hasDrawing();
}

void PresentationLayer::paintTree(QPainter& painter, const PaintArea& visible, const QTransform& outer,
                                  qreal outerOpacity) const {
    if (hidden_ || opacity_ <= 0) return;
    const CGRect extent = paintedExtent();
    if (CGRectIsNull(extent)) return;
    const QTransform world = worldTransform(outer);
    if (!visible.reaches(world.mapRect(qRect(extent)))) return;
    bool drawsSelf = drawsItself();
    if (drawsSelf && !sublayers_.empty()) {
        const CGRect own = ownPaintedRect();
        drawsSelf = !CGRectIsNull(own) && visible.reaches(world.mapRect(qRect(own)));
    }
    const qreal opacity = outerOpacity * opacity_;
    // No save and restore per layer: what this layer draws is drawn under its own transform and opacity, set
    // just before, and everything drawn sets its own pen and brush. Layers that draw nothing set nothing.
    const auto drawHere = [&] {
        painter.setWorldTransform(world);
        painter.setOpacity(opacity);
    };
    const bool rounded = cornerRadius_ > 0;
    if (drawsSelf) {
        drawHere();
        paintShadow(painter, visible.pieces);
        if (backgroundColor_.alpha() > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(backgroundColor_);
            if (rounded)
                painter.drawPath(roundedRectPath(bounds_, cornerRadius_));
            else
                painter.drawRect(qRect(bounds_));
        }
        if (contents_) {
            if (contentsImage_.isNull()) contentsImage_ = qImageSharingBitmap(contents_);
            const double scaleOnScreen = std::hypot(world.m11(), world.m12());
            const double pixelsPerPoint = contents_->width / std::max(1e-9, std::fabs(bounds_.size.width));
            const LayerFilter filter = scaleOnScreen * pixelsPerPoint < 1 ? minificationFilter_ : magnificationFilter_;
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform, filter != LayerFilter::Nearest);
            if (rounded) painter.setClipPath(roundedRectPath(bounds_, cornerRadius_), Qt::IntersectClip);
            painter.drawImage(qRect(bounds_), contentsImage_);
            painter.restore();
        }
        drawInContext(painter);
    }
    if (!sublayers_.empty()) {
        if (masksToBounds_) {
            drawHere();
            painter.save();
            painter.setClipPath(roundedRectPath(bounds_, cornerRadius_), Qt::IntersectClip);
        }
        for (const auto& sub : sublayers_) sub->paintTree(painter, visible, world, opacity);
        if (masksToBounds_) painter.restore();
    }
    if (drawsSelf && borderWidth_ > 0 && borderColor_.alpha() > 0) {
        drawHere();
        // Drawn inside the bounds, as wide as asked.
        QPen pen(borderColor_, borderWidth_);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const CGRect inner = CGRectInset(CGRectStandardize(bounds_), borderWidth_ / 2, borderWidth_ / 2);
        if (rounded)
            painter.drawPath(roundedRectPath(inner, std::max(0.0, cornerRadius_ - borderWidth_ / 2)));
        else
            painter.drawRect(qRect(inner));
    }
}

// ---- Text ----------------------------------------------------------------------------------------------------

// Setters of what the lines are made from drop them; the colour is applied as the lines are drawn.
#define FM_TEXT_SETTER(Name, field, Type, after) \
    void TextLayer::Name(Type value) {           \
        if (field == value) return;              \
        field = value;                           \
        after();                                 \
    }
FM_TEXT_SETTER(setFontSize, fontSize_, double, textChanged)
FM_TEXT_SETTER(setFontName, fontName_, const std::string&, textChanged)
FM_TEXT_SETTER(setForegroundColor, foregroundColor_, const QColor&, changed)
FM_TEXT_SETTER(setAlignmentMode, alignment_, Alignment, textChanged)
FM_TEXT_SETTER(setWrapped, wrapped_, bool, textChanged)
FM_TEXT_SETTER(setTruncationMode, truncation_, Truncation, textChanged)
#undef FM_TEXT_SETTER

// The gravity places no text (the text's image is the whole bounds): nothing drawn changes.
void TextLayer::setContentsGravity(Gravity gravity) { gravity_ = gravity; }

void TextLayer::setString(const std::string& string) {
    if (string_.view() == string) return;
    setString(SharedText(string));
}

void TextLayer::setString(const SharedText& string) {
    if (string_ == string) return;
    const bool drew = hasDrawing();
    string_ = string;
    if (hasDrawing() == drew) return textChanged();
    // Text where there was none (or none where there was some) changes what the layer paints in.
    cache_.reset();
    geometryChanged();
}

void TextLayer::textChanged() {
    cache_.reset();
    changed();
}

TextFontRef textLayerTextFont(std::string_view fontName, double fontSize) {
    return TextFont::forTextLayer(fontName, fontSize);
}

double textLayerWidth(std::string_view text, const std::string& fontName, double fontSize) {
    if (text.empty() || !std::isfinite(fontSize) || fontSize <= 0) return 0;
    return measureText(text, textLayerTextFont(fontName, fontSize)).width;
}

struct TextLayer::Cache {
    double width = -1;
    // The lines are those whose bottom lies at most this far below the top: enough for any box shallower by four
    // times the font size (the room of a line that the box's bottom edge cuts).
    double reach = 0;
    // As platform/text laid them out (x from the box's left edge, baselines from the top of the text), cut and
    // aligned as drawn.
    std::vector<TextLine> lines;
    // Where the glyphs put ink, from the box's left edge and the top of the text; null without glyphs.
    QRectF ink;
};

std::shared_ptr<const TextLayer::Cache> TextLayer::makeLayout(double width, double reach) const {
    auto cache = std::make_shared<Cache>();
    cache->width = width;
    cache->reach = reach;
    // The glyphs are platform/text's, drawn as it shaped and placed them: the lines the box was fitted to.
    const TextFontRef font = textLayerTextFont(fontName_, fontSize_);
    TextAlignment alignment = TextAlignment::Left;
    if (alignment_ == Alignment::Right)
        alignment = TextAlignment::Right;
    else if (alignment_ == Alignment::Centre)
        alignment = TextAlignment::Centre;
    else if (alignment_ == Alignment::Justified)
        alignment = TextAlignment::Justified;
    // Lines below the box are cut off as they are drawn: only those that can show are laid out and shaped.
    TextLayout laid = layoutText(*shapeText(string_, font), wrapped_ ? width : kUnlimitedTextSize, alignment, reach);
    for (TextLine& line : laid.lines) {
        if (truncation_ != Truncation::None)
            cutLineToWidth(line, width,
                           truncation_ == Truncation::Start    ? LineCut::Start
                           : truncation_ == Truncation::Middle ? LineCut::Middle
                                                               : LineCut::End);
        if (!wrapped_) {
            // One line: aligned in the box by this layer, since layout without a width does not align.
            if (alignment == TextAlignment::Right)
                line.x = width - line.width;
            else if (alignment == TextAlignment::Centre)
                line.x = (width - line.width) / 2;
        }
    }
    cache->lines = std::move(laid.lines);
    cache->ink = inkOfLines(cache->lines);
    return cache;
}

// Layouts are shared by the text layers that draw the same text the same way (the labels of a component's
// instances, the titles of copied screens): a layer looks for one in use before laying its text out. Entries
// live as long as a layer holds them.
struct TextLayer::LayoutKey {
    SharedText string;  // the layer's, shared
    std::string fontName;
    double fontSize = 0, width = 0, reach = 0;
    Alignment alignment = Alignment::Natural;
    Truncation truncation = Truncation::None;
    bool wrapped = false;
    bool operator==(const LayoutKey&) const = default;
};

namespace {

// The bytes of texts in the table past which the entries of layers gone are dropped.
constexpr size_t kLayoutTextBytes = size_t(16) << 20;

struct LayoutKeyHash {
    template <class Key>
    size_t operator()(const Key& k) const {
        size_t h = k.string.hash();
        const auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>()(k.fontName));
        mix(std::hash<double>()(k.fontSize));
        mix(std::hash<double>()(k.width));
        mix(std::hash<double>()(k.reach));
        mix(static_cast<size_t>(k.alignment) * 8 + static_cast<size_t>(k.truncation) * 2 + (k.wrapped ? 1 : 0));
        return h;
    }
};

}  // namespace

std::shared_ptr<const TextLayer::Cache> TextLayer::sharedLayout(double width, double reach) const {
    static std::mutex mutex;
    static std::unordered_map<LayoutKey, std::weak_ptr<const Cache>, LayoutKeyHash> layouts;
    // Entries whose layers are all gone are dropped as the table grows, in entries or in the bytes of their texts
    // (each edit of a long text leaves one behind).
    static size_t pruneAt = 4096, textBytes = 0, pruneAtBytes = kLayoutTextBytes;
    LayoutKey key{string_, fontName_, fontSize_, width, reach, alignment_, truncation_, wrapped_};
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = layouts.find(key);
        if (found != layouts.end())
            if (auto kept = found->second.lock()) return kept;
    }
    std::shared_ptr<const Cache> made = makeLayout(width, reach);
    std::lock_guard<std::mutex> lock(mutex);
    if (layouts.size() >= pruneAt || textBytes >= pruneAtBytes) {
        std::erase_if(layouts, [](const auto& entry) {
            if (!entry.second.expired()) return false;
            textBytes -= entry.first.string.size();
            return true;
        });
        pruneAt = std::max<size_t>(4096, layouts.size() * 2);
        pruneAtBytes = std::max(kLayoutTextBytes, textBytes * 2);
    }
    const size_t bytes = key.string.size();
    const auto [entry, added] = layouts.try_emplace(std::move(key), made);
    if (added)
        textBytes += bytes;
    else
        entry->second = made;
    return made;
}

const TextLayer::Cache& TextLayer::layout(double width, double height) const {
    // The lines reach twice as far below the box as a line can show, in steps of powers of two, so that layers of
    // about the same height share them and a box that grows is laid out again only now and then.
    const double needed = height + 4 * fontSize_;
    if (!cache_ || cache_->width != width || cache_->reach < needed)
        cache_ = sharedLayout(width, std::exp2(std::ceil(std::log2(std::max(64.0, 2 * needed)))));
    return *cache_;
}

void TextLayer::drawInContext(QPainter& painter) const {
    if (string_.empty() || foregroundColor_.alpha() == 0 || !std::isfinite(fontSize_) || fontSize_ <= 0) return;
    const CGRect box = CGRectStandardize(bounds());
    if (box.size.width <= 0 || box.size.height <= 0) return;
    // The lines are laid out as far down the box as it shows on the painter's device (within its clip): a box fitted
    // to a long text, much taller than the view, costs the lines in view.
    double shown = box.size.height;
    bool invertible = false;
    const QTransform toLayer = painter.deviceTransform().inverted(&invertible);
    const QPaintDevice* target = painter.device();
    if (paintShortcuts && invertible && target && target->width() > 0 && target->height() > 0) {
        QRectF seen = toLayer.mapRect(QRectF(-2, -2, target->width() + 4, target->height() + 4));
        if (painter.hasClipping()) seen = seen.intersected(painter.clipBoundingRect().adjusted(-1, -1, 1, 1));
        shown = std::clamp(seen.bottom() - box.origin.y, 0.0, box.size.height);
        if (seen.isEmpty() || shown <= 0) return;
    }
    const Cache& cache = layout(box.size.width, shown);
    if (cache.lines.empty()) return;
    // The text is set from the top of the box, whatever the gravity (see setContentsGravity).
    const double top = box.origin.y;
    // The lines are cut to the box; text whose ink lies two device pixels or more inside it needs no cut.
    const QTransform device = painter.deviceTransform();
    const bool inside = paintShortcuts && device.m12() == 0 && device.m21() == 0 && !cache.ink.isNull() &&
                        device.mapRect(qRect(box))
                            .contains(device.mapRect(cache.ink.translated(box.origin.x, top)).adjusted(-2, -2, 2, 2));
    if (!inside) {
        painter.save();
        painter.setClipRect(qRect(box), Qt::IntersectClip);
    }
    drawTextLines(painter, cache.lines, QPointF(box.origin.x, top), foregroundColor_);
    if (!inside) painter.restore();
}

// ---- Shapes --------------------------------------------------------------------------------------------------

void ShapeLayer::setPath(const QPainterPath& path) {
    path_ = path;
    geometryChanged();
}

CGRect ShapeLayer::ownPaintedRect() const {
    const CGRect own = styleRect();
    if (path_.isEmpty()) return own;
    const QRectF r = path_.controlPointRect();
    return CGRectUnion(own, {{r.x(), r.y()}, {r.width(), r.height()}});
}

void ShapeLayer::setFillColor(const QColor& color) {
    if (fillColor_ == color) return;
    fillColor_ = color;
    changed();
}

void ShapeLayer::drawInContext(QPainter& painter) const {
    if (path_.isEmpty() || fillColor_.alpha() == 0) return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColor_);
    painter.drawPath(path_);
}

}  // namespace fm
