/*
 * Checks largest_opaque_rectangle on small generated pixel buffers. The result is a rectangle in
 * fractions of the image width and height. Fixed masks cover a transparent column, a fully
 * transparent image, a null 0 x 0 buffer and a tie between equal areas. Random masks are then
 * checked against a brute-force search for the largest all-opaque rectangle.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "util/OpaqueRect.h"

namespace fm {
namespace {

std::vector<uint8_t> Image(int w, int h, const std::vector<bool>& opaque) {
    // Builds 4 bytes per pixel, all zero. Each pixel's fourth byte is set to 255 when its mask
    // entry is true and to 254 otherwise, so only 255 is treated as opaque here.
    std::vector<uint8_t> px(size_t(w * h * 4), 0);
    for (int i = 0; i < w * h; ++i) {
        px[size_t(i * 4)] = 10;
        px[size_t(i * 4 + 3)] = opaque[size_t(i)] ? 255 : 254;
    }
    return px;
}

TEST(LargestOpaqueRectangle, OpaqueExceptFirstColumn) {
    std::vector<bool> mask(16, true);
    for (int y = 0; y < 4; ++y) mask[size_t(y * 4)] = false;
    auto px = Image(4, 4, mask);
    // The 3 x 4 opaque block starts at column 1 of 4, which gives x 0.25, width 0.75 and the full
    // height 1.
    Rect2 r = largest_opaque_rectangle(px.data(), 4, 4);
    EXPECT_FLOAT_EQ(r.origin.x, 0.25f);
    EXPECT_FLOAT_EQ(r.origin.y, 0);
    EXPECT_FLOAT_EQ(r.size.width, 0.75f);
    EXPECT_FLOAT_EQ(r.size.height, 1);
}

TEST(LargestOpaqueRectangle, NothingOpaqueGivesZero) {
    auto px = Image(3, 2, std::vector<bool>(6, false));
    Rect2 r = largest_opaque_rectangle(px.data(), 3, 2);
    EXPECT_EQ(r.size.width, 0);
    EXPECT_EQ(r.origin.x, 0);
    // A null buffer with no pixels must still return an empty rectangle.
    EXPECT_EQ(largest_opaque_rectangle(nullptr, 0, 0).size.width, 0);
}

TEST(LargestOpaqueRectangle, FirstOfEqualAreasWins) {
    // Two separate 2x1 opaque runs on row 0 and row 2: the top one is found first.
    std::vector<bool> mask = {true,  true,  false,  //
                              false, false, false,  //
                              false, true,  true};
    auto px = Image(3, 3, mask);
    // Both runs cover 2 pixels. The tie goes to the run found first, at the top left.
    Rect2 r = largest_opaque_rectangle(px.data(), 3, 3);
    EXPECT_FLOAT_EQ(r.origin.y, 0);
    EXPECT_FLOAT_EQ(r.origin.x, 0);
}

TEST(LargestOpaqueRectangle, MatchesBruteForceOnRandomMasks) {
    std::mt19937 rng(11);
    for (int iteration = 0; iteration < 400; ++iteration) {
        const int w = 1 + int(rng() % 12), h = 1 + int(rng() % 12);
        // The density ranges from 0.5 to 0.99, so most masks contain sizeable opaque blocks.
        const double density = 0.5 + 0.5 * double(rng() % 100) / 100.0;
        std::bernoulli_distribution opaque(density);
        std::vector<bool> mask(size_t(w * h));
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = opaque(rng);
        // Brute force: the largest all-opaque rectangle area.
        int best = 0;
        for (int y0 = 0; y0 < h; ++y0)
            for (int x0 = 0; x0 < w; ++x0)
                for (int y1 = y0; y1 < h; ++y1)
                    for (int x1 = x0; x1 < w; ++x1) {
                        bool all = true;
                        for (int y = y0; y <= y1 && all; ++y)
                            for (int x = x0; x <= x1 && all; ++x) all = mask[size_t(y * w + x)];
                        // Tries every pair of corners and keeps only the area, because ties may
                        // legitimately be resolved at different places.
                        if (all) best = std::max(best, (x1 - x0 + 1) * (y1 - y0 + 1));
                    }
        auto px = Image(w, h, mask);
        Rect2 r = largest_opaque_rectangle(px.data(), w, h);
        // Rounding the fractions back to whole pixels turns, for example, 0.25 of 4 into 1.
        const int rx = int(std::lround(r.origin.x * w)), ry = int(std::lround(r.origin.y * h));
        const int rw = int(std::lround(r.size.width * w)), rh = int(std::lround(r.size.height * h));
        ASSERT_EQ(rw * rh, best) << "iteration " << iteration;
        // Checks that every pixel inside the returned rectangle is opaque, not just that the area
        // matches.
        for (int y = ry; y < ry + rh; ++y)
            for (int x = rx; x < rx + rw; ++x) ASSERT_TRUE(mask[size_t(y * w + x)]) << "iteration " << iteration;
    }
}

}  // namespace
}  // namespace fm
