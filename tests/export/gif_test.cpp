// The GIF writer against real decoders: ImageMagick composes the frames, giflib's giftext shows the records.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "export/Gif.h"
#include "support/media_fixtures.h"

namespace fm::testing {
namespace {

using Image = std::vector<uint8_t>;

struct Size {
    int w, h;
};

Image filled(Size s, uint32_t rgba) {
    Image image(size_t(s.w) * s.h * 4);
    for (size_t i = 0; i < image.size(); i += 4)
        for (int k = 0; k < 4; ++k) image[i + k] = uint8_t(rgba >> (24 - 8 * k));
    return image;
}

void paint(Image& image, Size s, int x0, int y0, int w, int h, uint32_t rgba) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int k = 0; k < 4; ++k) image[(size_t(y) * s.w + x) * 4 + k] = uint8_t(rgba >> (24 - 8 * k));
}

std::string writeGif(const std::string& name, Size s, const std::vector<Image>& frames, uint16_t delay = 2) {
    const std::string path = mediaFixtureDir() + "/" + name + ".gif";
    GifWriter writer;
    EXPECT_TRUE(GifBegin(&writer, path, uint16_t(s.w), uint16_t(s.h)));
    for (const Image& frame : frames) EXPECT_TRUE(GifWriteFrame(&writer, frame.data(), delay));
    EXPECT_TRUE(GifEnd(&writer));
    return path;
}

// ImageMagick's composed frames, R, G, B, A.
std::vector<Image> decodeFrames(const std::string& path, Size s) {
    std::string out;
    EXPECT_EQ(runProgram({"convert", path, "-coalesce", "-depth", "8", "rgba:-"}, &out), 0);
    const size_t frameBytes = size_t(s.w) * s.h * 4;
    std::vector<Image> frames;
    for (size_t at = 0; at + frameBytes <= out.size(); at += frameBytes)
        frames.emplace_back(out.begin() + long(at), out.begin() + long(at + frameBytes));
    return frames;
}

// The decoded frame shows the source: the same opacity class everywhere, the same colour where opaque.
void expectShows(const Image& decoded, const Image& source, const std::string& what) {
    ASSERT_EQ(decoded.size(), source.size()) << what;
    for (size_t i = 0; i < source.size(); i += 4) {
        const bool opaque = source[i + 3] >= kGifAlphaThreshold;
        ASSERT_EQ(decoded[i + 3] >= 128, opaque) << what << ": pixel " << i / 4;
        if (opaque) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(decoded[i + k], source[i + k]) << what << ": pixel " << i / 4;
        }
    }
}

struct GifRecords {
    std::vector<int> disposals, delays;
    std::vector<std::string> lzwCodes;  // per image, giftext -z
};

// giftext's view; with `codes`, the LZW codes of each image too. (giftext -z answers "Image is defective" at the
// clear code this writer puts before each end code; giftext's full decoder and ImageMagick read those images.)
GifRecords giftext(const std::string& path, bool codes = false) {
    std::string out;
    const int status = runProgram(
        codes ? std::vector<std::string>{"giftext", "-z", path} : std::vector<std::string>{"giftext", path}, &out);
    if (!codes) {
        EXPECT_EQ(status, 0);
    }
    GifRecords records;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("Disposal Mode: (\\d+)")))
            records.disposals.push_back(std::stoi(m[1]));
        if (std::regex_search(line, m, std::regex("DelayTime: (\\d+)"))) records.delays.push_back(std::stoi(m[1]));
        if (line.find("Image #") == 0) records.lzwCodes.emplace_back();
        if (!records.lzwCodes.empty() && std::regex_search(line, std::regex("^[0-9a-f]{5}: ")))
            records.lzwCodes.back() += line.substr(7);
    }
    return records;
}

std::vector<int> codesOf(const std::string& dump) {
    std::vector<int> codes;
    std::istringstream in(dump);
    std::string code;
    while (in >> code) codes.push_back(std::stoi(code, nullptr, 16));
    return codes;
}

TEST(Gif, FramesComposeBackToTheInput) {
    const Size s{24, 16};
    const uint32_t red = 0xFF0000FF, blue = 0x0000FFFF, clear = 0x00000000, black = 0x000000FF;
    struct Case {
        const char* name;
        std::vector<Image> frames;
    };
    std::vector<Case> cases;
    {
        // Every pixel changes and some turn transparent: the first frame must not show through.
        Image a = filled(s, red), b = filled(s, blue);
        paint(b, s, 0, 0, 12, 16, 0x00FF0010);
        cases.push_back({"whole-change-to-transparent", {a, b}});
    }
    {
        // Opaque black over transparent black is a change to draw, not a pixel to leave transparent.
        Image a = filled(s, clear), b = a;
        paint(b, s, 5, 5, 4, 4, black);
        cases.push_back({"black-over-transparent-black", {a, b}});
    }
    {
        // A small change, then a pixel outside it turns transparent.
        Image a = filled(s, red), b = a, c;
        paint(b, s, 0, 0, 2, 2, blue);
        c = b;
        paint(c, s, 23, 15, 1, 1, clear);
        cases.push_back({"transparent-outside-the-last-change", {a, b, c}});
    }
    {
        // Shapes moving over a partly transparent background, with colours of several boxes.
        std::vector<Image> frames;
        for (int i = 0; i < 6; ++i) {
            Image f = filled(s, 0x20406080);
            paint(f, s, 0, 0, 24, 4, 0x102030FF);
            paint(f, s, i * 3, 6, 5, 5, 0xFF8000FF - uint32_t(i) * 0x10000000);
            paint(f, s, 20 - i * 2, 10, 3, 3, clear);
            frames.push_back(f);
        }
        cases.push_back({"moving-shapes", frames});
    }
    for (const Case& c : cases) {
        const std::string path = writeGif(c.name, s, c.frames);
        const std::vector<Image> decoded = decodeFrames(path, s);
        ASSERT_EQ(decoded.size(), c.frames.size()) << c.name;
        for (size_t i = 0; i < decoded.size(); ++i)
            expectShows(decoded[i], c.frames[i], c.name + std::string(" frame ") + std::to_string(i));
    }
}

TEST(Gif, RecordsShowDisposalsDelaysAndTables) {
    const Size s{8, 8};
    Image a = filled(s, 0xFF0000FF), b = a, c = a, d = a;
    paint(b, s, 2, 2, 2, 2, 0x00FF00FF);
    // Transparent pixels of another colour are no change.
    c = b;
    paint(c, s, 0, 7, 1, 1, 0x00000000);
    Image c2 = c;
    paint(c2, s, 0, 7, 1, 1, 0xFFFFFF10);
    d = c2;
    paint(d, s, 6, 6, 1, 1, 0x0000FFFF);
    const std::string path = writeGif("records", s, {a, b, b, b, b, c, c2, d});
    const GifRecords records = giftext(path);
    // a; b then three identical frames (8); c and its transparent twin (4); d, written last with disposal 2.
    EXPECT_EQ(records.delays, (std::vector<int>{2, 8, 4, 2}));
    // c brings a transparent pixel: b is restored to the background; the fully opaque change d leaves c in place.
    EXPECT_EQ(records.disposals, (std::vector<int>{1, 2, 1, 2}));

    // One colour: the transparent entry and the colour, a table of 2 entries and LZW code size 2.
    const std::string single = writeGif("single-colour", s, {filled(s, 0x336699FF)});
    const std::vector<uint8_t> bytes = readFileBytes(single);
    size_t at = 6 + 7 + 19 + 8;  // header, screen descriptor, loop extension, graphic control
    ASSERT_GT(bytes.size(), at + 10 + 12 + 1);
    ASSERT_EQ(bytes[at], 0x2C);
    EXPECT_EQ(bytes[at + 9], 0x81);  // a local table of 2 bits, padded with black
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + long(at) + 10, bytes.begin() + long(at) + 22),
              (std::vector<uint8_t>{0, 0, 0, 0x33, 0x66, 0x99, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes[at + 22], 2);
    EXPECT_EQ(codesOf(giftext(single, true).lzwCodes.at(0)).front(), 4);  // the clear code of code size 2
}

TEST(Gif, NoiseRunsPastTheCodeTable) {
    // 200 far-apart colours at random: the palette holds each exactly, so the decoded frame must equal the input.
    const Size s{256, 256};
    std::mt19937 random(3);
    Image noise(size_t(s.w) * s.h * 4);
    for (size_t i = 0; i < noise.size(); i += 4) {
        const int c = int(random() % 200);
        noise[i] = uint8_t(c);
        noise[i + 1] = uint8_t(255 - c);
        noise[i + 2] = uint8_t(c * 37 % 256);
        noise[i + 3] = 255;
    }
    const std::string path = writeGif("noise", s, {noise});
    const std::vector<int> codes = codesOf(giftext(path, true).lzwCodes.at(0));
    ASSERT_GT(codes.size(), 4095u);
    EXPECT_EQ(codes.front(), 256);
    // After 4095 codes were assigned the table starts over: a clear code inside the stream.
    EXPECT_NE(std::find(codes.begin() + 1, codes.end(), 256), codes.end());
    const std::vector<Image> decoded = decodeFrames(path, s);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], noise);
}

TEST(Gif, LongStillsKeepTheirWholeDelay) {
    const Size s{6, 4};
    Image a = filled(s, 0xFF0000FF), b = a;
    paint(b, s, 1, 1, 2, 2, 0x00000000);
    std::vector<Image> frames{a};
    frames.resize(33001, a);  // 66,002 hundredths: more than one delay field holds
    frames.push_back(b);
    const std::string path = writeGif("long-still", s, frames);
    const GifRecords records = giftext(path);
    int total = 0;
    for (size_t i = 0; i + 1 < records.delays.size(); ++i) total += records.delays[i];
    EXPECT_EQ(total, 66002);
    EXPECT_EQ(records.delays.back(), 2);
    const std::vector<Image> decoded = decodeFrames(path, s);
    ASSERT_GE(decoded.size(), 2u);
    expectShows(decoded.front(), a, "still");
    expectShows(decoded.back(), b, "after the still");
}

TEST(Gif, ClosestColourFollowsTheLaneOrder) {
    GifPalette palette;
    palette.count = 40;
    for (int i = 0; i < 40; ++i) palette.r[i] = palette.g[i] = palette.b[i] = 255;
    palette.r[5] = palette.g[5] = palette.b[5] = 10;     // lane 5
    palette.r[19] = palette.g[19] = palette.b[19] = 10;  // lane 3 of the second group: lanes before entries
    palette.r[33] = palette.g[33] = palette.b[33] = 10;  // after the full groups: only strictly closer wins
    EXPECT_EQ(GifGetClosestPaletteColor(&palette, 10, 10, 10), 19);
    palette.r[36] = 11;
    palette.g[36] = palette.b[36] = 10;
    EXPECT_EQ(GifGetClosestPaletteColor(&palette, 11, 10, 10), 36);
    // Below 16 entries: the lowest index of the nearest.
    palette.count = 15;
    palette.r[9] = palette.g[9] = palette.b[9] = 10;
    EXPECT_EQ(GifGetClosestPaletteColor(&palette, 10, 10, 10), 5);
}

TEST(Gif, FailuresAreReported) {
    GifWriter writer;
    EXPECT_FALSE(GifBegin(&writer, mediaFixtureDir() + "/no-such-folder/x.gif", 4, 4));
    const Image frame = filled({4, 4}, 0xFF0000FF);
    EXPECT_FALSE(GifWriteFrame(&writer, frame.data(), 2));
    EXPECT_FALSE(GifEnd(&writer));

    // A device that takes no bytes: every write fails, and the end says so.
    GifWriter full;
    ASSERT_TRUE(GifBegin(&full, "/dev/full", 4, 4));
    EXPECT_TRUE(GifWriteFrame(&full, frame.data(), 2));
    EXPECT_FALSE(GifEnd(&full));
}

}  // namespace
}  // namespace fm::testing
