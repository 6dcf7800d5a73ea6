#pragma once
// What the exporter needs of the runtime: the `Recording` tape of a preview run (the input events and a copy of
// the preview's simulation when the recording started), and the render of such a tape, offscreen, on a GL
// context of the exporter's own (RecordingRenderer; OffscreenRecordingRenderer is the real one, tests of the
// exporter use RecordingRendererDouble).
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Render.h"
#include "engine/Simulation.h"
#include "platform/foundation/NotificationCenter.h"

namespace fm {

class FMImage;

class Recording {
public:
    // `init`: not recording, no events. `prototype` is the identity of the prototype whose runtime document the
    // simulation copy points into: when "kDocumentWillMutateNotification" comes for it, the tape is
    // invalidated (its simulation is freed and it stops recording), so no copy outlives its document.
    explicit Recording(const void* prototype = nullptr);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    void setRecording(bool recording);
    bool recording() const { return recording_; }
    void addEvent(InputEvent event) { addEvents(&event, 1); }
    // Appends while recording, for a non-null array and a count above 0.
    void addEvents(const InputEvent* events, uint32_t count);
    const std::vector<InputEvent>& events() const { return events_; }

    // False once the document the copy points into has changed (the tape can no longer be rendered).
    bool isValid() const { return valid_; }
    void invalidate();

    Simulation _sim{};  // a deep copy of the preview's simulation (sim_copy)
    std::vector<std::shared_ptr<FMImage>> _retained_FMImages_sb;  // one per runtime asset

private:
    bool recording_ = false;
    bool valid_ = true;
    std::vector<InputEvent> events_;
    NotificationCenter::Token observer_ = 0;
};

// Renders a tape's simulation: replays the events up to a time and draws the tree at a pixel size.
class RecordingRenderer {
public:
    virtual ~RecordingRenderer() = default;
    // Moves the tape's simulation forward to `time` (seconds of simulation time; never backwards), stepping it
    // with the tape's events up to that time, and renders a `width` x `height` frame (the screen fitted and
    // centred) into `rgba` (rows top first, premultiplied RGBA). False for an invalid tape or without GL.
    virtual bool renderFrame(Recording& tape, double time, int width, int height, std::vector<uint8_t>* rgba) = 0;
};

// The real renderer: a GL context of its own that shares objects with the preview's, made current on the
// calling thread (the exporter's queue) for each frame. Video layers show their still images.
class OffscreenRecordingRenderer final : public RecordingRenderer {
public:
    OffscreenRecordingRenderer();
    ~OffscreenRecordingRenderer() override;
    bool renderFrame(Recording& tape, double time, int width, int height, std::vector<uint8_t>* rgba) override;

private:
    void* context_ = nullptr;
    RenderContext render_{};
    OffscreenBuffer buffer_{};
    Map map_{};  // layer -> frame source (none: still images)
    size_t nextEvent_ = 0;
    const Recording* tape_ = nullptr;
};

// The test double of the exporter: remembers each request and answers a frame filled with one colour.
class RecordingRendererDouble final : public RecordingRenderer {
public:
    struct Request {
        double time;
        int width, height;
        size_t events;  // the tape's events at the time of the request
    };
    std::vector<Request> requests;
    uint32_t colour = 0xFF000000u;  // RGBA, R in the lowest byte
    bool renderFrame(Recording& tape, double time, int width, int height, std::vector<uint8_t>* rgba) override {
        requests.push_back({time, width, height, tape.events().size()});
        if (!tape.isValid() || width <= 0 || height <= 0) return false;
        rgba->resize(size_t(width) * size_t(height) * 4);
        for (size_t i = 0; i < rgba->size(); i += 4)
            for (int c = 0; c < 4; ++c) (*rgba)[i + size_t(c)] = uint8_t(colour >> (8 * c));
        return true;
    }
};

}  // namespace fm
