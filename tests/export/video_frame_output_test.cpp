// The render's video frame source: which frame of a clip shows at a media time, read by the media reader and
// uploaded into a texture of a GL context that shares objects with the process-wide one.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <vector>

#include "export/VideoFrameOutput.h"
#include "platform/gl/GLContext.h"
#include "platform/media/MediaAsset.h"
#include "support/media_fixtures.h"

namespace fm::testing {
namespace {

// 5 s at 10 frames a second; frame n is red n * 5 (lossless PNG pictures, so the colour is exact).
std::string indexedClip() {
    return makeMediaFixture("indexed.mov", {"-f", "lavfi", "-i", "color=c=black:size=16x8:rate=10:duration=5", "-vf",
                                            "format=rgb24,geq=r='N*5':g=0:b=0", "-c:v", "png"});
}

class VideoFrameOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        globalGLContext();
        context_ = createSharingGLContext();
        ASSERT_TRUE(context_);
        makeGLContextCurrent(context_);
        const std::string clip = indexedClip();
        ASSERT_FALSE(clip.empty());
        source_ = std::make_unique<VideoFrameOutput>(MediaAsset::assetWithPath(clip));
    }
    void TearDown() override {
        if (source_) source_->deleteTexture();
        source_.reset();
        makeGLContextCurrent(nullptr);
        if (context_) destroySharingGLContext(context_);
    }
    // The index of the frame shown (its red byte / 5), -1 for none.
    int shownIndex() const {
        const auto& frame = source_->lastSample();
        return frame ? frame->bgra[2] / 5 : -1;
    }
    GLContextRef context_ = nullptr;
    std::unique_ptr<VideoFrameOutput> source_;
};

TEST_F(VideoFrameOutputTest, ShowsTheFrameOfTheMediaTime) {
    struct Case {
        float time;
        bool loops;
        int index;
    };
    // In order, as a render asks: forward times read on, backward ones reopen.
    const std::vector<Case> cases = {
        {0.0f, false, 0},  {0.99f, false, 9},  {1.0f, false, 10},
        {12.5f, true, 25}, {12.5f, false, 49},  // clamped to the end: the last frame
        {-3.0f, false, 0},
    };
    for (const Case& c : cases) {
        source_->updateTextureAtTime(c.time, c.loops);
        EXPECT_EQ(shownIndex(), c.index) << c.time << (c.loops ? " looping" : "");
    }
    // The texture holds the frame shown.
    ASSERT_NE(source_->texture(), 0u);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source_->texture(), 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    std::vector<uint8_t> pixel(4);
    glReadPixels(3, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    EXPECT_EQ(pixel, (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST_F(VideoFrameOutputTest, ReadsOnForwardAndReopensOnALoop) {
    source_->updateTextureAtTime(4.0f, false);
    EXPECT_EQ(source_->readerOpenCount(), 1);
    EXPECT_NEAR(source_->readerStartTime(), 3.9, 1e-9);
    source_->updateTextureAtTime(4.98f, false);
    EXPECT_EQ(shownIndex(), 49);
    const double shownAt = source_->frameTime();
    source_->updateTextureAtTime(4.98f, false);  // the same time: nothing is read or copied again
    EXPECT_EQ(source_->frameTime(), shownAt);
    EXPECT_EQ(source_->readerOpenCount(), 1);
    // The loop restarts: a new reader whose window starts 0.1 s before the new time.
    source_->updateTextureAtTime(0.0f, true);
    EXPECT_EQ(source_->readerOpenCount(), 2);
    EXPECT_NEAR(source_->readerStartTime(), -0.1, 1e-9);
    EXPECT_EQ(shownIndex(), 0);
}

TEST_F(VideoFrameOutputTest, NoVideoTrackKeepsNoTexture) {
    source_->deleteTexture();
    source_ = std::make_unique<VideoFrameOutput>(MediaAsset::assetWithPath(audioFixture("tone.m4a", {"-c:a", "aac"})));
    source_->updateTextureAtTime(0.5f, false);
    EXPECT_EQ(source_->texture(), 0u);
    EXPECT_FALSE(source_->lastSample());
}

}  // namespace
}  // namespace fm::testing
