// The layer rasterizer against references computed here from the geometry alone (coverage by supersampling,
// shadows by a numerical Gaussian, compositing by the usual formulas), within the tolerances stated at each
// comparison; text against a checked-in image and against what text must look like.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model/FMColor.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Files.h"
#include "platform/graphics/Png.h"
#include "rasterizer/LayerRasterizer.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"
#include "support/prototype_fixtures.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

using testing::makeLayer;

struct RGBA {
    double r = 0, g = 0, b = 0, a = 0;  // premultiplied, 0..1
};
RGBA opaque(double r, double g, double b) { return {r, g, b, 1}; }
RGBA over(const RGBA& top, const RGBA& bottom) {
    const double k = 1 - top.a;
    return {top.r + bottom.r * k, top.g + bottom.g * k, top.b + bottom.b * k, top.a + bottom.a * k};
}
RGBA scaled(const RGBA& c, double s) { return {c.r * s, c.g * s, c.b * s, c.a * s}; }
RGBA mix(const RGBA& a, const RGBA& b, double t) {  // a * (1 - t) + b * t
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

// The reference image: one colour a pixel from a function of the pixel's column and row.
Bitmap reference(int width, int height, const std::function<RGBA(int x, int y)>& pixel) {
    Bitmap bitmap = Bitmap::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const RGBA c = pixel(x, y);
            uint8_t* p = bitmap.pixel(x, y);
            p[0] = uint8_t(std::lround(c.r * 255)), p[1] = uint8_t(std::lround(c.g * 255));
            p[2] = uint8_t(std::lround(c.b * 255)), p[3] = uint8_t(std::lround(c.a * 255));
        }
    return bitmap;
}

// The share of a pixel's area (16 x 16 samples) inside a region given as a test of points.
double coverage(int x, int y, const std::function<bool(double, double)>& inside) {
    int n = 0;
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) n += inside(x + (i + 0.5) / 16, y + (j + 0.5) / 16);
    return n / 256.0;
}

bool inRoundedRect(double px, double py, double x, double y, double w, double h, double r) {
    if (px < x || py < y || px > x + w || py > y + h) return false;
    const double cx = std::clamp(px, x + r, x + w - r), cy = std::clamp(py, y + r, y + h - r);
    return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
}

// Fails with the first pixel that differs by more than `tolerance` in any channel (of 255).
void ExpectImage(const CGImageRef& image, const Bitmap& expected, int tolerance) {
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, expected.width);
    ASSERT_EQ(image->height, expected.height);
    int worst = 0, wx = 0, wy = 0;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            for (int c = 0; c < 4; ++c) {
                const int d = std::abs(int(image->pixel(x, y)[c]) - int(expected.pixel(x, y)[c]));
                if (d > worst) worst = d, wx = x, wy = y;
            }
    const uint8_t* got = image->pixel(wx, wy);
    const uint8_t* want = expected.pixel(wx, wy);
    EXPECT_LE(worst, tolerance) << "at (" << wx << ", " << wy << "): got " << int(got[0]) << "," << int(got[1]) << ","
                                << int(got[2]) << "," << int(got[3]) << " expected " << int(want[0]) << ","
                                << int(want[1]) << "," << int(want[2]) << "," << int(want[3]);
}

FMLayerPtr filled(const std::string& name, CGRect frame, FMColor colour) {
    auto layer = makeLayer(name);
    layer->setAnchorPoint({0, 0});
    layer->setPosition(frame.origin);
    layer->setSize(frame.size);
    layer->setBackgroundColor(colour);
    return layer;
}

const FMColor kRed = makeFMColor(255, 0, 0, 255), kGreen = makeFMColor(0, 255, 0, 255),
              kBlue = makeFMColor(0, 0, 255, 255), kWhite = makeFMColor(255, 255, 255, 255);

TEST(Rasterizer, FittedImageOfAHundredByFiftyLayerAtTwoPixelsAPoint) {
    auto layer = filled("Wide", {{0, 0}, {100, 50}}, kBlue);
    layer->addSublayer(filled("Half", {{0, 0}, {50, 50}}, kGreen));
    const FMLayerImage image = imageWithPointSize(*layer, {32, 32}, 2, true);
    EXPECT_EQ(image.size, (CGSize{32, 16}));
    // 0.64 pixels a point: the green half ends exactly at column 32.
    ExpectImage(image.bitmap, reference(64, 32, [](int x, int) { return x < 32 ? opaque(0, 1, 0) : opaque(0, 0, 1); }),
                0);
    ExpectImage(imageWithPointSize(*layer, {32, 32}, 2, false).bitmap,
                reference(64, 32, [](int, int) { return opaque(0, 0, 1); }), 0);
    // Below one pixel a point counts as one.
    EXPECT_EQ(imageWithPointSize(*layer, {32, 32}, 0.25, true).bitmap->width, 32);
}

TEST(Rasterizer, AShadowIsKeptByTheWholeImageAndCutByTheFittedOne) {
    // A root layer at (10, 20), 40 x 30, with a black shadow offset (6, 8): radius 4 is a Gaussian of sigma 2;
    // radius 40 (sigma 20) is blurred on a coarser grid and stretched back.
    const struct {
        double radius;
        int tolerance;
    } cases[] = {{4, 2}, {40, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        auto layer = filled("Card", {{10, 20}, {40, 30}}, kRed);
        layer->setShadowColor(makeFMColor(0, 0, 0, 255));
        layer->setShadowOffset({6, 8});
        layer->setShadowRadius(c.radius);
        const double r = c.radius;
        const CGRect extents = recursiveVisualExtents(layer.get(), toWorldTransform(layer.get()));
        EXPECT_EQ(extents, CGRectMake(10 + std::min(0.0, 6 - r), 20 + std::min(0.0, 8 - r),
                                      6 + 40 + r - std::min(0.0, 6 - r), 8 + 30 + r - std::min(0.0, 8 - r)));

        // The shadow: the layer's rectangle moved by the offset, blurred by the continuous Gaussian (a difference
        // of the normal distribution at the pixel's centre on each axis).
        const double sigma = r / 2;
        auto blurred = [&](double pixel, double from, double to) {
            auto phi = [](double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); };
            return phi((to - pixel - 0.5) / sigma) - phi((from - pixel - 0.5) / sigma);
        };
        const double ox = extents.origin.x - 10, oy = extents.origin.y - 20;  // the image's origin in the layer
        const Bitmap expected = reference(int(extents.size.width), int(extents.size.height), [&](int px, int py) {
            const double x = px + ox, y = py + oy;
            if (x >= 0 && x < 40 && y >= 0 && y < 30) return opaque(1, 0, 0);
            return RGBA{0, 0, 0, blurred(x, 6, 46) * blurred(y, 8, 38)};
        });
        ExpectImage(createCGImage(*layer), expected, c.tolerance);
        // The fitted image draws from the layer's own origin over its own rectangle: the shadow is cut.
        ExpectImage(imageWithPointSize(*layer, {40, 30}, 1, true).bitmap,
                    reference(40, 30, [](int, int) { return opaque(1, 0, 0); }), 0);
    }
}

TEST(Rasterizer, HalfOpaqueLayersCompositeAsOneGroup) {
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 60});
    screen->setPosition({300, 400});  // the image is of the screen wherever it lies
    auto group = filled("Group", {{10, 10}, {80, 40}}, 0);
    group->setOpacity(0.5f);
    group->addSublayer(filled("Red", {{0, 0}, {50, 40}}, kRed));
    group->addSublayer(filled("Blue", {{30, 0}, {50, 40}}, kBlue));
    screen->addSublayer(group);
    // A layer sticking out of the screen is cut at its edge.
    screen->addSublayer(filled("Outside", {{90, 50}, {40, 40}}, kGreen));

    const RGBA white = opaque(1, 1, 1);
    const Bitmap expected = reference(100, 60, [&](int x, int y) {
        if (x >= 90 && y >= 50) return opaque(0, 1, 0);
        if (y < 10 || y >= 50 || x < 10 || x >= 90) return white;
        // Where the two overlap only the blue one shows, at half strength: not red through blue.
        return x < 40 ? over(scaled(opaque(1, 0, 0), 0.5), white) : over(scaled(opaque(0, 0, 1), 0.5), white);
    });
    ExpectImage(createCGImage(*screen), expected, 1);
}

TEST(Rasterizer, InnerBorderAboveTheSublayersInsideTheRoundedOutline) {
    auto screen = std::make_shared<FMScreen>("S", CGSize{60, 60});
    auto box = filled("Box", {{10, 10}, {40, 40}}, kWhite);
    box->setRadius(10);
    box->setBorderWidth(3);
    box->setBorderColor(kRed);
    box->addSublayer(filled("Inside", {{0, 0}, {40, 40}}, kGreen));
    screen->addSublayer(box);

    const Bitmap expected = reference(60, 60, [&](int x, int y) {
        const double outer = coverage(x, y,
                                      [](double px, double py) { return inRoundedRect(px, py, 10, 10, 40, 40, 10); });
        const double inner = coverage(x, y,
                                      [](double px, double py) { return inRoundedRect(px, py, 13, 13, 34, 34, 7); });
        // The green sublayer (not clipped: the box does not mask), then the border: a stroke twice as wide
        // clipped to the outline, which leaves the 3-point ring (coverage of stroke and clip multiply at edges).
        const bool square = x >= 10 && x < 50 && y >= 10 && y < 50;
        const RGBA c = square ? opaque(0, 1, 0) : opaque(1, 1, 1);
        return mix(c, opaque(1, 0, 0), outer * (1 - inner));
    });
    ExpectImage(createCGImage(*screen), expected, 8);
}

TEST(Rasterizer, ComponentInstancesShowTheirComponentScreen) {
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{20, 10});
    state->addSublayer(filled("Dot", {{5, 0}, {10, 10}}, kBlue));
    component->addScreen(state);
    auto screen = std::make_shared<FMScreen>("S", CGSize{40, 20});
    auto instance = state->createComponentInstance();
    instance->setAnchorPoint({0, 0});
    instance->setPosition({10, 5});
    screen->addSublayer(instance);
    ExpectImage(createCGImage(*screen),
                reference(40, 20,
                          [](int x, int y) {
                              const bool dot = x >= 15 && x < 25 && y >= 5 && y < 15;
                              return dot ? opaque(0, 0, 1) : opaque(1, 1, 1);  // the state's own fill is white
                          }),
                0);
}

TEST(Rasterizer, ExtentsAndEmptyImages) {
    auto parent = filled("Parent", {{0, 0}, {50, 50}}, 0);
    auto child = filled("Child", {{40, 40}, {20, 20}}, kRed);
    parent->addSublayer(child);
    const CGAffineTransform identity = CGAffineTransformIdentity;
    EXPECT_EQ(recursiveVisualExtents(parent.get(), identity), CGRectMake(40, 40, 20, 20));
    parent->setMasksToBounds(true);
    EXPECT_EQ(recursiveVisualExtents(parent.get(), identity), CGRectMake(40, 40, 10, 10));
    parent->setBackgroundColor(kBlue);
    EXPECT_EQ(recursiveVisualExtents(parent.get(), identity), CGRectMake(0, 0, 50, 50));
    child->setOpacity(0);
    parent->setBackgroundColor(0);
    EXPECT_TRUE(CGRectIsNull(recursiveVisualExtents(parent.get(), identity)));
    EXPECT_TRUE(CGRectIsNull(recursiveVisualExtents(nullptr, identity)));

    // Painting nothing still gives a transparent pixel; a layer too large to draw gives no image.
    ExpectImage(createCGImage(*parent), reference(1, 1, [](int, int) { return RGBA{}; }), 0);
    // Shadows of any size and distance (a damaged file may hold anything) draw what fits.
    auto screen = std::make_shared<FMScreen>("S", CGSize{20, 20});
    for (double value : {6.7e130, 1e9, -1e9, double(NAN)}) {
        auto shady = filled("Shady", {{5, 5}, {10, 10}}, kRed);
        shady->setShadowColor(makeFMColor(0, 0, 0, 255));
        shady->setShadowRadius(value);
        shady->setShadowOffset({value, 1});
        screen->addSublayer(shady);
    }
    ASSERT_TRUE(createCGImage(*screen));
    EXPECT_EQ(createCGImage(*screen)->pixel(10, 10)[0], 255);

    auto huge = filled("Huge", {{0, 0}, {40000, 10}}, kRed);
    EXPECT_FALSE(createCGImage(*huge));
    auto endless = filled("Endless", {{0, 0}, {10, 10}}, kRed);
    endless->setSize({INFINITY, 10});
    EXPECT_FALSE(imageWithPointSize(*endless, {10, 10}, 1, true).bitmap);

    EXPECT_EQ(FMAlignmentForNSTextAlignnent(1), 2);
    EXPECT_EQ(FMAlignmentForNSTextAlignnent(2), 1);
    EXPECT_EQ(FMAlignmentForNSTextAlignnent(3), 3);
    EXPECT_EQ(FMAlignmentForNSTextAlignnent(0), 0);
    EXPECT_EQ(FMAlignmentForNSTextAlignnent(7), 0);
    for (int64_t v = 0; v < 4; ++v) EXPECT_EQ(FMAlignmentForNSTextAlignnent(FMAlignmentForNSTextAlignnent(v)), v);
}

TEST(Rasterizer, RedTextWithoutFillWrapsAtTheWidthAndIsCutAtTheHeight) {
    auto text = FMLayer::textLayer();
    text->setText(std::string("Fablemark draws this text in red and wraps it at the layer's width"));
    text->setFontFamily(std::string("Helvetica"));
    text->setFontSize(16);
    text->setBackgroundColor(kRed);
    text->setTextAlignment(1);
    text->setAnchorPoint({0, 0});
    text->setPosition({0, 0});
    text->setSize({120, 60});
    // Drawn into a larger bitmap than the layer, to see where the text stops.
    const CGImageRef image = _createCGImageWithSize(*text, {160, 240}, CGAffineTransformIdentity, true);
    ASSERT_TRUE(image);
    int ink = 0, opaque = 0, outside = 0;
    std::vector<int> inkRows(240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 160; ++x) {
            const uint8_t* p = image->pixel(x, y);
            if (!p[3]) continue;
            ++ink;
            inkRows[size_t(y)]++;
            if (p[3] == 255) ++opaque;
            if (x >= 120 || y >= 60) ++outside;
            // Red only: premultiplied red equals the alpha, green and blue are 0.
            EXPECT_LE(std::abs(int(p[0]) - int(p[3])), 1);
            EXPECT_EQ(p[1], 0);
            EXPECT_EQ(p[2], 0);
        }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(ink, 300);
    EXPECT_LT(opaque, 120 * 60 / 4) << "the background colour is the text's colour, not a fill";
    // Wrapped: ink in three bands or more (lines), all above the layer's bottom.
    int bands = inkRows[0] ? 1 : 0;
    for (int y = 1; y < 240; ++y) bands += inkRows[size_t(y)] && !inkRows[size_t(y - 1)];
    EXPECT_GE(bands, 3);
    // Centred: the first line's ink is as far from the left edge as from the right.
    int left = 160, right = -1;
    for (int y = 0; y < 240 && (y == 0 || inkRows[size_t(y)] || right < 0); ++y)
        for (int x = 0; x < 160; ++x)
            if (image->pixel(x, y)[3]) left = std::min(left, x), right = std::max(right, x);
    EXPECT_NEAR(left, 120 - 1 - right, 3);

    // The checked-in image of the same drawing (made by this rasterizer, looked at and kept): anti-aliasing may
    // differ by a little.
    const std::string golden = std::string(FABLEMARK_SOURCE_DIR) + "/tests/rasterizer/golden/red_text.png";
    if (std::getenv("FABLEMARK_UPDATE_GOLDENS")) {
        ASSERT_TRUE(testing::writeFileBytes(golden, *CGImageConvertToPNGData(image)));
    }
    auto expected = decodePNG(testing::readFileBytes(golden));
    ASSERT_TRUE(expected) << golden;
    ExpectImage(image, *expected, 24);
}

TEST(Rasterizer, RenderToDirectoryNamesFilesAfterTheLayer) {
    const std::string dir = testing::mediaFixtureDir() + "/render";
    ASSERT_TRUE(files::createDirectory(dir));
    const struct {
        std::string name;
        std::optional<std::string> file;  // none: refused
    } cases[] = {
        {"a/b:c?", "ab:c.png"},
        {"a/b:c?", "ab:c 2.png"},
        {"Tab\tand\nline \\*|\"<>%", "Tabandline .png"},
        {"/\\?%*|\"<>", std::nullopt},
        {std::string(150, 'x') + std::string(60, '/') + std::string(60, 'y'),
         std::string(150, 'x') + std::string(50, 'y') + ".png"},
        // 2-byte characters: the cut falls at a character boundary (200 bytes = 100 characters).
        {[] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "\u00e9";
             return s + ".png";
         }()},
        {"x" +
             [] {
                 std::string s;
                 for (int i = 0; i < 150; ++i) s += "\u00e9";
                 return s;
             }(),
         "x" +
             [] {
                 std::string s;
                 for (int i = 0; i < 99; ++i) s += "\u00e9";
                 return s + ".png";
             }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = filled(c.name, {{0, 0}, {4, 3}}, kRed);
        Error error;
        auto path = renderToDirectory(*layer, dir, &error);
        if (!c.file) {
            EXPECT_FALSE(path);
            EXPECT_EQ(error.code, -2);
            continue;
        }
        ASSERT_TRUE(path) << error.message();
        EXPECT_EQ(*path, dir + "/" + *c.file);
        auto png = decodePNG(testing::readFileBytes(*path));
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, 4);
    }
    // A failed write is reported: no path.
    auto layer = filled("Name", {{0, 0}, {4, 3}}, kRed);
    Error error;
    EXPECT_FALSE(renderToDirectory(*layer, dir + "/missing folder", &error));
    EXPECT_EQ(error.domain, errors::kPOSIXDomain);
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), a layer 800 points
// large showing a 3000 x 3000 picture (drawn from a level of 1500 x 1500, 9 MB) is not saved as an image: the error
// says that memory was short and no file is written; with the limit lifted it is, with the picture. Exits 0 when all
// holds.
[[noreturn]] void renderShortOfMemory(const std::string& dir) {
    const auto check = testing::exitUnless;
    auto layer = FMLayer::layerWithImage(FMImage::imageWithData(testing::flatPNG(3000, 3000)));
    layer->setName("Picture");
    layer->setSize({800, 800});
    check(testing::limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    Error error;
    check(!renderToDirectory(*layer, dir, &error), "the image was written");
    check(error.failureReason == "There was not enough memory to export it.", error.message().c_str());
    check(!files::fileExists(dir + "/Picture.png"), "a file was left");
    check(testing::unlimitAddressSpace(), "the address space could not be unlimited");
    const auto path = renderToDirectory(*layer, dir, &error);
    const auto png = path ? decodePNG(testing::readFileBytes(*path)) : std::nullopt;
    check(png && png->width == 800 && png->pixel(400, 400)[0] == 0x80, "the image was not written with its picture");
    std::_Exit(0);
}

// Before, the memory that ran out ended the program (std::terminate) with every unsaved change.
TEST(RasterizerDeathTest, ALayerWhosePictureFindsTooLittleMemoryIsNotSavedAsAnImage) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    const std::string dir = testing::mediaFixtureDir() + "/render-memory";
    files::removeItem(dir);
    ASSERT_TRUE(files::createDirectory(dir, true));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(renderShortOfMemory(dir), ::testing::ExitedWithCode(0), "");
}

TEST(Rasterizer, TheScreenIsCutWithoutTouchingTheModel) {
    auto screen = std::make_shared<FMScreen>("S", CGSize{20, 20});
    screen->addSublayer(filled("Out", {{10, 10}, {30, 30}}, kRed));
    int notices = 0;
    auto observer = KVOFunctionObserver::make(
        [&](const std::string&, Observable*, const KVOChange&, void*) { ++notices; });
    screen->addObserver(observer, "masksToBounds", KVOOptionNew);
    const CGImageRef image = createCGImage(*screen);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 20);
    EXPECT_FALSE(screen->masksToBounds());
    EXPECT_EQ(notices, 0);
    screen->removeObserver(observer.get(), "masksToBounds");
}

// A thumbnail drawn from the levels at hand copies only the part of a large picture that shows on the screen (a
// picture overflowing it), and draws what the copy of the whole level draws (within cairo's rounding).
TEST(Rasterizer, APictureOverflowingTheScreenDrawsTheSameFromThePartThatShows) {
    struct Case {
        int pixels;     // the picture's side
        double points;  // its layer's side
    };
    for (const Case c : {Case{1200, 1000}, Case{2400, 1000}}) {
        Bitmap noise = Bitmap::makeUninitialised(c.pixels, c.pixels);
        uint32_t n = 12345;
        for (int y = 0; y < c.pixels; ++y)
            for (int x = 0; x < c.pixels; ++x) {
                n = n * 1664525u + 1013904223u;
                uint8_t* p = noise.pixel(x, y);
                p[0] = uint8_t(n >> 24), p[1] = uint8_t(n >> 16), p[2] = uint8_t(n >> 8), p[3] = 255;
            }
        const auto image = FMImage::imageWithCGImage(makeImage(std::move(noise)), 1);
        auto layer = FMLayer::layerWithImage(image);
        layer->setAnchorPoint({0, 0});
        layer->setPosition({-350, -250});
        layer->setSize({c.points, c.points});
        auto screen = std::make_shared<FMScreen>("S", CGSize{100, 60});
        screen->addSublayer(layer);
        const CGImageRef level = image->pictureForSize({c.points, c.points});  // made, and at hand from here on
        ASSERT_TRUE(level);
        const CGImageRef whole = createCGImage(*screen);
        PictureRequests atHand(picturesAtHand());
        const CGImageRef part = createCGImage(*screen, &atHand);
        EXPECT_FALSE(atHand.lacked());
        ASSERT_TRUE(whole && part);
        SCOPED_TRACE(std::to_string(c.pixels) + " pixels in " + std::to_string(int(c.points)) + " points");
        ExpectImage(part, *whole, 2);  // cairo's filter rounds a little differently from another origin
    }
}

}  // namespace
}  // namespace fm
