// The process's store of decoded pictures: what goes first when room is needed, what never goes while in use, and
// the memory decodes reserve before their pictures are entries.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/graphics/PictureCache.h"

namespace fm {
namespace {

using namespace picture_cache;

struct Bound {
    explicit Bound(size_t bytes) {
        clear();
        setBound(bytes);
    }
    ~Bound() {
        clear();
        setBound(kDefaultBound);
    }
};

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

Key keyOf(uint64_t owner, uint32_t level = 0) { return {owner, Kind::Pixels, level}; }

// Polls until the condition holds (a minute at most).
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(PictureCache, TheLeastRecentlyUsedGoFirstAndWhatIsInUseStays) {
    Bound bound(100);
    const uint64_t owner = newOwner();
    insertAs<int>(keyOf(owner, 0), value(0), 40);
    insertAs<int>(keyOf(owner, 1), value(1), 40);
    EXPECT_TRUE(findAs<int>(keyOf(owner, 0)));  // level 1 is now the least recently used
    insertAs<int>(keyOf(owner, 2), value(2), 40);
    EXPECT_FALSE(find(keyOf(owner, 1)));
    ASSERT_TRUE(find(keyOf(owner, 0)));
    EXPECT_EQ(entryBytes(), 80u);

    // Level 2 is held elsewhere (shown, drawn): room for level 3 is made without it, then past the bound.
    const auto held = findAs<int>(keyOf(owner, 2));
    findAs<int>(keyOf(owner, 0));
    insertAs<int>(keyOf(owner, 3), value(3), 40);
    EXPECT_FALSE(find(keyOf(owner, 0)));
    EXPECT_EQ(*findAs<int>(keyOf(owner, 2)), 2);
    const auto heldToo = findAs<int>(keyOf(owner, 3));
    insertAs<int>(keyOf(owner, 4), value(4), 40);
    EXPECT_EQ(entryBytes(), 120u) << "what is in use stays, past the bound";
    EXPECT_TRUE(find(keyOf(owner, 4)));

    // A key already held answers its entry; an owner's entries go together.
    EXPECT_EQ(*insertAs<int>(keyOf(owner, 4), value(40), 40), 4);
    const uint64_t other = newOwner();
    insertAs<int>(keyOf(other), value(7), 1);
    forget(owner);
    EXPECT_EQ(entryCount(), 1u);
    EXPECT_EQ(*findAs<int>(keyOf(other)), 7);
    EXPECT_EQ(*held, 2) << "a holder keeps its entry once it is put out";
}

TEST(PictureCache, ReservationsMakeRoomThenWaitInTurnButNeverForTheirOwnThread) {
    Bound bound(100);
    const uint64_t owner = newOwner();
    insertAs<int>(keyOf(owner), value(1), 60);
    {
        Reservation decoding(60);
        EXPECT_FALSE(find(keyOf(owner))) << "an entry not in use makes room for a decode";
        EXPECT_EQ(reservedBytes(), 60u);
        {
            Reservation within(90);  // a decode within a decode of the same thread
            EXPECT_EQ(reservedBytes(), 150u);
        }
        // Another thread's decode that does not fit waits for this one.
        auto other = std::async(std::launch::async, [] { Reservation more(50); });
        ASSERT_TRUE(eventually([] { return waiting() == 1; }));
        EXPECT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        decoding.shrinkTo(50);  // part of it became an entry: now it fits
        other.get();
        EXPECT_EQ(waiting(), 0u);
    }
    EXPECT_EQ(reservedBytes(), 0u);
    {
        // One larger than the bound runs when it is alone.
        Reservation whole(1000);
        EXPECT_EQ(reservedBytes(), 1000u);
    }
}

// A bitmap's copy in cairo's pixel order is made once, an entry of the cache found again by the bitmap while it lives,
// and its pixels are the bitmap's in cairo's order; a bitmap gone leaves nothing another may take for its own.
TEST(PictureCache, ABitmapsCairoCopyIsMadeOnceAndFoundByTheBitmap) {
    Bound bound(kDefaultBound);
    Bitmap pixels = Bitmap::make(3, 2);
    for (size_t i = 0; i < pixels.data.size(); ++i) pixels.data[i] = uint8_t(i * 10);
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 2; ++y) pixels.pixel(x, y)[3] = 255;
    CGImageRef bitmap = makeImage(pixels);
    const auto surface = cairoSurfaceOf(bitmap);
    ASSERT_TRUE(surface && surface->surface);
    EXPECT_EQ(cairoSurfaceOf(bitmap), surface);
    EXPECT_EQ(entryCount(), 1u);
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface->surface));
    const uint8_t* p = bitmap->pixel(1, 0);
    EXPECT_EQ(row[1], 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    bitmap.reset();
    // Another bitmap, possibly at the freed one's address: a copy of its own.
    const CGImageRef other = makeImage(Bitmap::make(3, 2));
    EXPECT_NE(cairoSurfaceOf(other), surface);
    EXPECT_EQ(cairoSurfaceOf(nullptr), nullptr);
}

}  // namespace
}  // namespace fm
