#pragma once
// The driver editor's scrub: dragging along the ruler sets a driver's input value (and, for a keyframe drag,
// moves the selected keyframes with it), re-applying the screen's drivers on every step. The tracking loop feeds
// it mouse positions; it owns the undo bookkeeping of one scrub.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMScreen.h"
#include "timeline/DriverOption.h"
#include "timeline/Ruler.h"
#include "timeline/Selection.h"

namespace fm {

class FMEditController;

class DriverScrub {
public:
    // `screen` is the screen whose drivers re-apply on each step.
    DriverScrub(FMEditController& editor, const RulerView& ruler, std::shared_ptr<FMScreen> screen)
        : editor_(editor), ruler_(ruler), screen_(std::move(screen)) {}

    // Steps 1 and 2: saves and clears the layer selection, registers the undo of the input value, collects the
    // snap targets.
    void begin(const DriverOption& option, double valueOffset, std::function<void(double)> scrubbed = {});
    // One mouse position (view x): the new input value, snapped, applied; answers it.
    double step(double x);
    void markDragged() { dragged_ = true; }
    // Names the step "Move Driver", ends the continuous change, restores the layer selection; answers whether
    // a drag happened.
    bool end();

    // The keyframe input nearest to `value` among the links' keyframes when closer than 3 / scale, else value.
    static double snapValue(double value, const std::vector<FMLinkPtr>& links, double scale);

    // Drivers re-sorted before every apply (those whose keyframes the scrub moves).
    void setDriversToSort(std::vector<FMLinkPtr> drivers) { toSort_ = std::move(drivers); }

private:
    FMEditController& editor_;
    const RulerView& ruler_;
    std::shared_ptr<FMScreen> screen_;
    DriverOption option_;
    double offset_ = 0;
    std::function<void(double)> scrubbed_;
    std::vector<FMLinkPtr> targets_;
    std::vector<FMLinkPtr> toSort_;
    FMLayerList savedSelection_;
    bool dragged_ = false;
};

// A keyframe drag as one "Move Keyframe" undo group: prepares the selection's undo, scrubs the keyframe's driver
// moving the selection so that the keyframe lands on the scrubbed value. Drivers of the selected keyframes are
// sorted before every apply (so outputs are never computed from an unsorted driver) and after the drag.
class KeyframeDrag {
public:
    KeyframeDrag(FMEditController& editor, const RulerView& ruler, std::shared_ptr<FMScreen> screen,
                 Selection& selection);
    // False (and nothing happens) for a keyframe without a driver.
    bool begin(const FMKeyframePtr& keyframe, double mouseX);
    void drag(double mouseX);
    bool end();

private:
    FMEditController& editor_;
    const RulerView& ruler_;
    Selection& selection_;
    DriverScrub scrub_;
    FMKeyframePtr keyframe_;
    std::vector<FMLinkPtr> drivers_;
};

}  // namespace fm
