// The renderer on screens of 100, 500 and 2,000 layers (fills, borders, corner radii, images, text,
// shadows, group opacity) at 1170 x 2532, by drawHierarchy on each of its routes into a GL target (the cairo route,
// which it takes on a software GL such as llvmpipe, and the GL steps) and by the preview's cairo path into an image
// (cairo in bands on all cores), beside the peer: the same layer data drawn by plain cairo on one thread (text from
// the same cached layouts, shadows blurred with three box passes).
// Also: step-list generation for 1,000 small occluding layers.
#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <cairo.h>
#include <epoxy/gl.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"
#include "engine/StepList.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Drawing.h"
#include "platform/text/TextLayout.h"
#include "util/StretchyBuffer.h"

namespace {

using namespace fm;

// CPU time of the whole process (llvmpipe's rasteriser threads included), milliseconds.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Adds user and system time, turning seconds into milliseconds and microseconds into
    // milliseconds; for example 1 s and 250,000 µs give 1,000 + 250 = 1,250 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The portrait screen every Scene and every target of the first four benchmarks is sized to.
constexpr int kWidth = 1170, kHeight = 2532;

// Packs red into the low byte and alpha into the high byte, the order CairoRenderer::set reads
// back; rgba(245, 245, 245) is 0xFFF5F5F5 and rgba(0, 0, 0, 90) is 0x5A000000.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return r | g << 8 | b << 16 | a << 24; }

// A screen of cards; each card is a rounded, bordered fill (every third with a shadow, every seventh
// at opacity 0.8) holding an image, a title, and two small fills.
struct Scene {
    // Owns the layer pool and the string and font tables the layers point into; freed in the
    // destructor.
    RuntimeDocument doc{};
    Layer* root = nullptr;
    // Filled by make in creation order (root, then per card: card, image, title, two fills), which
    // is the depth-first order the children are appended in.
    std::vector<Layer*> layers;  // drawing order
    // Zero until render_route creates the GL texture; the cairo benchmarks never set it.
    uint32_t texture = 0;
    std::vector<uint8_t> picture;  // 64 x 64 premultiplied RGBA, the texture's pixels

    // Takes a top-left corner and stores the centre: the root at 0, 0 with 1170 x 2532 gets x =
    // 585, y = 1266. The zeroed layer gets scale and opacity 1 so it is visible untransformed.
    Layer* make(uint8_t kind, Layer* parent, float x, float y, float w, float h, uint32_t color) {
        auto* l = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
        std::memset(static_cast<void*>(l), 0, sizeof(Layer));
        l->kind = kind;
        l->scale = 1;
        l->opacity = 1;
        l->width = w;
        l->height = h;
        l->x = x + w / 2;
        l->y = y + h / 2;
        l->background_color = color;
        if (parent) appendChild(parent, l);
        layers.push_back(l);
        return l;
    }

    explicit Scene(int n) {
        document_init(&doc);
        Font f{};
        // Font 0, the one every title's font_index names.
        f.name = strdup("Helvetica");
        sb_push(doc.fonts_sb, f);
        Asset asset{};
        asset.kind = ASSET_IMAGE;
        sb_push(doc.assets_sb, asset);
        // A gradient: red grows with x (x * 4, up to 252), green with y, blue falls with x, alpha
        // always 255, so premultiplied and straight values agree.
        picture.resize(64 * 64 * 4);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                uint8_t* p = &picture[size_t(y * 64 + x) * 4];
                p[0] = uint8_t(x * 4);
                p[1] = uint8_t(y * 4);
                p[2] = uint8_t(255 - x * 2);
                p[3] = 255;
            }
        root = make(LAYER_BASIC, nullptr, 0, 0, kWidth, kHeight, rgba(245, 245, 245));
        // Each card brings five layers and the root one, so Arg(500) gives (499) / 5 = 99 cards
        // and 1 + 5 * 99 = 496 layers; Arg(100) gives 96 and Arg(2000) gives 1,996.
        const int cards = std::max(1, (n - 1) / 5);
        // Columns chosen so cells come out near square: for 99 cards, sqrt(99 * 1170 / 2532) ≈
        // 6.76 rounds to 7 columns, 15 rows, cells about 167 x 169.
        const int cols = std::max(1, int(std::round(std::sqrt(cards * double(kWidth) / kHeight))));
        const int rows = (cards + cols - 1) / cols;
        const float cw = float(kWidth) / cols, ch = float(kHeight) / rows;
        // A fixed seed, so the small fills get the same colours on every run and in every
        // benchmark.
        std::mt19937 rng(7);
        for (int i = 0; i < cards; ++i) {
            // A 6-pixel gutter on each side of a cell, hence the 12 taken from its width and
            // height.
            const float x = (i % cols) * cw + 6, y = (i / cols) * ch + 6, w = cw - 12, h = ch - 12;
            Layer* card = make(LAYER_BASIC, root, x, y, w, h, rgba(255, 255, 255));
            card->basic.corner_radius = 12;
            card->basic.border_width = 2;
            card->basic.border_color = rgba(200, 200, 210);
            card->masks_to_bounds = 1;
            // Card 0 is both shadowed and at 0.8 opacity, since it meets i % 3 and i % 7.
            if (i % 3 == 0) {
                card->shadow_color = rgba(0, 0, 0, 90);
                card->shadow_radius = 8;
                card->shadow_offset_y = 4;
            }
            if (i % 7 == 0) card->opacity = 0.8f;
            // A transparent fill over the left 40 % of the card; the nonzero asset_index below is
            // what the peer's drawer tests to paint the picture into it.
            Layer* image = make(LAYER_BASIC, card, 8, 8, w * 0.4f, h - 16, 0);
            image->basic.asset_index = 1;
            image->basic.corner_radius = 6;
            const std::string title = "Card " + std::to_string(i) + " title text";
            // The title's background_color is used as its text colour by the peer's draw_text.
            Layer* text = make(LAYER_TEXT, card, w * 0.4f + 16, 8, w * 0.6f - 24, h * 0.4f, rgba(30, 30, 40));
            text->text.font_size = 17;
            text->text.font_index = 0;
            text->text.text_index = document_add_string(&doc, title.c_str());
            // rng() % 200 varies one channel per fill so neighbouring cards differ.
            make(LAYER_BASIC, card, w * 0.4f + 16, h * 0.55f, w * 0.5f, 10, rgba(rng() % 200, 120, 200));
            make(LAYER_BASIC, card, w * 0.4f + 16, h * 0.55f + 18, w * 0.3f, 10, rgba(120, rng() % 200, 90, 200));
        }
    }
    ~Scene() { document_destroy(&doc); }
};

// Every image layer gets the same texture, its name read from the context pointer; the layer and
// size arguments are ignored.
LayerTexture scene_texture(void* context, Layer*, float, float) {
    return LayerTexture{*static_cast<uint32_t*>(context), 0, {1, 1}};
}

// drawHierarchy by `route` into a GL target: the cairo route (cairo in bands, uploaded into the target) or the GL
// steps.
void render_route(benchmark::State& state, RenderRoute route) {
    Scene scene(int(state.range(0)));
    pushFablemarkGLContext();
    // Uploads the 64 x 64 picture once, linearly filtered, and unbinds it so drawHierarchy starts
    // from no bound texture.
    glGenTextures(1, &scene.texture);
    glBindTexture(GL_TEXTURE_2D, scene.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, scene.picture.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    // One context and one offscreen target reused by every frame, sized to the screen, with an
    // identity model-view.
    RenderContext ctx{};
    OffscreenBuffer frame{};
    contextSetSize(&ctx, kWidth, kHeight);
    OffscreenBuffer_init(&frame, kWidth, kHeight);
    ctx.modelView = kMat23Identity;
    ctx.fbo = frame.framebuffer;
    // The picture's bitmap for the cairo route drawHierarchy takes on a software rasteriser, as the recording
    // render gives it.
    CGImageRef bitmap = makeImage([&] {
        Bitmap b = Bitmap::make(64, 64);
        std::memcpy(b.data.data(), scene.picture.data(), scene.picture.size());
        return b;
    }());
    ctx.picture_context = &bitmap;
    // Like scene_texture, returns the one bitmap for every layer.
    ctx.get_picture = [](void* context, const Layer*, float, float) { return *static_cast<CGImageRef*>(context); };
    ctx.route = route;
    // Each frame binds and clears the target, draws, then waits with glFinish so the timed loop
    // includes the queued GL work and not just its submission.
    auto draw = [&] {
        save_glBindFramebuffer(frame.framebuffer);
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(0, 0, 0, 0);
        glClearDepth(0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        drawHierarchy(&ctx, scene.root, &scene.doc, nullptr, &scene.texture, scene_texture, 0);
        glFinish();
    };
    draw();  // glyphs rasterised, layouts cached, buffers made
    // CPU is read after the untimed first frame, so cache building is left out, and averaged over
    // iterations.
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) draw();
    state.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_before) / double(state.iterations());
    // GL objects are freed while the pushed context is still current, before it is popped.
    context_destroy(&ctx);
    OffscreenBuffer_destroy(&frame);
    glDeleteTextures(1, &scene.texture);
    popFablemarkGLContext();
    // The real layer count, e.g. 96 for Arg(100), since the card arithmetic rounds down.
    state.counters["layers"] = double(scene.layers.size());
}

void BM_Render_CairoRoute(benchmark::State& state) { render_route(state, RenderRoute::Software); }
void BM_Render_GLRoute(benchmark::State& state) { render_route(state, RenderRoute::GL); }

// Times frames of the preview's cairo path, `draw` answering whether it drew one: the process's CPU per frame.
template <class Draw>
bool time_software_frames(benchmark::State& state, Draw&& draw) {
    // The first call is both the check and an untimed warm-up; a false answer skips the benchmark
    // instead of timing a path that drew nothing.
    if (!draw()) {
        state.SkipWithError("the scene is not drawn by the software path");
        return false;
    }
    const double cpu_before = process_cpu_ms();
    // The answers of the timed calls are not checked again.
    for (auto _ : state) draw();
    state.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_before) / double(state.iterations());
    return true;
}

// The same scene by the preview's cairo path (cairo in bands on all cores, straight into an image, as the preview
// draws on llvmpipe), its picture from the same pixels as a bitmap.
void BM_Render_CairoBands(benchmark::State& state) {
    Scene scene(int(state.range(0)));
    Bitmap bitmap = Bitmap::make(64, 64);
    std::memcpy(bitmap.data.data(), scene.picture.data(), scene.picture.size());
    CGImageRef picture = makeImage(std::move(bitmap));
    RenderContext ctx{};
    // 1170 x 2532 pixels of 4 bytes, 4,680 bytes a row, about 11.8 MB in all.
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    GetPictureFunction get = [](void* context, const Layer*, float, float) {
        return *static_cast<CGImageRef*>(context);
    };
    auto draw = [&] {
        return drawHierarchySoftware(&ctx, scene.root, &scene.doc, kMat23Identity, rect2(0, 0, kWidth, kHeight),
                                     pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, PixelOrder::CairoARGB32,
                                     &picture, get);
    };
    // Only reported when the software path drew the scene.
    if (time_software_frames(state, draw)) state.counters["layers"] = double(scene.layers.size());
    context_destroy(&ctx);  // no GL buffers were made
}

// --- The peer: the same scene with plain cairo on one thread --------------------------------------

struct CairoRenderer {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    // Wraps argb without copying it (cairo's create_for_data), so argb must live as long as the
    // picture.
    cairo_surface_t* picture = nullptr;
    std::vector<uint8_t> argb;
    FT_Library library = nullptr;
    // One cairo face per layout face, created on first use and destroyed with the renderer.
    std::map<const FontFace*, cairo_font_face_t*> faces;
    cairo_font_options_t* options = cairo_font_options_create();

    explicit CairoRenderer(const Scene& scene) {
        FT_Init_FreeType(&library);
        argb.resize(64 * 64 * 4);
        for (size_t i = 0; i < 64 * 64; ++i) {
            const uint8_t* p = &scene.picture[i * 4];
            // Cairo's ARGB32 is a native-endian 32-bit word with alpha at the top, so each RGBA
            // pixel is rebuilt as A, R, G, B and stored with memcpy in host order.
            const uint32_t v = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            std::memcpy(&argb[i * 4], &v, 4);
        }
        picture = cairo_image_surface_create_for_data(argb.data(), CAIRO_FORMAT_ARGB32, 64, 64, 64 * 4);
        // Grey antialiasing with no hinting of outlines or metrics, so glyphs land at the layout's
        // fractional positions.
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    }
    ~CairoRenderer() {
        for (auto& [face, cface] : faces) cairo_font_face_destroy(cface);
        cairo_surface_destroy(picture);
        cairo_surface_destroy(surface);
        cairo_font_options_destroy(options);
    }
    // Looks the face up by its FontFace pointer; on a miss opens it with FreeType from the font's
    // file and face index, wraps it without hinting, and caches it, so later runs of that face
    // reuse it.
    cairo_font_face_t* face(const TextFontRef& font) {
        auto it = faces.find(font->face());
        if (it != faces.end()) return it->second;
        FT_Face ft = nullptr;
        FT_New_Face(library, font->filePath().c_str(), font->faceIndex(), &ft);
        cairo_font_face_t* cface = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING);
        faces[font->face()] = cface;
        return cface;
    }
    // Reads the packed colour in rgba()'s order: red from the low byte, alpha from the high byte.
    static void set(cairo_t* cr, uint32_t c) {
        cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                              (c >> 24) / 255.0);
    }
    static void rounded(cairo_t* cr, double w, double h, double r) { cairoRoundedRectangle(cr, w, h, r); }
    // A drop shadow: the shape's coverage in an A8 surface, three box-blur passes each way, masked.
    static void shadow(cairo_t* cr, const Layer* l) {
        // A margin of twice the rounded-up radius keeps the blur from being cut off: radius 8
        // gives 16 pixels a side, so a 150 x 160 card gets a 182 x 192 mask.
        const int m = int(std::ceil(l->shadow_radius)) * 2;
        const int w = int(l->width) + 2 * m, h = int(l->height) + 2 * m;
        cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
        cairo_t* mc = cairo_create(mask);
        // The shape is filled at the margin's offset inside the mask, leaving empty pixels for the
        // blur to spread into.
        cairo_translate(mc, m, m);
        rounded(mc, l->width, l->height, l->basic.corner_radius);
        cairo_fill(mc);
        cairo_destroy(mc);
        cairo_surface_flush(mask);
        uint8_t* data = cairo_image_surface_get_data(mask);
        const int stride = cairo_image_surface_get_stride(mask);
        // Box radius from the shadow radius: 8 gives lround(3.2) = 3, a 7-pixel box; 6 gives 2, a
        // 5-pixel box; never below 1.
        const int r = std::max(1, int(std::lround(l->shadow_radius / 2 * 0.8)));  // box of ~ the sigma
        // One scratch buffer, long enough for a row or a column, reused by both directions of
        // every pass.
        std::vector<uint8_t> line(size_t(std::max(w, h)));
        for (int pass = 0; pass < 3; ++pass) {
            // Horizontal pass: a running sum over the window x - r .. x + r, pixels outside the
            // mask counting as 0, written to the scratch line and only then copied back so later
            // windows read unblurred pixels.
            for (int y = 0; y < h; ++y) {
                uint8_t* row = data + y * stride;
                int sum = 0;
                // The window for x = 0, covering -r .. r.
                for (int x = -r; x <= r; ++x) sum += x >= 0 && x < w ? row[x] : 0;
                for (int x = 0; x < w; ++x) {
                    line[size_t(x)] = uint8_t(sum / (2 * r + 1));
                    // Slides the window one pixel: adds the pixel entering on the right and drops
                    // the one leaving on the left.
                    sum += (x + r + 1 < w ? row[x + r + 1] : 0) - (x - r >= 0 ? row[x - r] : 0);
                }
                std::memcpy(row, line.data(), size_t(w));
            }
            // The same running sum down each column; the zero padding fades the edges towards
            // transparent.
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                for (int y = -r; y <= r; ++y) sum += y >= 0 && y < h ? data[y * stride + x] : 0;
                for (int y = 0; y < h; ++y) {
                    line[size_t(y)] = uint8_t(sum / (2 * r + 1));
                    sum += (y + r + 1 < h ? data[(y + r + 1) * stride + x] : 0) -
                           (y - r >= 0 ? data[(y - r) * stride + x] : 0);
                }
                for (int y = 0; y < h; ++y) data[y * stride + x] = line[size_t(y)];
            }
        }
        // The mask's bytes were written directly, so cairo is told before it is used as a mask.
        cairo_surface_mark_dirty(mask);
        set(cr, l->shadow_color);
        // The mask's origin goes back by the margin and forward by the offset: with margin 16 and
        // offset_y 4 it is placed at y = -12 from the layer's top-left.
        cairo_mask_surface(cr, mask, l->shadow_offset_x - m, l->shadow_offset_y - m);
        cairo_surface_destroy(mask);
    }
};

// The peer: the same Scene drawn by plain cairo on the calling thread, with its own shadows and
// cached text layouts.
void BM_Render_CairoOneThread(benchmark::State& state) {
    Scene scene(int(state.range(0)));
    CairoRenderer renderer(scene);
    // Text layouts made once, as the GL renderer's caches hold them across frames.
    std::map<const Layer*, std::pair<TextLayout, TextFontRef>> texts;
    for (const Layer* l : scene.layers)
        if (l->kind == LAYER_TEXT) {
            // Each title is laid out once with a Helvetica font at the layer's size, wrapped to
            // the layer's width.
            TextFontRef font = TextFont::withName("Helvetica", l->text.font_size);
            texts.emplace(l, std::make_pair(layoutText(scene.doc.strings_sb[l->text.text_index], font, l->width,
                                                       TextAlignment::Left, l->height + 500),
                                            font));
        }
    // Draws a cached layout in the layer's colour: per run it sets face, size and options, then
    // places each glyph at the line's x plus the glyph's, on the baseline rounded to a whole
    // pixel.
    auto draw_text = [&](cairo_t* cr, const Layer* l) {
        const auto& [layout, font] = texts.at(l);
        CairoRenderer::set(cr, l->background_color);
        for (const auto& line : layout.lines)
            for (const auto& run : line.runs) {
                cairo_set_font_face(cr, renderer.face(run.font));
                cairo_set_font_size(cr, l->text.font_size);
                cairo_set_font_options(cr, renderer.options);
                std::vector<cairo_glyph_t> glyphs;
                glyphs.reserve(run.glyphs.size());
                for (const auto& g : run.glyphs)
                    glyphs.push_back(cairo_glyph_t{g.glyph, line.x + g.x, std::round(line.baseline) + g.y});
                cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
            }
    };
    // A struct rather than a lambda so layer can call itself for children; it holds references to
    // the renderer and draw_text, which must outlive it.
    struct Drawer {
        CairoRenderer& r;
        decltype(draw_text)& text;
        void layer(cairo_t* cr, const Layer* l) {
            cairo_save(cr);
            // Layers store centres, so the origin moves to the top-left corner before drawing.
            cairo_translate(cr, l->x - l->width / 2, l->y - l->height / 2);
            // The root is never grouped or shadowed, whatever its opacity or shadow colour.
            const bool group = l->opacity < 1 && l->parent;
            // The shadow is drawn before any group is pushed, so the group's opacity does not fade
            // it.
            if (l->parent && (l->shadow_color >> 24)) CairoRenderer::shadow(cr, l);
            if (group) cairo_push_group(cr);
            if (l->kind == LAYER_TEXT) {
                cairo_rectangle(cr, 0, 0, l->width, l->height);
                cairo_clip(cr);
                text(cr, l);
            } else {
                // Fill and picture share one save/restore, so the clip to the rounded shape and
                // the picture's scale end before the children; clip_preserve keeps the path for
                // the fill.
                CairoRenderer::rounded(cr, l->width, l->height, l->basic.corner_radius);
                cairo_save(cr);
                cairo_clip_preserve(cr);
                CairoRenderer::set(cr, l->background_color);
                cairo_fill(cr);
                if (l->basic.asset_index) {
                    // Scales the 64 x 64 picture to the layer: a 60 x 152 image layer gets 0.94 x
                    // 2.38.
                    cairo_scale(cr, l->width / 64, l->height / 64);
                    cairo_set_source_surface(cr, r.picture, 0, 0);
                    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
                    cairo_paint(cr);
                }
                cairo_restore(cr);
                // This clip stays for the children and the border; every card has masks_to_bounds.
                if (l->masks_to_bounds) {
                    CairoRenderer::rounded(cr, l->width, l->height, l->basic.corner_radius);
                    cairo_clip(cr);
                }
                for (const Layer* c = l->basic.first_child; c; c = c->next) layer(cr, c);
                if (l->basic.border_width > 0) {
                    CairoRenderer::rounded(cr, l->width, l->height, l->basic.corner_radius);
                    // Cairo strokes centred on the path; with the card's clip in force only the
                    // inner half shows, so a 4-pixel stroke leaves the 2-pixel border.
                    cairo_set_line_width(cr, 2 * l->basic.border_width);
                    CairoRenderer::set(cr, l->basic.border_color);
                    cairo_stroke(cr);
                }
            }
            // The grouped layer and its children are composited once at the layer's opacity, 0.8
            // for every seventh card.
            if (group) {
                cairo_pop_group_to_source(cr);
                cairo_paint_with_alpha(cr, l->opacity);
            }
            cairo_restore(cr);
        }
    } drawer{renderer, draw_text};
    // Clears the surface to transparent, draws over it, and flushes so the pixels are written
    // before the next frame.
    auto frame = [&] {
        cairo_t* cr = cairo_create(renderer.surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        drawer.layer(cr, scene.root);
        cairo_destroy(cr);
        cairo_surface_flush(renderer.surface);
    };
    // An untimed frame that opens the fonts and fills cairo's glyph caches.
    frame();
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) frame();
    state.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_before) / double(state.iterations());
    state.counters["layers"] = double(scene.layers.size());
}

// --- 200 cards changing place, size and corners every frame ----------------------------------------

// The frames of a transition between two grids of 200 bordered cards at 1920 x 1080 (as the recording benchmark's
// moving cards: 84 x 96 with corners of 8 in 20 columns, 176 x 44 with corners of 20 in 10 columns, in another order):
// each frame every card has another place (off the pixel grid), size and corner radius, drawn by the preview's cairo
// path. With Arg(1) every card casts a shadow, so each frame needs 200 new shadow masks; Arg(0), the same without
// shadows, is what the shadows add to.
void BM_Render_CairoBands_200CardsReshapedEachFrame(benchmark::State& state) {
    // 0.3 s at 60 frames a second is 18 steps.
    constexpr int kW = 1920, kH = 1080, kSteps = 18;  // a 0.3 s transition at 60 frames a second
    const bool shadows = state.range(0) != 0;
    RuntimeDocument doc{};
    document_init(&doc);
    auto make = [&](Layer* parent) {
        auto* l = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
        std::memset(static_cast<void*>(l), 0, sizeof(Layer));
        l->kind = LAYER_BASIC;
        // Zeroed layers with scale and opacity 1; positions and sizes are set later by reshape.
        l->scale = l->opacity = 1;
        if (parent) appendChild(parent, l);
        return l;
    };
    Layer* root = make(nullptr);
    root->width = kW;
    root->height = kH;
    // Layers store centres, so the root's centre is half the screen.
    root->x = kW / 2.0f;
    root->y = kH / 2.0f;
    root->background_color = rgba(240, 240, 240);
    std::vector<Layer*> cards;
    for (int i = 0; i < 200; ++i) {
        Layer* card = make(root);
        // Colours cycle with i % 7, i % 5 and i % 3, so neighbouring cards differ.
        card->background_color = rgba(40 + i % 7 * 30, 60 + i % 5 * 35, 90 + i % 3 * 50);
        card->basic.border_width = 2;
        card->basic.border_color = rgba(32, 32, 32);
        if (shadows) {
            card->shadow_color = rgba(0, 0, 0, 128);
            card->shadow_radius = 6;
            card->shadow_offset_y = 3;
        }
        cards.push_back(card);
    }
    int frame = 0;
    auto reshape = [&] {
        // frame % 19 runs t from 0/18 to 18/18 and wraps, so each cycle draws both end grids and
        // 17 frames between.
        const float t = float(frame++ % (kSteps + 1)) / kSteps;
        for (int i = 0; i < 200; ++i) {
            // 37 and 200 share no factor, so i * 37 % 200 sends each card to a different place on
            // the second grid.
            const int j = (i * 37) % 200;
            auto mix = [t](float a, float b) { return a + (b - a) * t; };
            Layer* card = cards[size_t(i)];
            // Card 1 (j = 37) goes from 144, 54 to 1440, 189; at t = 0.5 its centre is 792, 121.5,
            // off the pixel grid.
            card->x = mix(48.0f + float(i % 20) * 96, 96.0f + float(j % 10) * 192);
            card->y = mix(54.0f + float(i / 20) * 108, 27.0f + float(j / 10) * 54);
            // Halfway, 130 x 70 with corners of 14.
            card->width = mix(84, 176);
            card->height = mix(96, 44);
            card->basic.corner_radius = mix(8, 20);
        }
    };
    RenderContext ctx{};
    std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
    // Reshaping happens inside each timed frame, so every frame is drawn from new geometry; no
    // picture callback, as the cards have no images.
    auto draw = [&] {
        reshape();
        return drawHierarchySoftware(&ctx, root, &doc, kMat23Identity, rect2(0, 0, kW, kH), pixels.data(), kW, kH,
                                     size_t(kW) * 4, PixelOrder::CairoARGB32);
    };
    // No layer counter here: the count is fixed at 201.
    time_software_frames(state, draw);
    context_destroy(&ctx);
    document_destroy(&doc);
}

// --- Step-list generation with 1,000 small occluders ----------------------------------------------

void BM_StepList_Occlusion1000(benchmark::State& state) {
    RuntimeDocument doc{};
    document_init(&doc);
    auto* root = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
    std::memset(static_cast<void*>(root), 0, sizeof(Layer));
    root->kind = LAYER_BASIC;
    root->scale = root->opacity = 1;
    root->width = 1920;
    root->height = 1080;
    root->x = 960;
    root->y = 540;
    root->background_color = rgba(255, 255, 255);
    std::mt19937 rng(1);
    // Arg(60) or Arg(200): sides run from 11 to 10 + max_side pixels.
    const int max_side = int(state.range(0));
    for (int i = 0; i < 1000; ++i) {
        auto* l = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
        std::memset(static_cast<void*>(l), 0, sizeof(Layer));
        l->kind = LAYER_BASIC;
        l->scale = l->opacity = 1;
        l->width = float(11 + int(rng() % uint32_t(max_side)));
        l->height = float(11 + int(rng() % uint32_t(max_side)));
        // A top-left from -40 to 1,869, so some layers overhang the root's left and top edges; the
        // centre is then half a side further.
        l->x = float(int(rng() % (1920 - 10)) - 40) + l->width / 2;
        l->y = float(int(rng() % (1080 - 10)) - 40) + l->height / 2;
        // Red cycles with i % 255; the layers are opaque fills.
        l->background_color = rgba(i % 255, 100, 100);
        appendChild(root, l);
    }
    // One arena for the whole benchmark; each iteration resets it, reusing its memory for the new
    // step list.
    Arena arena;
    arena_init(&arena, malloc_allocator());
    size_t steps = 0;
    for (auto _ : state) {
        arena_reset(&arena);
        StepList list;
        steplist_init(&list, &arena);
        // Maps the root so its top-left lands at the origin; here 960 - 960 and 540 - 540 make it
        // a zero translation.
        const Mat23 origin = mat23_make_translate(root->width / 2 - root->x, root->height / 2 - root->y);
        Shape* uncovered = steplist_root_region(&list, root, origin);
        StepResult result;
        generate_steps(&result, root, &doc, &list, &uncovered, origin);
        steps = 0;
        // Counts the layer steps of the last list built; it becomes the drawn_layers counter.
        for (const Step* s = list.head; s; s = s->next) steps += s->type == StepTypeLayer;
        // Keeps the result live so the generation is not optimised away.
        benchmark::DoNotOptimize(result);
    }
    state.counters["drawn_layers"] = double(steps);
    arena_deinit(&arena);
    document_destroy(&doc);
}

// Wall-clock time, because the GL route and the cairo bands spread work over other threads;
// process_cpu_ms shows their CPU.
BENCHMARK(BM_Render_CairoRoute)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render_GLRoute)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render_CairoOneThread)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render_CairoBands)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Step-list generation runs on one thread, so the default CPU time is reported, in microseconds.
BENCHMARK(BM_StepList_Occlusion1000)->Arg(60)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Render_CairoBands_200CardsReshapedEachFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Calls benchmark's own main, with no Qt application.
BENCHMARK_MAIN();
