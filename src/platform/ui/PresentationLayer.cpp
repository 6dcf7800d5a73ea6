#include "platform/ui/PresentationLayer.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"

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
    if (rr > 0) path.addRoundedRect(rect, rr, rr);
    else path.addRect(rect);
    return path;
}

}  // namespace

QTransform qTransform(const CGAffineTransform& t) { return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty); }

QImage qImageFromBitmap(const CGImageRef& image) {
    if (!image || image->empty()) return {};
    // The canonical bitmap is premultiplied R, G, B, A bytes, which is Qt's RGBA8888_Premultiplied.
    QImage view(image->data.data(), image->width, image->height, static_cast<qsizetype>(image->bytesPerRow),
                QImage::Format_RGBA8888_Premultiplied);
    return view.copy();
}

PresentationLayer::~PresentationLayer() {
    for (const auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

// ---- Geometry ------------------------------------------------------------------------------------------------

void PresentationLayer::setBounds(CGRect bounds) {
    if (!finiteRect(bounds) || bounds == bounds_) return;
    bounds_ = bounds;
    changed();
}

void PresentationLayer::setPosition(CGPoint position) {
    if (!finitePoint(position) || position == position_) return;
    position_ = position;
    changed();
}

void PresentationLayer::setAnchorPoint(CGPoint anchor) {
    if (!finitePoint(anchor) || anchor == anchorPoint_) return;
    anchorPoint_ = anchor;
    changed();
}

void PresentationLayer::setTransform(const CGAffineTransform& t) {
    if (!(std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) && std::isfinite(t.d) &&
          std::isfinite(t.tx) && std::isfinite(t.ty)) ||
        t == transform_)
        return;
    transform_ = t;
    changed();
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
    setPosition({frame.origin.x + anchorPoint_.x * frame.size.width, frame.origin.y + anchorPoint_.y * frame.size.height});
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

#define FM_LAYER_SETTER(Name, field, Type)             \
    void PresentationLayer::Name(Type value) {         \
        if (field == value) return;                    \
        field = value;                                 \
        changed();                                     \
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
    changed();
}
void PresentationLayer::setCornerRadius(double radius) {
    if (!std::isfinite(radius) || radius == cornerRadius_) return;
    cornerRadius_ = radius;
    changed();
}
void PresentationLayer::setBorderWidth(double width) {
    if (!std::isfinite(width) || width == borderWidth_) return;
    borderWidth_ = width;
    changed();
}
void PresentationLayer::setShadowOpacity(float opacity) {
    if (!std::isfinite(opacity) || opacity == shadowOpacity_) return;
    shadowOpacity_ = opacity;
    changed();
}
void PresentationLayer::setShadowRadius(double radius) {
    if (!std::isfinite(radius) || radius == shadowRadius_) return;
    shadowRadius_ = radius;
    changed();
}

void PresentationLayer::setContents(const CGImageRef& image) {
    if (image == contents_) return;
    contents_ = image;
    contentsImage_ = QImage();
    changed();
}

void PresentationLayer::setMinificationFilter(LayerFilter filter) {
    if (filter == minificationFilter_) return;
    minificationFilter_ = filter;
    if (contents_) changed();
}

void PresentationLayer::setMagnificationFilter(LayerFilter filter) {
    if (filter == magnificationFilter_) return;
    magnificationFilter_ = filter;
    if (contents_) changed();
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
    changed();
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

void PresentationLayer::removeFromSuperlayer() {
    PresentationLayer* parent = superlayer_;
    if (!parent) return;
    PresentationLayerPtr keep = shared_from_this();
    auto it = std::find_if(parent->sublayers_.begin(), parent->sublayers_.end(),
                           [&](const PresentationLayerPtr& l) { return l.get() == this; });
    if (it != parent->sublayers_.end()) parent->sublayers_.erase(it);
    superlayer_ = nullptr;
    parent->changed();
}

LayerHost* PresentationLayer::host() const {
    const PresentationLayer* l = this;
    while (l->superlayer_) l = l->superlayer_;
    return l->host_;
}

void PresentationLayer::setNeedsDisplay() const {
    if (LayerHost* h = host()) h->layerTreeChanged();
}

// ---- Painting ------------------------------------------------------------------------------------------------

void PresentationLayer::paintShadow(QPainter& painter) const {
    if (shadowOpacity_ <= 0 || shadowColor_.alpha() == 0) return;
    const CGRect shape = shadowPath_ ? *shadowPath_ : bounds_;
    if (!shadowPath_ && backgroundColor_.alpha() == 0 && !contents_) return;
    // A soft edge from a few widening rings: the blur radius spread over rings of falling alpha.
    const double radius = std::max(0.0, shadowRadius_);
    const int rings = radius > 0 ? std::clamp(static_cast<int>(std::ceil(radius)), 1, 6) : 1;
    QColor colour = shadowColor_;
    const double baseAlpha = colour.alphaF() * shadowOpacity_ / rings;
    // Shadow offsets are given with y up; the canvas is flipped.
    const CGRect moved = CGRectOffset(shape, shadowOffset_.width, -shadowOffset_.height);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < rings; ++i) {
        const double grow = rings == 1 ? 0 : radius * (static_cast<double>(i) / (rings - 1) - 0.5);
        colour.setAlphaF(std::clamp(baseAlpha, 0.0, 1.0));
        painter.setBrush(colour);
        painter.drawPath(roundedRectPath(CGRectInset(moved, -grow, -grow), cornerRadius_ + std::max(0.0, grow)));
    }
}

void PresentationLayer::paint(QPainter& painter) const {
    if (hidden_ || opacity_ <= 0) return;
    painter.save();
    painter.setTransform(qTransform(transformToSuperlayer()), true);
    painter.setOpacity(painter.opacity() * opacity_);

    paintShadow(painter);
    const bool rounded = cornerRadius_ > 0;
    if (backgroundColor_.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(backgroundColor_);
        if (rounded) painter.drawPath(roundedRectPath(bounds_, cornerRadius_));
        else painter.drawRect(qRect(bounds_));
    }
    if (contents_) {
        if (contentsImage_.isNull()) contentsImage_ = qImageFromBitmap(contents_);
        const double scaleOnScreen = std::hypot(painter.transform().m11(), painter.transform().m12());
        const double pixelsPerPoint = contents_->width / std::max(1e-9, std::fabs(bounds_.size.width));
        const LayerFilter filter =
            scaleOnScreen * pixelsPerPoint < 1 ? minificationFilter_ : magnificationFilter_;
        painter.setRenderHint(QPainter::SmoothPixmapTransform, filter != LayerFilter::Nearest);
        if (rounded) {
            painter.save();
            painter.setClipPath(roundedRectPath(bounds_, cornerRadius_), Qt::IntersectClip);
        }
        painter.drawImage(qRect(bounds_), contentsImage_);
        if (rounded) painter.restore();
    }
    drawInContext(painter);
    if (!sublayers_.empty()) {
        painter.save();
        if (masksToBounds_) painter.setClipPath(roundedRectPath(bounds_, cornerRadius_), Qt::IntersectClip);
        for (const auto& sub : sublayers_) sub->paint(painter);
        painter.restore();
    }
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        // Drawn inside the bounds, as wide as asked.
        QPen pen(borderColor_, borderWidth_);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const CGRect inner = CGRectInset(CGRectStandardize(bounds_), borderWidth_ / 2, borderWidth_ / 2);
        if (rounded) painter.drawPath(roundedRectPath(inner, std::max(0.0, cornerRadius_ - borderWidth_ / 2)));
        else painter.drawRect(qRect(inner));
    }
    painter.restore();
}

// ---- Text ----------------------------------------------------------------------------------------------------

#define FM_TEXT_SETTER(Name, field, Type) \
    void TextLayer::Name(Type value) {    \
        if (field == value) return;       \
        field = value;                    \
        changed();                        \
    }
FM_TEXT_SETTER(setString, string_, const std::string&)
FM_TEXT_SETTER(setFontSize, fontSize_, double)
FM_TEXT_SETTER(setFontName, fontName_, const std::string&)
FM_TEXT_SETTER(setForegroundColor, foregroundColor_, const QColor&)
FM_TEXT_SETTER(setAlignmentMode, alignment_, Alignment)
FM_TEXT_SETTER(setWrapped, wrapped_, bool)
FM_TEXT_SETTER(setTruncationMode, truncation_, Truncation)
FM_TEXT_SETTER(setContentsGravity, gravity_, Gravity)
#undef FM_TEXT_SETTER

namespace {

// Cuts a UTF-16 line to fit `width` with an ellipsis at the truncation's place.
QString truncated(const QString& line, const QFontMetricsF& metrics, double width, TextLayer::Truncation mode) {
    if (mode == TextLayer::Truncation::None || metrics.horizontalAdvance(line) <= width) return line;
    const Qt::TextElideMode elide = mode == TextLayer::Truncation::Start    ? Qt::ElideLeft
                                    : mode == TextLayer::Truncation::Middle ? Qt::ElideMiddle
                                                                            : Qt::ElideRight;
    return metrics.elidedText(line, elide, width);
}

// The Qt font a text layer draws with: the face fontconfig resolves for the name, at the size in pixels.
QFont drawingFont(const std::string& fontName, double fontSize) {
    const TextFontRef font = TextFont::withName(fontName.empty() ? std::string_view("Helvetica") : fontName,
                                                std::min(fontSize, 4096.0));
    QFont qfont(QString::fromStdString(font->familyName()));
    qfont.setPixelSize(std::max(1, static_cast<int>(std::lround(font->pointSize()))));
    return qfont;
}

}  // namespace

double textLayerWidth(std::string_view text, const std::string& fontName, double fontSize) {
    if (text.empty() || !std::isfinite(fontSize) || fontSize <= 0) return 0;
    const QFontMetricsF metrics(drawingFont(fontName, fontSize));
    return metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

struct TextLayer::Cache {
    double width = -1;
    TextLayout layout;
    TextAlignment alignment = TextAlignment::Left;
    QFont font;
    QString text;
};

const TextLayer::Cache& TextLayer::layout(double width) const {
    if (cache_ && cache_->width == width) return *cache_;
    auto cache = std::make_shared<Cache>();
    cache->width = width;
    // Lines and their places come from the platform's layout; the glyphs are drawn by Qt in the family the
    // layout resolved through fontconfig.
    const TextFontRef font = TextFont::withName(fontName_.empty() ? std::string_view("Helvetica") : fontName_,
                                                std::min(fontSize_, 4096.0));
    if (alignment_ == Alignment::Right) cache->alignment = TextAlignment::Right;
    else if (alignment_ == Alignment::Centre) cache->alignment = TextAlignment::Centre;
    else if (alignment_ == Alignment::Justified) cache->alignment = TextAlignment::Justified;
    cache->layout = layoutText(string_, font, wrapped_ ? width : kUnlimitedTextSize, cache->alignment);
    cache->font = drawingFont(fontName_, fontSize_);
    cache->text = QString::fromStdString(string_);
    cache_ = std::move(cache);
    return *cache_;
}

void TextLayer::drawInContext(QPainter& painter) const {
    if (string_.empty() || foregroundColor_.alpha() == 0 || !std::isfinite(fontSize_) || fontSize_ <= 0) return;
    const CGRect box = CGRectStandardize(bounds());
    if (box.size.width <= 0 || box.size.height <= 0) return;
    const Cache& cache = layout(box.size.width);
    if (cache.layout.lines.empty()) return;
    painter.setFont(cache.font);
    painter.setPen(foregroundColor_);
    // The metrics textLayerWidth measures with, so that a text measured to fit is drawn whole.
    const QFontMetricsF metrics(cache.font);

    double top = box.origin.y;
    if (gravity_ != Gravity::TopLeft) top = CGRectGetMaxY(box) - cache.layout.height;
    painter.save();
    painter.setClipRect(qRect(box), Qt::IntersectClip);
    for (const TextLine& line : cache.layout.lines) {
        QString lineText = cache.text.mid(line.utf16Start, line.utf16Length);
        lineText = truncated(lineText, metrics, box.size.width, truncation_);
        double x = box.origin.x + line.x;
        if (!wrapped_) {
            // One line: aligned in the box by this layer, since layout without a width does not align.
            const double w = metrics.horizontalAdvance(lineText);
            if (cache.alignment == TextAlignment::Right) x = CGRectGetMaxX(box) - w;
            else if (cache.alignment == TextAlignment::Centre) x = box.origin.x + (box.size.width - w) / 2;
        }
        painter.drawText(QPointF(x, top + line.baseline), lineText);
    }
    painter.restore();
}

// ---- Shapes --------------------------------------------------------------------------------------------------

void ShapeLayer::setPath(const QPainterPath& path) {
    path_ = path;
    changed();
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
