#pragma once
// A canvas in a window of its own (offscreen), with its overlay view, wired to an edit controller on a small
// document, on virtual time.
#include <gtest/gtest.h>

#include <QWidget>

#include <memory>
#include <string>

#include "canvas/FMCanvasEditorView.h"
#include "editing/edit_harness.h"
#include "model/ModelArchive.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/ui/ScriptedEventSource.h"
#include "platform/ui/VirtualKeys.h"
#include "platform/ui/ui_test_app.h"

namespace fm::testing {

// The layer's centre in world coordinates.
inline CGPoint centreOf(const FMLayerPtr& layer) { return layer->convertNormalizedPosition({0.5, 0.5}, nullptr); }

struct WithCanvasApplication {
    WithCanvasApplication() { testApplication(); }
};

class CanvasTest : public ::testing::Test, private WithCanvasApplication {
protected:
    static constexpr int kWidth = 1000, kHeight = 700;

    void SetUp() override {
        useTemporaryConfigHome();
        registerModelArchiveClasses();
        window = std::make_unique<QWidget>();
        window->resize(kWidth, kHeight);
        canvas = new FMCanvasEditorView(window.get());
        canvas->setGeometry(0, 0, kWidth, kHeight);
        overlay = new FMCanvasOverlayView(window.get());
        overlay->setGeometry(0, 0, kWidth, kHeight);
        overlay->raise();
        canvas->setOverlayView(overlay);
        window->show();
        undo = std::make_shared<UndoManager>();
        editor = std::make_shared<FMEditController>();
        editor->setUndoManager(undo);
    }

    void TearDown() override {
        if (currentScreenObserver) editor->removeObserver(currentScreenObserver.get(), "currentScreen");
        if (source) source->uninstall();
        source.reset();
        canvas->setEditor(nullptr);
        window.reset();
        RunLoop::runUntilIdle();
    }

    // Shows the document in the canvas, nothing to undo, the layout done.
    // The window controller's part: the canvas shows the edit controller's current screen.
    void open(const FMPrototypePtr& root) {
        editor->setBasePrototype(root);
        canvas->setEditor(editor);
        currentScreenObserver = KVOFunctionObserver::make(
            [this](const std::string&, Observable*, const KVOChange&, void*) {
                canvas->setCurrentScreen(editor->currentScreen(), true);
            });
        editor->addObserver(currentScreenObserver, "currentScreen", 0);
        settle();
    }

    // The end of the event's turn, then every call due within 0.5 s of virtual time.
    void settle(double seconds = 0.5) {
        runEndOfTurnCallbacks();
        RunLoop::runFor(seconds);
    }

    void setZoom(double zoom, CGPoint origin = {0, 0}) { canvas->setBounds({origin, {kWidth / zoom, kHeight / zoom}}); }

    // Window coordinates of a canvas point.
    CGPoint inWindow(CGPoint canvasPoint) const { return canvas->convertPointToView(canvasPoint, nullptr); }

    UIEvent mouseEvent(CGPoint canvasPoint, unsigned flags = 0, int clicks = 1) const {
        UIEvent e;
        e.type = UIEventType::LeftMouseDown;
        e.window = window.get();
        e.locationInWindow = inWindow(canvasPoint);
        e.modifierFlags = flags;
        e.clickCount = clicks;
        return e;
    }

    // A click (mouse-down, the tool's loop, mouse-up at the same place) inside one turn of the main loop.
    void click(CGPoint canvasPoint, unsigned flags = 0, int clicks = 1) {
        if (!source) source = ScriptedEventSource::install(window.get());
        source->setModifiers(flags);
        source->setPointer(inWindow(canvasPoint));
        source->leftMouseUp(inWindow(canvasPoint));
        mainQueue().async([&] { canvas->mouseDown(mouseEvent(canvasPoint, flags, clicks)); });
        RunLoop::runUntilIdle();
        runEndOfTurnCallbacks();
    }

    UIEvent keyEvent(int code, const std::string& characters = {}, unsigned flags = 0) const {
        UIEvent e;
        e.type = UIEventType::KeyDown;
        e.keyCode = code;
        e.characters = characters;
        e.modifierFlags = flags;
        return e;
    }

    ScopedVirtualClock virtualTime;
    std::unique_ptr<QWidget> window;
    FMCanvasEditorView* canvas = nullptr;
    FMCanvasOverlayView* overlay = nullptr;
    std::shared_ptr<UndoManager> undo;
    FMEditControllerPtr editor;
    std::shared_ptr<ScriptedEventSource> source;
    std::shared_ptr<KVOFunctionObserver> currentScreenObserver;
};

// The canvas on the editing tests' small document, at zoom 1 with Home's top-left corner 50 points right of and
// 200 points below the view's.
class DocumentCanvasTest : public CanvasTest {
protected:
    void SetUp() override {
        CanvasTest::SetUp();
        d = EditDocument::make();
        open(d.root);
        setZoom(1, {-50, -200});
        settle();
    }
    EditDocument d;
};

}  // namespace fm::testing
