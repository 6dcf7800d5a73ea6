// The document window's connections to the pieces it hosts: the export side (menu actions, the record button,
// resigning main), the layer clipboard's paste placed by the canvas, and the canvas hiding a detached preview
// while a link is dragged.
#include <QApplication>
#include <QClipboard>
#include <QPushButton>

#include "canvas/CanvasColours.h"
#include "canvas/FMCanvasEditorView.h"
#include "model/FMEvent.h"
#include "model/PropertyIds.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ScriptedEventSource.h"
#include "platform/ui/VirtualKeys.h"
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
    source->keyDown(kEscapeKeyCode);  // ends the drag
    controller->canvasView()->handleDragWithType(EventType::Tap, std::nullopt, {d.knob});
    EXPECT_TRUE(source->finished());
    EXPECT_TRUE(hiddenDuringDrag);
    EXPECT_TRUE(previewWindow->isVisible());
    source->uninstall();
}

TEST_F(WindowWiringTest, NewLayerActionsLetTheCanvasDrawTheLayerWhereTheDesignerClicks) {
    struct Case {
        const char* action;
        double radius;
        bool lockAspect;
        bool text;
    };
    const Case cases[] = {{"rectangleClicked:", 0, false, false},
                          {"roundRectClicked:", 10, false, false},
                          {"circleClicked:", 1000, true, false},
                          {"textClicked:", 0, false, true}};
    FMCanvasEditorView* canvas = controller->canvasView();
    const CGPoint inHome{40, 250};
    const CGPoint point = FMconvertPoint(d.home.get(), nullptr, inHome);
    ASSERT_TRUE(CGRectContainsPoint(canvas->bounds(), point));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        editor->setSelection({});
        endTurn();
        auto source = ScriptedEventSource::install(controller->window());
        UIEvent down;
        down.type = UIEventType::LeftMouseDown;
        down.window = controller->window();
        down.locationInWindow = canvas->convertPointToView(point, nullptr);
        down.clickCount = 1;
        source->post(down);
        // The layer list draws the new row while the mouse is still down (no drag yet: the layer is 0 x 0).
        FMLayerListController* list = controller->layerListController();
        source->check([&] { list->layerListView()->viewport()->repaint(); });
        source->leftMouseUp(down.locationInWindow);
        const size_t before = d.home->countOfSublayers();
        controller->perform(c.action);
        source->uninstall();

        ASSERT_EQ(d.home->countOfSublayers(), before + 1);
        const FMLayerPtr layer = d.home->sublayers().back();
        EXPECT_EQ(editor->selection(), FMLayerList{layer});
        const CGRect extents = layer->extentsInLayer(d.home.get());
        EXPECT_NEAR(extents.origin.x, inHome.x, 0.5);
        if (c.text) {
            EXPECT_TRUE(layer->text().has_value());
            EXPECT_NEAR(CGRectGetMidY(extents), inHome.y, 0.5);
            EXPECT_EQ(canvas->textLayerBeingEdited(), layer);
            canvas->endEditing();
        } else {
            EXPECT_EQ(layer->size(), (CGSize{44, 44}));
            // The list's icon is the 44 x 44 layer, its fill in the middle, not the 0 x 0 one drawn while the mouse
            // was down.
            const QImage icon = list->iconForLayer(layer, QSize(18, 18)).toImage();
            ASSERT_FALSE(icon.isNull());
            EXPECT_EQ(icon.pixelColor(icon.width() / 2, icon.height() / 2).rgb(),
                      qColorFromFMColor(layer->backgroundColor()).rgb());
            EXPECT_NEAR(extents.origin.y, inHome.y, 0.5);
            EXPECT_EQ(layer->valueForProperty(PropertyId::Radius), c.radius);
            EXPECT_EQ(layer->lockAspectRatio(), c.lockAspect);
            endTurn();
            undo->undo();
            EXPECT_FALSE(layer->superPicture());
        }
    }
}

}  // namespace
}  // namespace fm::testing
