// Golden images: small runtime trees drawn by the renderer on the surfaceless context and read back,
// against references drawn independently (cairo for shapes and text, a numerical Gaussian for the
// blur). Set FABLEMARK_GOLDEN_OUT to a folder to keep both images of every case as PNG files.
#include <cairo-ft.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "engine/GlyphCache.h"
#include "engine/RenderDraw.h"
#include "platform/text/TextLayout.h"
#include "render_support.h"

namespace fm {
namespace {

using test::Cairo;
using test::rgba;
using test::Target;
using test::Tree;

// Every golden image is drawn on both of drawHierarchy's routes: the GL steps, and cairo in bands uploaded into the
// target (trees it cannot draw, such as turned pictures, go to GL on it too).
class RenderGolden : public ::testing::TestWithParam<RenderRoute> {
protected:
    void SetUp() override { test::target_route() = GetParam(); }
    void TearDown() override { test::target_route() = RenderRoute::GL; }
};

INSTANTIATE_TEST_SUITE_P(Routes, RenderGolden, ::testing::Values(RenderRoute::GL, RenderRoute::Software),
                         [](const ::testing::TestParamInfo<RenderRoute>& info) {
                             return std::string(info.param == RenderRoute::GL ? "GL" : "Software");
                         });

// Shapes: anti-aliased edges may differ by a pixel's coverage; everything else must agree closely.
void expect_close(const char* name, const Bitmap& result, const Bitmap& reference, int threshold = 24,
                  double fraction = 0.01, int max = 255) {
    test::keep(name, result, reference);
    const test::Difference d = test::compare(result, reference, threshold);
    EXPECT_LE(d.over_fraction, fraction) << name << ": " << d.over_fraction * 100 << "% of pixels differ by more than "
                                         << threshold;
    EXPECT_LE(d.max, max) << name;
}

TEST_P(RenderGolden, RoundedCornersAndBorders) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 200, 120, rgba(240, 240, 240));
    Layer* a = t.rect(root, 10, 10, 80, 60, rgba(200, 30, 30));
    a->basic.corner_radius = 16;
    Layer* b = t.rect(root, 100, 20, 90, 90, rgba(30, 90, 200, 200));
    b->basic.corner_radius = 100;  // limited to half the shorter side: a circle
    b->basic.border_width = 6;
    b->basic.border_color = rgba(20, 160, 60);
    Layer* c = t.rect(root, 20, 80, 60, 30, 0);  // border only
    c->basic.border_width = 3;
    c->basic.border_color = rgba(0, 0, 0);
    c->basic.corner_radius = 5;
    Target target(200, 120);
    Bitmap result = target.draw(t, root);

    Cairo ref(200, 120);
    ref.layer(0, 0, 200, 120, 0, rgba(240, 240, 240));
    ref.layer(10, 10, 80, 60, 16, rgba(200, 30, 30));
    ref.layer(100, 20, 90, 90, 45, rgba(30, 90, 200, 200), 6, rgba(20, 160, 60));
    ref.layer(20, 80, 60, 30, 5, 0, 3, rgba(0, 0, 0));
    expect_close("rounded", result, ref.bitmap());
}

TEST_P(RenderGolden, MaskClipsChildrenToRoundedBoundsButNotLaterSiblings) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 160, 160, rgba(255, 255, 255));
    Layer* parent = t.rect(root, 20, 20, 100, 100, rgba(220, 220, 120));
    parent->basic.corner_radius = 30;
    parent->masks_to_bounds = 1;
    t.rect(parent, 50, 50, 80, 80, rgba(200, 0, 0));       // sticks out of the bottom-right corner
    t.rect(root, 100, 100, 40, 40, rgba(0, 0, 200, 160));  // a later sibling over the same corner
    Target target(160, 160);
    Bitmap result = target.draw(t, root);

    Cairo ref(160, 160);
    ref.layer(0, 0, 160, 160, 0, rgba(255, 255, 255));
    ref.layer(20, 20, 100, 100, 30, rgba(220, 220, 120));
    cairo_save(ref.cr);
    ref.rounded(20, 20, 100, 100, 30);
    cairo_clip(ref.cr);
    ref.layer(70, 70, 80, 80, 0, rgba(200, 0, 0));
    cairo_restore(ref.cr);
    ref.layer(100, 100, 40, 40, 0, rgba(0, 0, 200, 160));
    expect_close("mask", result, ref.bitmap());
}

// A 32 x 32 picture with four coloured quadrants and a white mark near its top-left corner.
Bitmap quadrant_picture() {
    Bitmap b = Bitmap::make(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const uint32_t c = x < 16 ? (y < 16 ? rgba(220, 40, 40) : rgba(40, 180, 40))
                                      : (y < 16 ? rgba(40, 60, 220) : rgba(230, 200, 30));
            uint8_t* p = b.pixel(x, y);
            for (int k = 0; k < 4; ++k) p[k] = uint8_t(c >> (8 * k));
            if (x >= 3 && x < 9 && y >= 3 && y < 7) std::memset(p, 255, 4);
        }
    return b;
}

TEST_P(RenderGolden, ImageInEachOrientation) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 232, 64, rgba(0, 0, 0));
    Target target(232, 64);
    const Bitmap picture = quadrant_picture();
    const uint32_t texture = test::upload_texture(picture);
    test::TextureSource source;
    for (int o = 0; o < 4; ++o) {
        Layer* l = t.rect(root, 8 + 56.0f * o, 8, 48, 48, 0);
        l->basic.asset_index = t.image_asset();  // the texture source answers for it
        source.textures[l] = LayerTexture{texture, o, {1, 1}};
    }
    Bitmap result = target.draw(t, root, &source);
    EXPECT_EQ(source.calls, 4);

    // The reference samples the picture at the rotated position, as the texture source's
    // orientation asks: orientation k shows the picture turned by k quarter turns.
    Cairo ref(232, 64);
    ref.layer(0, 0, 232, 64, 0, rgba(0, 0, 0));
    std::vector<uint8_t> argb(32 * 32 * 4);
    bitmapToCairoARGB32(picture, argb.data(), 32 * 4);
    cairo_surface_t* image = cairo_image_surface_create_for_data(argb.data(), CAIRO_FORMAT_ARGB32, 32, 32, 32 * 4);
    const double cs[4] = {1, 0, -1, 0}, sn[4] = {0, 1, 0, -1};
    for (int o = 0; o < 4; ++o) {
        const double lx = 8 + 56.0 * o, ly = 8, w = 48, h = 48, n = 32;
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
        cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_matrix_t m;
        cairo_matrix_init(&m, n * cs[o] / w, -n * sn[o] / w, n * sn[o] / h, n * cs[o] / h,
                          n * (cs[o] * (-lx / w - 0.5) + sn[o] * (-ly / h - 0.5) + 0.5),
                          n * (-sn[o] * (-lx / w - 0.5) + cs[o] * (-ly / h - 0.5) + 0.5));
        cairo_pattern_set_matrix(pattern, &m);
        cairo_set_source(ref.cr, pattern);
        cairo_rectangle(ref.cr, lx, ly, w, h);
        cairo_fill(ref.cr);
        cairo_pattern_destroy(pattern);
    }
    cairo_surface_destroy(image);
    expect_close("orientations", result, ref.bitmap(), 40, 0.03);
    // Orientation 2 is the picture upside down: the white mark sits near the bottom-right corner.
    auto white = [&](int x, int y) { return result.pixel(x, y)[0] > 240 && result.pixel(x, y)[1] > 240; };
    EXPECT_TRUE(white(8 + 9, 8 + 7));
    EXPECT_TRUE(white(8 + 112 + 48 - 9, 8 + 48 - 7));
    glDeleteTextures(1, &texture);
}

// Draws laid-out text with cairo from the same layout (positions, fonts) as the renderer's.
void cairo_text(Cairo& ref, double x, double y, double w, double h, const char* string, const char* font_name,
                double size, uint32_t color, uint8_t alignment) {
    static FT_Library library = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    const TextAlignment a = alignment == 1   ? TextAlignment::Right
                            : alignment == 2 ? TextAlignment::Centre
                            : alignment == 3 ? TextAlignment::Justified
                                             : TextAlignment::Left;
    TextLayout layout = layoutText(string, TextFont::withName(font_name, size), w, a, h + 500);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    ref.set(color);
    for (const auto& line : layout.lines)
        for (const auto& run : line.runs) {
            FT_Face face = nullptr;
            ASSERT_EQ(FT_New_Face(library, run.font->filePath().c_str(), run.font->faceIndex(), &face), 0);
            cairo_font_face_t* cface = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);
            cairo_set_font_face(ref.cr, cface);
            cairo_set_font_size(ref.cr, size);
            cairo_set_font_options(ref.cr, options);
            std::vector<cairo_glyph_t> glyphs;
            for (const auto& g : run.glyphs)
                glyphs.push_back(cairo_glyph_t{g.glyph, x + line.x + g.x, y + std::round(line.baseline) + g.y});
            cairo_show_glyphs(ref.cr, glyphs.data(), int(glyphs.size()));
            cairo_set_font_face(ref.cr, nullptr);
            cairo_font_face_destroy(cface);
            FT_Done_Face(face);
        }
    cairo_font_options_destroy(options);
}

TEST_P(RenderGolden, TextBetweenImagesKeepsTheDrawingOrder) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 220, 90, rgba(255, 255, 255));
    Target target(220, 90);
    Bitmap solid_red = Bitmap::make(4, 4), solid_blue = Bitmap::make(4, 4);
    for (int i = 0; i < 16; ++i) {
        std::memcpy(&solid_red.data[size_t(i) * 4], "\xdc\x28\x28\xff", 4);
        std::memcpy(&solid_blue.data[size_t(i) * 4], "\x28\x3c\xdc\xff", 4);
    }
    const uint32_t red = test::upload_texture(solid_red), blue = test::upload_texture(solid_blue);
    test::TextureSource source;
    Layer* under = t.rect(root, 10, 10, 120, 60, 0);
    under->basic.asset_index = t.image_asset();
    source.textures[under] = LayerTexture{red, 0, {1, 1}};
    source.pictures[under] = makeImage(solid_red);
    t.text(root, 20, 20, 190, 40, "Fablemark text", "Helvetica", 24, rgba(0, 0, 0));
    Layer* over = t.rect(root, 150, 15, 60, 60, 0);
    over->basic.asset_index = t.image_asset();
    source.textures[over] = LayerTexture{blue, 0, {1, 1}};
    source.pictures[over] = makeImage(solid_blue);
    Bitmap result = target.draw(t, root, &source);

    Cairo ref(220, 90);
    ref.layer(0, 0, 220, 90, 0, rgba(255, 255, 255));
    ref.layer(10, 10, 120, 60, 0, rgba(220, 40, 40));
    cairo_text(ref, 20, 20, 190, 40, "Fablemark text", "Helvetica", 24, rgba(0, 0, 0), 0);
    ref.layer(150, 15, 60, 60, 0, rgba(40, 60, 220));
    expect_close("text-between-images", result, ref.bitmap(), 64, 0.02);
    // The blue image covers the text's end; the text covers the red one.
    EXPECT_EQ(result.pixel(180, 45)[2], 220);
    glDeleteTextures(1, &red);
    glDeleteTextures(1, &blue);
}

TEST_P(RenderGolden, WrappedCentredAndRightAlignedText) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 260, 130, rgba(250, 250, 250));
    const char* words = "The quick brown fox jumps over the lazy dog";
    t.text(root, 5, 5, 120, 60, words, "Helvetica", 17, rgba(20, 20, 120), 2);
    t.text(root, 135, 5, 120, 60, words, "Helvetica", 17, rgba(120, 20, 20), 1);
    Target target(260, 130);
    Bitmap result = target.draw(t, root);

    Cairo ref(260, 130);
    ref.layer(0, 0, 260, 130, 0, rgba(250, 250, 250));
    cairo_text(ref, 5, 5, 120, 60, words, "Helvetica", 17, rgba(20, 20, 120), 2);
    cairo_text(ref, 135, 5, 120, 60, words, "Helvetica", 17, rgba(120, 20, 20), 1);
    expect_close("wrapped-text", result, ref.bitmap(), 64, 0.02);
    // Text that does not fit the box continues below it (up to 500 units).
    bool ink_below = false;
    for (int y = 70; y < 130; ++y)
        for (int x = 5; x < 125; ++x) ink_below = ink_below || result.pixel(x, y)[0] < 128;
    EXPECT_TRUE(ink_below);
}

// Reference shadows: the coverage of the casting rectangles (disjoint) convolved with a Gaussian of
// variance (radius / 2)^2, offset and tinted, under the opaque rectangles themselves.
struct ShadowCase {
    int width, height;
    float radius, ox, oy;
    uint8_t alpha;
    std::vector<Rect2> casters;  // in target pixels
    std::vector<uint32_t> colours;
    double opacity = 1;  // of the casters, which then show the shadow through them

    Bitmap reference() const {
        const double sigma = radius / 2;
        auto axis = [&](double p, double a0, double a1) {
            return 0.5 *
                   (std::erf((a1 - p) / (sigma * std::sqrt(2.0))) - std::erf((a0 - p) / (sigma * std::sqrt(2.0))));
        };
        Bitmap b = Bitmap::make(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                double cover = 0;
                uint32_t colour = rgba(255, 255, 255);
                for (size_t i = 0; i < casters.size(); ++i) {
                    const Rect2& r = casters[i];
                    cover += axis(x + 0.5, r.origin.x + ox, r.origin.x + ox + r.size.width) *
                             axis(y + 0.5, r.origin.y + oy, r.origin.y + oy + r.size.height);
                    if (x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y &&
                        y < r.origin.y + r.size.height)
                        colour = colours[i];
                }
                const double shade = 1 - cover * alpha * opacity / 255.0;
                uint8_t* p = b.pixel(x, y);
                for (int c = 0; c < 3; ++c) {
                    const double caster = colour == rgba(255, 255, 255) ? 0 : double((colour >> (8 * c)) & 0xFF);
                    const double covered = colour == rgba(255, 255, 255) ? 0 : opacity;
                    p[c] = uint8_t(std::lround(caster * covered + 255 * shade * (1 - covered)));
                }
                p[3] = 255;
            }
        return b;
    }
};

// A layer without children casts its rectangle's shadow directly; a translucent one shows the shadow (at its
// opacity) through itself and is drawn without a buffer.
TEST_P(RenderGolden, DropShadow) {
    for (const double opacity : {1.0, 0.6}) {
        ShadowCase c{160, 140, 10, 6, 8, 160, {rect2(40, 40, 60, 40)}, {rgba(90, 160, 230)}, opacity};
        Tree t;
        Layer* root = t.rect(nullptr, 0, 0, 160, 140, rgba(255, 255, 255));
        Layer* l = t.rect(root, 40, 40, 60, 40, rgba(90, 160, 230));
        l->opacity = float(opacity);
        l->shadow_radius = c.radius;
        l->shadow_offset_x = c.ox;
        l->shadow_offset_y = c.oy;
        l->shadow_color = rgba(0, 0, 0, c.alpha);
        Target target(160, 140);
        expect_close(opacity < 1 ? "shadow-translucent" : "shadow", target.draw(t, root), c.reference(), 12, 0.01, 40);
    }
}

// The analytic shadow is not computed under an opaque layer, which covers it: turned, scaled and offset, the
// picture is the one drawn when the layer is (just) translucent and the whole shadow is computed.
TEST_P(RenderGolden, ShadowUnderAnOpaqueLayerIsSkippedOnlyWhereTheLayerCoversIt) {
    for (const float angle : {0.0f, 30.0f, 135.0f}) {
        auto draw = [&](float opacity) {
            Tree t;
            Layer* root = t.rect(nullptr, 0, 0, 200, 200, rgba(255, 255, 255));
            Layer* l = t.rect(root, 60, 70, 80, 50, rgba(90, 160, 230));
            l->basic.corner_radius = 10;
            l->angle = angle;
            l->scale = 1.25f;
            l->opacity = opacity;
            l->shadow_radius = 8;
            l->shadow_offset_x = 12;
            l->shadow_offset_y = -9;
            l->shadow_color = rgba(0, 0, 0, 200);
            Target target(200, 200);
            return target.draw(t, root);
        };
        const Bitmap skipped = draw(1), whole = draw(0.999f);
        expect_close(angle == 0    ? "shadow-hole"
                     : angle == 30 ? "shadow-hole-30"
                                   : "shadow-hole-135",
                     skipped, whole, 3, 0.0);
    }
}

// A group without a fill of its own: its shadow falls from its children, through the buffer and
// the separable blur (radius 10: one halving, then a pass each way).
TEST_P(RenderGolden, DropShadowOfAGroupThroughTheBlur) {
    ShadowCase c{180,
                 160,
                 10,
                 5,
                 6,
                 160,
                 {rect2(50, 50, 40, 30), rect2(80, 90, 50, 20)},
                 {rgba(200, 60, 60), rgba(60, 160, 60)}};
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 180, 160, rgba(255, 255, 255));
    Layer* group = t.rect(root, 20, 20, 120, 100, 0);
    group->shadow_radius = c.radius;
    group->shadow_offset_x = c.ox;
    group->shadow_offset_y = c.oy;
    group->shadow_color = rgba(0, 0, 0, c.alpha);
    t.rect(group, 30, 30, 40, 30, c.colours[0]);
    t.rect(group, 60, 70, 50, 20, c.colours[1]);
    Target target(180, 160);
    expect_close("shadow-group", target.draw(t, root), c.reference(), 16, 0.02, 48);
}

// A 140 x 100 white root with a black stripe across it, behind the translucent layers of the opacity cases.
Layer* striped_root(Tree& t) {
    Layer* root = t.rect(nullptr, 0, 0, 140, 100, rgba(255, 255, 255));
    t.rect(root, 0, 40, 140, 20, rgba(0, 0, 0));
    return root;
}
void striped_root(Cairo& ref) {
    ref.layer(0, 0, 140, 100, 0, rgba(255, 255, 255));
    ref.layer(0, 40, 140, 20, 0, rgba(0, 0, 0));
}

TEST_P(RenderGolden, TransparencyLayerAtHalfOpacity) {
    Tree t;
    Layer* root = striped_root(t);
    Layer* group = t.rect(root, 20, 10, 100, 80, rgba(240, 240, 0));
    group->opacity = 0.5f;
    t.rect(group, 10, 10, 50, 50, rgba(220, 0, 0));
    t.rect(group, 40, 20, 50, 50, rgba(0, 0, 220));  // overlaps the red one: only blue shows there
    Target target(140, 100);
    Bitmap result = target.draw(t, root);

    Cairo ref(140, 100);
    striped_root(ref);
    cairo_push_group(ref.cr);
    ref.layer(20, 10, 100, 80, 0, rgba(240, 240, 0));
    ref.layer(30, 20, 50, 50, 0, rgba(220, 0, 0));
    ref.layer(60, 30, 50, 50, 0, rgba(0, 0, 220));
    cairo_pop_group_to_source(ref.cr);
    cairo_paint_with_alpha(ref.cr, 0.5);
    expect_close("opacity", result, ref.bitmap(), 3, 0.0);
}

// A translucent layer without children is drawn straight, with the opacity on its whole result: fill, picture
// and border at half strength over what lies behind, as a group composited at half opacity.
TEST_P(RenderGolden, TranslucentLayerWithPictureAndBorderWithoutBuffer) {
    Tree t;
    Layer* root = striped_root(t);
    Layer* l = t.rect(root, 20, 10, 100, 80, rgba(240, 240, 0));
    l->opacity = 0.5f;
    l->basic.corner_radius = 12;
    l->basic.border_width = 4;
    l->basic.border_color = rgba(0, 0, 200);
    l->basic.asset_index = t.image_asset();
    Target target(140, 100);
    const Bitmap picture = quadrant_picture();
    test::TextureSource source;
    source.textures[l] = LayerTexture{test::upload_texture(picture), 0, {1, 1}};
    source.pictures[l] = makeImage(picture);
    Bitmap result = target.draw(t, root, &source);

    Cairo ref(140, 100);
    striped_root(ref);
    cairo_push_group(ref.cr);
    ref.layer(20, 10, 100, 80, 12, rgba(240, 240, 0));
    std::vector<uint8_t> argb(32 * 32 * 4);
    bitmapToCairoARGB32(picture, argb.data(), 32 * 4);
    cairo_surface_t* image = cairo_image_surface_create_for_data(argb.data(), CAIRO_FORMAT_ARGB32, 32, 32, 32 * 4);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_matrix_t m;
    cairo_matrix_init(&m, 32.0 / 100, 0, 0, 32.0 / 80, -20 * 32.0 / 100, -10 * 32.0 / 80);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_save(ref.cr);
    ref.rounded(20, 10, 100, 80, 12);
    cairo_clip(ref.cr);
    cairo_set_source(ref.cr, pattern);
    cairo_paint(ref.cr);
    cairo_restore(ref.cr);
    ref.layer(20, 10, 100, 80, 12, 0, 4, rgba(0, 0, 200));
    cairo_pop_group_to_source(ref.cr);
    cairo_paint_with_alpha(ref.cr, 0.5);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(image);
    expect_close("translucent-straight", result, ref.bitmap(), 40, 0.03);
}

// Pictures come to the cairo routes as bitmaps, to the GL steps as textures of the same pixels.
struct Pictures {
    std::map<const Layer*, CGImageRef> bitmaps;
    test::TextureSource textures;
    void add(Tree& t, Layer* l, const Bitmap& b) {
        l->basic.asset_index = t.image_asset();
        bitmaps[l] = makeImage(b);
        textures.pictures[l] = bitmaps[l];
        textures.textures[l] = LayerTexture{test::upload_texture(b), 0, {1, 1}};
    }
    static CGImageRef get(void* context, const Layer* l, float, float) {
        const auto& bitmaps = static_cast<Pictures*>(context)->bitmaps;
        auto it = bitmaps.find(l);
        return it == bitmaps.end() ? nullptr : it->second;
    }
};

// The preview's cairo path on a software GL: the tree drawn in bands straight into an image.
Bitmap draw_software(Target& target, Tree& t, Layer* root, Pictures* pictures) {
    Bitmap b = Bitmap::make(int(target.ctx.width), int(target.ctx.height));
    const bool drawn = drawHierarchySoftware(&target.ctx, root, &t.doc, kMat23Identity,
                                             rect2(0, 0, float(b.width), float(b.height)), b.data.data(), b.width,
                                             b.height, b.bytesPerRow, PixelOrder::RGBA, pictures, &Pictures::get);
    return drawn ? b : Bitmap{};
}

// One picture on every route: each scene drawn by the GL steps, by drawHierarchy's cairo route (what it draws on a
// software GL) and by the preview's cairo path into an image must agree.
struct RouteScene {
    const char* name;
    int width, height;
    std::function<Layer*(Tree&, Pictures&)> build;
    int threshold = 24;      // a channel difference beyond which a pixel counts as different
    double fraction = 0.01;  // of the pixels that may differ by more (anti-aliased edges)
    int max = 255;           // the largest difference allowed anywhere
};

// A rounded 60 x 50 card casting a shadow of `radius`, opaque or translucent, at a position off the pixel grid.
Layer* shadow_card(Tree& t, Layer* parent, float x, float y, float radius, float opacity = 1) {
    Layer* l = t.rect(parent, x, y, 60, 50, rgba(60, 120, 200));
    l->basic.corner_radius = 10;
    l->shadow_color = rgba(0, 0, 0, 180);
    l->shadow_radius = radius;
    l->shadow_offset_x = 5;
    l->shadow_offset_y = 7;
    l->opacity = opacity;
    return l;
}

const std::vector<RouteScene>& route_scenes() {
    static const std::vector<RouteScene> scenes = {
        {"shapes", 200, 160,  // corners, borders, a translucent bordered layer, a translucent group, a turn
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 200, 160, rgba(240, 240, 240));
             t.rect(root, 10, 10, 80, 60, rgba(200, 30, 30))->basic.corner_radius = 16;
             Layer* b = t.rect(root, 100, 20, 90, 90, rgba(30, 90, 200, 200));
             b->basic.corner_radius = 100;
             b->basic.border_width = 6;
             b->basic.border_color = rgba(20, 160, 60);
             b->opacity = 0.5f;
             Layer* group = t.rect(root, 20, 80, 100, 70, rgba(240, 240, 0));
             group->opacity = 0.6f;
             t.rect(group, 10, 10, 50, 40, rgba(220, 0, 0));
             t.rect(group, 40, 20, 50, 40, rgba(0, 0, 220));
             t.rect(root, 140, 110, 40, 30, rgba(0, 120, 0))->angle = 30;
             return root;
         }},
        {"text", 260, 130,  // wrapped and aligned text, one at half opacity
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 260, 130, rgba(250, 250, 250));
             const char* words = "The quick brown fox jumps over the lazy dog";
             t.text(root, 5, 5, 120, 60, words, "Helvetica", 17, rgba(20, 20, 120), 2);
             t.text(root, 135, 5, 120, 60, words, "Helvetica", 17, rgba(120, 20, 20), 1)->opacity = 0.5f;
             return root;
         },
         64, 0.02},
        {"pictures", 200, 120,  // enlarged over a fill under rounded corners, with a border at half opacity
         [](Tree& t, Pictures& p) {
             Layer* root = t.rect(nullptr, 0, 0, 200, 120, rgba(255, 255, 255));
             t.rect(root, 0, 40, 200, 20, rgba(0, 0, 0));
             Layer* a = t.rect(root, 10, 10, 64, 64, 0);
             p.add(t, a, quadrant_picture());
             Layer* b = t.rect(root, 90, 20, 100, 80, rgba(240, 240, 0));
             b->opacity = 0.5f;
             b->basic.corner_radius = 12;
             b->basic.border_width = 4;
             b->basic.border_color = rgba(0, 0, 200);
             p.add(t, b, quadrant_picture());
             return root;
         },
         40, 0.03},
        {"masks", 200, 160,  // rounded and scrolled masks; a later sibling is not clipped
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 200, 160, rgba(255, 255, 255));
             Layer* parent = t.rect(root, 20, 20, 100, 100, rgba(220, 220, 120));
             parent->basic.corner_radius = 30;
             parent->masks_to_bounds = 1;
             t.rect(parent, 50, 50, 80, 80, rgba(200, 0, 0));
             t.rect(root, 100, 100, 40, 40, rgba(0, 0, 200, 160));
             Layer* scrolled = t.rect(root, 130, 10, 60, 60, rgba(200, 200, 200));
             scrolled->masks_to_bounds = 1;
             scrolled->basic.content_offset_x = 20;
             scrolled->basic.content_offset_y = 10;
             t.rect(scrolled, 0, 0, 50, 50, rgba(0, 150, 0));  // its top-left part scrolled out of sight
             Layer* card = t.rect(scrolled, 40, 30, 50, 50, rgba(0, 0, 180));  // out past the bottom-right edges
             card->basic.corner_radius = 10;
             card->basic.border_width = 3;
             card->basic.border_color = rgba(0, 0, 0);
             return root;
         }},
        {"overflowing-text", 220, 240,  // text running on below its masking parent while another child sticks out
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 220, 240, rgba(255, 255, 255));
             Layer* parent = t.rect(root, 20, 20, 140, 70, rgba(220, 220, 120));
             parent->basic.corner_radius = 16;
             parent->masks_to_bounds = 1;
             t.rect(parent, 110, 10, 80, 30, rgba(200, 0, 0));  // sticks out on the right: the parent masks
             t.text(parent, 10, 10, 90, 40,
                    "Text that runs on below its box and below its masking parent, line after line", "Helvetica", 17,
                    rgba(20, 20, 120));
             Layer* turned = t.rect(root, 40, 170, 120, 40, rgba(200, 230, 200));  // the same, turned
             turned->masks_to_bounds = 1;
             turned->angle = 10;
             t.rect(turned, 100, 5, 40, 20, rgba(0, 0, 200));
             t.text(turned, 5, 5, 90, 20, "Runs on below the turned box", "Helvetica", 14, rgba(120, 20, 20));
             return root;
         },
         64, 0.015},
        {"small-shadows", 220, 120,  // radius 1 and 2: the Gaussian is as narrow as a pixel; opaque and translucent
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 220, 120, rgba(250, 250, 250));
             shadow_card(t, root, 15.3f, 20.6f, 1);
             shadow_card(t, root, 85, 20, 2);
             shadow_card(t, root, 150.5f, 20.25f, 2, 0.6f);
             shadow_card(t, root, 40, 80, 1.5f)->angle = 20;
             return root;
         },
         3, 0.01, 20},
        {"large-shadows", 260, 180,  // radius 8 and 24, one turned and translucent
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 260, 180, rgba(250, 250, 250));
             shadow_card(t, root, 30, 30, 8);
             shadow_card(t, root, 150.4f, 40.7f, 24);
             shadow_card(t, root, 60, 110, 12, 0.7f)->angle = 15;
             return root;
         },
         3, 0.01, 20},
        {"translucent-groups", 220, 160,  // groups at part opacity over content; a translucent card's shadow and child
         [](Tree& t, Pictures&) {
             Layer* root = t.rect(nullptr, 0, 0, 220, 160, rgba(255, 255, 255));
             t.rect(root, 0, 60, 220, 30, rgba(0, 0, 0));
             Layer* group = t.rect(root, 10, 10, 110, 90, rgba(240, 240, 0));
             group->opacity = 0.5f;
             group->basic.corner_radius = 8;
             t.rect(group, 10, 10, 50, 50, rgba(220, 0, 0));
             Layer* inner = t.rect(group, 40, 30, 60, 50, rgba(0, 0, 220));  // a group inside the group
             inner->opacity = 0.7f;
             t.rect(inner, 10, 10, 30, 20, rgba(0, 200, 0));
             Layer* card = shadow_card(t, root, 140, 40, 6, 0.7f);
             t.rect(card, 10, 10, 30, 20, rgba(230, 80, 30));
             return root;
         },
         24, 0.01},
    };
    return scenes;
}

void PrintTo(const RouteScene& scene, std::ostream* out) { *out << scene.name; }

class RoutesAgree : public ::testing::TestWithParam<RouteScene> {};

INSTANTIATE_TEST_SUITE_P(Scenes, RoutesAgree, ::testing::ValuesIn(route_scenes()),
                         [](const ::testing::TestParamInfo<RouteScene>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_P(RoutesAgree, TheCairoRoutesDrawTheGLPicture) {
    const RouteScene& scene = GetParam();
    Target target(uint32_t(scene.width), uint32_t(scene.height));  // the context the textures are made in
    Tree t;
    Pictures pictures;
    Layer* root = scene.build(t, pictures);
    target.ctx.route = RenderRoute::GL;
    const Bitmap gl = target.draw(t, root, &pictures.textures);
    target.ctx.route = RenderRoute::Software;
    const Bitmap cairo = target.draw(t, root, &pictures.textures);
    EXPECT_NE(target.ctx.software, nullptr) << "drawn by the GL steps";
    const Bitmap bands = draw_software(target, t, root, &pictures);
    ASSERT_FALSE(bands.empty()) << "left to the GL steps";
    const std::string name = std::string("routes-") + scene.name;
    expect_close((name + "-cairo").c_str(), cairo, gl, scene.threshold, scene.fraction, scene.max);
    expect_close((name + "-bands").c_str(), bands, gl, scene.threshold, scene.fraction, scene.max);
}

// Drawn straight into an image over a backdrop colour, in either byte order, a tree that leaves part of the image
// showing (scaled down and letterboxed, as a recording fits its prototype) is byte for byte what drawHierarchy's cairo
// route leaves in a target cleared to that colour.
TEST(RenderRoutes, CairoImageOverABackdropIsTheCairoRouteOverThatClearColour) {
    const int width = 240, height = 200;
    Mat23 letterbox = mat23_make_translate(24, 36);
    mat23_scale(&letterbox, 0.8f);
    const float clear[4] = {0.2f * 0.6f, 0.4f * 0.6f, 0.7f * 0.6f, 0.6f};  // premultiplied
    uint32_t backdrop = 0;
    for (int c = 0; c < 4; ++c) backdrop |= uint32_t(std::lround(clear[c] * 255)) << (8 * c);
    for (const char* name : {"shapes", "small-shadows", "translucent-groups"}) {
        const RouteScene& scene = *std::find_if(route_scenes().begin(), route_scenes().end(),
                                                [&](const RouteScene& r) { return std::string(r.name) == name; });
        Target target{uint32_t(width), uint32_t(height)};
        Tree t;
        Pictures pictures;
        Layer* root = scene.build(t, pictures);
        target.ctx.route = RenderRoute::Software;
        save_glBindFramebuffer(target.frame.framebuffer);
        glViewport(0, 0, width, height);
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        target.ctx.modelView = letterbox;
        target.ctx.picture_context = &pictures;
        target.ctx.get_picture = &Pictures::get;
        drawHierarchy(&target.ctx, root, &t.doc, nullptr, &pictures.textures, &test::TextureSource::get, 0);
        ASSERT_NE(target.ctx.software, nullptr) << name << ": drawn by the GL steps";
        const Bitmap route = target.read();
        for (const PixelOrder order : {PixelOrder::RGBA, PixelOrder::CairoARGB32}) {
            std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, 0x55);
            ASSERT_TRUE(drawHierarchySoftware(&target.ctx, root, &t.doc, letterbox,
                                              rect2(0, 0, float(width), float(height)), pixels.data(), width, height,
                                              size_t(width) * 4, order, &pictures, &Pictures::get, backdrop));
            if (order == PixelOrder::CairoARGB32)  // B, G, R, A bytes here
                for (size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
            EXPECT_TRUE(pixels == route.tightBytes())
                << name << (order == PixelOrder::RGBA ? " (R, G, B, A)" : " (cairo's)");
        }
    }
}

// The Gaussian blur (deviation sigma) of a rounded rectangle of half size (hw, hh) and corner radius r centred at the
// origin, at (x, y): the straight rows' part in closed form, each rounded end integrated row by row over the angle of
// its arc (rows hh - r + r sin(angle), half width hw - r + r cos(angle): a smooth integrand), the width of each row
// blurred exactly.
double blurred_rounded_rect_reference(double x, double y, double hw, double hh, double r, double sigma) {
    const double k = 1 / (sigma * std::sqrt(2.0));
    auto row = [&](double half) { return 0.5 * (std::erf((x + half) * k) - std::erf((x - half) * k)); };
    auto below = [&](double z) { return 0.5 * std::erfc(-z * k); };  // the Gaussian's weight below z
    const double straight = hh - r;
    double cover = row(hw) * (below(y + straight) - below(y - straight));
    constexpr int kPanels = 192;
    const double gauss[2] = {0.5 - 0.5 / std::sqrt(3.0), 0.5 + 0.5 / std::sqrt(3.0)};  // two points a panel
    for (const double side : {-1.0, 1.0})
        for (int i = 0; i < kPanels; ++i)
            for (const double g : gauss) {
                const double angle = (i + g) * (M_PI / 2) / kPanels;
                const double t = y - side * (straight + r * std::sin(angle));
                cover += std::exp(-t * t * k * k) * k / std::sqrt(M_PI) * row(hw - r + r * std::cos(angle)) * r *
                         std::cos(angle) * (M_PI / 2) / kPanels / 2;
            }
    return cover;
}

// The shadows of opaque and translucent rounded cards, narrow and wide, off the pixel grid and turned, drawn on the
// cairo routes: outside each card, every pixel is the white background darkened by the blurred shape (black at full
// alpha) within 2/255. A blur built from pixel coverage is off by up to 40/255 at a deviation of half a pixel.
TEST(RenderRoutes, CairoShadowsAreTheGaussianBlurOfTheShapeWithinTwoLevels) {
    struct Card {
        float x, y, blur, angle, opacity;
        float w = 60, h = 50, radius = 10;
    };
    const std::vector<Card> cards = {{12.3f, 10.6f, 1, 0, 1},
                                     {92, 10.25f, 1.5f, 0, 0.6f},
                                     {172.5f, 10, 2, 0, 1},
                                     {20.4f, 95.7f, 3, 20, 1},
                                     {104.6f, 94.2f, 8, 0, 1},
                                     {196, 96, 2, -35, 0.8f},
                                     {250.2f, 20.2f, 24, 0, 1},
                                     {330.3f, 95.4f, 1, 0, 1, 70, 70,
                                      35}};  // a circle whose edge the narrow blur follows pixel by pixel
    const int width = 420, height = 180;
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, float(width), float(height), rgba(255, 255, 255));
    for (const Card& c : cards) {
        Layer* l = t.rect(root, c.x, c.y, c.w, c.h, rgba(60, 120, 200));
        l->basic.corner_radius = c.radius;
        l->shadow_color = rgba(0, 0, 0, 255);
        l->shadow_radius = c.blur;
        l->shadow_offset_x = 5;
        l->shadow_offset_y = 7;
        l->angle = c.angle;
        l->opacity = c.opacity;
    }
    // Outside every card (by 1.5 pixels: its own anti-aliased edge), 255 less the shadows' cover.
    Bitmap expected = Bitmap::make(width, height);
    std::vector<bool> compared(size_t(width) * size_t(height), true);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double light = 1;
            for (const Card& c : cards) {
                const double turn = c.angle * M_PI / 180, cs = std::cos(turn), sn = std::sin(turn);
                auto local = [&](double dx, double dy) {
                    return std::make_pair(cs * dx + sn * dy, -sn * dx + cs * dy);
                };
                const double hw = c.w / 2, hh = c.h / 2;
                const auto [cx, cy] = local(x + 0.5 - (c.x + hw), y + 0.5 - (c.y + hh));
                if (std::fabs(cx) < hw + 1.5 && std::fabs(cy) < hh + 1.5)
                    compared[size_t(y) * size_t(width) + size_t(x)] = false;
                // The shadow's offset turns with the card; farther than six deviations from the shape it is 0.
                const double reach = 3 * c.blur;
                if (std::fabs(cx - 5) < hw + reach && std::fabs(cy - 7) < hh + reach)
                    light *= 1 -
                             blurred_rounded_rect_reference(cx - 5, cy - 7, hw, hh, c.radius, c.blur / 2) * c.opacity;
            }
            uint8_t* p = expected.pixel(x, y);
            p[0] = p[1] = p[2] = uint8_t(std::lround(255 * light));
            p[3] = 255;
        }
    Target target{uint32_t(width), uint32_t(height)};
    target.ctx.route = RenderRoute::Software;
    Pictures pictures;
    const std::pair<const char*, Bitmap> drawn[] = {{"shadows-exact-cairo", target.draw(t, root)},
                                                    {"shadows-exact-bands", draw_software(target, t, root, &pictures)}};
    for (const auto& [name, result] : drawn) {
        ASSERT_FALSE(result.empty()) << name;
        test::keep(name, result, expected);
        int worst = 0, wx = 0, wy = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                if (!compared[size_t(y) * size_t(width) + size_t(x)]) continue;
                for (int ch = 0; ch < 3; ++ch) {
                    const int d = std::abs(int(result.pixel(x, y)[ch]) - int(expected.pixel(x, y)[ch]));
                    if (d > worst) worst = d, wx = x, wy = y;
                }
            }
        EXPECT_LE(worst, 2) << name << ": at (" << wx << ", " << wy << ")";
    }
}

// Colour glyphs, videos, pictures without a bitmap and shadows of content are the GL steps'.
TEST(RenderRoutes, SoftwarePathLeavesWhatOnlyGLDrawsToIt) {
    const std::vector<std::pair<const char*, std::function<void(Tree&, Layer*)>>> theirs = {
        {"colour glyphs",
         [](Tree& t, Layer* root) { t.text(root, 0, 0, 100, 30, "a\U0001F600", "Helvetica", 12, 0xFF000000u); }},
        {"no bitmap", [](Tree& t, Layer* root) { t.rect(root, 0, 0, 20, 20, 0)->basic.asset_index = t.image_asset(); }},
        {"video",
         [](Tree& t, Layer* root) {
             Layer* l = t.rect(root, 0, 0, 20, 20, 0);
             l->basic.asset_index = t.image_asset();
             t.doc.assets_sb[l->basic.asset_index - 1].kind = ASSET_VIDEO;
         }},
        {"text shadow",
         [](Tree& t, Layer* root) {
             t.text(root, 0, 0, 100, 30, "shadow", "Helvetica", 12, 0xFF000000u)->shadow_color = rgba(0, 0, 0, 128);
         }},
    };
    for (const auto& [name, add] : theirs) {
        Target target(100, 40);
        Tree t;
        Pictures pictures;
        Layer* root = t.rect(nullptr, 0, 0, 100, 40, rgba(255, 255, 255));
        add(t, root);
        EXPECT_TRUE(draw_software(target, t, root, &pictures).empty()) << name;
    }
}

// drawHierarchy's cairo route lands where the GL steps draw: through the model-view (turned, scaled, mirrored, partly
// off the target), clipped by masks, blended over what the target already holds (an opaque part and a translucent
// part), or replacing it where an opaque screen covers the target; written into the target's texture, or laid over a
// target without one (a renderbuffer) through a texture of its own; inside a transparency layer that clips the
// frame (as a letterboxed player draws).
TEST(RenderRoutes, CairoRouteIntoTheTargetAgreesWithTheGLSteps) {
    struct Case {
        const char* name;
        Mat23 model_view;
        bool opaque_root;
        bool renderbuffer;
        bool in_layer = false;
    };
    Mat23 turned = mat23_make_translate(70, -10);
    mat23_rotate(&turned, 0.3f);
    mat23_scale_xy(&turned, 0.8f, 0.8f);
    const Mat23 shifted = mat23_make_translate(-30, -20);
    Mat23 mirrored = mat23_make_translate(20, 170);  // upside down, as a bottom-up target would want it
    mat23_scale_xy(&mirrored, 1, -1);
    const std::vector<Case> cases = {{"routes-over-content", turned, false, false},
                                     {"routes-mirrored", mirrored, false, false},
                                     {"routes-opaque-screen", shifted, true, false},
                                     {"routes-over-content-renderbuffer", turned, false, true},
                                     {"routes-opaque-screen-renderbuffer", shifted, true, true},
                                     {"routes-in-a-layer", turned, false, false, true}};
    for (const Case& c : cases) {
        auto draw = [&](RenderRoute route, bool* software_made) {
            Target target(200, 150);
            Tree t;
            Pictures pictures;
            Layer* root = t.rect(nullptr, 0, 0, 260, 200, c.opaque_root ? rgba(250, 250, 250) : rgba(40, 40, 90, 160));
            Layer* masked = t.rect(root, 20, 20, 120, 90, rgba(220, 220, 120));
            masked->basic.corner_radius = 24;
            masked->masks_to_bounds = 1;
            t.rect(masked, 60, 40, 100, 80, rgba(200, 0, 0));  // sticks out of the rounded corner
            Layer* group = t.rect(root, 150, 30, 90, 80, rgba(0, 160, 160, 200));
            group->opacity = 0.6f;
            t.rect(group, 10, 10, 50, 40, rgba(220, 0, 220));
            t.rect(group, 30, 30, 50, 40, rgba(0, 0, 220));
            Layer* card = t.rect(root, 30, 130, 70, 50, rgba(60, 120, 200));
            card->basic.corner_radius = 10;
            card->shadow_color = rgba(0, 0, 0, 160);
            card->shadow_radius = 6;
            card->shadow_offset_y = 4;
            pictures.add(t, t.rect(root, 120, 125, 64, 64, 0), quadrant_picture());
            GLuint fbo = 0, colour = 0, depth = 0;
            if (c.renderbuffer) {
                glGenFramebuffers(1, &fbo);
                glGenRenderbuffers(1, &colour);
                glGenRenderbuffers(1, &depth);
                save_glBindFramebuffer(fbo);
                glBindRenderbuffer(GL_RENDERBUFFER, colour);
                glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 200, 150);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
                glBindRenderbuffer(GL_RENDERBUFFER, depth);
                glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 200, 150);
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
                EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
                target.ctx.fbo = fbo;
            }
            // What the target holds before: a translucent wash, an opaque band across it.
            save_glBindFramebuffer(target.ctx.fbo);
            glViewport(0, 0, 200, 150);
            glClearDepth(0);
            glClearColor(0.1f, 0.3f, 0.2f, 0.5f);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            glEnable(GL_SCISSOR_TEST);
            glScissor(0, 60, 200, 30);
            glClearColor(0.9f, 0.6f, 0.1f, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            target.ctx.route = route;
            target.ctx.modelView = c.model_view;
            target.ctx.picture_context = &pictures;
            target.ctx.get_picture = &Pictures::get;
            if (c.in_layer) contextBeginTransparencyLayerForRect(&target.ctx, rect2(20, 15, 170, 130));
            drawHierarchy(&target.ctx, root, &t.doc, nullptr, &pictures.textures, &test::TextureSource::get, 0);
            if (c.in_layer) contextEndTransparencyLayerEx(&target.ctx, 1);
            EXPECT_EQ(target.ctx.modelView.tx, c.model_view.tx) << c.name;
            *software_made = target.ctx.software != nullptr;
            Bitmap result = Bitmap::make(200, 150);
            save_glBindFramebuffer(target.ctx.fbo);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, 200, 150, GL_RGBA, GL_UNSIGNED_BYTE, result.data.data());
            EXPECT_TRUE(drawHierarchyThroughSoftware(&target.ctx, root, &t.doc)) << c.name << ": not the cairo route's";
            if (c.renderbuffer) {
                target.ctx.fbo = target.frame.framebuffer;
                glDeleteFramebuffers(1, &fbo);
                glDeleteRenderbuffers(1, &colour);
                glDeleteRenderbuffers(1, &depth);
            }
            return result;
        };
        bool software_made = false;
        const Bitmap gl = draw(RenderRoute::GL, &software_made);
        EXPECT_FALSE(software_made) << c.name;
        const Bitmap cairo = draw(RenderRoute::Software, &software_made);
        EXPECT_TRUE(software_made) << c.name;
        expect_close(c.name, cairo, gl, 24, 0.01);
        // The target's content shows where the tree leaves it: its first row, left of the turned tree.
        if (!c.opaque_root) EXPECT_NEAR(cairo.pixel(0, 0)[3], 128, 1) << c.name;
    }
}

TEST_P(RenderGolden, HighlightWithATouchableLayerErasingIt) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 160, 120, rgba(255, 255, 255));
    Layer* button = t.rect(root, 20, 20, 100, 60, rgba(60, 120, 200));
    button->basic.corner_radius = 10;
    button->touchable = 0;
    map_put(&t.doc.layer_to_tap_map, map_key(button), 1);            // a tap transition
    Layer* cover = t.rect(root, 80, 50, 60, 50, rgba(200, 60, 60));  // touchable, no interactions
    (void)cover;
    root->touchable = 0;
    Target target(160, 120);
    Bitmap result = target.draw(t, root, nullptr, 128);

    Cairo ref(160, 120);
    ref.layer(0, 0, 160, 120, 0, rgba(255, 255, 255));
    ref.layer(20, 20, 100, 60, 10, rgba(60, 120, 200));
    ref.layer(80, 50, 60, 50, 0, rgba(200, 60, 60));
    cairo_push_group(ref.cr);
    ref.layer(20, 20, 100, 60, 10, rgba(255, 255, 0));
    cairo_set_operator(ref.cr, CAIRO_OPERATOR_CLEAR);
    cairo_rectangle(ref.cr, 79, 49, 62, 52);  // the erasing quad covers one pixel more on every side
    cairo_fill(ref.cr);
    cairo_set_operator(ref.cr, CAIRO_OPERATOR_OVER);
    cairo_pop_group_to_source(ref.cr);
    cairo_paint_with_alpha(ref.cr, 128.0 / 255.0);
    expect_close("highlight", result, ref.bitmap(), 24, 0.01);
    // Without a highlight the tree alone is drawn.
    Bitmap plain = target.draw(t, root, nullptr, 0);
    EXPECT_EQ(plain.pixel(30, 30)[0], 60);
    EXPECT_NE(result.pixel(30, 30)[0], 60);
}

}  // namespace
}  // namespace fm
