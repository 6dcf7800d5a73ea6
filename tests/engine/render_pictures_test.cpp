// Picture layers on the cairo route that are far larger than what of them shows (a large picture pasted over a small
// screen): drawn from a raster of the part that shows, with the pixels a raster of the whole layer has there, and no
// copy of the whole picture or of the whole layer made while the frame is drawn.
#include <vector>

#include "platform/graphics/PictureCache.h"
#include "render_support.h"

namespace fm {
namespace {

using test::rgba;

// A w x h picture of four flat quadrants.
CGImageRef quadrants(int w, int h) {
    const uint32_t colours[4] = {rgba(220, 0, 0), rgba(0, 200, 0), rgba(0, 0, 200), rgba(250, 250, 0)};
    Bitmap b = Bitmap::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(b.pixel(x, y), &colours[(x >= w / 2) + 2 * (y >= h / 2)], 4);
    return makeImage(std::move(b));
}

// A grey screen of w x h with a picture layer at (x, y), of `width` x `height`.
struct PictureOverAScreen {
    test::Tree t;
    test::TextureSource pictures;
    Layer *root, *picture;
    PictureOverAScreen(float w, float h, float x, float y, float width, float height, CGImageRef bitmap) {
        root = t.rect(nullptr, 0, 0, w, h, rgba(128, 128, 128));
        picture = t.rect(root, x, y, width, height, rgba(255, 255, 255));
        picture->basic.asset_index = t.image_asset();
        pictures.pictures[picture] = std::move(bitmap);
    }
    // The w x h pixels of the screen from (left, top) on, drawn whole.
    std::vector<uint8_t> draw(int left, int top, int w, int h) {
        RenderContext ctx{};
        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
        Mat23 view = kMat23Identity;
        mat23_translate(&view, float(-left), float(-top));
        EXPECT_TRUE(drawHierarchySoftware(&ctx, root, &t.doc, view, rect2(0, 0, float(w), float(h)), pixels.data(), w,
                                          h, size_t(w) * 4, PixelOrder::RGBA, &pictures, &test::TextureSource::picture,
                                          0xFF000000u, nullptr));
        context_destroy(&ctx);
        return pixels;
    }
};

// A layer of 1400 x 1000 pixels seen through a 100 x 60 view (over a million pixels, over 16 times what shows): each
// view of it, inside it, across its edges and its corner, placed on whole pixels or not, has the pixels that part has
// in a frame showing all of it (drawn from a raster of the whole layer), and of its picture only the raster of the part
// last in view is kept.
TEST(CairoPictures, ALayerFarLargerThanWhatShowsIsDrawnFromTheRasterOfThatPart) {
    const CGImageRef bitmap = quadrants(64, 48);
    const struct { float x, y; } places[] = {{40, 30}, {40.5f, 30.25f}};
    const struct { int left, top; } views[] = {{700, 500}, {10, 20}, {1380, 990}, {600, 1010}};
    for (const auto& place : places) {
        SCOPED_TRACE(::testing::Message() << "layer at " << place.x << ", " << place.y);
        PictureOverAScreen s(1500, 1100, place.x, place.y, 1400, 1000, bitmap);
        picture_cache::clear();
        std::vector<std::vector<uint8_t>> seen;
        for (const auto& view : views) seen.push_back(s.draw(view.left, view.top, 100, 60));
        EXPECT_GT(picture_cache::copyBytesOf(bitmap.get()), 0u) << "the part's raster kept";
        EXPECT_LE(picture_cache::copyBytesOf(bitmap.get()), size_t(102 * 62 * 4))
            << "more than the raster of the last part in view (of the whole layer, or one for every part seen)";
        const std::vector<uint8_t> whole = s.draw(0, 0, 1500, 1100);
        EXPECT_GE(picture_cache::copyBytesOf(bitmap.get()), size_t(1400 * 1000 * 4)) << "the whole layer's raster";
        for (size_t i = 0; i < std::size(views); ++i) {
            SCOPED_TRACE(::testing::Message() << "view at " << views[i].left << ", " << views[i].top);
            size_t differing = 0;
            for (int y = 0; y < 60; ++y)
                for (int x = 0; x < 100; ++x)
                    differing += std::memcmp(&seen[i][(size_t(y) * 100 + size_t(x)) * 4],
                                             &whole[(size_t(views[i].top + y) * 1500 + size_t(views[i].left + x)) * 4],
                                             4) != 0;
            EXPECT_EQ(differing, 0u);
        }
    }
}

// A layer too large for a raster of its own (4200 x 4000 pixels) is drawn from a raster of the part in view, never
// from a copy of its picture: each view shows the picture's quadrants where they lie, also after the layer moved.
TEST(CairoPictures, ALayerTooLargeForARasterShowsItsPictureWithoutACopyOfIt) {
    const CGImageRef bitmap = quadrants(420, 400);
    PictureOverAScreen s(5000, 5000, 100, 200, 4200, 4000, bitmap);
    picture_cache::clear();
    for (const float moved : {0.0f, 37.5f}) {
        SCOPED_TRACE(::testing::Message() << "moved by " << moved);
        s.picture->x += moved;
        // 100 x 100 pixels about the picture's centre, where its four quadrants meet.
        const int left = int(100 + moved + 2100) - 50, top = 200 + 2000 - 50;
        const std::vector<uint8_t> pixels = s.draw(left, top, 100, 100);
        auto at = [&](int x, int y) {
            uint32_t c;
            std::memcpy(&c, &pixels[(size_t(y) * 100 + size_t(x)) * 4], 4);
            return c;
        };
        EXPECT_EQ(at(10, 10), rgba(220, 0, 0));
        EXPECT_EQ(at(90, 10), rgba(0, 200, 0));
        EXPECT_EQ(at(10, 90), rgba(0, 0, 200));
        EXPECT_EQ(at(90, 90), rgba(250, 250, 0));
        EXPECT_LT(picture_cache::copyBytesOf(bitmap.get()), size_t(420 * 400 * 4))
            << "a copy of the picture, or of the whole layer, was made";
    }
}

}  // namespace
}  // namespace fm
