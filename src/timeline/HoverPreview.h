#pragma once
// The timeline's hover preview: moving the pointer over the rows scrubs the preview player along the shown
// event. The player only steps forward; the first hover runs the event from its start, later ones step it.
#include <functional>
#include <memory>

#include "model/FMEvent.h"
#include "model/FMScreen.h"
#include "platform/graphics/Geometry.h"
#include "timeline/PreviewControl.h"

namespace fm {

class HoverPreview {
public:
    // `currentScreen` answers the editor's current screen, shown again when the preview stops.
    explicit HoverPreview(std::function<std::shared_ptr<FMScreen>()> currentScreen)
        : currentScreen_(std::move(currentScreen)) {}

    void setPreview(PreviewControl* preview) { preview_ = preview; }
    PreviewControl* preview() const { return preview_; }
    // −1 when not previewing.
    double previewTime() const { return previewTime_; }
    CGPoint deadZone() const { return deadZone_; }
    // Where a keyframe drag ended: hovering within 5 points of it does not move the preview.
    void setDeadZone(CGPoint p) { deadZone_ = p; }

    // The pointer at p over the rows, at ruler time `time`. Answers whether the preview time changed.
    bool mouseMoved(const std::shared_ptr<FMEvent>& event, CGPoint p, double time);
    void mouseExited();
    void stopPreviewing();

private:
    std::function<std::shared_ptr<FMScreen>()> currentScreen_;
    PreviewControl* preview_ = nullptr;
    double previewTime_ = -1;
    CGPoint deadZone_{-1000, -1000};
};

}  // namespace fm
