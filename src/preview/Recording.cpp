#include "preview/Recording.h"

#include <algorithm>
#include <cmath>

#include "engine/RuntimeDocument.h"
#include "platform/gl/GLContext.h"

namespace fm {

Recording::Recording(const void* prototype) {
    if (prototype)
        observer_ = NotificationCenter::defaultCenter().addObserver(kDocumentWillMutateNotification, prototype,
                                                                    [this](const Notification&) { invalidate(); });
}

namespace {

// Destroys a recording's copy of the run. A recording may go last on any thread, also as the process ends (a render's
// block letting go of it): its copy can hold GL objects only if the shared context was ever made.
void destroyCopy(Simulation* sim) {
    const bool gl = sharedGLContextMade();
    if (gl) pushFablemarkGLContext();
    sim_destroy(sim);
    if (gl) popFablemarkGLContext();
}

}  // namespace

Recording::~Recording() {
    if (observer_) NotificationCenter::defaultCenter().removeObserver(observer_);
    destroyCopy(&_sim);
}

void Recording::setRecording(bool recording) {
    recording = recording && valid_;
    if (recording == recording_) return;
    if (recording) events_.clear();
    recording_ = recording;
}

void Recording::addEvents(const InputEvent* events, uint32_t count) {
    if (!recording_ || !events || count == 0) return;
    events_.insert(events_.end(), events, events + count);
}

void Recording::invalidate() {
    std::lock_guard<std::mutex> lock(simulationMutex_);
    if (!valid_) return;
    valid_ = false;
    recording_ = false;
    destroyCopy(&_sim);
}

bool Recording::copySimulation(Simulation* copy) const {
    std::lock_guard<std::mutex> lock(simulationMutex_);
    if (!valid_ || !_sim.runtime_root) return false;
    sim_copy(copy, &_sim);
    return true;
}

}  // namespace fm
