/*
 * Turns mouse x positions along the ruler into a driver input value, and builds a keyframe drag on
 * top of that. DriverScrub::begin must come first: it saves and clears the layer selection,
 * registers undo and gathers snap targets. Each step then converts x to a value, rounds and snaps
 * it, writes it to the input layer, calls the scrubbed callback, re-sorts the listed drivers and
 * re-applies every link of the screen. DriverScrub::end puts the selection back. KeyframeDrag
 * wraps one scrub in an undo group, and its callback moves the selection so that the grabbed
 * keyframe follows the scrubbed value.
 */
#include "timeline/DriverScrub.h"

#include <algorithm>
#include <cmath>

#include "editing/FMEditController.h"
#include "platform/foundation/UndoManager.h"

namespace fm {

void DriverScrub::begin(const DriverOption& option, double valueOffset, std::function<void(double)> scrubbed) {
    option_ = option;
    offset_ = valueOffset;
    scrubbed_ = std::move(scrubbed);
    dragged_ = false;
    savedSelection_ = editor_.selection();
    // The selection stays empty for the length of the scrub; end restores savedSelection_.
    editor_.setSelection({});
    editor_.addUndoForLayer(option_.layer, option_.property);
    // The targets are the other links fed by the same input. The option's own driver is left out,
    // so a keyframe drag never snaps to the keyframes it is moving. A header scrub has no driver,
    // so every link of that input counts.
    targets_.clear();
    if (auto current = editor_.currentScreen()) {
        for (const auto& link : current->links())
            if (link != option_.driver() && link->inputLayer() == option_.layer &&
                link->inputProperty() == option_.property)
                targets_.push_back(link);
    }
}

// Only a strictly smaller distance replaces best, so on a tie the first keyframe found wins.
// Example: at scale 10 the window is 0.3. With value 4.8 and keyframes at 5.0 then 4.6, both are
// 0.2 away, so 5.0 is returned. A keyframe exactly 0.3 away is not taken.
double DriverScrub::snapValue(double value, const std::vector<FMLinkPtr>& links, double scale) {
    double best = value, bestDistance = 3 / scale;
    for (const auto& link : links) {
        for (const auto& keyframe : link->keyframes()) {
            double distance = std::fabs(keyframe->input() - value);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = keyframe->input();
            }
        }
    }
    return best;
}

double DriverScrub::step(double x) {
    // Subtracting offset_ keeps the point that was grabbed under the mouse, rather than jumping
    // the value to the cursor.
    double v = timeForX(ruler_, x) - offset_;
    // Rounding happens before snapping, so a snap can still give a fractional value. Example: at
    // scale 10, a raw 4.6 rounds to 5 and then snaps to any keyframe input within 0.3.
    if (ruler_.timelineScale() < 15) v = std::round(v);
    v = snapValue(v, targets_, ruler_.timelineScale());
    option_.layer->setValue(v, option_.property);
    if (scrubbed_) scrubbed_(v);
    // The sort runs after the callback has moved keyframes and before apply reads them.
    for (const auto& driver : toSort_) driver->sort();
    if (screen_) {
        for (const auto& link : screen_->links()) link->apply();
        // true marks a change still in progress; end sends false once.
        editor_.screenAffected(screen_, true);
    }
    return v;
}

bool DriverScrub::end() {
    if (auto undo = editor_.undoManager()) undo->setOriginalActionName("Move Driver");
    if (screen_) editor_.screenAffected(screen_, false);
    editor_.setSelection(savedSelection_);
    // False for a plain click, because only markDragged sets dragged_.
    return dragged_;
}

KeyframeDrag::KeyframeDrag(FMEditController& editor, const RulerView& ruler, std::shared_ptr<FMScreen> screen,
                           Selection& selection)
    : editor_(editor), ruler_(ruler), selection_(selection), scrub_(editor, ruler, std::move(screen)) {}

// A keyframe that is null or has no link returns before any undo work, so nothing needs ending.
bool KeyframeDrag::begin(const FMKeyframePtr& keyframe, double mouseX) {
    auto driver = keyframe ? keyframe->link() : nullptr;
    if (!driver) return false;
    keyframe_ = keyframe;
    // The group opened here is closed only in end(), so every begin that answers true needs a
    // matching end.
    if (auto undo = editor_.undoManager()) undo->beginUndoGrouping();
    selection_.prepareUndo(editor_);
    drivers_.clear();
    // Each driver is listed once: first those of the selected keyframes, then the grabbed
    // keyframe's own driver if it is not already there.
    for (const auto& item : selection_.contents()) {
        auto* k = dynamic_cast<KeyframeSelectionItem*>(item.get());
        auto link = k ? k->keyframe()->link() : nullptr;
        if (link && std::find(drivers_.begin(), drivers_.end(), link) == drivers_.end()) drivers_.push_back(link);
    }
    if (std::find(drivers_.begin(), drivers_.end(), driver) == drivers_.end()) drivers_.push_back(driver);
    scrub_.setDriversToSort(drivers_);
    // Example: pressing at time 12.4 on a keyframe at 12 gives an offset of 0.4, so the first step
    // yields 12 and a mouse at 15.4 yields 15.
    double offset = timeForX(ruler_, mouseX) - keyframe->input();
    DriverOption option(driver);
    scrub_.begin(option, offset, [this](double v) {
        auto it = std::find_if(selection_.contents().begin(), selection_.contents().end(),
                               [&](const SelectionItemPtr& item) {
                                   auto* k = dynamic_cast<KeyframeSelectionItem*>(item.get());
                                   return k && k->keyframe() == keyframe_;
                               });
        // When the keyframe is selected, the whole selection moves so that it lands on v;
        // otherwise only this keyframe's input changes.
        if (it != selection_.contents().end())
            selection_.moveRepresentative(**it, v);
        else
            keyframe_->setInput(v);
    });
    // The press itself applies one step, so rounding or snapping can move the keyframe even
    // without a drag.
    scrub_.step(mouseX);
    return true;
}

void KeyframeDrag::drag(double mouseX) {
    scrub_.markDragged();
    scrub_.step(mouseX);
}

bool KeyframeDrag::end() {
    // The final sort happens only after a real drag; the steps already sorted the drivers before
    // each apply.
    bool dragged = scrub_.end();
    if (dragged)
        for (const auto& driver : drivers_) driver->sort();
    if (auto undo = editor_.undoManager()) {
        // This is set after scrub_.end, which named the step itself.
        undo->setActionName("Move Keyframe");
        undo->endUndoGrouping();
    }
    return dragged;
}

}  // namespace fm
