// The offscreen render of a recorded run: 10 s of a 200-card prototype (fills, borders, corner radii, every tenth
// with a shadow) at 1920 x 1080, 600 frames, to an H.264 MP4 with the render's own settings (x264 preset "faster",
// CRF 18, yuv420p), beside x264 alone encoding the same pictures with those settings: decoded from the render's file
// into memory beforehand (yuv420p, x264's own form), encoded through libavcodec as the movie writer does, the packets
// dropped. What the render adds is stepping the prototype, drawing, reading back, turning B, G, R, A into yuv420p and
// writing the file. Three runs:
// - StaticScreen: one screen that never changes while the pointer sweeps across it (the arrow cursor is drawn), so
//   only the cursor's rows differ from frame to frame;
// - MovingCards: the same cards on two screens, in other places and of other sizes and corner radii, with a tap
//   every 0.5 s on a button that goes to the other screen: the cards move and change shape (0.3 s transitions) while
//   the pointer sweeps, so most frames are drawn anew and the shadows' masks change with the cards;
// - MovingCardsAllShadowed: the same with a shadow on every card, so that every card's shadow changes with it.
// Each pair runs in one process; the ratio of the render's wall time to its peer's is the figure, and with the
// process pinned to one core (taskset -c N) the one-core figure.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "engine/Conversion.h"
#include "engine/RuntimeDocument.h"
#include "engine/Simulation.h"
#include "export/RecordingRender.h"
#include "model/FMEvent.h"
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

enum class Run { StaticScreen, MovingCards, MovingCardsAllShadowed };

constexpr float kTapEvery = 0.5f;
constexpr CGPoint kButton{960, 1040};  // the "Go" button's centre, on both screens

// A card of the grid: 200 in 20 columns and 10 rows on screen A; on screen B, 10 columns and 20 rows of wider,
// flatter, rounder cards, in another order. Every tenth casts a shadow, or every one with `allShadowed`.
FMLayerPtr makeCard(int i, bool onB, bool allShadowed) {
    auto card = std::make_shared<FMLayer>();
    card->initWithName("Card " + std::to_string(i));
    if (!onB) {
        card->setPosition({48.0 + (i % 20) * 96, 54.0 + (i / 20) * 108});
        card->setSize({84, 96});
        card->setRadius(8);
    } else {
        const int j = (i * 37) % 200;  // another place
        card->setPosition({96.0 + (j % 10) * 192, 27.0 + (j / 10) * 54});
        card->setSize({176, 44});
        card->setRadius(20);
    }
    card->setBackgroundColor(0xFF000000u | uint32_t(40 + i % 7 * 30) | uint32_t(60 + i % 5 * 35) << 8 |
                             uint32_t(90 + i % 3 * 50) << 16);
    card->setBorderWidth(2);
    card->setBorderColor(0xFF202020u);
    if (i % 10 == 0 || allShadowed) {
        card->setShadowColor(0x80000000u);
        card->setShadowRadius(6);
        card->setShadowOffset({0, 3});
    }
    return card;
}

// The prototype and its tape: 10 s of the pointer sweeping across the screen at mid-height and, for MovingCards,
// a tap (down, then up two steps later) on the "Go" button every 0.5 s, from 0.25 s on.
struct Prototype {
    RuntimeDocument doc{};
    DocumentMappings mappings{};
    Simulation sim{};
    std::shared_ptr<Recording> tape;

    explicit Prototype(Run run) {
        globalGLContext();
        auto prototype = std::make_shared<FMPrototype>();
        const bool moving = run != Run::StaticScreen;
        std::vector<FMScreenPtr> screens;
        for (int s = 0; s < (moving ? 2 : 1); ++s) {
            auto screen = std::make_shared<FMScreen>(s ? "B" : "A", CGSize{kWidth, kHeight});
            screen->setBackgroundColor(0xFFF0F0F0u);
            for (int i = 0; i < 200; ++i) screen->addSublayer(makeCard(i, s == 1, run == Run::MovingCardsAllShadowed));
            if (moving) {
                auto go = std::make_shared<FMLayer>();
                go->initWithName("Go");
                go->setPosition(kButton);
                go->setSize({240, 60});
                go->setBackgroundColor(0xFF3060E0u);
                go->setRadius(12);
                screen->addSublayer(go);
            }
            prototype->addScreen(screen);
            screens.push_back(screen);
        }
        if (moving) {
            for (int s = 0; s < 2; ++s) {
                auto event = std::make_shared<FMEvent>(EventType::Tap);
                event->setSource(screens[size_t(s)]->sublayers().back());
                event->setDestination(screens[size_t(1 - s)]);
                prototype->addTransition(event, int64_t(prototype->countOfTransitions()));
            }
        }
        document_init(&doc);
        Error error;
        if (!createDocumentFromFMDocument(prototype, &doc, &mappings, &error)) std::abort();
        sim_init(&sim, &doc, MediaInterface{});
        sim_transition_to(&sim, sim.runtime_root, map_get_ptr<Layer>(&mappings.FMLayerToLayer, screens[0].get()),
                          false);
        tape = std::make_shared<Recording>();
        sim_copy(&tape->_sim, &sim);
        tape->_retained_FMImages_sb = mappings.retained_FMImages_sb;
        tape->setRecording(true);
        const float t0 = sim.timestamp;
        const Vec2 button{float(kButton.x - kWidth / 2.0), float(kButton.y - kHeight / 2.0)};
        int taps = 0, up = -1;  // the step of the pending tap's up
        for (int k = 0; k < 600; ++k) {
            const float t = t0 + float(k) / 60;
            const float x = -kWidth / 2.0f + kWidth * float(k) / 600;
            if (k == up) {
                tape->addEvent(InputEvent{t, button, {0, 0}, INPUT_UP});
                up = -1;
            } else if (up > k) {
                continue;  // the button is held
            } else if (moving && float(k) / 60 >= kTapEvery / 2 + float(taps) * kTapEvery) {
                tape->addEvent(InputEvent{t, button, {0, 0}, INPUT_DOWN});
                up = k + 2;
                ++taps;
            } else {
                tape->addEvent(InputEvent{t, {x, 0}, {0, 0}, INPUT_MOVE});
            }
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

// CPU time of the whole process (x264's and llvmpipe's threads included), seconds.
double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// x264 through libavcodec with the movie writer's settings (preset "faster", CRF 18, yuv420p, 60 frames a second,
// as many threads as x264 chooses) on `pictures`, in order: the bytes of its packets (dropped), or an error.
std::string encodeWithX264(const std::vector<AVFrame*>& pictures, size_t* bytes) {
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* encoder = x264 ? avcodec_alloc_context3(x264) : nullptr;
    if (!encoder) return "no libx264";
    encoder->width = kWidth;
    encoder->height = kHeight;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->time_base = AVRational{1, 90000};
    encoder->framerate = AVRational{60000, 1000};
    encoder->sample_aspect_ratio = AVRational{1, 1};
    encoder->thread_count = 0;
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // as for an MPEG-4 file
    AVDictionary* options = nullptr;
    av_dict_set(&options, "crf", std::to_string(18.0).c_str(), 0);
    av_dict_set(&options, "preset", "faster", 0);
    const int opened = avcodec_open2(encoder, x264, &options);
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&encoder);
        return "libx264 could not be opened";
    }
    AVPacket* packet = av_packet_alloc();
    *bytes = 0;
    auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) >= 0) {
            *bytes += size_t(packet->size);
            av_packet_unref(packet);
        }
    };
    for (size_t i = 0; i < pictures.size(); ++i) {
        AVFrame* frame = pictures[i];
        frame->pts = int64_t(i) * 1500;
        frame->pict_type = AV_PICTURE_TYPE_NONE;  // no frame types forced from the decoded stream
        avcodec_send_frame(encoder, frame);
        drain();
    }
    avcodec_send_frame(encoder, nullptr);
    drain();
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    return {};
}

// x264 on 60 grey pictures, untimed, before a render: the peer encodes after a render, in a process whose allocator
// already holds the pages of an encoder's buffers, so the render starts from the same state rather than paying alone
// for the kernel's first zeroing of those pages (about 4 % of its processor time).
void warmUpX264() {
    std::vector<AVFrame*> grey;
    for (int i = 0; i < 60; ++i) {
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = kWidth;
        frame->height = kHeight;
        av_frame_get_buffer(frame, 0);
        for (int plane = 0; plane < 3; ++plane)
            std::memset(frame->data[plane], 128,
                        size_t(frame->linesize[plane]) * size_t(plane ? kHeight / 2 : kHeight));
        grey.push_back(frame);
    }
    size_t bytes = 0;
    encodeWithX264(grey, &bytes);
    for (AVFrame*& f : grey) av_frame_free(&f);
}

const char* fileName(Run run) {
    switch (run) {
    case Run::StaticScreen: return "static.mp4";
    case Run::MovingCards: return "moving.mp4";
    case Run::MovingCardsAllShadowed: return "moving-shadowed.mp4";
    }
    return "render.mp4";
}

// The file of the last render of each run.
std::string& lastRender(Run run) {
    static std::string paths[3];
    return paths[int(run)];
}

// The render's file: the render benchmark's, or, when the peer runs first, one made for it.
std::string renderedFile(Run run, const std::shared_ptr<Recording>& tape) {
    if (lastRender(run).empty()) {
        const RecordingRenderResult result = renderToFormat(tape, RecordingFormatMP4, false, kWidth, kHeight, {},
                                                            RecordingCursorArrow, scratch(fileName(run)));
        if (result.ok()) lastRender(run) = result.path;
    }
    return lastRender(run);
}

void renderMP4(benchmark::State& state, Run run) {
    Prototype prototype(run);
    warmUpX264();
    std::string path;
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_s();
        const RecordingRenderResult result = renderToFormat(prototype.tape, RecordingFormatMP4, false, kWidth, kHeight,
                                                            {}, RecordingCursorArrow, scratch(fileName(run)));
        cpu += process_cpu_s() - before;
        if (!result.ok()) {
            state.SkipWithError(result.reason.c_str());
            return;
        }
        path = result.path;
    }
    lastRender(run) = path;
    state.counters["frames_per_s"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_s"] = cpu / double(state.iterations());
}

// The pictures of a movie file, decoded into memory in x264's own form (yuv420p), in order.
struct DecodedPictures {
    std::vector<AVFrame*> frames;
    explicit DecodedPictures(const std::string& path) {
        AVFormatContext* format = nullptr;
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return;
        const AVCodec* codec = nullptr;
        const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        AVCodecContext* decoder = stream >= 0 ? avcodec_alloc_context3(codec) : nullptr;
        if (decoder && avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar) >= 0 &&
            avcodec_open2(decoder, codec, nullptr) >= 0) {
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            auto receive = [&] {
                while (avcodec_receive_frame(decoder, frame) >= 0) {
                    AVFrame* copy = av_frame_alloc();  // its own pixels: the decoder's pool stays small
                    copy->format = frame->format;
                    copy->width = frame->width;
                    copy->height = frame->height;
                    av_frame_get_buffer(copy, 0);
                    av_frame_copy(copy, frame);
                    frames.push_back(copy);
                    av_frame_unref(frame);
                }
            };
            while (av_read_frame(format, packet) >= 0) {
                if (packet->stream_index == stream) avcodec_send_packet(decoder, packet);
                av_packet_unref(packet);
                receive();
            }
            avcodec_send_packet(decoder, nullptr);
            receive();
            av_frame_free(&frame);
            av_packet_free(&packet);
        }
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
    ~DecodedPictures() {
        for (AVFrame*& f : frames) av_frame_free(&f);
    }
};

// x264 on the render's 600 pictures, in memory, with the render's settings; the encoder is opened and closed inside
// the timing, as the render's writer opens and closes its own.
void x264Alone(benchmark::State& state, Run run) {
    Prototype prototype(run);
    const std::string source = renderedFile(run, prototype.tape);
    if (source.empty()) {
        state.SkipWithError("the render failed");
        return;
    }
    DecodedPictures pictures(source);
    if (pictures.frames.size() != 600) {
        state.SkipWithError("the render's file does not hold 600 pictures");
        return;
    }
    size_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_s();
        const std::string error = encodeWithX264(pictures.frames, &bytes);
        cpu += process_cpu_s() - before;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["frames_per_s"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["MB"] = double(bytes) / 1e6;
}

// Each render beside x264 alone on its pictures, in this order.
void BM_RenderMP4_1080p_10s_StaticScreen(benchmark::State& state) { renderMP4(state, Run::StaticScreen); }
void BM_X264Alone_StaticScreen(benchmark::State& state) { x264Alone(state, Run::StaticScreen); }
void BM_RenderMP4_1080p_10s_MovingCards(benchmark::State& state) { renderMP4(state, Run::MovingCards); }
void BM_X264Alone_MovingCards(benchmark::State& state) { x264Alone(state, Run::MovingCards); }
void BM_RenderMP4_1080p_10s_MovingCardsAllShadowed(benchmark::State& state) {
    renderMP4(state, Run::MovingCardsAllShadowed);
}
void BM_X264Alone_MovingCardsAllShadowed(benchmark::State& state) { x264Alone(state, Run::MovingCardsAllShadowed); }
BENCHMARK(BM_RenderMP4_1080p_10s_StaticScreen)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_X264Alone_StaticScreen)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RenderMP4_1080p_10s_MovingCards)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_X264Alone_MovingCards)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RenderMP4_1080p_10s_MovingCardsAllShadowed)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_X264Alone_MovingCardsAllShadowed)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
