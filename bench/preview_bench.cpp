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
#include "engine/Simulation.h"
#include "model/FMAnimationCurve.h"
#include "model/PropertyIds.h"
#include "platform/dispatch/Clock.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/Drawing.h"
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
            if (r > 0)
                cairoRoundedRectangle(cr, w, h, r);
            else
                cairo_rectangle(cr, 0, 0, w, h);
            set(cr, l->background_color, group || !l->parent ? 1 : l->opacity);
            cairo_fill(cr);
        }
        // A masking layer below the screen clips its children, and its scroll offset moves them (only the
        // transitions' scenes have such layers).
        const bool clipped = children && l->parent &&
                             (l->masks_to_bounds || l->basic.content_offset_x != 0 || l->basic.content_offset_y != 0);
        if (clipped) {
            cairo_save(cr);
            if (l->masks_to_bounds) {
                cairoRoundedRectangle(cr, l->width, l->height, l->basic.corner_radius);
                cairo_clip(cr);
            }
            cairo_translate(cr, -l->basic.content_offset_x, -l->basic.content_offset_y);
        }
        if (children)
            for (const Layer* c = l->basic.first_child; c; c = c->next) layer(cr, c);
        if (clipped) cairo_restore(cr);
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

// --- The engine's own transitions on the 500-layer screen ---------------------------------------------------------
//
// Each case plays a transition of the engine on the 390 x 844 screen of 50 rows (a row of 320 x 14 holding 9 rounded
// children at opacity 0.6, as the 5 % screen above), through the preview at 1170 x 2532: a tick a frame on a virtual
// clock, input queued as the view queues it. Counted are the frames the preview draws (ticks that move something):
// the process's CPU for the tick and the draw, and beside it, in the same run, one-thread cairo drawing the same
// frame (the runtime tree as the tick left it) whole, its thread's CPU. `ratio` is the first over the second. Each
// case times a fixed number of frames (kTransitionFrames), after one frame of each side drawn untimed: the first
// frame of either pays for caches (glyphs, shapes, cairo's own) that no later one does. (Before that, a busy
// machine ran one iteration, one cold frame, per repetition: those figures measured the first frame alone.)

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A row of the screen: 320 x 14 at the row's place (x the row's centre), 9 rounded children at opacity 0.6.
FMLayerPtr makeRow(const std::string& name, int g, double x, double y) {
    auto row = makeLayer(name);
    row->setPosition({x, y});
    row->setSize({320, 14});
    row->setBackgroundColor(makeFMColor(uint8_t(g * 5), 120, 200, 255));
    for (int i = 0; i < 9; ++i) {
        auto l = makeLayer(name + "." + std::to_string(i));
        l->setPosition({double(26 + i * 34), 7.0});
        l->setSize({34, 10});
        l->setBackgroundColor(makeFMColor(uint8_t(i * 25), uint8_t(g * 5), 60, 255));
        l->setRadius(5);
        l->setOpacity(0.6f);
        row->addSublayer(l);
    }
    return row;
}

// Two screens of `rows` rows from y = `top` down (row g named "R<g>", at `place(screen, g)`), each given its extra
// layers by `extra(screen, s)`; a tap anywhere on either screen goes to the other.
FMPrototypePtr makeTransitionScreens(FMScreenPtr* first, int rows, double top,
                                     const std::function<CGPoint(int, int)>& place,
                                     const std::function<void(int, FMScreen&)>& extra) {
    auto prototype = std::make_shared<FMPrototype>();
    FMScreenPtr screens[2] = {std::make_shared<FMScreen>("A", CGSize{390, 844}),
                              std::make_shared<FMScreen>("B", CGSize{390, 844})};
    for (int s = 0; s < 2; ++s) {
        screens[s]->setBackgroundColor(0xFFFFFFFFu);
        for (int g = 0; g < rows; ++g) {
            const CGPoint at = place(s, g);
            screens[s]->addSublayer(makeRow("R" + std::to_string(g), g, at.x, top + at.y + g * 16));
        }
        extra(s, *screens[s]);
        prototype->addScreen(screens[s]);
    }
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, screens[0], screens[1]));
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, screens[1], screens[0]));
    *first = screens[0];
    return prototype;
}

// A slide: 5 rows of 50 (50 layers, 10 %) slide 200 points right on a tap, to end partly off the screen, and back
// on the next (the default 0.3 s eased curve).
FMPrototypePtr makeSlide(FMScreenPtr* first) {
    return makeTransitionScreens(
        first, 50, 7,
        [](int s, int g) {
            return CGPoint{s == 1 && g >= 20 && g < 25 ? 415.0 : 215.0, 0};
        },
        [](int, FMScreen&) {});
}

// A card of 10 layers (2 %: 300 x 180, corners of 16, 9 rows of its own) springs in from below the screen on a tap,
// and out again on the next, over the 50 rows.
FMPrototypePtr makeSpringCard(FMScreenPtr* first) {
    return makeTransitionScreens(
        first, 50, 7,
        [](int, int) {
            return CGPoint{215, 0};
        },
        [](int s, FMScreen& screen) {
            auto card = makeLayer("Card");
            card->setPosition({195, s == 1 ? 600.0 : 844.0 + 120});
            card->setSize({300, 180});
            card->setRadius(16);
            card->setBackgroundColor(makeFMColor(250, 250, 255, 255));
            for (int i = 0; i < 9; ++i) {
                auto l = makeLayer("Card." + std::to_string(i));
                l->setPosition({150, 20.0 + i * 18});
                l->setSize({260, 12});
                l->setRadius(6);
                l->setBackgroundColor(makeFMColor(uint8_t(40 + i * 20), 90, 160, 255));
                card->addSublayer(l);
            }
            for (const int64_t property : {PropertyId::CenterX, PropertyId::CenterY})
                card->setAnimationInfo(testing::makeInfo(AnimationType::Spring, 0, 0.6), property);
            screen.addSublayer(card);
        });
}

// A pager of 4 pages at the top (390 x 96, paging across; each page a group of 9 rounded layers: 41 layers, 8 %) over
// 45 rows: one screen, swiped a page on and back by the pointer.
FMPrototypePtr makePager(FMScreenPtr* first) {
    return makeTransitionScreens(
        first, 45, 110,
        [](int, int) {
            return CGPoint{215, 0};
        },
        [](int, FMScreen& screen) {
            auto pager = makeLayer("Pager");
            pager->setPosition({195, 52});
            pager->setSize({390, 96});
            pager->setBackgroundColor(makeFMColor(235, 235, 240, 255));
            pager->setMasksToBounds(true);
            pager->setHorizontalBehavior(2);
            for (int p = 0; p < 4; ++p) {
                auto page = makeLayer("Page" + std::to_string(p));
                page->setPosition({195.0 + 390 * p, 48});
                page->setSize({374, 88});
                page->setRadius(12);
                page->setBackgroundColor(makeFMColor(uint8_t(60 * p), 140, 220, 255));
                for (int i = 0; i < 9; ++i) {
                    auto l = makeLayer("Page" + std::to_string(p) + "." + std::to_string(i));
                    l->setPosition({double(30 + i * 40), 44});
                    l->setSize({30, 60});
                    l->setRadius(8);
                    l->setBackgroundColor(makeFMColor(250, uint8_t(i * 25), uint8_t(p * 50), 255));
                    page->addSublayer(l);
                }
                pager->addSublayer(page);
            }
            screen.addSublayer(pager);
        });
}

// Plays `input` (what each tick of a cycle of `period` gets queued, by frame of the cycle and the clock's time) on the
// preview of `prototype` and times the frames drawn, beside one-thread cairo drawing each of them.
void playTransition(benchmark::State& state, const FMPrototypePtr& prototype, const FMScreenPtr& first, int period,
                    const std::function<void(FMPlaybackView&, int, double)>& input) {
    app();
    ScopedVirtualClock clock(1000);
    Preview preview(prototype, first);
    FMPlaybackView& view = preview.view;
    view.setPaused(false);
    view.displayLinkFired();  // the first tick after a pause steps nothing
    view.glLayer().displayIfNeeded();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1170, 2532);
    int frame = 0, drawn = 0, whole = 0, layers = 0;
    double cpu = 0, cairo = 0;
    // Ticks until one draws; the process's CPU for that tick and its draw.
    auto nextFrame = [&] {
        for (;;) {
            clock.advance(1.0 / 60);
            input(view, frame++ % period, clock.now());
            const double before = processSeconds();
            view.displayLinkFired();
            const bool draws = view.glLayer().needsDisplay();
            view.glLayer().displayIfNeeded();
            const double after = processSeconds();
            if (draws) return after - before;
        }
    };
    nextFrame();  // the warm-up frame of both sides
    CairoScreen::frame(surface, view.nullableSimulation()->runtime_root);
    for (auto _ : state) {
        cpu += nextFrame();
        ++drawn;
        whole += view.glLayer().softwareFrame().redrawn_whole;
        const Simulation* sim = view.nullableSimulation();
        const double before = threadSeconds();
        CairoScreen::frame(surface, sim->runtime_root);
        cairo += threadSeconds() - before;
        benchmark::DoNotOptimize(view.glLayer().image().constBits());
    }
    std::function<int(const Layer*)> count = [&](const Layer* l) {
        int n = 1;
        if (l->kind == LAYER_BASIC)
            for (const Layer* c = l->basic.first_child; c; c = c->next) n += count(c);
        return n;
    };
    if (const Simulation* sim = view.nullableSimulation()) layers = count(sim->runtime_root);
    cairo_surface_destroy(surface);
    state.counters["process_cpu_ms"] = 1000 * cpu / drawn;
    state.counters["cairo_one_thread_ms"] = 1000 * cairo / drawn;
    state.counters["ratio"] = cpu / cairo;
    state.counters["drawn_whole_fraction"] = double(whole) / drawn;
    state.counters["layers"] = layers;
}

// A tap at the screen's centre on the first frame of each cycle: a transition to the other screen.
void tapEachCycle(FMPlaybackView& view, int frame, double now) {
    if (frame != 0) return;
    view.enqueueEventType(INPUT_DOWN, QPointF(195, 300), QPointF(), now);
    view.enqueueEventType(INPUT_UP, QPointF(195, 300), QPointF(), now);
}

constexpr int kTransitionFrames = 120;

void BM_PreviewTransition500Layers1170x2532_Slide(benchmark::State& state) {
    FMScreenPtr first;
    auto prototype = makeSlide(&first);
    playTransition(state, prototype, first, 30, tapEachCycle);
}
BENCHMARK(BM_PreviewTransition500Layers1170x2532_Slide)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kTransitionFrames);

void BM_PreviewTransition500Layers1170x2532_SpringCardIn(benchmark::State& state) {
    FMScreenPtr first;
    auto prototype = makeSpringCard(&first);
    playTransition(state, prototype, first, 90, tapEachCycle);
}
BENCHMARK(BM_PreviewTransition500Layers1170x2532_SpringCardIn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kTransitionFrames);

// A swipe on the pager: down, 8 drags of 20 points a frame, up, then the page settles; one cycle swipes left (a page
// on), the next right (back).
void BM_PreviewTransition500Layers1170x2532_ScrollPaging(benchmark::State& state) {
    FMScreenPtr first;
    auto prototype = makePager(&first);
    int cycle = 0;
    playTransition(state, prototype, first, 60, [&](FMPlaybackView& view, int frame, double now) {
        if (frame == 0) ++cycle;
        const double direction = cycle % 2 ? -1 : 1, x0 = 195 - direction * 80;
        if (frame == 0) view.enqueueEventType(INPUT_DOWN, QPointF(x0, 52), QPointF(), now);
        if (frame >= 1 && frame <= 8)
            view.enqueueEventType(INPUT_DRAG, QPointF(x0 + direction * 20 * frame, 52), QPointF(), now);
        if (frame == 9) view.enqueueEventType(INPUT_UP, QPointF(x0 + direction * 160, 52), QPointF(), now);
    });
}
BENCHMARK(BM_PreviewTransition500Layers1170x2532_ScrollPaging)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kTransitionFrames);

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
