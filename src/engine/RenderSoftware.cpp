// The step list drawn with cairo in horizontal bands on a persistent pool of threads: where the only OpenGL is a
// software rasteriser, cairo fills the same shapes for a fraction of the CPU. Fills, borders, corners, pictures,
// opacity, translucent groups, clip masks, the shadows of opaque rounded rectangles and text without colour glyphs
// are drawn here; anything else (videos, shadows of content, highlights) is left to the GL renderer.
//
// A frame is prepared once on the calling thread (text laid out, every step's rows, groups matched with their
// ends; the shadow masks the cache lacks are made side by side on the pool) and then drawn band by band; a band
// skips every step and group outside its rows.
// There are a few bands per thread, handed out in turn, so a thread the machine delays holds up little.
//
// This file prepares a frame and draws it, whole or in parts; the other jobs have files of their own (the map is
// src/engine/README.md): RenderSoftwareBandPool (the threads), RenderSoftwareFrameCache.h (what frames keep),
// RenderSoftwareSteps (the ops and the cairo steps), RenderSoftwareLayers (a layer's fill, picture and border; the
// rounded-rectangle route), RenderSoftwareText, RenderSoftwarePictures (picture surfaces and rasters),
// RenderSoftwareShadows (shadow masks), RenderSoftwareRetained (frames drawn over the last one) and
// RenderSoftwareTarget (drawHierarchy's cairo route into a GL target).
#include "engine/RenderSoftware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/RenderSoftwareBandPool.h"
#include "engine/RenderSoftwareFrame.h"
#include "engine/RuntimeDocument.h"

namespace fm {

namespace software {

// The step list of the tree, and the frame made of it; false when a step needs what only the GL renderer draws.
bool prepare_software(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                      int width, int height, void* pictureContext, GetPictureFunction getPicture, Prepared* p) {
    if (!root || width <= 0 || height <= 0) return false;
    const float rx = root->kind == LAYER_COMPONENT ? 0 : root->width / 2;
    const float ry = root->kind == LAYER_COMPONENT ? 0 : root->height / 2;
    mat23_translate(&modelView, rx - root->x, ry - root->y);
    StepList list;
    steplist_init(&list, frame_arena(ctx));
    Shape* uncovered = steplist_root_region(&list, root, modelView);
    StepResult result;
    generate_steps(&result, root, document, &list, &uncovered, modelView);
    p->clip = clip;
    p->drawn = rectIntersection(rectOuterIntegral(clip), rect2(0, 0, float(width), float(height)));
    const bool drawable = prepare_frame(list.head, document, p->drawn, pictureContext, getPicture, &p->frame);
    shadow_caches_end_frame();
    if (!drawable) return false;

    p->covered = !p->frame.ops.empty() && covers(p->frame.ops.front().step, p->drawn);
    float reach_top = INFINITY, reach_bottom = -INFINITY;
    for (const Op& op : p->frame.ops) {
        reach_top = std::fmin(reach_top, op.top);
        reach_bottom = std::fmax(reach_bottom, op.bottom);
    }
    const Rect2& d = p->drawn;
    int top = int(std::clamp(std::floor(std::fmax(reach_top, d.origin.y)), 0.0f, float(height)));
    int bottom = int(
        std::clamp(std::ceil(std::fmin(reach_bottom, d.origin.y + d.size.height)), float(top), float(height)));
    if (p->covered) {
        top = int(d.origin.y);
        bottom = int(d.origin.y + d.size.height);
    }
    p->rows = DrawnRows{top, bottom, p->covered && d.origin.x <= 0 && d.size.width >= float(width)};
    return true;
}

void swap_red_blue(uint8_t* pixels, int x0, int x1, size_t stride, int y0, int y1) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "cairo's words are B, G, R, A bytes here");
    using Pixels4 = uint32_t __attribute__((vector_size(16)));  // four pixels a step
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = pixels + size_t(y) * stride;
        int x = x0;
        for (; x + 4 <= x1; x += 4) {
            Pixels4 v;
            std::memcpy(&v, row + size_t(x) * 4, sizeof v);
            v = red_blue_swapped(v);
            std::memcpy(row + size_t(x) * 4, &v, sizeof v);
        }
        for (; x < x1; ++x) {
            uint32_t v;
            std::memcpy(&v, row + size_t(x) * 4, 4);
            v = red_blue_swapped(v);
            std::memcpy(row + size_t(x) * 4, &v, 4);
        }
    }
}

// Draws the part [x0, x1) x [y0, y1) of the frame (the rest of the image is not touched): the backdrop where the
// frame is not known to cover it, then every op that reaches the part. The image is cairo's surface from its first
// pixel on, whichever part is drawn, so that a pixel comes out the same however the frame is cut into parts (pictures
// are sampled from the surface's origin).
void draw_area(const Prepared& p, const Canvas& c, int x0, int y0, int x1, int y1) {
    const bool swapped = c.order == PixelOrder::RGBA;
    if (c.backdrop.kept && swapped) swap_red_blue(c.pixels, x0, x1, c.stride, y0, y1);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(c.pixels + size_t(y0) * c.stride + size_t(x0) * 4,
                                                                   CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0,
                                                                   int(c.stride));
    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, -x0, -y0);
    if (!c.backdrop.kept) {  // the colour where the frame is not known to cover the pixels
        const Rect2& drawn = p.drawn;
        const bool covered = p.covered && !rectIsZeroSized(drawn);
        const int cx0 = covered ? std::clamp(int(drawn.origin.x), x0, x1) : x1;
        const int cx1 = covered ? std::clamp(int(drawn.origin.x + drawn.size.width), cx0, x1) : x1;
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = c.pixels + size_t(y) * c.stride;
            const bool beside = covered && y >= drawn.origin.y && y < drawn.origin.y + drawn.size.height;
            std::memcpy(row + size_t(x0) * 4, c.backdrop_row, size_t((beside ? cx0 : x1) - x0) * 4);
            if (beside) std::memcpy(row + size_t(cx1) * 4, c.backdrop_row, size_t(x1 - cx1) * 4);
        }
    }
    const Rect2& clip = p.clip;
    cairo_rectangle(cr, clip.origin.x, clip.origin.y, clip.size.width, clip.size.height);
    cairo_clip(cr);
    // Layers may be painted straight into the pixels within the clip where it is on whole pixels (otherwise its
    // edges are partly covered, which only cairo's clip keeps).
    const Rect2 whole = rectOuterIntegral(clip);
    const bool on_pixels = std::isfinite(clip.origin.x) && std::isfinite(clip.origin.y) &&
                           std::isfinite(clip.size.width) && std::isfinite(clip.size.height) &&
                           whole.origin.x == clip.origin.x && whole.origin.y == clip.origin.y &&
                           whole.size.width == clip.size.width && whole.size.height == clip.size.height;
    PixelArea direct{c.pixels, c.stride, x0, y0, x1, y1};
    if (on_pixels) {
        auto within = [](double v, int lo, int hi) { return int(std::clamp(v, double(lo), double(hi))); };
        direct.x0 = within(clip.origin.x, x0, x1);
        direct.y0 = within(clip.origin.y, y0, y1);
        direct.x1 = within(double(clip.origin.x) + clip.size.width, direct.x0, x1);
        direct.y1 = within(double(clip.origin.y) + clip.size.height, direct.y0, y1);
    }
    draw_ops(cr, p.frame, float(y0), float(y1), float(x0), float(x1), clip, c.options, on_pixels ? &direct : nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    if (swapped) swap_red_blue(c.pixels, x0, x1, c.stride, y0, y1);
}

// Draws the frame in bands over rows [top, bottom) of `pixels` on the pool's threads.
void draw_bands(const Prepared& p, int top, int bottom, uint8_t* pixels, int width, size_t stride, PixelOrder order,
                Backdrop backdrop) {
    if (bottom <= top) return;
    const TextOptions text;
    const std::vector<uint32_t> backdrop_row(backdrop.kept ? 0 : size_t(width), backdrop.pixel);
    const Canvas canvas{pixels, width, stride, order, backdrop, backdrop_row.data(), text.options};
    BandPool& pool = BandPool::shared();
    // Three bands a thread even out the threads' shares; one thread draws the rows whole (every band sets up again
    // each op that reaches it).
    const int threads = pool.threads();
    const int bands = std::clamp(threads > 1 ? 3 * threads : 1, 1, std::max(1, (bottom - top) / 16));
    pool.run(bands, [&](int i) {
        draw_area(p, canvas, 0, top + (bottom - top) * i / bands, width, top + (bottom - top) * (i + 1) / bands);
    });
}

}  // namespace software

bool drawHierarchySoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                           uint8_t* pixels, int width, int height, size_t stride, PixelOrder order,
                           void* pictureContext, GetPictureFunction getPicture, uint32_t backdrop,
                           RetainedFrame* retained) {
    using namespace software;
    Prepared p;
    if (!prepare_software(ctx, root, document, modelView, clip, width, height, pictureContext, getPicture, &p)) {
        if (retained) retained_frame_forget(retained);
        return false;
    }
    // The engine's colours hold R in the lowest byte, cairo's words B.
    const Backdrop under{false, red_blue_swapped(backdrop)};
    if (!retained) {
        draw_bands(p, 0, height, pixels, width, stride, order, under);
        return true;
    }
    draw_over_last_frame(p, document, clip, pixels, width, height, stride, order, backdrop, under, retained);
    return true;
}

}  // namespace fm
