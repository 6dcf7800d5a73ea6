// The offscreen render of a recorded run: 10 s of a 200-layer prototype (fills, borders, corner radii, every
// tenth with a shadow) at 1920 x 1080, 600 frames, to an H.264 MP4 with the render's own settings (x264 preset
// "faster", CRF 18, yuv420p), beside x264 alone encoding the same pictures with those settings: decoded from the
// render's file into memory beforehand (yuv420p, x264's own form), encoded through libavcodec as the movie writer
// does, the packets dropped. What the render adds is drawing, reading back, turning B, G, R, A into yuv420p and
// writing the file. The pointer sweeps across the screen all the way (the arrow cursor is drawn), so every frame
// differs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// CPU time of the whole process (x264's and llvmpipe's threads included), seconds.
double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The file of the last render.
std::string& lastRender() {
    static std::string path;
    return path;
}

// The render's file: the render benchmark's, or, when the peer runs first, one made for it.
std::string renderedFile(const std::shared_ptr<Recording>& tape) {
    if (lastRender().empty()) {
        const RecordingRenderResult result = renderToFormat(tape, RecordingFormatMP4, false, kWidth, kHeight, {},
                                                            RecordingCursorArrow, scratch("render.mp4"));
        if (result.ok()) lastRender() = result.path;
    }
    return lastRender();
}

void BM_RenderMP4_1080p_10s(benchmark::State& state) {
    Prototype prototype;
    std::string path;
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_s();
        const RecordingRenderResult result = renderToFormat(prototype.tape, RecordingFormatMP4, false, kWidth, kHeight,
                                                            {}, RecordingCursorArrow, scratch("render.mp4"));
        cpu += process_cpu_s() - before;
        if (!result.ok()) {
            state.SkipWithError(result.reason.c_str());
            return;
        }
        path = result.path;
    }
    lastRender() = path;
    state.counters["frames_per_s"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_s"] = cpu / double(state.iterations());
}
BENCHMARK(BM_RenderMP4_1080p_10s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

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

// x264 on the render's 600 pictures, in memory, with the render's settings (libx264 through libavcodec, preset
// "faster", CRF 18, yuv420p, 60 frames a second, as many threads as x264 chooses); the encoder is opened and
// closed inside the timing, as the render's writer opens and closes its own.
void BM_X264Alone(benchmark::State& state) {
    Prototype prototype;
    const std::string source = renderedFile(prototype.tape);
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
        const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
        AVCodecContext* encoder = x264 ? avcodec_alloc_context3(x264) : nullptr;
        if (!encoder) {
            state.SkipWithError("no libx264");
            return;
        }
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
            state.SkipWithError("libx264 could not be opened");
            return;
        }
        AVPacket* packet = av_packet_alloc();
        bytes = 0;
        auto drain = [&] {
            while (avcodec_receive_packet(encoder, packet) >= 0) {
                bytes += size_t(packet->size);
                av_packet_unref(packet);
            }
        };
        for (size_t i = 0; i < pictures.frames.size(); ++i) {
            AVFrame* frame = pictures.frames[i];
            frame->pts = int64_t(i) * 1500;
            frame->pict_type = AV_PICTURE_TYPE_NONE;  // no frame types forced from the decoded stream
            avcodec_send_frame(encoder, frame);
            drain();
        }
        avcodec_send_frame(encoder, nullptr);
        drain();
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        cpu += process_cpu_s() - before;
    }
    state.counters["frames_per_s"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cpu_s"] = cpu / double(state.iterations());
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_X264Alone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
