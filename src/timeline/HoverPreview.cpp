/*
 * Drives the preview player from the pointer over the rows: mouseMoved runs the event on the first
 * accepted hover and steps the simulation on later ones. stopPreviewing shows the current screen
 * again and sets previewTime_ back to -1, which makes the next hover run the event afresh.
 */
#include "timeline/HoverPreview.h"

#include <algorithm>
#include <cmath>

namespace fm {

bool HoverPreview::mouseMoved(const std::shared_ptr<FMEvent>& event, CGPoint p, double time) {
    if (preview_ && preview_->isRecording()) return false;
    if (!event) {
        stopPreviewing();
        return false;
    }
    double t = std::max(time, 0.0);
    double distance = std::hypot(p.x - deadZone_.x, p.y - deadZone_.y);
    // A repeated time, or a pointer within 5 points of the dead zone, changes nothing; the first
    // move past both checks clears the dead zone.
    if (t == previewTime_ || distance <= 5) return false;
    deadZone_ = {-1000, -1000};
    if (preview_) {
        if (previewTime_ < 0)
            preview_->runEvent(event, t);
        else
            preview_->stepSimTo(static_cast<float>(t));
    }
    previewTime_ = t;
    return true;
}

void HoverPreview::mouseExited() {
    stopPreviewing();
    deadZone_ = {-1000, -1000};
}

void HoverPreview::stopPreviewing() {
    if (previewTime_ < 0) return;
    if (preview_) {
        if (auto screen = currentScreen_ ? currentScreen_() : nullptr) preview_->setScreen(screen);
    }
    previewTime_ = -1;
}

}  // namespace fm
