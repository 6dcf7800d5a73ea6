// The document window's connections to the pieces it hosts: the export side (menu actions, the record button,
// resigning main), the layer clipboard's paste placed by the canvas, and the canvas hiding a detached preview
// while a link is dragged.
#include <QApplication>
#include <QClipboard>
#include <QPushButton>

#include "canvas/FMCanvasEditorView.h"
#include "model/FMEvent.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ScriptedEventSource.h"
#include "preview/FMPlaybackView.h"
#include "preview/FMResizeView.h"
#include "shell/ExportSheet.h"
#include "shell/LayerClipboard.h"
#include "shell/WindowActions.h"
#include "window_test_support.h"

namespace fm::testing {
namespace {

class WindowWiringTest : public WindowTest {
protected:
    void TearDown() override {
        WindowActions::setClipboardHandler({});
        WindowTest::TearDown();
    }
    // Closes the export sheet a stopped recording opened.
    void closeSheet() {
        ExportController* exporter = controller->exportController();
        ASSERT_NE(exporter->sheet(), nullptr);
        exporter->closeButtonPressed();
    }
};

TEST_F(WindowWiringTest, RecordingActionsTheRecordButtonAndResigningMainReachTheExportSide) {
    ExportController* exporter = controller->exportController();
    ASSERT_NE(exporter, nullptr);
    FMPlaybackView* preview = controller->playbackView();

    // The menu's action, as MainMenu::trigger sends it.
    controller->perform("toggleRecording:");
    EXPECT_TRUE(preview->isRecording());
    EXPECT_EQ(exporter->recordImageName(), "RecordOn");
    controller->perform("toggleRecording:");
    EXPECT_FALSE(preview->isRecording());
    closeSheet();

    // One click is one toggle: the export side is the button's only handler.
    controller->recordButton()->click();
    EXPECT_TRUE(preview->isRecording());
    EXPECT_TRUE(controller->recordButton()->isChecked());
    controller->windowDidResignMain();
    EXPECT_FALSE(preview->isRecording());
    EXPECT_EQ(exporter->recordImageName(), "RecordOff");
    closeSheet();

    // The format actions store their choice and start recording.
    controller->perform("recordGif:");
    EXPECT_TRUE(preview->isRecording());
    EXPECT_EQ(UserDefaults::standardUserDefaults().integerForKey(kExportPreferenceKey), 1);
    controller->perform("recordVideo:");  // while recording: stops, the sheet opens
    EXPECT_FALSE(preview->isRecording());
    EXPECT_EQ(UserDefaults::standardUserDefaults().integerForKey(kExportPreferenceKey), 0);
    closeSheet();

    for (const char* action : {"shareToWeb2:", "exportWebViewer:", "exportMacApp:", "exportLayers:", "recordVideo:",
                               "recordGif:", "toggleRecording:"})
        EXPECT_TRUE(FMWindowController::handlesAction(action)) << action;
}

TEST_F(WindowWiringTest, APasteOutOfViewLandsCentredInTheVisiblePartOfTheScreenNearestTheViewsCentre) {
    WindowActions::setClipboardHandler(WindowActions::layerClipboardHandler());
    const auto& clipboard = WindowActions::clipboardHandler();
    editor->setSelection({d.knob});
    clipboard.perform("copy:", *controller);

    // Only the left part of Settings shows; the knob's place on Home does not.
    FMCanvasEditorView* canvas = controller->canvasView();
    canvas->setZoomScale(1);
    canvas->panTo({1100, -50});
    const CGRect visible = canvas->bounds();
    ASSERT_FALSE(CGRectIntersectsRect(visible, d.home->extents()));

    ASSERT_TRUE(clipboard.validate("paste:", *controller));
    clipboard.perform("paste:", *controller);
    const auto selection = editor->selection();
    ASSERT_EQ(selection.size(), 1u);
    const FMLayerPtr pasted = selection.front();
    EXPECT_EQ(pasted->screen(), d.settings);
    const CGRect shown = CGRectIntersection(d.settings->extents(), visible);
    const CGRect extents = convertRect(d.settings.get(), nullptr, pasted->extentsInSuperLayer());
    EXPECT_NEAR(CGRectGetMidX(extents), CGRectGetMidX(shown), 1);
    EXPECT_NEAR(CGRectGetMidY(extents), CGRectGetMidY(shown), 1);
}

TEST_F(WindowWiringTest, ALinkDragHidesTheDetachedPreviewAndShowsItAgain) {
    FMResizeView* host = controller->playbackContainer();
    host->updateToState(FMResizeView::Detach);
    ASSERT_TRUE(host->isDetached());
    QWidget* previewWindow = host->window();
    ASSERT_TRUE(previewWindow->isVisible());

    editor->setSelection({d.knob});
    auto source = ScriptedEventSource::install(controller->window());
    bool hiddenDuringDrag = false;
    source->check([&] { hiddenDuringDrag = !previewWindow->isVisible(); });
    source->keyDown(53);  // Escape ends the drag
    controller->canvasView()->handleDragWithType(EventType::Tap, std::nullopt, {d.knob});
    EXPECT_TRUE(source->finished());
    EXPECT_TRUE(hiddenDuringDrag);
    EXPECT_TRUE(previewWindow->isVisible());
    source->uninstall();
}

}  // namespace
}  // namespace fm::testing
