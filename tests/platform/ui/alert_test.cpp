// Alerts: the convenience alert through an injected presenter, and the real presenter's message box.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Text.h"
#include "platform/ui/Alert.h"
#include "recording_presenter.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// Each test sees alerts through a RecordingPresenter. Whatever presenter was installed before the
// test is put back afterwards.
class AlertTest : public ::testing::Test {
protected:
    // testApplication comes first because the widgets and message boxes made by the tests need the
    // application object. setAlertPresenter returns the presenter it replaces, which is kept in
    // previous.
    void SetUp() override {
        testApplication();
        presenter = std::make_shared<RecordingPresenter>();
        previous = setAlertPresenter(presenter);
    }
    // Restores the earlier presenter and empties the localized strings. A test that maps "Ok" to
    // "Okay" or installs the real presenter therefore leaves neither behind for the next test.
    void TearDown() override {
        setAlertPresenter(previous);
        setLocalizedStrings({});
    }

    std::shared_ptr<RecordingPresenter> presenter;
    std::shared_ptr<AlertPresenter> previous;
};

TEST_F(AlertTest, ShowAlertWithTitleIsModalWithoutWindowAndASheetWithOne) {
    // With "Ok" mapped to "Okay", an alert given no buttons of its own shows the localized title,
    // as checked below.
    setLocalizedStrings({{"Ok", "Okay"}});
    showAlertWithTitle("File Cannot be Read", "No file exists at the path \"/tmp/x.mov\".");
    QWidget window;
    // The same call made with a window is recorded as a sheet on that window. Without one it is
    // recorded as a modal alert.
    showAlertWithTitle("Couldn't Open", "Unable to open 'x'.", &window);

    ASSERT_EQ(presenter->shown.size(), 2u);
    const auto& modal = presenter->shown[0];
    EXPECT_FALSE(modal.sheet);
    EXPECT_EQ(modal.alert.messageText, "File Cannot be Read");
    EXPECT_EQ(modal.alert.informativeText, "No file exists at the path \"/tmp/x.mov\".");
    EXPECT_EQ(modal.alert.buttons, (std::vector<std::string>{"Okay"}));  // the localized "Ok"
    const auto& sheet = presenter->shown[1];
    EXPECT_TRUE(sheet.sheet);
    EXPECT_EQ(sheet.window, &window);
    EXPECT_FALSE(sheet.hasCompletion);  // nobody listens for the answer
}

TEST_F(AlertTest, AnswersComeFromThePresenter) {
    Alert alert;
    alert.messageText = "Really Delete This Version?";
    alert.addButtonWithTitle("Delete");
    alert.addButtonWithTitle("Cancel");
    // The recording presenter returns whatever answer is set here. runModal hands that answer
    // back, and the sheet passes it to the completion before beginSheetModalForWindow returns,
    // with no event loop run.
    presenter->answer = AlertSecondButtonReturn;
    EXPECT_EQ(alert.runModal(), AlertSecondButtonReturn);
    std::optional<int> answer;
    QWidget window;
    alert.beginSheetModalForWindow(&window, [&](int code) { answer = code; });
    EXPECT_EQ(answer, AlertSecondButtonReturn);
}

TEST_F(AlertTest, MessageBoxKeepsOrderDefaultEscapeAndPlainText) {
    Alert alert;
    // Both texts hold markup, which must show as literal characters; hence the PlainText checks on
    // the box and its informative label.
    alert.messageText = "Just so you know... <b>";
    alert.informativeText = "<i>Exporting</i> a Mac app";
    for (const char* title : {"Share Version Link", "Export Local HTML File", "Export Mac App", "Cancel"}) {
        alert.addButtonWithTitle(title);
    }
    // Each pass builds a fresh box, since clicking a button settles that box's answer and every
    // button needs its own click.
    for (int clicked = 0; clicked < 4; ++clicked) {
        std::unique_ptr<QMessageBox> box(makeAlertMessageBox(alert, nullptr));
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(informative, nullptr);
        EXPECT_EQ(informative->textFormat(), Qt::PlainText);
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->defaultButton()->text(), QString("Share Version Link"));  // Return
        ASSERT_NE(box->escapeButton(), nullptr);
        EXPECT_EQ(box->escapeButton()->text(), QString("Cancel"));  // Escape

        QAbstractButton* target = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QString::fromStdString(alert.buttons[clicked])) target = button;
        }
        ASSERT_NE(target, nullptr);
        target->click();
        // Answers count from AlertFirstButtonReturn in the order the buttons were added. For
        // example, clicking "Export Mac App" (index 2) gives AlertFirstButtonReturn + 2.
        EXPECT_EQ(alertAnswer(*box), AlertFirstButtonReturn + clicked);
    }
}

TEST_F(AlertTest, MessageBoxWithoutButtonsHasOneOkAndNoCancelMeansNoEscapeButton) {
    Alert alert;
    alert.messageText = "Import";
    // With no buttons added, the box gets a single "OK". No localized strings are set here, so it
    // is not "Okay".
    std::unique_ptr<QMessageBox> box(makeAlertMessageBox(alert, nullptr));
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().front()->text(), QString("OK"));
    EXPECT_EQ(alertAnswer(*box), AlertFirstButtonReturn);  // dismissed without a click

    // Neither title is "Cancel", so Escape has no button to press.
    alert.buttons = {"Update", "Keep"};
    box.reset(makeAlertMessageBox(alert, nullptr));
    EXPECT_EQ(box->escapeButton(), nullptr);
}

TEST_F(AlertTest, RealPresenterSheetReportsTheButtonClicked) {
    // Passing nullptr installs the real presenter; TearDown puts the recording one's predecessor
    // back.
    setAlertPresenter(nullptr);
    QWidget window;
    window.resize(400, 300);
    window.show();
    Alert alert;
    alert.messageText = "Why did this import as an image?";
    alert.buttons = {"Ok", "Clear This Note", "Clear All Notes"};
    std::optional<int> answer;
    alert.beginSheetModalForWindow(&window, [&](int code) { answer = code; });

    // The sheet is a QMessageBox child of the window.
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(answer.has_value());  // returned at once
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Clear All Notes") button->click();
    }
    // "Clear All Notes" is the third of the three buttons, so the completion gets
    // AlertThirdButtonReturn.
    EXPECT_EQ(answer, AlertThirdButtonReturn);
}

// A notice saying where a file went: a text that fits stays on one line (a word-wrapped label breaks a path after
// any "/" where the line's room ends), the box is wider than it, and it takes the keyboard, so that Return reaches
// its "Ok".
TEST_F(AlertTest, RealPresenterNoticeKeepsAPathWholeAndTakesTheKeyboard) {
    setAlertPresenter(nullptr);
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    // The first space falls before "1.png", so the path's first word runs from "/tmp" through
    // "Artboard" and is the longest word in the text.
    const std::string path = "/tmp/fablemark-e2e-x8k2j1/home/Desktop/Artboard 1.png";
    const std::string text = "The images were saved in " + path;
    showNoticeWithTitle("Images Exported", text);
    QMessageBox* box = nullptr;
    // The notice is not a child of the window, so it is looked for among the top-level widgets as
    // the visible QMessageBox.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    ASSERT_NE(box, nullptr);
    auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    const QFontMetrics metrics(informative->font());
    const int longestWord = metrics.horizontalAdvance(QString::fromStdString(path.substr(0, path.find(' '))));
    EXPECT_GE(informative->width(), longestWord);
    EXPECT_GT(box->width(), longestWord);
    EXPECT_GE(informative->width(), metrics.horizontalAdvance(QString::fromStdString(text)));
    // If the height at the label's own width equals the height at 4000 pixels, the text takes no
    // more lines than on a very wide line: a single line.
    EXPECT_EQ(informative->heightForWidth(informative->width()), informative->heightForWidth(4000))
        << "the text on one line";
    // Activation arrives through events, so they are processed before checking which window holds
    // the keyboard.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), box);
    // Clicking the default button ("Ok") dismisses the notice; processing events lets the hide
    // take effect before the check.
    box->defaultButton()->click();
    QApplication::processEvents();
    EXPECT_FALSE(box->isVisible());
}

}  // namespace
}  // namespace fm
