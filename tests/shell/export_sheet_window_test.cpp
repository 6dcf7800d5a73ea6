// The export side over a real document window: recording from the window's preview, the sheet on the window, the
// tape taken from the preview and dropped by Close, and a recording going on while the activation is on the window's
// own panels.
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolBar>

#include "preview/FMPlaybackView.h"
#include "preview/FMResizeView.h"
#include "shell/ExportSheetWindowHost.h"
#include "shell/ValidatingToolBar.h"
#include "window_test_support.h"

namespace fm::testing {
namespace {

class ExportSheetWindowTest : public WindowTest {};

TEST_F(ExportSheetWindowTest, RecordingInTheWindowsPreviewOpensTheSheetOnTheWindow) {
    ExportSheetWindowHost host(*controller);
    ExportController exporter(host);
    FMPlaybackView* preview = controller->playbackView();
    exporter._toggleRecording();
    ASSERT_TRUE(preview->isRecording());
    EXPECT_TRUE(controller->recordButton()->isChecked());
    EXPECT_EQ(exporter.recordImageName(), "RecordOn");
    runFor(0.25);
    EXPECT_EQ(exporter.recordImageName(), "RecordOff");

    exporter._toggleRecording();
    EXPECT_FALSE(preview->isRecording());
    EXPECT_FALSE(controller->recordButton()->isChecked());
    ASSERT_NE(exporter.sheet(), nullptr);
    EXPECT_EQ(exporter.sheet()->parentWidget(), host.documentWindow());
    EXPECT_EQ(host.previewScreenSize().width, d.root->entryScreen()->size().width);
    const std::shared_ptr<Recording> tape = host.tape();
    ASSERT_NE(tape, nullptr);
    EXPECT_EQ(preview->tape(), nullptr);  // the export side holds it now
    EXPECT_EQ(host.tape(), tape);

    exporter.closeButtonPressed();
    EXPECT_EQ(host.tape(), nullptr);
    EXPECT_EQ(preview->tape(), nullptr);
}

TEST_F(ExportSheetWindowTest, TheAttachedExportSideAnswersTheToolbarAndTheRecordButton) {
    ExportController* exporter = controller->exportController();  // attached when the window is made
    QAction* item = controller->toolbar()->itemWithIdentifier("ExportItemIdentifier");
    ASSERT_NE(item, nullptr);
    auto* button = qobject_cast<QAbstractButton*>(controller->toolbar()->widgetForAction(item));
    ASSERT_NE(button, nullptr);
    button->click();
    QMenu* menu = button->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "Export");
    EXPECT_FALSE(menu->actions()[4]->isEnabled());  // "Export Selection as Images" without a selection
    menu->close();

    controller->recordButton()->click();
    EXPECT_TRUE(controller->playbackView()->isRecording());
    EXPECT_EQ(exporter->recordImageName(), "RecordOn");
    controller->recordButton()->click();
    EXPECT_FALSE(controller->playbackView()->isRecording());
    EXPECT_NE(exporter->sheet(), nullptr);
    exporter->closeButtonPressed();
}

TEST_F(ExportSheetWindowTest, ARecordingWithADetachedPreviewLastsUntilTheActivationLeavesWindowAndPreview) {
    ExportController* exporter = controller->exportController();
    FMResizeView* container = controller->playbackContainer();
    FMPlaybackView* preview = controller->playbackView();
    container->updateToState(FMResizeView::Detach);
    ASSERT_TRUE(container->isDetached());
    QWidget* previewWindow = container->window();
    QApplication::setActiveWindow(controller->window());

    exporter->recordVideo();
    ASSERT_TRUE(preview->isRecording());
    // The platform hands the activation to the shown preview after the recording started, and the user moves
    // between the preview and the document window while it records.
    for (QWidget* active : {previewWindow, static_cast<QWidget*>(controller->window()), previewWindow}) {
        QApplication::setActiveWindow(active);
        QApplication::processEvents();
        ASSERT_TRUE(preview->isRecording());
        ASSERT_EQ(exporter->sheet(), nullptr);
        EXPECT_EQ(QApplication::activeWindow(), active);
    }

    // The activation leaving both (here the application loses it) stops the recording and opens the sheet.
    QApplication::setActiveWindow(nullptr);
    EXPECT_FALSE(preview->isRecording());
    EXPECT_NE(exporter->sheet(), nullptr);
    exporter->closeButtonPressed();
}

TEST_F(ExportSheetWindowTest, ARecordingGoesOnThroughAnAlertUntilTheActivationGoesToAnotherWindow) {
    ExportController* exporter = controller->exportController();
    FMPlaybackView* preview = controller->playbackView();
    QWidget* window = controller->window();
    QMessageBox alert;  // of no window, as the preview's "Recording Restarting"
    QDialog sheet(window);
    QFileDialog panel(&sheet);  // a save panel on the window's sheet
    panel.setOption(QFileDialog::DontUseNativeDialog);
    QWidget other;  // another document's window
    QDialog otherSheet(&other);
    struct Case {
        const char* what;
        std::vector<QWidget*> activations;  // null: the activation leaves the program
        bool goesOn;
    };
    const Case cases[] = {
        {"an alert, then the window again", {&alert, window}, true},
        {"the window's sheet, then a save panel on it", {&sheet, &panel}, true},
        {"an alert, then another document's window", {&alert, &other}, false},
        {"an alert, then another application", {&alert, nullptr}, false},
        {"a sheet of another document's window", {&otherSheet}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QApplication::setActiveWindow(window);
        exporter->recordVideo();
        ASSERT_TRUE(preview->isRecording());
        for (QWidget* active : c.activations) {
            if (active) active->show();
            QApplication::setActiveWindow(active);
            QApplication::processEvents();  // the platform's activation of the window shown
        }
        EXPECT_EQ(preview->isRecording(), c.goesOn);
        EXPECT_EQ(exporter->sheet() && exporter->sheet()->isVisible(), !c.goesOn);
        if (preview->isRecording()) exporter->_toggleRecording();
        exporter->closeButtonPressed();
        for (QWidget* shown : std::initializer_list<QWidget*>{&alert, &panel, &sheet, &otherSheet, &other})
            shown->hide();
        QApplication::processEvents();  // the platform's activations of the windows shown meanwhile
    }

    // An alert answered: Qt forgets the active window as it hides the alert, before the platform hands the
    // activation back to the window. The recording goes on.
    QApplication::setActiveWindow(window);
    exporter->recordVideo();
    alert.show();
    QApplication::setActiveWindow(&alert);
    QApplication::processEvents();
    alert.hide();
    QApplication::processEvents();
    EXPECT_TRUE(preview->isRecording());
    window->activateWindow();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), window);
    EXPECT_TRUE(preview->isRecording());
    EXPECT_FALSE(exporter->sheet()->isVisible());
    exporter->_toggleRecording();
    exporter->closeButtonPressed();
}

}  // namespace
}  // namespace fm::testing
