// The asset section: pictures stored at most three times their largest display size, media copied when they
// suit the viewer and converted otherwise (checked with ffprobe), video stills, and the progress texts.
#include <gtest/gtest.h>

#include <set>

#include "export_support.h"
#include "media_check.h"
#include "model/FMImage.h"
#include "platform/foundation/Files.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

using namespace fm::testing;
using nlohmann::json;

FMImagePtr noiseImage(int width, int height, uint32_t seed) {
    uint32_t r = seed;
    return pictureAsset(width, height, [&](int, int, uint8_t* p) {
        r = r * 1664525u + 1013904223u;
        p[0] = uint8_t(r >> 24), p[1] = uint8_t(r >> 16), p[2] = uint8_t(r >> 8);
    });
}

FMPrototypePtr oneScreen(const std::vector<FMLayerPtr>& layers) {
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("S", CGSize{2000, 2000});
    prototype->addScreen(screen);
    for (const auto& l : layers) screen->addSublayer(l);
    return prototype;
}

FMLayerPtr showing(const FMImagePtr& image, CGSize size) {
    auto layer = FMLayer::layerWithImage(image);
    layer->setSize(size);
    return layer;
}

struct Exported {
    ExportResult result;
    std::string dir;
};

Exported exportWithAssets(const FMPrototypePtr& prototype) {
    Exported e;
    e.dir = scratchPath("assets");
    files::createDirectory(e.dir);
    e.result = exportPrototype(prototype, {}, nullptr, e.dir);
    return e;
}

std::pair<uint32_t, uint32_t> storedSize(const Exported& e, size_t asset) {
    return pngPixelSize(readFileBytes(e.dir + "/asset-" + std::to_string(asset) + ".png"))
        .value_or(std::make_pair(0u, 0u));
}

TEST(ViewerBinaryAssets, PicturesAreStoredAtMostThreeTimesTheirLargestDisplaySize) {
    auto big = noiseImage(1000, 500, 1), small = noiseImage(250, 120, 2), inside = noiseImage(900, 300, 3),
         frozen = noiseImage(800, 400, 4);
    // `big` is shown at 100 x 50 and at 60 x 30: the larger counts.
    auto scaledDown = showing(big, {60, 30});
    auto group = makeLayer("Group");
    group->setScale(0.5);
    group->addSublayer(showing(big, {200, 100}));  // 100 x 50 on screen
    auto frozenLayer = showing(frozen, {10, 10});
    frozenLayer->setProperty(PropertyId::Width, true);
    auto prototype = oneScreen({scaledDown, group, showing(small, {100, 50}), frozenLayer});
    // A picture used only inside a component keeps its own pixel size as display size.
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{50, 50});
    state->addSublayer(showing(inside, {30, 10}));
    component->addScreen(state);
    prototype->addComponent(component);
    prototype->screens()[0]->addSublayer(state->createComponentInstance());

    Exported e = exportWithAssets(prototype);
    ASSERT_TRUE(e.result.ok) << e.result.error.message();
    const json& assets = e.result.file["assets"];
    ASSERT_EQ(assets.size(), 4u);
    // big: display 100 x 50, stored 300 x 150.
    EXPECT_EQ(assets[0]["type"], 1);
    EXPECT_EQ(assets[0]["width"], 100);
    EXPECT_EQ(assets[0]["height"], 50);
    EXPECT_EQ(storedSize(e, 0), std::make_pair(300u, 150u));
    // small: within three times its display size, stored as it is.
    EXPECT_EQ(assets[1]["width"], 100);
    EXPECT_EQ(assets[1]["height"], 50);
    EXPECT_EQ(readFileBytes(e.dir + "/asset-1.png"), *small->pngData());
    // frozen width: unbounded width, height 10 points (stored 30 high).
    EXPECT_EQ(assets[2]["width"], 800);
    EXPECT_EQ(assets[2]["height"], 10);
    EXPECT_EQ(storedSize(e, 2), std::make_pair(800u, 30u));
    // inside a component: its pixel size.
    EXPECT_EQ(assets[3]["width"], 900);
    EXPECT_EQ(assets[3]["height"], 300);
    EXPECT_EQ(storedSize(e, 3), std::make_pair(900u, 300u));
    // Layer records refer to assets by index + 1, in the order of first use.
    EXPECT_EQ(e.result.file["layers"][1]["asset"], 1);
    EXPECT_EQ(e.result.file["layers"][3]["asset"], 1);
    std::vector<std::string> messages;
    for (auto& [message, fraction] : e.result.progress)
        if (message.rfind("Asset", 0) == 0) messages.push_back(message);
    EXPECT_EQ(messages, (std::vector<std::string>{"Asset 1: Exporting", "Asset 2: Exporting", "Asset 3: Exporting",
                                                  "Asset 4: Exporting"}));

    // A picture stored smaller is the whole picture scaled, whether or not its pixels were in memory: exported again
    // with the picture cache emptied, the file has the same bytes.
    EXPECT_EQ(readFileBytes(e.dir + "/asset-0.png"), *encodePNG(scaleBitmap(*big->CGImage(), 300, 150)));
    const std::vector<uint8_t> first = readFileBytes(e.result.path);
    picture_cache::clear();
    Exported again = exportWithAssets(prototype);
    ASSERT_TRUE(again.result.ok) << again.result.error.message();
    EXPECT_EQ(readFileBytes(again.result.path), first);
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), a prototype of a
// 3000 x 3000 picture shown 100 points large (stored 300 x 300: the picture is decoded whole, 36 MB, to be scaled)
// fails to export, saying that memory was short, and leaves no file; with the limit lifted the same export stores the
// picture. Exits 0 when all holds.
[[noreturn]] void exportShortOfMemory() {
    const auto check = exitUnless;
    const auto prototype = oneScreen({showing(FMImage::imageWithData(flatPNG(3000, 3000)), {100, 100})});
    FMDocument document;
    document.setPrototype(prototype);
    const std::string path = scratchPath("short.fmv");
    check(limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    Error error;
    check(!exportBinaryV2(document, path, nullptr, {}, &error), "the export claimed to be whole");
    check(error.failureReason == "There was not enough memory to export it.", error.message().c_str());
    check(!files::fileExists(path), "a file was left");
    check(unlimitAddressSpace(), "the address space could not be unlimited");
    const Exported e = exportWithAssets(prototype);
    check(e.result.ok, e.result.error.message().c_str());
    const auto stored = decodePNG(readFileBytes(e.dir + "/asset-0.png"));
    check(stored && stored->width == 300 && stored->pixel(150, 150)[0] == 0x80, "the picture was not stored");
    std::_Exit(0);
}

// Before, the export stored the picture as one that does not decode (grey), and said it had been written.
TEST(ViewerBinaryAssetsDeathTest, APictureShortOfMemoryFailsTheExportWithThatReason) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exportShortOfMemory(), ::testing::ExitedWithCode(0), "");
}

// A layer showing a medium at its upright size.
FMLayerPtr mediaLayer(const std::string& path, CGSize size) {
    auto layer = makeLayer("Media", {0, 0}, size);
    layer->setImage(FMImage::imageWithURL(path));
    return layer;
}

TEST(ViewerBinaryAssets, MediaThatSuitTheViewerAreCopiedByteForByte) {
    const std::string clip = makeMediaFixture(
        "copy.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=2", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264", "-b:v", "100k", "-pix_fmt",
                     "yuv420p", "-c:a", "aac", "-b:a", "128k"});
    const std::string sound96 = audioFixture("aac96.m4a", {"-c:a", "aac", "-b:a", "96k"});
    // The same clip with its timestamps starting 5 s after 0 lasts as long.
    const std::string later = makeMediaFixture("copy-later.mp4", {"-f",
                                                                  "lavfi",
                                                                  "-i",
                                                                  "testsrc=size=320x240:rate=30:duration=2",
                                                                  "-f",
                                                                  "lavfi",
                                                                  "-i",
                                                                  "sine=frequency=440:sample_rate=44100:duration=2",
                                                                  "-c:v",
                                                                  "libx264",
                                                                  "-b:v",
                                                                  "100k",
                                                                  "-pix_fmt",
                                                                  "yuv420p",
                                                                  "-c:a",
                                                                  "aac",
                                                                  "-b:a",
                                                                  "128k",
                                                                  "-output_ts_offset",
                                                                  "5"});
    Exported e = exportWithAssets(
        oneScreen({mediaLayer(clip, {320, 240}), mediaLayer(sound96, {44, 44}), mediaLayer(later, {320, 240})}));
    ASSERT_TRUE(e.result.ok) << e.result.error.message();
    const json& assets = e.result.file["assets"];
    ASSERT_EQ(assets.size(), 3u);
    EXPECT_NEAR(assets[2]["duration"].get<double>(), 2.0, 0.05);
    EXPECT_EQ(readFileBytes(e.dir + "/asset-2.media"), readFileBytes(later));
    EXPECT_EQ(assets[0]["type"], 2);
    EXPECT_GT(assets[0]["png_length"].get<int>(), 0);
    EXPECT_NEAR(assets[0]["duration"].get<double>(), 2.0, 0.05);
    EXPECT_EQ(readFileBytes(e.dir + "/asset-0.media"), readFileBytes(clip));
    EXPECT_EQ(assets[1]["type"], 3);
    EXPECT_FALSE(assets[1].contains("png_length"));
    EXPECT_EQ(readFileBytes(e.dir + "/asset-1.media"), readFileBytes(sound96));
    for (auto& [message, fraction] : e.result.progress) EXPECT_EQ(message.find("Converting"), std::string::npos);
}

TEST(ViewerBinaryAssets, MediaThatDoNotSuitTheViewerAreConverted) {
    // Portrait video (shot turned: display matrix of a quarter turn clockwise), and sound at 256 kb/s.
    const std::string portrait = markedClip("640x360", 60, 1, 270, true);
    const std::string loud = makeMediaFixture("aac256.m4a",
                                              {"-f", "lavfi", "-i", "anoisesrc=sample_rate=44100:amplitude=0.5", "-ac",
                                               "2", "-t", "2", "-c:a", "aac", "-b:a", "256k"});
    ASSERT_FALSE(portrait.empty());
    ASSERT_FALSE(loud.empty());
    auto source = MediaAsset::assetWithPath(portrait);
    ASSERT_EQ(source->tracksWithMediaType(MediaType::Video).at(0).preferredTransform.b, 1);
    // Pictures with an alpha channel, which H.264 drops.
    const std::string alpha = makeMediaFixture("alpha.mov",
                                               {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10:duration=1", "-vf",
                                                "format=rgba", "-c:v", "png"});
    Exported e = exportWithAssets(
        oneScreen({mediaLayer(portrait, {360, 640}), mediaLayer(loud, {44, 44}), mediaLayer(alpha, {32, 32})}));
    ASSERT_TRUE(e.result.ok) << e.result.error.message();
    const json& assets = e.result.file["assets"];
    ASSERT_EQ(assets.size(), 3u);

    const std::string video = e.dir + "/asset-0.media";
    const json probe = ffprobe(video);
    const json* v = streamOfType(probe, "video");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["width"], 360);
    EXPECT_EQ((*v)["height"], 640);
    EXPECT_FALSE(v->contains("side_data_list"));  // upright pixels, no rotation left to apply
    EXPECT_TRUE(movieHeaderFirst(video));
    // The requested rate: the source's bits per pixel and frame (at most 0.08) over the output's pixels.
    const MediaTrack track = source->tracksWithMediaType(MediaType::Video).at(0);
    const double perPixel = std::min(track.estimatedDataRate / (track.nominalFrameRate * 640 * 360), double(0.08f));
    const double requested = perPixel * 30 * 360 * 640;
    // x264 aims at the rate on average; over a clip this short how near it lands depends on its thread count, which
    // follows the machine's cores (1.52 times the rate with six of them), so the band is wide.
    EXPECT_GT(numberField(*v, "bit_rate"), requested * 0.5);
    EXPECT_LT(numberField(*v, "bit_rate"), requested * 2);
    // The marked top-left corner of the encoded frame is the top-right one of the upright picture.
    const auto frame = ffmpegDecodeRGBA(video);
    ASSERT_EQ(frame.size(), size_t(360) * 640 * 4);
    EXPECT_TRUE(pixelNear(frame, 360, 360 - 20, 20, 255, 0, 0));
    // ffmpeg turns the source the same way.
    const auto upright = ffmpegDecodeRGBA(portrait);
    ASSERT_EQ(upright.size(), frame.size());
    EXPECT_TRUE(pixelNear(upright, 360, 360 - 20, 20, 255, 0, 0));

    const std::string sound = e.dir + "/asset-1.media";
    const json soundProbe = ffprobe(sound);
    ASSERT_EQ(streamCount(soundProbe), 1u);
    const json* s = streamOfType(soundProbe, "audio");
    expectViewerSound(s);
    ASSERT_TRUE(s);
    EXPECT_NEAR(numberField(*s, "bit_rate"), 128000, 128000 * 0.2);
    EXPECT_TRUE(movieHeaderFirst(sound));
    EXPECT_NEAR(assets[1]["duration"].get<double>(), 2.0, 0.05);

    std::set<std::string> converting;
    for (auto& [message, fraction] : e.result.progress)
        if (message.find("Converting") != std::string::npos) converting.insert(message);
    EXPECT_EQ(converting, (std::set<std::string>{"Asset 1: Converting to mp4", "Asset 2: Converting to mp4",
                                                 "Asset 3: Converting to mp4  (Alpha channel not supported)"}));
    EXPECT_EQ(streamOfType(ffprobe(e.dir + "/asset-2.media"), "video")->value("codec_name", ""), "h264");
}

}  // namespace
}  // namespace fm
