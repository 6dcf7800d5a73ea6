// The offscreen render of a recorded run on EGL surfaceless, read back by ffprobe and ffmpeg: a frame per 1/60 s
// step at n/60, the fit of the prototype into the output, ProRes alpha, the touch cursor, the sound, cancelling,
// failing, an odd output size and text whose glyphs reach far from their origins. Renders are a fraction of a second
// at small sizes.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/Render.h"
#include "engine/RenderDraw.h"
#include "engine/simulation_support.h"
#include "export/RecordingRender.h"
#include "export_support.h"
#include "media_check.h"
#include "model/FMImage.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/gl/GLContext.h"
#include "platform/ui/Helpers.h"
#include "preview/Recording.h"
#include "support/few_threads.h"
#include "support/guarded_heap.h"
#include "support/media_fixtures.h"
#include "support/odd_size_clips.h"
#include "support/prototype_fixtures.h"
#include "support/user_fonts.h"

namespace fm::testing {
namespace {

// A prototype played up to its first frame, and a tape of it: the start marker, `inner` events (times relative
// to the start) and the stop marker `duration` seconds later.
struct Tape {
    simtest::Player player;
    std::shared_ptr<Recording> recording;

    Tape(const FMPrototypePtr& prototype, const FMScreenPtr& screen, float duration, std::vector<InputEvent> inner = {},
         Vec2 start = {0, 0})
        : player(prototype) {
        EXPECT_TRUE(player.converted);
        globalGLContext();
        player.start(screen);
        recording = std::make_shared<Recording>();
        sim_copy(&recording->_sim, &player.sim);
        recording->_retained_FMImages_sb = player.mappings.retained_FMImages_sb;
        const float t0 = player.sim.timestamp;
        recording->setRecording(true);
        recording->addEvent(InputEvent{t0, start, {0, 0}, INPUT_MOVE});
        for (InputEvent e : inner) {
            e.time += t0;
            recording->addEvent(e);
        }
        recording->addEvent(InputEvent{t0 + duration, {-1000, -1000}, {0, 0}, INPUT_SCROLL});
        recording->setRecording(false);
    }
    ~Tape() { recording.reset(); }  // before the player's document goes
};

FMPrototypePtr prototypeWith(const FMScreenPtr& screen, std::vector<FMLayerPtr> layers) {
    auto prototype = std::make_shared<FMPrototype>();
    for (auto& layer : layers) screen->addSublayer(layer);
    prototype->addScreen(screen);
    return prototype;
}

// The frames the replay steps through: while the simulation's time is before the stop marker.
int stepsOf(float duration) {
    float t = 0;
    int n = 0;
    for (; t < duration; ++n) t += 1.0f / 60.0f;
    return n;
}

struct Render {
    RecordingRenderResult result;
    std::vector<double> fractions;
};

Render render(Tape& tape, unsigned format, int width, int height, const std::string& name, bool audio = false,
              int cursor = RecordingCursorNone, FMColor background = 0xFF00FF00u,
              std::function<bool(double)> answer = {}, const std::atomic<bool>* cancel = nullptr) {
    Render r;
    std::mutex mutex;
    r.result = renderToFormat(
        tape.recording, format, audio, width, height, CGColorCreateWithFMColor(background), cursor, scratchPath(name),
        [&](double f) {
            std::lock_guard<std::mutex> lock(mutex);
            r.fractions.push_back(f);
            return answer ? answer(f) : true;
        },
        cancel);
    return r;
}

std::vector<uint8_t> frameAt(const std::string& path, int n) {
    return ffmpegDecodeRGBA(path, "select=eq(n\\," + std::to_string(n) + ")");
}

const uint8_t* pixel(const std::vector<uint8_t>& rgba, int w, int x, int y) {
    return rgba.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
}

TEST(RecordingRender, FitTransformAndOutputPath) {
    struct Case {
        int W, H;
        float w, h;
        bool letterbox;
        float a, tx, ty;  // expected scale (x) and translation
    } cases[] = {
        {1920, 1080, 375, 667, true, float(0.9 * 1080 / 667), float((1920 - 0.9 * 1080 / 667 * 375) / 2), 54},
        {750, 1334, 375, 667, false, 2, 0, 0},
        {100, 100, 100, 101.5f, false, 1, 0, 0},  // 1.5 points off: stretched
        {100, 100, 100, 101.6f, true, float(0.9 * 100 / 101.6f), float((100 - 0.9 * 100 / 101.6f * 100) / 2), 5},
    };
    for (const Case& c : cases) {
        Mat23 m;
        EXPECT_EQ(recordingFitTransform(c.W, c.H, c.w, c.h, &m), c.letterbox) << c.W << "x" << c.H << " " << c.h;
        EXPECT_NEAR(m.a, c.a, 1e-4) << c.h;
        EXPECT_NEAR(m.tx, c.tx, 1e-3) << c.h;
        EXPECT_NEAR(m.ty, c.ty, 1e-3) << c.h;
        if (!c.letterbox) EXPECT_NEAR(m.d, float(c.H) / c.h, 1e-4) << "stretched to the exact size";
    }
    EXPECT_NEAR(float(0.9 * 1080 / 667), 1.4573f, 1e-4);
    EXPECT_EQ(recordingOutputPath("/a/run.mov", RecordingFormatMP4), "/a/run.mp4");
    EXPECT_EQ(recordingOutputPath("/a.b/run", RecordingFormatGIF), "/a.b/run.gif");
    EXPECT_EQ(recordingOutputPath("/a/run.mp4", 7), "/a/run.mp4");
    EXPECT_STREQ(extensionForFormat(RecordingFormatMOV), "mov");
}

TEST(RecordingRender, TapeSwitchesOnEmptyAndOffKeeps) {
    Recording tape;
    tape.setRecording(true);
    tape.addEvent(InputEvent{});
    tape.setRecording(true);  // no change
    EXPECT_EQ(tape.events().size(), 1u);
    tape.setRecording(false);
    EXPECT_EQ(tape.events().size(), 1u);
    tape.setRecording(true);
    EXPECT_TRUE(tape.events().empty());
}

TEST(RecordingRender, TwoMarkersGiveAFramePerStepLetterboxedOnTheBackground) {
    // A 60 x 100 screen, blue, into 120 x 80: letterboxed at 0.9 x 80 / 100, centred on green.
    auto screen = simtest::makeScreen("S", {60, 100});
    screen->setBackgroundColor(0xFFFF0000u);
    Tape tape(prototypeWith(screen, {}), screen, 0.25f);
    std::vector<std::string> revealed;
    setFileViewerForTesting([&](const std::string& path) { revealed.push_back(path); });
    drainMainQueue();  // reveals left by renders before this one
    revealed.clear();
    const Render r = render(tape, RecordingFormatMP4, 120, 80, "markers.mov", /*audio*/ true);
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    EXPECT_EQ(r.result.path.substr(r.result.path.size() - 4), ".mp4");
    EXPECT_EQ(r.result.audioState, AudioRenderingStateNone) << "no audible layer";
    const int steps = stepsOf(0.25f);
    EXPECT_EQ(r.result.frames, steps);

    std::string out;
    ASSERT_EQ(runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time", "-of",
                          "csv=p=0", r.result.path},
                         &out),
              0);
    std::vector<double> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) times.push_back(std::stod(line));
    ASSERT_EQ(int(times.size()), steps);
    for (size_t n = 0; n < times.size(); ++n) EXPECT_NEAR(times[n], double(n) / 60, 1e-3) << n;
    const nlohmann::json probe = ffprobe(r.result.path);
    EXPECT_EQ(streamCount(probe), 1u) << "no audio stream";
    EXPECT_EQ((*streamOfType(probe, "video"))["codec_name"], "h264");

    ASSERT_FALSE(r.fractions.empty());
    EXPECT_GE(r.fractions.back(), 1.0 - 1e-6);
    EXPECT_LT(r.fractions.back(), 1.0 + 1.0 / 60 / 0.25);
    EXPECT_TRUE(std::is_sorted(r.fractions.begin(), r.fractions.end()));

    const std::vector<uint8_t> frame = frameAt(r.result.path, 3);
    ASSERT_EQ(frame.size(), size_t(120 * 80 * 4));
    const double s = 0.9 * 80 / 100;  // 60 x 100 -> 43.2 x 72 at (38.4, 4)
    EXPECT_TRUE(pixelNear(frame, 120, 60, 40, 0, 0, 255)) << "the prototype in the middle";
    EXPECT_TRUE(pixelNear(frame, 120, 60, 1, 0, 255, 0)) << "the background above";
    EXPECT_TRUE(pixelNear(frame, 120, 30, 40, 0, 255, 0)) << "the background beside";
    EXPECT_TRUE(pixelNear(frame, 120, int(38.4 + 60 * s) - 3, 40, 0, 0, 255));

    drainMainQueue();
    EXPECT_EQ(revealed, std::vector<std::string>{r.result.path});
    setFileViewerForTesting({});
}

TEST(RecordingRender, FramesFollowTheScreenWhenATapChangesIt) {
    // A red screen whose grey button, tapped at 0.1 s, moves to a blue screen. Frames of an unchanged screen are
    // not drawn again: the frames before the tap and after the move must still show their own screen.
    auto prototype = std::make_shared<FMPrototype>();
    auto red = simtest::makeScreen("R", {100, 100});
    red->setBackgroundColor(0xFF0000FFu);
    auto blue = simtest::makeScreen("B", {100, 100});
    blue->setBackgroundColor(0xFFFF0000u);
    auto button = simtest::makeBox("Button", {25, 25}, {30, 30}, makeFMColor(128, 128, 128, 255));
    red->addSublayer(button);
    prototype->addScreen(red);
    prototype->addScreen(blue);
    appendTransition(prototype, makeEvent(EventType::Tap, button, blue));
    Tape tape(prototype, red, 1.0f,
              {InputEvent{0.1f, {-25, -25}, {0, 0}, INPUT_DOWN}, InputEvent{0.12f, {-25, -25}, {0, 0}, INPUT_UP}},
              {-25, -25});
    const Render r = render(tape, RecordingFormatMP4, 100, 100, "tap.mp4");
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    const std::vector<uint8_t> before = frameAt(r.result.path, 4), after = frameAt(r.result.path, r.result.frames - 1);
    ASSERT_EQ(before.size(), size_t(100 * 100 * 4));
    ASSERT_EQ(after.size(), size_t(100 * 100 * 4));
    EXPECT_TRUE(pixelNear(before, 100, 75, 75, 255, 0, 0)) << "red before the tap";
    EXPECT_TRUE(pixelNear(before, 100, 25, 25, 128, 128, 128)) << "with its button";
    EXPECT_TRUE(pixelNear(after, 100, 75, 75, 0, 0, 255)) << "blue once the transition is over";
    EXPECT_TRUE(pixelNear(after, 100, 25, 25, 0, 0, 255));
}

// A small box moving across a still screen: each frame draws again only where the box was and is, and the movie takes
// only the rows that changed. Where the box has left, every later frame shows the screen again; the bar below it
// stays in every frame.
TEST(RecordingRender, FramesDrawnInPartShowNothingOfTheBoxWhereItWas) {
    auto prototype = std::make_shared<FMPrototype>();
    auto from = simtest::makeScreen("From", {100, 100});
    auto to = simtest::makeScreen("To", {100, 100});
    for (const auto& screen : {from, to}) {
        screen->setBackgroundColor(0xFFFFFFFFu);
        screen->addSublayer(simtest::makeBox("Bar", {50, 95}, {100, 10}, makeFMColor(0, 0, 255, 255)));
    }
    auto box = simtest::makeBox("Box", {20, 20}, {20, 20}, makeFMColor(255, 0, 0, 255));
    from->addSublayer(box);
    to->addSublayer(simtest::makeBox("Box", {75, 70}, {20, 20}, makeFMColor(255, 0, 0, 255)));
    prototype->addScreen(from);
    prototype->addScreen(to);
    appendTransition(prototype, makeEvent(EventType::Tap, box, to));
    Tape tape(prototype, from, 0.6f,
              {InputEvent{0.05f, {-30, -30}, {0, 0}, INPUT_DOWN}, InputEvent{0.07f, {-30, -30}, {0, 0}, INPUT_UP}},
              {-30, -30});
    const Render r = render(tape, RecordingFormatMP4, 100, 100, "moving-box.mp4");
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    ASSERT_EQ(r.result.frames, stepsOf(0.6f));
    const std::vector<uint8_t> first = frameAt(r.result.path, 1);
    ASSERT_EQ(first.size(), size_t(100 * 100 * 4));
    EXPECT_TRUE(pixelNear(first, 100, 20, 20, 255, 0, 0)) << "the box where it starts";
    // The transition runs from the tap (frame 3 or 4) for 0.3 s: the box has left its corner by frame 16. Frames 16,
    // 19, ... 34 side by side:
    const std::vector<uint8_t> later = ffmpegDecodeRGBA(r.result.path,
                                                        "select=gte(n\\,16)*not(mod(n-16\\,3)),tile=7x1");
    ASSERT_EQ(later.size(), size_t(700 * 100 * 4));
    for (int k = 0; k < 7; ++k) {
        EXPECT_TRUE(pixelNear(later, 700, 100 * k + 13, 13, 255, 255, 255))
            << "nothing left where the box was, frame " << 16 + 3 * k;
        EXPECT_TRUE(pixelNear(later, 700, 100 * k + 50, 96, 0, 0, 255)) << "the bar, frame " << 16 + 3 * k;
    }
    const std::vector<uint8_t> last = frameAt(r.result.path, r.result.frames - 1);
    EXPECT_TRUE(pixelNear(last, 100, 75, 70, 255, 0, 0)) << "the box where it ends";
    EXPECT_TRUE(pixelNear(last, 100, 20, 20, 255, 255, 255));
}

// Pictures are drawn from their own images (on a software rasteriser the scene is drawn with cairo from the images'
// bitmaps): each of two picture layers shows its own colour, the screen's letterbox around them.
TEST(RecordingRender, EachPictureShowsItsOwnImage) {
    auto solid = [](uint8_t r, uint8_t g, uint8_t b) {
        Bitmap bitmap = Bitmap::make(8, 8);
        for (size_t i = 0; i < 64; ++i) {
            const uint8_t rgba[4] = {r, g, b, 255};
            std::memcpy(&bitmap.data[i * 4], rgba, 4);
        }
        return FMImage::imageWithOSImage(makeImage(std::move(bitmap)));
    };
    auto screen = simtest::makeScreen("P", {100, 50});
    auto left = FMLayer::layerWithImage(solid(255, 0, 0));
    left->setPosition({25, 25});
    left->setSize({40, 40});
    auto right = FMLayer::layerWithImage(solid(0, 0, 255));
    right->setPosition({75, 25});
    right->setSize({40, 40});
    Tape tape(prototypeWith(screen, {left, right}), screen, 0.1f);
    const Render r = render(tape, RecordingFormatMP4, 200, 140, "pictures.mp4");  // letterboxed at 1.8
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    const std::vector<uint8_t> frame = frameAt(r.result.path, 2);
    ASSERT_EQ(frame.size(), size_t(200 * 140 * 4));
    // The screen at (10, 25), 180 x 90; the pictures' centres at (55, 70) and (145, 70).
    EXPECT_TRUE(pixelNear(frame, 200, 55, 70, 255, 0, 0)) << "the left picture";
    EXPECT_TRUE(pixelNear(frame, 200, 145, 70, 0, 0, 255)) << "the right picture";
    EXPECT_TRUE(pixelNear(frame, 200, 100, 70, 255, 255, 255)) << "the screen between them";
    EXPECT_TRUE(pixelNear(frame, 200, 100, 5, 0, 255, 0)) << "the background above";
}

TEST(RecordingRender, ProResKeepsAlphaWhereNothingIsDrawn) {
    // A transparent 40 x 60 screen with a half-transparent red box in its top-left quarter, at exactly x 2.
    auto screen = simtest::makeScreen("S", {40, 60});
    screen->setBackgroundColor(0);
    Tape tape(prototypeWith(screen, {simtest::makeBox("Box", {10, 15}, {20, 30}, 0x800000FFu)}), screen, 0.1f);
    const Render r = render(tape, RecordingFormatMOV, 80, 120, "alpha.mp4");
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    EXPECT_EQ(r.result.path.substr(r.result.path.size() - 4), ".mov");
    const nlohmann::json probe = ffprobe(r.result.path);
    const nlohmann::json* video = streamOfType(probe, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)["codec_name"], "prores");
    EXPECT_EQ((*video)["profile"], "4444");
    EXPECT_EQ((*video)["width"], 80);
    EXPECT_EQ((*video)["height"], 120);
    EXPECT_NE((*video)["pix_fmt"].get<std::string>().find("yuva444p"), std::string::npos);
    EXPECT_EQ(probe["format"]["format_name"].get<std::string>().find("mov"), 0u);

    const std::vector<uint8_t> frame = frameAt(r.result.path, 1);
    ASSERT_EQ(frame.size(), size_t(80 * 120 * 4));
    EXPECT_EQ(pixel(frame, 80, 60, 90)[3], 0) << "transparent black where nothing is drawn";
    EXPECT_EQ(pixel(frame, 80, 78, 2)[3], 0);
    const uint8_t* box = pixel(frame, 80, 20, 30);
    EXPECT_NEAR(box[3], 128, 3);
    EXPECT_NEAR(box[0], 128, 4) << "red stored premultiplied";
    EXPECT_LT(box[1], 6);
}

// Where dark ink is in R, G, B, A pixels (rows top first): left, top, right, bottom; left > right for none.
struct InkBox {
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
};
InkBox darkInk(const std::vector<uint8_t>& rgba, int width, int height) {
    InkBox ink;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (pixel(rgba, width, x, y)[1] < 128) {
                ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

LayerTexture noMedia(void*, Layer*, float, float) { return {}; }

// The simulation as the preview's GL renderer draws it (the glyph atlas), stretched to width x height over white: R, G,
// B, A rows top first.
std::vector<uint8_t> drawnByGL(const Simulation& sim, int width, int height) {
    pushFablemarkGLContext();
    RenderContext ctx{};
    ctx.route = RenderRoute::GL;
    contextSetSize(&ctx, uint32_t(width), uint32_t(height));
    OffscreenBuffer frame{};
    OffscreenBuffer_init(&frame, uint32_t(width), uint32_t(height));
    save_glBindFramebuffer(frame.framebuffer);
    glViewport(0, 0, width, height);
    glClearColor(1, 1, 1, 1);
    glClearDepth(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    recordingFitTransform(width, height, sim.runtime_root->width, sim.runtime_root->height, &ctx.modelView);
    ctx.fbo = frame.framebuffer;
    drawHierarchy(&ctx, sim.runtime_root, &sim, nullptr, &noMedia, 0);
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    save_glBindFramebuffer(frame.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    context_destroy(&ctx);
    OffscreenBuffer_destroy(&frame);
    popFablemarkGLContext();
    return pixels;
}

// Text in a face whose em is small for its glyphs (DejaVu Serif with 128 or 64 units to the em instead of 2,048: every
// glyph 16 or 32 times its size, a "W" reaching 12 or 23 em above its origin) is recorded as the preview's GL renderer
// draws the same state: the ink of the text in a frame of the movie stands where and as large as there. The render's
// cairo drawing left out, band by band of the frame, the parts of glyphs more than 10 em from their origins, and the
// parts of glyphs more than an em outside their lines (U+1EB2, 2.9 em above its line).
TEST(RecordingRender, TextInAFaceWhoseGlyphsReachFarRecordsAsThePreviewDrawsIt) {
    struct Case {
        const char* family;
        const char* text;
        float size;
        CGSize screen;
    };
    const Case cases[] = {{"Serif Sixteen", "Wg", 12, {340, 300}},
                          {"Serif Sixteen", "Qy", 40, {900, 860}},
                          {"Serif Sixteen", "\xE1\xBA\xB2g", 12, {340, 300}},
                          {"Serif Thirty-Two", "Wg", 12, {640, 540}}};
    for (const auto& [family, unitsPerEm] : {std::pair{"Serif Sixteen", 128}, {"Serif Thirty-Two", 64}}) {
        installUserFont(family, std::string(family) + ".ttf", unitsPerEm);
        ASSERT_TRUE(TextFont::exists(family)) << family;
    }
    for (const Case& c : cases) {
        const std::string family = c.family;
        SCOPED_TRACE(family + ", \"" + c.text + "\" at " + std::to_string(int(c.size)) + " points");
        auto screen = simtest::makeScreen("S", c.screen);
        screen->setBackgroundColor(0xFFFFFFFFu);
        auto text = FMLayer::textLayer();
        text->setFontFamily(family);
        text->setFontSize(c.size);
        text->setText(std::string(c.text));
        text->setBackgroundColor(makeFMColor(0, 0, 0, 255));
        text->setSize({c.screen.width, c.screen.height - 60});  // 60 points down: room above the line
        text->setPosition({c.screen.width / 2, c.screen.height / 2 + 30});
        Tape tape(prototypeWith(screen, {text}), screen, 0.1f);
        const int width = int(c.screen.width), height = int(c.screen.height);
        const Render r = render(tape, RecordingFormatMP4, width, height, "far-reaching-glyphs.mp4");
        ASSERT_TRUE(r.result.ok()) << r.result.reason;
        const std::vector<uint8_t> recorded = frameAt(r.result.path, 1);
        ASSERT_EQ(recorded.size(), size_t(width) * size_t(height) * 4);
        const InkBox movie = darkInk(recorded, width, height),
                     preview = darkInk(drawnByGL(tape.player.sim, width, height), width, height);
        ASSERT_LE(preview.left, preview.right) << "the preview draws the text";
        EXPECT_NEAR(movie.left, preview.left, 2);
        EXPECT_NEAR(movie.top, preview.top, 2);
        EXPECT_NEAR(movie.right, preview.right, 2);
        EXPECT_NEAR(movie.bottom, preview.bottom, 2);
    }
}

TEST(RecordingRender, TouchCursorFollowsThePointerAndPresses) {
    // A black 100 x 100 screen at its own size. The pointer rests at the centre, presses from 0.1 s to 0.2 s and
    // leaves with the stop marker.
    auto screen = simtest::makeScreen("S", {100, 100});
    screen->setBackgroundColor(0xFF000000u);
    Tape tape(prototypeWith(screen, {}), screen, 0.3f,
              {InputEvent{0.1f, {0, 0}, {0, 0}, INPUT_DOWN}, InputEvent{0.2f, {0, 0}, {0, 0}, INPUT_UP}});
    const Render r = render(tape, RecordingFormatMP4, 100, 100, "cursor.mp4", false, RecordingCursorTouch);
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    auto centre = [&](int n) {
        const std::vector<uint8_t> frame = frameAt(r.result.path, n);
        return frame.size() == 100 * 100 * 4 ? int(pixel(frame, 100, 50, 50)[0]) : -1;
    };
    const int before = centre(3), pressed = centre(9), released = centre(15), last = centre(r.result.frames - 1);
    EXPECT_NEAR(before, 115, 20) << "the touch image: light";
    EXPECT_NEAR(pressed, 72, 20) << "the touch-down image: darker";
    EXPECT_NEAR(released, before, 8);
    EXPECT_LT(last, 10) << "the stop marker takes the cursor out of the picture";
    const std::vector<uint8_t> frame = frameAt(r.result.path, 3);
    EXPECT_LT(pixel(frame, 100, 50, 25)[0], 10) << "the cursor is 40 points wide";
}

// The arrow stands with its tip on the pointer, pointing up and to the left, at its own size, at half size and at
// twice its size (the output scaled), over a white screen.
TEST(RecordingRender, ArrowCursorTipStandsOnThePointer) {
    auto screen = simtest::makeScreen("S", {100, 100});
    screen->setBackgroundColor(0xFFFFFFFFu);
    Tape tape(prototypeWith(screen, {}), screen, 0.2f, {InputEvent{0.01f, {-20, -10}, {0, 0}, INPUT_MOVE}});
    for (const int size : {100, 50, 200}) {
        SCOPED_TRACE(size);
        const Render r = render(tape, RecordingFormatMP4, size, size, "arrow.mp4", false, RecordingCursorArrow);
        ASSERT_TRUE(r.result.ok()) << r.result.reason;
        const std::vector<uint8_t> frame = frameAt(r.result.path, 5);
        ASSERT_EQ(frame.size(), size_t(size * size * 4));
        const double s = size / 100.0, tipX = 30 * s, tipY = 40 * s;  // the pointer, (50 - 20, 50 - 10) points
        auto at = [&](double dx, double dy) {
            return int(pixel(frame, size, int(tipX + dx * s), int(tipY + dy * s))[0]);
        };
        EXPECT_LT(at(3, 9), 90) << "the arrow's black body, below and right of its tip";
        EXPECT_GT(at(-3, -3), 200) << "nothing above and left of the tip";
        EXPECT_GT(at(14, 3), 200) << "nothing right of the tip at its height";
        EXPECT_GT(at(3, 30), 200) << "nothing below the arrow";
    }
}

// A 32 x 32 video layer at (16, 16) of a clip red for 0.3 s then blue, with a tone, its timestamps starting `offset`
// seconds after 0.
FMLayerPtr toneClipLayer(double offset = 0) {
    std::vector<std::string> offsetArguments;
    if (offset != 0) offsetArguments = {"-output_ts_offset", std::to_string(offset)};
    std::string name = offset != 0 ? "red-blue-tone-" + std::to_string(int(offset)) + ".mp4" : "red-blue-tone.mp4";
    std::vector<std::string> arguments = {"-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=red:s=32x32:r=30:d=0.3",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=blue:s=32x32:r=30:d=0.3",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=frequency=440:sample_rate=44100:duration=0.6",
                                          "-filter_complex",
                                          "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                          "-map",
                                          "[v]",
                                          "-map",
                                          "2:a",
                                          "-c:v",
                                          "libx264",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-c:a",
                                          "aac",
                                          "-shortest"};
    arguments.insert(arguments.end(), offsetArguments.begin(), offsetArguments.end());
    const std::string clip = makeMediaFixture(name, arguments);
    EXPECT_FALSE(clip.empty());
    auto video = FMLayer::layerWithImage(FMImage::imageWithURL(clip));
    video->setName(std::string("Video"));
    video->setPosition({16, 16});
    video->setSize({32, 32});
    return video;
}

TEST(RecordingRender, SoundOfAnAudibleLayerAndFramesOfAVideoLayer) {
    // The frames follow the clip, the movie has its sound: a clip whose timestamps start after 0 as one starting at 0.
    for (const double offset : {0.0, 5.0}) {
        SCOPED_TRACE(offset);
        auto screen = simtest::makeScreen("S", {32, 32});
        Tape tape(prototypeWith(screen, {toneClipLayer(offset)}), screen, 0.5f);
        const Render r = render(tape, RecordingFormatMP4, 64, 64, "sound.mp4", /*audio*/ true);
        ASSERT_TRUE(r.result.ok()) << r.result.reason;
        EXPECT_EQ(r.result.audioState, AudioRenderingStateCompleted);
        const nlohmann::json probe = ffprobe(r.result.path);
        expectViewerSound(streamOfType(probe, "audio"));
        EXPECT_NEAR(numberField((*streamOfType(probe, "audio")), "duration"), 0.5, 0.06);
        // ffmpeg's sine source is an eighth of full scale: 0.088 RMS.
        EXPECT_NEAR(soundLevel(r.result.path), 0.125 * M_SQRT1_2, 0.02);
        const std::vector<uint8_t> early = frameAt(r.result.path, 6), late = frameAt(r.result.path, 27);
        EXPECT_TRUE(pixelNear(early, 64, 32, 32, 255, 0, 0)) << "the clip's frame at 0.1 s";
        EXPECT_TRUE(pixelNear(late, 64, 32, 32, 0, 0, 255)) << "the clip's frame at 0.45 s";
    }
}

// Every format, asked for sound, has it exactly where its row says it carries sound, and keeps the colour of a
// translucent layer as its row says: as drawn (premultiplied; a file without alpha shows it over black), or straight.
TEST(RecordingRender, EachFormatKeepsSoundAndColourAsItsRowSays) {
    auto screen = simtest::makeScreen("S", {64, 32});
    screen->setBackgroundColor(0);
    Tape tape(prototypeWith(screen, {toneClipLayer(), simtest::makeBox("Red", {48, 16}, {32, 32}, 0xE00000FFu)}),
              screen, 0.5f);
    for (const RecordingFormatRow& row : kRecordingFormats) {
        SCOPED_TRACE(row.title);
        const Render r = render(tape, row.code, 64, 32, std::string("row.") + row.extension, /*audio*/ true);
        ASSERT_TRUE(r.result.ok()) << r.result.reason;
        EXPECT_EQ(streamOfType(ffprobe(r.result.path), "audio") != nullptr, row.carriesSound);
        EXPECT_EQ(r.result.audioState, row.carriesSound ? AudioRenderingStateCompleted : AudioRenderingStateNone);
        const std::vector<uint8_t> frame = frameAt(r.result.path, 0);  // a GIF has a frame a change: two here
        ASSERT_EQ(frame.size(), size_t(64 * 32 * 4));
        const uint8_t* red = pixel(frame, 64, 48, 16);  // drawn at alpha 224
        EXPECT_NEAR(red[0], row.alpha == AlphaMode::Straight ? 255 : 224, 6);
        EXPECT_LT(red[1], 10);
        EXPECT_LT(red[2], 10);
    }
}

// A row that leaves out its stored preference, its writer, its sound or its alpha is refused by the rows' check (left
// out, each would read as a default: a straight-alpha encoder would be given premultiplied colour without a word, a
// new row would take Video's place in the user's defaults), and so is a row that takes another's stored preference.
TEST(RecordingRender, TheRowsCheckRefusesARowThatLeavesOutItsPreferenceWriterSoundOrAlpha) {
    // Refused as the program is compiled, too: MP4's row without its alpha.
    constexpr RecordingFormatRow withoutAlpha[] = {[] {
        RecordingFormatRow row = kRecordingFormats[0];
        row.alpha = {};
        return row;
    }()};
    static_assert(!recordingFormatsAreConsistent(withoutAlpha));
    // clang-format off
    const struct {
        const char* leftOut;
        void (*leaveOut)(RecordingFormatRow&);
    } cases[] = {
        {"preference", [](RecordingFormatRow& row) { row.preference = {}; }},
        {"another row's preference", [](RecordingFormatRow& row) { row.preference = int(row.preference) == 0 ? 1 : 0; }},
        {"writer", [](RecordingFormatRow& row) { row.writer = {}; }},
        {"carriesSound", [](RecordingFormatRow& row) { row.carriesSound = {}; }},
        {"alpha", [](RecordingFormatRow& row) { row.alpha = {}; }},
    };
    // clang-format on
    for (int at = 0; at < kRecordingFormatCount; ++at) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kRecordingFormats[at].title) + " without " + c.leftOut);
            RecordingFormatRow rows[kRecordingFormatCount];
            std::copy(std::begin(kRecordingFormats), std::end(kRecordingFormats), rows);
            ASSERT_TRUE(recordingFormatsAreConsistent(rows));
            c.leaveOut(rows[at]);
            EXPECT_FALSE(recordingFormatsAreConsistent(rows));
        }
    }
}

// A failed render's reason, which its alert shows: sentences, without the error's domain and code (the log's).
void expectReadableReason(const std::string& reason) {
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("com.tarnwick"), std::string::npos) << reason;
    EXPECT_TRUE(reason.back() == '.' || reason.back() == ')') << reason;
}

TEST(RecordingRender, CancelledAndFailedRendersLeaveNoFile) {
    // A cancel answered at the third progress report stops the render within a few frames of it, however late its
    // report queue runs (the render waits for answers it is too far ahead of): well within a second of a tape of a
    // minute, which a render that let the cancel pass would write whole.
    constexpr float kSeconds = 60;
    constexpr int kFramesOfASecond = 60;
    auto screen = simtest::makeScreen("S", {40, 40});
    Tape tape(prototypeWith(screen, {}), screen, kSeconds);
    for (const RecordingFormatRow& row : kRecordingFormats) {
        const unsigned format = row.code;
        SCOPED_TRACE(row.extension);
        // By the progress answer, with a file already at the path.
        const std::string path = recordingOutputPath(scratchPath("cancel"), format);
        ASSERT_TRUE(writeFileBytes(path, {1, 2, 3}));
        int calls = 0;
        RecordingRenderResult result = renderToFormat(tape.recording, format, true, 40, 40,
                                                      CGColorCreateWithFMColor(0xFF000000u), 0, path,
                                                      [&](double) { return ++calls < 3; });
        EXPECT_EQ(result.status, RecordingRenderResult::Status::Cancelled);
        EXPECT_FALSE(fileExists(path));
        EXPECT_LE(result.frames, kFramesOfASecond);
        // By the flag.
        std::atomic<bool> stop{true};
        result = renderToFormat(tape.recording, format, false, 40, 40, {}, 0, path, {}, &stop);
        EXPECT_EQ(result.status, RecordingRenderResult::Status::Cancelled);
        EXPECT_FALSE(fileExists(path));
        // A folder that does not exist.
        result = renderToFormat(tape.recording, format, false, 40, 40, {}, 0, "/nonexistent-folder/run.mp4");
        EXPECT_EQ(result.status, RecordingRenderResult::Status::Failed);
        expectReadableReason(result.reason);
    }
    // Refused at once, and the old file kept: an empty size.
    const std::string kept = scratchPath("kept.mp4");
    ASSERT_TRUE(writeFileBytes(kept, {1}));
    RecordingRenderResult result = renderToFormat(tape.recording, RecordingFormatMP4, false, 0, 40, {}, 0, kept);
    EXPECT_EQ(result.status, RecordingRenderResult::Status::Failed);
    EXPECT_TRUE(fileExists(kept));
    // A tape whose document changed.
    tape.recording->invalidate();
    result = renderToFormat(tape.recording, RecordingFormatMP4, false, 40, 40, {}, 0, kept);
    EXPECT_EQ(result.status, RecordingRenderResult::Status::Failed);
    EXPECT_TRUE(fileExists(kept));
}

TEST(RecordingRender, AWriteFailingMidwayAnswersFailedAndLeavesNoFile) {
    // Noise that does not compress, and files limited to 16 KiB: the writer fails after some frames.
    uint32_t seed = 1;
    auto noise = pictureAsset(256, 256, [&](int, int, uint8_t* p) {
        for (int c = 0; c < 3; ++c) p[c] = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    });
    auto screen = simtest::makeScreen("S", {256, 256});
    auto layer = FMLayer::layerWithImage(noise);
    layer->setPosition({128, 128});
    layer->setSize({256, 256});
    std::vector<InputEvent> moves;
    for (int k = 1; k < 60; ++k)
        moves.push_back(InputEvent{float(k) / 60 - 0.005f, {float(k % 40) - 20, 0}, {0, 0}, INPUT_MOVE});
    Tape tape(prototypeWith(screen, {layer}), screen, 1.0f, moves);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (unsigned format : {RecordingFormatMP4, RecordingFormatGIF}) {
        SCOPED_TRACE(extensionForFormat(format));
        const Render r = render(tape, format, 256, 256, "full", false, RecordingCursorArrow);
        EXPECT_EQ(r.result.status, RecordingRenderResult::Status::Failed);
        expectReadableReason(r.result.reason);
        EXPECT_FALSE(fileExists(r.result.path)) << readFileBytes(r.result.path).size();
    }
    setrlimit(RLIMIT_FSIZE, &old);
}

// No thread can be had for the render's queues (its reports, a GIF's frame writes): the render fails at once with
// the reason and leaves no file, where it waited for ever for its reports before. Threads back, it renders.
TEST(RecordingRender, ARenderWhoseQueuesGetNoThreadFailsWithTheReason) {
    auto screen = simtest::makeScreen("S", {40, 40});
    Tape tape(prototypeWith(screen, {}), screen, 1.0f);
    for (unsigned format : {RecordingFormatMP4, RecordingFormatGIF}) {
        SCOPED_TRACE(extensionForFormat(format));
        {
            FewThreads none(0);
            const Render r = render(tape, format, 40, 40, "threadless");
            EXPECT_EQ(r.result.status, RecordingRenderResult::Status::Failed);
            EXPECT_EQ(r.result.reason,
                      "Fablemark could not start a thread to export it: the system is short of memory or of threads.");
            EXPECT_FALSE(fileExists(r.result.path));
        }
        EXPECT_TRUE(render(tape, format, 40, 40, "threadless").result.ok());
    }
}

TEST(RecordingRender, GifDelaysFollowTheRecordingsClock) {
    std::vector<int> first;
    for (uint64_t n = 0; n < 13; ++n) first.push_back(recordingGifDelay(n));
    EXPECT_EQ(first, (std::vector<int>{2, 0, 2, 2, 2, 2, 2, 0, 2, 2, 2, 2, 2}));
    for (uint64_t steps : {60u, 600u, 6000u}) {
        uint64_t sum = 0;
        for (uint64_t n = 0; n < steps; ++n) sum += recordingGifDelay(n);
        EXPECT_EQ(sum, steps * 100 / 60) << steps << " steps";
    }
}

// The arrow moving a point a step, so that every frame differs: the GIF lasts as long as the movie of the same
// recording, and no frame asks for less than 2/100 s (which players show as 1/10 s). The last step (32 steps: it
// shares its slot with the one before) is the GIF's last picture: the stop marker has taken the arrow away.
TEST(RecordingRender, AGifLastsAsLongAsTheMovieOfTheSameRecording) {
    auto screen = simtest::makeScreen("S", {40, 40});
    std::vector<InputEvent> moves;
    for (int k = 1; k < 30; ++k)
        moves.push_back(InputEvent{float(k) / 60 - 0.005f, {float(k % 10) - 5, 0}, {0, 0}, INPUT_MOVE});
    ASSERT_EQ(stepsOf(0.53f), 32);
    ASSERT_EQ(recordingGifDelay(31), 0);
    Tape tape(prototypeWith(screen, {}), screen, 0.53f, moves, {-10, 0});
    std::map<unsigned, double> durations;
    std::string gif;
    for (unsigned format : {RecordingFormatGIF, RecordingFormatMP4}) {
        const Render r = render(tape, format, 40, 40, "run", false, RecordingCursorArrow);
        ASSERT_TRUE(r.result.ok()) << r.result.reason;
        const nlohmann::json probe = ffprobe(r.result.path);
        ASSERT_FALSE(probe.is_null());
        durations[format] = numberField(probe["format"], "duration");
        if (format == RecordingFormatGIF) gif = r.result.path;
    }
    EXPECT_NEAR(durations[RecordingFormatMP4], stepsOf(0.53f) / 60.0, 0.001);
    EXPECT_NEAR(durations[RecordingFormatGIF], durations[RecordingFormatMP4], 0.021);
    const std::vector<uint8_t> last = ffmpegDecodeRGBA(gif, "reverse");
    ASSERT_EQ(last.size(), 40u * 40u * 4u);
    int dark = 0;
    for (size_t i = 0; i < last.size(); i += 4) dark += last[i] + last[i + 1] + last[i + 2] < 150;
    EXPECT_EQ(dark, 0) << "the arrow is still in the GIF's last picture";
    std::string text;
    ASSERT_EQ(runProgram({"giftext", gif}, &text), 0);
    size_t delays = 0, tooShort = 0;
    for (size_t at = text.find("DelayTime: "); at != std::string::npos; at = text.find("DelayTime: ", at + 1)) {
        ++delays;
        tooShort += std::stoi(text.substr(at + 11)) < 2;
    }
    EXPECT_GE(delays, 20u) << text.substr(0, 2000);
    EXPECT_EQ(tooShort, 0u) << text.substr(0, 2000);
}

TEST(RecordingRender, OddWidthIsPaddedForFourTwoZero) {
    // 375 x 667 at "1080h": 607 x 1080. A red band across the top shows the rows come back top first.
    auto screen = simtest::makeScreen("S", {375, 667});
    Tape tape(prototypeWith(screen, {simtest::makeBox("Top", {187.5, 50}, {375, 100}, 0xFF0000FFu)}), screen, 0.05f);
    const Render r = render(tape, RecordingFormatMP4, 607, 1080, "odd.mp4");
    ASSERT_TRUE(r.result.ok()) << r.result.reason;
    const nlohmann::json probe = ffprobe(r.result.path);
    const nlohmann::json* video = streamOfType(probe, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*video)["width"], 608);
    EXPECT_EQ((*video)["height"], 1080);
    EXPECT_EQ((*video)["sample_aspect_ratio"], "607:608");
    EXPECT_EQ((*video)["display_aspect_ratio"], "607:1080");
    const std::vector<uint8_t> frame = frameAt(r.result.path, 0);
    ASSERT_EQ(frame.size(), size_t(608 * 1080 * 4));
    EXPECT_TRUE(pixelNear(frame, 608, 300, 20, 255, 0, 0));
    EXPECT_TRUE(pixelNear(frame, 608, 300, 1000, 255, 255, 255));
    EXPECT_TRUE(pixelNear(frame, 608, 607, 20, 255, 0, 0)) << "the padding repeats the last column";
    EXPECT_TRUE(pixelNear(frame, 608, 607, 1000, 255, 255, 255));
}

// A screen the size of a clip of a size that is no multiple of a converter's block, filled by a layer showing the clip,
// recorded as MP4 and as GIF at that size: every block made meanwhile has a guard zone after it (the reader's frames,
// the pictures read back, padded and turned into the writer's and the GIF's).
class RecordingOddSizes : public ::testing::TestWithParam<OddSizeClip> {};

TEST_P(RecordingOddSizes, FramesOfEverySizeStayWithinTheirBuffers) {
    const OddSizeClip& clip = GetParam();
    const std::string path = clip.path();
    ASSERT_FALSE(path.empty());
    const double w = clip.width, h = clip.height;
    auto screen = simtest::makeScreen("S", {w, h});
    auto video = FMLayer::layerWithImage(FMImage::imageWithURL(path));
    video->setPosition({w / 2, h / 2});
    video->setSize({w, h});
    Tape tape(prototypeWith(screen, {video}), screen, 0.2f);
    const size_t overruns = GuardedHeap::overruns(), guarded = GuardedHeap::guardedBlocks();
    for (const unsigned format : {unsigned(RecordingFormatMP4), unsigned(RecordingFormatGIF)}) {
        SCOPED_TRACE(format);
        GuardedHeap guard;
        const Render r = render(tape, format, clip.width, clip.height,
                                "odd-" + clip.name() + (format == RecordingFormatGIF ? ".gif" : ".mp4"));
        ASSERT_TRUE(r.result.ok()) << r.result.reason;
        const nlohmann::json probe = ffprobe(r.result.path);
        const nlohmann::json* stream = streamOfType(probe, "video");
        ASSERT_TRUE(stream);
        EXPECT_GE(numberField(*stream, "width"), clip.width);
    }
    EXPECT_GT(GuardedHeap::guardedBlocks(), guarded);
    EXPECT_EQ(GuardedHeap::overruns(), overruns);
}

INSTANTIATE_TEST_SUITE_P(Clips, RecordingOddSizes, ::testing::ValuesIn(oddSizeClipPerSize()),
                         [](const ::testing::TestParamInfo<OddSizeClip>& info) { return info.param.name(); });

}  // namespace
}  // namespace fm::testing
