// The offscreen render of a recorded run: 10 s of a 200-layer prototype (fills, borders, corner radii, every
// tenth with a shadow) at 1920 x 1080, 600 frames, to an H.264 MP4 with the render's own settings (x264 preset
// "faster", CRF 18, yuv420p), beside the ffmpeg command-line tool encoding the same pictures with those settings.
// The pictures reach ffmpeg decoded from the render's file: the figure given for ffmpeg is its decode-and-encode
// time less a decode-only run. The pointer sweeps across the screen all the way (the arrow cursor is drawn), so
// every frame differs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/Conversion.h"
#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "export/RecordingRender.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/gl/GLContext.h"
#include "preview/Recording.h"

namespace {

using namespace fm;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr float kSeconds = 10;

// A folder of this run, removed with its files at exit.
std::string scratch(const std::string& name) {
    struct Folder {
        std::string path;
        Folder() {
            char pattern[] = "/tmp/fm-render-bench-XXXXXX";
            if (!::mkdtemp(pattern)) std::abort();
            path = pattern;
        }
        ~Folder() {
            const std::string command = "rm -rf '" + path + "'";
            if (std::system(command.c_str()) != 0) std::perror("rm");
        }
    };
    static const Folder folder;
    return folder.path + "/" + name;
}

// A screen of 200 cards in a 20 x 10 grid.
struct Prototype {
    RuntimeDocument doc{};
    DocumentMappings mappings{};
    Simulation sim{};
    std::shared_ptr<Recording> tape;

    Prototype() {
        globalGLContext();
        auto prototype = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Screen", CGSize{kWidth, kHeight});
        screen->setBackgroundColor(0xFFF0F0F0u);
        for (int i = 0; i < 200; ++i) {
            auto card = std::make_shared<FMLayer>();
            card->initWithName("Card " + std::to_string(i));
            card->setPosition({48.0 + (i % 20) * 96, 54.0 + (i / 20) * 108});
            card->setSize({84, 96});
            card->setBackgroundColor(0xFF000000u | uint32_t(40 + i % 7 * 30) | uint32_t(60 + i % 5 * 35) << 8 |
                                     uint32_t(90 + i % 3 * 50) << 16);
            card->setRadius(8);
            card->setBorderWidth(2);
            card->setBorderColor(0xFF202020u);
            if (i % 10 == 0) {
                card->setShadowColor(0x80000000u);
                card->setShadowRadius(6);
                card->setShadowOffset({0, 3});
            }
            screen->addSublayer(card);
        }
        prototype->addScreen(screen);
        document_init(&doc);
        Error error;
        if (!createDocumentFromFMDocument(prototype, &doc, &mappings, &error)) std::abort();
        sim_init(&sim, &doc, MediaInterface{});
        sim_transition_to(&sim, sim.runtime_root, map_get_ptr<Layer>(&mappings.FMLayerToLayer, screen.get()), false);
        tape = std::make_shared<Recording>();
        sim_copy(&tape->_sim, &sim);
        tape->_retained_FMImages_sb = mappings.retained_FMImages_sb;
        tape->setRecording(true);
        const float t0 = sim.timestamp;
        for (int k = 0; k < 600; ++k) {
            const float x = -kWidth / 2.0f + kWidth * float(k) / 600;
            tape->addEvent(InputEvent{t0 + float(k) / 60, {x, 0}, {0, 0}, INPUT_MOVE});
        }
        tape->addEvent(InputEvent{t0 + kSeconds, {-1000, -1000}, {0, 0}, INPUT_SCROLL});
        tape->setRecording(false);
    }
    ~Prototype() {
        tape.reset();
        sim_destroy(&sim);
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }
};

double seconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string& renderedFile() {
    static std::string path;
    return path;
}

void BM_RenderMP4_1080p_10s(benchmark::State& state) {
    Prototype prototype;
    std::string path;
    for (auto _ : state) {
        const RecordingRenderResult result = renderToFormat(prototype.tape, RecordingFormatMP4, false, kWidth, kHeight,
                                                            {}, RecordingCursorArrow, scratch("render.mp4"));
        if (!result.ok()) {
            state.SkipWithError(result.reason.c_str());
            return;
        }
        path = result.path;
    }
    const_cast<std::string&>(renderedFile()) = path;
    state.counters["frames_per_s"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderMP4_1080p_10s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// ffmpeg with the render's x264 settings on the same 600 pictures (decoded from the render's file).
void BM_FfmpegX264SameFrames(benchmark::State& state) {
    const std::string source = renderedFile();
    if (source.empty()) {
        state.SkipWithError("the render benchmark did not run");
        return;
    }
    const std::string decode = "ffmpeg -v error -nostdin -y -i '" + source + "' -f null -";
    const std::string encode = "ffmpeg -v error -nostdin -y -i '" + source +
                               "' -pix_fmt bgra -f rawvideo - | ffmpeg -v error -nostdin -y -f rawvideo -pix_fmt bgra"
                               " -s 1920x1080 -r 60 -i - -c:v libx264 -preset faster -crf 18 -pix_fmt yuv420p"
                               " -movflags +faststart '" + scratch("ffmpeg.mp4") + "'";
    double encodeOnly = 0;
    for (auto _ : state) {
        const double decoding = seconds(decode);
        const double both = seconds(encode);
        if (decoding < 0 || both < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        encodeOnly = both - decoding;
        state.SetIterationTime(encodeOnly);
    }
    state.counters["frames_per_s"] = encodeOnly > 0 ? 600 / encodeOnly : 0;
    state.counters["x_realtime"] = encodeOnly > 0 ? kSeconds / encodeOnly : 0;
}
BENCHMARK(BM_FfmpegX264SameFrames)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
