#pragma once
// Photo-like pictures for benchmarks: smooth light with fine noise (the PNG of a 1125 x 2436 one takes about 1.5 MB,
// as a phone's photos do, where a ramp takes a few kilobytes).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Png.h"

namespace fm::bench {

// The PNG of a photo-like picture, `seed` making it distinct.
inline std::vector<uint8_t> photoLikePNG(int width, int height, uint32_t seed) {
    Bitmap picture = Bitmap::makeUninitialised(width, height);
    std::vector<int> column(size_t(width) * 3), row(size_t(height) * 3);
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
            column[size_t(x) * 3 + c] = int(60 * std::sin(x / (97.0 + 13 * c) + seed * 0.7 + c));
    for (int y = 0; y < height; ++y)
        for (int c = 0; c < 3; ++c)
            row[size_t(y) * 3 + c] = int(50 * std::cos(y / (131.0 + 17 * c) + seed * 1.3 + 2 * c));
    uint32_t noise = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        uint8_t* p = picture.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            for (int c = 0; c < 3; ++c) {
                const int v = 128 + column[size_t(x) * 3 + c] + row[size_t(y) * 3 + c] +
                              int((noise >> (8 * c)) & (c == 0 || (c == 1 && noise >> 31)));
                p[c] = uint8_t(std::clamp(v, 0, 255));
            }
            p[3] = 255;
        }
    }
    auto png = encodePNG(picture);
    if (!png) std::abort();
    return std::move(*png);
}

}  // namespace fm::bench
