// Local rendering of Figma shapes: the path parser, the value readers, the eligibility rules of renderLocally,
// and its pixels against rsvg-convert drawing the same shape from an SVG file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "importers/FigmaRender.h"
#include "importers_support.h"
#include "model/FMScreen.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/graphics/Png.h"

namespace fm {
namespace {

using test::json;

// Each case gives a path string, whether createCGPathWithSVGPathString accepts it, and how many
// elements the accepted path holds.
TEST(SVGPath, ParsesTheSubsetAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool valid;
        size_t elements;
    } cases[] = {
        {"M 0 0 L 10 0 L 10 10 Z", true, 4},
        {"M0 0L10 0", true, 2},  // numbers end where strtod stops
        {"M 1e1 -2.5 C 0 0 1 1 2 2", true, 2},
        {"", true, 0},
        {"   ", true, 0},
        {"M 0,0 L 10 0", false, 0},  // commas are not separators
        {"M .5 0", false, 0},        // a leading point is refused
        {"M +1 0", false, 0},        // so is a plus sign
        {"M - 1", false, 0},         // a lone minus sign
        {"M 0", false, 0},           // too few numbers
        {"Q 0 0 1 1", false, 0},     // other commands
        {"M 0 0 L nan 1", false, 0},
        {"M 0 0 L 1e999 1", false, 0},  // not finite
        {"M 0 0 C 1 2 3 4 5", false, 0},
    };
    // The element count is checked only for accepted paths; refused ones must return no value at
    // all.
    for (const auto& c : cases) {
        auto path = createCGPathWithSVGPathString(c.text);
        EXPECT_EQ(path.has_value(), c.valid) << c.text;
        if (path && c.valid) EXPECT_EQ(path->elements.size(), c.elements) << c.text;
    }
    // The C locale decides the decimal point, whatever the process locale says.
    auto path = createCGPathWithSVGPathString("M 1.5 2.25");
    ASSERT_TRUE(path);
    EXPECT_DOUBLE_EQ(path->elements[0].points[0].x, 1.5);
    EXPECT_DOUBLE_EQ(path->elements[0].points[0].y, 2.25);
    // Points go through the transform.
    CGAffineTransform t = CGAffineTransformMakeScale(2, -1);
    path = createCGPathWithSVGPathString("M 1 2", &t);
    ASSERT_TRUE(path);
    EXPECT_DOUBLE_EQ(path->elements[0].points[0].x, 2);
    EXPECT_DOUBLE_EQ(path->elements[0].points[0].y, -2);
}

// For this cubic y(t) = 30 t (1 - t), highest at t = 0.5, so the box's top is 7.5 while both
// control points sit at y = 10.
TEST(SVGPath, BoundingBoxFollowsCurvesNotTheirControlPoints) {
    auto path = createCGPathWithSVGPathString("M 0 0 C 0 10 10 10 10 0");
    ASSERT_TRUE(path);
    CGRect box = path->pathBoundingBox();
    EXPECT_DOUBLE_EQ(box.origin.y, 0);
    EXPECT_NEAR(box.size.height, 7.5, 1e-9);  // the curve's top, not the controls at 10
    EXPECT_DOUBLE_EQ(box.size.width, 10);
}

TEST(FigmaValues, TransformAndColourReaders) {
    // Rows read as [[a, c, tx], [b, d, ty]], so the first row's second entry fills c and the
    // second row's first fills b.
    CGAffineTransform t = parseTransform(json("[[1, 2, 3], [4, 5, 6]]"));
    EXPECT_EQ(t.a, 1);
    EXPECT_EQ(t.c, 2);
    EXPECT_EQ(t.tx, 3);
    EXPECT_EQ(t.b, 4);
    EXPECT_EQ(t.d, 5);
    EXPECT_EQ(t.ty, 6);
    // Missing entries keep the identity's values: the short first row leaves a at 1 and c at 0,
    // and the string leaves ty at 0.
    t = parseTransform(json("[[1, 2], [4, 5, \"x\"]]"));  // a short row is ignored, a string takes the default
    EXPECT_EQ(t.a, 1);
    EXPECT_EQ(t.c, 0);
    EXPECT_EQ(t.b, 4);
    EXPECT_EQ(t.ty, 0);
    // A single full row is not used, so [[2, 0, 0]] still gives the identity.
    EXPECT_TRUE(CGAffineTransformIsIdentity(parseTransform(json("[[2, 0, 0]]"))));

    // Components scale by 255 and truncate: 0.5 gives 127, and alpha 1 times opacity 0.5 gives 127
    // too.
    EXPECT_EQ(parseFMColor(json("{\"r\": 1, \"g\": 0.5, \"b\": 0, \"a\": 1}"), 0.5), makeFMColor(255, 127, 0, 127));
    // Missing components default to 1, giving opaque white.
    EXPECT_EQ(parseFMColor(json("{}"), 1), makeFMColor(255, 255, 255, 255));
    // A value that is not a dictionary gives white with alpha 0.
    EXPECT_EQ(parseFMColor(Value("red"), 1), makeFMColor(255, 255, 255, 0));
    // parseColor keeps 0 to 1 reals: the missing g defaults to 1 and alpha 0.5 times opacity 0.5
    // gives 0.25.
    Value c = parseColor(json("{\"r\": 0.25, \"a\": 0.5}"), 0.5);
    EXPECT_DOUBLE_EQ(c["r"].asReal(), 0.25);
    EXPECT_DOUBLE_EQ(c["g"].asReal(), 1);
    EXPECT_DOUBLE_EQ(c["a"].asReal(), 0.25);
}

// A node of the shape the file-nodes answer gives, with the layer the conversion would have made for it.
struct Shape {
    Value node;
    FMLayerPtr layer;
};

// Builds a w by h RECTANGLE with one opaque red solid fill, a closed NONZERO outline and no
// strokes or effects; `extra` is pasted before the closing brace, so it must start with a comma,
// and the layer gets the same size.
Shape rectangle(double w, double h, const std::string& extra = "") {
    char text[2048];
    std::snprintf(text, sizeof text,
                  R"({"type": "RECTANGLE", "blendMode": "PASS_THROUGH", "strokeAlign": "INSIDE", "strokeWeight": 0,
                      "strokes": [], "effects": [],
                      "fills": [{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 1, "g": 0, "b": 0, "a": 1}}],
                      "fillGeometry": [{"path": "M 0 0 L %g 0 L %g %g L 0 %g Z", "windingRule": "NONZERO"}],
                      "strokeGeometry": [] %s})",
                  w, w, h, h, extra.c_str());
    Shape s{json(text), std::make_shared<FMLayer>()};
    s.layer->setSize(CGSizeMake(w, h));
    return s;
}

// Returns a copy of the shape with `key` replaced by the parsed JSON `value`; the copy shares the
// original's layer pointer.
Shape with(Shape s, const char* key, const std::string& value) {
    Value::Dictionary d = s.node.asDictionary();
    d.set(key, json(value));
    s.node = Value(std::move(d));
    return s;
}

// The rendered image's bitmap, whose bytes the checks below read as red, green, blue, alpha.
const Bitmap& pixels(const RenderResultPtr& r) { return *r->image->CGImage(); }

TEST(RenderLocally, SizesOffsetsAndRefusals) {
    // At scale 2 the 100 by 50 rectangle becomes a 200 by 100 bitmap marked scale 2, while the
    // offset and adjusted size stay in points.
    auto s = rectangle(100, 50);
    auto r = renderLocally(s.layer, s.node, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(pixels(r).width, 200);
    EXPECT_EQ(pixels(r).height, 100);
    EXPECT_EQ(r->image->scale(), 2.0f);
    EXPECT_EQ(r->positionOffset.width, 0);
    EXPECT_EQ(r->positionOffset.height, 0);
    EXPECT_EQ(r->adjustedSize.width, 100);
    EXPECT_EQ(r->adjustedSize.height, 50);
    // The centre pixel is opaque red.
    const uint8_t* p = pixels(r).pixel(100, 50);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[3], 255);

    struct Refusal {
        const char* what;
        Shape shape;
        double scale;
    } refusals[] = {
        {"scale below 1", rectangle(100, 50), 0.5},
        {"a vector", with(rectangle(100, 50), "type", "\"VECTOR\""), 1},
        {"a blur", with(rectangle(100, 50), "effects", R"([{"type": "LAYER_BLUR"}])"), 1},
        {"two shadows", with(rectangle(100, 50), "effects", R"([{"type": "DROP_SHADOW"}, {"type": "DROP_SHADOW"}])"),
         1},
        {"a shadow with spread", with(rectangle(100, 50), "effects", R"([{"type": "DROP_SHADOW", "spread": 2}])"), 1},
        {"fractional pixels", rectangle(10.25, 10), 2},
        {"another blend mode", with(rectangle(10, 10), "blendMode", "\"MULTIPLY\""), 1},
        {"a paint blend mode", with(rectangle(10, 10), "fills", R"([{"type": "SOLID", "blendMode": "SCREEN"}])"), 1},
        {"an image paint", with(rectangle(10, 10), "fills", R"([{"type": "IMAGE", "blendMode": "NORMAL"}])"), 1},
        {"an empty path", with(rectangle(10, 10), "fillGeometry", R"([{"path": "", "windingRule": "NONZERO"}])"), 1},
        {"even-odd", with(rectangle(10, 10), "fillGeometry", R"([{"path": "M 0 0 L 1 1", "windingRule": "EVENODD"}])"),
         1},
        {"no stroke geometry key", with(rectangle(10, 10), "strokeGeometry", "null"), 1},
        {"a huge size from the network", rectangle(100000, 100000), 1},
        {"outside stroke, fractional weight",
         with(with(with(rectangle(100, 50), "strokeAlign", "\"OUTSIDE\""), "strokeWeight", "1.5"), "strokeGeometry",
              R"([{"path": "M -1.5 -1.5 L 101.5 -1.5 L 101.5 51.5 L -1.5 51.5 Z", "windingRule": "NONZERO"}])"),
         1},
    };
    // Each shape breaks one rule, so renderLocally returns nothing; for example 10.25 at scale 2
    // is 20.5 pixels, and an outside stroke of weight 1.5 is refused while weight 2 in the next
    // test is drawn.
    for (auto& c : refusals) EXPECT_FALSE(renderLocally(c.shape.layer, c.shape.node, c.scale)) << c.what;
    // A screen is never rendered here.
    auto screen = std::make_shared<FMScreen>();
    screen->setSize(CGSizeMake(10, 10));
    EXPECT_FALSE(renderLocally(screen, rectangle(10, 10).node, 1));
    // One shadow without spread is fine (it is drawn natively).
    auto shadowed = with(rectangle(10, 10), "effects", R"([{"type": "DROP_SHADOW", "spread": 0}])");
    EXPECT_TRUE(renderLocally(shadowed.layer, shadowed.node, 1));
}

TEST(RenderLocally, OutsideStrokeCoversTheStrokeBoxAndSparesTheFill) {
    // Weight 2 outside a 100 x 50 rectangle: the stroke outline runs from -2 to 102 and -2 to 52.
    auto s = with(with(with(rectangle(100, 50), "strokeAlign", "\"OUTSIDE\""), "strokeWeight", "2"), "strokeGeometry",
                  R"([{"path": "M -2 -2 L 102 -2 L 102 52 L -2 52 Z M 0 0 L 0 50 L 100 50 L 100 0 Z",
                       "windingRule": "NONZERO"}])");
    // The outer square runs one way and the inner the other, so under NONZERO their windings
    // cancel inside and the stroke geometry is a ring 2 wide.
    s = with(s, "strokes", R"([{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 0, "g": 0, "b": 1, "a": 1}}])");
    // The fill is red at half alpha.
    s = with(s, "fills", R"([{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 1, "g": 0, "b": 0, "a": 0.5}}])");
    auto r = renderLocally(s.layer, s.node, 1);
    ASSERT_TRUE(r);
    // The bitmap grows by the weight on each side, 100 + 2 + 2 = 104 and 50 + 2 + 2 = 54, and the
    // node's origin sits 2 in from the left and top.
    EXPECT_EQ(pixels(r).width, 104);
    EXPECT_EQ(pixels(r).height, 54);
    EXPECT_EQ(r->positionOffset.width, -2);
    EXPECT_EQ(r->positionOffset.height, -2);
    EXPECT_EQ(r->adjustedSize.width, 104);
    // The stroke ring is blue; the half-transparent fill shows no blue below it.
    const uint8_t* ring = pixels(r).pixel(1, 27);
    EXPECT_EQ(ring[2], 255);
    EXPECT_EQ(ring[3], 255);
    // The centre shows only the fill: no blue, and alpha about 127, half of 255.
    const uint8_t* inside = pixels(r).pixel(52, 27);
    EXPECT_EQ(inside[2], 0);
    EXPECT_NEAR(inside[3], 127, 1);
    // The top row of the node is at bitmap row 2 (y down in the bitmap's pixels).
    EXPECT_EQ(pixels(r).pixel(52, 1)[2], 255);
    EXPECT_EQ(pixels(r).pixel(52, 2)[2], 0);
}

TEST(RenderLocally, GradientChecks) {
    // Builds the 100 by 50 rectangle with one gradient fill of the given type, handle positions
    // and stops, each passed as JSON text.
    auto gradient = [](const char* type, const char* handles, const char* stops) {
        char text[1024];
        std::snprintf(text, sizeof text,
                      R"([{"type": "%s", "blendMode": "NORMAL", "gradientHandlePositions": %s, "gradientStops": %s}])",
                      type, handles, stops);
        return with(rectangle(100, 50), "fills", text);
    };
    const char* goodStops = R"([{"position": 0, "color": {"r": 0, "g": 0, "b": 0, "a": 1}},
                                {"position": 1, "color": {"r": 1, "g": 1, "b": 1, "a": 1}}])";
    // Handles in the unit square; with a 2:1 box, (0.5, 0) -> (0.5, 1) and (0.5, 0) -> (0.75, 0) are perpendicular
    // and equally long once x is scaled by w / h.
    const char* square = R"([{"x": 0.5, "y": 0}, {"x": 0.5, "y": 1}, {"x": 1, "y": 0}])";
    // The circle's vectors are (0, 25) and (0.25 × 100, 0) = (25, 0), equal, so it is drawn.
    const char* circle = R"([{"x": 0.5, "y": 0.5}, {"x": 0.5, "y": 1}, {"x": 0.75, "y": 0.5}])";
    // From (0, 0) the handles give (100, 50) and (100, 0), which are not perpendicular.
    const char* skewed = R"([{"x": 0, "y": 0}, {"x": 1, "y": 1}, {"x": 1, "y": 0}])";
    // Here the vectors are (0, 25) and (50, 0), so the radii differ and the ellipse is refused.
    const char* ellipse = R"([{"x": 0.5, "y": 0.5}, {"x": 0.5, "y": 1}, {"x": 1, "y": 0.5}])";
    struct Case {
        const char* what;
        Shape shape;
        bool drawn;
    } cases[] = {
        {"linear", gradient("GRADIENT_LINEAR", square, goodStops), true},
        {"radial circle", gradient("GRADIENT_RADIAL", circle, goodStops), true},
        {"radial ellipse", gradient("GRADIENT_RADIAL", ellipse, goodStops), false},
        {"skewed handles", gradient("GRADIENT_LINEAR", skewed, goodStops), false},
        {"a stop beyond 1",
         gradient("GRADIENT_LINEAR", square, R"([{"position": 0, "color": {}}, {"position": 1.2, "color": {}}])"),
         false},
        {"two handles", gradient("GRADIENT_LINEAR", R"([{"x": 0, "y": 0}, {"x": 1, "y": 0}])", goodStops), false},
        {"angular", gradient("GRADIENT_ANGULAR", square, goodStops), false},
    };
    // Only the linear case and the circular radial case, with three handles and stops within 0 to
    // 1, are drawn.
    for (auto& c : cases) EXPECT_EQ(renderLocally(c.shape.layer, c.shape.node, 1) != nullptr, c.drawn) << c.what;
    // The linear gradient runs top (black) to bottom (white), padded at both ends.
    auto linear = gradient("GRADIENT_LINEAR", square, goodStops);
    auto r = renderLocally(linear.layer, linear.node, 1);
    ASSERT_TRUE(r);
    // The red channel is near 0 at the top row and near 255 at the bottom, black at the start
    // handle and white at the end.
    EXPECT_LT(pixels(r).pixel(50, 1)[0], 10);
    EXPECT_GT(pixels(r).pixel(50, 48)[0], 245);
}

// ---- Against rsvg-convert ----------------------------------------------------------------------------------------

std::optional<Bitmap> rsvg(const std::string& svg) {
    // Any failure, including a missing rsvg-convert, gives no value, and the caller then skips the
    // test.
    if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string in = folder + "/shape.svg", out = folder + "/shape.png";
    std::ofstream(in) << svg;
    // Both paths are single-quoted for the shell.
    const std::string command = "rsvg-convert -o '" + out + "' '" + in + "'";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    auto bytes = files::readFile(out);
    // The temporary folder is removed once the output has been read.
    files::removeItem(folder);
    if (!bytes) return std::nullopt;
    auto image = CGImageCreateFromPNGData(*bytes);
    if (!image) return std::nullopt;
    return *image;
}

// Mean and worst channel difference of two premultiplied bitmaps of the same size.
std::pair<double, int> difference(const Bitmap& a, const Bitmap& b) {
    // Expects bitmaps of equal size, which the caller asserts first; the mean divides the summed
    // differences by width × height × 4 channels.
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 4; ++c) {
                int d = std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c]));
                sum += d;
                worst = std::max(worst, d);
            }
    return {sum / (double(a.width) * a.height * 4), worst};
}

TEST(RenderLocally, MatchesRsvgOnTheSameShapes) {
    // Calls test::privateRoot() before any temporary folder for rsvg-convert is made.
    test::privateRoot();
    // An 80 by 40 rectangle with corners of radius 8, each drawn as a cubic whose controls sit 4.4
    // along from the corner's ends (8 − 3.6).
    const char* roundRect =
        "M 8 0 L 72 0 C 76.4 0 80 3.6 80 8 L 80 32 C 80 36.4 76.4 40 72 40 L 8 40 "
        "C 3.6 40 0 36.4 0 32 L 0 8 C 0 3.6 3.6 0 8 0 Z";
    struct Case {
        const char* what;
        Shape shape;
        double scale;
        std::string svg;
    };
    std::vector<Case> cases;
    {
        auto s = with(rectangle(80, 40), "fillGeometry",
                      std::string(R"([{"path": ")") + roundRect + R"(", "windingRule": "NONZERO"}])");
        // Colour 0.2, 0.6, 1 is written rgb(51, 153, 255) in the SVG, since 0.2 × 255 = 51 and 0.6
        // × 255 = 153, and the paint opacity 0.8 becomes fill-opacity.
        s = with(
            s, "fills",
            R"([{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 0.2, "g": 0.6, "b": 1, "a": 1}, "opacity": 0.8}])");
        // At scale 2 both sides draw 160 by 80 pixels, the SVG through scale(2).
        cases.push_back({"rounded rectangle, scale 2", s, 2,
                         std::string(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="80">)svg") +
                             R"svg(<path transform="scale(2)" fill="rgb(51,153,255)" fill-opacity="0.8" d=")svg" +
                             roundRect + R"svg("/></svg>)svg"});
    }
    {
        // Handles (0, 0.5) to (1, 0.5) run left to right through mid-height, the SVG's (0, 25) to
        // (100, 25); the third handle, (0, 1.5), lies 50 below the start, perpendicular to that
        // line.
        auto s = with(rectangle(100, 50), "fills", R"([{"type": "GRADIENT_LINEAR", "blendMode": "NORMAL",
            "gradientHandlePositions": [{"x": 0, "y": 0.5}, {"x": 1, "y": 0.5}, {"x": 0, "y": 1.5}],
            "gradientStops": [{"position": 0, "color": {"r": 1, "g": 0, "b": 0, "a": 1}},
                              {"position": 1, "color": {"r": 0, "g": 0, "b": 1, "a": 1}}]}])");
        cases.push_back({"linear gradient", s, 1,
                         R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><defs>
                            <linearGradient id="g" gradientUnits="userSpaceOnUse" x1="0" y1="25" x2="100" y2="25">
                            <stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f"/></linearGradient>
                            </defs><rect width="100" height="50" fill="url(#g)"/></svg>)svg"});
    }
    {
        // A centred stroke of weight 4 around a 60 x 30 rectangle with a white fill.
        auto s = with(with(rectangle(60, 30), "strokeAlign", "\"CENTER\""), "strokeWeight", "4");
        s = with(s, "fills",
                 R"([{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 1, "g": 1, "b": 1, "a": 1}}])");
        s = with(s, "strokes",
                 R"([{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 0, "g": 0.5, "b": 0, "a": 1}}])");
        // The outline runs -2 to 62 and -2 to 32 outside and 2 to 58 and 2 to 28 inside, the
        // 4-wide band centred on the edge that stroke-width 4 draws in the SVG.
        s = with(s, "strokeGeometry", R"([{"path": "M -2 -2 L 62 -2 L 62 32 L -2 32 Z M 2 2 L 2 28 L 58 28 L 58 2 Z",
                                          "windingRule": "NONZERO"}])");
        // The bitmap is 64 by 34, so the SVG shifts everything by translate(2, 2); green 0.5 is
        // written 127, truncated as parseFMColor does.
        cases.push_back(
            {"centred stroke", s, 1,
             R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="34"><g transform="translate(2,2)">
                            <rect width="60" height="30" fill="#fff"/>
                            <rect width="60" height="30" fill="none" stroke="rgb(0,127,0)" stroke-width="4"/></g></svg>)svg"});
    }
    // If rsvg-convert yields no image, GTEST_SKIP ends the whole test, not just this case.
    for (auto& c : cases) {
        auto ours = renderLocally(c.shape.layer, c.shape.node, c.scale);
        ASSERT_TRUE(ours) << c.what;
        auto reference = rsvg(c.svg);
        if (!reference) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
        // Sizes are asserted first because difference reads both bitmaps at the same coordinates.
        ASSERT_EQ(reference->width, pixels(ours).width) << c.what;
        ASSERT_EQ(reference->height, pixels(ours).height) << c.what;
        auto [mean, worst] = difference(pixels(ours), *reference);
        // A mean under 1.5 per channel allows small rounding, and the worst case under 80 allows
        // the antialiased edges.
        EXPECT_LT(mean, 1.5) << c.what;
        EXPECT_LT(worst, 80) << c.what;  // antialiased edges only
    }
}

}  // namespace
}  // namespace fm
