// The probe's data rates and alpha, and the reader's outputs from a start time to the end.
#include <gtest/gtest.h>

#include <thread>

#include "platform/media/MediaAsset.h"
#include "platform/media/MediaReader.h"
#include "support/media_fixtures.h"

namespace fm {
namespace {

using namespace fm::testing;

// The sizes of a stream's packets added up, as ffprobe reads them.
double packetBytes(const std::string& path, int stream) {
    // ffprobe's output is collected here; if ffprobe exits non-zero, -1 is returned instead of a
    // total.
    std::string out;
    // With csv=p=0 each packet prints as a bare size on its own line, so every non-empty line
    // parses as a number.
    if (runProgram({"ffprobe", "-v", "error", "-select_streams", std::to_string(stream), "-show_entries", "packet=size",
                    "-of", "csv=p=0", path},
                   &out) != 0)
        return -1;
    double total = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) total += std::stod(line);
    // The total is in bytes; the caller turns it into bits.
    return total;
}

TEST(MediaProbe, DataRatesAndAlphaAgreeWithFFprobe) {
    // MPEG-4 gives the rate of each track.
    const std::string mp4 = videoFixture(true);
    auto asset = MediaAsset::assetWithPath(mp4);
    ASSERT_EQ(asset->load(), MediaAsset::Status::Loaded);
    const auto probe = ffprobe(mp4);
    // Each stream in ffprobe's JSON is matched to the asset's one track of that kind; any stream
    // that is not video is taken as audio.
    for (const auto& stream : probe["streams"]) {
        const auto tracks = asset->tracksWithMediaType(stream["codec_type"] == "video" ? MediaType::Video
                                                                                       : MediaType::Audio);
        ASSERT_EQ(tracks.size(), 1u);
        // ffprobe reports bit_rate as a string, and the track's rate must equal it exactly,
        // unchanged from the container.
        EXPECT_EQ(tracks[0].estimatedDataRate, std::stod(stream["bit_rate"].get<std::string>()));
        EXPECT_FALSE(tracks[0].hasAlpha);
    }
    // AVI gives none: the packets' sizes over the track's duration.
    const std::string avi = makeMediaFixture("rate.avi", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2",
                                                          "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const auto aviProbe = ffprobe(avi);
    // Asserts that the container really lacks a rate, so the fallback below is what gets tested.
    ASSERT_FALSE(aviProbe["streams"][0].contains("bit_rate"));
    asset = MediaAsset::assetWithPath(avi);
    const auto video = asset->tracksWithMediaType(MediaType::Video);
    ASSERT_EQ(video.size(), 1u);
    // Bits over seconds: for example, 100000 bytes of packets over a 2 s track would give 400000
    // bits a second.
    EXPECT_NEAR(video[0].estimatedDataRate, packetBytes(avi, 0) * 8 / video[0].duration.seconds(), 1e-6);
    EXPECT_GT(video[0].estimatedDataRate, 0);
    // Pictures with an alpha channel.
    const std::string alpha = makeMediaFixture("alpha.mov",
                                               {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10:duration=1", "-vf",
                                                "format=rgba", "-c:v", "png"});
    // The rgba filter and the png codec keep an alpha channel in the movie, which the track must
    // report.
    asset = MediaAsset::assetWithPath(alpha);
    ASSERT_EQ(asset->tracksWithMediaType(MediaType::Video).size(), 1u);
    EXPECT_TRUE(asset->tracksWithMediaType(MediaType::Video)[0].hasAlpha);
}

TEST(MediaReader, ReadsEveryTrackFromAStartTimeToTheEnd) {
    auto asset = MediaAsset::assetWithPath(videoFixture(true));  // 1 s, 30 frames, a tone
    auto reader = MediaReader::create(asset);
    ASSERT_TRUE(reader.ok());
    auto video = (*reader)->addVideoOutput(asset->tracksWithMediaType(MediaType::Video).at(0));
    auto audio = (*reader)->addAudioOutput(asset->tracksWithMediaType(MediaType::Audio).at(0));
    ASSERT_TRUE(video && audio);
    // A video track given to addAudioOutput yields a falsy output rather than an output of the
    // wrong kind.
    EXPECT_FALSE((*reader)->addAudioOutput(asset->tracksWithMediaType(MediaType::Video).at(0)));  // wrong kind
    (*reader)->setStartTime(MediaTime::make(1, 2));
    ASSERT_TRUE((*reader)->startReading());

    // Both outputs are drained at the same time, each on its own thread.
    std::vector<VideoFrame> frames;
    std::thread pictures([&] {
        while (auto frame = video->copyNextFrame()) frames.push_back(std::move(*frame));
    });
    size_t samples = 0;
    double firstSound = -1, lastEnd = 0;
    // copyNextBuffer returns empty once the audio is exhausted, which ends the loop.
    while (auto buffer = audio->copyNextBuffer()) {
        if (firstSound < 0) firstSound = buffer->time.seconds();
        samples += buffer->frameCount();
        // A buffer ends at its start time plus its frame count over the sample rate.
        lastEnd = buffer->time.seconds() + double(buffer->frameCount()) / kMediaAudioSampleRate;
        // The samples vector holds two values for every frame.
        EXPECT_EQ(buffer->samples.size(), buffer->frameCount() * 2);
    }
    pictures.join();
    EXPECT_EQ((*reader)->status(), MediaReader::Status::Completed);

    ASSERT_EQ(frames.size(), 15u);  // 0.5 s .. 1 s at 30 frames a second
    EXPECT_NEAR(frames.front().time.seconds(), 0.5, 1e-9);
    // Frame times must strictly increase.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time.seconds(), frames[i - 1].time.seconds());
    EXPECT_EQ(frames.front().width, 64);
    EXPECT_EQ(frames.front().height, 48);
    EXPECT_EQ(frames.front().bgra.size(), size_t(64 * 48 * 4));
    // Byte 3 is the first pixel's alpha, which must be opaque.
    EXPECT_EQ(frames.front().bgra[3], 255);
    // The first audio must begin within one sample period of the start time.
    EXPECT_NEAR(firstSound, 0.5, 1.0 / kMediaAudioSampleRate);
    // About half a second of frames, allowing up to 2048 frames of slack at the edges.
    EXPECT_NEAR(double(samples), 0.5 * kMediaAudioSampleRate, 1024 * 2);
    // The last buffer must end within 50 ms of the asset's duration, so reading ran to the end.
    EXPECT_NEAR(lastEnd, asset->duration().seconds(), 0.05);
}

TEST(MediaReader, CancellingEndsEveryOutput) {
    auto asset = MediaAsset::assetWithPath(videoFixture(true));
    auto reader = MediaReader::create(asset);
    ASSERT_TRUE(reader.ok());
    auto video = (*reader)->addVideoOutput(asset->tracksWithMediaType(MediaType::Video).at(0));
    ASSERT_TRUE((*reader)->startReading());
    // At least one frame is read before cancelling.
    ASSERT_TRUE(video->copyNextFrame());
    (*reader)->cancelReading();
    // After cancelReading the output gives nothing more, although the fixture holds further
    // frames.
    EXPECT_FALSE(video->copyNextFrame());
    EXPECT_EQ((*reader)->status(), MediaReader::Status::Cancelled);
}

}  // namespace
}  // namespace fm
