#pragma once
// Drawing a runtime layer tree: the step list drawn into a render target, and the interactive-area
// highlight over it.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Render.h"
#include "engine/StepList.h"

namespace fm {

struct Bitmap;
struct Font;
struct Layer;
struct Map;
struct RuntimeDocument;
struct Simulation;

// What the caller's texture source answers for a layer with an asset.
struct LayerTexture {
    uint32_t texture;     // GL texture name, 0 = draw without a texture
    int32_t orientation;  // 0..3: a quarter turn each
    float uv_scale[2];    // the part of the texture that holds the picture
};
using GetTextureFunction = LayerTexture (*)(void* context, Layer* layer, float pixel_width, float pixel_height);

// Draws the tree under `root` into `ctx`. `runtime_to_design_map` maps simulated layers to the
// document's design layers (null when `root` is itself a design tree); it only matters for the
// highlight, whose opacity is `highlight_alpha` (0 for none). The caller has made a GL context
// current, set the target's size, bound and cleared the target (colour, and depth to 0), set
// `ctx->fbo` to it, and leaves `modelView` as the mapping from the root's parent coordinates;
// `modelView` is unchanged on return. Nothing is drawn when the renderer is unusable in this
// context (a program failed to link: see renderer_error_log).
// On a software rasteriser (and with `ctx->route` Software) a tree without highlight that
// drawHierarchySoftware can draw is drawn by it into the context's pixels, then uploaded and laid over
// the target where the GL steps would have drawn (see `ctx->route`, `ctx->get_picture`).
void drawHierarchy(RenderContext* ctx, Layer* root, RuntimeDocument* document, const Map* runtime_to_design_map,
                   void* textureContext, GetTextureFunction getTexture, uint8_t highlight_alpha);

// The same for a tree of a simulation (`root` is one of its runtime layers): its document and its runtime-to-design
// map.
void drawHierarchy(RenderContext* ctx, Layer* root, const Simulation* sim, void* textureContext,
                   GetTextureFunction getTexture, uint8_t highlight_alpha);

// The pixels drawHierarchySoftware writes: premultiplied R, G, B, A bytes, or cairo's CAIRO_FORMAT_ARGB32
// (premultiplied native-endian 0xAARRGGBB words, as QImage::Format_ARGB32_Premultiplied).
enum class PixelOrder { RGBA, CairoARGB32 };

// What an image holds of the last frame drawHierarchySoftware drew into it, so that the next frame into the same
// image draws only where it differs: every op of that frame (a layer, a shadow, a group, a clip) by a digest of all
// that decides its pixels, and the pixels it may touch. A frame pairs its ops with those (equal digests, in the same
// order, a group or clip only with its end paired with its partner's end) and draws again only where an op without a
// partner, old or new, may touch: there, everything is drawn anew over the backdrop; elsewhere the pixels already are
// what the frame draws. A group's or clip's digest leaves out where its content reaches (its content's own ops say
// that), so that children moving inside a clip draw again only where they move. Pictures are held weakly: one freed
// since pairs with nothing. A change of image, size, stride, byte order, clip or backdrop draws the frame whole. Held
// by the caller for one image; `retained_frame_forget` when anything else writes the image's pixels.
struct RetainedFrame {
    struct Drawn {
        uint64_t digest;
        int x0, y0, x1, y1;  // the pixels the op may touch (none when x1 <= x0)
        std::weak_ptr<const Bitmap> picture;
        bool has_picture;
        int end;  // a group's or a clip's start: the index of its end; any other op: its own
    };
    bool valid = false;
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    size_t stride = 0;
    PixelOrder order = PixelOrder::RGBA;
    Rect2 clip{};
    uint32_t backdrop = 0;
    std::vector<Drawn> ops;
    // What the last frame drew: the bounds (whole pixels) and number of the pixels it drew again, and whether it was
    // drawn whole.
    Rect2 redrawn_bounds{};
    double redrawn_pixels = 0;
    bool redrawn_whole = false;
};
// Forgets the frame: the next one is drawn whole.
void retained_frame_forget(RetainedFrame* retained);

// The tree drawn with cairo in horizontal bands on all cores, for where OpenGL is a software rasteriser: into
// `pixels` (in `order`, rows top first, `stride` bytes apart, a multiple of 4), first filled with `backdrop` (a
// premultiplied colour packed as the layers' colours are; opaque black unless given), through `modelView` (the
// root's parent coordinates to pixels) and clipped to `clip` (pixels). Pictures come from `getPicture`. Answers
// false and draws nothing when the tree holds what only drawHierarchy draws (videos, pictures without a bitmap,
// colour glyphs, shadows of anything but an opaque layer's rounded rectangle). The step list is made in the frame
// arena of `ctx` (no GL is used). Over a backdrop that GL cleared to the same colour, these are the pixels
// drawHierarchy's cairo route leaves in its target. With `retained` (what `pixels` hold of the last frame drawn with
// it), only what changed since is drawn again; the pixels are the same as the whole frame's.
bool drawHierarchySoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                           uint8_t* pixels, int width, int height, size_t stride, PixelOrder order = PixelOrder::RGBA,
                           void* pictureContext = nullptr, GetPictureFunction getPicture = nullptr,
                           uint32_t backdrop = 0xFF000000u, RetainedFrame* retained = nullptr);

// Whether drawHierarchy takes its cairo route in the current GL context for `ctx` (where the tree allows it and
// no highlight is drawn): the context's route says so, or its GL renderer is a software rasteriser.
bool drawHierarchyTakesCairoRoute(const RenderContext* ctx);

// The cairo route of drawHierarchy: the tree drawn as drawHierarchySoftware draws it, through `ctx->modelView`,
// over what `ctx->fbo` holds: into the rows of its colour texture (a 2D RGBA8 texture of the target's size) read
// back, drawn over and written again, or, for other targets, into the context's pixels (transparent where nothing
// is drawn) uploaded into a texture of its own and laid over the target with premultiplied blending. False, with
// nothing drawn, when the tree holds what only GL draws.
bool drawHierarchyThroughSoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document);
// Frees what the cairo route made for `ctx` (its texture in the current context).
void software_target_destroy(RenderContext* ctx);

// A text layer's string and font in its document; null when its index is past the table.
const char* text_layer_string(const RuntimeDocument* document, const Layer* layer);
const Font* text_layer_font(const RuntimeDocument* document, const Layer* layer);

// The target's arena for a frame's step list and shapes, emptied.
Arena* frame_arena(RenderContext* ctx);

// A digest of everything drawHierarchy reads from the tree under `root` (every layer's record, and so its
// geometry, colours, texts, assets and structure). Equal digests of a tree without video mean the same picture;
// `*has_video` is set when a layer shows a video, whose frames change on their own.
uint64_t hierarchy_fingerprint(const Layer* root, const RuntimeDocument* document, bool* has_video);

void draw_steps(RenderContext* ctx, RuntimeDocument* document, const Step* first_step, void* textureContext,
                GetTextureFunction getTexture);
void draw_layer_step(RenderContext* ctx, RuntimeDocument* document, const LayerStep* step, void* textureContext,
                     GetTextureFunction getTexture, uint32_t depth);

}  // namespace fm
