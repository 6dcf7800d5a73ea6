// Renderer GL state per context, shader programs, render targets, the layer batch and images.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CoreGL.h"
#include "engine/GLMatrix.h"
#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "engine/RuntimeDocument.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// --- Shader texts ---------------------------------------------------------------------------------

const char* const kLayerVertex = R"(#version 100
precision highp float;
attribute vec2 aVertexPosition;
attribute mat3 aMatrix;
attribute vec2 aSize;
attribute vec2 aUVScale;
attribute vec2 aUVRotate;
attribute float aCornerRadius;
attribute float aBorderWidth;
attribute float aDepth;
attribute vec4 aColor;
attribute vec4 aBorderColor;
attribute float aSamplerIndex;
attribute float aOpacity;
varying vec2 vCoord;
varying vec2 vUV;
varying vec2 vHalfSize;
varying float vCornerRadius;
varying float vBorderWidth;
varying vec4 vColor;
varying vec4 vBorderColor;
varying float vSamplerIndex;
varying float vOpacity;
void main() {
    vec3 p = aMatrix * vec3(aVertexPosition, 1.0);
    gl_Position = vec4(p.xy, aDepth, 1.0);
    if (aSamplerIndex < -0.5) {
        vUV = vec2(0.0);
        vCoord = (aVertexPosition * aUVScale - 0.5) * aSize + aUVRotate;
    } else {
        vCoord = (aVertexPosition - 0.5) * aSize;
        vec2 uv = mat2(aUVRotate.x, -aUVRotate.y, aUVRotate.y, aUVRotate.x) * (aVertexPosition - 0.5) + 0.5;
        vUV = (uv * aSize - 1.0) / (aSize - 2.0) * aUVScale;
    }
    vHalfSize = aSize * 0.5;
    vCornerRadius = aCornerRadius;
    vBorderWidth = aBorderWidth;
    vColor = aColor;
    vBorderColor = aBorderColor;
    vSamplerIndex = aSamplerIndex;
    vOpacity = aOpacity;
}
)";

// Middle of the layer fragment shader. It opens sampleImage with an empty `if (index < 0.5)`
// branch so that the generated `else if` sampler lines can chain straight after it, and the tail
// closes the function. Index 0 matches the empty branch and leaves c as transparent zero.
// SAMPLER_COUNT is defined by the header that initRender puts in front of this text.
const char* const kLayerFragmentBody = R"(
precision highp float;
uniform sampler2D uSamplers[SAMPLER_COUNT];
varying vec2 vCoord;
varying vec2 vUV;
varying vec2 vHalfSize;
varying float vCornerRadius;
varying float vBorderWidth;
varying vec4 vColor;
varying vec4 vBorderColor;
varying float vSamplerIndex;
varying float vOpacity;
vec4 sampleImage(float index, vec2 uv) {
    vec4 c = vec4(0.0);
    if (index < 0.5) {
    }
)";

// End of sampleImage, then the layer pixel code. b is the signed distance to the rounded box and
// is negative inside. Index -1 fills only outside the shape. Otherwise the fill, then the picture,
// then the border are composited in premultiplied form. Coverage is 1 for b <= -1.5 and 0 for b >=
// -0.5, so the edge ramps over the last pixel inside the box; b = -1 gives 0.5. The border band
// starts where b + borderWidth passes -1.5.
const char* const kLayerFragmentTail = R"(    return c;
}
void main() {
    vec2 q = abs(vCoord) - vHalfSize + vCornerRadius;
    float b = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - vCornerRadius;
    if (vSamplerIndex < -0.5) {
        if (b <= 0.0) discard;
        gl_FragColor = vColor;
        return;
    }
    vec4 color = vColor;
    if (vSamplerIndex > 0.5) {
        vec4 image = sampleImage(vSamplerIndex, vUV);
        color = image + color * (1.0 - image.a);
    }
    if (b + vBorderWidth > -1.5) {
        vec4 border = vBorderColor * clamp(b + vBorderWidth + 1.5, 0.0, 1.0);
        color = border + color * (1.0 - border.a);
    }
    gl_FragColor = color * ((1.0 - clamp(b + 1.5, 0.0, 1.0)) * vOpacity);
}
)";

// The layer program for quads that are only a fill: no picture, no visible border, no outside fill. Same
// result for those as the full program, with fewer inputs to interpolate and no branches.
const char* const kLayerPlainVertex = R"(#version 100
precision highp float;
attribute vec2 aVertexPosition;
attribute mat3 aMatrix;
attribute vec2 aSize;
attribute float aCornerRadius;
attribute float aDepth;
attribute vec4 aColor;
attribute float aOpacity;
varying vec2 vCoord;
varying vec3 vShape;
varying vec4 vColor;
void main() {
    vec3 p = aMatrix * vec3(aVertexPosition, 1.0);
    gl_Position = vec4(p.xy, aDepth, 1.0);
    vCoord = (aVertexPosition - 0.5) * aSize;
    vShape = vec3(aSize * 0.5, aCornerRadius);
    vColor = aColor * aOpacity;
}
)";

// Same rounded-box distance and edge ramp as the full program. vShape packs the half size into xy
// and the corner radius into z, and opacity is already folded into vColor by the vertex stage.
const char* const kLayerPlainFragment = R"(#version 100
precision highp float;
varying vec2 vCoord;
varying vec3 vShape;
varying vec4 vColor;
void main() {
    vec2 q = abs(vCoord) - vShape.xy + vShape.z;
    float b = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - vShape.z;
    gl_FragColor = vColor * (1.0 - clamp(b + 1.5, 0.0, 1.0));
}
)";

// The unit square placed by uProjectionMatrix, with a texture window; shared by the texturedQuad,
// blur and color programs (the blur and color programs leave depth and uv_window alone).
const char* const kQuadVertex = R"(#version 100
precision highp float;
attribute vec2 aVertexPosition;
attribute float depth;
uniform mat3 uProjectionMatrix;
uniform vec4 uv_window;
varying vec2 vUV;
void main() {
    vec3 p = uProjectionMatrix * vec3(aVertexPosition, 1.0);
    gl_Position = vec4(p.xy, depth, 1.0);
    vUV = mix(uv_window.xy, uv_window.zw, aVertexPosition);
}
)";

// Samples the bound texture at the windowed uv and multiplies it by the tint. context_draw_image
// passes white, which leaves the texel unchanged.
const char* const kTexturedQuadFragment = R"(#version 100
precision highp float;
uniform sampler2D uSampler;
uniform vec4 tint;
varying vec2 vUV;
void main() {
    gl_FragColor = texture2D(uSampler, vUV) * tint;
}
)";

// Alpha-only blur with four symmetric pairs of taps, eight reads in all, and no centre tap; each
// weight component scales one offset pair. The summed alpha is written to all four channels.
const char* const kBlur8Fragment = R"(#version 100
precision highp float;
uniform sampler2D tex;
uniform vec4 weight;
uniform vec2 offset0;
uniform vec2 offset1;
uniform vec2 offset2;
uniform vec2 offset3;
varying vec2 vUV;
void main() {
    float a = weight.x * (texture2D(tex, vUV - offset0).a + texture2D(tex, vUV + offset0).a)
            + weight.y * (texture2D(tex, vUV - offset1).a + texture2D(tex, vUV + offset1).a)
            + weight.z * (texture2D(tex, vUV - offset2).a + texture2D(tex, vUV + offset2).a)
            + weight.w * (texture2D(tex, vUV - offset3).a + texture2D(tex, vUV + offset3).a);
    gl_FragColor = vec4(a);
}
)";

// Five-tap alpha blur: the centre tap uses weight.x and two symmetric pairs use weight.y and
// weight.z. It has no offset0 or offset3 uniforms, so those lookups in initRender return -1.
const char* const kBlur5Fragment = R"(#version 100
precision highp float;
uniform sampler2D tex;
uniform vec3 weight;
uniform vec2 offset1;
uniform vec2 offset2;
varying vec2 vUV;
void main() {
    float a = weight.x * texture2D(tex, vUV).a
            + weight.y * (texture2D(tex, vUV - offset1).a + texture2D(tex, vUV + offset1).a)
            + weight.z * (texture2D(tex, vUV - offset2).a + texture2D(tex, vUV + offset2).a);
    gl_FragColor = vec4(a);
}
)";

// Flat fill with one uniform color.
const char* const kColorFragment = R"(#version 100
precision highp float;
uniform vec4 uColor;
void main() {
    gl_FragColor = uColor;
}
)";

// Blurred rounded-rectangle shadow. It first discards pixels inside the hole box. It then
// integrates Gaussian-weighted rows over at most ±3 sigma, clipped to the rectangle's vertical
// extent, using six midpoint samples. Each row's horizontal coverage comes in closed form from
// erf_approx. vUV is measured from the rectangle's corner, so p is relative to its centre. For
// example, sigma 2 gives a window of ±6 and a step of at most 2.
const char* const kBoxShadowFragment = R"(#version 100
precision highp float;
uniform vec2 size;
uniform float radius;
uniform float sigma;
uniform vec4 color;
uniform vec4 hole;  // centre and half size of an area left undrawn
varying vec2 vUV;
float erf_approx(float x) {
    float a = abs(x);
    float d = 1.0 + (0.278393 + (0.230389 + (0.000972 + 0.078108 * a) * a) * a) * a;
    d *= d;
    d *= d;
    return sign(x) * (1.0 - 1.0 / d);
}
// The Gaussian-blurred coverage of one row of the rounded rectangle (y from its centre) at x.
float row(float x, float y, vec2 half_size) {
    float dy = max(abs(y) - (half_size.y - radius), 0.0);
    float half_width = half_size.x - radius + sqrt(max(radius * radius - dy * dy, 0.0));
    float k = 0.70710678 / sigma;
    return 0.5 * (erf_approx((x + half_width) * k) - erf_approx((x - half_width) * k));
}
void main() {
    if (all(lessThan(abs(vUV - hole.xy), hole.zw))) discard;
    vec2 half_size = size * 0.5;
    vec2 p = vUV - half_size;
    float lo = max(-3.0 * sigma, p.y - half_size.y);
    float hi = min(3.0 * sigma, p.y + half_size.y);
    float cover = 0.0;
    if (hi > lo) {
        float step = (hi - lo) / 6.0;
        for (int i = 0; i < 6; ++i) {
            float t = lo + (float(i) + 0.5) * step;
            cover += row(p.x, p.y - t, half_size) * exp(-t * t / (2.0 * sigma * sigma)) * step;
        }
        cover /= 2.5066283 * sigma;
    }
    gl_FragColor = color * clamp(cover, 0.0, 1.0);
}
)";

// Glyph quads: aCoord.xy is the position and aCoord.zw the texture coordinate. Depth comes from
// attribute 1, which drawTextVertices sets as a constant.
const char* const kTextVertex = R"(#version 100
precision highp float;
attribute vec4 aCoord;
attribute float aDepth;
uniform mat3 uProjectionMatrix;
varying vec2 vUV;
void main() {
    vec3 p = uProjectionMatrix * vec3(aCoord.xy, 1.0);
    gl_Position = vec4(p.xy, aDepth, 1.0);
    vUV = aCoord.zw;
}
)";

// With use_red_only set, the texture's red channel is a coverage mask that scales the
// premultiplied color. Otherwise the texel is used as it is (colour glyphs) and only the color's
// alpha scales it.
const char* const kTextFragment = R"(#version 100
precision highp float;
uniform sampler2D uSampler;
uniform vec4 color;
uniform float use_red_only;
varying vec2 vUV;
void main() {
    vec4 t = texture2D(uSampler, vUV);
    gl_FragColor = use_red_only > 0.5 ? color * t.r : t * color.a;
}
)";

// Positions are projected, and the three curve values pass unchanged to the fragment stage. Depth
// is fixed at 0.
const char* const kCurveVertex = R"(#version 100
precision highp float;
attribute vec2 aVertexPosition;
attribute vec3 curve_attrib;
uniform mat3 uProjectionMatrix;
varying vec3 vCurve;
void main() {
    vec3 p = uProjectionMatrix * vec3(aVertexPosition, 1.0);
    gl_Position = vec4(p.xy, 0.0, 1.0);
    vCurve = curve_attrib;
}
)";

// Discards fragments where x³ > y·z and writes transparent black for the rest, so the draw's
// effect comes only from which fragments survive.
const char* const kCurveFragment = R"(#version 100
precision highp float;
varying vec3 vCurve;
void main() {
    if (vCurve.x * vCurve.x * vCurve.x > vCurve.y * vCurve.z) discard;
    gl_FragColor = vec4(0.0);
}
)";

// Attribute locations of the layer program.
enum : int {
    // These locations are bound by name before linking and must match the layer VAO set up in
    // initRender.
    kLocPosition = 0,
    // A mat3 attribute occupies one location per column, so the matrix takes 1, 2 and 3, and the
    // next attribute starts at 4.
    kLocMatrix = 1,  // three locations: 1, 2, 3
    kLocSize = 4,
    kLocUVScale = 5,
    kLocUVRotate = 6,
    kLocCornerRadius = 7,
    kLocBorderWidth = 8,
    kLocDepth = 9,
    kLocColor = 10,
    kLocBorderColor = 11,
    kLocSamplerIndex = 12,
    kLocOpacity = 13,
};

// --- Per-context state ----------------------------------------------------------------------------

struct StateEntry {
    // GL context that owns the state; it is the key for lookups.
    GLContextRef context;
    // Heap state created by render_state and deleted by release_state.
    RenderGLState* state;
};
// Guards g_states and every erase or push on it; the per-thread caches below are read without it.
std::mutex g_states_lock;
std::vector<StateEntry> g_states;
// Bumped on each removal so that every thread's cached pointer is known to be stale.
std::atomic<uint64_t> g_states_generation{1};
// Per-thread cache of the last lookup. It is valid only while t_generation equals
// g_states_generation.
thread_local GLContextRef t_context = nullptr;
thread_local RenderGLState* t_state = nullptr;
thread_local uint64_t t_generation = 0;

// Deletes the GL objects the state owns, skipping names still zero: initRender stops before
// creating buffers and VAOs when linking fails.
void release_state(RenderGLState* s) {
    const GLuint programs[] = {s->programs.layer.prog_id,      s->programs.texturedQuad.prog_id,
                               s->programs.blur_8_tap.prog_id, s->programs.blur_5_tap.prog_id,
                               s->programs.color.prog_id,      s->programs.text.prog_id,
                               s->programs.curve.prog_id,      s->programs.boxShadow.prog_id};
    for (GLuint p : programs)
        if (p) glDeleteProgram(p);
    // Only the first layer_variant_count entries were compiled.
    for (int v = 0; v < s->layer_variant_count; ++v) glDeleteProgram(s->layer_variants[v].prog_id);
    if (s->layer_plain.prog_id) glDeleteProgram(s->layer_plain.prog_id);
    const GLuint buffers[] = {s->squareVertexPositionBuffer, s->matrix_buffer, s->text_bitmap_VBO, s->glyph_vbo};
    for (GLuint b : buffers)
        if (b) glDeleteBuffers(1, &b);
    const GLuint arrays[] = {s->normal_vao, s->layer_program_vao, s->text_vao, s->glyph_vao};
    for (GLuint a : arrays)
        if (a) glDeleteVertexArrays(1, &a);
    if (s->clear_texture) glDeleteTextures(1, &s->clear_texture);
    // The state came from `new` in render_state.
    delete s;
}

// Registered once as the GL context destroy hook. It unlinks the context's state under the lock
// and bumps the generation so that cached pointers on all threads miss. It then frees the GL
// objects outside the lock.
void forget_context(GLContextRef context) {
    RenderGLState* state = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_states_lock);
        for (size_t i = 0; i < g_states.size(); ++i)
            if (g_states[i].context == context) {
                state = g_states[i].state;
                g_states.erase(g_states.begin() + ptrdiff_t(i));
                g_states_generation++;
                break;
            }
    }
    if (state) release_state(state);
    // This thread's cache is cleared directly; other threads notice through the generation.
    t_context = nullptr;
    t_state = nullptr;
}

// The buffer is at least one byte. Returning through c_str() drops the trailing NUL that GL writes
// into the sized buffer.
std::string shader_log(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(size_t(length > 0 ? length : 1), '\0');
    glGetShaderInfoLog(shader, GLsizei(log.size()), nullptr, log.data());
    return log.c_str();
}

// Same sizing and NUL trimming as shader_log, applied to the shader's source text.
std::string shader_source(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    std::string source(size_t(length > 0 ? length : 1), '\0');
    glGetShaderSource(shader, GLsizei(source.size()), nullptr, source.data());
    return source.c_str();
}

// Corners (0,0), (0,1), (1,0), (1,1) in triangle-strip order. The buffer is left bound to
// GL_ARRAY_BUFFER, and initRender relies on that when it sets the position pointer right after.
void set_unit_square(GLuint buffer) {
    static const GLfloat square[] = {0, 0, 0, 1, 1, 0, 1, 1};
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(square), square, GL_STATIC_DRAW);
}

}  // namespace

// Fast path: the same context as last time on this thread, with no state removed since. Otherwise
// the state is found or created under the lock and cached. Programs are built on the first use of
// each context.
RenderGLState& render_state() {
    GLContextRef context = currentGLContext();
    FM_ASSERT(context);
    if (context == t_context && t_generation == g_states_generation.load(std::memory_order_acquire)) return *t_state;
    // The destroy hook is installed once per process, on the first slow-path lookup.
    static std::once_flag hook_once;
    std::call_once(hook_once, [] { addGLContextDestroyHook(forget_context); });
    RenderGLState* state = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_states_lock);
        for (const auto& e : g_states)
            if (e.context == context) state = e.state;
        if (!state) {
            state = new RenderGLState();
            g_states.push_back(StateEntry{context, state});
        }
        // The generation is read under the same lock as the scan. A removal also happens under the
        // lock, so the cached value matches the vector that was searched.
        t_generation = g_states_generation.load(std::memory_order_acquire);
    }
    // t_state must point at this state before initRender, which reads it instead of calling
    // render_state again.
    t_context = context;
    t_state = state;
    // initRender sets initialised even when linking fails, so a failed context is not rebuilt on
    // later calls.
    if (!state->initialised) initRender();
    return *state;
}

// Calling either function can trigger program compilation on first use in the current context.
bool renderer_usable() { return render_state().usable; }
const std::string& renderer_error_log() { return render_state().error_log; }

// Returns the binding recorded in the cache, not one queried from GL, so callers can restore it.
// The cache holds a single texture and does not track which texture unit is active.
uint32_t save_glBindTexture2D(uint32_t texture) {
    GLState& s = render_state().glState;
    const uint32_t previous = s.texture;
    glBindTexture(GL_TEXTURE_2D, texture);
    s.texture = texture;
    return previous;
}

// Keeps the cached framebuffer in step; the flush and text paths skip rebinding when the cache
// already matches.
void save_glBindFramebuffer(uint32_t framebuffer) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    render_state().glState.framebuffer = framebuffer;
}

// The cache keeps the float values, while GL receives them truncated to integers.
void save_glViewport(float x, float y, float width, float height) {
    glViewport(GLint(x), GLint(y), GLsizei(width), GLsizei(height));
    float* v = render_state().glState.viewport;
    v[0] = x;
    v[1] = y;
    v[2] = width;
    v[3] = height;
}

// Compile status is not checked here; failures are reported by checkProgram after linking.
uint32_t makeShader(int count, const char* const* strings, uint32_t kind) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, count, strings, nullptr);
    glCompileShader(shader);
    return shader;
}

// Creates and attaches the shaders and binds attribute locations, but does not link. Bindings only
// take effect at link time, and initRender links all programs later. Both lists end with a null
// entry.
uint32_t compileProgram(const char* vertexSource, const AttributeBinding* attributeBindings,
                        const char* const* fragmentSourceParts) {
    FM_ASSERT(fragmentSourceParts && "fragSrc_null_terminated");
    int parts = 0;
    while (fragmentSourceParts[parts]) ++parts;
    GLuint vertex = makeShader(1, &vertexSource, GL_VERTEX_SHADER);
    GLuint fragment = makeShader(parts, fragmentSourceParts, GL_FRAGMENT_SHADER);
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    for (const AttributeBinding* b = attributeBindings; b && b->name; ++b)
        glBindAttribLocation(program, GLuint(b->location), b->name);
    // The shaders go with the program.
    glDeleteShader(vertex);
    // Deleted shaders stay attached until the program goes, so checkProgram can still fetch their
    // source and logs.
    glDeleteShader(fragment);
    return program;
}

// Returns true when linked. On failure it gathers the program log and, for each attached shader
// that failed to compile (up to four), its source and log. The text goes to stdout and is appended
// to *log when log is non-null.
bool checkProgram(uint32_t program, const char* name, std::string* log) {
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked) return true;
    std::string text = "program failed " + std::string(name) + "\n";
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string programLog(size_t(length > 0 ? length : 1), '\0');
    glGetProgramInfoLog(program, GLsizei(programLog.size()), nullptr, programLog.data());
    text += "program log:\n " + std::string(programLog.c_str()) + "\n";
    GLuint shaders[4] = {};
    GLsizei count = 0;
    glGetAttachedShaders(program, 4, &count, shaders);
    for (GLsizei i = 0; i < count; ++i) {
        GLint compiled = 0;
        glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &compiled);
        if (compiled) continue;
        text += "shader " + std::to_string(i) + " source:\n" + shader_source(shaders[i]) + "\n";
        text += "shader " + std::to_string(i) + " log:\n" + shader_log(shaders[i]) + "\n";
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (log) *log += text;
    return false;
}

// The color's low byte is red and its high byte is alpha. Each channel becomes (c/255)·(a/255), a
// premultiplied value. For example, 0x800000FF gives red 255·128/65025 ≈ 0.502 and alpha ≈ 0.502.
void glUniformPremultiplyColor(int location, uint32_t color) {
    const float r = float(color & 0xFF), g = float((color >> 8) & 0xFF), b = float((color >> 16) & 0xFF);
    const float a = float(color >> 24);
    glUniform4f(location, r * a / 65025.0f, g * a / 65025.0f, b * a / 65025.0f, a / 255.0f);
}

void initRender() {
    // Valid only when called from render_state, which has just set t_state for the current
    // context.
    RenderGLState& s = *t_state;  // render_state() made it current for this context
    // A context's programs are built only once.
    FM_ASSERT(s.programs.layer.prog_id == 0);
    s.initialised = true;
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // When the renderer string names a software rasteriser, the flag is set.
    s.software_rasteriser = renderer && (std::strstr(renderer, "llvmpipe") || std::strstr(renderer, "softpipe"));
    Programs& p = s.programs;

    GLint units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
    // Clamps the driver's unit count to the range 1 to kMaxTextureUnits; a reported 0 becomes 1.
    s.maxFragmentShaderTextureUnits = units > kMaxTextureUnits ? kMaxTextureUnits : (units < 1 ? 1 : units);
    const int n = s.maxFragmentShaderTextureUnits;

    // The layer program's fragment source: header, body, one sampler line per unit (empty beyond
    // `lines`), tail. Besides the program for all units, smaller variants serve batches that use
    // fewer textures: a software rasteriser runs every line of the chain for every fragment.
    auto layer_fragment = [&](int lines, std::string* header, std::vector<std::string>* samplerLines) {
        *header = "#version 100\n#define SAMPLER_COUNT " + std::to_string(lines < 1 ? 1 : lines) + "\n";
        // Always kMaxTextureUnits entries, with empty ones beyond `lines`. The part pointers refer
        // to these strings and to *header, so the caller's vectors must outlive compileProgram and
        // must not grow after the pointers are taken. SAMPLER_COUNT is at least 1 because a GLSL
        // array cannot have zero size.
        samplerLines->assign(kMaxTextureUnits, std::string());
        for (int i = 0; i < lines; ++i)
            (*samplerLines)[size_t(i)] = "    else if (index < " + std::to_string(i + 1) +
                                         ".5) c = texture2D(uSamplers[" + std::to_string(i) + "], uv);\n";
        std::vector<const char*> parts = {header->c_str(), kLayerFragmentBody};
        for (const auto& line : *samplerLines) parts.push_back(line.c_str());
        parts.push_back(kLayerFragmentTail);
        parts.push_back(nullptr);
        return parts;
    };
    std::string header;
    std::vector<std::string> samplerLines;
    // The full program gets one sampler line per available unit.
    std::vector<const char*> layerFragment = layer_fragment(n, &header, &samplerLines);

    const AttributeBinding layerBindings[] = {{"aVertexPosition", kLocPosition},
                                              {"aMatrix", kLocMatrix},
                                              {"aSize", kLocSize},
                                              {"aUVScale", kLocUVScale},
                                              {"aUVRotate", kLocUVRotate},
                                              {"aCornerRadius", kLocCornerRadius},
                                              {"aBorderWidth", kLocBorderWidth},
                                              {"aDepth", kLocDepth},
                                              {"aColor", kLocColor},
                                              {"aBorderColor", kLocBorderColor},
                                              {"aSamplerIndex", kLocSamplerIndex},
                                              {"aOpacity", kLocOpacity},
                                              {nullptr, 0}};
    const AttributeBinding quadBindings[] = {{"aVertexPosition", 0}, {"depth", 1}, {nullptr, 0}};
    const AttributeBinding textBindings[] = {{"aCoord", 0}, {"aDepth", 1}, {nullptr, 0}};
    const AttributeBinding curveBindings[] = {{"aVertexPosition", 0}, {"curve_attrib", 1}, {nullptr, 0}};
    auto fragment = [](const char* source) { return std::vector<const char*>{source, nullptr}; };

    // header and samplerLines stay alive through this call because layerFragment points into them.
    p.layer.prog_id = compileProgram(kLayerVertex, layerBindings, layerFragment.data());
    s.layer_variant_count = 0;
    // Variants are made in ascending order and only below the full unit count; the flush relies on
    // this order to take the smallest that fits. For n = 8 the variants are 0, 1, 2 and 4 lines,
    // so the count is 4.
    for (int lines : {0, 1, 2, 4, 8, 16}) {
        if (lines >= n) break;
        std::string variantHeader;
        std::vector<std::string> variantLines;
        std::vector<const char*> parts = layer_fragment(lines, &variantHeader, &variantLines);
        s.layer_variants[s.layer_variant_count].prog_id = compileProgram(kLayerVertex, layerBindings, parts.data());
        // Records how many textures each variant can sample, for the flush's choice.
        s.layer_variant_units[s.layer_variant_count] = lines;
        s.layer_variant_count++;
    }
    // The plain program uses the full binding list. Names it does not declare are ignored, so its
    // shared attributes land where the layer VAO feeds them.
    s.layer_plain.prog_id = compileProgram(kLayerPlainVertex, layerBindings, fragment(kLayerPlainFragment).data());
    p.texturedQuad.prog_id = compileProgram(kQuadVertex, quadBindings, fragment(kTexturedQuadFragment).data());
    p.blur_8_tap.prog_id = compileProgram(kQuadVertex, quadBindings, fragment(kBlur8Fragment).data());
    p.blur_5_tap.prog_id = compileProgram(kQuadVertex, quadBindings, fragment(kBlur5Fragment).data());
    p.color.prog_id = compileProgram(kQuadVertex, quadBindings, fragment(kColorFragment).data());
    p.text.prog_id = compileProgram(kTextVertex, textBindings, fragment(kTextFragment).data());
    p.curve.prog_id = compileProgram(kCurveVertex, curveBindings, fragment(kCurveFragment).data());
    p.boxShadow.prog_id = compileProgram(kQuadVertex, quadBindings, fragment(kBoxShadowFragment).data());

    // One transparent texel, bound at flush on every unit the batch does not use.
    glGenTextures(1, &s.clear_texture);
    glBindTexture(GL_TEXTURE_2D, s.clear_texture);
    const uint8_t transparent[4] = {0, 0, 0, 0};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, transparent);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);

    // Names used in failure logs; variants and the plain program are checked separately under the
    // name "layer".
    const std::pair<uint32_t, const char*> order[] = {
        {p.layer.prog_id, "layer"},           {p.texturedQuad.prog_id, "texturedQuad"},
        {p.blur_8_tap.prog_id, "blur_8_tap"}, {p.blur_5_tap.prog_id, "blur_5_tap"},
        {p.color.prog_id, "color"},           {p.text.prog_id, "text"},
        {p.curve.prog_id, "curve"},           {p.boxShadow.prog_id, "boxShadow"}};
    // Every program is linked before any status is checked.
    for (auto [program, name] : order) glLinkProgram(program);
    for (int v = 0; v < s.layer_variant_count; ++v) glLinkProgram(s.layer_variants[v].prog_id);
    glLinkProgram(s.layer_plain.prog_id);
    bool linked = true;
    // The `&&` stops checking after the first failure, so only that program's log is gathered.
    for (auto [program, name] : order) linked = linked && checkProgram(program, name, &s.error_log);
    for (int v = 0; v < s.layer_variant_count && linked; ++v)
        linked = checkProgram(s.layer_variants[v].prog_id, "layer", &s.error_log);
    linked = linked && checkProgram(s.layer_plain.prog_id, "layer", &s.error_log);
    // Returns before uniform lookups and VAO creation, so the state's buffers and arrays stay
    // zero.
    if (!linked) {
        // The renderer stays unusable in this context: nothing is drawn with half a set-up.
        std::puts("init error");
        std::fflush(stdout);
        s.error_log += "init error\n";
        s.usable = false;
        return;
    }

    // A name the linker removed gives -1, and glUniform calls on -1 are ignored.
    auto loc = [](uint32_t program, const char* name) { return glGetUniformLocation(program, name); };
    p.layer.uSamplers = loc(p.layer.prog_id, "uSamplers");
    p.texturedQuad.uProjectionMatrix = loc(p.texturedQuad.prog_id, "uProjectionMatrix");
    p.texturedQuad.uv_window = loc(p.texturedQuad.prog_id, "uv_window");
    p.texturedQuad.uSampler = loc(p.texturedQuad.prog_id, "uSampler");
    p.texturedQuad.tint = loc(p.texturedQuad.prog_id, "tint");
    // depth is an attribute set as a constant with glVertexAttrib1f, because normal_vao does not
    // enable location 1.
    p.texturedQuad.depth = glGetAttribLocation(p.texturedQuad.prog_id, "depth");
    // The 5-tap program has no offset0 or offset3, so those are -1. Its weight is a vec3 while the
    // 8-tap weight is a vec4, so callers must use the matching glUniform size.
    for (BlurProgram* blur : {&p.blur_8_tap, &p.blur_5_tap}) {
        blur->uProjectionMatrix = loc(blur->prog_id, "uProjectionMatrix");
        blur->uv_window = loc(blur->prog_id, "uv_window");
        blur->tex = loc(blur->prog_id, "tex");
        blur->weight = loc(blur->prog_id, "weight");
        for (int i = 0; i < 4; ++i) blur->offset[i] = loc(blur->prog_id, ("offset" + std::to_string(i)).c_str());
    }
    p.color.uProjectionMatrix = loc(p.color.prog_id, "uProjectionMatrix");
    p.color.uColor = loc(p.color.prog_id, "uColor");
    p.text.uProjectionMatrix = loc(p.text.prog_id, "uProjectionMatrix");
    p.text.uSampler = loc(p.text.prog_id, "uSampler");
    p.text.color = loc(p.text.prog_id, "color");
    p.text.use_red_only = loc(p.text.prog_id, "use_red_only");
    p.text.aDepth = glGetAttribLocation(p.text.prog_id, "aDepth");
    p.curve.uProjectionMatrix = loc(p.curve.prog_id, "uProjectionMatrix");
    p.boxShadow.uProjectionMatrix = loc(p.boxShadow.prog_id, "uProjectionMatrix");
    p.boxShadow.uv_window = loc(p.boxShadow.prog_id, "uv_window");
    p.boxShadow.depth = glGetAttribLocation(p.boxShadow.prog_id, "depth");
    p.boxShadow.size = loc(p.boxShadow.prog_id, "size");
    p.boxShadow.radius = loc(p.boxShadow.prog_id, "radius");
    p.boxShadow.sigma = loc(p.boxShadow.prog_id, "sigma");
    p.boxShadow.color = loc(p.boxShadow.prog_id, "color");
    p.boxShadow.hole = loc(p.boxShadow.prog_id, "hole");

    // Sampler uniforms are stored in each program object, so setting them to unit 0 once is
    // enough.
    glUseProgram(p.texturedQuad.prog_id);
    glUniform1i(p.texturedQuad.uSampler, 0);
    glUseProgram(p.blur_8_tap.prog_id);
    glUniform1i(p.blur_8_tap.tex, 0);
    glUseProgram(p.blur_5_tap.prog_id);
    glUniform1i(p.blur_5_tap.tex, 0);
    glUseProgram(p.text.prog_id);
    glUniform1i(p.text.uSampler, 0);

    // Text VAO: attribute 0 is a vec4 with a 16-byte stride from text_bitmap_VBO. The VAO records
    // that buffer. aDepth is left disabled so it can be a constant.
    glGenVertexArrays(1, &s.text_vao);
    glGenBuffers(1, &s.text_bitmap_VBO);
    glBindVertexArray(s.text_vao);
    glBindBuffer(GL_ARRAY_BUFFER, s.text_bitmap_VBO);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 16, nullptr);

    // Curve VAO: 20-byte vertices holding a vec2 position at offset 0 and a vec3 curve value at
    // offset 8, matching the curve program's bindings 0 and 1.
    glGenVertexArrays(1, &s.glyph_vao);
    glGenBuffers(1, &s.glyph_vbo);
    glBindVertexArray(s.glyph_vao);
    glBindBuffer(GL_ARRAY_BUFFER, s.glyph_vbo);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 20, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<void*>(8));

    // uSamplers[i] reads unit i, which is where the flush binds the batch's i-th texture.
    std::vector<GLint> samplers(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) samplers[size_t(i)] = i;
    glUseProgram(p.layer.prog_id);
    glUniform1iv(p.layer.uSamplers, n, samplers.data());
    for (int v = 0; v < s.layer_variant_count; ++v) {
        LayerProgram& variant = s.layer_variants[v];
        variant.uSamplers = loc(variant.prog_id, "uSamplers");
        glUseProgram(variant.prog_id);
        // The zero-line variant still declares a one-element array that it never reads, so the
        // linker may drop it and leave -1. max(1, …) matches that one-element size.
        if (variant.uSamplers >= 0)
            glUniform1iv(variant.uSamplers, std::max(1, s.layer_variant_units[v]), samplers.data());
    }

    // Layer VAO: the unit square at location 0 for each vertex, and LayerDrawInfo fields from
    // matrix_buffer with divisor 1, so each record drives one instanced quad.
    glGenVertexArrays(1, &s.layer_program_vao);
    glBindVertexArray(s.layer_program_vao);
    GLuint layerSquare = 0;
    glGenBuffers(1, &s.squareVertexPositionBuffer);
    layerSquare = s.squareVertexPositionBuffer;
    set_unit_square(layerSquare);
    glEnableVertexAttribArray(kLocPosition);
    glVertexAttribPointer(kLocPosition, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glGenBuffers(1, &s.matrix_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, s.matrix_buffer);
    // Each instance reads one whole LayerDrawInfo record.
    const GLsizei stride = sizeof(LayerDrawInfo);
    auto instanced = [&](GLuint location, GLint size, GLenum type, GLboolean normalised, size_t offset) {
        glEnableVertexAttribArray(location);
        glVertexAttribPointer(location, size, type, normalised, stride, reinterpret_cast<void*>(offset));
        glVertexAttribDivisor(location, 1);
    };
    // One vec3 column per location, 12 bytes apart. contextEnqueueLayerDraw stores the matrix
    // column by column to match.
    for (int column = 0; column < 3; ++column)
        instanced(GLuint(kLocMatrix + column), 3, GL_FLOAT, GL_FALSE,
                  offsetof(LayerDrawInfo, matrix) + size_t(column) * 12);
    instanced(kLocSize, 2, GL_FLOAT, GL_FALSE, offsetof(LayerDrawInfo, size));
    instanced(kLocUVScale, 2, GL_FLOAT, GL_FALSE, offsetof(LayerDrawInfo, uv_scale));
    instanced(kLocUVRotate, 2, GL_FLOAT, GL_FALSE, offsetof(LayerDrawInfo, uv_rotate));
    instanced(kLocCornerRadius, 1, GL_FLOAT, GL_FALSE, offsetof(LayerDrawInfo, cornerRadius));
    instanced(kLocBorderWidth, 1, GL_FLOAT, GL_FALSE, offsetof(LayerDrawInfo, borderWidth));
    instanced(kLocDepth, 1, GL_FLOAT, GL_FALSE, offsetof(LayerDrawInfo, depth));
    // Normalised bytes, so 255 becomes 1.0; the colors are already premultiplied when queued.
    instanced(kLocColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, offsetof(LayerDrawInfo, color));
    instanced(kLocBorderColor, 4, GL_UNSIGNED_BYTE, GL_TRUE, offsetof(LayerDrawInfo, borderColor));
    // A signed byte that is not normalised, so -1, 0, 1 … arrive as those floats for the shader's
    // half-step comparisons.
    instanced(kLocSamplerIndex, 1, GL_BYTE, GL_FALSE, offsetof(LayerDrawInfo, samplerIndex));
    instanced(kLocOpacity, 1, GL_UNSIGNED_BYTE, GL_TRUE, offsetof(LayerDrawInfo, opacity));

    // The plain unit square for every other program (same buffer, attribute 0).
    glGenVertexArrays(1, &s.normal_vao);
    // The plain unit-square VAO used by the other programs, restored after each layer flush and
    // text draw.
    glBindVertexArray(s.normal_vao);
    glBindBuffer(GL_ARRAY_BUFFER, s.squareVertexPositionBuffer);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Buffer and program bindings are cleared so that later code starts from a known state.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    s.usable = true;
}

// --- Render targets -------------------------------------------------------------------------------

void context_enable_depth_test(const RenderContext* ctx) {
    // Depth testing follows the context's depth_unused flag.
    if (ctx->depth_unused)
        glDisable(GL_DEPTH_TEST);
    else
        glEnable(GL_DEPTH_TEST);
}

// Only records the size; later draws read it for the viewport and projection.
void contextSetSize(RenderContext* ctx, uint32_t width, uint32_t height) {
    FM_ASSERT(width > 0 && height > 0 && "w > 0 && h > 0");
    ctx->width = width;
    ctx->height = height;
}

// Destroys each pooled offscreen buffer's GL objects, then frees its memory, then the stacks, the
// arena if it was set up, and the software target. It finishes by zeroing the whole context.
void context_destroy(RenderContext* ctx) {
    for (int i = 0; i < sb_count(ctx->framebuffer_stack_sb); ++i) {
        OffscreenBuffer_destroy(ctx->framebuffer_stack_sb[i]);
        std::free(ctx->framebuffer_stack_sb[i]);
    }
    sb_free(ctx->framebuffer_stack_sb);
    sb_free(ctx->transparency_stack_sb);
    if (ctx->frame_arena_ready) arena_deinit(&ctx->frame_arena);
#ifndef __EMSCRIPTEN__  // the web page's build has no cairo route
    software_target_destroy(ctx);
#endif
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
}

// Framebuffers are pooled by position. When next_framebuffer reaches the pool size, one buffer is
// added at the requested size; otherwise the existing one is resized. Either way it is bound and
// the index advances. Example: a pool of 2 with next at 2 creates a third, and next becomes 3.
OffscreenBuffer* context_get_buffer_sized(RenderContext* ctx, uint32_t width, uint32_t height) {
    if (ctx->next_framebuffer == uint32_t(sb_count(ctx->framebuffer_stack_sb))) {
        auto* buffer = static_cast<OffscreenBuffer*>(std::calloc(1, sizeof(OffscreenBuffer)));
        if (!buffer) engine_out_of_memory("offscreen buffer out of memory");
        OffscreenBuffer_init(buffer, width, height);
        sb_push(ctx->framebuffer_stack_sb, buffer);
    }
    OffscreenBuffer* buffer = ctx->framebuffer_stack_sb[ctx->next_framebuffer];
    // A no-op for a buffer just created at this size.
    OffscreenBuffer_resize(buffer, width, height);
    save_glBindFramebuffer(buffer->framebuffer);
    ctx->next_framebuffer++;
    return buffer;
}

// Allocates a linear, edge-clamped RGBA8 color texture and a 24-bit depth / 8-bit stencil
// renderbuffer, and attaches both to a new framebuffer. The framebuffer is left bound and
// recorded, while the previous texture binding is restored.
void OffscreenBuffer_init(OffscreenBuffer* buffer, uint32_t width, uint32_t height) {
    FM_ASSERT(width > 0 && height > 0);
    buffer->width = width;
    buffer->height = height;
    glGenTextures(1, &buffer->texture);
    FM_ASSERT(buffer->texture && "texture");
    const uint32_t previous = save_glBindTexture2D(buffer->texture);
    // A null data pointer allocates storage without contents.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenRenderbuffers(1, &buffer->depth_stencil_renderbuffer);
    FM_ASSERT(buffer->depth_stencil_renderbuffer && "depth_stencil_renderbuffer");
    glBindRenderbuffer(GL_RENDERBUFFER, buffer->depth_stencil_renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, GLsizei(width), GLsizei(height));
    glGenFramebuffers(1, &buffer->framebuffer);
    save_glBindFramebuffer(buffer->framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, buffer->texture, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                              buffer->depth_stencil_renderbuffer);
    save_glBindTexture2D(previous);
}

// Returns early when the size is unchanged. Otherwise it reallocates both storages, whose contents
// become undefined, while keeping the same object names, so the framebuffer's attachments need no
// change.
void OffscreenBuffer_resize(OffscreenBuffer* buffer, uint32_t width, uint32_t height) {
    if (buffer->width == width && buffer->height == height) return;
    FM_ASSERT(width > 0 && height > 0);
    buffer->width = width;
    buffer->height = height;
    const uint32_t previous = save_glBindTexture2D(buffer->texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    save_glBindTexture2D(previous);
    glBindRenderbuffer(GL_RENDERBUFFER, buffer->depth_stencil_renderbuffer);
    // The renderbuffer stays bound; no cache tracks it.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, GLsizei(width), GLsizei(height));
}

// Deletes the buffer's GL objects and clears any cached binding that named them. GL may hand a
// freed name to a new object, and a stale cache entry would make the comparisons in the flush and
// text paths skip a needed bind.
void OffscreenBuffer_destroy(OffscreenBuffer* buffer) {
    if (buffer->texture) glDeleteTextures(1, &buffer->texture);
    if (buffer->framebuffer) glDeleteFramebuffers(1, &buffer->framebuffer);
    if (buffer->depth_stencil_renderbuffer) glDeleteRenderbuffers(1, &buffer->depth_stencil_renderbuffer);
    GLState& s = render_state().glState;
    if (s.texture == buffer->texture) s.texture = 0;
    if (s.framebuffer == buffer->framebuffer) s.framebuffer = 0;
    std::memset(static_cast<void*>(buffer), 0, sizeof(*buffer));
}

// --- Layer batch ----------------------------------------------------------------------------------

namespace {

// Untextured quad area, in squared size units (262144), above which a batch is flushed before it
// takes its first texture.
constexpr float kUntexturedAreaBeforeTexture = 512 * 512;

// Integer premultiply, truncating. For 0x800000FF, red becomes 255·128/255 = 128 and alpha stays
// 128.
inline void premultiply_into(uint8_t out[4], uint32_t color) {
    const uint32_t a = color >> 24;
    out[0] = uint8_t((color & 0xFF) * a / 255);
    out[1] = uint8_t(((color >> 8) & 0xFF) * a / 255);
    out[2] = uint8_t(((color >> 16) & 0xFF) * a / 255);
    out[3] = uint8_t(a);
}

}  // namespace

// Appends one quad to the layer batch. texture < 0 means sampler index -1 (fill outside the
// shape), 0 means no picture, and a positive GL name gets a unit slot in the batch. A slot is
// reused when the same name is queued again.
void contextEnqueueLayerDraw(RenderContext* ctx, uint32_t color, uint32_t borderColor, int64_t texture, uint32_t depth,
                             Size2 size, float cornerRadius, float borderWidth, Vec2 uv_scale, Vec2 uv_rotate,
                             const Mat23& matrix, float opacity) {
    // Flushes a full batch first, so drawInfo always has room for this entry.
    if (ctx->num_queued_layers >= uint32_t(kLayerBatchSize)) contextFlushQueuedDraws(ctx);
    int8_t samplerIndex = 0;
    if (texture < 0) {
        samplerIndex = -1;
    } else if (texture > 0) {
        const uint32_t name = uint32_t(texture);
        uint32_t slot = 0;
        while (slot < ctx->num_used_textures && ctx->textures[slot] != name) ++slot;
        if (slot == ctx->num_used_textures) {
            // Large quads without a texture are drawn before the batch takes its first one, with the
            // program that reads no texture (a software rasteriser would read one for every pixel).
            if ((ctx->num_used_textures == 0 && ctx->untextured_area > kUntexturedAreaBeforeTexture) ||
                ctx->num_used_textures >= uint32_t(render_state().maxFragmentShaderTextureUnits)) {
                // After the flush no textures are in use, so this texture takes slot 0.
                contextFlushQueuedDraws(ctx);
                slot = 0;
            }
            ctx->textures[slot] = name;
            ctx->num_used_textures = slot + 1;
        }
        // Sampler indices start at 1 because 0 means no picture; slot 2 gives index 3, which the
        // shader maps to uSamplers[2].
        samplerIndex = int8_t(slot + 1);
    }
    LayerDrawInfo& info = ctx->drawInfo[ctx->num_queued_layers];
    // Column-major: (a, b, 0), (c, d, 0), (tx, ty, 1), matching the three matrix attribute
    // columns.
    const float m[9] = {matrix.a, matrix.b, 0, matrix.c, matrix.d, 0, matrix.tx, matrix.ty, 1};
    std::memcpy(info.matrix, m, sizeof(m));
    info.size[0] = size.width;
    info.size[1] = size.height;
    info.uv_scale[0] = uv_scale.x;
    info.uv_scale[1] = uv_scale.y;
    info.uv_rotate[0] = uv_rotate.x;
    info.uv_rotate[1] = uv_rotate.y;
    info.cornerRadius = cornerRadius;
    info.borderWidth = borderWidth;
    // Maps depth 0–65535 onto the 0–1 depth range; 32768 gives about 0.5.
    info.depth = float(depth) / 65535.0f;
    premultiply_into(info.color, color);
    premultiply_into(info.borderColor, borderColor);
    // A border with no width gets zero alpha, so it does not force the full program.
    if (borderWidth <= 0) info.borderColor[3] = 0;
    info.samplerIndex = samplerIndex;
    // Any picture, outside fill or visible border needs the full program; otherwise the batch can
    // use the plain one.
    if (samplerIndex != 0 || info.borderColor[3] != 0) ctx->batch_needs_full_program = true;
    // Clamped to 0–1 and rounded to a byte; 0.5 gives lround(127.5) = 128.
    info.opacity = uint8_t(std::lround(std::fmin(std::fmax(opacity, 0.0f), 1.0f) * 255));
    // Plain and outside-fill quads both count towards the area that triggers an early flush.
    if (samplerIndex <= 0) ctx->untextured_area += std::fabs(size.width * size.height);
    ctx->num_queued_layers++;
}

// Returns false with nothing queued. Otherwise it chooses a program, binds every unit, uploads the
// records, draws one four-vertex strip per record, and resets the batch. Blend, depth and viewport
// state come from the caller.
bool contextFlushQueuedDraws(RenderContext* ctx) {
    if (ctx->num_queued_layers == 0) return false;
    RenderGLState& s = render_state();
    GLuint program = s.programs.layer.prog_id;
    // Takes the first, and so smallest, variant with enough units, or keeps the full program.
    // Example: with 3 textures and 16 units, the variants 0, 1, 2, 4 and 8 yield the 4-line
    // variant.
    for (int v = 0; v < s.layer_variant_count; ++v)
        if (uint32_t(s.layer_variant_units[v]) >= ctx->num_used_textures) {
            program = s.layer_variants[v].prog_id;
            break;
        }
    // Overrides the choice whenever nothing in the batch needs pictures, borders or outside fill.
    if (!ctx->batch_needs_full_program) program = s.layer_plain.prog_id;
    glUseProgram(program);
    glBindVertexArray(s.layer_program_vao);
    if (s.glState.framebuffer != ctx->fbo) save_glBindFramebuffer(ctx->fbo);
    // Every unit is bound, the unused ones to the transparent texture. This leaves the last unit
    // active, so unit 0 is restored below.
    for (int unit = 0; unit < s.maxFragmentShaderTextureUnits; ++unit) {
        glActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, uint32_t(unit) < ctx->num_used_textures ? ctx->textures[unit] : s.clear_texture);
    }
    glBindBuffer(GL_ARRAY_BUFFER, s.matrix_buffer);
    // The records are copied again on every flush, sized to the queued count.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(ctx->num_queued_layers * sizeof(LayerDrawInfo)), ctx->drawInfo,
                 GL_STREAM_DRAW);
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, GLsizei(ctx->num_queued_layers));
    // Resets the batch counters, including the area and full-program flag that
    // contextEnqueueLayerDraw tests.
    ctx->num_queued_layers = 0;
    ctx->num_used_textures = 0;
    ctx->untextured_area = 0;
    ctx->batch_needs_full_program = false;
    glBindVertexArray(s.normal_vao);
    glActiveTexture(GL_TEXTURE0);
    // Unit 0 was overwritten by the batch, so it is rebound to the cached texture to keep GL in
    // step with glState.
    glBindTexture(GL_TEXTURE_2D, s.glState.texture);
    return true;
}

// --- Images ---------------------------------------------------------------------------------------

void decode_image(ImageRecord* image, bool want_mipmaps) {
    // Only an uploaded image that needs mipmaps changes: its mip chain is generated, trilinear
    // minification is set, and its state advances. Texture 0 is bound afterwards.
    FM_ASSERT(image && "image");
    FM_ASSERT(image->state != IMAGE_WAITING);
    if (image->state == IMAGE_TEXTURE_UPLOADED && want_mipmaps) {
        save_glBindTexture2D(image->texture);
        glGenerateMipmap(GL_TEXTURE_2D);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        save_glBindTexture2D(0);
        image->state = IMAGE_MIPMAPPED;
    }
}

// Projection, then translation, then scale, so the unit square is scaled first. With width 100 and
// x = 10, vertex x = 1 lands at 110 in target units before projection.
Mat23 quad_matrix(float target_width, float target_height, float x, float y, float width, float height) {
    Mat23 m = mat32_projection(target_width, target_height);
    mat23_translate(&m, x, y);
    mat23_scale_xy(&m, width, height);
    return m;
}

// Flushes the layer batch first so that queued quads end up underneath the image. Premultiplied
// blending is set and depth and scissor are turned off. The matrix combines projection, the
// context's modelView, position and size. Texture 0 is left bound afterwards.
void context_draw_image(RenderContext* ctx, uint32_t texture, float width, float height, float x, float y) {
    contextFlushQueuedDraws(ctx);
    RenderGLState& s = render_state();
    save_glBindFramebuffer(ctx->fbo);
    save_glViewport(0, 0, float(ctx->width), float(ctx->height));
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glUseProgram(s.programs.texturedQuad.prog_id);
    glBindVertexArray(s.normal_vao);
    Mat23 m = mat32_projection(float(ctx->width), float(ctx->height));
    mat23_multiply(&m, &m, &ctx->modelView);
    mat23_translate(&m, x, y);
    mat23_scale_xy(&m, width, height);
    glUniformMat23(s.programs.texturedQuad.uProjectionMatrix, &m);
    glUniform4f(s.programs.texturedQuad.uv_window, 0, 0, 1, 1);
    glUniform4f(s.programs.texturedQuad.tint, 1, 1, 1, 1);
    // Constant depth for attribute 1, which normal_vao leaves disabled.
    glVertexAttrib1f(GLuint(s.programs.texturedQuad.depth), 0);
    glActiveTexture(GL_TEXTURE0);
    save_glBindTexture2D(texture);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    save_glBindTexture2D(0);
}

// Draws count vertices as triangles (three per glyph triangle) into the given framebuffer. For
// colour glyphs only opacity sets the alpha; otherwise the color's alpha times opacity does.
// Example: alpha 200 at opacity 0.5 gives 100. The result is clamped to 0–255.
void drawTextVertices(const TextVertex* vertices, int count, uint32_t texture, bool colourGlyphs, uint32_t color,
                      float opacity, float depth, const Mat23& matrix, uint32_t framebuffer) {
    // An empty run changes no GL state.
    if (count <= 0) return;
    RenderGLState& s = render_state();
    glActiveTexture(GL_TEXTURE0);
    save_glBindTexture2D(texture);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    const TextProgram& p = s.programs.text;
    glUseProgram(p.prog_id);
    glBindVertexArray(s.text_vao);
    glVertexAttrib1f(GLuint(p.aDepth), depth);
    glUniform1f(p.use_red_only, colourGlyphs ? 0.0f : 1.0f);
    const float alpha = float(colourGlyphs ? 255u : color >> 24) * opacity;
    const uint32_t a = uint32_t(std::lround(alpha < 0 ? 0 : alpha > 255 ? 255 : alpha));
    // The alpha byte is replaced by the scaled value before premultiplying, so the RGB channels
    // are scaled by it too.
    glUniformPremultiplyColor(p.color, (color & 0x00FFFFFFu) | (a << 24));
    glUniformMat23(p.uProjectionMatrix, &matrix);
    glBindBuffer(GL_ARRAY_BUFFER, s.text_bitmap_VBO);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(count) * GLsizeiptr(sizeof(TextVertex)), vertices, GL_STREAM_DRAW);
    // Binds only when the cache differs; the blend state and the text texture remain set after the
    // call.
    if (s.glState.framebuffer != framebuffer) save_glBindFramebuffer(framebuffer);
    glDrawArrays(GL_TRIANGLES, 0, count);
    // Restores the plain VAO, as the layer flush does.
    glBindVertexArray(s.normal_vao);
}

}  // namespace fm
