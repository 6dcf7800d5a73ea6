#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/media/MediaAsset.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

using namespace fm::testing;

// ffmpeg's straight RGBA, premultiplied as our bitmaps are.
std::vector<uint8_t> premultiplied(std::vector<uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        for (int k = 0; k < 3; ++k) rgba[i + k] = premultiplyComponent(rgba[i + k], rgba[i + 3]);
    return rgba;
}

// Every still format, decoded from its bytes, gives what ffmpeg gives.
TEST(StillImage, FormatsDecodeAsFFmpegDecodesThem) {
    struct Case {
        std::string path;
        int tolerance;
        bool hasAlpha;
    };
    const std::vector<std::string> halfAlpha = {"-vf", "format=rgba,colorchannelmixer=aa=0.5"};
    const Case cases[] = {
        {stillFixture("s.png"), 0, false},
        {stillFixture("s-alpha.png", "64x48", halfAlpha), 0, true},
        {stillFixture("s-16.png", "64x48", {"-pix_fmt", "rgb48be"}), 1, false},
        {stillFixture("s-gray.png", "64x48", {"-pix_fmt", "gray"}), 0, false},
        {stillFixture("s-pal.png", "64x48", {"-pix_fmt", "pal8"}), 0, false},
        {stillFixture("s.jpg"), 6, false},
        {stillFixture("s.gif"), 0, false},
        {stillFixture("s.bmp"), 0, false},
        {stillFixture("s.tiff"), 0, false},
        {stillFixture("s-alpha.tiff", "64x48", halfAlpha), 0, true},
        {stillFixture("odd.png", "33x17"), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_FALSE(c.path.empty());
        auto got = decodeStillImageFile(c.path);
        ASSERT_TRUE(got.ok()) << got.error().message();
        auto expected = premultiplied(ffmpegDecodeRGBA(c.path));
        ASSERT_EQ(expected.size(), size_t(got->width) * got->height * 4);
        EXPECT_EQ(got->bytesPerRow, size_t(got->width) * 4);
        EXPECT_LE(maxByteDifference(got->tightBytes(), expected), c.tolerance);
        bool anyTranslucent = false;
        for (int y = 0; y < got->height; ++y)
            for (int x = 0; x < got->width; ++x) anyTranslucent |= got->pixel(x, y)[3] != 255;
        EXPECT_EQ(anyTranslucent, c.hasAlpha);
    }
}

// The content decides the format, not the name.
TEST(StillImage, MisnamedFileDecodesByContent) {
    std::string misnamed = mediaFixtureDir() + "/really-a-png.jpg";
    ASSERT_TRUE(writeFileBytes(misnamed, readFileBytes(stillFixture("s.png"))));
    auto got = decodeStillImageFile(misnamed);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->width, 64);
    EXPECT_EQ(got->height, 48);
}

TEST(StillImage, BadInputFailsWithAnError) {
    auto png = readFileBytes(stillFixture("s.png"));
    auto truncatedPng = std::vector<uint8_t>(png.begin(), png.begin() + 40);
    // A BMP whose header claims 100000 x 100000 pixels over a few bytes of data.
    std::vector<uint8_t> hugeBmp = {'B',  'M',  0x46, 0, 0,    0,    0,    0, 0, 0, 0x36, 0, 0, 0, 40, 0, 0, 0,
                                    0xA0, 0x86, 0x01, 0, 0xA0, 0x86, 0x01, 0, 1, 0, 32,   0, 0, 0, 0,  0, 0, 0,
                                    0,    0,    0,    0, 0,    0,    0,    0, 0, 0, 0,    0, 0, 0, 0,  0, 0, 0};
    hugeBmp.resize(0x46, 0xFF);
    auto movie = readFileBytes(videoFixture(false));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"junk", std::vector<uint8_t>(100, 0x42)},
        {"truncated png", truncatedPng},
        {"huge bmp", hugeBmp},
        {"a movie", movie},
        {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decodeStillImageData(c.bytes.data(), c.bytes.size());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().domain, kMediaErrorDomain);
    }
    EXPECT_FALSE(decodeStillImageFile("/nonexistent.png").ok());
    EXPECT_FALSE(decodeStillImageFile(mediaFixtureDir()).ok());
    EXPECT_FALSE(decodeStillImageFile("/dev/zero").ok());
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), a JPEG and a PNG of
// 3000 x 3000 pixels fail to decode with MediaErrorOutOfMemory and junk with another code; with the limit lifted, the
// same bytes decode. Exits 0 when all holds.
[[noreturn]] void decodeStillsShortOfMemory(const std::vector<std::vector<uint8_t>>& stills) {
    const auto check = exitUnless;
    const std::vector<uint8_t> junk(100, 0x42);
    check(limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    for (const auto& still : stills) {
        const auto got = decodeStillImageData(still.data(), still.size());
        check(!got && got.error().code == MediaErrorOutOfMemory, "a decode short of memory did not say so");
    }
    const auto damaged = decodeStillImageData(junk.data(), junk.size());
    check(!damaged && damaged.error().code != MediaErrorOutOfMemory, "junk was told as memory short");
    check(unlimitAddressSpace(), "the address space could not be unlimited");
    for (const auto& still : stills) {
        const auto got = decodeStillImageData(still.data(), still.size());
        check(got && got->width == 3000 && got->height == 3000, "the picture did not decode once memory was back");
    }
    std::_Exit(0);
}

// Before, a decode short of memory failed as damaged data does (MediaErrorDecodeFailed), or ended the program.
TEST(StillImageDeathTest, ADecodeShortOfMemoryIsToldApartFromDataThatDoesNotDecode) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    const std::vector<std::vector<uint8_t>> stills = {readFileBytes(stillFixture("big.jpg", "3000x3000")),
                                                      readFileBytes(stillFixture("big.png", "3000x3000"))};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decodeStillsShortOfMemory(stills), ::testing::ExitedWithCode(0), "");
}

// Damaged data of every format never crashes: each prefix of a real file either decodes or fails cleanly.
TEST(StillImage, EveryTruncationOfRealFilesIsSafe) {
    for (const char* name : {"s.jpg", "s.gif", "s.bmp", "s.tiff", "s.png"}) {
        SCOPED_TRACE(name);
        auto bytes = readFileBytes(stillFixture(name));
        ASSERT_FALSE(bytes.empty());
        size_t step = std::max<size_t>(1, bytes.size() / 97);
        for (size_t n = 0; n < bytes.size(); n += step) {
            auto got = decodeStillImageData(bytes.data(), n);
            if (got.ok()) {
                EXPECT_GT(got->width, 0);
                EXPECT_EQ(got->data.size(), size_t(got->width) * got->height * 4);
            }
        }
    }
}

}  // namespace
}  // namespace fm
