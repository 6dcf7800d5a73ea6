#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "model/PictureRequests.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/net/URL.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

CGImageRef gradient(int w, int h) {
    Bitmap bm = Bitmap::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = bm.pixel(x, y);
            p[0] = uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = uint8_t(y * 255 / std::max(1, h - 1));
            p[2] = uint8_t((x + y) & 0xFF);
            p[3] = 255;
        }
    return makeImage(std::move(bm));
}

FMImagePtr imageOfSize(int w, int h) { return FMImage::imageWithCGImage(gradient(w, h), 1); }

TEST(ImageMipmap, LevelForSize) {
    struct Case {
        int w, h;
        CGSize size;
        int level;
    };
    const Case cases[] = {
        {1024, 512, {256, 256}, 1},    // ratios 4 and 2: the smaller decides
        {1024, 512, {2000, 2000}, 0},  // larger than the bitmap
        {1024, 512, {0, 0}, 9},        // 0 x 0 counts as 1 x 1: log2(512)
        {1024, 512, {-5, 100}, 2},     // negative counts as 1: min(1024, 5.12)
        {1000, 1000, {300, 300}, 1},   // log2(3.33) with the fraction dropped
        {1000, 1000, {250, 250}, 2},  {64, 64, {64, 64}, 0}, {64, 64, {63, 63}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " for " << c.size.width << "x" << c.size.height);
        EXPECT_EQ(imageOfSize(c.w, c.h)->mipmapLevelForSize(c.size), c.level);
    }
    FMImage audio;  // no bitmap
    EXPECT_EQ(audio.mipmapLevelForSize({10, 10}), 0);
}

TEST(ImageMipmap, ChainSizes) {
    struct Case {
        int w, h;
        std::vector<std::pair<int, int>> levels;
    };
    const Case cases[] = {
        {1000, 3, {{1000, 3}, {500, 2}, {250, 1}}},
        {8, 8, {{8, 8}, {4, 4}, {2, 2}, {1, 1}}},
        {5, 5, {{5, 5}, {3, 3}, {2, 2}, {1, 1}}},
        {7, 3, {{7, 3}, {4, 2}, {2, 1}}},
        {1, 1, {{1, 1}}},
        {1024, 1, {{1024, 1}}},
        {2, 600, {{2, 600}, {1, 300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        auto chain = image_detail::makeMipmapChain(gradient(c.w, c.h));
        ASSERT_EQ(chain.size(), c.levels.size());
        for (size_t i = 0; i < chain.size(); ++i) {
            EXPECT_EQ(chain[i]->width, c.levels[i].first) << i;
            EXPECT_EQ(chain[i]->height, c.levels[i].second) << i;
        }
    }
    EXPECT_TRUE(image_detail::makeMipmapChain(nullptr).empty());
    // Each level is drawn from the one before: a uniform picture stays uniform.
    Bitmap flat = Bitmap::make(9, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            uint8_t* p = flat.pixel(x, y);
            p[0] = 40, p[1] = 80, p[2] = 120, p[3] = 255;
        }
    auto chain = image_detail::makeMipmapChain(makeImage(std::move(flat)));
    for (auto& level : chain) EXPECT_EQ(level->pixel(0, 0)[2], 120);
}

// Delivers into a list, noting the thread.
struct Deliveries {
    std::vector<CGImageRef> images;
    std::vector<bool> onMain;
    FMImage::MipmapCallback callback() {
        return [this](const CGImageRef& image) {
            images.push_back(image);
            onMain.push_back(isMainThread());
        };
    }
};

TEST(ImageMipmap, RequestsDeliverOnTheMainThread) {
    auto image = imageOfSize(8, 8);  // levels 8, 4, 2, 1
    Deliveries d;
    // Level 0 and below: the bitmap, at once.
    image->mipmapImageAtLevel(0, d.callback());
    image->mipmapImageAtLevel(-3, d.callback());
    ASSERT_EQ(d.images.size(), 2u);
    EXPECT_EQ(d.images[0], image->CGImage());
    EXPECT_EQ(d.images[1], image->CGImage());

    // The first request starts the chain; a second one while it is made; neither answers at once.
    image->mipmapImageAtLevel(1, d.callback());
    image->mipmapImageAtLevel(10, d.callback());
    EXPECT_EQ(d.images.size(), 2u);
    ASSERT_TRUE(runMainLoopUntil([&] { return d.images.size() == 4; }));
    EXPECT_EQ(d.images[2]->width, 4);
    EXPECT_EQ(d.images[3]->width, 1);  // level 10 of a 4-level chain is its last level
    for (bool main : d.onMain) EXPECT_TRUE(main);

    // Once made, requests answer at once.
    image->mipmapImageAtLevel(1, d.callback());
    ASSERT_EQ(d.images.size(), 5u);
    EXPECT_EQ(d.images[4], d.images[2]);
}

TEST(ImageMipmap, AudioHasNoPictureAtAnyLevel) {
    auto audio = FMImage::imageWithURL(URL::fileURLWithPath(fm::testing::audioFixture("mip.wav")));
    ASSERT_TRUE(audio);
    Deliveries d;
    audio->mipmapImageAtLevel(1, d.callback());
    ASSERT_TRUE(runMainLoopUntil([&] { return d.images.size() == 1; }));
    audio->mipmapImageAtLevel(1, d.callback());
    audio->mipmapImageAtLevel(3, d.callback());
    audio->mipmapImageAtLevel(0, d.callback());
    ASSERT_EQ(d.images.size(), 4u);
    for (auto& image : d.images) EXPECT_EQ(image, nullptr);
}

TEST(ImageMipmap, RequestsBehindABarrierWaitForEarlierChains) {
    std::vector<FMImagePtr> images;
    for (int i = 0; i < 6; ++i) images.push_back(imageOfSize(300 + i, 200));
    Deliveries first, second;
    for (auto& image : images) image->mipmapImageAtLevel(1, first.callback());
    FMImage::addRequestBarrier();
    for (auto& image : images) image->mipmapImageAtLevel(2, second.callback());
    ASSERT_TRUE(runMainLoopUntil([&] { return second.images.size() == images.size(); }));
    EXPECT_EQ(first.images.size(), images.size());
    // Chains are made side by side, so the first answers come in any order.
    std::multiset<int> widths, expected;
    for (size_t i = 0; i < images.size(); ++i) {
        widths.insert(first.images[i]->width);
        expected.insert((300 + int(i) + 1) / 2);
        EXPECT_EQ(second.images[i]->height, 50);
    }
    EXPECT_EQ(widths, expected);
}

TEST(ImageMipmap, SynchronousRequestFromAWorker) {
    auto image = imageOfSize(64, 32);
    CGImageRef got;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        got = image->sync_mipmapImageForSize({16, 16});  // ratios 4 and 2: level 1
        done = true;
        mainQueue().async([] {});  // wake the loop
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 32);
    EXPECT_EQ(got->height, 16);
    // On the main thread it answers without waiting for the loop.
    auto other = imageOfSize(40, 40);
    CGImageRef direct = other->sync_mipmapImageForSize({10, 10});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->width, 10);
    EXPECT_EQ(other->sync_mipmapImageForSize({40, 40}), other->CGImage());
}

// An asset whose picture is kept as a PNG file's bytes, as a dropped file's is.
FMImagePtr pngImageOfSize(int w, int h, const std::string& name) {
    const std::string path = fm::testing::mediaFixtureDir() + "/" + name + ".png";
    EXPECT_TRUE(fm::testing::writeFileBytes(path, *CGImageConvertToPNGData(gradient(w, h))));
    return FMImage::imageWithURL(URL::fileURLWithPath(path));
}

// Sets the picture cache's bound for a test, emptied before and after.
struct CacheBound {
    explicit CacheBound(size_t bytes) {
        picture_cache::clear();
        picture_cache::setBound(bytes);
    }
    ~CacheBound() {
        picture_cache::clear();
        picture_cache::setBound(picture_cache::kDefaultBound);
    }
};

TEST(ImageMipmap, APictureLeavesMemoryAndDecodesAgainToTheSamePixelsAtEachLevel) {
    CacheBound bound(picture_cache::kDefaultBound);
    const CGImageRef original = gradient(300, 200);
    const auto chain = image_detail::makeMipmapChain(original);
    for (const bool fromAFile : {true, false}) {
        SCOPED_TRACE(fromAFile ? "from a PNG file" : "made in memory");
        auto image = fromAFile ? pngImageOfSize(300, 200, "leaves") : FMImage::imageWithCGImage(gradient(300, 200), 1);
        ASSERT_TRUE(image);
        ASSERT_TRUE(image->pngData());  // a picture made in memory now has its PNG: its pixels may leave memory
        std::weak_ptr<const Bitmap> whole = image->CGImage(), level2 = image->pictureAtLevel(2);
        picture_cache::clear();
        EXPECT_EQ(picture_cache::entryBytes(), 0u);
        EXPECT_TRUE(whole.expired() && level2.expired()) << "pixels still held";
        EXPECT_EQ(image->pixelSize(), (CGSize{300, 200}));  // known without decoding
        EXPECT_EQ(image->pictureSizeAtLevel(2), (CGSize{75, 50}));
        EXPECT_EQ(picture_cache::entryBytes(), 0u);
        for (int level : {3, 0, 2, 8, 30}) {
            SCOPED_TRACE(level);
            const CGImageRef again = image->pictureAtLevel(level);
            ASSERT_TRUE(again);
            EXPECT_TRUE(again->samePixels(*chain[std::min<size_t>(size_t(level), chain.size() - 1)]));
        }
        EXPECT_EQ(image->pictureForSize({150, 100})->width, 150) << "the level drawn that large";
        EXPECT_EQ(image->pictureForSize({150, 150})->width, 300) << "larger in one side than level 1";
    }
}

// An opaque picture as an interlaced PNG (8-bit RGBA, the seven passes of Adam7, no filtering).
std::vector<uint8_t> interlacedPNG(const Bitmap& b) {
    const int start[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    const int step[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    std::vector<uint8_t> raw;
    for (int pass = 0; pass < 7; ++pass) {
        if (start[pass][0] >= b.width || start[pass][1] >= b.height) continue;
        for (int y = start[pass][1]; y < b.height; y += step[pass][1]) {
            raw.push_back(0);
            for (int x = start[pass][0]; x < b.width; x += step[pass][0])
                raw.insert(raw.end(), b.pixel(x, y), b.pixel(x, y) + 4);
        }
    }
    uLongf length = compressBound(uLong(raw.size()));
    std::vector<uint8_t> data(length);
    compress(data.data(), &length, raw.data(), uLong(raw.size()));
    data.resize(length);
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, header;
    testing::put32(header, uint32_t(b.width));
    testing::put32(header, uint32_t(b.height));
    header.insert(header.end(), {8, 6, 0, 0, 1});
    testing::pngChunk(png, "IHDR", header);
    testing::pngChunk(png, "IDAT", data);
    testing::pngChunk(png, "IEND", {});
    return png;
}

// A PNG decoded ahead of the asset made of it (as a paste's check does, off the main thread) gives that asset every
// level of its chain at hand at once, with the pixels its chain has, whether the PNG is interlaced or not. The levels
// stay as made levels do (in the cache while it keeps them); the picture itself, too large for the cache here, stays
// for kDecodedAheadHold seconds, then only while someone holds it. A decode is taken only by an asset of the very bytes
// it came from; bytes that do not decode give none.
TEST(ImageMipmap, APictureDecodedAheadHasEveryLevelAtHandAtOnce) {
    CacheBound bound(512 << 10);  // keeps levels of up to 64 KiB: not the 256 x 128 picture itself
    ScopedVirtualClock clock;
    const CGImageRef original = gradient(256, 128);
    const auto chain = image_detail::makeMipmapChain(original);
    ASSERT_EQ(chain.size(), 8u);
    const std::vector<uint8_t> plain = *CGImageConvertToPNGData(original);
    for (const bool interlaced : {false, true}) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (interlaced ? "interlaced" : "plain") << (held ? ", held" : ""));
            picture_cache::clear();
            const std::vector<uint8_t> png = interlaced ? interlacedPNG(*original) : plain;
            auto decoded = FMImage::decodeAhead(png);
            ASSERT_TRUE(decoded);
            const FMImagePtr image = FMImage::imageWithData(png, nullptr, std::move(decoded));
            ASSERT_TRUE(image);
            for (int level = 0; level < 8; ++level) {
                const CGImageRef at = image->pictureAtHandForSize(image->pictureSizeAtLevel(level));
                ASSERT_TRUE(at) << "level " << level << " not at hand";
                EXPECT_TRUE(at->samePixels(*chain[size_t(level)])) << "level " << level;
            }
            const CGImageRef holder = held ? image->pictureAtHandForSize({256, 128}) : nullptr;
            runMainLoopFor(FMImage::kDecodedAheadHold - 1);
            EXPECT_TRUE(image->pictureAtHandForSize({256, 128})) << "let go before its time";
            runMainLoopFor(2);
            EXPECT_EQ(bool(image->pictureAtHandForSize({256, 128})), held);
            EXPECT_TRUE(image->pictureAtHandForSize({128, 64})) << "a reduced level let go";
        }
    }
    // Another picture of the same size decoded ahead is not this one's; cut short, the bytes do not decode.
    const std::vector<uint8_t> other = *encodePNG(Bitmap::make(256, 128));
    picture_cache::clear();
    const FMImagePtr image = FMImage::imageWithData(plain, nullptr, FMImage::decodeAhead(other));
    EXPECT_FALSE(image->pictureNearestAtHand({256, 128}));
    EXPECT_FALSE(FMImage::decodeAhead(std::span(plain).first(plain.size() / 2)));
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), a picture of 36 MB kept
// as its PNG, as a document's is: the picture decoded on the spot fails (std::bad_alloc), and so does a request for a
// level made from its rows (9 MB: nothing delivered); the picture is not taken for one that does not decode (no grey
// pixel stands for it at any level), and a drawing that lacked it asks for it again. With the limit lifted those
// requests, and the picture on the spot, have its pixels. Exits 0 when all holds.
[[noreturn]] void decodePictureShortOfMemory() {
    const auto check = testing::exitUnless;
    const auto picture = FMImage::imageWithData(testing::flatPNG(3000, 3000));
    check(picture && picture->pixelSize() == (CGSize{3000, 3000}), "no picture");
    // The "Mipmap Queue"'s worker started beforehand: its stack could not be had under the limit.
    Deliveries warm;
    const auto small = FMImage::imageWithData(testing::flatPNG(64, 64, 2, 0x10));
    small->mipmapImageAtLevel(1, warm.callback());
    check(runMainLoopUntil([&] { return !warm.images.empty(); }), "the queue did not answer");
    int arrived = 0;
    const auto drawing = std::make_shared<PictureRequests>(PictureRequests::Options{}, [&] { ++arrived; });
    check(testing::limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    bool threw = false;
    try {
        picture->CGImage();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    check(threw, "the picture decoded on the spot did not fail for want of memory");
    Deliveries d;
    picture->mipmapImageAtLevel(1, d.callback());
    check(!drawing->picture(*picture, {1500, 1500}), "a drawing had a level");
    check(runMainLoopUntil([&] { return d.images.size() == 1 && drawing->outstanding() == 0; }), "no answer");
    check(!d.images[0] && arrived == 0, "a level was delivered");
    check(!picture->pictureIsUnreadable(), "the picture was taken for one that does not decode");
    for (int level = 0; level < 12; ++level)
        check(!picture->pictureAtHandForSize(picture->pictureSizeAtLevel(level)), "a level stands at hand");
    check(testing::unlimitAddressSpace(), "the address space could not be unlimited");
    drawing->picture(*picture, {1500, 1500});
    picture->mipmapImageAtLevel(1, d.callback());
    check(runMainLoopUntil([&] { return d.images.size() == 2 && arrived == 1; }), "the level was not asked for again");
    check(d.images[1] && d.images[1]->width == 1500 && d.images[1]->pixel(0, 0)[0] == 0x80, "the level is wrong");
    check(drawing->picture(*picture, {1500, 1500}) == d.images[1], "the drawing lacks the level");
    const CGImageRef whole = picture->CGImage();
    check(whole && whole->width == 3000 && whole->pixel(2999, 2999)[1] == 0x80, "the picture did not decode");
    std::_Exit(0);
}

// Before, the picture was marked for good as one that does not decode: every level of it was a grey pixel until the
// program ended, and a save's thumbnail and every export drew it so.
TEST(ImageMipmapDeathTest, APictureShortOfMemoryFailsThatRequestAndDecodesAtTheNext) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decodePictureShortOfMemory(), ::testing::ExitedWithCode(0), "");
}

// A decode ahead asked to stop (its paste cancelled, or the program ending) ends at its next row with nothing, whether
// its rows come one by one or, interlaced, from libpng's passes.
TEST(ImageMipmap, ADecodeAheadAskedToStopGivesNothing) {
    const CGImageRef original = gradient(256, 128);
    const std::vector<uint8_t> plain = *CGImageConvertToPNGData(original);
    const std::vector<uint8_t> interlaced = interlacedPNG(*original);
    for (const auto* png : {&plain, &interlaced}) {
        SCOPED_TRACE(png == &plain ? "plain" : "interlaced");
        std::atomic<bool> stop{false};
        EXPECT_TRUE(FMImage::decodeAhead(*png, &stop));
        stop = true;
        EXPECT_FALSE(FMImage::decodeAhead(*png, &stop));
    }
}

TEST(ImageMipmap, LevelsAskedForOnManyThreadsWhileTheCacheKeepsAlmostNothing) {
    // A cache of 96 kB: levels are put out as soon as they are made, while other threads ask for them. Every answer
    // is the whole level, as the chain has it.
    std::vector<FMImagePtr> images;
    std::vector<std::vector<CGImageRef>> chains;
    for (int i = 0; i < 3; ++i) {
        images.push_back(pngImageOfSize(160 + 40 * i, 120, "threads-" + std::to_string(i)));
        chains.push_back(image_detail::makeMipmapChain(gradient(160 + 40 * i, 120)));
    }
    CacheBound bound(96 << 10);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 200; ++n) {
                const size_t i = size_t(t + n) % images.size();
                const CGSize size{double(8 + (t * 37 + n * 11) % 200), double(8 + (t * 13 + n * 7) % 150)};
                const int level = n % 2 ? (t * 7 + n * 3) % 9 : images[i]->mipmapLevelForSize(size);
                const CGImageRef got = n % 2 ? images[i]->pictureAtLevel(level)
                                             : images[i]->sync_mipmapImageForSize(size);
                const auto& expected = chains[i][std::min<size_t>(size_t(level), chains[i].size() - 1)];
                if (!got || !got->samePixels(*expected)) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(picture_cache::entryBytes(), size_t(96 << 10));
}

}  // namespace
}  // namespace fm
