#pragma once
// Helpers for renderer tests: runtime trees built by hand, a render target on the shared context,
// read-back, cairo references and image comparison.
#include <cairo.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Png.h"
#include "util/StretchyBuffer.h"

namespace fm::test {

// --- Runtime trees --------------------------------------------------------------------------------

struct Tree {
    RuntimeDocument doc{};
    Tree() { document_init(&doc); }
    ~Tree() { document_destroy(&doc); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    Layer* make(uint8_t kind, Layer* parent, float x, float y, float w, float h) {
        auto* l = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
        std::memset(static_cast<void*>(l), 0, sizeof(Layer));
        l->kind = kind;
        l->scale = 1;
        l->opacity = 1;
        l->width = w;
        l->height = h;
        l->x = x + w / 2;  // positions are centres
        l->y = y + h / 2;
        l->touchable = 1;
        if (kind == LAYER_TEXT) {
            l->text.font_size = 17;
            l->text.font_index = 0;
        }
        if (parent) appendChild(parent, l);
        return l;
    }
    // A basic layer with a fill (packed colour, R lowest byte).
    Layer* rect(Layer* parent, float x, float y, float w, float h, uint32_t color) {
        Layer* l = make(LAYER_BASIC, parent, x, y, w, h);
        l->background_color = color;
        return l;
    }
    // An image asset record (its texture comes from the test's texture source); returns its index.
    uint16_t image_asset() {
        Asset asset{};
        asset.kind = ASSET_IMAGE;
        sb_push(doc.assets_sb, asset);
        return uint16_t(sb_count(doc.assets_sb));
    }
    Layer* text(Layer* parent, float x, float y, float w, float h, const char* string, const char* font, float size,
                uint32_t color, uint8_t alignment = 0) {
        Layer* l = make(LAYER_TEXT, parent, x, y, w, h);
        l->background_color = color;
        l->text.font_size = size;
        l->text.text_index = document_add_string(&doc, string);
        l->text.alignment = alignment;
        Font f{};
        f.name = static_cast<char*>(std::malloc(std::strlen(font) + 1));
        std::memcpy(f.name, font, std::strlen(font) + 1);
        sb_push(doc.fonts_sb, f);
        l->text.font_index = uint16_t(sb_count(doc.fonts_sb) - 1);
        return l;
    }
};

inline uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

// --- Textures -------------------------------------------------------------------------------------

// Textures for the GL steps and, where a test gives them, the same pictures as bitmaps for the cairo route.
struct TextureSource {
    std::map<const Layer*, LayerTexture> textures;
    std::map<const Layer*, CGImageRef> pictures;
    int calls = 0;
    static LayerTexture get(void* context, Layer* layer, float, float) {
        auto* self = static_cast<TextureSource*>(context);
        self->calls++;
        auto it = self->textures.find(layer);
        return it == self->textures.end() ? LayerTexture{0, 0, {1, 1}} : it->second;
    }
    static CGImageRef picture(void* context, const Layer* layer, float, float) {
        const auto& pictures = static_cast<TextureSource*>(context)->pictures;
        auto it = pictures.find(layer);
        return it == pictures.end() ? nullptr : it->second;
    }
};

inline uint32_t upload_texture(const Bitmap& bitmap) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, bitmap.width, bitmap.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 bitmap.tightBytes().data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    render_state().glState.texture = 0;
    return texture;
}

// --- Render target --------------------------------------------------------------------------------

// The route new targets draw by: the GL steps, unless a test (the golden images, on both routes) says otherwise.
inline RenderRoute& target_route() {
    static RenderRoute route = RenderRoute::GL;
    return route;
}

// A render target of its own on the shared context, pushed for the life of the object.
struct Target {
    RenderContext ctx{};
    OffscreenBuffer frame{};
    explicit Target(uint32_t w, uint32_t h) {
        pushFablemarkGLContext();
        ctx.route = target_route();
        contextSetSize(&ctx, w, h);
        OffscreenBuffer_init(&frame, w, h);
        ctx.modelView = kMat23Identity;
        ctx.fbo = frame.framebuffer;
    }
    ~Target() {
        context_destroy(&ctx);
        OffscreenBuffer_destroy(&frame);
        popFablemarkGLContext();
    }
    void clear() {
        save_glBindFramebuffer(frame.framebuffer);
        glViewport(0, 0, GLsizei(ctx.width), GLsizei(ctx.height));
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 0);
        glClearDepth(0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    // Draws `root` (whose parent coordinates are target pixels) and reads the frame back.
    Bitmap draw(Tree& tree, Layer* root, TextureSource* textures = nullptr, uint8_t highlight = 0) {
        clear();
        TextureSource none;
        TextureSource* source = textures ? textures : &none;
        ctx.modelView = kMat23Identity;  // the root's top-left corner at the target's origin
        ctx.picture_context = source;
        ctx.get_picture = &TextureSource::picture;
        drawHierarchy(&ctx, root, &tree.doc, nullptr, source, &TextureSource::get, highlight);
        ctx.modelView = kMat23Identity;
        return read();
    }
    Bitmap read() {
        Bitmap b = Bitmap::make(int(ctx.width), int(ctx.height));
        save_glBindFramebuffer(frame.framebuffer);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, GLsizei(ctx.width), GLsizei(ctx.height), GL_RGBA, GL_UNSIGNED_BYTE, b.data.data());
        return b;  // row 0 is pixel y 0: the top of layer coordinates
    }
};

// --- cairo references -----------------------------------------------------------------------------

struct Cairo {
    cairo_surface_t* surface;
    cairo_t* cr;
    Cairo(int w, int h) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cr = cairo_create(surface);
    }
    ~Cairo() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    void set(uint32_t c) {
        cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                              (c >> 24) / 255.0);
    }
    void rounded(double x, double y, double w, double h, double r) {
        r = std::fmin(r, std::fmin(w, h) / 2);
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }
    // A layer's fill and inner border as the renderer draws them.
    void layer(double x, double y, double w, double h, double r, uint32_t fill, double border = 0,
               uint32_t border_color = 0) {
        cairo_save(cr);
        rounded(x, y, w, h, r);
        cairo_clip(cr);
        set(fill);
        cairo_paint(cr);
        if (border > 0) {
            rounded(x, y, w, h, r);
            cairo_set_line_width(cr, 2 * border);
            set(border_color);
            cairo_stroke(cr);
        }
        cairo_restore(cr);
    }
    Bitmap bitmap() {
        cairo_surface_flush(surface);
        return bitmapFromCairoARGB32(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                                     cairo_image_surface_get_height(surface),
                                     size_t(cairo_image_surface_get_stride(surface)));
    }
};

// --- Comparison -----------------------------------------------------------------------------------

struct Difference {
    int max = 0;               // largest channel difference
    double over_fraction = 0;  // pixels with a channel differing by more than the threshold
};

inline Difference compare(const Bitmap& a, const Bitmap& b, int threshold) {
    Difference d;
    if (a.width != b.width || a.height != b.height) return Difference{255, 1};
    size_t over = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            int m = 0;
            for (int c = 0; c < 4; ++c) m = std::max(m, std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c])));
            d.max = std::max(d.max, m);
            over += m > threshold;
        }
    d.over_fraction = double(over) / double(a.width * a.height);
    return d;
}

// Writes result and reference side by side as one PNG file into $FABLEMARK_GOLDEN_OUT, when set,
// for looking at.
inline void keep(const std::string& name, const Bitmap& result, const Bitmap& reference) {
    const char* dir = std::getenv("FABLEMARK_GOLDEN_OUT");
    if (!dir) return;
    Bitmap pair = Bitmap::make(result.width + 4 + reference.width, std::max(result.height, reference.height));
    for (int y = 0; y < pair.height; ++y)
        for (int x = 0; x < pair.width; ++x) {
            uint8_t* p = pair.pixel(x, y);
            const Bitmap* source = x < result.width ? &result : x >= result.width + 4 ? &reference : nullptr;
            const int sx = x < result.width ? x : x - result.width - 4;
            if (source && y < source->height)
                std::memcpy(p, source->pixel(sx, y), 4);
            else
                std::memcpy(p, "\x80\x80\x80\xff", 4);
        }
    auto png = encodePNG(pair);
    if (png)
        std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

}  // namespace fm::test
