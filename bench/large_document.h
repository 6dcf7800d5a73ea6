#pragma once
// The large document of the document benchmarks: 50 screens, 10,000 layers and seven 1000 x 1000 pictures of noise
// (about 3 MB of PNG each) spread over the screens, the entry screen holding the first: about 26 MB on disk.
#include <random>

#include "../tests/support/prototype_fixtures.h"
#include "model/FMImage.h"

namespace fm::bench {

inline constexpr int kPictures = 7;
inline constexpr int kPictureSide = 1000;

// An opaque picture of random colours.
inline Bitmap noisePicture(std::mt19937& random) {
    Bitmap bitmap = Bitmap::make(kPictureSide, kPictureSide);
    for (int y = 0; y < kPictureSide; ++y)
        for (int x = 0; x < kPictureSide; ++x) {
            const uint32_t r = random();
            uint8_t* p = bitmap.pixel(x, y);
            p[0] = uint8_t(r), p[1] = uint8_t(r >> 8), p[2] = uint8_t(r >> 16), p[3] = 255;
        }
    return bitmap;
}

inline FMPrototypePtr makeLargeDocumentWithPictures() {
    auto prototype = testing::makeLargePrototype(50, 10000);
    std::mt19937 random(2024);
    for (int i = 0; i < kPictures; ++i) {
        auto image = FMImage::imageWithCGImage(makeImage(noisePicture(random)), 1);
        auto layer = FMLayer::layerWithImage(image);
        layer->setSize({300, 300});
        prototype->screens()[size_t(i * 7)]->addSublayer(layer);
    }
    return prototype;
}

}  // namespace fm::bench
