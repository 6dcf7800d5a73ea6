// Pictures of sizes that are no multiple of a converter's block, in every codec that carries them, through each
// conversion into a buffer of ours: the player's frames, the still picture of a movie and a still image file, and the
// reader's frames. Every block made meanwhile has a guard zone after it, and each picture agrees with what the ffmpeg
// command line decodes (rows handed on with the padding, or a row short, would not).
#include <gtest/gtest.h>

#include "platform/dispatch/RunLoop.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaPlayer.h"
#include "platform/media/MediaReader.h"
#include "support/guarded_heap.h"
#include "support/odd_size_clips.h"

namespace fm {
namespace {

using namespace fm::testing;

// Each path against ffmpeg's conversion with the same scaler: the mean of their differences (a level or two of
// rounding) is far below that of a picture handed on with a wrong stride or a row short.
constexpr double kMostMeanDifference = 3;
constexpr const char* kPlayerScaler = "neighbor";
constexpr const char* kStillScaler = "bicubic+accurate_rnd+full_chroma_int+full_chroma_inp";
constexpr const char* kReaderScaler = "bilinear";

std::vector<uint8_t> swapRedAndBlue(const uint8_t* rgba, size_t pixels) {
    std::vector<uint8_t> out(rgba, rgba + pixels * 4);
    for (size_t i = 0; i < pixels; ++i) std::swap(out[i * 4], out[i * 4 + 2]);
    return out;
}

class OddSizes : public ::testing::TestWithParam<OddSizeClip> {
protected:
    void SetUp() override {
        path_ = GetParam().path();
        ASSERT_FALSE(path_.empty()) << "ffmpeg could not make " << GetParam().name();
    }
    size_t pixels() const { return size_t(GetParam().width) * size_t(GetParam().height); }
    void expectPicture(int width, int height, const uint8_t* bgra, const char* scaler, const char* path,
                       const std::string& file = {}) {
        ASSERT_EQ(width, GetParam().width) << path;
        ASSERT_EQ(height, GetParam().height) << path;
        const std::vector<uint8_t> expected = ffmpegFirstPictureBGRA(file.empty() ? path_ : file, scaler);
        ASSERT_EQ(expected.size(), pixels() * 4) << path;
        EXPECT_LT(meanColourDifference(bgra, expected.data(), pixels()), kMostMeanDifference) << path;
    }
    std::string path_;
};

// Each conversion runs with the guard zones; one past a block's end stops the program, one into a block's alignment
// is counted.
TEST_P(OddSizes, EachConversionWritesWithinItsBufferAndHandsOnThePicture) {
    const size_t overruns = GuardedHeap::overruns(), guarded = GuardedHeap::guardedBlocks();
    auto asset = MediaAsset::assetWithPath(path_);
    ASSERT_EQ(asset->load(), MediaAsset::Status::Loaded);
    {
        GuardedHeap guard;
        MediaPlayer player;
        player.replaceCurrentItem(asset);
        ASSERT_TRUE(runMainLoopUntil([&] { return player.itemStatus() != MediaPlayer::ItemStatus::Unknown; }, 60));
        ASSERT_EQ(player.itemStatus(), MediaPlayer::ItemStatus::ReadyToPlay);
        bool sought = false;
        player.seekToTime(0, 0, 0, [&](bool finished) { sought = finished; });
        ASSERT_TRUE(runMainLoopUntil([&] { return sought; }, 60));
        const PixelBufferPtr frame = player.copyPixelBufferForItemTime(0);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->bytes.size(), pixels() * 4);
        expectPicture(frame->width, frame->height, frame->bytes.data(), kPlayerScaler, "player");
    }
    {
        GuardedHeap guard;
        MediaImageGenerator generator(asset);
        auto still = generator.copyCGImageAtTime(MediaTime::zero());
        ASSERT_TRUE(still) << still.error().message();
        ASSERT_EQ(still->data.size(), pixels() * 4);
        const auto bgra = swapRedAndBlue(still->data.data(), pixels());
        expectPicture(still->width, still->height, bgra.data(), kStillScaler, "movie's still picture");
    }
    if (GetParam().codec == "mjpeg") {  // the same picture as a still image file
        const std::string jpeg = stillFixture("odd-" + GetParam().size() + ".jpg", GetParam().size(), {"-q:v", "3"});
        ASSERT_FALSE(jpeg.empty());
        GuardedHeap guard;
        auto still = decodeStillImageFile(jpeg);
        ASSERT_TRUE(still) << still.error().message();
        ASSERT_EQ(still->data.size(), pixels() * 4);
        const auto bgra = swapRedAndBlue(still->data.data(), pixels());
        expectPicture(still->width, still->height, bgra.data(), kStillScaler, "still image", jpeg);
    }
    {
        GuardedHeap guard;
        auto reader = MediaReader::create(asset);
        ASSERT_TRUE(reader);
        auto video = (*reader)->addVideoOutput(asset->tracksWithMediaType(MediaType::Video).at(0));
        ASSERT_TRUE(video && (*reader)->startReading());
        std::optional<VideoFrame> frame = video->copyNextFrame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->bgra.size(), pixels() * 4);
        expectPicture(frame->width, frame->height, frame->bgra.data(), kReaderScaler, "reader");
        int more = 0;
        while (video->copyNextFrame()) ++more;
        EXPECT_EQ(more, 2);
    }
    EXPECT_GT(GuardedHeap::guardedBlocks(), guarded);
    EXPECT_EQ(GuardedHeap::overruns(), overruns);
}

INSTANTIATE_TEST_SUITE_P(Clips, OddSizes, ::testing::ValuesIn(oddSizeClips()),
                         [](const ::testing::TestParamInfo<OddSizeClip>& info) { return info.param.name(); });

}  // namespace
}  // namespace fm
