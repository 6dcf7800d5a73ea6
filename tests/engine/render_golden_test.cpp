// Golden images: small runtime trees drawn by the renderer on the surfaceless context and read back,
// against references drawn independently (cairo for shapes and text, a numerical Gaussian for the
// blur). Set FABLEMARK_GOLDEN_OUT to a folder to keep both images of every case as PNG files.
#include <cairo-ft.h>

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

// Shapes: anti-aliased edges may differ by a pixel's coverage; everything else must agree closely.
void expect_close(const char* name, const Bitmap& result, const Bitmap& reference, int threshold = 24,
                  double fraction = 0.01, int max = 255) {
    test::keep(name, result, reference);
    const test::Difference d = test::compare(result, reference, threshold);
    EXPECT_LE(d.over_fraction, fraction) << name << ": " << d.over_fraction * 100 << "% of pixels differ by more than "
                                         << threshold;
    EXPECT_LE(d.max, max) << name;
}

TEST(RenderGolden, RoundedCornersAndBorders) {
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

TEST(RenderGolden, MaskClipsChildrenToRoundedBoundsButNotLaterSiblings) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 160, 160, rgba(255, 255, 255));
    Layer* parent = t.rect(root, 20, 20, 100, 100, rgba(220, 220, 120));
    parent->basic.corner_radius = 30;
    parent->masks_to_bounds = 1;
    t.rect(parent, 50, 50, 80, 80, rgba(200, 0, 0));  // sticks out of the bottom-right corner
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

TEST(RenderGolden, ImageInEachOrientation) {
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
    const TextAlignment a = alignment == 1 ? TextAlignment::Right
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

TEST(RenderGolden, TextBetweenImagesKeepsTheDrawingOrder) {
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
    t.text(root, 20, 20, 190, 40, "Fablemark text", "Helvetica", 24, rgba(0, 0, 0));
    Layer* over = t.rect(root, 150, 15, 60, 60, 0);
    over->basic.asset_index = t.image_asset();
    source.textures[over] = LayerTexture{blue, 0, {1, 1}};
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

TEST(RenderGolden, WrappedCentredAndRightAlignedText) {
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
            return 0.5 * (std::erf((a1 - p) / (sigma * std::sqrt(2.0))) - std::erf((a0 - p) / (sigma * std::sqrt(2.0))));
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
TEST(RenderGolden, DropShadow) {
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
TEST(RenderGolden, ShadowUnderAnOpaqueLayerIsSkippedOnlyWhereTheLayerCoversIt) {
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
        expect_close(angle == 0 ? "shadow-hole" : angle == 30 ? "shadow-hole-30" : "shadow-hole-135", skipped, whole, 3,
                     0.0);
    }
}

// A group without a fill of its own: its shadow falls from its children, through the buffer and
// the separable blur (radius 10: one halving, then a pass each way).
TEST(RenderGolden, DropShadowOfAGroupThroughTheBlur) {
    ShadowCase c{180, 160, 10, 5, 6, 160, {rect2(50, 50, 40, 30), rect2(80, 90, 50, 20)},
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

TEST(RenderGolden, TransparencyLayerAtHalfOpacity) {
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
TEST(RenderGolden, TranslucentLayerWithPictureAndBorderWithoutBuffer) {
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

// The software path (cairo in bands) draws the trees it takes (shapes and text) as the renderer does, and leaves
// the rest to it.
TEST(RenderGolden, SoftwarePathAgreesWithTheRenderer) {
    auto software = [](Target& target, Tree& t, Layer* root) {
        Bitmap b = Bitmap::make(int(target.ctx.width), int(target.ctx.height));
        const bool drawn = drawHierarchySoftware(&target.ctx, root, &t.doc, kMat23Identity,
                                                 rect2(0, 0, float(b.width), float(b.height)), b.data.data(), b.width,
                                                 b.height, b.bytesPerRow);
        return drawn ? b : Bitmap{};
    };
    {  // corners, borders, a translucent bordered layer, a translucent group, a turned layer
        Tree t;
        Layer* root = t.rect(nullptr, 0, 0, 200, 160, rgba(240, 240, 240));
        Layer* a = t.rect(root, 10, 10, 80, 60, rgba(200, 30, 30));
        a->basic.corner_radius = 16;
        Layer* b = t.rect(root, 100, 20, 90, 90, rgba(30, 90, 200, 200));
        b->basic.corner_radius = 100;
        b->basic.border_width = 6;
        b->basic.border_color = rgba(20, 160, 60);
        b->opacity = 0.5f;
        Layer* group = t.rect(root, 20, 80, 100, 70, rgba(240, 240, 0));
        group->opacity = 0.6f;
        t.rect(group, 10, 10, 50, 40, rgba(220, 0, 0));
        t.rect(group, 40, 20, 50, 40, rgba(0, 0, 220));
        Layer* turned = t.rect(root, 140, 110, 40, 30, rgba(0, 120, 0));
        turned->angle = 30;
        Target target(200, 160);
        const Bitmap gl = target.draw(t, root);
        const Bitmap sw = software(target, t, root);
        ASSERT_FALSE(sw.empty());
        expect_close("software", sw, gl);
    }
    {  // wrapped and aligned text, one at half opacity
        Tree t;
        Layer* root = t.rect(nullptr, 0, 0, 260, 130, rgba(250, 250, 250));
        const char* words = "The quick brown fox jumps over the lazy dog";
        t.text(root, 5, 5, 120, 60, words, "Helvetica", 17, rgba(20, 20, 120), 2);
        t.text(root, 135, 5, 120, 60, words, "Helvetica", 17, rgba(120, 20, 20), 1)->opacity = 0.5f;
        Target target(260, 130);
        const Bitmap gl = target.draw(t, root);
        const Bitmap sw = software(target, t, root);
        ASSERT_FALSE(sw.empty());
        expect_close("software-text", sw, gl, 64, 0.02);
    }
    {  // colour glyphs and pictures are the renderer's
        Tree t;
        Layer* root = t.rect(nullptr, 0, 0, 100, 40, rgba(255, 255, 255));
        t.text(root, 0, 0, 100, 30, "a\U0001F600", "Helvetica", 12, rgba(0, 0, 0));
        Target target(100, 40);
        EXPECT_TRUE(software(target, t, root).empty());
        removeFromParent(root->basic.first_child);
        t.rect(root, 0, 0, 20, 20, 0)->basic.asset_index = t.image_asset();
        EXPECT_TRUE(software(target, t, root).empty());
    }
}

TEST(RenderGolden, HighlightWithATouchableLayerErasingIt) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 160, 120, rgba(255, 255, 255));
    Layer* button = t.rect(root, 20, 20, 100, 60, rgba(60, 120, 200));
    button->basic.corner_radius = 10;
    button->touchable = 0;
    map_put(&t.doc.layer_to_tap_map, map_key(button), 1);  // a tap transition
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
