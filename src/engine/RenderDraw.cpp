// drawHierarchy: step list generation and drawing, and the interactive-area highlight.
#include "engine/RenderDraw.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/CoreGL.h"
#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "engine/TextDrawing.h"
#include "platform/foundation/Digest.h"
#include "util/Assert.h"
#include "util/Map.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// The alpha byte is left zero here so that the highlight step can OR its own alpha into the top
// eight bits.
constexpr uint32_t kHighlightYellow = 0x0000FFFFu;  // R 255, G 255, B 0; alpha from the step

// The quad of a rounded rectangle step: the layer's rectangle grown by one target pixel on every side.
struct RoundedQuad {
    Mat23 matrix;
    Size2 size;
    float scale;
};

// Pads in layer units so the quad grows by one target pixel on each side. For example, a 100x50
// layer at scale 2 is translated by -0.5 and scaled to 101x51 layer units, which is 202x102
// pixels, matching size = 2*100+2 by 2*50+2.
RoundedQuad rounded_quad(const RenderContext* ctx, const Layer* layer, const Mat23& step_matrix) {
    RoundedQuad q;
    q.scale = mat23_get_scale(&step_matrix);
    // A zero or negative measured scale falls back to 1 only for the padding; q.scale keeps the
    // measured value, so size and radius still use it.
    const float s = q.scale > 0 ? q.scale : 1;
    // The composed matrix is projection * model-view * step matrix, so the unit quad's corners are
    // mapped through the step's placement and then into clip space.
    Mat23 m = mat32_projection(float(ctx->width), float(ctx->height));
    mat23_multiply(&m, &m, &ctx->modelView);
    mat23_multiply(&m, &m, &step_matrix);
    mat23_translate(&m, -1 / s, -1 / s);
    mat23_scale_xy(&m, layer->width + 2 / s, layer->height + 2 / s);
    q.matrix = m;
    q.size = Size2{q.scale * layer->width + 2, q.scale * layer->height + 2};
    return q;
}

// Only basic layers have a corner radius; every other kind draws with square corners.
float visible_corner_radius(const Layer* layer) {
    if (layer->kind != LAYER_BASIC) return 0;
    return roundedRectVisibleRadius(layer->basic.corner_radius, Size2{layer->width, layer->height});
}

// The same colour fills the quad and its one-pixel border, with no texture, and the radius is
// converted to target pixels like the quad.
void enqueue_highlight(RenderContext* ctx, const LayerStep* step, uint32_t color, uint32_t depth) {
    const RoundedQuad q = rounded_quad(ctx, step->layer, step->matrix);
    contextEnqueueLayerDraw(ctx, color, color, 0, depth, q.size, q.scale * visible_corner_radius(step->layer), 1,
                            Vec2{1, 1}, Vec2{1, 0}, q.matrix);
}

// The blend function expects premultiplied colours, and GL_GEQUAL lets a quad pass where its depth
// is equal to or greater than what is stored. Scissoring is switched off so that a scissor left
// over from elsewhere cannot clip the frame.
void begin_frame(RenderContext* ctx) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GEQUAL);
    glDepthMask(GL_TRUE);
    glDisable(GL_SCISSOR_TEST);
    save_glViewport(0, 0, float(ctx->width), float(ctx->height));
}

// The first step of a frame: an opaque plain rectangle (no picture, border, corner or opacity) whose edges fall
// on whole pixels covers its pixels with exactly its colour, so it is cleared instead of shaded (a software
// rasteriser clears a tile for a fraction of what the layer program costs). Depth stays as it was cleared.
bool clear_backdrop(RenderContext* ctx, const LayerStep* step) {
    // Any picture, translucency, visible border or rounded corner means the layer's pixels are not
    // a single flat colour, so it falls back to normal drawing.
    const Layer* l = step->layer;
    if (l->kind != LAYER_BASIC || l->basic.asset_index || (l->background_color >> 24) != 255 || step->opacity < 1 ||
        (l->basic.border_width > 0 && (l->basic.border_color >> 24) != 0) || visible_corner_radius(l) > 0)
        return false;
    Mat23 m;
    mat23_multiply(&m, &ctx->modelView, &step->matrix);
    // Only axis-aligned transforms with positive scale qualify; rotation, skew and flips are
    // rejected, and a NaN fails the !(> 0) tests.
    if (m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return false;
    const Rect2 r = rectApplyTransform(rect2(0, 0, l->width, l->height), m);
    const float edges[4] = {r.origin.x, r.origin.y, r.origin.x + r.size.width, r.origin.y + r.size.height};
    // Each edge must lie within 1e-3 of a whole pixel: 10.0004 passes, 10.5 fails, and NaN fails.
    for (float e : edges)
        if (!(std::fabs(e - std::round(e)) < 1e-3f)) return false;
    const Rect2 target = rect2(0, 0, float(ctx->width), float(ctx->height));
    const Rect2 c = rectIntersection(rectOuterIntegral(r), target);
    // A backdrop lying wholly outside the target draws nothing, yet still counts as handled, so
    // draw_steps skips it.
    if (rectIsZeroSized(c)) return true;
    // Anything already queued is drawn before the clear, so the clear cannot be painted over by
    // draws queued earlier.
    contextFlushQueuedDraws(ctx);
    if (render_state().glState.framebuffer != ctx->fbo) save_glBindFramebuffer(ctx->fbo);
    // A backdrop that covers the whole target clears without a scissor.
    const bool whole = c.origin.x <= 0 && c.origin.y <= 0 && c.size.width >= target.size.width &&
                       c.size.height >= target.size.height;
    if (!whole) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(GLint(c.origin.x), GLint(c.origin.y), GLsizei(c.size.width), GLsizei(c.size.height));
    }
    const uint32_t col = l->background_color;
    // The colour's low byte is red, then green and blue; alpha is forced to 1 because the check
    // above required an alpha of 255.
    glClearColor(float(col & 0xFF) / 255, float((col >> 8) & 0xFF) / 255, float((col >> 16) & 0xFF) / 255, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // This restores the scissor-off state that begin_frame set up for the queued draws that
    // follow.
    glDisable(GL_SCISSOR_TEST);
    return true;
}

}  // namespace

// The index is compared unsigned, so any out-of-range index yields nullptr instead of reading past
// the buffer.
const char* text_layer_string(const RuntimeDocument* document, const Layer* layer) {
    return layer->text.text_index < uint32_t(sb_count(document->strings_sb))
               ? document->strings_sb[layer->text.text_index]
               : nullptr;
}

const Font* text_layer_font(const RuntimeDocument* document, const Layer* layer) {
    return layer->text.font_index < uint32_t(sb_count(document->fonts_sb)) ? &document->fonts_sb[layer->text.font_index]
                                                                           : nullptr;
}

// The arena is initialised once per context and reset on every call, so memory handed out by an
// earlier call becomes invalid. drawHierarchy relies on this when it rebuilds its step list for
// the highlight pass.
Arena* frame_arena(RenderContext* ctx) {
    if (!ctx->frame_arena_ready) {
        arena_init(&ctx->frame_arena, malloc_allocator());
        ctx->frame_arena_ready = true;
    }
    arena_reset(&ctx->frame_arena);
    return &ctx->frame_arena;
}

void draw_layer_step(RenderContext* ctx, RuntimeDocument* document, const LayerStep* step, void* textureContext,
                     GetTextureFunction getTexture, uint32_t depth) {
    FM_ASSERT(step->super.type == StepTypeLayer);
    const Layer* layer = step->layer;
    FM_ASSERT(layer->kind != LAYER_COMPONENT && "we don't generate drawSteps for components");
    if (layer->kind == LAYER_TEXT) {
        // Text goes through its own drawing path, so pending quads are flushed first to keep their
        // order relative to the text. The depth is normalised to the 0..1 range by dividing by
        // 65535.
        contextFlushQueuedDraws(ctx);
        Mat23 model;
        mat23_multiply(&model, &ctx->modelView, &step->matrix);
        const Mat23 projection = mat32_projection(float(ctx->width), float(ctx->height));
        const char* text = text_layer_string(document, layer);
        const Font* font = text_layer_font(document, layer);
        // A text layer with a shadow is drawn inside a transparency layer that applies its opacity.
        const float opacity = (layer->shadow_color >> 24) ? 1.0f : layer->opacity;
        drawWithCoreText(text, model, projection, layer->text.alignment, font, layer->background_color,
                         layer->text.font_size, layer->width, layer->height, opacity, float(depth) / 65535.0f,
                         ctx->fbo);
        return;
    }
    const RoundedQuad q = rounded_quad(ctx, layer, step->matrix);
    LayerTexture texture{0, 0, {1, 1}};  // sampler index 0: no texture read at all
    if (layer->basic.asset_index) {
        // The texture is requested at the layer's size in target pixels, and a zero texture falls
        // back to the shared clear texture.
        texture = getTexture(textureContext, const_cast<Layer*>(layer), q.scale * layer->width,
                             q.scale * layer->height);
        if (texture.texture == 0) texture.texture = render_state().clear_texture;
    }
    Vec2 rotate{1, 0};
    // Orientations 1 to 3 are quarter turns of the sampling direction; any other value keeps the
    // unrotated (1, 0).
    switch (texture.orientation) {
    case 1: rotate = Vec2{0, 1}; break;
    case 2: rotate = Vec2{-1, 0}; break;
    case 3: rotate = Vec2{0, -1}; break;
    default: break;
    }
    // The radius and border width are converted to target pixels, and the radius gets the same
    // extra pixel the quad was grown by.
    contextEnqueueLayerDraw(ctx, layer->background_color, layer->basic.border_color, int64_t(texture.texture), depth,
                            q.size, q.scale * visible_corner_radius(layer) + 1, layer->basic.border_width * q.scale,
                            Vec2{texture.uv_scale[0], texture.uv_scale[1]}, rotate, q.matrix, step->opacity);
}

// Z starts at 0 and only NextDepth steps raise it, so every draw between two such steps shares one
// depth value.
void draw_steps(RenderContext* ctx, RuntimeDocument* document, const Step* first_step, void* textureContext,
                GetTextureFunction getTexture) {
    uint32_t Z = 0;
    std::vector<bool> opened;  // per open push step: whether it opened a transparency layer
    // Depth only clips children to their masking parent; without clip masks every quad would pass.
    ctx->depth_unused = true;
    // The scan stops at the first clip-mask or NextDepth step, because one is enough to need
    // depth.
    for (const Step* step = first_step; step && ctx->depth_unused; step = step->next)
        if (step->type == StepTypeClipMask || step->type == StepTypeNextDepth) ctx->depth_unused = false;
    context_enable_depth_test(ctx);
    for (const Step* step = first_step; step; step = step->next) {
        switch (step->type) {
        case StepTypeLayer:
            // Only the very first step may be turned into a clear; if clear_backdrop declines, the
            // step is drawn normally.
            if (step == first_step && clear_backdrop(ctx, reinterpret_cast<const LayerStep*>(step))) break;
            draw_layer_step(ctx, document, reinterpret_cast<const LayerStep*>(step), textureContext, getTexture, Z);
            break;
        case StepTypeHighlightClear: {
            // The quad is flushed on its own with blending off, so its zero colour overwrites the
            // pixels instead of blending over them, and blending is back on before the next step.
            contextFlushQueuedDraws(ctx);
            glDisable(GL_BLEND);
            enqueue_highlight(ctx, reinterpret_cast<const LayerStep*>(step), 0, Z);
            contextFlushQueuedDraws(ctx);
            glEnable(GL_BLEND);
            break;
        }
        case StepTypeHighlight: {
            const auto* s = reinterpret_cast<const LayerStep*>(step);
            // For example, a step alpha of 128 gives 0x8000FFFF.
            enqueue_highlight(ctx, s, kHighlightYellow | (uint32_t(s->alpha) << 24), Z);
            break;
        }
        case StepTypePushBuffer: {
            const auto* s = reinterpret_cast<const PushBufferStep*>(step);
            // The step's area in the pixels its matrices map to; the layers open since are in the model-view.
            const Rect2 area = rectApplyTransform(s->rect, ctx->modelView);
            FM_ASSERT((s->opacity < 1 || (s->shadow.color >> 24)) &&
                      "buffer shouldn't be used for anything besides opacity or shadow");
            if (s->box_shadow_layer) {
                const Layer* l = s->box_shadow_layer;
                Shadow shadow = s->shadow;
                // The shadow alpha is scaled by the clamped opacity; an alpha of 200 at opacity
                // 0.5 gives lround(100.0) = 100.
                const float o = std::fmin(std::fmax(s->opacity, 0.0f), 1.0f);
                shadow.color = (shadow.color & 0x00FFFFFFu) | uint32_t(std::lround(float(shadow.color >> 24) * o))
                                                                  << 24;
                contextDrawBoxShadow(ctx, s->matrix, l->width, l->height, visible_corner_radius(l), shadow,
                                     float(Z) / 65535.0f, s->opacity >= 1);
                // A separate buffer is opened only when the content is translucent and not marked
                // content_straight; the box shadow itself is drawn directly above.
                const bool buffer = s->opacity < 1 && !s->content_straight;
                if (buffer) contextBeginTransparencyLayerEx(ctx, area, s->opacity, Shadow{});
                // Each push records whether it opened a layer, so the matching pop knows whether
                // to close one.
                opened.push_back(buffer);
            } else {
                contextBeginTransparencyLayerEx(ctx, area, s->opacity, s->shadow);
                opened.push_back(true);
            }
            break;
        }
        case StepTypePopBuffer:
            FM_ASSERT(!opened.empty());
            // Pops unwind the opened stack in reverse order of the pushes, so every begin is
            // closed by the pop that matches it.
            if (opened.back()) contextEndTransparencyLayerEx(ctx, float(Z) / 65535.0f);
            opened.pop_back();
            break;
        case StepTypeClipMask: {
            const auto* s = reinterpret_cast<const ClipMaskStep*>(step);
            const Layer* layer = s->layer;
            // The mask quad is rounded outward and then grown by one pixel on each side; for
            // example, 10x6 at (2, 4) becomes 12x8 at (1, 3).
            Rect2 q = rectOuterIntegral(s->rect);
            q = Rect2{{q.origin.x - 1, q.origin.y - 1}, {q.size.width + 2, q.size.height + 2}};
            Mat23 m = mat32_projection(float(ctx->width), float(ctx->height));
            mat23_multiply(&m, &m, &ctx->modelView);
            mat23_multiply(&m, &m, &s->matrix);
            mat23_translate(&m, q.origin.x, q.origin.y);
            mat23_scale_xy(&m, q.size.width, q.size.height);
            // Zero or negative sizes are replaced by 1 so that the UV scale below never divides by
            // zero.
            const float w = layer->width > 0 ? layer->width : 1, h = layer->height > 0 ? layer->height : 1;
            // The mask uses texture -1 and zero colours, and it is queued at depth_count + 1 past
            // the current depth. The UV scale and offset map the grown quad back onto the layer's
            // own rectangle, shifted by its content offset.
            contextEnqueueLayerDraw(
                ctx, 0, 0, -1, Z + s->depth_count + 1, Size2{layer->width, layer->height}, visible_corner_radius(layer),
                0, Vec2{q.size.width / w, q.size.height / h},
                Vec2{q.origin.x - layer->basic.content_offset_x, q.origin.y - layer->basic.content_offset_y}, m);
            break;
        }
        case StepTypeNextDepth: Z++; break;
        default: break;
        }
    }
    // The final flush draws whatever is still queued, then depth_unused is reset and the depth
    // test is left enabled for later callers.
    contextFlushQueuedDraws(ctx);
    ctx->depth_unused = false;
    glEnable(GL_DEPTH_TEST);
}

bool drawHierarchyTakesCairoRoute(const RenderContext* ctx) {
#ifdef __EMSCRIPTEN__  // the web page's build has no cairo
    (void)ctx;
    return false;
#else
    // A forced Software route always uses cairo, and Automatic uses it only when the renderer
    // reports a software rasteriser.
    return ctx->route == RenderRoute::Software ||
           (ctx->route == RenderRoute::Automatic && render_state().software_rasteriser);
#endif
}

void drawHierarchy(RenderContext* ctx, Layer* root, RuntimeDocument* document, const Map* runtime_to_design_map,
                   void* textureContext, GetTextureFunction getTexture, uint8_t highlight_alpha) {
    FM_ASSERT(getTexture && "textureSource.getTexture");
    // A null root or an unusable renderer returns before any GL state is touched.
    if (!root || !renderer_usable()) return;
    begin_frame(ctx);
#ifndef __EMSCRIPTEN__  // the web page's build has no cairo
    // On a software rasteriser cairo in bands draws a frame for a fraction of the CPU the shaders take.
    if (drawHierarchyTakesCairoRoute(ctx) && !highlight_alpha && drawHierarchyThroughSoftware(ctx, root, document)) {
        glEnable(GL_DEPTH_TEST);  // the state the GL steps leave
        return;
    }
#endif
    const Mat23 saved = ctx->modelView;
    // Non-component roots are offset by half their size, less their own position: a 200x100 root
    // at (50, 20) is translated by (50, 30).
    const float rx = root->kind == LAYER_COMPONENT ? 0 : root->width / 2;
    const float ry = root->kind == LAYER_COMPONENT ? 0 : root->height / 2;
    mat23_translate(&ctx->modelView, rx - root->x, ry - root->y);
    const Mat23 rootView = ctx->modelView;

    StepList list;
    steplist_init(&list, frame_arena(ctx));
    Shape* uncovered = steplist_root_region(&list, root, rootView);
    StepResult result;
    generate_steps(&result, root, document, &list, &uncovered, rootView);
    // Steps are generated with rootView already built into their matrices, so the model-view is
    // identity while drawing them.
    ctx->modelView = kMat23Identity;
    draw_steps(ctx, document, list.head, textureContext, getTexture);
    ctx->modelView = rootView;

    if (highlight_alpha) {
        Set hover_set{};
        // Only non-null hover transitions with the hover-inside trigger and a source contribute to
        // the set of layers given to highlight generation.
        for (int i = 0; i < sb_count(document->hover_transitions_sb); ++i) {
            const Transition* t = document->hover_transitions_sb[i];
            if (t && t->trigger_message == TRIGGER_HOVER_INSIDE && t->source) set_add(&hover_set, t->source);
        }
        // Resetting the arena discards the first step list, which is safe only because draw_steps
        // has already consumed it.
        steplist_init(&list, frame_arena(ctx));
        uncovered = steplist_root_region(&list, root, rootView);
        generate_highlight_steps(&result, root, document, runtime_to_design_map, &list, &uncovered, 255, rootView,
                                 &hover_set, false);
        ctx->modelView = kMat23Identity;  // every step carries its full matrix
        // The highlight steps are generated at full opacity (255), and the whole pass is
        // composited once at highlight_alpha through a single layer that covers the target.
        contextBeginTransparencyLayerEx(ctx, rect2(0, 0, float(ctx->width), float(ctx->height)),
                                        float(highlight_alpha) / 255.0f, Shadow{});
        draw_steps(ctx, document, list.head, textureContext, getTexture);
        contextEndTransparencyLayerEx(ctx, 1);
        set_destroy(&hover_set);
        // This puts back the depth comparison that begin_frame chose.
        glDepthFunc(GL_GEQUAL);
    }
    // The caller's model-view is restored on this path; the early cairo return above leaves it
    // untouched.
    ctx->modelView = saved;
}

uint64_t hierarchy_fingerprint(const Layer* root, const RuntimeDocument* document, bool* has_video) {
    Digest h;  // over the layer records' words, in drawing order
    *has_video = false;
    std::vector<const Layer*> pending;
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        const Layer* l = pending.back();
        pending.pop_back();
        // The raw bytes of each Layer record, including any pointers and padding, are fed to the
        // digest eight at a time. Any change in those bytes, such as a different child pointer,
        // changes the fingerprint.
        for (size_t i = 0; i < sizeof(Layer); i += 8) {
            uint64_t word = 0;  // the last word is short where records are not a multiple of 8 (32-bit pointers)
            std::memcpy(&word, reinterpret_cast<const unsigned char*>(l) + i, std::min<size_t>(8, sizeof(Layer) - i));
            h.add(word);
        }
        if (l->kind == LAYER_COMPONENT) {
            // A component layer contributes its own record and then its referenced layer, but not
            // basic-layer children.
            if (l->component) pending.push_back(l->component);
            continue;
        }
        if (l->kind == LAYER_BASIC) {
            const uint16_t asset = l->basic.asset_index;
            // asset_index is one-based, with 0 meaning no asset, hence asset - 1 and the <= bound.
            if (asset && asset <= uint32_t(sb_count(document->assets_sb)) &&
                document->assets_sb[asset - 1].kind == ASSET_VIDEO)
                *has_video = true;
            for (const Layer* c = l->basic.first_child; c; c = c->next) pending.push_back(c);
        }
    }
    return h.value();
}

void drawHierarchy(RenderContext* ctx, Layer* root, const Simulation* sim, void* textureContext,
                   GetTextureFunction getTexture, uint8_t highlight_alpha) {
    FM_ASSERT(sim);
    // This overload takes the document and the runtime-to-design map from the simulation and
    // forwards every other argument unchanged.
    drawHierarchy(ctx, root, sim->document, &sim->runtime_to_design_map, textureContext, getTexture, highlight_alpha);
}

}  // namespace fm
