#include "export/RecordingRender.h"

#include <cairo.h>
#include <epoxy/gl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "engine/Conversion.h"
#include "engine/RenderDraw.h"
#include "engine/RenderSoftware.h"
#include "engine/Simulation.h"
#include "export/ExportAudioMix.h"
#include "export/Gif.h"
#include "export/VideoFrameOutput.h"
#include "export/WebViewerExport.h"
#include "model/FMColor.h"
#include "model/FMImage.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/gl/GLContext.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaWriter.h"
#include "platform/ui/Helpers.h"
#include "preview/PreviewMedia.h"
#include "preview/Recording.h"
#include "util/Assert.h"

#ifndef FABLEMARK_RESOURCE_DIR
#define FABLEMARK_RESOURCE_DIR "resources"
#endif

namespace fm {

bool recordingFitTransform(int width, int height, float rootWidth, float rootHeight, Mat23* transform) {
    const double W = width, H = height, w = rootWidth, h = rootHeight;
    const double mismatch = std::fabs(std::round(w * H / W) - h);
    *transform = kMat23Identity;
    if (mismatch > 1.5) {
        const double s = std::min(0.9 * W / w, 0.9 * H / h);
        mat23_translate(transform, float((W - s * w) * 0.5), float((H - s * h) * 0.5));
        mat23_scale(transform, float(s));
        return true;
    }
    mat23_scale_xy(transform, float(W / w), float(H / h));
    return false;
}

std::string recordingOutputPath(const std::string& path, unsigned format) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? path.substr(0, dot) : path) + "." + extensionForFormat(format);
}

uint16_t recordingGifDelay(uint64_t frame) {
    // Step n falls in slot 5n / 6 (slot k of 2 hundredths begins at k / 50 s). The first step of a slot carries the
    // slot's delay; the slot shows the last step that falls in it (the render hands it over when the next begins).
    return frame == 0 || frame * 5 / 6 != (frame - 1) * 5 / 6 ? 2 : 0;
}

namespace {

constexpr float kStep = 1.0f / 60.0f;  // 0.016666668
// Progress reports queued on "gif" and not yet answered, at most: past them the render waits for the answers, so
// that a cancel takes effect within a few frames however late the queue gets to run (a busy machine).
constexpr int kReportsAhead = 8;

// --- Video layers: their frames decoded on demand ----------------------------------------------------------------

class VideoFrameSource final : public VideoSource {
public:
    explicit VideoFrameSource(std::shared_ptr<MediaAsset> asset) : output_(std::move(asset)) {}
    void updateTextureWithSim(Simulation* sim, Layer* layer) override { output_.updateTextureWithSim(sim, layer); }
    uint32_t texture() const override { return output_.texture(); }
    int32_t orientation() const override { return output_.orientation(); }
    void seekToTime(MediaTime, MediaTime, MediaTime) override {}
    void deleteTexture() { output_.deleteTexture(); }

private:
    VideoFrameOutput output_;
};

const VideoSourceClass kVideoFrameOutputClass = {"VideoFrameOutput", [](std::shared_ptr<MediaAsset> asset) {
                                                     return asset
                                                                ? static_cast<VideoSource*>(new VideoFrameSource(asset))
                                                                : nullptr;
                                                 }};

void videoRenderer_mediaLayerAdded(Layer*, Simulation*, void*) {}
bool videoRenderer_mediaLayerUpdate(Layer*, Simulation*, void*) { return true; }
void videoRenderer_mediaLayerRemoved(Layer* layer, Simulation*, void* context) {
    FM_ASSERT(context && "ctx");
    Map* map = static_cast<MediaContext*>(context)->layer_to_avplayer;
    auto* source = map_get_ptr<VideoSource>(map, layer);
    if (!source) return;
    map_remove_ptr(map, layer);
    static_cast<VideoFrameSource*>(source)->deleteTexture();
    delete source;
}

LayerTexture videoRender_textureForLayer(void* context, Layer* layer, float width, float height) {
    return common_textureForLayer(&kVideoFrameOutputClass, static_cast<MediaContext*>(context), layer, width, height);
}

// --- Cursor --------------------------------------------------------------------------------------------------------

struct CursorImage {
    uint32_t texture = 0;
    float width = 0, height = 0;  // points
    float hotX = 0, hotY = 0;
    std::shared_ptr<cairo_surface_t> picture;  // the same image for cairo (cairo's pixels)
};

// The image as a cairo surface of its own.
std::shared_ptr<cairo_surface_t> cairoPicture(const CGImageRef& image) {
    cairo_surface_t* s = cairo_picture_surface(*image);
    if (!s) return nullptr;
    return std::shared_ptr<cairo_surface_t>(s, cairo_surface_destroy);
}

CGImageRef cursorPicture(const char* name) {
    std::string path = FABLEMARK_RESOURCE_DIR "/cursors/";
    path += name;
    path += ".png";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return nullptr;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return CGImageCreateFromPNGData(bytes);
}

// The arrow's tip in its picture.
constexpr float kArrowHotX = 1.5f, kArrowHotY = 1.5f;

void makeCursorImages(int cursor, CursorImage* normal, CursorImage* down) {
    if (cursor == RecordingCursorArrow) {
        if (CGImageRef arrow = cursorPicture("ArrowCursor")) {
            *normal = {textureFromCGImage(arrow, true),
                       float(arrow->width),
                       float(arrow->height),
                       kArrowHotX,
                       kArrowHotY,
                       cairoPicture(arrow)};
        }
    } else if (cursor == RecordingCursorTouch) {
        CGImageRef up = cursorPicture("TouchCursor"), pressed = cursorPicture("TouchDownCursor");
        if (!up || !pressed) return;
        const float w = float(up->width), h = float(up->height);
        *normal = {textureFromCGImage(up, true), w, h, w / 2, h / 2, cairoPicture(up)};
        *down = {textureFromCGImage(pressed, true), w, h, w / 2, h / 2, cairoPicture(pressed)};
    }
}

// --- Frames: the scene's pixels with the cursor over them -----------------------------------------------------------

// The cursor's picture drawn with cairo over `frame` (width x height, cairo's byte order) as context_draw_image draws
// its texture: stretched over the rectangle `rect` of the prototype under `fit` (a scale and a shift), sampled
// bilinearly (a box filter where it shrinks, as the texture's mipmaps do) at the centre of each pixel whose centre
// lies inside.
void drawCursorWithCairo(std::vector<uint8_t>& frame, int width, int height, cairo_surface_t* picture, const Mat23& fit,
                         Rect2 rect) {
    const Rect2 d = rectApplyTransform(rect, fit);
    if (!(d.size.width > 0 && d.size.height > 0)) return;
    const int x0 = std::max(0, int(std::ceil(d.origin.x - 0.5f)));
    const int x1 = std::min(width, int(std::ceil(d.origin.x + d.size.width - 0.5f)));
    const int y0 = std::max(0, int(std::ceil(d.origin.y - 0.5f)));
    const int y1 = std::min(height, int(std::ceil(d.origin.y + d.size.height - 0.5f)));
    if (x1 <= x0 || y1 <= y0) return;
    const double sx = cairo_image_surface_get_width(picture) / double(d.size.width);
    const double sy = cairo_image_surface_get_height(picture) / double(d.size.height);
    cairo_surface_t* target = cairo_image_surface_create_for_data(frame.data(), CAIRO_FORMAT_ARGB32, width, height,
                                                                  width * 4);
    cairo_t* cr = cairo_create(target);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(picture);
    cairo_matrix_t toPicture;  // target pixels to the picture's
    cairo_matrix_init(&toPicture, sx, 0, 0, sy, -d.origin.x * sx, -d.origin.y * sy);
    cairo_pattern_set_matrix(pattern, &toPicture);
    cairo_pattern_set_filter(pattern, sx > 1 || sy > 1 ? CAIRO_FILTER_GOOD : CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
}

// A rectangle of whole pixels; rows top first, as the renderer's rows are (row y is framebuffer row y).
struct FrameBox {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// The pixels a quad of `rect` (under `transform`) can touch, within a width x height frame.
FrameBox pixelsTouched(Rect2 rect, const Mat23& transform, int width, int height) {
    Rect2 r = rectOuterIntegral(rectApplyTransform(rect, transform));
    r = rectIntersection(Rect2{{r.origin.x - 1, r.origin.y - 1}, {r.size.width + 2, r.size.height + 2}},
                         rect2(0, 0, float(width), float(height)));
    if (rectIsZeroSized(r)) return {};
    return FrameBox{int(r.origin.x), int(r.origin.y), int(r.size.width), int(r.size.height)};
}

// Reads `box` of the bound framebuffer into `out` (rows top first, 4 bytes a pixel, rows packed).
void readPixels(const FrameBox& box, GLenum format, uint8_t* out) {
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(box.x, box.y, box.width, box.height, format, GL_UNSIGNED_BYTE, out);
}

// --- Shared between the render thread, the "gif" queue and the audio pump ------------------------------------------

struct SharedState {
    std::atomic<bool> cancelled{false};  // the progress callback's last answer was "stop"
    const std::atomic<bool>* externalCancel = nullptr;
    std::atomic<int32_t> audioState{AudioRenderingStateNone};
    std::atomic<bool> gifWriteFailed{false};
    bool isCancelled() const { return cancelled.load() || (externalCancel && externalCancel->load()); }

    // A block of the render's queues (a report, a GIF frame's write, the sound) that could not run, no thread to be
    // had for it, fails the render with its reason. Told from any thread, possibly under the writer's lock: it takes
    // no lock.
    void blockFailed(const JobFailure& failure) {
        bool first = false;
        if (!claimed.compare_exchange_strong(first, true)) return;
        why = failure;
        failedBlock.store(true);
    }
    bool aBlockFailed() const { return failedBlock.load(); }
    std::string blockFailure() const { return aBlockFailed() ? why.reason("export it") : std::string(); }

private:
    std::atomic<bool> claimed{false}, failedBlock{false};
    JobFailure why;  // written once, before `failedBlock`
};

// The audio pump: called on "audio_read" whenever the audio input has room, until it ends the input.
struct AudioPump {
    std::shared_ptr<SharedState> state;
    // The writer calls the pump while it lives and owns the input; the pump, kept by the input's request block,
    // must not keep the writer (a cycle would leak both and the writer's thread).
    std::weak_ptr<MediaWriter> writer;
    MediaWriterInput* input = nullptr;
    std::shared_ptr<ExportAudioMix> mix;
    DispatchGroup group;
    bool ended = false;             // only touched on "audio_read"
    std::atomic<bool> left{false};  // the group is left once: by the pump's end, or when it cannot run

    void leave() {
        if (!left.exchange(true)) group.leave();
    }

    // The pump cannot run (no thread for "audio_read", or for its start): the render fails with the reason.
    void cannotRun(const JobFailure& failure) {
        state->blockFailed(failure);
        leave();
    }

    void pull() {
        if (ended) return;
        state->audioState = AudioRenderingStateRunning;
        int32_t result = AudioRenderingStateRunning;
        while (input->isReadyForMoreMediaData()) {
            std::optional<AudioBuffer> buffer = mix->copyNextBuffer();
            if (!buffer) {
                result = AudioRenderingStateCompleted;
                break;
            }
            if (!input->appendAudioBuffer(std::move(*buffer))) {
                result = AudioRenderingStateFailed;
                break;
            }
            if (state->isCancelled()) {
                result = AudioRenderingStateCancelled;
                break;
            }
        }
        // A writer that stopped calls once more without room: the sound ends there.
        const std::shared_ptr<MediaWriter> owner = writer.lock();
        if (result == AudioRenderingStateRunning && (!owner || owner->status() != MediaWriter::Status::Writing))
            result = state->isCancelled() ? AudioRenderingStateCancelled : AudioRenderingStateFailed;
        if (result == AudioRenderingStateRunning) return;
        state->audioState = result;
        input->markAsFinished();
        ended = true;
        leave();
    }
};

// `fallback` and the writer's error in the user's words (its domain and code only in the log).
std::string writerFailure(const MediaWriter& writer, const std::string& fallback) {
    const auto error = writer.error();
    if (!error) return fallback;
    logLine("the recording's movie writer failed: " + error->message());
    return fallback + " " + describeExportError(*error);
}

}  // namespace

RecordingRenderResult renderToFormat(const std::shared_ptr<Recording>& recording, unsigned format, bool audioEnabled,
                                     int width, int height, const CGColorRef& backgroundColor, int cursor,
                                     const std::string& toPath, RecordingRenderProgress progress,
                                     const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    RecordingRenderResult result;
    const RecordingFormatRow& row = recordingFormat(format);
    const bool gif = row.writer == RecordingWriter::Gif;
    result.path = recordingOutputPath(toPath, format);
    auto fail = [&](std::string reason) {
        result.status = RecordingRenderResult::Status::Failed;
        result.reason = std::move(reason);
        return result;
    };
    const FMColor background = FMColorFromCGColor(backgroundColor);

    if (!recording) return fail("There is no recording.");
    const std::vector<InputEvent> events = recording->events();  // read once
    if (events.size() < 2) return fail("The recording holds no run.");
    if (width < 1 || height < 1) return fail("The output size is empty.");
    if (gif && (width > 0xFFFF || height > 0xFFFF)) return fail("The output is too large for a GIF.");

    GLContextRef context = createSharingGLContext();
    if (!context) return fail("No OpenGL context for the render.");
    const GLContextRef previous = currentGLContext();
    makeGLContextCurrent(context);
    auto dropContext = [&] {
        makeGLContextCurrent(previous == context ? nullptr : previous);
        destroySharingGLContext(context);
    };

    // The replay's own simulation, whose video layers get frame sources of this render.
    Map layer_to_avplayer{};
    Simulation sim{};
    MediaContext media{&sim, &layer_to_avplayer, nullptr, nullptr, &recording->_retained_FMImages_sb};
    if (!recording->copySimulation(&sim)) {
        dropContext();
        return fail("The prototype changed since the recording: it can no longer be rendered.");
    }
    if (sim.runtime_root->width < 1 || sim.runtime_root->height < 1) {
        sim_destroy(&sim);
        dropContext();
        return fail("The recorded prototype has no size.");
    }
    // The sound's preflight replays the run on a copy of its own, before this one moves.
    std::vector<AudioMixTrack> audioTracks;
    if (audioEnabled && row.carriesSound)
        audioTracks = audioTrackRanges(&sim, events, recording->_retained_FMImages_sb);
    sim.mediaInterface = {videoRenderer_mediaLayerAdded, videoRenderer_mediaLayerUpdate,
                          videoRenderer_mediaLayerRemoved, &media};
    Mat23 fit;
    const bool letterbox = recordingFitTransform(width, height, sim.runtime_root->width, sim.runtime_root->height,
                                                 &fit);
    ::unlink(result.path.c_str());

    // The prototype is drawn into `scene`, again only when its tree changed, and its pixels read back then (or,
    // on the cairo route, drawn straight into those pixels); each frame is a copy of them with the cursor drawn over
    // its own rectangle: that part of the scene copied into `buffer`, the cursor drawn there and the rectangle read
    // back (the pixels a copy of the whole scene with the cursor over it would have).
    OffscreenBuffer buffer{}, scene{};
    OffscreenBuffer_init(&scene, uint32_t(width), uint32_t(height));
    bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    OffscreenBuffer_init(&buffer, uint32_t(width), uint32_t(height));
    glBindFramebuffer(GL_FRAMEBUFFER, buffer.framebuffer);
    complete = complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    CursorImage cursorNormal, cursorDown;
    RenderContext render{};
    // On a software rasteriser the scene is drawn with cairo, which takes pictures as the images' decoded bitmaps.
    render.picture_context = &recording->_retained_FMImages_sb;
    render.get_picture = [](void* context, const Layer* l, float width, float height) -> CGImageRef {
        return pictureOfAsset(*static_cast<const std::vector<std::shared_ptr<FMImage>>*>(context), l, width, height);
    };
    auto state = std::make_shared<SharedState>();
    state->externalCancel = cancel;
    std::shared_ptr<MediaWriter> writer;
    MediaWriterInput* videoInput = nullptr;
    std::shared_ptr<AudioPump> pump;
    GifWriter gifWriter{};
    bool gifOpen = false;
    DispatchQueuePtr gifQueue = makeSerialQueue("gif");
    DispatchGroup gifGroup;
    std::string failure;
    // Waits for the reports and frame writes queued on "gif". Each of them that cannot run (no thread to be had) is
    // told so instead, and so is the render: none is left to run later.
    auto waitForGifQueue = [&] {
        if (const auto failed = runJob("waiting for the render's reports", [&] { gifQueue->sync([] {}); }))
            state->blockFailed(*failed);
    };

    auto cleanUp = [&] {
        waitForGifQueue();  // no report or frame write runs after the render returns
        sim_destroy(&sim);
        FM_ASSERT(map_count(&layer_to_avplayer) == 0);
        map_destroy(&layer_to_avplayer);
        context_destroy(&render);
        for (uint32_t* texture : {&cursorNormal.texture, &cursorDown.texture})
            if (*texture) glDeleteTextures(1, texture);
        OffscreenBuffer_destroy(&buffer);
        OffscreenBuffer_destroy(&scene);
        dropContext();
    };

    if (!complete) {
        logLine("Couldn't create framebuffer");
        cleanUp();
        return fail("The render's framebuffer could not be made.");
    }

    if (!gif) {
        writer = MediaWriter::create(result.path, row.container);
        VideoWriterSettings settings;
        settings.width = width;
        settings.height = height;
        settings.frameRate = 60;
        settings.codec = row.codec;
        settings.constantRateFactor = row.constantRateFactor;
        settings.preset = row.preset;
        settings.padOddSizes = row.padOddSizes;
        settings.alpha = row.alpha;
        videoInput = writer->addVideoInput(settings);
        // AAC, 44,100 Hz stereo (the writer's only sound form); a writer that refuses the input goes on silent.
        MediaWriterInput* audioInput = audioTracks.empty() ? nullptr : writer->addAudioInput(AudioWriterSettings{});
        if (audioInput) {
            pump = std::make_shared<AudioPump>();
            pump->state = state;
            pump->writer = writer;
            pump->input = audioInput;
            pump->mix = std::make_shared<ExportAudioMix>(std::move(audioTracks));
            state->audioState = AudioRenderingStatePending;
        }
        writer->setShouldOptimizeForNetworkUse(row.fastStart);
        if (!videoInput || !writer->startWriting()) {
            failure = writerFailure(*writer, "The movie file could not be started.");
            writer.reset();
            pump.reset();
            state->audioState = AudioRenderingStateNone;
        }
    } else {
        gifOpen = GifBegin(&gifWriter, result.path, uint16_t(width), uint16_t(height));
        if (!gifOpen) failure = "The GIF file could not be created.";
    }
    if (!failure.empty()) {
        cleanUp();
        result.audioState = AudioRenderingState(state->audioState.load());
        return fail(failure);
    }

    const float t0 = events.front().time, t1 = events.back().time;
    const double duration = double(t1) - double(t0);
    makeCursorImages(cursor, &cursorNormal, &cursorDown);
    contextSetSize(&render, uint32_t(width), uint32_t(height));
    const float alpha = float(FMColorAlpha(background)) / 255;
    const float clear[4] = {letterbox ? float(FMColorRed(background)) / 255 * alpha : 0,
                            letterbox ? float(FMColorGreen(background)) / 255 * alpha : 0,
                            letterbox ? float(FMColorBlue(background)) / 255 * alpha : 0, letterbox ? alpha : 0};

    auto unanswered = std::make_shared<std::atomic<int>>(0);
    auto report = [&](double fraction) {
        if (!progress) return;
        ++*unanswered;
        gifQueue->async(
            [state, progress, fraction, unanswered] {
                state->cancelled = !progress(fraction);
                --*unanswered;
            },
            [state, unanswered](const JobFailure& failure) {
                state->blockFailed(failure);
                --*unanswered;
            });
        if (*unanswered > kReportsAhead) waitForGifQueue();
    };

    // Movies take B, G, R, A bytes, the GIF writer R, G, B, A.
    const GLenum readFormat = gif ? GL_RGBA : GL_BGRA;
    // Where drawHierarchy would take its cairo route, the scene is drawn with cairo straight into its pixels, in
    // that order, over the clear colour: the pixels drawHierarchy's route leaves in `scene` for them to be read
    // back, without the upload and the read-back. Trees only GL draws (videos, shadows of content) go to `scene`.
    const bool cairoRoute = drawHierarchyTakesCairoRoute(&render);
    uint32_t backdrop = 0;  // the clear colour as GL stores it, packed as the layers' colours are
    for (int c = 0; c < 4; ++c) backdrop |= uint32_t(std::lround(clear[c] * 255)) << (8 * c);
    const size_t frameBytes = size_t(width) * size_t(height) * 4;
    std::vector<uint8_t> scenePixels, cursorPixels;
    bool pumpStarted = false;
    int frameIndex = 0;  // frames handed over so far
    int gifStep = 0;     // frames rendered for a GIF, handed over or not
    // A GIF frame is handed over once its 2/100 s slot has had every step that falls in it (it shows the last).
    std::shared_ptr<std::vector<uint8_t>> gifSlot;
    uint16_t gifSlotDelay = 0;
    auto writeGifSlot = [&] {
        gifGroup.wait();  // at most one frame waits to be written
        GifWriter* target = &gifWriter;
        gifGroup.async(
            *gifQueue,
            [bytes = std::move(gifSlot), target, state, delay = gifSlotDelay] {
                bool written = false;
                runJob("writing a GIF's frame", [&] { written = GifWriteFrame(target, bytes->data(), delay); });
                if (!written) state->gifWriteFailed = true;
                recycleFrameBuffer(std::move(*bytes));
            },
            [state](const JobFailure& failure) { state->blockFailed(failure); });
        gifSlot.reset();
        ++frameIndex;
    };
    // Movie frames drawn and not yet taken by the writer, oldest first: a prototype moves in bursts (a transition
    // draws every frame anew, a still screen only its cursor), and frames kept here while the writer's own queue is
    // full let the drawing run on through a still stretch, to be ahead when the next burst comes. At most
    // `keptFrames`, and 48 MB of them.
    struct HeldFrame {
        VideoFrame picture;
        double fraction;
    };
    std::deque<HeldFrame> heldFrames;
    const size_t keptFrames = std::clamp<size_t>((size_t(48) << 20) / frameBytes, 1, 6);
    auto dropHeldFrames = [&] {
        for (HeldFrame& d : heldFrames) recycleFrameBuffer(std::move(d.picture.bgra));
        heldFrames.clear();
    };
    // Appends the oldest drawn frame at n / 60 s; false ends the loop (`failure` says why).
    auto appendOldest = [&]() -> bool {
        HeldFrame& oldest = heldFrames.front();
        oldest.picture.time = MediaTime::make(frameIndex, 60);
        const double fraction = oldest.fraction;
        if (!videoInput->appendVideoFrame(std::move(oldest.picture))) {
            failure = writerFailure(*writer, "The movie writer refused a frame.");
            return false;
        }
        heldFrames.pop_front();
        ++frameIndex;
        if (pump && !pumpStarted && state->audioState == AudioRenderingStatePending) {
            pumpStarted = true;
            pump->group.enter();
            auto queue = makeSerialQueue("audio_read");
            auto running = pump;
            globalQueue(QueuePriority::Default)
                .async(
                    [running, queue, owner = writer] {  // the writer lives while its input is asked
                        running->input->requestMediaDataWhenReady(
                            queue, [running] { running->pull(); },
                            [running](const JobFailure& failure) { running->cannotRun(failure); });
                    },
                    [running](const JobFailure& failure) { running->cannotRun(failure); });
        }
        report(fraction);
        return true;
    };
    // Gives the writer the drawn frames it has room for, and while more than `keep` are left, waits for room
    // (polled every 5 ms, progress told again every 128 polls). False ends the loop (cancelled, or `failure`).
    auto handOver = [&](size_t keep) -> bool {
        while (!heldFrames.empty()) {
            if (videoInput->isReadyForMoreMediaData()) {
                if (!appendOldest()) return false;
                continue;
            }
            if (heldFrames.size() <= keep) return true;
            for (int waits = 1; !videoInput->isReadyForMoreMediaData() && !state->isCancelled() &&
                                writer->status() == MediaWriter::Status::Writing;
                 ++waits) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (waits % 128 == 0) report(heldFrames.front().fraction);
            }
            if (state->isCancelled()) return false;
            if (!videoInput->isReadyForMoreMediaData()) {
                failure = writerFailure(*writer, "The movie writer refused a frame.");
                return false;
            }
        }
        return true;
    };
    // Hands a frame on: to the GIF's slots, or to the movie writer through the drawn frames; `changed` holds every
    // row that differs from the frame before (null: unknown). False ends the loop (cancelled, or `failure` says why).
    auto deliver = [&](std::vector<uint8_t>&& frame, const FrameBox* changed, double fraction) -> bool {
        if (gif) {
            const uint16_t delay = recordingGifDelay(uint64_t(gifStep++));
            if (delay > 0 && gifSlot) writeGifSlot();
            if (delay > 0) gifSlotDelay = delay;
            if (gifSlot) recycleFrameBuffer(std::move(*gifSlot));
            gifSlot = std::make_shared<std::vector<uint8_t>>(std::move(frame));
            report(fraction);
            return true;
        }
        if (state->isCancelled()) return false;
        VideoFrame picture;
        picture.width = width;
        picture.height = height;
        picture.bgra = std::move(frame);
        if (changed) {
            picture.changedRowsKnown = true;
            picture.changedTop = changed->y;
            picture.changedBottom = changed->y + changed->height;
        }
        heldFrames.push_back(HeldFrame{std::move(picture), fraction});
        return handOver(keptFrames);
    };

    size_t nextEvent = 0;
    RetainedFrame sceneRetained;  // what scenePixels hold of the last scene cairo drew into them
    bool sceneDrawn = false, sceneInGL = false;
    uint64_t scenePrint = 0;
    bool touchDown = false;
    FrameBox lastCursor;  // where the cursor was drawn in the frame before
    // An exception out of the drawing (memory that could not be had for a frame) fails the render, which ends as for
    // any failure: the writer stopped, the file removed, the GL context let go.
    const auto failed = runJob("rendering a recording", [&] {
        scenePixels.resize(frameBytes);
        while (sim.timestamp < t1 && !state->isCancelled() && !state->aBlockFailed()) {
            const size_t first = nextEvent;
            while (nextEvent < events.size() && events[nextEvent].time < sim.timestamp + kStep) {
                touchDown = events[nextEvent].type == INPUT_DOWN || events[nextEvent].type == INPUT_DRAG;
                ++nextEvent;
            }
            sim_step(&sim, uint32_t(nextEvent - first), events.data() + first, kStep);

            bool video = false;
            const uint64_t print = hierarchy_fingerprint(sim.runtime_root, sim.document, &video);
            const bool sceneChanges = video || !sceneDrawn || print != scenePrint;
            // The rows of the scene drawn again (all of them unless cairo drew only what changed).
            FrameBox sceneRows{0, 0, width, sceneChanges ? height : 0};
            if (sceneChanges) {
                sceneInGL = !(
                    cairoRoute && !video &&
                    drawHierarchySoftware(&render, sim.runtime_root, sim.document, fit,
                                          rect2(0, 0, float(width), float(height)), scenePixels.data(), width, height,
                                          size_t(width) * 4, gif ? PixelOrder::RGBA : PixelOrder::CairoARGB32,
                                          render.picture_context, render.get_picture, backdrop, &sceneRetained));
                if (sceneInGL) {
                    retained_frame_forget(&sceneRetained);  // GL's pixels are read back into scenePixels
                } else if (!sceneRetained.redrawn_whole) {
                    const Rect2& r = sceneRetained.redrawn_bounds;
                    sceneRows = FrameBox{0, int(r.origin.y), width, rectIsZeroSized(r) ? 0 : int(r.size.height)};
                }
                sceneDrawn = true;
                scenePrint = print;
            }
            if (sceneChanges && sceneInGL) {
                save_glBindFramebuffer(scene.framebuffer);
                save_glViewport(0, 0, float(width), float(height));
                glClearColor(clear[0], clear[1], clear[2], clear[3]);
                glClearDepth(0);
                glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
                render.modelView = fit;
                render.fbo = scene.framebuffer;
                drawHierarchy(&render, sim.runtime_root, &sim, &media, &videoRender_textureForLayer, 0);
                save_glBindFramebuffer(scene.framebuffer);
                readPixels(FrameBox{0, 0, width, height}, readFormat, scenePixels.data());
                media.frame_pictures.clear();  // drawn: the pictures' textures are the cache's again
            }
            std::vector<uint8_t> frame = takeFrameBuffer(frameBytes);  // the writer gives it back to the pool
            std::memcpy(frame.data(), scenePixels.data(), frameBytes);
            const CursorImage& shown = cursor == RecordingCursorTouch && touchDown ? cursorDown : cursorNormal;
            FrameBox drawn;
            if (shown.texture) {
                const float rootW = sim.runtime_root->width, rootH = sim.runtime_root->height;
                const float w = std::trunc(shown.width), h = std::trunc(shown.height);
                const float x = rootW / 2 + sim.pointer_pos.x - shown.hotX,
                            y = rootH / 2 + sim.pointer_pos.y - shown.hotY;
                drawn = pixelsTouched(rect2(x, y, w, h), fit, width, height);
                if (!drawn.empty() && !sceneInGL && !gif && shown.picture) {
                    // A scene cairo drew gets its cursor from cairo too (movies take cairo's byte order), without a
                    // round trip through the GL renderer for a few hundred pixels.
                    drawCursorWithCairo(frame, width, height, shown.picture.get(), fit, rect2(x, y, w, h));
                } else if (!drawn.empty()) {
                    if (sceneInGL) {
                        glBindFramebuffer(GL_READ_FRAMEBUFFER, scene.framebuffer);
                        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, buffer.framebuffer);
                        const int x1 = drawn.x + drawn.width, y1 = drawn.y + drawn.height;
                        glBlitFramebuffer(drawn.x, drawn.y, x1, y1, drawn.x, drawn.y, x1, y1, GL_COLOR_BUFFER_BIT,
                                          GL_NEAREST);
                    } else {  // the scene's pixels under the cursor written into `buffer`
                        save_glBindTexture2D(buffer.texture);
                        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
                        glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
                        glTexSubImage2D(GL_TEXTURE_2D, 0, drawn.x, drawn.y, drawn.width, drawn.height, readFormat,
                                        GL_UNSIGNED_BYTE,
                                        scenePixels.data() + (size_t(drawn.y) * size_t(width) + size_t(drawn.x)) * 4);
                        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
                        save_glBindTexture2D(0);
                    }
                    save_glBindFramebuffer(buffer.framebuffer);
                    render.fbo = buffer.framebuffer;
                    render.modelView = fit;
                    context_draw_image(&render, shown.texture, w, h, x, y);
                    save_glBindFramebuffer(buffer.framebuffer);
                    cursorPixels.resize(size_t(drawn.width) * size_t(drawn.height) * 4);
                    readPixels(drawn, readFormat, cursorPixels.data());
                    const size_t row = size_t(drawn.width) * 4;
                    for (int r = 0; r < drawn.height; ++r)
                        std::memcpy(frame.data() + (size_t(drawn.y + r) * size_t(width) + size_t(drawn.x)) * 4,
                                    cursorPixels.data() + size_t(r) * row, row);
                }
            }
            // Only the rows of the scene drawn again and of the cursor, where it was and where it is, differ.
            FrameBox changed;
            if (!drawn.empty() || !lastCursor.empty() || !sceneRows.empty()) {
                int top = height, bottom = 0;
                for (const FrameBox& b : {drawn, lastCursor, sceneRows})
                    if (!b.empty()) {
                        top = std::min(top, b.y);
                        bottom = std::max(bottom, b.y + b.height);
                    }
                changed = FrameBox{0, top, width, bottom - top};
            }
            lastCursor = drawn;
            const double fraction = (double(sim.timestamp) - double(t0)) / duration;
            const bool rowsKnown = !sceneChanges || (!sceneInGL && !sceneRetained.redrawn_whole);
            if (!deliver(std::move(frame), rowsKnown ? &changed : nullptr, fraction)) break;
        }
    });
    if (failed) failure = failed->reason("export it");
    if (failure.empty()) failure = state->blockFailure();
    if (!gif && failure.empty() && !state->isCancelled() && sim.timestamp >= t1) handOver(0);  // the last frames
    dropHeldFrames();                                      // frames a stopped render did not hand over
    if (gifSlot && !state->isCancelled()) writeGifSlot();  // the render's final picture is the GIF's last
    result.frames = frameIndex;
    const bool cancelled = state->isCancelled();

    if (gif) {
        waitForGifQueue();
        if (failure.empty()) failure = state->blockFailure();  // frames that could not be written
        const bool ended = GifEnd(&gifWriter);
        if (cancelled) {
            result.status = RecordingRenderResult::Status::Cancelled;
        } else if (!ended || state->gifWriteFailed) {
            failure = "The GIF file could not be written.";
        } else {
            result.status = RecordingRenderResult::Status::Done;
        }
    } else {
        if (!cancelled && failure.empty() && pumpStarted) pump->group.wait();
        if (failure.empty()) failure = state->blockFailure();  // the sound, or a report, could not run
        if (pump && !pumpStarted) pump->input->markAsFinished();
        videoInput->markAsFinished();
        if (cancelled || !failure.empty()) {
            writer->cancelWriting();
        } else {
            DispatchSemaphore finished(0);
            writer->finishWriting([finished]() mutable { finished.signal(); });
            finished.wait();
            if (writer->status() != MediaWriter::Status::Completed)
                failure = writerFailure(*writer, "The movie file could not be finished.");
        }
        // A pump still running ends on its own once the writer stops; a cancelled render does not wait for it.
        if (cancelled)
            result.status = RecordingRenderResult::Status::Cancelled;
        else if (failure.empty())
            result.status = RecordingRenderResult::Status::Done;
    }
    result.audioState = AudioRenderingState(state->audioState.load());
    if (!failure.empty()) {
        result.status = RecordingRenderResult::Status::Failed;
        result.reason = failure;
    }
    if (result.status != RecordingRenderResult::Status::Done) ::unlink(result.path.c_str());

    cleanUp();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    char line[128];
    std::snprintf(line, sizeof line, "Took %fs to render %fs of video (%.2gx realtime)", elapsed, duration,
                  elapsed > 0 ? duration / elapsed : 0.0);
    logLine(line);
    if (result.ok()) {
        const std::string path = result.path;
        mainQueue().async([path] { revealInFileViewer(path); });
    }
    return result;
}

}  // namespace fm
