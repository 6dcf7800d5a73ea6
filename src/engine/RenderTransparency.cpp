// Transparency layers: group opacity and drop shadows drawn through scratch buffers, with the
// separable Gaussian blur on repeatedly halved copies.
#include <cmath>

#include "engine/CoreGL.h"
#include "engine/GLMatrix.h"
#include "engine/Render.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// A 15-tap kernel reaches seven texels either side, so a variance of 12.25 (a deviation of 3.5) is
// the widest one pass takes; larger variances are split or downsampled first.
constexpr float kPassVariance = 12.25f;  // the most one pass of 15 taps blurs well
// Variance of each blur pass that also halves the image, applied at the source's resolution before
// the halving; the loop in contextEndTransparencyLayerEx subtracts it from the remaining variance.
constexpr float kDownsampleVariance = 10.24f;

// Clears colour, depth and stencil in only [0, width) x [0, height) of the bound framebuffer, and
// leaves the scissor test off afterwards.
void scissor_clear(int width, int height) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, width, height);
    glClearColor(0, 0, 0, 0);
    glClearDepth(0);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

}  // namespace

// Sets the blur program's uniforms for one pass: a normalised 15-tap Gaussian of `variance` folded
// into four linearly filtered taps whose offsets are turned into texture coordinates by `size`.
void setBlurUniforms(bool horizontal, float size, float variance) {
    const BlurProgram& p = render_state().programs.blur_8_tap;
    float w[15];
    float sum = 0;
    // Weights for k = -7..7, normalised below so their sum is 1 whatever the truncation cut off.
    for (int k = -7; k <= 7; ++k) {
        w[k + 7] = std::exp(-float(k * k) / (2 * variance)) / std::sqrt(3.1415927f * 2 * variance);
        sum += w[k + 7];
    }
    for (float& x : w) x /= sum;
    float weight[4], offset[4];
    // w[7] is the centre tap; only half of it goes here, so taking this tap at both a positive and
    // a negative offset adds up to one centre weight.
    weight[0] = w[7] / 2 + w[6];
    offset[0] = w[6] / weight[0];
    weight[1] = w[5] + w[4];
    // Each pair of neighbouring texels becomes one bilinear sample between them. Equal w[5] and
    // w[4] give offset 2.5. The guard keeps a zero weight from dividing.
    offset[1] = 2 + w[4] / (weight[1] > 0 ? weight[1] : 1);
    weight[2] = w[3] + w[2];
    offset[2] = 4 + w[2] / (weight[2] > 0 ? weight[2] : 1);
    weight[3] = w[1] + w[0];
    offset[3] = 6 + w[0] / (weight[3] > 0 ? weight[3] : 1);
    // Negligible outer pairs are dropped entirely, offset included, rather than sampled at a
    // meaningless position.
    for (int i = 1; i < 4; ++i)
        if (weight[i] < 0.00001f) weight[i] = offset[i] = 0;
    glUniform4f(p.weight, weight[0], weight[1], weight[2], weight[3]);
    for (int i = 0; i < 4; ++i) {
        // Offsets are in texels; dividing by the buffer's width or height turns them into texture
        // coordinates along the pass's one axis.
        const float o = offset[i] / size;
        glUniform2f(p.offset[i], horizontal ? o : 0, horizontal ? 0 : o);
    }
}

// Redirects drawing into a pooled offscreen buffer until the matching
// contextEndTransparencyLayerEx, which composites it with `opacity` and `shadow` and restores
// everything saved here.
void contextBeginTransparencyLayerEx(RenderContext* ctx, Rect2 rect, float opacity, Shadow shadow) {
    // Queued draws must land in the current surface before the framebuffer changes.
    contextFlushQueuedDraws(ctx);
    // The layer's area in the current surface's pixels (the target's, or the enclosing layer's
    // buffer's), rounded outward, grown by a pixel and clipped to that surface. The enclosing
    // layers' translations are the caller's: they are in the model-view it maps the area with.
    Rect2 r = rectOuterIntegral(rect);
    // Grown by a pixel each side so anti-aliased edges falling just outside the rounded area are
    // kept.
    r = Rect2{{r.origin.x - 1, r.origin.y - 1}, {r.size.width + 2, r.size.height + 2}};
    const float w = float(ctx->width), h = float(ctx->height);
    Rect2 c = rectIntersection(r, rect2(0, 0, w, h));
    // A layer lying wholly off the surface still gets a 1x1 buffer, so begin and end stay paired.
    if (rectIsZeroSized(c)) c = rect2(0, 0, 1, 1);
    // Room around the content for the blur to read transparent pixels and write its spread.
    const float blur = std::ceil(std::fmax(shadow.blur_radius, 0.0f));
    // Two pixels plus twice the rounded radius: blur radius 4.5 gives pad 12, so a 100-pixel-wide
    // area needs 124, rounded to 128 below.
    const float pad = 2 + 2 * blur;
    // Buffer sizes rounded up to multiples of 64 so slightly different layers ask for the same
    // size.
    auto tiles = [](float v) { return uint32_t(std::ceil(v / 64) * 64); };
    uint32_t bw = tiles(c.size.width + 2 * pad), bh = tiles(c.size.height + 2 * pad);
    // A pooled buffer that is already large enough (and not wastefully so) is taken as it is, so
    // layers of different sizes do not reallocate it every frame.
    if (ctx->next_framebuffer < uint32_t(sb_count(ctx->framebuffer_stack_sb))) {
        const OffscreenBuffer* pooled = ctx->framebuffer_stack_sb[ctx->next_framebuffer];
        // At most four times the needed area: a 256x256 pooled buffer serves a 128x128 request, a
        // 512x512 one does not.
        if (pooled->width >= bw && pooled->height >= bh && uint64_t(pooled->width) * pooled->height <= 4ull * bw * bh) {
            bw = pooled->width;
            bh = pooled->height;
        }
    }

    TransparencyLayer layer{};
    // Moves the area's origin to (pad, pad) in the buffer, so the padding lies on all sides of the
    // content.
    layer.translation[0] = pad - c.origin.x;
    layer.translation[1] = pad - c.origin.y;
    layer.bounds = rect2(pad, pad, c.size.width, c.size.height);
    layer.opacity = opacity;
    layer.shadow = shadow;
    layer.previous_fbo = ctx->fbo;
    layer.saved_model_view = ctx->modelView;
    layer.previous_width = ctx->width;
    layer.previous_height = ctx->height;
    // Taking the buffer advances next_framebuffer; the end undoes that by one.
    layer.buffer = *context_get_buffer_sized(ctx, bw, bh);
    ctx->fbo = layer.buffer.framebuffer;
    ctx->width = bw;
    ctx->height = bh;
    const Mat23 translation = mat23_make_translate(layer.translation[0], layer.translation[1]);
    // The new translation is applied after the saved model-view, so everything drawn now lands in
    // buffer coordinates.
    mat23_multiply(&ctx->modelView, &translation, &layer.saved_model_view);

    save_glViewport(0, 0, float(bw), float(bh));
    // Only the part that is read afterwards (the content with its padding) is cleared: a pooled buffer may be
    // larger than this layer needs.
    scissor_clear(int(std::ceil(c.size.width + 2 * pad)), int(std::ceil(c.size.height + 2 * pad)));
    // The end reads this record back with sb_last, so layers nest as a stack.
    sb_push(ctx->transparency_stack_sb, layer);
}

// Draws an analytic blurred rounded-rectangle shadow on one quad, without scratch buffers;
// `opaque_caster` lets the part hidden under the caster be passed to the shader as a hole.
void contextDrawBoxShadow(RenderContext* ctx, const Mat23& matrix, float width, float height, float radius,
                          Shadow shadow, float depth, bool opaque_caster) {
    // A fully transparent shadow colour draws nothing.
    if ((shadow.color >> 24) == 0) return;
    contextFlushQueuedDraws(ctx);
    RenderGLState& s = render_state();
    const float scale = mat23_get_scale(&matrix);
    // Written as !(scale > 0) so a NaN scale also returns.
    if (!(scale > 0)) return;
    // The shape in its own pixels (layer units times the scale), the quad grown by three deviations.
    const float sigma = std::fmax(shadow.blur_radius / 2, 0.05f);
    // Blur radius is twice the deviation, as in the layer blur. Radius 6 gives sigma 3 and grow
    // 10, three deviations plus a pixel.
    const float w = width * scale, h = height * scale, grow = std::ceil(3 * sigma) + 1;
    Mat23 m = mat32_projection(float(ctx->width), float(ctx->height));
    mat23_multiply(&m, &m, &ctx->modelView);
    const Mat23 offset = mat23_make_translate(shadow.offset_x, shadow.offset_y);
    mat23_multiply(&m, &m, &offset);
    mat23_multiply(&m, &m, &matrix);
    // Undoing the scale puts the shape in its own pixels; the quad then spans [-grow, w + grow] x
    // [-grow, h + grow], matching uv_window.
    mat23_scale(&m, 1 / scale);
    mat23_translate(&m, -grow, -grow);
    mat23_scale_xy(&m, w + 2 * grow, h + 2 * grow);
    const BoxShadowProgram& p = s.programs.boxShadow;
    if (s.glState.framebuffer != ctx->fbo) save_glBindFramebuffer(ctx->fbo);
    glUseProgram(p.prog_id);
    glBindVertexArray(s.normal_vao);
    glUniformMat23(p.uProjectionMatrix, &m);
    glUniform4f(p.uv_window, -grow, -grow, w + grow, h + grow);
    glUniform2f(p.size, w, h);
    // The corner radius can never exceed half the shorter side.
    glUniform1f(p.radius, std::fmin(radius * scale, std::fmin(w, h) / 2));
    glUniform1f(p.sigma, sigma);
    glUniformPremultiplyColor(p.color, shadow.color);
    // The caster's inside in the quad's coordinates: its rectangle inset past the corners and the anti-aliased
    // edge, moved back by the offset (turned into the layer's axes).
    float hole[4] = {0, 0, 0, 0};
    // Inset past the corner's curve (0.3 r) and a two-pixel anti-aliased edge.
    const float r = std::fmin(radius * scale, std::fmin(w, h) / 2), inset = 0.3f * r + 2;
    // The matrix's linear part without its scale, used below to carry the offset back into the
    // quad's axes.
    const float la = matrix.a / scale, lb = matrix.b / scale, lc = matrix.c / scale, ld = matrix.d / scale;
    const float det = la * ld - lb * lc;
    // No hole for a non-invertible matrix or a caster too small to have an inside; zeros mean no
    // hole.
    if (opaque_caster && std::fabs(det) > 1e-6f && w > 2 * inset && h > 2 * inset) {
        const float ox = (ld * shadow.offset_x - lc * shadow.offset_y) / det;
        const float oy = (-lb * shadow.offset_x + la * shadow.offset_y) / det;
        // The caster's centre seen from the shadow quad, which is shifted by the offset; the next
        // two values are half extents.
        hole[0] = w / 2 - ox;
        hole[1] = h / 2 - oy;
        hole[2] = w / 2 - inset;
        hole[3] = h / 2 - inset;
    }
    glUniform4f(p.hole, hole[0], hole[1], hole[2], hole[3]);
    // Depth is one constant vertex attribute for the whole quad.
    glVertexAttrib1f(GLuint(p.depth), depth);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Opens a plain layer over `rect` in model space: its device-pixel bounds, full opacity, no
// shadow.
void contextBeginTransparencyLayerForRect(RenderContext* ctx, Rect2 rect) {
    const Rect2 pixels = rectOuterIntegral(rectApplyTransform(rect, ctx->modelView));
    contextBeginTransparencyLayerEx(ctx, pixels, 1, Shadow{});
}

// Ends the innermost layer: optionally blurs its content into a shadow, then composites shadow and
// content into the enclosing surface at `depth`.
void contextEndTransparencyLayerEx(RenderContext* ctx, float depth) {
    FM_ASSERT(sb_count(ctx->transparency_stack_sb) && "sb_count(ctx->transparency_stack_sb)");
    // Copied out because the stack is popped only at the end.
    const TransparencyLayer layer = sb_last(ctx->transparency_stack_sb);
    contextFlushQueuedDraws(ctx);
    RenderGLState& s = render_state();
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    const float W = float(layer.buffer.width), H = float(layer.buffer.height);        // the layer's buffer
    const float PW = float(layer.previous_width), PH = float(layer.previous_height);  // where it goes
    const Rect2 b = layer.bounds;

    // Only a shadow colour with non-zero alpha makes a shadow.
    if (layer.shadow.color >> 24) {
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        // Two ping-pong buffers of the layer's size; both are returned below with next_framebuffer
        // -= 2.
        const OffscreenBuffer a = *context_get_buffer_sized(ctx, layer.buffer.width, layer.buffer.height);
        const OffscreenBuffer bb = *context_get_buffer_sized(ctx, layer.buffer.width, layer.buffer.height);
        const BlurProgram& blur = s.programs.blur_8_tap;
        glUseProgram(blur.prog_id);
        glBindVertexArray(s.normal_vao);

        uint32_t source = layer.buffer.texture;
        const float radius = std::fmax(layer.shadow.blur_radius, 0.0f);
        float m = std::ceil(radius);
        float cw = std::ceil(b.size.width), ch = std::ceil(b.size.height);
        // The deviation is half the radius, as contextDrawBoxShadow takes it.
        float variance = (radius / 2) * (radius / 2);
        // The first read covers the content plus the blur's margin where the layer buffer holds
        // it.
        float window[4] = {(b.origin.x - m) / W, (b.origin.y - m) / H, (b.origin.x + b.size.width + m) / W,
                           (b.origin.y + b.size.height + m) / H};
        // One blur pass from `source` into the other buffer, its output placed at the target's
        // top-left corner; `source` then becomes that output.
        auto pass = [&](bool horizontal, float passVariance, bool clear) {
            const OffscreenBuffer& target = source == a.texture ? bb : a;
            save_glBindFramebuffer(target.framebuffer);
            save_glViewport(0, 0, W, H);
            // The extra margin clears beyond the quad, so the next pass's taps read transparent
            // pixels there.
            if (clear) scissor_clear(int(cw + 3 * m), int(ch + 3 * m));
            // Width or height is already halved when this pass downsamples, so the full window is
            // squeezed into half the size.
            const Mat23 quad = quad_matrix(W, H, 0, 0, cw + 2 * m, ch + 2 * m);
            glUniformMat23(blur.uProjectionMatrix, &quad);
            glUniform4f(blur.uv_window, window[0], window[1], window[2], window[3]);
            setBlurUniforms(horizontal, horizontal ? W : H, passVariance);
            save_glBindTexture2D(source);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            source = target.texture;
        };
        // After the first pass the data sits at the buffer's corner, so later reads start at (0,
        // 0).
        auto corner_window = [&] {
            window[0] = 0;
            window[1] = 0;
            window[2] = (cw + 2 * m) / W;
            window[3] = (ch + 2 * m) / H;
        };
        bool downsampled = false;
        // Each round blurs with 10.24 while halving both axes; the remaining variance shrinks by a
        // quarter in the new pixels. Radius 10: variance 25 becomes (25 - 10.24) / 4 = 3.69.
        while (variance > kPassVariance) {
            cw = std::ceil(cw / 2);
            m = std::ceil(m / 2);
            pass(true, kDownsampleVariance, true);
            corner_window();
            ch = std::ceil(ch / 2);
            pass(false, kDownsampleVariance, true);
            corner_window();
            variance = (variance - kDownsampleVariance) / 4;
            downsampled = true;
        }
        // Radius 0 still needs one pass to copy the content to the corner, and a zero variance
        // would divide by zero in setBlurUniforms.
        if (variance == 0) variance = 0.0001f;
        // Clear where the final passes write (both buffers when nothing was written yet).
        {
            // The final passes do not clear; when nothing was downsampled both buffers are still
            // untouched.
            const OffscreenBuffer& first = source == a.texture ? bb : a;
            save_glBindFramebuffer(first.framebuffer);
            scissor_clear(int(cw + 3 * m), int(ch + 3 * m));
            if (!downsampled) {
                save_glBindFramebuffer((&first == &a ? bb : a).framebuffer);
                scissor_clear(int(cw + 3 * m), int(ch + 3 * m));
            }
        }
        // Variances of successive passes add, so n equal passes of variance / n each stay within
        // 12.25; 3.69 takes one pass.
        const int n = int(std::ceil(variance / kPassVariance));
        for (int i = 0; i < n; ++i) {
            pass(true, variance / float(n), false);
            corner_window();
        }
        // A near-zero variance needs only the horizontal copy.
        if (variance > 0.0001f)
            for (int i = 0; i < n; ++i) {
                pass(false, variance / float(n), false);
                corner_window();
            }

        glEnable(GL_BLEND);
        // Premultiplied source over.
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        context_enable_depth_test(ctx);
        save_glBindFramebuffer(layer.previous_fbo);
        save_glViewport(0, 0, PW, PH);
        const TexturedQuadProgram& q = s.programs.texturedQuad;
        glUseProgram(q.prog_id);
        const float full_m = std::ceil(radius);
        // Back in the enclosing surface: origin minus translation is the area's origin, moved by
        // the shadow offset and widened by the full margin; the smaller downsampled image is
        // stretched back up.
        const Mat23 quad = quad_matrix(PW, PH, b.origin.x - layer.translation[0] + layer.shadow.offset_x - full_m,
                                       b.origin.y - layer.translation[1] + layer.shadow.offset_y - full_m,
                                       b.size.width + 2 * full_m, b.size.height + 2 * full_m);
        glUniformMat23(q.uProjectionMatrix, &quad);
        glUniform4f(q.uv_window, window[0], window[1], window[2], window[3]);
        uint32_t tint = layer.shadow.color;
        // Shadow alpha scaled by the clamped opacity: alpha 200 at opacity 0.5 gives 100.
        const uint32_t alpha = uint32_t(
            std::lround(float(tint >> 24) * std::fmin(std::fmax(layer.opacity, 0.0f), 1.0f)));
        tint = (tint & 0x00FFFFFFu) | (alpha << 24);
        glUniformPremultiplyColor(q.tint, tint);
        glVertexAttrib1f(GLuint(q.depth), depth);
        save_glBindTexture2D(source);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        ctx->next_framebuffer -= 2;
    }

    // The content, with the layer's opacity.
    context_enable_depth_test(ctx);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    save_glBindFramebuffer(layer.previous_fbo);
    save_glViewport(0, 0, PW, PH);
    const TexturedQuadProgram& q = s.programs.texturedQuad;
    glUseProgram(q.prog_id);
    glBindVertexArray(s.normal_vao);
    // Content goes back exactly where its area was, b.origin - translation being c.origin.
    const Mat23 quad = quad_matrix(PW, PH, b.origin.x - layer.translation[0], b.origin.y - layer.translation[1],
                                   b.size.width, b.size.height);
    glUniformMat23(q.uProjectionMatrix, &quad);
    glUniform4f(q.uv_window, b.origin.x / W, b.origin.y / H, (b.origin.x + b.size.width) / W,
                (b.origin.y + b.size.height) / H);
    const float o = layer.opacity;
    // Premultiplied content, so scaling all four channels equally applies the opacity.
    glUniform4f(q.tint, o, o, o, o);
    glVertexAttrib1f(GLuint(q.depth), depth);
    save_glBindTexture2D(layer.buffer.texture);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    // Restores what contextBeginTransparencyLayerEx saved, releasing its buffer to the pool.
    ctx->fbo = layer.previous_fbo;
    ctx->width = layer.previous_width;
    ctx->height = layer.previous_height;
    ctx->modelView = layer.saved_model_view;
    ctx->next_framebuffer -= 1;
    sb_pop(ctx->transparency_stack_sb);
}

}  // namespace fm
