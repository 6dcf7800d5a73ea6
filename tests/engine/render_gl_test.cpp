// The renderer's GL layer: the layer batch, buffers, transparency layers, per-context state and
// the glyph atlas.
#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/GlyphCache.h"
#include "render_support.h"
#include "support/shaped_texts.h"
#include "support/wide_glyph_face.h"

namespace fm {
namespace {

using test::rgba;
using test::Target;
using test::Tree;

TEST(LayerBatch, FlushesAt80QuadsAndPastTheTextureUnits) {
    Target target(16, 16);
    RenderContext* ctx = &target.ctx;
    target.clear();
    const Mat23 m = kMat23Identity;
    for (int i = 0; i < 80; ++i)
        contextEnqueueLayerDraw(ctx, rgba(255, 0, 0), 0, 0, 0, {1, 1}, 0, 0, {1, 1}, {1, 0}, m);
    EXPECT_EQ(ctx->num_queued_layers, 80u);
    contextEnqueueLayerDraw(ctx, rgba(255, 0, 0), 0, 0, 0, {1, 1}, 0, 0, {1, 1}, {1, 0}, m);
    EXPECT_EQ(ctx->num_queued_layers, 1u);  // the 81st went into a fresh batch
    EXPECT_TRUE(contextFlushQueuedDraws(ctx));
    EXPECT_FALSE(contextFlushQueuedDraws(ctx));

    const int units = render_state().maxFragmentShaderTextureUnits;
    EXPECT_GE(units, 16);
    EXPECT_LE(units, 32);
    for (int i = 0; i < units; ++i) contextEnqueueLayerDraw(ctx, 0, 0, 100 + i, 0, {1, 1}, 0, 0, {1, 1}, {1, 0}, m);
    EXPECT_EQ(ctx->num_used_textures, uint32_t(units));
    contextEnqueueLayerDraw(ctx, 0, 0, 100, 0, {1, 1}, 0, 0, {1, 1}, {1, 0}, m);  // the same texture: its slot
    EXPECT_EQ(ctx->drawInfo[ctx->num_queued_layers - 1].samplerIndex, 1);
    EXPECT_EQ(ctx->num_queued_layers, uint32_t(units) + 1);
    contextEnqueueLayerDraw(ctx, 0, 0, 999, 0, {1, 1}, 0, 0, {1, 1}, {1, 0}, m);  // one past the limit
    EXPECT_EQ(ctx->num_queued_layers, 1u);
    EXPECT_EQ(ctx->num_used_textures, 1u);
    EXPECT_EQ(ctx->drawInfo[0].samplerIndex, 1);
    EXPECT_EQ(ctx->textures[0], 999u);
    ctx->num_queued_layers = ctx->num_used_textures = 0;  // never drawn: the names are not textures

    // Colours are premultiplied by truncation; a border without width keeps no alpha.
    contextEnqueueLayerDraw(ctx, rgba(255, 128, 1, 128), rgba(10, 20, 30, 200), -1, 65535, {3, 4}, 2, 0, {1, 1}, {1, 0},
                            m);
    const LayerDrawInfo& info = ctx->drawInfo[0];
    EXPECT_EQ(info.color[0], 128);
    EXPECT_EQ(info.color[1], 64);
    EXPECT_EQ(info.color[2], 0);
    EXPECT_EQ(info.color[3], 128);
    EXPECT_EQ(info.borderColor[3], 0);
    EXPECT_EQ(info.samplerIndex, -1);
    EXPECT_FLOAT_EQ(info.depth, 1.0f);
    ctx->num_queued_layers = 0;
}

TEST(RenderTarget, PooledBuffersAreResizedInPlace) {
    Target target(32, 16);
    RenderContext* ctx = &target.ctx;
    OffscreenBuffer* a = context_get_buffer_sized(ctx, 32, 16);
    const uint32_t texture = a->texture;
    ctx->next_framebuffer--;
    OffscreenBuffer* b = context_get_buffer_sized(ctx, 64, 8);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->texture, texture);
    EXPECT_EQ(b->width, 64u);
    EXPECT_EQ(b->height, 8u);
    OffscreenBuffer* c = context_get_buffer_sized(ctx, 4, 4);
    EXPECT_NE(c, a);
    EXPECT_EQ(sb_count(ctx->framebuffer_stack_sb), 2);
    ctx->next_framebuffer = 0;
}

TEST(TransparencyLayer, BuffersHoldTheLayerAreaAndNest) {
    Target target(300, 200);
    RenderContext* ctx = &target.ctx;
    target.clear();
    contextBeginTransparencyLayerEx(ctx, rect2(10.5f, 20, 20, 10), 0.5f, Shadow{});
    const TransparencyLayer outer = ctx->transparency_stack_sb[0];
    // r = (9, 19, 23, 12) rounded outward and grown; 2 pixels of margin; whole 64-pixel tiles.
    EXPECT_FLOAT_EQ(outer.translation[0], 2 - 9);
    EXPECT_FLOAT_EQ(outer.translation[1], 2 - 19);
    EXPECT_FLOAT_EQ(outer.bounds.origin.x, 2);
    EXPECT_FLOAT_EQ(outer.bounds.size.width, 23);
    EXPECT_EQ(outer.buffer.width, 64u);
    EXPECT_EQ(ctx->width, 64u);  // the surface drawn on now
    EXPECT_FLOAT_EQ(ctx->modelView.tx, -7);
    // A nested layer with a shadow, its area given in the outer buffer's pixels (mapped there by the model-view, as
    // the quads drawn into it are), and room for the blur.
    contextBeginTransparencyLayerEx(ctx, rectApplyTransform(rect2(12, 22, 5, 5), ctx->modelView), 1,
                                    Shadow{4, 0, 0, rgba(0, 0, 0)});
    const TransparencyLayer inner = ctx->transparency_stack_sb[1];
    EXPECT_FLOAT_EQ(inner.translation[0], 10 - (11 - 7));  // pad 2 + 2 x 4, content at x 11 - 7 outside
    EXPECT_FLOAT_EQ(inner.bounds.size.width, 7);
    EXPECT_EQ(ctx->next_framebuffer, 2u);
    contextEndTransparencyLayerEx(ctx, 0);
    EXPECT_EQ(ctx->next_framebuffer, 1u);  // the shadow's two scratch buffers were returned too
    EXPECT_EQ(ctx->width, 64u);
    EXPECT_FLOAT_EQ(ctx->modelView.tx, -7);
    contextEndTransparencyLayerEx(ctx, 0);
    EXPECT_EQ(ctx->next_framebuffer, 0u);
    EXPECT_EQ(ctx->width, 300u);
    EXPECT_FLOAT_EQ(ctx->modelView.tx, 0);
    EXPECT_EQ(sb_count(ctx->framebuffer_stack_sb), 4);
    // A layer entirely outside the target still opens and closes.
    contextBeginTransparencyLayerEx(ctx, rect2(-500, -500, 10, 10), 0.5f, Shadow{});
    contextEndTransparencyLayerEx(ctx, 0);
    EXPECT_EQ(ctx->width, 300u);
}

TEST(TransparencyLayerDeathTest, ClosingWithoutAnOpenLayerStops) {
    EXPECT_DEATH(
        {
            Target target(8, 8);
            contextEndTransparencyLayerEx(&target.ctx, 0);
        },
        "sb_count\\(ctx->transparency_stack_sb\\)");
}

TEST(RenderPrograms, CheckProgramReportsTheFailedShaders) {
    Target target(8, 8);
    const AttributeBinding bindings[] = {{"aVertexPosition", 0}, {nullptr, 0}};
    const char* broken[] = {"#version 100\nprecision highp float;\nvoid main() { gl_FragColor = undefined_name; }\n",
                            nullptr};
    const uint32_t program = compileProgram(
        "#version 100\nattribute vec2 aVertexPosition;\nvoid main() { gl_Position = "
        "vec4(aVertexPosition, 0.0, 1.0); }\n",
        bindings, broken);
    glLinkProgram(program);
    std::string log;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(checkProgram(program, "broken", &log));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("program failed broken"), std::string::npos);
    EXPECT_NE(log.find("shader 1 source:"), std::string::npos);
    EXPECT_NE(log.find("undefined_name"), std::string::npos);
    EXPECT_EQ(printed, log);
    glDeleteProgram(program);
    // The renderer's own programs all link in the shared context.
    EXPECT_TRUE(renderer_usable()) << renderer_error_log();
}

TEST(RenderImages, DecodeMakesMipmapsOnceAndDrawImageComposites) {
    Target target(8, 8);
    Bitmap pixels = Bitmap::make(4, 4);
    for (size_t i = 0; i < pixels.data.size(); i += 4) std::memcpy(&pixels.data[i], "\x00\x80\x00\x80", 4);
    ImageRecord image{};
    image.texture = test::upload_texture(pixels);
    image.state = IMAGE_TEXTURE_UPLOADED;
    decode_image(&image, false);
    EXPECT_EQ(image.state, IMAGE_TEXTURE_UPLOADED);
    decode_image(&image, true);
    EXPECT_EQ(image.state, IMAGE_MIPMAPPED);
    // context_draw_image: a premultiplied half-transparent green over opaque white.
    save_glBindFramebuffer(target.frame.framebuffer);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    target.ctx.modelView = mat23_make_translate(2, 2);
    context_draw_image(&target.ctx, image.texture, 4, 4, 0, 0);
    Bitmap out = target.read();
    EXPECT_EQ(out.pixel(0, 0)[0], 255);  // outside the image
    const uint8_t* in = out.pixel(3, 3);
    EXPECT_NEAR(in[0], 127, 1);
    EXPECT_NEAR(in[1], 255, 1);
    glDeleteTextures(1, &image.texture);
}

TEST(GLContexts, EachContextGetsItsOwnRendererState) {
    // The same tree drawn in the shared context and in a sharing context on another thread.
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 40, 30, rgba(255, 255, 255));
    Layer* l = t.rect(root, 5, 5, 30, 20, rgba(10, 200, 30));
    l->basic.corner_radius = 6;
    l->opacity = 0.75f;
    Bitmap shared;
    {
        Target target(40, 30);
        shared = target.draw(t, root);
    }
    Bitmap own;
    const RenderGLState* shared_state = nullptr;
    const RenderGLState* own_state = nullptr;
    std::thread worker([&] {
        GLContextRef context = createSharingGLContext();
        makeGLContextCurrent(context);
        {
            RenderContext ctx{};
            ctx.route = RenderRoute::GL;  // as the shared context's target draws
            OffscreenBuffer frame{};
            contextSetSize(&ctx, 40, 30);
            OffscreenBuffer_init(&frame, 40, 30);
            ctx.modelView = kMat23Identity;
            ctx.fbo = frame.framebuffer;
            glClearColor(0, 0, 0, 0);
            glClearDepth(0);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            test::TextureSource none;
            drawHierarchy(&ctx, root, &t.doc, nullptr, &none, &test::TextureSource::get, 0);
            own = Bitmap::make(40, 30);
            glReadPixels(0, 0, 40, 30, GL_RGBA, GL_UNSIGNED_BYTE, own.data.data());
            own_state = &render_state();
            context_destroy(&ctx);
            OffscreenBuffer_destroy(&frame);
        }
        makeGLContextCurrent(nullptr);
        destroySharingGLContext(context);
    });
    worker.join();
    pushFablemarkGLContext();
    shared_state = &render_state();
    popFablemarkGLContext();
    EXPECT_NE(own_state, shared_state);
    EXPECT_TRUE(own.samePixels(shared));
}

TEST(GLContexts, APushOnAnotherThreadWaitsForThePop) {
    std::atomic<bool> holding{true}, about_to_push{false};
    bool saw_holder = true;
    pushFablemarkGLContext();
    std::thread other([&] {
        about_to_push = true;
        pushFablemarkGLContext();
        saw_holder = holding.load();
        glClearColor(0, 0, 0, 0);  // the context is usable here
        popFablemarkGLContext();
    });
    while (!about_to_push) std::this_thread::yield();
    glFinish();
    holding = false;
    popFablemarkGLContext();
    other.join();
    EXPECT_FALSE(saw_holder);
}

// --- Glyph atlas ----------------------------------------------------------------------------------

struct TextFixture : ::testing::Test {
    Tree t;
    Layer* root = nullptr;
    void SetUp() override { root = t.rect(nullptr, 0, 0, 300, 60, rgba(255, 255, 255)); }
    void TearDown() override {
        pushFablemarkGLContext();
        glyph_cache_set_atlas_size(kGlyphAtlasSize);
        popFablemarkGLContext();
    }
};

TEST_F(TextFixture, AFullAtlasDrawsWhatItHasEmptiesAndGoesOn) {
    const char* text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz";
    t.text(root, 5, 5, 290, 50, text, "Helvetica", 14, rgba(0, 0, 0));
    Target target(300, 60);
    glyph_cache_set_atlas_size(kGlyphAtlasSize);
    const Bitmap large = target.draw(t, root);
    const uint32_t empties = glyph_cache_empty_count();
    glyph_cache_set_atlas_size(64);  // room for a few glyphs only
    const uint32_t draws = glyph_cache_draw_count();
    const uint32_t empties_small = glyph_cache_empty_count();
    const Bitmap small = target.draw(t, root);
    EXPECT_GT(glyph_cache_empty_count(), empties_small + 2);
    EXPECT_GT(glyph_cache_draw_count(), draws + 3);  // what was collected was drawn before each emptying
    EXPECT_GE(empties_small, empties);
    const test::Difference d = test::compare(small, large, 8);
    EXPECT_EQ(d.over_fraction, 0) << "max " << d.max;
    test::keep("atlas-full", small, large);
}

// Where a frame drawn on white holds ink (pixels darker than half): the first and last rows and columns.
struct InkBox {
    int left = 0, top = 0, right = -1, bottom = -1;
};
InkBox inkOf(const Bitmap& frame) {
    InkBox ink{frame.width, frame.height, -1, -1};
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (frame.pixel(x, y)[0] < 128) {
                ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

// A glyph whose cell would be larger than the whole atlas is drawn from its image at a size whose cell fits in half
// of it, enlarged, without a word and without emptying the atlas: where the glyph's own image at the size shown puts
// its ink (within the enlargement). Seen in a small atlas ("W" at 120 pixels, 64 pixels square), and in the atlas as
// it is, 2,048 pixels square, with a glyph about 3 em wide at 700 pixels to the em (a face made for the test; its
// image 2,150 pixels across).
TEST_F(TextFixture, AGlyphLargerThanTheAtlasIsDrawnEnlarged) {
    ASSERT_TRUE(testing::wideGlyphFaceInstalled());
    struct Case {
        const char* family;
        float size;
        uint16_t atlas;
        int width, height;
    };
    for (const Case& c :
         {Case{"Helvetica", 120, 64, 300, 160}, Case{testing::kWideGlyphFamily, 700, kGlyphAtlasSize, 2300, 900}}) {
        SCOPED_TRACE(std::string(c.family) + " at " + std::to_string(c.size));
        Tree big;
        Layer* big_root = big.rect(nullptr, 0, 0, float(c.width), float(c.height), rgba(255, 255, 255));
        Layer* layer = big.text(big_root, 20, 0, float(c.width) - 40, float(c.height), "W", c.family, c.size,
                                rgba(0, 0, 0));
        const TextFontRef font = TextFont::forTextLayer(c.family, c.size);
        const uint32_t glyph = font->glyphForCodePoint('W');
        pushFablemarkGLContext();
        glyph_cache_set_atlas_size(c.atlas);
        popFablemarkGLContext();
        Target target(uint32_t(c.width), uint32_t(c.height));
        const uint32_t empties = glyph_cache_empty_count();
        ::testing::internal::CaptureStdout();
        const Bitmap drawn = target.draw(big, big_root);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing to report";
        EXPECT_EQ(glyph_cache_empty_count(), empties);
        pushFablemarkGLContext();
        const GlyphCacheEntry* entry = glyph_info(font, glyph, 1);
        popFablemarkGLContext();
        ASSERT_TRUE(entry);
        EXPECT_LE(std::max(entry->width, entry->height), c.atlas / 2) << "its cell";
        const uint32_t drawnAt = entry->flags & 0x7FFF;
        ASSERT_LT(drawnAt, uint32_t(c.size)) << "drawn from a smaller image";
        const int enlargement = int(std::ceil(c.size / float(drawnAt)));
        // Its own image at the size shown, placed where the layout puts the pen.
        const GlyphImage image = font->rasterizeGlyph(glyph, c.size);
        const std::shared_ptr<const TextLayout> laid = text_layout("W", 0, &big.doc.fonts_sb[layer->text.font_index],
                                                                   c.size, float(c.width) - 40, float(c.height));
        ASSERT_TRUE(laid && !laid->lines.empty() && !laid->lines[0].runs.empty());
        const TextLine& line = laid->lines[0];
        const int penX = 20 + int(std::floor(line.x + line.runs[0].glyphs[0].x));
        const int baseline = int(std::lround(line.baseline));
        const InkBox ink = inkOf(drawn);
        EXPECT_NEAR(ink.left, penX + image.left, enlargement + 1);
        EXPECT_NEAR(ink.right, penX + image.left + image.width - 1, enlargement + 1);
        EXPECT_NEAR(ink.top, baseline - image.top, enlargement + 1);
        EXPECT_NEAR(ink.bottom, baseline - image.top + image.height - 1, enlargement + 1);
    }
}

// A screen of many text layers (a long list: 500 of them) keeps every layout across frames instead of laying all
// of them out again each frame.
TEST(TextLayouts, AScreenOfFiveHundredTextsStaysCachedBetweenFrames) {
    char name[] = "Helvetica";
    Font font{};
    font.name = name;
    std::vector<std::string> texts;
    for (int i = 0; i < 500; ++i) texts.push_back("Row " + std::to_string(i) + " of the list");
    std::vector<std::shared_ptr<const TextLayout>> first;
    for (const std::string& text : texts) first.push_back(text_layout(text.c_str(), 0, &font, 15, 200, 20));
    for (size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(text_layout(texts[i].c_str(), 0, &font, 15, 200, 20), first[i]) << texts[i];
}

// The preview lays out what the canvas has shaped (platform/text keeps it) and, after an edit of the text, its size,
// its font or its box, gets the lines the text has when nothing shaped before is kept.
TEST(TextLayouts, ThePreviewGetsTheLinesOfAFreshShapingAfterEachEdit) {
    char helvetica[] = "Helvetica", serif[] = "DejaVu Serif";
    Font sans{}, other{};
    sans.name = helvetica;
    other.name = serif;
    const std::string text = "A line pasted from another program, and one more\nafter it";
    const struct {
        const char* name;
        std::string text;
        const Font* font;
        float size, width, height;
    } cases[] = {
        {"as pasted", text, &sans, 17, 200, 100}, {"text edited", text + "!", &sans, 17, 200, 100},
        {"larger", text, &sans, 20, 200, 100},    {"another font", text, &other, 17, 200, 100},
        {"narrower", text, &sans, 17, 120, 100},  {"shorter", text, &sans, 17, 200, 30},
    };
    shapeText(text, TextFont::withName("Helvetica", 17));  // as the canvas shapes it
    std::vector<std::string> shown;
    for (const auto& c : cases)
        shown.push_back(testing::described(*text_layout(c.text.c_str(), 0, c.font, c.size, c.width, c.height)));
    testing::forgetShapedTexts();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& c = cases[i];
        EXPECT_EQ(shown[i], testing::described(layoutText(c.text, TextFont::withName(c.font->name, c.size), c.width,
                                                          TextAlignment::Left, double(c.height) + 500)));
    }
}

// The preview's layouts of a long text hold no copy of it and are bounded by their bytes: 1,200 one-letter edits of a
// 199 KB text, each shown in the box a pasted text gets, and then the text in 400 box sizes, keep the frames and the
// shaped texts within their budgets, and the heap grows by no more than the two budgets and a little (about 85 MB;
// when each frame kept the whole text twice, about 495 MB).
TEST(TextLayouts, EditsAndBoxSizesOfALongTextStayWithinTheirBudgets) {
    char name[] = "Helvetica";
    Font font{};
    font.name = name;
    std::string text;
    for (int i = 0; text.size() < 199'000; ++i)
        text += "Sentence " + std::to_string(i) + " of a long pasted text, with words to wrap." + (i % 7 ? " " : "\n");
    text.resize(199'000);
    const auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = heap();
    size_t mostFrames = 0, mostShaped = 0;
    const auto shown = [&](float width, float height) {
        ASSERT_TRUE(text_layout(text.c_str(), 0, &font, 17, width, height));
        mostFrames = std::max(mostFrames, text_frame_bytes());
        mostShaped = std::max(mostShaped, shapedTextsKeptBytes());
    };
    for (int i = 0; i < 1200; ++i) {
        char& letter = text[size_t(i) * 151 % text.size()];
        letter = letter == 'x' ? 'y' : 'x';
        shown(200, 100);
    }
    EXPECT_GT(text_frame_count(), 200u) << "the edits' frames are kept, as far as the budget goes";
    for (int i = 0; i < 400; ++i) shown(200 + float(i), 100 + float(i % 5));
    EXPECT_LE(mostFrames, kMostTextFrameBytes);
    EXPECT_LE(mostShaped, kMostShapedTextBytesKept);
    EXPECT_LT(heap() - before, kMostTextFrameBytes + kMostShapedTextBytesKept + (size_t(16) << 20));
}

// A long text whose bytes change where they are, keeping their length, gets the lines of what it holds now, never those
// of the text its place held before; the hash text_layout gives is the text's. In its old place again after other
// texts were there, it is laid out as before.
TEST(TextLayouts, ALongTextChangedInPlaceGetsItsOwnLines) {
    char name[] = "Helvetica";
    Font font{};
    font.name = name;
    std::string start;
    for (int i = 0; start.size() < 5000; ++i) start += "Paragraph " + std::to_string(i) + " of a text in one place.\n";
    const std::string text = start, other = "Another text, " + text.substr(14);
    ASSERT_EQ(other.size(), text.size());
    std::string place = text;  // the runtime document's string, in one place
    const auto fresh = [](const std::string& t) {
        return testing::described(layoutText(t, TextFont::withName("Helvetica", 15), 200, TextAlignment::Left, 540));
    };
    for (int round = 0; round < 2; ++round)
        for (const std::string* now : {&text, &other}) {
            place.assign(*now);
            size_t hash = 0;
            EXPECT_EQ(testing::described(*text_layout(place.c_str(), 0, &font, 15, 200, 40, &hash)), fresh(*now));
            EXPECT_EQ(hash, textHash(*now));
        }
}

// Two texts of one length in one box whose hashes are alike get their own lines, never each other's.
TEST(TextLayouts, AFrameAnswersOnlyTheTextItWasMadeOf) {
    char name[] = "Helvetica";
    Font font{};
    font.name = name;
    text_frame_hashes_alike(true);
    const std::string texts[] = {"First text", "Other text", "First text"};
    std::vector<std::string> shown;
    for (const std::string& text : texts)
        shown.push_back(testing::described(*text_layout(text.c_str(), 0, &font, 15, 200, 40)));
    text_frame_hashes_alike(false);
    for (size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(shown[i], testing::described(layoutText(texts[i], TextFont::withName("Helvetica", 15), 200,
                                                          TextAlignment::Left, 540)))
            << texts[i];
    EXPECT_NE(shown[0], shown[1]);
}

}  // namespace
}  // namespace fm
