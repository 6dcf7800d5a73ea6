#pragma once
// A document window over the editing tests' document: the window controller with its preview clock stopped,
// the virtual clock, and the mirror requests it makes.
#include <QApplication>

#include <memory>
#include <vector>

#include "document/FMDocument.h"
#include "editing/edit_harness.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"
#include "sidebar/sidebar_test_support.h"

namespace fm::testing {

class WindowTest : public EditTest {
protected:
    void SetUp() override {
        app();
        EditTest::SetUp();
        FMWindowController::setMirrorRequestHandler(
            [this](const std::shared_ptr<FMMirrorWindow>&, unsigned level) { mirrorLevels.push_back(level); });
        document = std::make_shared<FMDocument>();
        document->setPrototype(d.root);
        FMWindowController::Options options;
        options.startPreviewClock = false;
        controller = FMWindowController::make(document, options);
        // The window controller's edit controller and the document's undo manager stand in for the harness's.
        editor = controller->editor();
        undo = document->undoManager();
        QApplication::processEvents();
        // The offscreen platform activates every window it shows, the preview's panel among them.
        QApplication::setActiveWindow(controller->window());
        endTurn();
    }
    void TearDown() override {
        controller.reset();
        document.reset();
        FMWindowController::setMirrorRequestHandler({});
        RunLoop::runFor(0.01);
        EditTest::TearDown();
    }
    // Lets the main loop run the delayed calls due within `seconds` (virtual time).
    void runFor(double seconds) {
        RunLoop::runFor(seconds);
        QApplication::processEvents();
    }
    void settleViews() override { runFor(0.01); }

    ScopedVirtualClock clock{100};
    std::vector<unsigned> mirrorLevels;
    std::shared_ptr<FMDocument> document;
    std::shared_ptr<FMWindowController> controller;
};

}  // namespace fm::testing
