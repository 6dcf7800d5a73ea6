#pragma once
// Helpers of the preview tests: the window controller's part for a preview (the runtime copy of a prototype), videos
// whose frames are colours that name their frame number (made with ffmpeg at test time), reading a texel of a GL
// texture back, and the one application object (offscreen platform).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/Conversion.h"
#include "model/FMPrototype.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/gl/GLContext.h"
#include "platform/media/MediaPlayer.h"
#include "platform/ui/Application.h"
#include "preview/FMPlaybackView.h"
#include "support/media_fixtures.h"

namespace fm::previewtest {

// The window controller's part: the runtime copy of a prototype.
struct DocumentDelegate : FMSimulatorDelegate {
    RuntimeDocument doc{};
    DocumentMappings mappings;
    explicit DocumentDelegate(const FMPrototypePtr& prototype) {
        document_init(&doc);
        EXPECT_TRUE(createDocumentFromFMDocument(prototype, &doc, &mappings));
    }
    ~DocumentDelegate() override {
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }
    RuntimeDocument* nullableDocument() override { return &doc; }
    DocumentMappings* nullableDocumentMappings() override { return &mappings; }
    // An edit of `prototype` (made by `edit`), as the document makes one: the rebuild notice, then the runtime copy
    // made again.
    void edit(const FMPrototypePtr& prototype, const std::function<void()>& edit) {
        NotificationCenter::defaultCenter().post("kDocumentWillMutateNotification", prototype.get());
        edit();
        document_destroy(&doc);
        mappings_remove_all(&mappings);
        document_init(&doc);
        EXPECT_TRUE(createDocumentFromFMDocument(prototype, &doc, &mappings));
    }
};

inline QApplication& app() {
    static int argc = 1;
    static char name[] = "test_preview";
    static char* argv[] = {name, nullptr};
    static Application* application = new Application(argc, argv);
    return *application;
}

// A `seconds` long video at `fps` whose frame n is the colour (4n, 128, 255 - 4n), lossless 4:4:4 H.264 with a
// keyframe every 10 frames (so exact seeks must decode from an earlier keyframe).
inline std::string numberedVideo(double seconds = 2, int fps = 30, const std::string& size = "32x32",
                                 const std::string& name = "numbered.mp4") {
    return testing::numberedClip(seconds, fps, size, false, 0, name);
}
using testing::frameNumberOf;

// The RGBA texel at (x, y) of a 2D texture (the shared GL context current).
inline std::vector<uint8_t> readTexel(uint32_t texture, int x = 0, int y = 0) {
    GLuint fbo = 0;
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> px(4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    glDeleteFramebuffers(1, &fbo);
    return px;
}
inline int frameNumberOfTexture(uint32_t texture) {
    auto px = readTexel(texture, 4, 4);
    return frameNumberOf(px[0], px[2]);
}

// Waits in real time, the virtual clock standing, until the player's decoder has done what it can for the clock's
// present time (MediaPlayer::decodingCaughtUp), running what falls due on the main queue meanwhile. A main loop run
// until a condition would move a virtual clock on to its next timer.
inline bool waitForDecoder(const MediaPlayer& player, int seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        drainMainQueue();
        if (player.decodingCaughtUp()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ffprobe's presentation times of a file's video frames, in order.
inline std::vector<double> probeFrameTimes(const std::string& path) {
    std::string out;
    if (testing::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                             "-of", "csv=p=0", path},
                            &out) != 0)
        return {};
    std::vector<double> times;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (!line.empty()) times.push_back(std::stod(line));
        pos = end + 1;
    }
    return times;
}

}  // namespace fm::previewtest
