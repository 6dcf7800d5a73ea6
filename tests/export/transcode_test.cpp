// transcodeMedia: H.264 and AAC in an MP4 with the movie header first, turns baked into the pixels, one
// completion whatever happens. Checked with ffprobe and ffmpeg's own decoding.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "export/MediaTranscode.h"
#include "export_support.h"
#include "media_check.h"
#include "platform/media/MediaAsset.h"
#include "support/guarded_heap.h"
#include "support/odd_size_clips.h"

namespace fm {
namespace {

using namespace fm::testing;
using nlohmann::json;

// Collects what transcodeMedia reports. The callbacks hold it through a shared pointer and lock
// its mutex, and alpha keeps transcodeMedia's return value.
struct Run {
    bool alpha = false;
    int completions = 0;
    bool ok = false;
    std::optional<Error> failure;
    std::vector<double> fractions;
    std::mutex mutex;
    std::condition_variable done;

    bool wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to three minutes for the first completion and returns false on a timeout, so a
        // stuck job fails the assertion instead of hanging.
        return done.wait_for(lock, std::chrono::minutes(3), [&] { return completions > 0; });
    }
};

// Starts the conversion and returns at once. Only when a cancel flag is given and a reported
// fraction reaches cancelAt does the progress callback set that flag.
std::shared_ptr<Run> transcode(const std::string& source, const std::string& output, int width, int height,
                               int orientation, double videoRate, double audioRate, std::atomic<bool>* cancel = nullptr,
                               double cancelAt = 2) {
    auto run = std::make_shared<Run>();
    run->alpha = transcodeMedia(
        MediaAsset::assetWithPath(source), output, cancel, width, height, orientation, videoRate, audioRate,
        [run](bool ok, const std::optional<Error>& failure) {
            std::lock_guard<std::mutex> lock(run->mutex);
            // Completions are counted rather than flagged, so a second call would show as 2.
            ++run->completions;
            run->ok = ok;
            run->failure = failure;
            run->done.notify_all();
        },
        [run, cancel, cancelAt](double fraction) {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->fractions.push_back(fraction);
            if (cancel && fraction >= cancelAt) *cancel = true;
        });
    return run;
}

TEST(Transcode, AQuarterTurnMakesALandscapeFramePortrait) {
    const std::string source = markedClip("1920x1080", 200, 1);
    ASSERT_FALSE(source.empty());
    const std::string output = scratchPath("portrait.mp4");
    // Orientation 6 with a 1080x1920 output turns the 1920x1080 landscape clip to portrait.
    auto run = transcode(source, output, 1080, 1920, 6, 2'000'000, 128000);
    ASSERT_TRUE(run->wait());
    ASSERT_TRUE(run->ok) << (run->failure ? run->failure->message() : "");
    EXPECT_FALSE(run->alpha);
    const json probe = ffprobe(output);
    const json* video = streamOfType(probe, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ(streamCount(probe), 1u);
    EXPECT_EQ((*video)["codec_name"], "h264");
    EXPECT_EQ((*video)["width"], 1080);
    EXPECT_EQ((*video)["height"], 1920);
    EXPECT_TRUE(movieHeaderFirst(output));
    // Turned clockwise: the top-left corner is now the top-right one.
    const auto frame = ffmpegDecodeRGBA(output);
    // One decoded frame holds 1080 × 1920 pixels at 4 bytes each.
    ASSERT_EQ(frame.size(), size_t(1080) * 1920 * 4);
    EXPECT_TRUE(pixelNear(frame, 1080, 1080 - 50, 50, 255, 0, 0));
    EXPECT_TRUE(pixelNear(frame, 1080, 50, 50, 0, 0, 255));
    EXPECT_TRUE(pixelNear(frame, 1080, 1080 - 50, 1920 - 50, 0, 0, 255));
    ASSERT_FALSE(run->fractions.empty());
    EXPECT_GT(run->fractions.back(), 0.9);
    EXPECT_EQ(run->completions, 1);
}

TEST(Transcode, EveryOrientationTurnsExactly) {
    const std::string source = markedClip("64x48", 16, 0.2);
    ASSERT_FALSE(source.empty());
    const struct {
        int orientation, width, height, redX, redY;
    } cases[] = {{1, 64, 48, 4, 4}, {3, 64, 48, 59, 43}, {6, 48, 64, 43, 4}, {8, 48, 64, 4, 59}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string output = scratchPath("turn.mp4");
        auto run = transcode(source, output, c.width, c.height, c.orientation, 400000, 128000);
        ASSERT_TRUE(run->wait());
        ASSERT_TRUE(run->ok);
        const auto frame = ffmpegDecodeRGBA(output);
        ASSERT_EQ(frame.size(), size_t(c.width) * c.height * 4);
        EXPECT_TRUE(pixelNear(frame, c.width, c.redX, c.redY, 255, 0, 0));
        // The blue check is the red point mirrored through the centre, for example (59,43) for
        // orientation 1.
        EXPECT_TRUE(pixelNear(frame, c.width, c.width - 1 - c.redX, c.height - 1 - c.redY, 0, 0, 255));
    }
}

TEST(Transcode, SoundOnlyAndPictureOnly) {
    // Sound only: one AAC track, 44.1 kHz stereo, progress from the sound.
    const std::string sound = audioFixture("tone48k.wav", {"-ar", "48000"});
    std::string output = scratchPath("sound.mp4");
    // A zero width, height and video rate ask for sound only. The 48 kHz tone is checked against
    // the viewer's sound format.
    auto run = transcode(sound, output, 0, 0, 1, 0, 96000);
    ASSERT_TRUE(run->wait());
    ASSERT_TRUE(run->ok) << (run->failure ? run->failure->message() : "");
    json probe = ffprobe(output);
    ASSERT_EQ(streamCount(probe), 1u);
    expectViewerSound(streamOfType(probe, "audio"));
    // The tone lasts 1.5 seconds, give or take 0.05.
    EXPECT_NEAR(numberField(probe["format"], "duration"), 1.5, 0.05);
    EXPECT_FALSE(run->fractions.empty());
    EXPECT_TRUE(movieHeaderFirst(output));

    // Picture only: finishes after the video stream alone.
    output = scratchPath("picture.mp4");
    run = transcode(videoFixture(false), output, 64, 48, 1, 300000, 128000);
    ASSERT_TRUE(run->wait());
    ASSERT_TRUE(run->ok);
    probe = ffprobe(output);
    ASSERT_EQ(streamCount(probe), 1u);
    EXPECT_TRUE(streamOfType(probe, "video"));
    EXPECT_EQ(run->completions, 1);
}

TEST(Transcode, CancelGivesOneCompletionAndNoFile) {
    const std::string source = videoFixture(true);
    const std::string output = scratchPath("cancelled.mp4");
    std::atomic<bool> cancel{false};
    // Progress at or past 0.3 sets the flag partway through the conversion.
    auto run = transcode(source, output, 64, 48, 1, 300000, 128000, &cancel, 0.3);
    ASSERT_TRUE(run->wait());
    EXPECT_FALSE(run->ok);
    EXPECT_FALSE(run->failure);  // a cancellation, not a failure
    EXPECT_FALSE(fileExists(output));
    EXPECT_EQ(run->completions, 1);
}

// The three runs share one cancel flag, so a failure path that set it would show in the final
// check.
TEST(Transcode, FailuresCompleteOnceWithAnErrorAndLeaveTheCancelFlagAlone) {
    std::atomic<bool> cancel{false};
    // An orientation the converter does not know.
    auto run = transcode(videoFixture(false), scratchPath("o5.mp4"), 64, 48, 5, 300000, 128000, &cancel);
    ASSERT_TRUE(run->wait());
    EXPECT_FALSE(run->ok);
    ASSERT_TRUE(run->failure);
    // A file that cannot be written.
    run = transcode(videoFixture(true), mediaFixtureDir() + "/missing/folder/out.mp4", 64, 48, 1, 300000, 128000,
                    &cancel);
    ASSERT_TRUE(run->wait());
    EXPECT_FALSE(run->ok);
    EXPECT_TRUE(run->failure);
    // Something that is no media file.
    const std::string junk = scratchPath("junk.mp4");
    // The file holds 100 bytes of value 7, which no media reader can parse.
    writeFileBytes(junk, std::vector<uint8_t>(100, 7));
    run = transcode(junk, scratchPath("junk-out.mp4"), 64, 48, 1, 300000, 128000, &cancel);
    ASSERT_TRUE(run->wait());
    EXPECT_FALSE(run->ok);
    EXPECT_TRUE(run->failure);
    EXPECT_FALSE(cancel.load());
    EXPECT_EQ(run->completions, 1);
}

// Clips of sizes that are no multiple of a converter's block, converted at their own size (rounded up to even sides,
// which H.264 needs): every block made meanwhile has a guard zone after it (the reader's frames, the writer's
// conversion of them), and the movie shows the clip's picture.
class TranscodeOddSizes : public ::testing::TestWithParam<OddSizeClip> {};

TEST_P(TranscodeOddSizes, ConvertsWithinItsBuffers) {
    const OddSizeClip& clip = GetParam();
    const std::string source = clip.path();
    ASSERT_FALSE(source.empty());
    // Odd sides are rounded up to even, for example 33 becomes 34, while even sides stay the same.
    const int w = clip.width + clip.width % 2, h = clip.height + clip.height % 2;
    const std::string output = scratchPath("odd-" + clip.name() + ".mp4");
    // The counters are read first so the checks below measure only what this conversion adds.
    const size_t overruns = GuardedHeap::overruns(), guarded = GuardedHeap::guardedBlocks();
    {
        // Both the conversion and the wait sit inside this scope, so every block made during the
        // job is guarded.
        GuardedHeap guard;
        auto run = transcode(source, output, w, h, 1, 200'000, 64000);
        ASSERT_TRUE(run->wait());
        ASSERT_TRUE(run->ok) << (run->failure ? run->failure->message() : "");
    }
    // More guarded blocks show guarding was active, and unchanged overruns show no block was
    // written past its end.
    EXPECT_GT(GuardedHeap::guardedBlocks(), guarded);
    EXPECT_EQ(GuardedHeap::overruns(), overruns);
    const json probe = ffprobe(output);
    const json* video = streamOfType(probe, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)["width"], w);
    EXPECT_EQ((*video)["height"], h);
    // The pictures are compared only when no rounding changed the size, since otherwise the frames
    // would differ in length.
    if (w == clip.width && h == clip.height) {
        const auto expected = ffmpegFirstPictureBGRA(source), got = ffmpegFirstPictureBGRA(output);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_LT(meanColourDifference(got.data(), expected.data(), size_t(w) * size_t(h)), 12);
    }
}

// Each case is named after its clip.
INSTANTIATE_TEST_SUITE_P(Clips, TranscodeOddSizes, ::testing::ValuesIn(oddSizeClipPerSize()),
                         [](const ::testing::TestParamInfo<OddSizeClip>& info) { return info.param.name(); });

}  // namespace
}  // namespace fm
