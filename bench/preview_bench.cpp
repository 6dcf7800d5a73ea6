// The preview's frame: one tick (a step of a running 500-layer transition) and the draw of a 1170 x 2532 frame
// with its read-back, against the 16.7 ms of a 60 Hz display (llvmpipe). And 1080p H.264 decoding with the upload
// of each frame into its texture, against real time (30 frames a second). Beside the frame, the same 500-layer
// screen drawn by cairo on one thread at the same size, the software reference the frame is held to.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <epoxy/gl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/media_fixtures.h"
#include "../tests/support/prototype_fixtures.h"
#include "engine/Conversion.h"
#include "engine/RenderSoftware.h"
#include "platform/dispatch/Clock.h"
#include "platform/gl/GLContext.h"
#include "platform/media/MediaPlayer.h"
#include "platform/ui/Application.h"
#include "preview/FMPlaybackView.h"
#include "preview/PreviewMedia.h"

namespace {

using namespace fm;
using testing::makeLayer;

QApplication& app() {
    static int argc = 1;
    static char name[] = "bench_preview";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static Application* application = new Application(argc, argv);
    return *application;
}

// The CPU of every thread of the process: what a frame costs the machine, whatever else runs on it.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Delegate : FMSimulatorDelegate {
    RuntimeDocument doc{};
    DocumentMappings mappings;
    explicit Delegate(const FMPrototypePtr& p) {
        document_init(&doc);
        createDocumentFromFMDocument(p, &doc, &mappings);
    }
    ~Delegate() override {
        document_destroy(&doc);
        mappings_destroy(&mappings);
    }
    RuntimeDocument* nullableDocument() override { return &doc; }
    DocumentMappings* nullableDocumentMappings() override { return &mappings; }
};

// Two 390 x 844 screens of 500 layers (50 groups of 9 children, white behind them), each placed and coloured by `group`
// and `child` (screen, group, child); a tap on the first moves to the second, matching layers by name.
FMPrototypePtr makeGroupedScreens(FMScreenPtr* first, FMEventPtr* tap,
                                  const std::function<void(int, int, FMLayer&)>& group,
                                  const std::function<void(int, int, int, FMLayer&)>& child) {
    auto prototype = std::make_shared<FMPrototype>();
    FMScreenPtr screens[2] = {std::make_shared<FMScreen>("A", CGSize{390, 844}),
                              std::make_shared<FMScreen>("B", CGSize{390, 844})};
    for (int s = 0; s < 2; ++s) {
        screens[s]->setBackgroundColor(0xFFFFFFFFu);
        for (int g = 0; g < 50; ++g) {
            auto groupLayer = makeLayer("G" + std::to_string(g));
            group(s, g, *groupLayer);
            for (int i = 0; i < 9; ++i) {
                auto l = makeLayer("L" + std::to_string(g) + "." + std::to_string(i));
                child(s, g, i, *l);
                groupLayer->addSublayer(l);
            }
            screens[s]->addSublayer(groupLayer);
        }
        prototype->addScreen(screens[s]);
    }
    *first = screens[0];
    *tap = testing::makeEvent(EventType::Tap, screens[0], screens[1]);
    testing::appendTransition(prototype, *tap);
    return prototype;
}

// Two screens with the same 500 layers in other places, sizes and colours.
FMPrototypePtr makePrototype(FMScreenPtr* first, FMEventPtr* tap) {
    return makeGroupedScreens(
        first, tap,
        [](int s, int g, FMLayer& group) {
            group.setPosition({double(195 + s * 20), double(10 + g * 16)});
            group.setSize({360.0 - s * 40, 14});
            group.setBackgroundColor(makeFMColor(uint8_t(g * 5), 120, uint8_t(s * 200), 255));
        },
        [](int s, int g, int i, FMLayer& l) {
            l.setPosition({double(20 + i * 38 + s * 6), 7.0});
            l.setSize({30.0 + s * 4, 10});
            l.setBackgroundColor(makeFMColor(uint8_t(i * 25), uint8_t(g * 5), 60, 255));
            l.setRadius(float(2 + s * 3));
            l.setOpacity(s ? 0.6f : 1.0f);
        });
}

// The second screen of the prototype above as the runtime has it: what the cairo references draw.
struct SecondScreen {
    FMScreenPtr first;
    FMEventPtr tap;
    FMPrototypePtr prototype = makePrototype(&first, &tap);
    Delegate delegate{prototype};
    const Layer* root() {
        return map_get_ptr<Layer>(&delegate.mappings.FMLayerToLayer, prototype->screens().back().get());
    }
};

// A preview of a prototype's screen at 1170 x 2532 pixels (a 390 x 844 view at three times), its frame clock stopped,
// its programs built and buffers made (not part of a frame).
struct Preview {
    Delegate delegate;
    FMPlaybackView view{nullptr, false};
    Preview(const FMPrototypePtr& prototype, const FMScreenPtr& first) : delegate(prototype) {
        view.resize(390, 844);
        view.setDelegate(&delegate);
        view.setScreen(first);
        view.show();
        view.glLayer().setContentsScale(3);
        view.glLayer().display();
    }
};

void BM_PreviewFrame500Layers1170x2532(benchmark::State& state) {
    app();
    FMScreenPtr first;
    FMEventPtr tap;
    auto prototype = makePrototype(&first, &tap);
    Preview preview(prototype, first);
    FMPlaybackView& view = preview.view;
    int frames = 0;
    double stepSeconds = 0, drawSeconds = 0;
    using Steady = std::chrono::steady_clock;
    const double cpuStart = processSeconds();
    for (auto _ : state) {
        if (frames++ % 30 == 0) {
            view.runEvent(tap, 0);  // a transition in every frame measured
            view.setPaused(false);
        }
        const auto t0 = Steady::now();
        view.displayLinkFired();  // the step
        const auto t1 = Steady::now();
        view.glLayer().displayIfNeeded();  // the draw and the read-back
        const auto t2 = Steady::now();
        benchmark::DoNotOptimize(view.glLayer().image().constBits());
        stepSeconds += std::chrono::duration<double>(t1 - t0).count();
        drawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["step_ms"] = 1000 * stepSeconds / frames;
    state.counters["draw_and_readback_ms"] = 1000 * drawSeconds / frames;
    state.counters["process_cpu_ms"] = 1000 * (processSeconds() - cpuStart) / frames;
    state.counters["budget_ms"] = 16.7;
}
BENCHMARK(BM_PreviewFrame500Layers1170x2532)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 500-layer screen twice, the second with 25 of its layers (5 %) elsewhere: a tap on the first moves those 25
// and leaves the other 475 as they are. The layers are styled as the second screen above (children at opacity 0.6).
FMPrototypePtr makeFivePercentPrototype(FMScreenPtr* first, FMEventPtr* tap) {
    return makeGroupedScreens(
        first, tap,
        [](int, int g, FMLayer& group) {
            group.setPosition({215, double(10 + g * 16)});
            group.setSize({320, 14});
            group.setBackgroundColor(makeFMColor(uint8_t(g * 5), 120, 200, 255));
        },
        [](int s, int g, int i, FMLayer& l) {
            // Child 4 of every other group is the one that moves: 25 layers.
            const bool moves = s == 1 && i == 4 && g % 2 == 0;
            l.setPosition({double(26 + i * 34 + (moves ? 17 : 0)), 7.0});
            l.setSize({34, 10});
            l.setBackgroundColor(makeFMColor(uint8_t(i * 25), uint8_t(g * 5), 60, 255));
            l.setRadius(5);
            l.setOpacity(0.6f);
        });
}

// The preview's frame where 5 % of the layers move: ticks 1/60 s apart on a virtual clock, the tap's 0.3 s transition
// started again every 15 ticks, so that every frame measured moves the 25 layers and only them. CPU of the whole
// process per frame (every thread), beside BM_PreviewSceneCairo1170x2532_5PercentMovingScreen.
void BM_PreviewFrame500Layers1170x2532_5PercentMoving(benchmark::State& state) {
    app();
    ScopedVirtualClock clock(1000);
    FMScreenPtr first;
    FMEventPtr tap;
    auto prototype = makeFivePercentPrototype(&first, &tap);
    Preview preview(prototype, first);
    FMPlaybackView& view = preview.view;
    int frames = 0, drawn = 0;
    double cpu = 0;
    for (auto _ : state) {
        if (frames++ % 15 == 0) {
            view.runEvent(tap, 0);
            view.setPaused(false);
            view.displayLinkFired();  // the first tick after a pause steps nothing
            view.glLayer().displayIfNeeded();
        }
        clock.advance(1.0 / 60);
        const double before = processSeconds();
        view.displayLinkFired();
        if (view.glLayer().needsDisplay()) ++drawn;
        view.glLayer().displayIfNeeded();
        cpu += processSeconds() - before;
        benchmark::DoNotOptimize(view.glLayer().image().constBits());
    }
    state.counters["process_cpu_ms"] = 1000 * cpu / frames;
    state.counters["drawn_fraction"] = double(drawn) / frames;
    state.counters["budget_ms"] = 16.7;
}
BENCHMARK(BM_PreviewFrame500Layers1170x2532_5PercentMoving)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second screen of that prototype (its 450 layers at opacity 0.6 in 50 groups) drawn by cairo on one thread at
// 1170 x 2532: each layer a rounded fill, a childless translucent layer filled with its opacity in the colour, a
// translucent group through a pushed group.
struct CairoScreen {
    static void set(cairo_t* cr, uint32_t c, double opacity) {
        cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                              (c >> 24) / 255.0 * opacity);
    }
    static void layer(cairo_t* cr, const Layer* l) {
        if (!(l->opacity > 0)) return;
        cairo_save(cr);
        cairo_translate(cr, l->x - l->width / 2, l->y - l->height / 2);
        const bool children = l->kind == LAYER_BASIC && l->basic.first_child;
        const bool group = children && l->opacity < 1 && l->parent;
        if (group) cairo_push_group(cr);
        if (l->background_color >> 24) {
            const double w = l->width, h = l->height;
            const double r = l->kind == LAYER_BASIC ? l->basic.corner_radius : 0;
            if (r > 0) cairo_rounded_rectangle(cr, w, h, r);
            else cairo_rectangle(cr, 0, 0, w, h);
            set(cr, l->background_color, group || !l->parent ? 1 : l->opacity);
            cairo_fill(cr);
        }
        if (children)
            for (const Layer* c = l->basic.first_child; c; c = c->next) layer(cr, c);
        if (group) {
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, l->opacity);
        }
        cairo_restore(cr);
    }
    // The whole screen at three times its size into `surface`, cleared first.
    static void frame(cairo_surface_t* surface, const Layer* root) {
        cairo_t* cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_scale(cr, 3, 3);
        cairo_translate(cr, root->width / 2 - root->x, root->height / 2 - root->y);
        layer(cr, root);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
};

void BM_PreviewSceneCairo1170x2532(benchmark::State& state) {
    SecondScreen scene;
    const Layer* root = scene.root();
    if (!root) {
        state.SkipWithError("no runtime screen");
        return;
    }
    int layers = 0;
    for (const Layer* g = root->basic.first_child; g; g = g->next) {
        ++layers;
        for (const Layer* l = g->basic.first_child; l; l = l->next) ++layers;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1170, 2532);
    auto frame = [&] { CairoScreen::frame(surface, root); };
    frame();
    for (auto _ : state) frame();
    cairo_surface_destroy(surface);
    state.counters["layers"] = layers;
}
BENCHMARK(BM_PreviewSceneCairo1170x2532)->Unit(benchmark::kMillisecond)->UseRealTime();

// The screen the 5 % benchmark ends on, drawn whole by cairo on one thread at 1170 x 2532 (what redrawing each of its
// frames costs cairo), with the CPU of the process per frame.
void BM_PreviewSceneCairo1170x2532_5PercentMovingScreen(benchmark::State& state) {
    FMScreenPtr first;
    FMEventPtr tap;
    auto prototype = makeFivePercentPrototype(&first, &tap);
    Delegate delegate(prototype);
    const Layer* root = map_get_ptr<Layer>(&delegate.mappings.FMLayerToLayer, prototype->screens().back().get());
    if (!root) {
        state.SkipWithError("no runtime screen");
        return;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1170, 2532);
    auto frame = [&] { CairoScreen::frame(surface, root); };
    frame();
    const double cpuStart = processSeconds();
    for (auto _ : state) frame();
    state.counters["process_cpu_ms"] = 1000 * (processSeconds() - cpuStart) / double(state.iterations());
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_PreviewSceneCairo1170x2532_5PercentMovingScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same screen by cairo in horizontal bands, one thread a core: what a software path would take where the only
// OpenGL is a software rasteriser.
void BM_PreviewSceneCairoBands1170x2532(benchmark::State& state) {
    SecondScreen scene;
    const Layer* root = scene.root();
    if (!root) {
        state.SkipWithError("no runtime screen");
        return;
    }
    constexpr int kW = 1170, kH = 2532;
    const int bands = int(std::max(1u, std::thread::hardware_concurrency()));
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, kW);
    std::vector<uint8_t> pixels(size_t(stride) * kH);
    auto band = [&](int i) {
        const int y0 = kH * i / bands, y1 = kH * (i + 1) / bands;
        cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels.data() + size_t(y0) * size_t(stride),
                                                                       CAIRO_FORMAT_ARGB32, kW, y1 - y0, stride);
        cairo_t* cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_translate(cr, 0, -y0);
        cairo_scale(cr, 3, 3);
        cairo_translate(cr, root->width / 2 - root->x, root->height / 2 - root->y);
        CairoScreen::layer(cr, root);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    };
    auto frame = [&] {
        std::vector<std::thread> threads;
        for (int i = 1; i < bands; ++i) threads.emplace_back(band, i);
        band(0);
        for (auto& t : threads) t.join();
    };
    frame();
    for (auto _ : state) frame();
    state.counters["bands"] = bands;
}
BENCHMARK(BM_PreviewSceneCairoBands1170x2532)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read-back alone: one 1170 x 2532 RGBA frame out of a framebuffer.
void BM_ReadBack1170x2532(benchmark::State& state) {
    pushFablemarkGLContext();
    OffscreenBuffer buffer{};
    OffscreenBuffer_init(&buffer, 1170, 2532);
    std::vector<uint8_t> pixels(size_t(1170) * 2532 * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, buffer.framebuffer);
    for (auto _ : state) {
        glReadPixels(0, 0, 1170, 2532, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
    }
    OffscreenBuffer_destroy(&buffer);
    popFablemarkGLContext();
}
BENCHMARK(BM_ReadBack1170x2532)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode1080pH264WithUpload(benchmark::State& state) {
    const std::string path = testing::makeMediaFixture(
        "bench-1080p.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=4", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-preset", "veryfast", "-g", "30"});
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the 1080p fixture");
        return;
    }
    ScopedVirtualClock clock(0);
    pushFablemarkGLContext();
    MediaPlayer player;
    player.replaceCurrentItem(MediaAsset::assetWithPath(path));
    while (player.itemStatus() == MediaPlayer::ItemStatus::Unknown) std::this_thread::yield();
    uint32_t rect = 0, target = 0;
    player.setRate(1);
    int64_t frames = 0;
    for (auto _ : state) {
        // The next frame, as a 30 fps video asks for it, decoded and copied into its texture.
        clock.advance(1.0 / 30);
        if (player.currentTime() >= player.itemDuration() - 0.04) {
            state.PauseTiming();
            player.seekToTime(0, 0, 0, nullptr);
            player.setRate(1);
            state.ResumeTiming();
        }
        const double t = player.currentTime();
        PixelBufferPtr frame;
        for (;;) {
            if (player.hasNewPixelBufferForItemTime(t)) {
                frame = player.copyPixelBufferForItemTime(t);
                if (frame && frame->presentationTime >= t - 1.0 / 30) break;
            }
            std::this_thread::yield();
        }
        renderBGRA8SurfaceToTexture(frame.get(), &rect, &target);
        glFinish();
        ++frames;
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["real_time_fps"] = 30;
    popFablemarkGLContext();
}
BENCHMARK(BM_Decode1080pH264WithUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(240);

}  // namespace

BENCHMARK_MAIN();
