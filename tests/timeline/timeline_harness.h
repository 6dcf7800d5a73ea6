#pragma once
// What the timeline tests share: the offscreen application, an edit controller on its own undo manager, named
// layers, and a fake preview player.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../platform/ui/ui_test_app.h"
#include "editing/FMEditController.h"
#include "model/ModelArchive.h"
#include "platform/foundation/UndoManager.h"
#include "support/prototype_fixtures.h"
#include "timeline/PreviewControl.h"
#include "timeline/Ruler.h"

namespace fm::testing {

class TimelineTest : public ::testing::Test {
protected:
    // Before any member widget of a derived fixture is made.
    TimelineTest() { testApplication(); }
    void SetUp() override {
        registerModelArchiveClasses();
        undo = std::make_shared<UndoManager>();
        undo->setGroupsByEvent(false);
        editor = std::make_shared<FMEditController>();
        editor->setUndoManager(undo);
    }

    std::shared_ptr<UndoManager> undo;
    std::shared_ptr<FMEditController> editor;
};

// A ruler view with plain fields; the scale is clamped to [minScale, 100000] like a view may.
class TestRuler : public RulerView {
public:
    double timelineOffset() const override { return offset; }
    void setTimelineOffset(double v) override { offset = v; }
    double timelineScale() const override { return scale; }
    void setTimelineScale(double v) override { scale = std::clamp(v, minScale, 100000.0); }
    int rowCount() const override { return rows; }
    void setRowCount(int v) override { rows = v; }
    double offset = 0, scale = 400, minScale = 0.001;
    int rows = 0;
};

// A preview player that records what it is asked.
struct FakePreview : PreviewControl {
    bool isRecording() const override { return recording; }
    void setScreen(const std::shared_ptr<FMScreen>& screen) override {
        calls.push_back("setScreen " + screen->name().value_or(""));
    }
    void runEvent(const std::shared_ptr<FMEvent>&, double time) override {
        calls.push_back("run " + std::to_string(time));
    }
    void stepSimTo(float time) override { calls.push_back("step " + std::to_string(time)); }
    bool recording = false;
    std::vector<std::string> calls;
};

}  // namespace fm::testing
