#pragma once
// Levels of pictures made one at a time, at the test's pace: while a test holds all of the picture cache's memory,
// every level to make waits for it (picture_cache::Reservation), so the order in which views' requests are answered is
// the test's to decide.
#include <memory>

#include "model/FMImage.h"
#include "platform/graphics/PictureCache.h"

namespace fm::testing {

struct HeldLevels {
    std::unique_ptr<picture_cache::Reservation> memory = std::make_unique<picture_cache::Reservation>(
        picture_cache::bound());
    CGImageRef made;  // the level another view asked for, once made

    // Another view (of `rank`) asks for `level` of `image` first; as it comes the memory is held again, so that the
    // next level waits until `letOneThrough`.
    void askFirst(FMImage& image, int level, PictureRequestPlace::Rank rank) {
        PictureRequestPlace place;
        place.rank = rank;
        image.mipmapImageAtLevel(
            level,
            [this](const CGImageRef& picture) {
                made = picture;
                memory = std::make_unique<picture_cache::Reservation>(picture_cache::bound());
            },
            place);
    }
    // Lets the next level waiting be made.
    void letOneThrough() { memory.reset(); }
};

}  // namespace fm::testing
