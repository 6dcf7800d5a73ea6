// Pictures on the cairo route: each picture layer drawn into a raster of its own (its fill, picture and border)
// straight from its picture's pixels, laid on the frame on whole pixels and kept in the picture cache across frames
// while the layer moves by whole pixels or not at all. A layer too large for a raster has one of the part that shows
// (never a copy of its whole picture made while a frame is drawn).
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/RenderSoftware.h"
#include "engine/RenderSoftwareFrame.h"
#include "engine/RuntimeDocument.h"
#include "platform/foundation/Digest.h"
#include "platform/graphics/PictureCache.h"

namespace fm {

namespace software {

namespace {

// Picture layers' rasters are entries of the picture cache (one budget with the pictures they are made from), found
// under their picture's bitmap by a hash of the layer's look, its matrix's linear part and its place within the pixel,
// and taken only for the very look they were made for: a picture moving by whole pixels, or not at all, is not drawn
// again (its picture scaled and clipped), only laid on the target. An entry whose picture was freed is taken for none
// (another may have its address).
picture_cache::Key rasterKey(const Bitmap* bitmap, const RasterLook& look) {
    // The part a raster holds is left out: the raster of another part of the same look takes its place (a large layer
    // moving by whole pixels keeps one raster, not one for each place it passed).
    Digest h;
    for (float v : look.geometry) h.add(v);
    h.add(uint64_t(look.background)).add(uint64_t(look.border));
    return {uint64_t(reinterpret_cast<uintptr_t>(bitmap)), picture_cache::Kind::Raster, h.value32()};
}

}  // namespace

// The raster of a picture layer's step: from the cache, or added to `to_make` for picture `index` of `frame`. A layer
// whose raster would pass 16 million pixels, or be a million pixels or more and over 16 times the part of it within
// `visible` (the frame's pixels), has one of that part only: the same pixels as that part of its whole raster, made
// again only when that part changes.
bool picture_raster(const LayerStep* step, const CGImageRef& bitmap, const Rect2& visible, size_t index, Frame* frame,
                    std::vector<SurfaceToMake>* to_make, PlacedRaster* result) {
    const Layer* l = step->layer;
    const Mat23& m = step->matrix;
    // The matrix on whole pixels, and what is left of it: the raster's own.
    const float x = std::floor(m.tx), y = std::floor(m.ty);
    const Mat23 local{m.a, m.b, m.c, m.d, m.tx - x, m.ty - y};
    const Rect2 box = rectOuterIntegral(rectApplyTransform(rect2(0, 0, l->width, l->height), local));
    float ox = box.origin.x - 1, oy = box.origin.y - 1, w = box.size.width + 2, h = box.size.height + 2;
    PlacedRaster& placed = *result;
    placed = PlacedRaster{nullptr, 0, 0, std::clamp(double(step->opacity), 0.0, 1.0), Surface{}};
    if (!(w > 0 && h > 0) || !(std::fabs(x) < 1e8f) || !(std::fabs(y) < 1e8f)) {
        const auto picture = picture_cache::cairoSurfaceOf(bitmap);
        if (!picture) return false;
        placed.picture = Surface{cairo_surface_reference(picture->surface)};
        return true;
    }
    // A raster too large to make whole, or one that would be many times what of it shows (a large picture over a
    // small screen), holds only that part: the frame never waits for pixels it does not show.
    std::array<int32_t, 4> part{};
    const Rect2 shows = rectOuterIntegral(
        rectIntersection(rect2(ox, oy, w, h),
                         rect2(visible.origin.x - x, visible.origin.y - y, visible.size.width, visible.size.height)));
    const float showing = shows.size.width > 0 && shows.size.height > 0 ? shows.size.width * shows.size.height : 0;
    if (w * h > 16e6f || (w * h >= 1e6f && w * h > 16 * showing)) {
        if (showing == 0) {
            placed.raster = std::make_shared<LayerRaster>();  // nothing of it shows
            return true;
        }
        ox = shows.origin.x;
        oy = shows.origin.y;
        w = shows.size.width;
        h = shows.size.height;
        part = {int32_t(ox), int32_t(oy), int32_t(w), int32_t(h)};
    }
    placed.x = int(x + ox);
    placed.y = int(y + oy);
    const RasterLook look{{local.a, local.b, local.c, local.d, local.tx, local.ty, l->width, l->height,
                           l->basic.corner_radius, l->basic.border_width},
                          part,
                          l->background_color,
                          l->basic.border_color};
    const picture_cache::Key key = rasterKey(bitmap.get(), look);
    placed.raster = picture_cache::findAs<LayerRaster>(key);
    if (placed.raster && placed.raster->look == look && placed.raster->bitmap.lock() == bitmap) return true;
    placed.raster = nullptr;
    // Drawn from the picture's own pixels, held until the raster is made (or the frame is given up): no copy of them
    // in cairo's order is made, which for a large picture drawn small (the nearest level at hand, while the level
    // for the size is made) would be many times the raster. R, G, B, A bytes read as cairo's words are its B, G, R, A:
    // the raster is drawn with red and blue traded (the layer's colours too), then traded back; cairo treats every
    // channel alike, so these are the pixels the picture's copy in cairo's order gives. A picture whose rows cairo
    // cannot take as they are is drawn from that copy.
    auto picture = std::make_shared<const Surface>(cairo_image_surface_create_for_data(
        const_cast<uint8_t*>(bitmap->data.data()), CAIRO_FORMAT_ARGB32, bitmap->width, bitmap->height,
        int(std::min(bitmap->bytesPerRow, size_t(INT32_MAX)))));
    bool swapped = true;
    if (cairo_surface_status(picture->surface) != CAIRO_STATUS_SUCCESS) {
        const auto copy = picture_cache::cairoSurfaceOf(bitmap);
        if (!copy) return false;
        picture = std::make_shared<const Surface>(cairo_surface_reference(copy->surface));
        swapped = false;
    }
    auto make = [l, local, ox, oy, w, h, bitmap, picture, swapped] {
        Surface made{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h))};
        if (cairo_surface_status(made.surface) != CAIRO_STATUS_SUCCESS) return made;
        cairo_t* cr = cairo_create(made.surface);
        cairo_translate(cr, -ox, -oy);
        draw_layer(cr, l, local, 1, picture->surface, nullptr, swapped);
        cairo_destroy(cr);
        cairo_surface_flush(made.surface);
        if (swapped)
            swap_red_blue(cairo_image_surface_get_data(made.surface), 0, int(w),
                          size_t(cairo_image_surface_get_stride(made.surface)), 0, int(h));
        cairo_surface_mark_dirty(made.surface);
        return made;
    };
    auto keep = [frame, index, key, look, weak = std::weak_ptr<const Bitmap>(bitmap)](Surface made) {
        const size_t bytes = surface_bytes(made);
        auto raster = std::make_shared<LayerRaster>();
        raster->surface = std::move(made);
        raster->bitmap = weak;
        raster->look = look;
        // An entry of another look (or of a picture gone) under the same key makes room for this one.
        auto kept = picture_cache::insertAs<LayerRaster>(key, raster, bytes);
        if (kept != raster) {
            picture_cache::forget(key);
            kept = picture_cache::insertAs<LayerRaster>(key, raster, bytes);
        }
        frame->pictures[index].raster = std::move(kept);
    };
    to_make->push_back(SurfaceToMake{make, keep});
    return true;
}

// A picture layer: its raster laid on whole pixels at its opacity (or, without one, the layer drawn straight).
void draw_raster(cairo_t* cr, const LayerStep* step, const PlacedRaster& placed) {
    if (!placed.raster) {
        draw_layer(cr, step->layer, step->matrix, step->opacity, placed.picture.surface);
        return;
    }
    if (!placed.raster->surface.surface) return;
    cairo_set_source_surface(cr, placed.raster->surface.surface, placed.x, placed.y);
    if (placed.opacity < 1)
        cairo_paint_with_alpha(cr, placed.opacity);
    else
        cairo_paint(cr);
}

}  // namespace software

cairo_surface_t* cairo_picture_surface(const Bitmap& b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.width, b.height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_surface_flush(s);
    bitmapToCairoARGB32(b, cairo_image_surface_get_data(s), size_t(cairo_image_surface_get_stride(s)));
    cairo_surface_mark_dirty(s);
    return s;
}

}  // namespace fm
