#pragma once
// The cairo route's frame, shared by the files that prepare and draw it (RenderSoftware*.cpp; the map is
// src/engine/README.md): the records a frame is made of and what each file offers the others. Not for use outside
// the renderer: drawHierarchySoftware and drawHierarchyThroughSoftware (RenderDraw.h) are the route's doors.
#include <cairo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/GLMatrix.h"
#include "engine/RenderDraw.h"
#include "engine/RoundedRectPaint.h"
#include "engine/StepList.h"
#include "platform/graphics/Bitmap.h"
#include "platform/text/TextLayout.h"

namespace fm {

struct Layer;
struct RuntimeDocument;

namespace software {

// A text layer's lines with the cairo face of each run, in line and run order.
struct TextItem {
    std::shared_ptr<const TextLayout> layout;
    size_t text_hash = 0;  // of the text laid out (textHash)
    std::vector<cairo_font_face_t*> faces;
    std::vector<bool> outlined;   // for each run: its glyphs are filled as outlines (a face whose glyphs reach far)
    double reach = 0;             // how far at most a glyph's ink lies from its origin, in the layer's units
    bool beyondItsMasks = false;  // it runs on past its box inside a clip mask
};

// A cairo surface that owns its pixels (and keeps what they came from alive).
struct Surface {
    cairo_surface_t* surface = nullptr;
    Surface() = default;
    explicit Surface(cairo_surface_t* s) : surface(s) {}
    Surface(Surface&& o) noexcept : surface(o.surface) { o.surface = nullptr; }
    Surface& operator=(Surface&& o) noexcept {
        std::swap(surface, o.surface);
        return *this;
    }
    ~Surface() {
        if (surface) cairo_surface_destroy(surface);
    }
};

// The bytes of a surface's pixels.
inline size_t surface_bytes(const Surface& s) {
    return s.surface
               ? size_t(cairo_image_surface_get_stride(s.surface)) * size_t(cairo_image_surface_get_height(s.surface))
               : 0;
}

// A blurred shadow: an A8 mask in target pixels with its top-left corner at (x, y), and its colour.
struct ShadowMask {
    std::shared_ptr<const Surface> mask;
    int x = 0, y = 0;
    uint32_t color = 0;
};

// A picture layer drawn into a surface of its own (fill, picture and border, whole), to be laid on the target with its
// top-left corner at whole pixels: the same pixels however a frame is cut into bands and parts, and drawn once while
// only its place on whole pixels changes.
// What decides a picture layer's raster besides its picture: the matrix's linear part and place within the pixel, the
// layer's size, corner radius and border width, the part of it the raster holds (x, y, width, height on the raster's
// grid; all 0: the whole layer), and its fill and border colours.
struct RasterLook {
    std::array<float, 10> geometry{};
    std::array<int32_t, 4> part{};
    uint32_t background = 0, border = 0;
    bool operator==(const RasterLook&) const = default;
};
struct LayerRaster {
    Surface surface;
    std::weak_ptr<const Bitmap> bitmap;  // held weakly: the raster does not keep the picture's pixels
    RasterLook look;
};
struct PlacedRaster {
    std::shared_ptr<const LayerRaster> raster;
    int x = 0, y = 0;
    double opacity = 1;
    Surface picture;  // without a raster (a layer placed beyond what a float holds): the picture, drawn straight
};

// One step of the frame, with the target rows it may touch.
struct Op {
    const Step* step;
    float top, bottom;  // target pixels
    float left, right;  // the columns it may touch (a clip mask: its children's), target pixels
    int end;            // a push or clip mask: the index of its pop or end of clip; otherwise its own
    int item;           // text: index in texts; picture: index in pictures; push with shadow: index in shadows
};

struct Frame {
    std::vector<Op> ops;
    std::vector<TextItem> texts;
    std::vector<PlacedRaster> pictures;
    std::vector<CGImageRef> bitmaps;  // the pictures' bitmaps, in the same order
    std::vector<ShadowMask> shadows;
};

// A surface a frame needs that no cache holds (a shadow's mask, a picture layer's raster): how it is made (on any
// thread), and what is done with it once made (on the preparing thread: kept in its cache, handed to the frame).
struct SurfaceToMake {
    std::function<Surface()> make;
    std::function<void(Surface)> keep;
};

// The rows [top, bottom) a frame may draw in (full width), and whether an opaque first layer covers them whole.
struct DrawnRows {
    int top = 0, bottom = 0;
    bool opaque = false;
};

// A frame ready to be drawn into a width x height image.
struct Prepared {
    Frame frame;
    Rect2 clip;      // pixels
    Rect2 drawn;     // the clip on whole pixels, within the image
    bool covered;    // an opaque first layer covers `drawn`
    DrawnRows rows;  // the rows of the clip the frame reaches
};

// What is under the frame where it draws nothing: a colour, or what the pixels already hold.
struct Backdrop {
    bool kept = false;
    uint32_t pixel = 0;  // cairo's premultiplied 0xAARRGGBB word
};

// Where and how a frame is drawn: the image, its byte order, what lies under the frame and the text's options.
struct Canvas {
    uint8_t* pixels;
    int width;
    size_t stride;
    PixelOrder order;
    Backdrop backdrop;
    const uint32_t* backdrop_row;  // `width` backdrop pixels (unless kept)
    cairo_font_options_t* options;
};

// The options text is drawn with: grey-scale anti-aliasing, no hinting.
struct TextOptions {
    cairo_font_options_t* options = cairo_font_options_create();
    TextOptions() {
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    }
    ~TextOptions() { cairo_font_options_destroy(options); }
    TextOptions(const TextOptions&) = delete;
    TextOptions& operator=(const TextOptions&) = delete;
};

// --- A layer's fill, picture and border (RenderSoftwareLayers.cpp) ---

void set_colour(cairo_t* cr, uint32_t c, double opacity);
void apply_matrix(cairo_t* cr, const Mat23& m);
double visible_radius(const Layer* l);
// A layer as the layer program draws it inside its rounded rectangle: its fill, its picture over the fill, its
// border over both, the whole scaled by the step's opacity. `direct` is the target's pixels where nothing (a group,
// a clip mask) stands between them and the layer: there a rounded layer on whole device axes is painted straight.
// `swapped`: the target and the picture are R, G, B, A bytes read as cairo's words (red and blue trade places), so
// the layer's colours are drawn with theirs traded too.
void draw_layer(cairo_t* cr, const Layer* l, const Mat23& matrix, double opacity, cairo_surface_t* picture,
                const PixelArea* direct = nullptr, bool swapped = false);

// --- Text (RenderSoftwareText.cpp) ---

// Lays out the text of `step`; false when a run needs what only the glyph atlas draws (colour glyphs).
bool prepare_text(const LayerStep* step, const RuntimeDocument* document, TextItem* item);
// A text layer as the glyph atlas draws it.
void draw_text(cairo_t* cr, const LayerStep* step, const TextItem& item, cairo_font_options_t* options);

// --- Pictures (RenderSoftwarePictures.cpp) ---

// The raster of a picture layer's step: from the picture cache, or added to `to_make` for picture `index` of `frame`
// (of a layer too large for a raster, only of the part within `visible`, the frame's pixels). False when it can be
// drawn neither way (cairo could not make the picture's surface).
bool picture_raster(const LayerStep* step, const CGImageRef& bitmap, const Rect2& visible, size_t index, Frame* frame,
                    std::vector<SurfaceToMake>* to_make, PlacedRaster* placed);
// A picture layer: its raster laid on whole pixels at its opacity (or, without one, the layer drawn straight).
void draw_raster(cairo_t* cr, const LayerStep* step, const PlacedRaster& placed);

// --- Shadows (RenderSoftwareShadows.cpp) ---

// The shadow of an opaque rounded rectangle (a push step's box shadow); its mask comes from the cache, or is added
// to `to_make` for shadow `index` of `frame`.
ShadowMask box_shadow(const PushBufferStep* p, Rect2* bounds, size_t index, Frame* frame,
                      std::vector<SurfaceToMake>* to_make);
// The whole target pixels where a box shadow is never seen (under its own opaque layer, the op after it).
Rect2 shadow_hidden_by_its_layer(const PushBufferStep* p, const Op* next);
// After a frame: the masks and tables no frame used lately go while they pass their budgets.
void shadow_caches_end_frame();

// --- The frame's ops and the cairo steps (RenderSoftwareSteps.cpp) ---

// Builds the frame's ops for the pixels `visible`; false when a step needs what only the GL renderer draws.
bool prepare_frame(const Step* first, const RuntimeDocument* document, const Rect2& visible, void* pictureContext,
                   GetPictureFunction getPicture, Frame* frame);
// The frame's ops that reach rows [top, bottom) and columns [left, right).
void draw_ops(cairo_t* cr, const Frame& frame, float top, float bottom, float left, float right, const Rect2& clip,
              cairo_font_options_t* options, const PixelArea* direct);
// Whether `first` is an opaque plain rectangle whose fill covers all of `area` (target pixels).
bool covers(const Step* first, Rect2 area);

// --- A frame prepared and drawn (RenderSoftware.cpp) ---

// The step list of the tree, and the frame made of it; false when a step needs what only the GL renderer draws.
bool prepare_software(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                      int width, int height, void* pictureContext, GetPictureFunction getPicture, Prepared* p);
// A pixel word, or a vector of them, with its first and third bytes swapped: an R, G, B, A pixel (the engine's
// packed colours) to cairo's word and back.
template <class Words>
Words red_blue_swapped(Words v) {
    return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
}
// Swaps the first and third bytes of every pixel of columns [x0, x1) of rows [y0, y1): R, G, B, A bytes to cairo's
// words and back.
void swap_red_blue(uint8_t* pixels, int x0, int x1, size_t stride, int y0, int y1);
// Draws the part [x0, x1) x [y0, y1) of the frame (the rest of the image is not touched).
void draw_area(const Prepared& p, const Canvas& c, int x0, int y0, int x1, int y1);
// Draws the frame in bands over rows [top, bottom) of `pixels` on the pool's threads.
void draw_bands(const Prepared& p, int top, int bottom, uint8_t* pixels, int width, size_t stride, PixelOrder order,
                Backdrop backdrop);

// --- Frames drawn over the last one (RenderSoftwareRetained.cpp) ---

// Draws the frame over the last one `retained` holds (only where it differs, or whole) and makes `retained` hold it.
void draw_over_last_frame(const Prepared& p, const RuntimeDocument* document, Rect2 clip, uint8_t* pixels, int width,
                          int height, size_t stride, PixelOrder order, uint32_t backdrop, Backdrop under,
                          RetainedFrame* retained);

}  // namespace software
}  // namespace fm
