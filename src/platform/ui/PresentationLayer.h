#pragma once
// Presentation layers: a retained tree of rectangles with geometry, style, contents and children, painted with
// QPainter by the widget that hosts the tree (LayerHost). A change never animates: every property takes its new
// value at once and asks the host for a repaint, which Qt coalesces into one paint per loop turn.
//
// Geometry follows the usual layer rules, in flipped coordinates (y down): a layer's `bounds` is its own
// coordinate space; the point bounds.origin + anchorPoint * bounds.size sits at `position` in the superlayer,
// with `transform` applied about it. Sublayers are painted in order above their layer's background and contents;
// the border is drawn above the sublayers. Opacity multiplies down the tree.
//
// Painting skips what cannot reach the painted area: every layer keeps the rectangle its subtree may draw in
// (`paintedExtent`: bounds, shadow, paths, sublayers beyond the bounds unless they are masked), made again only
// after a change in that subtree, and a subtree whose extent misses the area is not visited.
//
// Main thread only.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QRegion>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "platform/text/SharedText.h"
#include "platform/text/TextFont.h"

class QPainter;
class QWidget;

namespace fm {

class PresentationLayer;
using PresentationLayerPtr = std::shared_ptr<PresentationLayer>;

// The widget side of a layer tree: told when something in the tree changed.
class LayerHost {
public:
    virtual ~LayerHost() = default;
    virtual void layerTreeChanged() = 0;
    // `layer`, of the tree, changed what or where it draws (its superlayer, when a sublayer came or went). A host
    // that can repaint in part tells from it where; by default the whole tree is repainted.
    virtual void layerChanged(const PresentationLayer& layer) { layerTreeChanged(); }
};

enum class LayerFilter { Nearest, Linear, Trilinear };

class PresentationLayer : public std::enable_shared_from_this<PresentationLayer> {
public:
    PresentationLayer() = default;
    virtual ~PresentationLayer();
    PresentationLayer(const PresentationLayer&) = delete;
    PresentationLayer& operator=(const PresentationLayer&) = delete;

    // ---- Geometry ------------------------------------------------------------------------------------------
    CGRect bounds() const { return bounds_; }
    void setBounds(CGRect bounds);
    CGPoint position() const { return position_; }
    void setPosition(CGPoint position);
    CGPoint anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(CGPoint anchor);
    const CGAffineTransform& transform() const { return transform_; }
    void setTransform(const CGAffineTransform& transform);
    // The rectangle the layer covers in its superlayer (untransformed layers exactly; turned ones: the box).
    CGRect frame() const;
    void setFrame(CGRect frame);
    // Own coordinates to the superlayer's.
    CGAffineTransform transformToSuperlayer() const;
    // Own coordinates to `other`'s (null: the root of the tree).
    CGAffineTransform transformToLayer(const PresentationLayer* other) const;
    CGRect convertRectToLayer(CGRect rect, const PresentationLayer* other) const;
    CGPoint convertPointToLayer(CGPoint point, const PresentationLayer* other) const;

    // ---- Style ---------------------------------------------------------------------------------------------
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden);
    float opacity() const { return opacity_; }
    void setOpacity(float opacity);
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool masks);
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius);
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double width);
    // Shadow: drawn under the layer's background (or under the path when one is set).
    QColor shadowColor() const { return shadowColor_; }
    void setShadowColor(const QColor& color);
    float shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(float opacity);
    double shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(double radius);
    CGSize shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(CGSize offset);
    const std::optional<CGRect>& shadowPath() const { return shadowPath_; }
    void setShadowPath(const std::optional<CGRect>& path);

    // ---- Contents ------------------------------------------------------------------------------------------
    const CGImageRef& contents() const { return contents_; }
    void setContents(const CGImageRef& image);
    double contentsScale() const { return contentsScale_; }
    void setContentsScale(double scale);
    LayerFilter minificationFilter() const { return minificationFilter_; }
    virtual void setMinificationFilter(LayerFilter filter);
    LayerFilter magnificationFilter() const { return magnificationFilter_; }
    virtual void setMagnificationFilter(LayerFilter filter);

    // ---- Tree ----------------------------------------------------------------------------------------------
    const std::vector<PresentationLayerPtr>& sublayers() const { return sublayers_; }
    PresentationLayer* superlayer() const { return superlayer_; }
    // Adding a layer that has a superlayer moves it (to the end: adding it again brings it to the front).
    void addSublayer(const PresentationLayerPtr& layer);
    // Index clamped to the number of sublayers.
    void insertSublayer(const PresentationLayerPtr& layer, size_t index);
    // Below `sibling` (at the end when it is not a sublayer).
    void insertSublayerBelow(const PresentationLayerPtr& layer, const PresentationLayer* sibling);
    // Replaces the sublayers at once: these layers in this order (moved from other superlayers; repeats and this
    // layer itself left out); the old sublayers not among them lose their superlayer.
    void setSublayers(const std::vector<PresentationLayerPtr>& layers);
    // Takes out the sublayer at the index (nothing past the end), without looking for it.
    void removeSublayerAtIndex(size_t index);
    void removeFromSuperlayer();
    // The host of the tree this layer is in (the root's), or null.
    LayerHost* host() const;
    void setHost(LayerHost* host) { host_ = host; }

    // ---- Painting ------------------------------------------------------------------------------------------
    // Paints the layer and its subtree; the painter's transform maps the superlayer's coordinates. Only what
    // reaches the painter's device (and its clip, when one is set) is drawn; the painter's state is kept.
    void paint(QPainter& painter) const;
    // The same, where only `region` (the painter's device coordinates, as a paint event's region) is painted: layers
    // that reach none of its rectangles are not drawn. The pixels in the region are those of a whole paint.
    void paint(QPainter& painter, const QRegion& region) const;
    // The rectangle the layer and its subtree may draw in, in the layer's own coordinates (null: nothing).
    CGRect paintedExtent() const;
    // Tells the host to repaint.
    void setNeedsDisplay() const;
    // A rectangle in the layer's own coordinates inside which neither the layer nor its sublayers paint anything:
    // for a layer that shows only its border, its bounds inset by the border and the corners' reach; null otherwise.
    CGRect blankInterior() const;
    // Whether painting skips what cannot show (subtrees outside the painted area, shadow under an opaque
    // background) and fills tall shadows in parts; on by default, tests turn it off to compare the pixels.
    static void setPaintShortcuts(bool enabled);

protected:
    // The layer's own drawing, above background and contents and below the sublayers, in its own coordinates.
    virtual void drawInContext(QPainter&) const {}
    // Whether drawInContext may draw anything.
    virtual bool hasDrawing() const { return false; }
    // The rectangle the layer's own drawing covers (null when it draws nothing): styleRect() and, when
    // drawInContext draws, the bounds. A subclass whose drawInContext reaches beyond the bounds says so here.
    virtual CGRect ownPaintedRect() const;
    // The rectangle of the background, contents, border and shadow (null when the layer shows none of them).
    CGRect styleRect() const;
    virtual void changed() const { setNeedsDisplay(); }
    // A change of what or where the layer draws: its extent and its superlayers' are made again, then changed().
    void geometryChanged() const;

private:
    bool shadowShows() const;
    // `pieces`: the rectangles of the region painted, in device pixels, when there are several and the painter has no
    // clip of its own (else none).
    void paintShadow(QPainter& painter, const std::vector<QRect>& pieces) const;
    // `visible`: the area to paint, in the coordinates the painter's world transform maps to; `outer` and
    // `outerOpacity`: the superlayer's world transform and opacity.
    struct PaintArea;
    void paintTree(QPainter& painter, const PaintArea& visible, const QTransform& outer, qreal outerOpacity) const;
    // The layer's own coordinates to the device, given the superlayer's.
    QTransform worldTransform(const QTransform& outer) const;
    // A rectangle in the layer's own coordinates, bounded in the superlayer's.
    QRectF toSuperlayer(const QRectF& rect) const;
    // Whether the layer itself draws anything (a shadow, background, contents, border or drawInContext).
    bool drawsItself() const;

    CGRect bounds_{};
    CGPoint position_{};
    CGPoint anchorPoint_{0.5, 0.5};
    CGAffineTransform transform_ = CGAffineTransformIdentity;
    bool hidden_ = false;
    float opacity_ = 1;
    bool masksToBounds_ = false;
    double cornerRadius_ = 0;
    QColor backgroundColor_ = Qt::transparent;
    QColor borderColor_ = Qt::black;
    double borderWidth_ = 0;
    QColor shadowColor_ = Qt::black;
    float shadowOpacity_ = 0;
    double shadowRadius_ = 3;
    CGSize shadowOffset_{0, -3};
    std::optional<CGRect> shadowPath_;
    CGImageRef contents_;
    mutable QImage contentsImage_;  // contents_ as a QImage (the same pixels), made on first paint
    double contentsScale_ = 1;
    LayerFilter minificationFilter_ = LayerFilter::Linear;
    LayerFilter magnificationFilter_ = LayerFilter::Linear;
    std::vector<PresentationLayerPtr> sublayers_;
    PresentationLayer* superlayer_ = nullptr;
    LayerHost* host_ = nullptr;
    // paintedExtent(), while extentValid_. A visible layer whose extent is stale has stale superlayers too.
    mutable CGRect extent_{};
    mutable bool extentValid_ = false;
};

// Text in a layer, laid out with the platform's text layout (platform/text) in the layer's bounds and drawn from the
// very glyphs it shaped and placed (GlyphPainting.h), at the exact size: the lines a box was fitted to are the lines
// drawn, as the preview, the rasterizer and the web page draw them.
class TextLayer : public PresentationLayer {
public:
    enum class Alignment { Natural, Left, Right, Centre, Justified };
    enum class Truncation { None, Start, Middle, End };
    enum class Gravity { TopLeft, BottomLeft, Bottom, BottomRight };

    const std::string& string() const { return string_.string(); }
    void setString(const std::string& string);
    // Shares the text (no copy): its layouts, its shaping and the keys they are kept under hold it.
    void setString(const SharedText& string);
    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    // Family or font name (one that is not installed: fontconfig's substitute for it); empty: the default font.
    const std::string& fontName() const { return fontName_; }
    void setFontName(const std::string& name);
    QColor foregroundColor() const { return foregroundColor_; }
    void setForegroundColor(const QColor& color);
    Alignment alignmentMode() const { return alignment_; }
    void setAlignmentMode(Alignment alignment);
    bool wrapped() const { return wrapped_; }
    void setWrapped(bool wrapped);
    Truncation truncationMode() const { return truncation_; }
    void setTruncationMode(Truncation truncation);
    // Where the layer's contents image sits in its bounds when it is smaller than them. A text layer's image is
    // its whole bounds with the text set from the top, so the gravity moves no text: a line in a taller box is
    // drawn at its top, as the preview and the rasterizer draw it.
    Gravity contentsGravity() const { return gravity_; }
    void setContentsGravity(Gravity gravity);

protected:
    void drawInContext(QPainter& painter) const override;
    bool hasDrawing() const override { return !string_.empty(); }

private:
    // The lines as drawn (laid out, cut to the box, placed and shaped), those that can show in a box of the height
    // and some below it; kept until the text, font, size, alignment, wrapping or truncation changes; made again for
    // another box width or a box taller than they reach, or taken from another layer that draws the same.
    struct Cache;
    struct LayoutKey;
    const Cache& layout(double width, double height) const;
    std::shared_ptr<const Cache> sharedLayout(double width, double reach) const;
    std::shared_ptr<const Cache> makeLayout(double width, double reach) const;
    void textChanged();
    mutable std::shared_ptr<const Cache> cache_;

    SharedText string_;
    double fontSize_ = 36;
    std::string fontName_ = "Helvetica";
    QColor foregroundColor_ = Qt::white;
    Alignment alignment_ = Alignment::Natural;
    bool wrapped_ = false;
    Truncation truncation_ = Truncation::None;
    Gravity gravity_ = Gravity::TopLeft;
};

// The width a TextLayer with that font name and size draws `text` in (one line): measured by platform/text on the
// glyphs it draws, so a box of that width shows the text whole.
double textLayerWidth(std::string_view text, const std::string& fontName, double fontSize);
// The face a TextLayer with that font name and size lays its text out and draws it in: TextFont::forTextLayer's, as
// the preview, the thumbnail and the web page take it (empty: "Helvetica"'s), the size at most 4096.
TextFontRef textLayerTextFont(std::string_view fontName, double fontSize);

// A filled path in the layer's coordinates.
class ShapeLayer : public PresentationLayer {
public:
    const QPainterPath& path() const { return path_; }
    void setPath(const QPainterPath& path);
    QColor fillColor() const { return fillColor_; }
    void setFillColor(const QColor& color);

protected:
    void drawInContext(QPainter& painter) const override;
    bool hasDrawing() const override { return !path_.isEmpty(); }
    CGRect ownPaintedRect() const override;

private:
    QPainterPath path_;
    QColor fillColor_ = Qt::black;
};

// Conversions between the graphics layer's types and Qt's.
QTransform qTransform(const CGAffineTransform& t);
// A copy of the bitmap's pixels.
QImage qImageFromBitmap(const CGImageRef& image);
// The bitmap's own pixels (read only: Qt copies them before any change), held until the image's last copy goes.
QImage qImageSharingBitmap(const CGImageRef& image);

}  // namespace fm
