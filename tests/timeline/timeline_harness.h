#pragma once
// What the timeline tests share: the offscreen application, an edit controller on its own undo manager, and
// named layers.
#include <gtest/gtest.h>

#include <memory>

#include "../platform/ui/ui_test_app.h"
#include "editing/FMEditController.h"
#include "model/ModelArchive.h"
#include "platform/foundation/UndoManager.h"
#include "support/prototype_fixtures.h"

namespace fm::testing {

class TimelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        registerModelArchiveClasses();
        undo = std::make_shared<UndoManager>();
        undo->setGroupsByEvent(false);
        editor = std::make_shared<FMEditController>();
        editor->setUndoManager(undo);
    }

    std::shared_ptr<UndoManager> undo;
    std::shared_ptr<FMEditController> editor;
};

}  // namespace fm::testing
