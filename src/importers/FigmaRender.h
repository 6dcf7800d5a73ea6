#pragma once
// Local rendering of simple Figma shapes: the SVG path subset Figma emits, the paint and gradient painters,
// renderLocally, and the two holders RenderResult and RenderJob that the node conversion and the remote image
// pipeline share. Drawing is cairo; coordinates follow the bitmap convention of the design tools (origin at the
// bottom left, y upward), which the cairo context maps by flipping y.
#include <cairo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/FMColor.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"

namespace fm {

// ---- Figma value readers ---------------------------------------------------------------------------------------
// The number's double, else the default.
double safeDoubleValue(const Value& value, double fallback);
// "relativeTransform" [[a, c, tx], [b, d, ty]] into (a, b, c, d, tx, ty); the identity for what is missing.
CGAffineTransform parseTransform(const Value& matrix);
// A colour {"r","g","b","a"} (each default 1; a non-dictionary counts as {"a": 0}) with an opacity into an FMColor:
// components times 255 truncated; alpha a x opacity x 255 truncated. Out-of-range values are clamped to 0..255.
FMColor parseFMColor(const Value& color, double opacity);
// The same reading as a colour dictionary ("r", "g", "b", and "a" = alpha x opacity).
Value parseColor(const Value& color, double opacity);

// ---- Paths -----------------------------------------------------------------------------------------------------
struct FMPath {
    enum class Op { Move, Line, Curve, Close };
    struct Element {
        Op op;
        CGPoint points[3];  // Move/Line: [0]; Curve: control 1, control 2, end
    };
    std::vector<Element> elements;

    bool isEmpty() const { return elements.empty(); }
    // The smallest rectangle holding every point of the path (curve extremes, not their control points); the
    // null rectangle for an empty path.
    CGRect pathBoundingBox() const;
    FMPath transformed(const CGAffineTransform& t) const;
    // Replaces the context's current path by this one.
    void addToContext(cairo_t* context) const;
};

// The tokenizer over a path text.
struct SVGPathTokenizer {
    const char* src = nullptr;
    const char* cursor = nullptr;
    size_t srcLen = 0;  // the text's length with its terminating NUL
};
// Skips blanks (only " "); the cursor never passes the terminating NUL.
void svgConsumeSpaces(SVGPathTokenizer& tokenizer);
// Reads exactly `count` numbers (each: blanks, then a digit or "-", then a C-locale strtod number that is finite).
bool svgParseOperationArguments(SVGPathTokenizer& tokenizer, double* arguments, int count);
// The path of an SVG path text made of absolute M, L, C and Z commands separated by blanks, each point mapped
// through `transform` when given; none when the text is not valid. An empty text gives an empty path.
std::optional<FMPath> createCGPathWithSVGPathString(const char* text, const CGAffineTransform* transform = nullptr);

// ---- Results ---------------------------------------------------------------------------------------------------
class RenderResult : public Object {
public:
    std::string className() const override { return "RenderResult"; }
    std::shared_ptr<FMImage> image;
    // renderLocally: the bitmap's top-left relative to the node's top-left, in points. Results of the image
    // service: the bitmap centre relative to the layer's position, in the layer's own coordinates.
    CGSize positionOffset{0, 0};
    CGSize adjustedSize{0, 0};
};
using RenderResultPtr = std::shared_ptr<RenderResult>;

class RenderJob : public Object {
public:
    std::string className() const override { return "RenderJob"; }
    Value::Dictionary request;
    RenderResultPtr result;
    FMLayerList layers;
};
using RenderJobPtr = std::shared_ptr<RenderJob>;

// ---- Painting --------------------------------------------------------------------------------------------------
// A bitmap being drawn: the cairo context (with the y-up transform in place) and its pixel size.
struct FigmaBitmapContext {
    cairo_t* cr = nullptr;
    int width = 0, height = 0;
};
// Draws one paint over the whole bitmap (the clip limits it); NO for a paint that cannot be drawn here.
bool drawFigmaPaintInRect(const Value& paint, FigmaBitmapContext& context, CGRect rect);
// Linear and radial gradients, extended at both ends; NO (nothing drawn) when a check fails.
bool drawFigmaGradientInRect(const Value& paint, FigmaBitmapContext& context, CGRect rect);

// The largest bitmap drawn locally (the size comes from the network): each side and the pixel count.
inline constexpr int kMaxLocalRenderSide = 16384;
inline constexpr int64_t kMaxLocalRenderPixels = int64_t(1) << 26;

// The node drawn on this machine, or null when it has to go to the image service.
RenderResultPtr renderLocally(const FMLayerPtr& layer, const Value& node, double scale);

}  // namespace fm
