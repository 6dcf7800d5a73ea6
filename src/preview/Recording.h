#pragma once
// The `Recording` tape of a preview run: the input events and a copy of the preview's simulation when the
// recording started. The exporter replays it offscreen (export/RecordingRender.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

    // No change: nothing happens. Switching on empties the tape; switching off keeps it.
    void setRecording(bool recording);
    bool recording() const { return recording_; }
    void addEvent(InputEvent event) { addEvents(&event, 1); }
    // Appends while recording, for a non-null array and a count above 0.
    void addEvents(const InputEvent* events, uint32_t count);
    const std::vector<InputEvent>& events() const { return events_; }

    // False once the document the copy points into has changed (the tape can no longer be rendered).
    bool isValid() const { return valid_.load(); }
    void invalidate();
    // A deep copy of the tape's simulation into `copy` (sim_copy; the copy has no media interface yet); false,
    // and nothing copied, once the tape is invalid. Safe against an invalidation on another thread.
    bool copySimulation(Simulation* copy) const;

    Simulation _sim{};                                            // a deep copy of the preview's simulation (sim_copy)
    std::vector<std::shared_ptr<FMImage>> _retained_FMImages_sb;  // one per runtime asset

private:
    mutable std::mutex simulationMutex_;  // invalidate() against copySimulation()
    bool recording_ = false;
    std::atomic<bool> valid_{true};
    std::vector<InputEvent> events_;
    NotificationCenter::Token observer_ = 0;
};

}  // namespace fm
