// The viewer binary: writing a document of 10,000 layers (500 text layers in three fonts, 200 drivers, no media)
// with and without its text layers, beside the fmd save of the same document; and the conversion of a 10 s 1080p
// portrait clip beside the ffmpeg command line doing the same work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "../tests/support/media_fixtures.h"
#include "../tests/support/prototype_fixtures.h"
#include "document/FMDocument.h"
#include "export/MediaTranscode.h"
#include "export/ViewerBinary.h"
#include "platform/foundation/Files.h"
#include "platform/media/MediaAsset.h"

namespace {

using namespace fm;

// Fifty screens, each holding the counts below.
constexpr int kScreens = 50;
// The screen counts as one layer, so the loop below adds 199, and 50 × 200 gives 10,000.
constexpr int kLayersPerScreen = 200;  // screens included: 10,000 layers
// Text layers take these in turn: the nth text layer gets kFonts[n % 3].
const char* const kFonts[] = {"DejaVu Sans", "DejaVu Serif", "Liberation Sans"};

// 50 screens of 199 layers each (groups of ten), every twentieth layer a text layer, four drivers a screen.
FMPrototypePtr makeDocument(bool withText) {
    auto prototype = std::make_shared<FMPrototype>();
    int texts = 0;
    for (int s = 0; s < kScreens; ++s) {
        auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s + 1), CGSize{375, 667});
        screen->setPosition({s * 500.0, 0});
        prototype->addScreen(screen);
        FMLayerPtr group;
        std::vector<FMLayerPtr> plain;
        // Only i = 7, 27, …, 187 satisfy i % 20 == 7: ten text layers per screen, 500 in all. With
        // no text, all 199 are plain.
        for (int i = 1; i < kLayersPerScreen; ++i) {
            FMLayerPtr layer;
            // A text layer never falls on i % 10 == 1, because i % 20 == 7 implies i % 10 == 7. So
            // the layers placed directly on the screen are always plain ones.
            if (withText && i % 20 == 7) {
                layer = FMLayer::textLayer();
                layer->setFontFamily(std::string(kFonts[texts % 3]));
                layer->setText("Item " + std::to_string(texts) +
                               (texts % 2 ? ": Settings and profile" : " — Quick actions"));
                ++texts;
            } else {
                layer = testing::makeLayer("Layer " + std::to_string(i), {double(i % 300), double(i % 600)}, {30, 20});
                layer->setBackgroundColor(makeFMColor(i % 256, (i * 7) % 256, (i * 13) % 256, 255));
                // Every fifth index gets an ease-out on CenterY. In the text document, no text
                // index is a multiple of five, so the same plain layers get it in both documents.
                if (i % 5 == 0)
                    layer->setAnimationInfo(testing::makeInfo(AnimationType::EaseOut, 0, 0.4), PropertyId::CenterY);
                plain.push_back(layer);
            }
            // The layers at 1, 11, 21, … go on the screen. A layer that can host sublayers becomes
            // the group for the ones after it, until the next such layer.
            if (i % 10 == 1 || !group) {
                screen->addSublayer(layer);
                if (layer->canHostSubLayers()) group = layer;
            } else {
                group->addSublayer(layer);
            }
        }
        // Each driver links plain[d] to plain[d + 10], so every screen needs at least 14 plain
        // layers; it has at least 189.
        for (int d = 0; d < 4; ++d) {
            auto link = std::make_shared<FMLink>();
            link->setInputLayer(plain[size_t(d)]);
            link->setInputProperty(PropertyId::CenterX);
            link->setOutputLayer(plain[size_t(d + 10)]);
            link->setOutputProperty(PropertyId::Opacity);
            link->setKeyframes({std::make_shared<FMKeyframe>(0, 1), std::make_shared<FMKeyframe>(300, 0.5)});
            screen->insertObjectInLinksAtIndex(link, size_t(d));
        }
        // Each screen after the first gets an event from its first plain layer back to the
        // previous screen: 49 transitions.
        if (s > 0)
            testing::appendTransition(prototype, testing::makeEvent(0, plain[0], prototype->screens()[size_t(s - 1)]));
    }
    return prototype;
}

// There is one document per flag, made on first use and kept for the whole run. A benchmark's
// first call therefore builds it outside its timed loop.
FMDocument& document(bool withText) {
    static FMDocument* documents[2] = {};
    FMDocument*& d = documents[withText ? 1 : 0];
    if (!d) {
        d = new FMDocument();
        d->setPrototype(makeDocument(withText));
    }
    return *d;
}

// A single temporary folder serves every benchmark. Each benchmark writes one fixed file name,
// overwritten on every iteration.
const std::string& outputFolder() {
    static const std::string folder = files::createUniqueTemporaryDirectory();
    return folder;
}

void BM_ViewerBinary(benchmark::State& state) {
    const bool withText = state.range(0) != 0;
    FMDocument& doc = document(withText);
    const std::string path = outputFolder() + "/bench.fmv";
    for (auto _ : state) {
        Error error;
        // A failed export skips the benchmark with the exporter's message instead of timing a
        // failure.
        if (!exportBinaryV2(doc, path, nullptr, nullptr, &error)) state.SkipWithError(error.message().c_str());
    }
    state.SetLabel(withText ? "10,000 layers, 500 text layers in 3 fonts" : "10,000 layers, no text");
}
// The document with text runs first, then the one without.
BENCHMARK(BM_ViewerBinary)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_FmdSave(benchmark::State& state) {
    // This is the same cached document BM_ViewerBinary writes with Arg(1), so the two formats are
    // compared on one model.
    FMDocument& doc = document(true);
    const std::string path = outputFolder() + "/bench.fmd";
    for (auto _ : state) {
        Error error;
        if (!doc.writeToURL(path, kFablemarkDocumentType, &error)) state.SkipWithError(error.message().c_str());
    }
    state.SetLabel("the same document with its text");
}
BENCHMARK(BM_FmdSave)->Unit(benchmark::kMillisecond);

// ---- Conversion of a 10 s 1080p portrait clip ----------------------------------------------------------------

// 1920 x 1080 encoded, shown turned a quarter clockwise, with a tone.
std::string portraitClip() {
    const std::string base = testing::makeMediaFixture(
        "bench-1080p.mp4", {"-f",   "lavfi",   "-i",       "testsrc2=size=1920x1080:rate=30:duration=10",
                            "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=44100:duration=10",
                            "-c:v", "libx264", "-preset",  "ultrafast",
                            "-crf", "20",      "-pix_fmt", "yuv420p",
                            "-c:a", "aac",     "-b:a",     "192k"});
    // The encoded base clip is remuxed, not re-encoded, adding only the rotation metadata to the
    // video stream.
    return testing::makeMediaFixture("bench-1080p-portrait.mp4",
                                     {"-i", base, "-c", "copy", "-metadata:s:v:0", "rotate=270"});
}

// What the asset section asks for this clip: 0.08 bits per pixel and frame at its full size.
constexpr double kVideoRate = double(0.08f) * 30 * 1080 * 1920;

void BM_TranscodePortrait(benchmark::State& state) {
    const std::string clip = portraitClip();
    // An empty path from the fixture is taken to mean ffmpeg could not make the clip.
    if (clip.empty()) return state.SkipWithError("no ffmpeg");
    const std::string out = outputFolder() + "/converted.mp4";
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, ok = false;
        // The output is 1080 wide and 1920 high, the portrait shape the clip is shown in.
        transcodeMedia(
            MediaAsset::assetWithPath(clip), out, nullptr, 1080, 1920, 6, kVideoRate, 128000,
            [&](bool success, const std::optional<Error>&) {
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                ok = success;
                cv.notify_all();
            },
            nullptr);
        std::unique_lock<std::mutex> lock(mutex);
        // Waiting on done, under the mutex, also covers a callback that fires before this wait
        // begins. Each conversion therefore finishes before the next iteration.
        cv.wait(lock, [&] { return done; });
        if (!ok) state.SkipWithError("conversion failed");
    }
}
// The work runs off this thread, so real time is measured; two iterations keep it to two 10 s
// conversions.
BENCHMARK(BM_TranscodePortrait)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FFmpegCommandLine(benchmark::State& state) {
    const std::string clip = portraitClip();
    if (clip.empty()) return state.SkipWithError("no ffmpeg");
    const std::string out = outputFolder() + "/ffmpeg.mp4";
    for (auto _ : state) {
        // ffmpeg turns the picture by the display matrix on its own.
        const int rc = testing::runProgram(
            {"ffmpeg",   "-hide_banner", "-loglevel", "error",   "-nostdin",  "-y",
             "-i",       clip,           "-c:v",      "libx264", "-b:v",      std::to_string(int64_t(kVideoRate)),
             "-pix_fmt", "yuv420p",      "-c:a",      "aac",     "-b:a",      "128000",
             "-ar",      "44100",        "-ac",       "2",       "-movflags", "+faststart",
             out});
        if (rc != 0) state.SkipWithError("ffmpeg failed");
    }
}
// ffmpeg runs as a child process, so only real time sees its work.
BENCHMARK(BM_FFmpegCommandLine)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// No Qt application is made, as nothing here makes widgets.
BENCHMARK_MAIN();
