#pragma once
// The renderer's GL layer: render targets with their pooled scratch buffers, the instanced batch of
// layer quads, plain image drawing, transparency layers with drop shadows and blur, and the seven
// shader programs.
//
// Renderer GL state (programs, vertex arrays, the clear texture and the record of bound objects) is
// kept per GL context and made in each context the first time the renderer is used in it, so the
// shared context and the exporter's own context (which shares textures and buffers with it) each
// have theirs. Every call here needs such a context current.
//
// Colours are packed u32 with R in the lowest byte, then G, B, and A in the highest byte.
#include <cstdint>
#include <memory>
#include <string>

#include "util/Allocator.h"
#include "util/Geometry.h"

namespace fm {

struct RuntimeDocument;
struct Layer;
struct Bitmap;
struct SoftwareTarget;

// What the caller's picture source answers for a layer with an image asset about to be drawn `width` x `height`
// target pixels large: its decoded bitmap (the CGImageRef of platform/graphics/Bitmap.h), at that size or larger
// (a reduced copy where the picture is larger still), or null when it has none.
using GetPictureFunction = std::shared_ptr<const Bitmap> (*)(void* context, const Layer* layer, float width,
                                                             float height);

// How drawHierarchy draws a tree. Automatic: with cairo in bands (uploaded into the target) where the GL
// renderer is a software rasteriser and the tree holds nothing only GL draws, otherwise with GL.
enum class RenderRoute : uint8_t { Automatic, GL, Software };

inline constexpr int kLayerBatchSize = 80;
inline constexpr int kMaxTextureUnits = 32;

struct OffscreenBuffer {
    uint32_t framebuffer;
    uint32_t texture;  // RGBA8, linear filtering, clamped to the edge
    uint32_t depth_stencil_renderbuffer;
    uint32_t width, height;
};

struct Shadow {
    float blur_radius;  // pixels
    float offset_x, offset_y;
    uint32_t color;
};

// One open transparency layer. Its buffer holds just the layer's area (clipped to the surface it
// is drawn on) with a margin for the shadow's blur, rounded up to whole 64-pixel tiles; while it is
// open, the context's width and height are the buffer's.
struct TransparencyLayer {
    uint32_t previous_fbo;
    OffscreenBuffer buffer;
    float translation[2];  // from the enclosing surface's pixels to the buffer's
    Rect2 bounds;          // the area of the buffer that holds content
    Mat23 saved_model_view;
    float opacity;
    Shadow shadow;
    uint32_t previous_width, previous_height;  // the enclosing surface's size
};

// One instance of the layer program, copied to the GPU unchanged.
struct LayerDrawInfo {
    float matrix[9];  // 3x3 column-major: (a, b, 0), (c, d, 0), (x, y, 1), unit square to clip space
    float size[2];
    float uv_scale[2];
    float uv_rotate[2];
    float cornerRadius;
    float borderWidth;
    float depth;
    uint8_t color[4];        // premultiplied
    uint8_t borderColor[4];  // premultiplied; alpha 0 when borderWidth <= 0
    int8_t samplerIndex;     // 0 none, 1..32 texture slot + 1, -1 fill outside the rounded rectangle
    uint8_t opacity;         // x / 255, applied to the final colour (a translucent layer drawn without a buffer)
};
static_assert(sizeof(LayerDrawInfo) == 84, "LayerDrawInfo is 84 bytes an instance");

struct RenderContext {
    OffscreenBuffer** framebuffer_stack_sb;
    uint32_t next_framebuffer;
    uint32_t width, height;
    union {
        Mat23 modelView;
        float el[6];
    };
    uint32_t fbo;
    TransparencyLayer* transparency_stack_sb;
    uint32_t num_used_textures;
    uint32_t num_queued_layers;
    uint32_t textures[kMaxTextureUnits];
    LayerDrawInfo drawInfo[kLayerBatchSize];
    float untextured_area;          // pixels the queued quads cover without a texture
    bool batch_needs_full_program;  // a queued quad has a picture, a visible border or is an outside fill
    // The frame's arena for step lists and shapes (owned by the target, so targets in different
    // contexts may render at the same time).
    Arena frame_arena;
    bool frame_arena_ready;
    // Set while a step list without clip masks is drawn: nothing reads depth then, and the depth test (a
    // read and a write of every pixel on a software rasteriser) stays off.
    bool depth_unused;
    // drawHierarchy's route, and where its cairo route takes pictures from (without a source, trees with
    // pictures are drawn by GL). Zero: automatic, no source.
    RenderRoute route;
    void* picture_context;
    GetPictureFunction get_picture;
    SoftwareTarget* software;  // the cairo route's pixels and upload texture, made on first use
};

// Turns the depth test on, unless the list being drawn does not use depth.
void context_enable_depth_test(const RenderContext* ctx);

// --- Renderer state of the current context -------------------------------------------------------

struct GLState {
    float viewport[4];
    uint32_t texture;      // 2D texture last bound through the renderer
    uint32_t framebuffer;  // framebuffer last bound through the renderer
};

struct LayerProgram {
    uint32_t prog_id;
    int uSamplers;
};
struct TexturedQuadProgram {
    uint32_t prog_id;
    int uProjectionMatrix, uv_window, uSampler, tint, depth;
};
struct BlurProgram {
    uint32_t prog_id;
    int uProjectionMatrix, uv_window, tex, weight, offset[4];
};
struct ColorProgram {
    uint32_t prog_id;
    int uProjectionMatrix, uColor;
};
struct TextProgram {
    uint32_t prog_id;
    int uProjectionMatrix, uSampler, color, use_red_only, aDepth;
};
struct CurveProgram {
    uint32_t prog_id;
    int uProjectionMatrix;
};
// The shadow of an opaque rounded rectangle, computed per pixel (Gaussian of the shape): shadows of
// layers whose silhouette is their own rectangle need no buffer and blur passes.
struct BoxShadowProgram {
    uint32_t prog_id;
    int uProjectionMatrix, uv_window, depth, size, radius, sigma, color, hole;
};

struct Programs {
    LayerProgram layer;
    TexturedQuadProgram texturedQuad;
    BlurProgram blur_8_tap;
    BlurProgram blur_5_tap;
    ColorProgram color;
    TextProgram text;
    CurveProgram curve;
    BoxShadowProgram boxShadow;
};

struct RenderGLState {
    GLState glState;
    Programs programs;
    // The layer program with shorter sampler chains (0, 1, 2, 4, 8, 16 units, below the limit), for
    // batches that use that few textures.
    LayerProgram layer_variants[6];
    // For batches of quads without picture, border or outside fill: fill, corners and edge only.
    LayerProgram layer_plain;
    int layer_variant_units[6];
    int layer_variant_count;
    int maxFragmentShaderTextureUnits;
    uint32_t clear_texture;
    uint32_t squareVertexPositionBuffer, normal_vao;
    uint32_t matrix_buffer, layer_program_vao;
    uint32_t text_bitmap_VBO, text_vao;
    uint32_t glyph_vbo, glyph_vao;
    bool software_rasteriser;  // the context's GL renderer is llvmpipe or softpipe
    bool initialised;          // initRender ran in this context
    bool usable;               // every program linked
    std::string error_log;
};

// The renderer state of the current context, set up (initRender) on first use in it.
RenderGLState& render_state();
// Whether the renderer can draw in the current context; when not, why.
bool renderer_usable();
const std::string& renderer_error_log();

// Builds all programs and vertex objects in the current context; runs once per context.
void initRender();

uint32_t save_glBindTexture2D(uint32_t texture);  // returns the previously recorded texture
void save_glBindFramebuffer(uint32_t framebuffer);
void save_glViewport(float x, float y, float width, float height);

uint32_t makeShader(int count, const char* const* strings, uint32_t kind);
// Compiles (does not link) a program; `attributeBindings` is a null-terminated list of {name, location};
// `fragmentSourceParts` a null-terminated list of strings.
struct AttributeBinding {
    const char* name;
    int location;
};
uint32_t compileProgram(const char* vertexSource, const AttributeBinding* attributeBindings,
                        const char* const* fragmentSourceParts);
// true when the program linked; otherwise prints its log and the failed shaders' logs.
bool checkProgram(uint32_t program, const char* name, std::string* log = nullptr);
void glUniformPremultiplyColor(int location, uint32_t color);

// A vertex of the text program: a position in layer units and a point of the glyph atlas.
struct TextVertex {
    float x, y, u, v;
};
static_assert(sizeof(TextVertex) == 16);
// Draws glyph quads (two triangles, six vertices each) from the atlas `texture` with the text program: colour glyphs
// as they are, the others as coverage of `color`; at `opacity` and `depth`, through `matrix` (layer units to clip
// space), into `framebuffer`.
void drawTextVertices(const TextVertex* vertices, int count, uint32_t texture, bool colourGlyphs, uint32_t color,
                      float opacity, float depth, const Mat23& matrix, uint32_t framebuffer);

// --- Render targets -------------------------------------------------------------------------------

void contextSetSize(RenderContext* ctx, uint32_t width, uint32_t height);
void context_destroy(RenderContext* ctx);
OffscreenBuffer* context_get_buffer_sized(RenderContext* ctx, uint32_t width, uint32_t height);
void OffscreenBuffer_init(OffscreenBuffer* buffer, uint32_t width, uint32_t height);
void OffscreenBuffer_resize(OffscreenBuffer* buffer, uint32_t width, uint32_t height);
void OffscreenBuffer_destroy(OffscreenBuffer* buffer);

// --- Layer batch ----------------------------------------------------------------------------------

// `texture` > 0 an image, 0 none, < 0 the fill outside the rounded rectangle; `depth` / 65535 is the
// quad's depth; `matrix` maps the unit square to clip space.
void contextEnqueueLayerDraw(RenderContext* ctx, uint32_t color, uint32_t borderColor, int64_t texture, uint32_t depth,
                             Size2 size, float cornerRadius, float borderWidth, Vec2 uv_scale, Vec2 uv_rotate,
                             const Mat23& matrix, float opacity = 1);
bool contextFlushQueuedDraws(RenderContext* ctx);

// --- Images ---------------------------------------------------------------------------------------

struct ImageRecord;
void decode_image(ImageRecord* image, bool want_mipmaps);
void context_draw_image(RenderContext* ctx, uint32_t texture, float width, float height, float x, float y);

// --- Transparency layers --------------------------------------------------------------------------

// Opens a transparency layer over `rect`, in the pixels of the surface drawn on now (the target's, or the open
// layer's buffer's: an area in a step's coordinates goes through the context's model-view, as quads do).
void contextBeginTransparencyLayerEx(RenderContext* ctx, Rect2 rect, float opacity, Shadow shadow);
// The same over `rect` in the coordinates of the context's model-view.
void contextBeginTransparencyLayerForRect(RenderContext* ctx, Rect2 rect);
void contextEndTransparencyLayerEx(RenderContext* ctx, float depth);
void setBlurUniforms(bool horizontal, float size, float variance);
// Draws the shadow of a `width` x `height` layer with corner radius `radius` (layer units) whose
// matrix is `matrix` (layer coordinates to pixels of the target's top level), with `shadow` in
// target pixels, at `depth` (0..1), into the context's current framebuffer. With `opaque_caster` the layer, drawn
// next, covers its own inside: the shadow is not computed there.
void contextDrawBoxShadow(RenderContext* ctx, const Mat23& matrix, float width, float height, float radius,
                          Shadow shadow, float depth, bool opaque_caster = false);

// The matrix of the unit square onto a pixel rectangle of a target, in clip space.
Mat23 quad_matrix(float target_width, float target_height, float x, float y, float width, float height);

}  // namespace fm
