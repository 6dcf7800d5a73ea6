#include "rasterizer/LayerRasterizer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "model/FMColor.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "model/FMScreen.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/Blur.h"
#include "platform/graphics/Drawing.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "rasterizer/TextDrawing.h"

namespace fm {

PictureRequests::Options picturesAtHand() {
    PictureRequests::Options options;
    options.nearestMeanwhile = true;
    return options;
}

int64_t FMAlignmentForNSTextAlignnent(int64_t alignment) {
    switch (alignment) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    default: return 0;
    }
}

namespace {

bool colourVisible(FMColor colour) { return colour > 0xFFFFFF; }

void setSourceColour(cairo_t* cr, FMColor colour, double alpha) {
    cairo_set_source_rgba(cr, FMColorRed(colour) / 255.0, FMColorGreen(colour) / 255.0, FMColorBlue(colour) / 255.0,
                          FMColorAlpha(colour) / 255.0 * alpha);
}

cairo_matrix_t cairoMatrix(const CGAffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

void concat(cairo_t* cr, const CGAffineTransform& t) {
    cairo_matrix_t m = cairoMatrix(t);
    cairo_transform(cr, &m);
}

// A new path: the rounded rectangle (0, 0, width, height) with both corner radii `radius`.
void roundedRectPath(cairo_t* cr, double width, double height, double radius) {
    cairo_new_path(cr);
    cairoRoundedRectangle(cr, width, height, radius);
}

// What one drawing shares: the layer that counts as masking to its bounds whatever its flag says (a screen drawn
// on its own), and the cairo forms of the bitmaps drawn so far.
struct RenderState {
    const FMLayer* forcedMask = nullptr;
    int depth = 0;
    // Trees nested deeper (through component instances too) are not followed further: what a document may hold
    // (admittedLayerDepth), which the stack of every thread that draws holds. The model also refuses components
    // that contain themselves; this keeps a drawing finite whatever it is given.
    const int maxDepth = int(admittedLayerDepth());
    PictureRequests* atHand = nullptr;                                     // none: levels are made on the spot
    std::vector<std::shared_ptr<const picture_cache::CairoSurface>> held;  // what this drawing draws from
    TextDrawing text;

    RenderState() = default;
    RenderState(const RenderState&) = delete;
    RenderState& operator=(const RenderState&) = delete;

    bool masks(const FMLayer& layer) const { return layer.masksToBounds() || &layer == forcedMask; }

    // What a picture is drawn from: `surface` holds the part of the level (levelWidth x levelHeight) from (x, y);
    // an `owned` one is the caller's to destroy.
    struct Source {
        cairo_surface_t* surface = nullptr;
        int levelWidth = 0, levelHeight = 0;
        int x = 0, y = 0;
        bool owned = false;
    };

    // The picture of a layer of `size` at the level of its chain for `pixels`, the size it is drawn at, in cairo's
    // pixel order: the picture cache's copy of the level, or, drawing from the levels at hand, a copy of the part
    // within `visible` (the layer's part that can show) where that is a small part of a large level, as when a
    // larger picture overflows the screen of a thumbnail.
    Source surfaceFor(FMImage& picture, CGSize pixels, CGRect visible, CGSize size) {
        const CGImageRef level = atHand ? atHand->picture(picture, pixels) : picture.pictureForSize(pixels);
        if (!level || level->empty()) return {};
        if (atHand)
            if (Source part = partOf(*level, pixels, visible, size); part.surface) return part;
        auto surface = picture_cache::cairoSurfaceOf(level);
        // A copy cairo can hold (its sides at most kMaxRasterSide) is refused only for want of memory: a drawing made
        // on the spot (an export) then fails rather than leaving the picture out.
        if (!surface && !atHand && level->width <= kMaxRasterSide && level->height <= kMaxRasterSide)
            throw std::bad_alloc();
        if (!surface) return {};
        held.push_back(surface);
        return {surface->surface, level->width, level->height, 0, 0, false};
    }

    static Source partOf(const Bitmap& level, CGSize pixels, CGRect visible, CGSize size) {
        constexpr int64_t kLarge = int64_t(1) << 20;  // pixels
        if (int64_t(level.width) * level.height < kLarge || !(size.width > 0) || !(size.height > 0) ||
            CGRectIsNull(visible) || !std::isfinite(visible.origin.x) || !std::isfinite(visible.size.width))
            return {};
        const double sx = level.width / size.width, sy = level.height / size.height;
        // Room for the filter that scales the part down: a few of the level's pixels each side.
        const int mx = int(std::ceil(2 * level.width / std::max(pixels.width, 1.0))) + 2;
        const int my = int(std::ceil(2 * level.height / std::max(pixels.height, 1.0))) + 2;
        auto within = [](double v, int most) { return int(std::clamp(v, 0.0, double(most))); };
        const int x0 = within(std::floor(CGRectGetMinX(visible) * sx) - mx, level.width);
        const int x1 = within(std::ceil(CGRectGetMaxX(visible) * sx) + mx, level.width);
        const int y0 = within(std::floor(CGRectGetMinY(visible) * sy) - my, level.height);
        const int y1 = within(std::ceil(CGRectGetMaxY(visible) * sy) + my, level.height);
        if (x1 <= x0 || y1 <= y0 || int64_t(x1 - x0) * (y1 - y0) * 4 > int64_t(level.width) * level.height) return {};
        cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0);
        if (cairo_surface_status(part) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(part);
            return {};
        }
        cairo_surface_flush(part);
        bitmapRectToCairoARGB32(level, x0, y0, x1 - x0, y1 - y0, cairo_image_surface_get_data(part),
                                size_t(cairo_image_surface_get_stride(part)));
        cairo_surface_mark_dirty(part);
        return {part, level.width, level.height, x0, y0, true};
    }
};

CGRect visualExtents(const FMLayer& layer, const CGAffineTransform& t, const RenderState& state, int depth = 0) {
    if (!(layer.opacity() > 0) || layer.scale() == 0 || depth > state.maxDepth) return CGRectNull;
    if (layer.isComponentInstance()) {
        const auto screen = layer.componentScreen();
        return visualExtents(*screen, t, state, depth + 1);
    }
    const bool paints = colourVisible(layer.backgroundColor()) || layer.image() || layer.hasVisibleBorder();
    const CGRect own = CGRectApplyAffineTransform(CGRectMake(0, 0, layer.width(), layer.height()), t);
    CGRect result = paints ? own : CGRectNull;
    const bool masks = state.masks(layer);
    if (!(paints && masks)) {
        CGRect children = CGRectNull;
        const CGPoint offset = layer.contentOffset();
        const CGAffineTransform inner = CGAffineTransformConcat(CGAffineTransformMakeTranslation(-offset.x, -offset.y),
                                                                t);
        for (const auto& sublayer : layer.sublayers()) {
            if (!sublayer) continue;
            children = CGRectUnion(
                children,
                visualExtents(*sublayer,
                              CGAffineTransformConcat(sublayer->toSuperPictureTransformWithoutContentOffset(), inner),
                              state, depth + 1));
        }
        if (masks) children = CGRectIntersection(children, own);
        result = CGRectUnion(result, children);
    }
    if (layer.hasVisibleShadow() && !CGRectIsNull(result)) {
        const CGRect shadow = CGRectApplyAffineTransform(CGRectMake(layer.shadowOffset().width,
                                                                    layer.shadowOffset().height, layer.shadowRadius(),
                                                                    layer.shadowRadius()),
                                                         t);
        const CGPoint zero = CGPointApplyAffineTransform(CGPointZero, t);
        const double blur = shadow.size.width;
        const CGRect cast = CGRectInset(CGRectOffset(result, shadow.origin.x - zero.x, shadow.origin.y - zero.y), -blur,
                                        -blur);
        result = CGRectUnion(result, cast);
    }
    return result;
}

// A transparency group: the layer and its subtree drawn into a surface of their own over the group's rectangle,
// then composited as one, with the shadow beneath and the opacity on both.
class Group {
public:
    ~Group() {
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
    }

    // False when the rectangle shows nothing of the target (nothing needs drawing).
    bool begin(cairo_t* outer, const CGRect& rect) {
        double x1 = INFINITY, y1 = INFINITY, x2 = -INFINITY, y2 = -INFINITY;
        const double xs[2] = {CGRectGetMinX(rect), CGRectGetMaxX(rect)};
        const double ys[2] = {CGRectGetMinY(rect), CGRectGetMaxY(rect)};
        for (double x : xs)
            for (double y : ys) {
                double dx = x, dy = y;
                cairo_user_to_device(outer, &dx, &dy);
                x1 = std::min(x1, dx), y1 = std::min(y1, dy), x2 = std::max(x2, dx), y2 = std::max(y2, dy);
            }
        double cx1, cy1, cx2, cy2;
        cairo_save(outer);
        cairo_identity_matrix(outer);
        cairo_clip_extents(outer, &cx1, &cy1, &cx2, &cy2);
        cairo_restore(outer);
        const double left = std::floor(std::max(x1, cx1)), top = std::floor(std::max(y1, cy1));
        const double right = std::ceil(std::min(x2, cx2)), bottom = std::ceil(std::min(y2, cy2));
        if (!(right > left && bottom > top)) return false;
        x_ = int(left);
        y_ = int(top);
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(right - left), int(bottom - top));
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return false;
        cr_ = cairo_create(surface_);
        cairo_set_tolerance(cr_, cairo_get_tolerance(outer));
        cairo_matrix_t m;
        cairo_get_matrix(outer, &m);
        m.x0 -= x_;
        m.y0 -= y_;
        cairo_set_matrix(cr_, &m);
        cairo_rectangle(cr_, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
        cairo_clip(cr_);
        return true;
    }

    cairo_t* context() const { return cr_; }

    // Composites the group into `outer`: first the shadow of its content, when `shadowOf` is given, then the
    // content, both at `alpha`.
    void end(cairo_t* outer, const FMLayer* shadowOf, double alpha) {
        cairo_surface_flush(surface_);
        cairo_save(outer);
        if (shadowOf) drawShadow(outer, *shadowOf, alpha);
        cairo_identity_matrix(outer);
        cairo_set_source_surface(outer, surface_, x_, y_);
        cairo_paint_with_alpha(outer, alpha);
        cairo_restore(outer);
    }

private:
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    int x_ = 0, y_ = 0;

    void drawShadow(cairo_t* outer, const FMLayer& layer, double alpha) {
        // Offset and blur go through the drawing's transformation, as the layer's geometry does.
        double dx = layer.shadowOffset().width, dy = layer.shadowOffset().height;
        cairo_user_to_device_distance(outer, &dx, &dy);
        cairo_matrix_t m;
        cairo_get_matrix(outer, &m);
        const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
        const double sigma = std::max(0.0, layer.shadowRadius()) * scale / 2;
        // A shadow thrown farther than any bitmap reaches shows nothing.
        if (!(std::fabs(dx) < kMaxRasterSide * 2.0) || !(std::fabs(dy) < kMaxRasterSide * 2.0) || !std::isfinite(sigma))
            return;
        // Wide blurs work on a coarser mask: cells of k x k pixels, so that the blur spans about four cells
        // whatever its width and the mask stays small; the result is stretched back with bilinear filtering.
        const double limited = std::min(sigma, kMaxGaussianBlurMargin / 3.0);
        const int k = limited > 8 ? int(std::ceil(limited / 4)) : 1;
        const double cellSigma = limited / k;
        const int margin = gaussianBlurMargin(cellSigma);
        const int width = cairo_image_surface_get_width(surface_), height = cairo_image_surface_get_height(surface_);
        const int cellsWide = (width + k - 1) / k, cellsHigh = (height + k - 1) / k;
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, cellsWide + 2 * margin,
                                                           cellsHigh + 2 * margin);
        if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(mask);
            return;
        }
        cairo_surface_flush(mask);
        uint8_t* out = cairo_image_surface_get_data(mask);
        const size_t outStride = size_t(cairo_image_surface_get_stride(mask));
        const uint8_t* in = cairo_image_surface_get_data(surface_);
        const size_t inStride = size_t(cairo_image_surface_get_stride(surface_));
        // Each cell holds the mean alpha of its pixels (pixels past the group's edge count as 0).
        std::vector<uint64_t> sums(static_cast<size_t>(cellsWide));
        for (int cy = 0; cy < cellsHigh; ++cy) {
            std::fill(sums.begin(), sums.end(), 0);
            for (int y = cy * k; y < std::min((cy + 1) * k, height); ++y) {
                const auto* row = reinterpret_cast<const uint32_t*>(in + size_t(y) * inStride);
                for (int x = 0; x < width; ++x) sums[size_t(x / k)] += row[x] >> 24;
            }
            uint8_t* dst = out + size_t(cy + margin) * outStride + size_t(margin);
            const uint64_t area = uint64_t(k) * uint64_t(k);
            for (int cx = 0; cx < cellsWide; ++cx) dst[cx] = uint8_t((sums[size_t(cx)] + area / 2) / area);
        }
        gaussianBlurAlpha(out, cellsWide + 2 * margin, cellsHigh + 2 * margin, outStride, cellSigma);
        cairo_surface_mark_dirty(mask);
        cairo_save(outer);
        cairo_identity_matrix(outer);
        cairo_translate(outer, x_ + dx - double(margin) * k, y_ + dy - double(margin) * k);
        cairo_scale(outer, k, k);
        setSourceColour(outer, layer.shadowColor(), alpha);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(mask);
        cairo_pattern_set_filter(pattern, k > 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
        cairo_mask(outer, pattern);
        cairo_pattern_destroy(pattern);
        cairo_restore(outer);
        cairo_surface_destroy(mask);
    }
};

void drawHierarchy(const FMLayer& layer, bool drawSublayers, cairo_t* cr, double alpha, RenderState& state) {
    // An instance shows its component's content at the component screen's size.
    const std::shared_ptr<FMScreen> componentScreen = layer.componentScreen();
    const FMLayer& d = componentScreen ? *componentScreen : layer;
    const double width = d.width(), height = d.height();
    if (!std::isfinite(width) || !std::isfinite(height) || state.depth >= state.maxDepth) return;
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(state.depth);

    double cx1, cy1, cx2, cy2;
    cairo_clip_extents(cr, &cx1, &cy1, &cx2, &cy2);
    const CGRect visible = CGRectIntersection(visualExtents(d, CGAffineTransformIdentity, state, state.depth),
                                              CGRectMake(cx1, cy1, cx2 - cx1, cy2 - cy1));
    if (CGRectIsNull(visible) || CGRectIsEmpty(visible)) return;

    cairo_save(cr);
    Group group;
    cairo_t* target = cr;
    double ownAlpha = alpha;
    if (d.hasVisibleShadow() || layer.opacity() < 1) {
        if (!group.begin(cr, visible)) {
            cairo_restore(cr);
            return;
        }
        target = group.context();
        ownAlpha = 1;
    }

    const double radius = d.visibleRadius();
    const bool zeroSize = width == 0 && height == 0;
    const bool isText = d.text().has_value();
    if (!zeroSize) {
        if (isText) {
            state.text.draw(target, d, ownAlpha);
        } else if (colourVisible(d.backgroundColor()) || d.image()) {
            cairo_save(target);
            roundedRectPath(target, width, height, radius);
            cairo_clip(target);
            if (colourVisible(d.backgroundColor())) {
                roundedRectPath(target, width, height, radius);
                setSourceColour(target, d.backgroundColor(), ownAlpha);
                cairo_fill(target);
            }
            if (d.image()) {
                // Stretched to the layer's size; a video shows its still frame, a sound nothing.
                double wx = width, wy = 0, hx = 0, hy = height;
                cairo_user_to_device_distance(target, &wx, &wy);
                cairo_user_to_device_distance(target, &hx, &hy);
                const CGSize drawn{std::hypot(wx, wy), std::hypot(hx, hy)};
                double cx0 = 0, cy0 = 0, cx1 = 0, cy1 = 0;
                cairo_clip_extents(target, &cx0, &cy0, &cx1, &cy1);
                const RenderState::Source source = state.surfaceFor(*d.image(), drawn,
                                                                    CGRectMake(cx0, cy0, cx1 - cx0, cy1 - cy0),
                                                                    CGSizeMake(width, height));
                if (source.surface) {
                    cairo_rectangle(target, 0, 0, width, height);
                    cairo_clip(target);
                    cairo_scale(target, width / source.levelWidth, height / source.levelHeight);
                    cairo_set_source_surface(target, source.surface, source.x, source.y);
                    cairo_pattern_set_extend(cairo_get_source(target), CAIRO_EXTEND_PAD);
                    cairo_pattern_set_filter(cairo_get_source(target), CAIRO_FILTER_GOOD);
                    cairo_paint_with_alpha(target, ownAlpha);
                    if (source.owned) cairo_surface_destroy(source.surface);  // the pattern keeps it until restored
                }
            }
            cairo_restore(target);
        }
    }

    const bool masks = state.masks(d);
    if (drawSublayers && d.countOfSublayers() > 0 && !(zeroSize && masks)) {
        cairo_save(target);
        if (masks) {
            roundedRectPath(target, width, height, radius);
            cairo_clip(target);
        }
        cairo_translate(target, -d.contentOffset().x, -d.contentOffset().y);
        for (const auto& sublayer : d.sublayers()) {
            if (!sublayer || !(sublayer->opacity() > 0) || !(sublayer->scale() > 0)) continue;
            cairo_save(target);
            concat(target, sublayer->toSuperPictureTransformWithoutContentOffset());
            drawHierarchy(*sublayer, true, target, sublayer->opacity(), state);
            cairo_restore(target);
        }
        cairo_restore(target);
    }

    if (!isText && d.hasVisibleBorder() && !zeroSize) {
        // Twice the width, clipped to the outline: exactly the border width shows inside it.
        cairo_save(target);
        roundedRectPath(target, width, height, radius);
        cairo_clip(target);
        roundedRectPath(target, width, height, radius);
        cairo_set_line_width(target, 2 * d.borderWidth());
        setSourceColour(target, d.borderColor(), ownAlpha);
        cairo_stroke(target);
        cairo_restore(target);
    }

    if (target != cr) group.end(cr, layer.hasVisibleShadow() ? &layer : nullptr, alpha);
    cairo_restore(cr);
}

CGImageRef createImage(const FMLayer& layer, CGSize pixelSize, const CGAffineTransform& transform, bool drawSublayers,
                       const FMLayer* forcedMask, PictureRequests* atHand) {
    const double w = std::ceil(pixelSize.width), h = std::ceil(pixelSize.height);
    const int width = w >= 1 ? (w <= kMaxRasterSide ? int(w) : 0) : 1;
    const int height = h >= 1 ? (h <= kMaxRasterSide ? int(h) : 0) : 1;
    if (width == 0 || height == 0 || int64_t(width) * height > kMaxRasterPixels) return nullptr;
    // Owned here, also when the drawing throws (an export's, for want of memory).
    const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy);
    if (const cairo_status_t status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS) {
        if (status == CAIRO_STATUS_NO_MEMORY && !atHand) throw std::bad_alloc();  // see surfaceFor
        return nullptr;
    }
    {
        const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
        // Curves flattened finely enough that rounded corners are right to a few hundredths of a pixel.
        cairo_set_tolerance(cr.get(), 0.02);
        const cairo_matrix_t m = cairoMatrix(transform);
        if (cairo_matrix_t inverse = m; cairo_matrix_invert(&inverse) == CAIRO_STATUS_SUCCESS) {
            cairo_set_matrix(cr.get(), &m);
            RenderState state;
            state.forcedMask = forcedMask;
            state.atHand = atHand;
            drawHierarchy(layer, drawSublayers, cr.get(), 1, state);
        }
    }
    cairo_surface_flush(surface.get());
    return makeImage(bitmapFromCairoARGB32(cairo_image_surface_get_data(surface.get()), width, height,
                                           size_t(cairo_image_surface_get_stride(surface.get()))));
}

}  // namespace

CGRect recursiveVisualExtents(const FMLayer* layer, const CGAffineTransform& transform) {
    if (!layer) return CGRectNull;
    RenderState state;
    return visualExtents(*layer, transform, state);
}

void CGContextDrawLayerHierarchy(const FMLayer* layer, bool drawSublayers, cairo_t* context, PictureRequests* atHand) {
    if (!layer || !context) return;
    RenderState state;
    state.atHand = atHand;
    drawHierarchy(*layer, drawSublayers, context, 1, state);
}

CGImageRef _createCGImageWithSize(const FMLayer& layer, CGSize pixelSize, const CGAffineTransform& transform,
                                  bool drawSublayers, PictureRequests* atHand) {
    return createImage(layer, pixelSize, transform, drawSublayers, nullptr, atHand);
}

CGImageRef createCGImage(const FMLayer& layer, PictureRequests* atHand) {
    // A layer without a parent (a screen) is cut to its own rectangle. The model is not touched for this: the
    // drawing treats the layer as masking.
    const FMLayer* forcedMask = layer.superPicture() ? nullptr : &layer;
    const CGAffineTransform world = toWorldTransform(&layer);
    RenderState state;
    state.forcedMask = forcedMask;
    CGRect extents = visualExtents(layer, world, state);
    if (CGRectIsNull(extents) || !(extents.size.width >= 1) || !(extents.size.height >= 1))
        extents = CGRectMake(0, 0, 1, 1);
    extents = CGRectIntegral(extents);
    const CGAffineTransform t = CGAffineTransformConcat(world, CGAffineTransformMakeTranslation(-extents.origin.x,
                                                                                                -extents.origin.y));
    return createImage(layer, extents.size, t, true, forcedMask, atHand);
}

FMLayerImage imageWithPointSize(const FMLayer& layer, CGSize pointSize, double pixelsPerPoint, bool drawSublayers,
                                PictureRequests* atHand) {
    if (!(pixelsPerPoint >= 1)) pixelsPerPoint = 1;
    const CGSize bounds = layer.bounds().size;
    const double bw = std::max(bounds.width, 1.0), bh = std::max(bounds.height, 1.0);
    const double f = std::min(pointSize.width / bw, pointSize.height / bh) * pixelsPerPoint;
    FMLayerImage result;
    if (!(f > 0) || !std::isfinite(f)) return result;
    result.bitmap = createImage(layer, CGSizeMake(bw * f, bh * f), CGAffineTransformMakeScale(f, f), drawSublayers,
                                nullptr, atHand);
    if (result.bitmap)
        result.size = CGSizeMake(result.bitmap->width / pixelsPerPoint, result.bitmap->height / pixelsPerPoint);
    return result;
}

std::optional<std::string> renderFileNameForLayerName(const std::string& name) {
    constexpr size_t kMaxNameBytes = 200;
    std::string stem;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) continue;
        switch (c) {
        case '/':
        case '\\':
        case '?':
        case '%':
        case '*':
        case '|':
        case '"':
        case '<':
        case '>': continue;
        default: stem.push_back(char(c));
        }
    }
    if (stem.size() > kMaxNameBytes) {
        size_t cut = kMaxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        stem.resize(cut);
    }
    if (stem.empty()) return std::nullopt;
    return stem + ".png";
}

std::optional<std::string> renderToDirectory(const FMLayer& layer, const std::string& directory, Error* error) {
    const auto fail = [&](const std::string& reason) -> std::optional<std::string> {
        if (error)
            *error = Error(errors::kFablemarkDomain, -2, localized("The layer could not be saved as an image."),
                           localized(reason));
        return std::nullopt;
    };
    const auto fileName = renderFileNameForLayerName(layer.name().value_or(std::string()));
    if (!fileName) return fail("The layer's name leaves nothing to name the file after.");
    CGImageRef image;
    std::optional<std::vector<uint8_t>> png;
    // Its pictures are decoded for it: where memory is short for one, or for the image, the export fails so.
    if (const auto failure = runJob("drawing a layer as an image", [&] {
            image = createCGImage(layer);
            png = image ? CGImageConvertToPNGData(image) : std::nullopt;
            if (image && !png) throw std::bad_alloc();  // an image at hand fails to encode only so
        }))
        return fail(failure->reason(localized("export it")));
    if (!png) return fail("The layer is too large to be drawn as an image.");
    const std::string path = files::uniqueFilePath(format("%@/%@", directory, *fileName));
    Error writeError;
    if (!files::writeFile(path, *png, true, &writeError)) {
        if (error) *error = writeError;
        return std::nullopt;
    }
    return path;
}

}  // namespace fm
