// drawHierarchy's cairo route: the frame drawn as drawHierarchySoftware draws it, into the context's pixels, and
// handed to GL where the GL steps would have drawn: straight into the target's texture where it has one
// (glTexSubImage2D; read back first where the frame leaves some of it showing), or through a texture the context
// keeps, laid over the target.
#include <epoxy/gl.h>

#include <cstdint>
#include <vector>

#include "engine/GLMatrix.h"
#include "engine/Render.h"
#include "engine/RenderSoftwareFrame.h"

namespace fm {

namespace {

// The 2D RGBA8 texture (level 0, not sRGB, width x height) that is the colour of `framebuffer`, or 0.
uint32_t target_texture(uint32_t framebuffer, int width, int height) {
    if (framebuffer == 0) return 0;  // the window's: no texture
    GLint type = 0, name = 0, level = -1, face = -1, layered = 1, encoding = 0, samples = 1;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &type);
    if (type != GL_TEXTURE) return 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                          &name);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL,
                                          &level);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE, &face);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_LAYERED,
                                          &layered);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
    glGetIntegerv(GL_SAMPLES, &samples);
    if (level != 0 || face != 0 || layered || encoding != GL_LINEAR || samples != 0) return 0;
    save_glBindTexture2D(uint32_t(name));
    GLint w = 0, h = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    save_glBindTexture2D(0);
    return w == width && h == height && format == GL_RGBA8 ? uint32_t(name) : 0;
}

// Binds no pixel buffer objects for the life of the object (a caller's read-back may have one bound).
struct NoPixelBuffers {
    GLint pack = 0, unpack = 0;
    NoPixelBuffers() {
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    ~NoPixelBuffers() {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack));
    }
};

}  // namespace

// The cairo route's frame in CPU memory and, for targets whose texture it cannot write, the texture it is
// uploaded into; both kept at the target's size.
struct SoftwareTarget {
    std::vector<uint8_t> pixels;  // rows top first
    uint32_t texture = 0;
    int texture_width = 0, texture_height = 0;
};
bool drawHierarchyThroughSoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document) {
    using namespace software;
    const int width = int(ctx->width), height = int(ctx->height);
    Prepared p;
    if (!prepare_software(ctx, root, document, ctx->modelView, rect2(0, 0, float(width), float(height)), width, height,
                          ctx->picture_context, ctx->get_picture, &p))
        return false;
    const int top = p.rows.top, bottom = p.rows.bottom;
    if (bottom <= top) return true;
    if (!ctx->software) ctx->software = new SoftwareTarget;
    SoftwareTarget& t = *ctx->software;
    const size_t stride = size_t(width) * 4;
    if (t.pixels.size() != stride * size_t(height)) t.pixels.assign(stride * size_t(height), 0);
    uint8_t* rows = t.pixels.data() + size_t(top) * stride;

    contextFlushQueuedDraws(ctx);
    save_glBindFramebuffer(ctx->fbo);
    glActiveTexture(GL_TEXTURE0);
    NoPixelBuffers no_buffers;
    // Framebuffer row y is pixel row y (the renderer's projection puts layer y 0 on row 0).
    if (const uint32_t texture = target_texture(ctx->fbo, width, height)) {
        // Straight into the target's texture: its rows read back unless the frame covers them, drawn over, written.
        if (!p.rows.opaque) glReadPixels(0, top, width, bottom - top, GL_RGBA, GL_UNSIGNED_BYTE, rows);
        draw_bands(p, top, bottom, t.pixels.data(), width, stride, PixelOrder::RGBA, Backdrop{!p.rows.opaque, 0});
        save_glBindTexture2D(texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, top, width, bottom - top, GL_RGBA, GL_UNSIGNED_BYTE, rows);
        save_glBindTexture2D(0);
        return true;
    }

    // Otherwise through a texture of its own, laid over the target pixel for pixel: premultiplied over what it
    // holds, or replacing it where the frame is opaque throughout.
    draw_bands(p, top, bottom, t.pixels.data(), width, stride, PixelOrder::CairoARGB32, Backdrop{});
    if (!t.texture || t.texture_width != width || t.texture_height != height) {
        if (!t.texture) glGenTextures(1, &t.texture);
        save_glBindTexture2D(t.texture);
        // Storage in cairo's byte order (B, G, R, A here), so that an upload is a copy.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        t.texture_width = width;
        t.texture_height = height;
    }
    save_glBindTexture2D(t.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, top, width, bottom - top, GL_BGRA, GL_UNSIGNED_BYTE, rows);
    RenderGLState& s = render_state();
    save_glViewport(0, 0, float(width), float(height));
    if (p.rows.opaque) glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    const TexturedQuadProgram& q = s.programs.texturedQuad;
    glUseProgram(q.prog_id);
    glBindVertexArray(s.normal_vao);
    const Mat23 m = quad_matrix(float(width), float(height), 0, float(top), float(width), float(bottom - top));
    glUniformMat23(q.uProjectionMatrix, &m);
    glUniform4f(q.uv_window, 0, float(top) / float(height), 1, float(bottom) / float(height));
    glUniform4f(q.tint, 1, 1, 1, 1);
    glVertexAttrib1f(GLuint(q.depth), 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    save_glBindTexture2D(0);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    return true;
}

void software_target_destroy(RenderContext* ctx) {
    if (!ctx->software) return;
    if (ctx->software->texture) glDeleteTextures(1, &ctx->software->texture);
    if (render_state().glState.texture == ctx->software->texture) render_state().glState.texture = 0;
    delete ctx->software;
    ctx->software = nullptr;
}

}  // namespace fm
