#pragma once
// What the timeline asks of the preview player for its hover preview. The shell implements it over the
// playback view; the timeline never sees the player itself.
#include <memory>

#include "model/FMEvent.h"
#include "model/FMScreen.h"

namespace fm {

class PreviewControl {
public:
    virtual ~PreviewControl() = default;
    // Whether the player is recording (the hover preview keeps out of a recording).
    virtual bool isRecording() const = 0;
    // Shows a screen (its first frame, no transition running).
    virtual void setScreen(const std::shared_ptr<FMScreen>& screen) = 0;
    // Starts the event's transition and runs it up to `time` seconds.
    virtual void runEvent(const std::shared_ptr<FMEvent>& event, double time) = 0;
    // Advances the running simulation to `time` seconds.
    virtual void stepSimTo(float time) = 0;
};

}  // namespace fm
