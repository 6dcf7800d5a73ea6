// The web viewer page's player: the page's script hands it the embedded viewer binary and the pixels of the
// pictures the browser decoded, forwards pointer and wheel input and asks for a frame on every animation frame
// while the prototype moves (and once after input or a resize, or when a timer of the prototype falls due).
// Each frame steps the simulation and draws it with the engine's renderer into a framebuffer that is then copied,
// turned upright, onto the page's canvas.
#include <GLES3/gl3.h>
#include <emscripten.h>
#include <emscripten/html5.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/Player.h"
#include "engine/Render.h"
#include "engine/ViewerBinaryReader.h"
#include "web/WebText.h"

namespace fm {
namespace {

struct Page {
    ViewerDocument document;
    Simulation sim{};
    RenderContext ctx{};
    OffscreenBuffer buffer{};
    std::vector<InputEvent> queue;
    double lastTime = 0;
    PlayerPace pace;  // what the ticks carry from one to the next
};

Page* g_page = nullptr;
std::string g_error;

LayerTexture web_textureForLayer(void* context, Layer* layer, float width, float height) {
    auto* page = static_cast<Page*>(context);
    const LayerTexture none{0, 0, {1, 1}};
    const uint16_t index = layer->basic.asset_index;
    if (index == 0 || index > page->document.assets.size()) return none;
    Asset* asset = &page->document.doc.assets_sb[index - 1];
    ImageRecord* r = &asset->image;
    if (asset->kind == ASSET_AUDIO || r->texture == 0) return none;
    const bool mipmaps = asset->kind == ASSET_IMAGE && (width < float(r->pixel_width) * r->texture_scale_x ||
                                                        height < float(r->pixel_height) * r->texture_scale_y);
    decode_image(r, mipmaps);
    return LayerTexture{r->texture, 0, {r->texture_scale_x, r->texture_scale_y}};
}

// Straight RGBA (as the browser decodes pictures) to premultiplied, as the renderer's textures are.
void premultiply(uint8_t* rgba, size_t pixels) {
    for (size_t i = 0; i < pixels; ++i, rgba += 4) {
        const unsigned a = rgba[3];
        for (int c = 0; c < 3; ++c) rgba[c] = uint8_t((rgba[c] * a + 127) / 255);
    }
}

}  // namespace

uint32_t webUploadTexture(int width, int height, uint8_t* rgba) {
    premultiply(rgba, size_t(width) * size_t(height));
    GLuint texture = 0;
    glGenTextures(1, &texture);
    const uint32_t previous = save_glBindTexture2D(texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    save_glBindTexture2D(previous);
    return texture;
}

}  // namespace fm

using namespace fm;

extern "C" {

// Makes the WebGL 2 context on the canvas (CSS selector) current. False when the browser has no WebGL 2.
EMSCRIPTEN_KEEPALIVE int wv_init(const char* canvas) {
    EmscriptenWebGLContextAttributes attributes;
    emscripten_webgl_init_context_attributes(&attributes);
    attributes.majorVersion = 2;
    attributes.minorVersion = 0;
    attributes.alpha = false;
    attributes.antialias = false;
    attributes.depth = true;
    attributes.stencil = true;
    attributes.premultipliedAlpha = true;
    const EMSCRIPTEN_WEBGL_CONTEXT_HANDLE context = emscripten_webgl_create_context(canvas, &attributes);
    if (context <= 0) {
        g_error = "This browser cannot show the prototype: it has no WebGL 2.";
        return 0;
    }
    emscripten_webgl_make_context_current(context);
    return 1;
}

// Reads the viewer binary; false with wv_error() when it is refused.
EMSCRIPTEN_KEEPALIVE int wv_load(const uint8_t* bytes, int size) {
    auto page = std::make_unique<Page>();
    if (!readViewerBinary(bytes, size_t(std::max(size, 0)), &page->document, &g_error)) return 0;
    webSetFonts(&page->document);
    sim_init(&page->sim, &page->document.doc, MediaInterface{});
    sim_transition_to(&page->sim, page->sim.runtime_root, page->document.entryScreen, false);
    g_page = page.release();
    return 1;
}

EMSCRIPTEN_KEEPALIVE const char* wv_error() { return g_error.c_str(); }

EMSCRIPTEN_KEEPALIVE float wv_screen_width() { return g_page ? g_page->document.entryScreen->width : 0; }
EMSCRIPTEN_KEEPALIVE float wv_screen_height() { return g_page ? g_page->document.entryScreen->height : 0; }

// The PNGs the page decodes: every asset's picture (or video still), then every colour font's atlas.
EMSCRIPTEN_KEEPALIVE int wv_picture_count() {
    return g_page ? int(g_page->document.assets.size() + g_page->document.fonts.size()) : 0;
}
static const std::vector<uint8_t>* picture(int i) {
    if (!g_page || i < 0) return nullptr;
    const auto& assets = g_page->document.assets;
    if (size_t(i) < assets.size()) return &assets[size_t(i)].png;
    const size_t k = size_t(i) - assets.size();
    return k < g_page->document.fonts.size() ? &g_page->document.fonts[k].atlasPng : nullptr;
}
EMSCRIPTEN_KEEPALIVE const uint8_t* wv_picture_bytes(int i) {
    const auto* p = picture(i);
    return p && !p->empty() ? p->data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE int wv_picture_length(int i) {
    const auto* p = picture(i);
    return p ? int(p->size()) : 0;
}
// The decoded pixels of picture i (straight RGBA, rows top first); the buffer is the page's and is changed here.
EMSCRIPTEN_KEEPALIVE void wv_set_picture_pixels(int i, int width, int height, uint8_t* rgba) {
    if (!picture(i) || width <= 0 || height <= 0) return;
    const auto& assets = g_page->document.assets;
    const uint32_t texture = webUploadTexture(width, height, rgba);
    if (size_t(i) < assets.size()) {
        ImageRecord* r = &g_page->document.doc.assets_sb[i].image;
        if (r->texture) glDeleteTextures(1, &r->texture);
        r->texture = texture;
        r->pixel_width = uint32_t(width);
        r->pixel_height = uint32_t(height);
        r->texture_scale_x = r->texture_scale_y = 1;
        r->state = IMAGE_TEXTURE_UPLOADED;
    } else {
        webSetFontAtlas(int(size_t(i) - assets.size()), texture, width, height);
    }
}

// The players' refresh interval, seconds: the page rests only for longer.
EMSCRIPTEN_KEEPALIVE double wv_refresh_interval() { return kPlayerRefreshInterval; }

// Input as the preview takes it: `type` an InputEvent type, the point in CSS pixels of a view of the size given,
// the scroll offset in points, `time` the moment it was made, in seconds of the page's clock (the one wv_frame gets).
EMSCRIPTEN_KEEPALIVE void wv_event(int type, float x, float y, float viewWidth, float viewHeight, float scrollX,
                                   float scrollY, double time) {
    if (!g_page) return;
    Simulation& sim = g_page->sim;
    const Layer* screen = g_page->document.entryScreen;
    Vec2 p = player_point_in_screen(Vec2{viewWidth, viewHeight}, Vec2{screen->width, screen->height}, Vec2{x, y});
    p.x -= sim.runtime_root->width / 2;
    p.y -= sim.runtime_root->height / 2;
    const double at = player_event_time(time, g_page->lastTime, sim.timestamp);
    g_page->queue.push_back(InputEvent{float(at), p, Vec2{scrollX, scrollY}, type});
}

// Steps the simulation to `now` (seconds of the page's clock) and draws the frame onto the canvas, whose drawing
// buffer is `width` x `height` pixels at `scale` pixels a CSS pixel. Answers how long the prototype stays as it is
// without input, in seconds (player_still_for: 0 while something moves, infinity when nothing will): the page asks
// for no frame meanwhile.
EMSCRIPTEN_KEEPALIVE double wv_frame(double now, int width, int height, float scale) {
    if (!g_page || width <= 0 || height <= 0) return 0;
    Page& page = *g_page;
    const double elapsed = page.lastTime == 0 ? 0 : now - page.lastTime;
    page.lastTime = now;
    // Every tick's frame is drawn with it: the frame on screen is the simulation's present.
    // Input an animation's beginning holds back waits for the next frame.
    uint32_t taken = 0;
    player_step(&page.sim, page.queue.data(), uint32_t(page.queue.size()), elapsed, 1, nullptr, nullptr, &page.pace,
                std::numeric_limits<double>::quiet_NaN(), &taken);
    page.queue.erase(page.queue.begin(), page.queue.begin() + taken);

    const auto w = uint32_t(width), h = uint32_t(height);
    if (!page.buffer.framebuffer)
        OffscreenBuffer_init(&page.buffer, w, h);
    else
        OffscreenBuffer_resize(&page.buffer, w, h);
    save_glBindFramebuffer(page.buffer.framebuffer);
    contextSetSize(&page.ctx, w, h);
    page.ctx.modelView = kMat23Identity;
    page.ctx.fbo = page.buffer.framebuffer;
    player_clear_target(&page.ctx);
    player_draw_fitted(&page.ctx, scale, &page.sim, &page, &web_textureForLayer, 0);
    // The renderer's rows start with the screen's top; the canvas shows the framebuffer's last row on top.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, page.buffer.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glBlitFramebuffer(0, 0, width, height, 0, height, width, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, page.buffer.framebuffer);
    return page.queue.empty() ? player_still_for(&page.sim) : 0;
}

}  // extern "C"
