/*
 * Turns Figma node JSON into drawing data and bitmaps. It reads transforms and colours, parses SVG
 * path strings into FMPath, computes tight path bounds and replays paths into a cairo context. The
 * paint helpers fill a bitmap with solid or gradient paints and return false for anything they
 * cannot draw. renderLocally ties these together: it accepts only simple shapes, sizes a bitmap
 * from the stroke or node bounds, and draws fills then strokes in y-up coordinates through clips
 * and groups. It then wraps the pixels in an image with the offset and size that image covers, or
 * returns null so the caller can get the bitmap elsewhere.
 */
#include "importers/FigmaRender.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "model/FMScreen.h"
#include "platform/graphics/Bitmap.h"

namespace fm {

// ---- Value readers ---------------------------------------------------------------------------------------------

double safeDoubleValue(const Value& value, double fallback) { return value.isNumber() ? value.asReal() : fallback; }

// Reads a 2x3 matrix [[a, c, tx], [b, d, ty]]. A row that is not a three-element array keeps its
// identity entries, and any non-numeric entry falls back to its identity value, so malformed input
// degrades to the identity rather than failing.
CGAffineTransform parseTransform(const Value& matrix) {
    CGAffineTransform t = CGAffineTransformIdentity;
    if (!matrix.isArray() || matrix.size() != 2) return t;
    const Value& row0 = matrix[size_t(0)];
    const Value& row1 = matrix[size_t(1)];
    if (row0.isArray() && row0.size() == 3) {
        t.a = safeDoubleValue(row0[size_t(0)], 1);
        t.c = safeDoubleValue(row0[size_t(1)], 0);
        t.tx = safeDoubleValue(row0[size_t(2)], 0);
    }
    if (row1.isArray() && row1.size() == 3) {
        t.b = safeDoubleValue(row1[size_t(0)], 0);
        t.d = safeDoubleValue(row1[size_t(1)], 1);
        t.ty = safeDoubleValue(row1[size_t(2)], 0);
    }
    return t;
}

namespace {

// A component in 0..1 (times the factor) to a byte, truncated; out of range and NaN clamp.
unsigned truncatedByte(double v) {
    v *= 255.0;
    // The negated comparison also catches NaN, which would fail a plain v <= 0 test; for example r
    // = 0.5 gives 127.5, which truncates to 127.
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<unsigned>(v);
}

struct ColorComponents {
    double r = 1, g = 1, b = 1, a = 1;
};

// Missing components default to 1, but a colour that is not a dictionary becomes fully transparent
// white (alpha 0).
ColorComponents readColor(const Value& color) {
    ColorComponents c;
    if (!color.isDictionary()) {
        c.a = 0;
        return c;
    }
    c.r = safeDoubleValue(color["r"], 1);
    c.g = safeDoubleValue(color["g"], 1);
    c.b = safeDoubleValue(color["b"], 1);
    c.a = safeDoubleValue(color["a"], 1);
    return c;
}

}  // namespace

FMColor parseFMColor(const Value& color, double opacity) {
    ColorComponents c = readColor(color);
    return makeFMColor(truncatedByte(c.r), truncatedByte(c.g), truncatedByte(c.b), truncatedByte(c.a * opacity));
}

// Keeps the components as unclamped doubles in a dictionary with all four keys, which
// setSourceColor and the gradient stops read directly.
Value parseColor(const Value& color, double opacity) {
    ColorComponents c = readColor(color);
    return Value(Value::Dictionary{{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a * opacity}});
}

// ---- Paths -----------------------------------------------------------------------------------------------------

namespace {

void extendBounds(double& lo, double& hi, double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
}

// The extremes of one coordinate of a cubic from p0 (with controls p1, p2) to p3 within (0, 1).
void cubicExtremes(double p0, double p1, double p2, double p3, double& lo, double& hi) {
    // Derivative: 3[(p1-p0)(1-t)^2 + 2(p2-p1)t(1-t) + (p3-p2)t^2] = at^2 + bt + c.
    double a = -p0 + 3 * p1 - 3 * p2 + p3;
    // a, b and c are the derivative divided by 3, which leaves its roots unchanged; for p = 0, 1,
    // 1, 0 this gives a = 0, b = -2, c = 1, so the single root t = 0.5 yields the extreme 0.75.
    double b = 2 * (p0 - 2 * p1 + p2);
    double c = p1 - p0;
    auto at = [&](double t) {
        double u = 1 - t;
        return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
    };
    auto consider = [&](double t) {
        if (t > 0 && t < 1) extendBounds(lo, hi, at(t));
    };
    // When the quadratic term vanishes the derivative is linear, with at most one root; when both
    // a and b vanish there is no interior extreme to add.
    if (std::fabs(a) < 1e-12) {
        if (std::fabs(b) > 1e-12) consider(-c / b);
        return;
    }
    double disc = b * b - 4 * a * c;
    // A negative discriminant means the coordinate is monotonic on the segment, so the endpoints
    // already bound it.
    if (disc < 0) return;
    double root = std::sqrt(disc);
    consider((-b + root) / (2 * a));
    consider((-b - root) / (2 * a));
}

locale_t cLocale() {
    // A C locale makes strtod_l read '.' as the decimal point whatever locale the process uses;
    // the static is created once and shared by all threads.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// Computes tight bounds from endpoints and curve extremes rather than control points, so a curve
// whose controls stick out does not widen the box.
CGRect FMPath::pathBoundingBox() const {
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    CGPoint current{0, 0};
    CGPoint subpathStart{0, 0};
    bool any = false;
    for (const auto& e : elements) {
        switch (e.op) {
        case Op::Move:
            // A lone move still counts towards the bounds, so a path made only of moves yields a
            // zero-size box rather than CGRectNull.
            current = subpathStart = e.points[0];
            extendBounds(minX, maxX, current.x);
            extendBounds(minY, maxY, current.y);
            any = true;
            break;
        case Op::Line:
            extendBounds(minX, maxX, current.x);
            extendBounds(minY, maxY, current.y);
            current = e.points[0];
            extendBounds(minX, maxX, current.x);
            extendBounds(minY, maxY, current.y);
            any = true;
            break;
        case Op::Curve:
            extendBounds(minX, maxX, current.x);
            extendBounds(minY, maxY, current.y);
            extendBounds(minX, maxX, e.points[2].x);
            extendBounds(minY, maxY, e.points[2].y);
            cubicExtremes(current.x, e.points[0].x, e.points[1].x, e.points[2].x, minX, maxX);
            cubicExtremes(current.y, e.points[0].y, e.points[1].y, e.points[2].y, minY, maxY);
            current = e.points[2];
            any = true;
            break;
        // Close draws back to the subpath's start, which is already inside the bounds, so it only
        // resets the current point for the next segment.
        case Op::Close: current = subpathStart; break;
        }
    }
    // A path without elements returns CGRectNull, which callers must not treat as a real
    // rectangle.
    if (!any) return CGRectNull;
    return CGRectMake(minX, minY, maxX - minX, maxY - minY);
}

FMPath FMPath::transformed(const CGAffineTransform& t) const {
    // Works on a copy and maps every stored point, control points included; an affine map of a
    // Bézier's control points gives the mapped curve.
    FMPath out = *this;
    for (auto& e : out.elements)
        for (auto& p : e.points) p = CGPointApplyAffineTransform(p, t);
    return out;
}

void FMPath::addToContext(cairo_t* cr) const {
    // Starting a new path drops whatever path the context held, so the caller's next clip or fill
    // sees only these elements.
    cairo_new_path(cr);
    for (const auto& e : elements) {
        switch (e.op) {
        case Op::Move: cairo_move_to(cr, e.points[0].x, e.points[0].y); break;
        case Op::Line: cairo_line_to(cr, e.points[0].x, e.points[0].y); break;
        case Op::Curve:
            cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                           e.points[2].y);
            break;
        case Op::Close: cairo_close_path(cr); break;
        }
    }
}

void svgConsumeSpaces(SVGPathTokenizer& t) {
    const char* end = t.src + (t.srcLen ? t.srcLen - 1 : 0);  // the terminating NUL
    while (t.cursor < end && *t.cursor == ' ') ++t.cursor;
}

// Numbers must be separated by spaces and must start with a digit or '-'; a comma, '+' or a
// leading '.' ends the parse with false.
bool svgParseOperationArguments(SVGPathTokenizer& t, double* arguments, int count) {
    const char* end = t.src + (t.srcLen ? t.srcLen - 1 : 0);
    for (int i = 0; i < count; ++i) {
        svgConsumeSpaces(t);
        if (t.cursor >= end) return false;
        char c = *t.cursor;
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
        char* stop = nullptr;
        double v = strtod_l(t.cursor, &stop, cLocale());
        // stop past end would mean strtod read beyond the string's text, and non-finite values are
        // refused so that bounds and pixel sizes stay finite.
        if (!stop || stop == t.cursor || stop > end || !std::isfinite(v)) return false;
        t.cursor = stop;
        arguments[i] = v;
    }
    return true;
}

std::optional<FMPath> createCGPathWithSVGPathString(const char* text, const CGAffineTransform* transform) {
    if (!text) return std::nullopt;
    SVGPathTokenizer t;
    t.src = t.cursor = text;
    // srcLen counts the terminating NUL, which is why end is text + srcLen - 1 both here and in
    // the helpers.
    t.srcLen = std::strlen(text) + 1;
    const char* end = text + t.srcLen - 1;
    FMPath path;
    auto map = [&](double x, double y) {
        CGPoint p{x, y};
        return transform ? CGPointApplyAffineTransform(p, *transform) : p;
    };
    for (;;) {
        svgConsumeSpaces(t);
        // Empty or all-space text yields an empty path, not none; geometryPath rejects that case
        // separately.
        if (t.cursor >= end) return path;  // the terminating NUL: complete
        char command = *t.cursor++;
        double a[6];
        // Only absolute M, L, C and Z are understood; lowercase commands, other letters or
        // repeated coordinate groups without a command letter make the whole string fail. For
        // example "M 0 0 L 10 0 Z" gives a move, a line and a close.
        switch (command) {
        case 'M':
        case 'L':
            if (!svgParseOperationArguments(t, a, 2)) return std::nullopt;
            path.elements.push_back({command == 'M' ? FMPath::Op::Move : FMPath::Op::Line, {map(a[0], a[1])}});
            break;
        case 'C':
            if (!svgParseOperationArguments(t, a, 6)) return std::nullopt;
            path.elements.push_back({FMPath::Op::Curve, {map(a[0], a[1]), map(a[2], a[3]), map(a[4], a[5])}});
            break;
        case 'Z': path.elements.push_back({FMPath::Op::Close, {}}); break;
        default: return std::nullopt;
        }
    }
}

// ---- Painting --------------------------------------------------------------------------------------------------

namespace {

void setSourceColor(cairo_t* cr, const Value& c) {
    // Expects the four-key dictionary built by parseColor.
    cairo_set_source_rgba(cr, c["r"].asReal(), c["g"].asReal(), c["b"].asReal(), c["a"].asReal());
}

double paintOpacity(const Value& paint) { return safeDoubleValue(paint["opacity"], 1); }

}  // namespace

// Returns true when the paint was handled, a hidden paint included, and false when it cannot be
// drawn here, for example another blend mode or an image paint.
bool drawFigmaPaintInRect(const Value& paint, FigmaBitmapContext& context, CGRect rect) {
    if (!paint.isDictionary()) return false;
    if (paint["blendMode"] != Value("NORMAL")) return false;
    // A hidden paint shows nothing.
    if (paint["visible"].isNumber() && !paint["visible"].asBool()) return true;
    const Value& type = paint["type"];
    if (type == Value("SOLID")) {
        cairo_save(context.cr);
        setSourceColor(context.cr, parseColor(paint["color"], paintOpacity(paint)));
        cairo_new_path(context.cr);
        // A solid paint covers the whole bitmap; the caller's clip limits it to the shape, and the
        // rect argument is not used for this type.
        cairo_rectangle(context.cr, 0, 0, context.width, context.height);
        cairo_fill(context.cr);
        cairo_restore(context.cr);
        return true;
    }
    if (type == Value("GRADIENT_LINEAR") || type == Value("GRADIENT_RADIAL"))
        return drawFigmaGradientInRect(paint, context, rect);
    return false;
}

bool drawFigmaGradientInRect(const Value& paint, FigmaBitmapContext& context, CGRect rect) {
    const bool linear = paint["type"] == Value("GRADIENT_LINEAR");
    if (!linear && paint["type"] != Value("GRADIENT_RADIAL")) return false;
    const Value& handles = paint["gradientHandlePositions"];
    if (!handles.isArray() || handles.size() != 3) return false;
    CGPoint h[3];
    for (size_t i = 0; i < 3; ++i) {
        const Value& p = handles[i];
        if (!p.isDictionary() || !p["x"].isNumber() || !p["y"].isNumber()) return false;
        h[i] = CGPointMake(p["x"].asReal(), p["y"].asReal());
    }
    const double w = rect.size.width, hgt = rect.size.height;
    // The rect's height must be non-zero and its width/height ratio finite, because the handles
    // are normalised to the rect and rescaled by that ratio.
    if (!(hgt != 0) || !std::isfinite(w / hgt)) return false;
    const double aspect = w / hgt;
    const double d1x = (h[1].x - h[0].x) * aspect, d1y = h[1].y - h[0].y;
    const double d2x = (h[2].x - h[0].x) * aspect, d2y = h[2].y - h[0].y;
    // With x scaled by the aspect ratio the handle vectors are measured in the rect's real
    // proportions. For example, in a 200x100 rect with handles (0,0.5), (0.5,0.5), (0,0), d1 =
    // (1,0) and d2 = (0,-0.5) are perpendicular, but their lengths differ, so a radial gradient is
    // refused since it would be elliptical.
    if (!linear && std::fabs(std::hypot(d1x, d1y) - std::hypot(d2x, d2y)) > 0.0001) return false;
    // Handles that are not perpendicular describe a skewed gradient, which a cairo linear or
    // radial pattern cannot reproduce.
    if (std::fabs(d1x * d2x + d1y * d2y) > 0.0001) return false;

    const Value& stops = paint["gradientStops"];
    if (!stops.isArray()) return false;
    struct Stop {
        double position;
        Value color;
    };
    std::vector<Stop> list;
    for (const Value& stop : stops.asArray()) {
        const Value& position = stop["position"];
        if (!position.isNumber()) return false;
        double at = position.asReal();
        if (!(at >= 0 && at <= 1)) return false;
        // The paint's opacity is multiplied into each stop's alpha, the same way a solid paint
        // gets it.
        list.push_back({at, parseColor(stop["color"], paintOpacity(paint))});
    }
    if (list.size() < 2) return false;

    // Converts normalised handle positions (y down) to bitmap points in the y-up drawing space
    // inside rect.
    auto map = [&](CGPoint p) { return CGPointMake(rect.origin.x + p.x * w, rect.origin.y + hgt - p.y * hgt); };
    CGPoint p0 = map(h[0]), p1 = map(h[1]);
    // A radial gradient is a circle centred on the first handle with a radius equal to the
    // distance to the second handle.
    cairo_pattern_t* pattern = linear ? cairo_pattern_create_linear(p0.x, p0.y, p1.x, p1.y)
                                      : cairo_pattern_create_radial(p0.x, p0.y, 0, p0.x, p0.y,
                                                                    std::hypot(p1.x - p0.x, p1.y - p0.y));
    if (cairo_pattern_status(pattern) != CAIRO_STATUS_SUCCESS) {
        cairo_pattern_destroy(pattern);
        return false;
    }
    for (const auto& s : list)
        cairo_pattern_add_color_stop_rgba(pattern, s.position, s.color["r"].asReal(), s.color["g"].asReal(),
                                          s.color["b"].asReal(), s.color["a"].asReal());
    // Padding repeats the end stops' colours beyond the gradient's ends instead of leaving the
    // area transparent.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_save(context.cr);
    cairo_set_source(context.cr, pattern);
    cairo_new_path(context.cr);
    cairo_rectangle(context.cr, 0, 0, context.width, context.height);
    cairo_fill(context.cr);
    cairo_restore(context.cr);
    cairo_pattern_destroy(pattern);
    return true;
}

// ---- renderLocally ---------------------------------------------------------------------------------------------

namespace {

enum class StrokeMode { None, Inside, Centre, Outside };

const Value kEmptyString("");

bool isOneOf(const Value& v, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (v == Value(n)) return true;
    return false;
}

// The path of a geometry entry {"path", "windingRule"} mapped through `t`; none when it is not NONZERO or does
// not parse to a non-empty path.
std::optional<FMPath> geometryPath(const Value& entry, const CGAffineTransform& t) {
    if (!entry.isDictionary() || entry["windingRule"] != Value("NONZERO") || !entry["path"].isString())
        return std::nullopt;
    auto path = createCGPathWithSVGPathString(entry["path"].asString().c_str(), &t);
    if (!path || path->isEmpty()) return std::nullopt;
    return path;
}

// A whole number of pixels within the caps, or none.
std::optional<int> wholePixels(double v) {
    if (!std::isfinite(v) || v < 1 || v > kMaxLocalRenderSide || v != std::floor(v)) return std::nullopt;
    return static_cast<int>(v);
}

// Owns the surface and context for the length of renderLocally and destroys the context before its
// surface on every return path.
struct CairoSurface {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~CairoSurface() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

// Paints are drawn in array order, so later ones lie over earlier ones; the first paint that
// cannot be drawn stops the loop with false.
bool drawPaints(const Value& paints, FigmaBitmapContext& context, CGRect rect, bool solidOnly) {
    for (const Value& paint : paints.asArray()) {
        if (solidOnly && paint["type"] != Value("SOLID")) return false;
        if (!drawFigmaPaintInRect(paint, context, rect)) return false;
    }
    return true;
}

// Draws the paints in a transparency layer, then composites it through the mask (device pixels, mapped by the
// bitmap's flipped matrix) or without one. NO when a paint cannot be drawn (nothing is composited).
bool paintInLayer(const Value& paints, FigmaBitmapContext& context, CGRect rect, bool solidOnly, cairo_surface_t* mask,
                  const cairo_matrix_t& flip) {
    cairo_t* cr = context.cr;
    cairo_push_group(cr);
    const bool drawn = drawPaints(paints, context, rect, solidOnly);
    // The group is popped before the result is checked, so the group stack stays balanced even
    // when a paint fails.
    cairo_pop_group_to_source(cr);
    if (!drawn) return false;
    if (mask) {
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(mask);
        // The mask's pixels are in device order (y down); the flip matrix maps the y-up user
        // coordinates onto them.
        cairo_pattern_set_matrix(pattern, &flip);
        cairo_mask(cr, pattern);
        cairo_pattern_destroy(pattern);
    } else {
        cairo_paint(cr);
    }
    return true;
}

}  // namespace

// Draws the node into a bitmap on this machine:
//  1. whether the node can be drawn here (a simple shape: one fill path, one stroke path, at most a drop shadow);
//  2. where its stroke lies;
//  3. the stroke path and the box it spans;
//  4. the bitmap's size;
//  5. the node's own bounds inside the bitmap;
//  6. the fill path;
//  7. the bitmap;
//  8. the drawing: the fills, then the stroke.
RenderResultPtr renderLocally(const FMLayerPtr& layer, const Value& node, double scale) {
    // 1. Whether the node can be drawn here.
    if (!layer || !node.isDictionary()) return nullptr;
    const Value& strokeAlign = node["strokeAlign"];
    const Value& type = node["type"];
    const Value& blendMode = node["blendMode"];
    const Value& strokeWeightValue = node["strokeWeight"];
    const Value& strokes = node["strokes"];
    const Value& fills = node["fills"];
    const Value& fillGeometry = node["fillGeometry"];
    const Value& strokeGeometry = node["strokeGeometry"];
    const Value& effects = node["effects"];
    if (!strokeAlign.isString() || !type.isString() || !blendMode.isString() || !strokeWeightValue.isNumber() ||
        !strokes.isArray() || !fills.isArray() || !fillGeometry.isArray() || !strokeGeometry.isArray() ||
        !effects.isArray())
        return nullptr;
    // Each geometry list may hold at most one path, one for the fill and one for the stroke.
    if (fillGeometry.size() > 1 || strokeGeometry.size() > 1) return nullptr;
    if (blendMode != Value("PASS_THROUGH")) return nullptr;
    if (!isOneOf(type, {"RECTANGLE", "ELLIPSE", "LINE", "REGULAR_POLYGON", "STAR"})) return nullptr;
    // The negated test also rejects a NaN scale, and screen layers are never drawn here.
    if (!(scale >= 1) || std::dynamic_pointer_cast<FMScreen>(layer)) return nullptr;
    if (effects.size() > 1) return nullptr;
    if (effects.size() == 1) {
        const Value& effect = effects[size_t(0)];
        if (!effect.isDictionary() || effect["type"] != Value("DROP_SHADOW")) return nullptr;
        const Value& spread = effect["spread"];
        // A drop shadow is accepted only when its spread is absent or exactly zero.
        if (!spread.isNull() && !(spread.isNumber() && spread.asReal() == 0)) return nullptr;
    }
    const bool isLine = type == Value("LINE");
    const double strokeWeight = strokeWeightValue.asReal();

    // 2. Where the stroke lies: none, inside, centred or outside.
    double w = layer->width(), h = layer->height();
    StrokeMode mode = StrokeMode::None;
    // With no stroke geometry or a zero weight, only the fills are drawn.
    if (strokeGeometry.size() == 0 || strokeWeight == 0) {
        mode = StrokeMode::None;
    } else if (h == 0) {
        if (!isLine) return nullptr;
        mode = StrokeMode::Centre;
    } else if (strokeAlign == Value("INSIDE")) {
        if (isLine) return nullptr;
        mode = StrokeMode::Inside;
    } else if (strokeAlign == Value("CENTER")) {
        mode = StrokeMode::Centre;
    } else if (strokeAlign == Value("OUTSIDE")) {
        // An outside stroke needs a whole-number weight, and a shape other than a line needs
        // fills, because the outside mask is built from the fill path.
        if (strokeWeight != std::floor(strokeWeight) || !std::isfinite(strokeWeight)) return nullptr;
        if (!isLine && fills.size() == 0) return nullptr;
        mode = StrokeMode::Outside;
    } else {
        return nullptr;
    }

    // 3. The stroke path and its box. Paths come in node coordinates (y down) and go into bitmap space (y up,
    // origin at the stroke box's corner, times the scale).
    double bx = 0, by = 0;
    std::optional<FMPath> strokePath;
    if (mode != StrokeMode::None) {
        auto untransformed = geometryPath(strokeGeometry[size_t(0)], CGAffineTransformIdentity);
        if (!untransformed) return nullptr;
        // Centred and outside strokes extend past the node, so the bitmap spans the stroke path's
        // box. For example, a 100x50 node with a centred stroke of weight 4 gives the box
        // (-2,-2,104,54), so bx = by = -2, w = 104 and h = 54; an inside stroke keeps the node's
        // size and zero offsets.
        if (mode != StrokeMode::Inside) {
            CGRect box = untransformed->pathBoundingBox();
            bx = box.origin.x;
            by = box.origin.y;
            w = box.size.width;
            h = box.size.height;
        }
        // Flip y, move the box's top to the bitmap's top and its corner to the origin, then scale. (A line is
        // moved like every other shape, so that both halves of its stroke land in the bitmap.)
        CGAffineTransform t{1, 0, 0, -1, 0, 0};
        // Each concat applies the new step after the previous ones. With the box above, (-2,-2)
        // flips to (-2,2), shifts to (-2,56) and then to (0,54): the bitmap's top-left corner in
        // y-up space.
        t = CGAffineTransformConcat(t, CGAffineTransformMakeTranslation(0, h));
        t = CGAffineTransformConcat(t, CGAffineTransformMakeTranslation(-bx, by));
        t = CGAffineTransformConcat(t, CGAffineTransformMakeScale(scale, scale));
        strokePath = untransformed->transformed(t);
    }
    const double s = scale;

    // 4. The bitmap's size: whole pixels, within the caps.
    auto pixelWidth = wholePixels(w * s), pixelHeight = wholePixels(h * s);
    // w*s must come out whole: 104 at scale 2 gives 208 pixels, while 100.5 at scale 1 makes the
    // node fall back.
    if (!pixelWidth || !pixelHeight) return nullptr;
    // The product is taken in 64 bits so that two capped sides cannot overflow int before they are
    // compared.
    if (int64_t(*pixelWidth) * *pixelHeight > kMaxLocalRenderPixels) return nullptr;

    // 5. The node's own bounds inside the bitmap.
    CGRect bitmapArea = CGRectMake(0, 0, *pixelWidth, *pixelHeight);
    // The negative offsets shrink the bitmap rectangle to the node's own bounds: a 104x54 bitmap
    // with bx = by = -2 gives paintRect (2,2,100,50), while inside strokes and nodes without
    // strokes give the whole bitmap.
    CGRect paintRect = CGRectInset(bitmapArea, -s * bx, -s * by);

    // 6. The fill path.
    std::optional<FMPath> fillPath;
    if (fillGeometry.size() == 1) {
        // Maps node coordinates straight into the y-up bitmap space inside paintRect: at scale 1
        // with offsets -2, node point (0,0) goes to (2,52) and (100,50) goes to (102,2).
        CGAffineTransform t = CGAffineTransformMakeScale(s, -s);
        t = CGAffineTransformConcat(t, CGAffineTransformMakeTranslation(0, paintRect.size.height));
        t = CGAffineTransformConcat(t, CGAffineTransformMakeTranslation(-s * bx, -s * by));
        fillPath = geometryPath(fillGeometry[size_t(0)], t);
        if (!fillPath) return nullptr;
    }

    // 7. The bitmap.
    CairoSurface bitmap;
    bitmap.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, *pixelWidth, *pixelHeight);
    if (cairo_surface_status(bitmap.surface) != CAIRO_STATUS_SUCCESS) return nullptr;
    bitmap.cr = cairo_create(bitmap.surface);
    if (cairo_status(bitmap.cr) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_t* cr = bitmap.cr;
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, *pixelHeight);
    // The flip makes user space y-up with its origin at the bottom-left pixel, matching the path
    // transforms above.
    cairo_set_matrix(cr, &flip);
    // Winding fill matches the NONZERO rule that geometryPath requires.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    FigmaBitmapContext context{cr, *pixelWidth, *pixelHeight};

    // 8. Draw.
    const bool outerLayer = mode == StrokeMode::Inside || mode == StrokeMode::Centre;
    if (outerLayer) {
        // Inside and centred strokes draw the fills and stroke into one group that is painted once
        // at the end; for an inside stroke the group is first clipped to the shape, the fill path
        // when there is one, otherwise the stroke path.
        cairo_push_group(cr);
        if (mode == StrokeMode::Inside) {
            (fillPath ? *fillPath : *strokePath).addToContext(cr);
            cairo_clip(cr);
        }
    }
    cairo_surface_t* fillMask = nullptr;  // outside strokes: where the fill shape is not
    // Destroys the outside-stroke mask on every return path once it exists.
    struct MaskGuard {
        cairo_surface_t*& m;
        ~MaskGuard() {
            if (m) cairo_surface_destroy(m);
        }
    } maskGuard{fillMask};

    auto fail = [&]() -> RenderResultPtr {
        // Close every open group so that the context is released cleanly.
        while (cairo_get_group_target(cr) != bitmap.surface) cairo_pattern_destroy(cairo_pop_group(cr));
        return nullptr;
    };

    if (fillPath) {
        cairo_save(cr);
        fillPath->addToContext(cr);
        cairo_clip(cr);
        if (mode == StrokeMode::Outside) {
            // Paint the fill shape white, keep that as a mask of where the stroke must not go, clear it again.
            cairo_save(cr);
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
            cairo_rectangle(cr, paintRect.origin.x, paintRect.origin.y, paintRect.size.width, paintRect.size.height);
            cairo_fill(cr);
            cairo_surface_flush(bitmap.surface);
            // The mask is opaque where the fill is not. Each ARGB32 pixel's alpha is its top byte
            // read as a native uint32, and 255 minus it goes into the matching A8 byte: an alpha
            // of 255 inside the shape becomes 0.
            fillMask = cairo_image_surface_create(CAIRO_FORMAT_A8, *pixelWidth, *pixelHeight);
            // The two restores match the two saves made before the failure.
            if (cairo_surface_status(fillMask) != CAIRO_STATUS_SUCCESS) {
                cairo_restore(cr);
                cairo_restore(cr);
                return fail();
            }
            const unsigned char* src = cairo_image_surface_get_data(bitmap.surface);
            const int srcStride = cairo_image_surface_get_stride(bitmap.surface);
            unsigned char* dst = cairo_image_surface_get_data(fillMask);
            const int dstStride = cairo_image_surface_get_stride(fillMask);
            for (int y = 0; y < *pixelHeight; ++y) {
                const uint32_t* in = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * srcStride);
                for (int x = 0; x < *pixelWidth; ++x) dst[static_cast<size_t>(y) * dstStride + x] = 255 - (in[x] >> 24);
            }
            // After writing the pixels directly, cairo must be told they changed before the mask
            // can be used as a source.
            cairo_surface_mark_dirty(fillMask);
            // Clearing within the fill clip removes the white shape, so the mask leaves no mark on
            // the bitmap.
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_rectangle(cr, paintRect.origin.x, paintRect.origin.y, paintRect.size.width, paintRect.size.height);
            cairo_fill(cr);
            cairo_restore(cr);
        }
        const bool drawn = paintInLayer(fills, context, paintRect, false, nullptr, flip);
        cairo_restore(cr);
        if (!drawn) return fail();
    }

    if (strokePath) {
        cairo_save(cr);
        strokePath->addToContext(cr);
        cairo_clip(cr);
        // Only outside strokes have a fill mask, which keeps the stroke off the fill shape; a
        // line's stroke may use solid paints only.
        const bool drawn = paintInLayer(strokes, context, paintRect, isLine, fillMask, flip);
        cairo_restore(cr);
        if (!drawn) return fail();
    }
    if (outerLayer) {
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
    }
    cairo_surface_flush(bitmap.surface);

    Bitmap pixels = bitmapFromCairoARGB32(cairo_image_surface_get_data(bitmap.surface), *pixelWidth, *pixelHeight,
                                          static_cast<size_t>(cairo_image_surface_get_stride(bitmap.surface)));
    auto result = std::make_shared<RenderResult>();
    // Giving the image the render scale makes its size in points equal w x h, although it holds
    // w*s by h*s pixels.
    result->image = FMImage::imageWithCGImage(makeImage(std::move(pixels)), static_cast<float>(s));
    if (!result->image) return nullptr;
    // The offset and size are in node coordinates: the example above gives an offset of (-2,-2)
    // and a size of 104x54, so the image lines up with the stroke that extends past the node.
    result->positionOffset = CGSizeMake(bx, by);
    result->adjustedSize = CGSizeMake(w, h);
    return result;
}

}  // namespace fm
