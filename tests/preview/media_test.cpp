// The preview's media: our FFmpeg player (exact seeks checked against ffprobe's frame times, playing on the
// virtual clock, the end of an item and the start made ahead for a loop), the smooth-seek player's texture, the pool of
// sixteen players and eviction, the sound mixer, and the canvas's video layers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/media/AudioMixer.h"
#include "platform/media/MediaPlayer.h"
#include "preview/PreviewMedia.h"
#include "preview/SmoothSeekPlayer.h"
#include "preview/VideoLayers.h"
#include "preview_support.h"
#include "support/guarded_heap.h"
#include "support/odd_size_clips.h"

namespace fm {
namespace {

using previewtest::frameNumberOf;
using previewtest::frameNumberOfTexture;
using previewtest::numberedVideo;

int frameNumberOfBuffer(const PixelBuffer& b) { return frameNumberOf(b.bytes[2], b.bytes[0]); }  // BGRA

bool waitReady(MediaPlayer& player) {
    return runMainLoopUntil([&] { return player.itemStatus() != MediaPlayer::ItemStatus::Unknown; }) &&
           player.itemStatus() == MediaPlayer::ItemStatus::ReadyToPlay;
}

TEST(MediaPlayer, ExactSeeksShowTheFrameFfprobeReportsForTheTime) {
    const std::string path = numberedVideo();
    ASSERT_FALSE(path.empty());
    const std::vector<double> times = previewtest::probeFrameTimes(path);
    ASSERT_EQ(times.size(), 60u);
    MediaPlayer player;
    player.replaceCurrentItem(MediaAsset::assetWithPath(path));
    ASSERT_TRUE(waitReady(player));
    EXPECT_NEAR(player.itemDuration(), 2.0, 0.05);
    // Forwards, backwards, across keyframes, just before a frame boundary, the last frame.
    for (double t : {0.0, 0.9, 0.34, 1.37, 0.5, 1.999, 0.0333}) {
        bool finished = false;
        player.seekToTime(t, 0, 0, [&](bool f) { finished = f; });
        ASSERT_TRUE(runMainLoopUntil([&] { return finished; })) << t;
        PixelBufferPtr frame = player.copyPixelBufferForItemTime(t);
        ASSERT_TRUE(frame) << t;
        size_t expected = 0;
        while (expected + 1 < times.size() && times[expected + 1] <= t + 1e-9) ++expected;
        EXPECT_NEAR(frame->presentationTime, times[expected], 1e-6) << t;
        EXPECT_EQ(frameNumberOfBuffer(*frame), int(expected)) << t;
        EXPECT_FALSE(player.hasNewPixelBufferForItemTime(t)) << "handed out already";
    }
}

TEST(MediaPlayer, SupersededSeeksCompleteUnfinished) {
    const std::string path = numberedVideo();
    MediaPlayer player;
    player.replaceCurrentItem(MediaAsset::assetWithPath(path));
    ASSERT_TRUE(waitReady(player));
    std::vector<int> answers;  // 1 finished, 0 superseded
    player.seekToTime(0.5, 0, 0, [&](bool f) { answers.push_back(f); });
    player.seekToTime(1.5, 0, 0, [&](bool f) { answers.push_back(f); });
    ASSERT_TRUE(runMainLoopUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<int>{0, 1}));
    EXPECT_EQ(frameNumberOfBuffer(*player.copyPixelBufferForItemTime(1.5)), 45);
}

TEST(MediaPlayer, PlaysOnTheClockAndPausesAtTheEnd) {
    ScopedVirtualClock clock(100);
    const std::string path = numberedVideo();
    MediaPlayer player;
    bool ended = false;
    player.setEndHandler([&] { ended = true; });
    player.replaceCurrentItem(MediaAsset::assetWithPath(path));
    ASSERT_TRUE(waitReady(player));
    player.setRate(1);
    clock.advance(0.5);
    EXPECT_DOUBLE_EQ(player.currentTime(), 0.5);
    // Decoding runs on the player's thread: wait in real time, without moving the virtual clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int shown = -1;
    while (shown != 15 && std::chrono::steady_clock::now() < deadline) {
        if (auto f = player.copyPixelBufferForItemTime(player.currentTime())) shown = frameNumberOfBuffer(*f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(shown, 15);
    player.setRate(0.125f);  // slow motion keeps the position
    clock.advance(0.8);
    EXPECT_DOUBLE_EQ(player.currentTime(), 0.6);
    player.setRate(1);
    clock.advance(5);
    ASSERT_TRUE(runMainLoopUntil([&] { return ended; }));
    EXPECT_EQ(player.rate(), 0.0f);
    EXPECT_DOUBLE_EQ(player.currentTime(), player.itemDuration());
}

// A loop's seek to 0 at the end of a player that makes its start ahead: the first picture at hand at once (not decoded
// after the seek), and the seek completing.
void expectTheStartAtHand(MediaPlayer& player) {
    bool finished = false;
    player.seekToTime(0, 0, 0, [&](bool f) { finished = f; });
    const PixelBufferPtr first = player.copyPixelBufferForItemTime(0);
    ASSERT_TRUE(first) << "not at hand: decoded after the seek";
    EXPECT_EQ(frameNumberOfBuffer(*first), 0);
    ASSERT_TRUE(runMainLoopUntil([&] { return finished; }));
}

// A player asked to make its start ahead has it decoded by the time the end is: a seek to 0 there has frame 0 at hand
// at once, and seeks afterwards are as exact as before (the decoder had moved to the start).
TEST(MediaPlayer, TheStartMadeAheadIsAtHandForASeekToZeroAtTheEnd) {
    ScopedVirtualClock clock(100);
    MediaPlayer player;
    player.replaceCurrentItem(MediaAsset::assetWithPath(numberedVideo()));
    ASSERT_TRUE(waitReady(player));
    player.setPreparesStart(true);
    player.seekToTime(1.9, 0, 0, nullptr);
    player.setRate(1);
    ASSERT_TRUE(previewtest::waitForDecoder(player)) << "the end and the start decoded";
    clock.advance(0.2);
    ASSERT_EQ(player.currentTime(), player.itemDuration());
    expectTheStartAtHand(player);
    for (double t : {1.37, 0.0}) {
        bool finished = false;
        player.seekToTime(t, 0, 0, [&](bool f) { finished = f; });
        ASSERT_TRUE(runMainLoopUntil([&] { return finished; })) << t;
        EXPECT_EQ(frameNumberOfBuffer(*player.copyPixelBufferForItemTime(t)), int(t * 30)) << t;
    }
}

// A clip whose timestamps start after 0, with sound and without, plays on the clock to its end as the same clip
// starting at 0 does: its last picture shows until the end, which comes 2 s in (not where the container's time line
// ends), and a loop's seek to 0 has its first picture at hand.
TEST(MediaPlayer, AClipStartingAfterZeroEndsAndLoopsAsOneStartingAtZero) {
    for (const auto& [sound, offset] : std::vector<std::pair<bool, double>>{{false, 0}, {false, 5}, {true, 5}}) {
        SCOPED_TRACE(std::string(sound ? "with" : "without") + " sound, from " + std::to_string(offset) + " s");
        ScopedVirtualClock clock(100);
        const std::string path = testing::numberedClip(
            2, 30, "32x32", sound, offset, "loop-" + std::to_string(int(offset)) + (sound ? "-av" : "-v") + ".mp4");
        MediaPlayer player;
        bool ended = false;
        player.setEndHandler([&] { ended = true; });
        player.replaceCurrentItem(MediaAsset::assetWithPath(path));
        ASSERT_TRUE(waitReady(player));
        EXPECT_NEAR(player.itemDuration(), 2.0, 0.03);
        player.setPreparesStart(true);
        player.seekToTime(1.9, 0, 0, nullptr);
        player.setRate(1);
        ASSERT_TRUE(previewtest::waitForDecoder(player));
        clock.advance(0.095);  // (past the last picture's start: 1.967 s, or 1.991 s where the sound starts first)
        ASSERT_TRUE(previewtest::waitForDecoder(player));
        const PixelBufferPtr last = player.copyPixelBufferForItemTime(player.currentTime());
        ASSERT_TRUE(last);
        EXPECT_EQ(frameNumberOfBuffer(*last), 59);
        clock.advance(0.2);
        ASSERT_TRUE(runMainLoopUntil([&] { return ended; }));
        EXPECT_EQ(player.currentTime(), player.itemDuration());
        expectTheStartAtHand(player);
    }
}

TEST(MediaPlayer, AFileThatIsNotAMovieFails) {
    const std::string path = testing::mediaFixtureDir() + "/not-a-movie.mp4";
    ASSERT_TRUE(testing::writeFileBytes(path, std::vector<uint8_t>(4096, 7)));
    MediaPlayer player;
    bool reported = false;
    player.setStatusHandler([&] { reported = true; });
    player.replaceCurrentItem(MediaAsset::assetWithPath(path));
    ASSERT_TRUE(runMainLoopUntil([&] { return reported; }));
    EXPECT_EQ(player.itemStatus(), MediaPlayer::ItemStatus::Failed);
    EXPECT_FALSE(player.copyPixelBufferForItemTime(0));
}

TEST(AudioMixer, MixesAtEachSourcesRateAndVolume) {
    auto a = std::make_shared<AudioSource>();
    auto b = std::make_shared<AudioSource>();
    std::vector<float> half(2 * 4800, 0.5f), quarter(2 * 4800, 0.25f);
    a->push(half.data(), 4800);
    b->push(quarter.data(), 4800);
    a->rate = 0.125f;
    a->volume = 0.5f;
    b->rate = 1;
    std::vector<float> out(2 * 800, 0.0f);
    EXPECT_EQ(a->mixInto(out.data(), 800), 800u);
    EXPECT_EQ(b->mixInto(out.data(), 800), 800u);
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.25f);
    EXPECT_FLOAT_EQ(out[1599], 0.5f);
    EXPECT_EQ(a->available(), 4800u - 100u) << "an eighth of the speed reads an eighth of the samples";
    EXPECT_EQ(b->available(), 4000u);
    a->rate = 0;  // paused: silent, keeps its samples
    std::vector<float> silent(2 * 10, 0.0f);
    EXPECT_EQ(a->mixInto(silent.data(), 10), 0u);
    EXPECT_EQ(silent[0], 0.0f);
}

TEST(MediaPlayer, SoundOfAVideoReachesTheMixer) {
    const std::string path = testing::videoFixture(true);
    ASSERT_FALSE(path.empty());
    MediaPlayer player;
    player.replaceCurrentItem(MediaAsset::assetWithPath(path));
    ASSERT_TRUE(waitReady(player));
    EXPECT_TRUE(player.hasAudio());
    EXPECT_GE(AudioMixer::shared().sourceCount(), 1u);
}

// --- The smooth-seek player and the pool ---------------------------------------------------------------------------

struct GL {
    GL() { pushFablemarkGLContext(); }
    ~GL() { popFablemarkGLContext(); }
};

bool waitReady(SmoothSeekPlayer& p) {
    return runMainLoopUntil([&] { return p.itemStatus() != MediaPlayer::ItemStatus::Unknown; }) && p.isItemReady();
}

TEST(SmoothSeekPlayer, ChasesTheLatestTimeAndCopiesItsFrameIntoTheTexture) {
    GL gl;
    SmoothSeekPlayer player(MediaAsset::assetWithPath(numberedVideo()));
    ASSERT_TRUE(waitReady(player));
    EXPECT_EQ(player.rate(), 0.0f) << "made paused";
    // The first frame is decoded after the item opened.
    ASSERT_TRUE(runMainLoopUntil([&] {
        player.updateTextureWithSim(nullptr, nullptr);
        return player.texture() != 0;
    }));
    EXPECT_EQ(frameNumberOfTexture(player.texture()), 0);
    // Scrubbing: one seek in flight, the positions between skipped, the last one reached.
    for (int i = 1; i <= 30; ++i) player.smoothSeekToTime(MediaTime::make(i * 3, 60));
    EXPECT_TRUE(player.isSeekInProgress());
    g_smoothSeekPlayer_completed_seek = false;
    ASSERT_TRUE(runMainLoopUntil([&] { return !player.isSeekInProgress(); }));
    EXPECT_TRUE(g_smoothSeekPlayer_completed_seek);
    player.updateTextureWithSim(nullptr, nullptr);
    EXPECT_EQ(frameNumberOfTexture(player.texture()), 45);
    player.clearTexture();
    EXPECT_EQ(player.texture(), 0u);
}

// A clip of each size that is no multiple of a converter's block reaches the preview's texture: its frame converted
// and uploaded within the blocks made for it (each with a guard zone after it), its middle the colour ffmpeg decodes.
TEST(SmoothSeekPlayer, FramesOfEverySizeReachTheTexture) {
    GL gl;
    for (const testing::OddSizeClip& clip : testing::oddSizeClipPerSize()) {
        SCOPED_TRACE(clip.name());
        const std::string path = clip.path();
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> expected = testing::ffmpegFirstPictureBGRA(path);
        ASSERT_EQ(expected.size(), size_t(clip.width) * size_t(clip.height) * 4);
        const size_t overruns = testing::GuardedHeap::overruns();
        testing::GuardedHeap guard;
        SmoothSeekPlayer player(MediaAsset::assetWithPath(path));
        ASSERT_TRUE(waitReady(player));
        ASSERT_TRUE(runMainLoopUntil([&] {
            player.updateTextureWithSim(nullptr, nullptr);
            return player.texture() != 0;
        }));
        const int x = clip.width / 2, y = clip.height / 2;
        const std::vector<uint8_t> texel = previewtest::readTexel(player.texture(), x, y);
        // (Converters differ most at the test pattern's edges: the nearest of ffmpeg's pixels around it.)
        int nearest = 256 * 3;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int ex = std::clamp(x + dx, 0, clip.width - 1), ey = std::clamp(y + dy, 0, clip.height - 1);
                const uint8_t* bgra = &expected[(size_t(ey) * size_t(clip.width) + size_t(ex)) * 4];
                int difference = 0;
                for (int c = 0; c < 3; ++c) difference += std::abs(int(texel[c]) - int(bgra[2 - c]));
                nearest = std::min(nearest, difference);
            }
        EXPECT_LT(nearest, 40);
        player.clearTexture();
        EXPECT_EQ(testing::GuardedHeap::overruns(), overruns);
    }
}

TEST(SmoothSeekPlayer, OrientationComesFromTheVideoTrack) {
    // ffmpeg's "rotate" tag of 90 is the display matrix of a quarter turn the other way (see the media layer's tests).
    for (auto [degrees, orientation] : {std::pair{0, 0}, {90, 3}, {180, 2}, {270, 1}}) {
        const std::string path = degrees ? testing::rotatedVideoFixture(degrees) : numberedVideo();
        ASSERT_FALSE(path.empty());
        SmoothSeekPlayer player(MediaAsset::assetWithPath(path));
        ASSERT_TRUE(waitReady(player));
        drainMainQueue();
        EXPECT_EQ(player.orientation(), orientation) << degrees;
    }
}

TEST(SmoothSeekPlayer, PreferredRateAppliesAtOnceEvenWhenPaused) {
    SmoothSeekPlayer player;
    player.setPreferredRate(0.125f);
    EXPECT_EQ(player.rate(), 0.125f);
    player.pause();
    player.play();
    EXPECT_EQ(player.rate(), 0.125f);
}

TEST(PlayerPool, LentAndFreeAlwaysMakeSixteenAndEvictionShowsNoStaleFrame) {
    GL gl;
    PlayerPool& pool = PlayerPool::pool();
    const auto total = [&] { return pool.inUseCount() + pool.freeCount(); };
    Layer layers[18]{};
    Map map{};
    const std::string path = numberedVideo();
    // The first player shows frame 6 of the first layer.
    SmoothSeekPlayer* first = pool.playerForLayer(&layers[0], &map, false);
    ASSERT_TRUE(first);
    map_put_ptr<VideoSource>(&map, &layers[0], first);
    first->replaceCurrentItemWithPlayerItem(MediaAsset::assetWithPath(path));
    ASSERT_TRUE(waitReady(*first));
    first->smoothSeekToTime(MediaTime::make(12, 60));
    ASSERT_TRUE(runMainLoopUntil([&] { return !first->isSeekInProgress(); }));
    first->updateTextureWithSim(nullptr, nullptr);
    EXPECT_EQ(frameNumberOfTexture(first->texture()), 6);
    for (int i = 1; i < 16; ++i) {
        SmoothSeekPlayer* p = pool.playerForLayer(&layers[i], &map, false);
        ASSERT_TRUE(p);
        map_put_ptr<VideoSource>(&map, &layers[i], p);
        EXPECT_EQ(total(), 16);
    }
    EXPECT_EQ(pool.freeCount(), 0);
    EXPECT_FALSE(pool.playerForLayer(&layers[16], &map, false)) << "none free, no eviction";
    // The oldest is evicted: it leaves its layer's map entry and drops the old layer's frame.
    SmoothSeekPlayer* evicted = pool.playerForLayer(&layers[16], &map, true);
    ASSERT_EQ(evicted, first);
    EXPECT_EQ(total(), 16);
    EXPECT_FALSE(map_contains(&map, &layers[0]));
    EXPECT_EQ(evicted->texture(), 0u) << "no stale frame of the previous layer";
    // The next oldest has no ready item: no eviction then.
    EXPECT_FALSE(pool.playerForLayer(&layers[17], &map, true));
    // The new layer's video (another size) comes in on a target of its size.
    evicted->replaceCurrentItemWithPlayerItem(MediaAsset::assetWithPath(numberedVideo(2, 30, "48x16", "wide.mp4")));
    ASSERT_TRUE(waitReady(*evicted));
    evicted->smoothSeekToTime(MediaTime::make(90, 60));
    ASSERT_TRUE(runMainLoopUntil([&] { return !evicted->isSeekInProgress(); }));
    evicted->updateTextureWithSim(nullptr, nullptr);
    ASSERT_NE(evicted->texture(), 0u);
    EXPECT_EQ(frameNumberOfTexture(evicted->texture()), 45);
    GLint w = 0;
    glBindTexture(GL_TEXTURE_2D, evicted->texture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(w, 48);
    // Giving players back.
    for (int i = 1; i < 16; ++i) {
        pool.unusePlayer(static_cast<SmoothSeekPlayer*>(map_get_ptr<VideoSource>(&map, &layers[i])));
        EXPECT_EQ(total(), 16);
    }
    pool.unusePlayer(evicted);
    pool.unusePlayer(nullptr);
    EXPECT_EQ(pool.inUseCount(), 0);
    EXPECT_EQ(pool.freeCount(), 16);
    EXPECT_EQ(map_count(&map), 0u);
    map_destroy(&map);
}

// --- Canvas video layers -------------------------------------------------------------------------------------------

int frameNumberOfBitmap(const Bitmap& b) {
    const uint8_t* p = b.pixel(4, 4);
    return frameNumberOf(p[0], p[2]);
}

TEST(FMVideoLayer, LoopingWrapsTheTimeAndKeepsItsPositionInANewAsset) {
    FMVideoLayer layer;
    Bitmap still = Bitmap::make(2, 2);
    layer.setFirstFrame(still);
    EXPECT_TRUE(layer.contents().samePixels(still)) << "the still image until there is a frame";
    layer.setPaused(true);
    auto asset = MediaAsset::assetWithPath(numberedVideo());
    layer.setAsset(asset);
    ASSERT_TRUE(runMainLoopUntil([&] { return layer.player()->itemStatus() == MediaPlayer::ItemStatus::ReadyToPlay; }));
    layer.setTime(5.5);  // a 2 s video, looping: 1.5 s
    EXPECT_DOUBLE_EQ(layer.lastSeekTime(), 1.5);
    ASSERT_TRUE(runMainLoopUntil([&] { return layer.pendingTime() < 0; }));
    EXPECT_EQ(frameNumberOfBitmap(layer.contents()), 45);
    layer.setAsset(asset);  // the same asset changes nothing
    EXPECT_EQ(frameNumberOfBitmap(layer.contents()), 45);
    layer.setAsset(MediaAsset::assetWithPath(numberedVideo(2, 30, "48x16", "wide.mp4")));
    EXPECT_DOUBLE_EQ(layer.lastSeekTime(), 1.5) << "the position is kept";
}

TEST(FMEditorVideoLayer, StillImageAtZeroAndABacklogCancelledPastTen) {
    FMEditorVideoLayer layer;
    Bitmap still = Bitmap::make(3, 3);
    layer.setAsset(MediaAsset::assetWithPath(numberedVideo()));
    layer.setFirstFrame(still);
    layer.setTime(0);
    EXPECT_EQ(layer.requestCount(), 0);
    EXPECT_TRUE(layer.contents().samePixels(still));
    const int cancelsBefore = layer.cancelCount();
    for (int i = 1; i <= 12; ++i) layer.setTime(i * 0.1);
    EXPECT_EQ(layer.requestCount(), 12);
    EXPECT_EQ(layer.cancelCount(), cancelsBefore + 1) << "the twelfth found eleven outstanding";
    ASSERT_TRUE(runMainLoopUntil([&] { return layer.inFlightFrames() == 0; }));
    EXPECT_EQ(frameNumberOfBitmap(layer.contents()), 36);
    layer.setTime(-1);
    EXPECT_TRUE(layer.contents().samePixels(still));
}

}  // namespace
}  // namespace fm
