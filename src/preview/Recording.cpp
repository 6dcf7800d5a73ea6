#include "preview/Recording.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

#include "engine/RenderDraw.h"
#include "platform/gl/GLContext.h"
#include "preview/PreviewMedia.h"

namespace fm {

namespace {
constexpr const char* kDocumentWillMutate = "kDocumentWillMutateNotification";
}

Recording::Recording(const void* prototype) {
    if (prototype)
        observer_ = NotificationCenter::defaultCenter().addObserver(
            kDocumentWillMutate, prototype, [this](const Notification&) { invalidate(); });
}

Recording::~Recording() {
    if (observer_) NotificationCenter::defaultCenter().removeObserver(observer_);
    pushFablemarkGLContext();
    sim_destroy(&_sim);
    popFablemarkGLContext();
}

void Recording::setRecording(bool recording) { recording_ = recording && valid_; }

void Recording::addEvents(const InputEvent* events, uint32_t count) {
    if (!recording_ || !events || count == 0) return;
    events_.insert(events_.end(), events, events + count);
}

void Recording::invalidate() {
    if (!valid_) return;
    valid_ = false;
    recording_ = false;
    pushFablemarkGLContext();
    sim_destroy(&_sim);
    popFablemarkGLContext();
}

// --- Offscreen render ----------------------------------------------------------------------------------------------

namespace {
// The exporter has no players here: video layers draw their still image.
const VideoSourceClass kStillImageSourceClass = {"StillImage", [](std::shared_ptr<MediaAsset>) {
                                                     return static_cast<VideoSource*>(nullptr);
                                                 }};
LayerTexture stillTextureForLayer(void* context, Layer* layer, float width, float height) {
    return common_textureForLayer(&kStillImageSourceClass, static_cast<MediaContext*>(context), layer, width,
                                  height);
}
}  // namespace

OffscreenRecordingRenderer::OffscreenRecordingRenderer() { context_ = createSharingGLContext(); }

OffscreenRecordingRenderer::~OffscreenRecordingRenderer() {
    if (!context_) return;
    GLContextRef previous = currentGLContext();
    makeGLContextCurrent(context_);
    context_destroy(&render_);
    map_destroy(&map_);
    if (buffer_.framebuffer) OffscreenBuffer_destroy(&buffer_);
    makeGLContextCurrent(previous == context_ ? nullptr : previous);
    destroySharingGLContext(context_);
}

bool OffscreenRecordingRenderer::renderFrame(Recording& tape, double time, int width, int height,
                                             std::vector<uint8_t>* rgba) {
    if (!context_ || !tape.isValid() || !tape._sim.runtime_root || width <= 0 || height <= 0 || !rgba) return false;
    if (tape_ != &tape) {
        tape_ = &tape;
        nextEvent_ = 0;
    }
    GLContextRef previous = currentGLContext();
    makeGLContextCurrent(context_);
    Simulation* sim = &tape._sim;
    // The events up to `time`, then the rest of the way.
    const auto& events = tape.events();
    size_t end = nextEvent_;
    while (end < events.size() && double(events[end].time) <= time) ++end;
    const float dt = std::max(0.0f, float(time) - sim->timestamp);
    sim_step(sim, uint32_t(end - nextEvent_), events.data() + nextEvent_, dt);
    nextEvent_ = end;

    if (buffer_.width != uint32_t(width) || buffer_.height != uint32_t(height)) {
        if (buffer_.framebuffer) OffscreenBuffer_resize(&buffer_, uint32_t(width), uint32_t(height));
        else OffscreenBuffer_init(&buffer_, uint32_t(width), uint32_t(height));
    }
    contextSetSize(&render_, uint32_t(width), uint32_t(height));
    render_.fbo = buffer_.framebuffer;
    save_glBindFramebuffer(buffer_.framebuffer);
    save_glViewport(0, 0, float(width), float(height));
    glClearColor(0, 0, 0, 1);
    glClearDepth(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    const Layer* root = sim->runtime_root;
    const float W = std::max(root->width, 1.0f), H = std::max(root->height, 1.0f);
    const float s = std::min(float(width) / W, float(height) / H);
    render_.modelView = kMat23Identity;
    mat23_translate(&render_.modelView, std::trunc((float(width) - W * s) / 2), std::trunc((float(height) - H * s) / 2));
    mat23_scale_xy(&render_.modelView, s, s);
    Set thisFrame{};
    MediaContext media{sim, &map_, nullptr, &thisFrame, &tape._retained_FMImages_sb};
    drawHierarchy(&render_, sim->runtime_root, sim, &media, &stillTextureForLayer, 0);
    set_destroy(&thisFrame);
    rgba->resize(size_t(width) * size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    save_glBindFramebuffer(buffer_.framebuffer);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba->data());
    makeGLContextCurrent(previous == context_ ? nullptr : previous);
    return true;
}

}  // namespace fm
