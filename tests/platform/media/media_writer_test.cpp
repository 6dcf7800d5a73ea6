// The movie writer's frames that say which of their rows changed: the movie is the one their whole pictures give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/media/MediaFFmpeg.h"
#include "platform/media/MediaWriter.h"
#include "platform/media/YUV420.h"
#include "support/media_fixtures.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace fm {
namespace {

using namespace fm::testing;

// Writes `frames` at 30 a second; false when the writer fails.
bool writeMovie(const std::string& path, MovieFileType container, VideoCodec codec,
                const std::vector<VideoFrame>& frames, AlphaMode alpha = AlphaMode::Premultiplied) {
    auto writer = MediaWriter::create(path, container);
    VideoWriterSettings settings;
    settings.width = frames.front().width;
    settings.height = frames.front().height;
    settings.codec = codec;
    settings.constantRateFactor = 18;
    settings.preset = "faster";
    settings.alpha = alpha;
    MediaWriterInput* input = writer->addVideoInput(settings);
    if (!input || !writer->startWriting()) return false;
    for (const VideoFrame& frame : frames) {
        while (!input->isReadyForMoreMediaData() && writer->status() == MediaWriter::Status::Writing)
            std::this_thread::yield();
        if (!input->appendVideoFrame(frame)) return false;
    }
    input->markAsFinished();
    DispatchSemaphore finished(0);
    writer->finishWriting([finished]() mutable { finished.signal(); });
    finished.wait();
    return writer->status() == MediaWriter::Status::Completed;
}

// The MD5 of every decoded picture, in order.
std::vector<std::string> pictureDigests(const std::string& path) {
    std::string out;
    EXPECT_EQ(runProgram({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"}, &out), 0);
    std::vector<std::string> digests;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') digests.push_back(line.substr(line.find_last_of(' ') + 1));
    return digests;
}

// Over a noisy picture (so that every chroma sample depends on its neighbours) a bar moves down a row band at a time,
// touching the top and the bottom rows; some frames change nothing. Each frame names the rows where it differs from
// the one before: a band is turned around them and the rest kept, which must give the bytes a whole conversion gives.
TEST(MediaWriter, FramesNamingTheirChangedRowsGiveTheMovieOfTheWholePictures) {
    constexpr int kWidth = 64, kHeight = 250;
    std::mt19937 random(5);
    std::vector<uint8_t> noise(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = i % 4 == 3 ? 255 : uint8_t(random());
    const std::vector<std::pair<int, int>> bars = {{0, 9},     {0, 9},     {5, 40},    {37, 80},   {37, 80}, {120, 121},
                                                   {121, 190}, {200, 250}, {249, 250}, {100, 140}, {0, 250}};
    std::vector<VideoFrame> whole, named;
    std::pair<int, int> previous{0, 0};
    for (size_t n = 0; n < bars.size(); ++n) {
        VideoFrame frame;
        frame.width = kWidth;
        frame.height = kHeight;
        frame.time = MediaTime::make(int64_t(n), 30);
        frame.bgra = noise;
        const auto [top, bottom] = bars[n];
        for (int y = top; y < bottom; ++y)
            for (int x = 8; x < 40; ++x)
                std::memcpy(&frame.bgra[(size_t(y) * kWidth + size_t(x)) * 4], "\x20\xc0\x40\xff", 4);
        whole.push_back(frame);
        if (n > 0) {
            frame.changedRowsKnown = true;
            frame.changedTop = bars[n] == previous ? 0 : std::min(top, previous.first);
            frame.changedBottom = bars[n] == previous ? 0 : std::max(bottom, previous.second);
        }
        named.push_back(frame);
        previous = bars[n];
    }
    const std::string folder = files::createUniqueTemporaryDirectory();
    for (const auto& [container, codec, extension] :
         {std::tuple{MovieFileType::MPEG4, VideoCodec::H264, ".mp4"},
          std::tuple{MovieFileType::QuickTimeMovie, VideoCodec::ProRes4444, ".mov"}}) {
        const std::string a = folder + "/whole" + extension, b = folder + "/named" + extension;
        ASSERT_TRUE(writeMovie(a, container, codec, whole));
        ASSERT_TRUE(writeMovie(b, container, codec, named));
        const std::vector<std::string> expected = pictureDigests(a);
        EXPECT_EQ(expected.size(), bars.size());
        EXPECT_EQ(pictureDigests(b), expected) << extension;
    }
    files::removeItem(folder);
}

// A codec is a value of facts: one the writer has no word for (PNG pictures in a QuickTime movie, with alpha) is
// written as its facts say, any size (4:4:4 divides every side), with the frames' premultiplied colour kept, or
// divided by alpha for a file that keeps straight alpha.
TEST(MediaWriter, ACodecGivenAsItsFactsIsWrittenWithTheAlphaAsked) {
    constexpr VideoCodec kPNG{"PNG", "png", "rgba", "", false};
    VideoFrame frame;
    frame.width = 7;
    frame.height = 3;
    frame.time = MediaTime::make(0, 30);
    for (int n = 0; n < 21; ++n)  // B, G, R, A: red at alpha 128 (premultiplied), then opaque green from x 4 on
        frame.bgra.insert(frame.bgra.end(), n % 7 < 4 ? std::initializer_list<uint8_t>{0, 0, 128, 128}
                                                      : std::initializer_list<uint8_t>{0, 200, 0, 255});
    const std::string folder = files::createUniqueTemporaryDirectory();
    for (const auto& [alpha, red] : {std::pair{AlphaMode::Premultiplied, 128}, std::pair{AlphaMode::Straight, 255}}) {
        SCOPED_TRACE(red);
        const std::string path = folder + "/png.mov";
        ASSERT_TRUE(writeMovie(path, MovieFileType::QuickTimeMovie, kPNG, {frame}, alpha));
        const nlohmann::json probe = ffprobe(path);
        ASSERT_FALSE(probe.is_null());
        EXPECT_EQ(probe["streams"][0]["codec_name"], "png");
        EXPECT_EQ(probe["streams"][0]["width"], 7);
        const std::vector<uint8_t> rgba = ffmpegDecodeRGBA(path);
        ASSERT_EQ(rgba.size(), size_t(7 * 3 * 4));
        EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 4, rgba.begin() + 8),
                  (std::vector<uint8_t>{uint8_t(red), 0, 0, 128}));
        EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 20, rgba.begin() + 24), (std::vector<uint8_t>{0, 200, 0, 255}));
    }
    files::removeItem(folder);
}

// H.264's pictures are turned into 4:2:0 by the writer's own code: within one level of the general scaler on noise,
// gradients and hard edges, and the same bytes whether turned whole or a band of rows at a time.
TEST(MediaWriter, PicturesTurnedIntoYUV420AgreeWithTheScaler) {
    using media_detail::bgraToYUV420;
    using media_detail::YUV420Planes;
    constexpr int kWidth = 96, kHeight = 64;
    std::mt19937 random(9);
    const std::vector<std::function<uint32_t(int, int)>> pictures = {
        [&](int, int) { return 0xFF000000u | (random() & 0xFFFFFFu); },
        [](int x, int y) {
            return 0xFF000000u | uint32_t(x * 255 / kWidth) | uint32_t(y * 4) << 8 | uint32_t(x + y) << 16;
        },
        [](int x, int y) { return (x / 7 + y / 5) % 2 ? 0xFFC83C14u : 0xFF1EF080u; },
    };
    for (size_t n = 0; n < pictures.size(); ++n) {
        // (Both with the room after them that libswscale reads and writes.)
        std::vector<uint32_t> bgra(size_t(kWidth) * kHeight + media_detail::kConverterTail / 4 + 1);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) bgra[size_t(y) * kWidth + size_t(x)] = pictures[n](x, y);
        const auto* bytes = reinterpret_cast<const uint8_t*>(bgra.data());
        std::vector<uint8_t> scaled(size_t(kWidth) * kHeight * 3 / 2 + media_detail::kConverterTail),
            ours(size_t(kWidth) * kHeight * 3 / 2, 0);
        uint8_t* scaledPlanes[3] = {scaled.data(), scaled.data() + kWidth * kHeight,
                                    scaled.data() + kWidth * kHeight * 5 / 4};
        const int linesizes[3] = {kWidth, kWidth / 2, kWidth / 2};
        SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(scaler, nullptr);
        const int sourceStride = kWidth * 4;
        sws_scale(scaler, &bytes, &sourceStride, 0, kHeight, scaledPlanes, linesizes);
        sws_freeContext(scaler);
        const YUV420Planes planes{{ours.data(), ours.data() + kWidth * kHeight, ours.data() + kWidth * kHeight * 5 / 4},
                                  {kWidth, kWidth / 2, kWidth / 2}};
        bgraToYUV420(bytes, kWidth * 4, kWidth, kHeight, 0, kHeight, planes);
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_LE(std::abs(int(ours[i]) - int(scaled[i])), 1) << "picture " << n << ", byte " << i;
        // In bands, over planes that held something else: the same bytes.
        std::vector<uint8_t> banded(ours.size(), 0x55);
        const YUV420Planes bandPlanes{{banded.data(), banded.data() + kWidth * kHeight,
                                       banded.data() + kWidth * kHeight * 5 / 4},
                                      {kWidth, kWidth / 2, kWidth / 2}};
        for (const auto& [top, bottom] :
             std::vector<std::pair<int, int>>{{0, 1}, {1, 6}, {6, 7}, {7, 33}, {33, 63}, {63, 64}})
            bgraToYUV420(bytes, kWidth * 4, kWidth, kHeight, top, bottom, bandPlanes);
        EXPECT_EQ(banded, ours) << "picture " << n;
    }
}

}  // namespace
}  // namespace fm
