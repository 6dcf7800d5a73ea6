// The context menus of the document window's text fields, as the user sees them: every field's menu can be read
// against its rows, in a light and a dark appearance; and in the canvas's in-place text editor a right click opens
// the editor's menu alone.
#include <QAbstractItemView>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QTextEdit>
#include <QWindow>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "canvas/CanvasOverlays.h"
#include "canvas/FMCanvasEditorView.h"
#include "model/FMEvent.h"
#include "platform/ui/Popover.h"
#include "platform/ui/TextFieldPaste.h"
#include "platform/ui/UIEvent.h"
#include "shell/ExportSheet.h"
#include "shell/TouchlessView.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/FMLayerListController.h"
#include "sidebar/FMPropertiesView.h"
#include "sidebar/NumberFields.h"
#include "timeline/AnimationView.h"
#include "timeline/CurveViewController.h"
#include "window_test_support.h"

namespace fm::testing {
namespace {

// The relative luminance of an sRGB colour and the contrast ratio of two colours, as the web's accessibility
// guidelines define them (4.5 is their least for text).
double relativeLuminance(QRgb colour) {
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

double contrastRatio(QRgb a, QRgb b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The menu as the screen shows it: its own drawing over black, which is what an X server without a compositor
// shows where a window draws nothing.
QImage shownMenu(QMenu& menu) {
    const QPixmap drawn = menu.grab();
    QImage shown(drawn.size(), QImage::Format_RGB32);
    shown.fill(Qt::black);
    QPainter(&shown).drawPixmap(0, 0, drawn);
    return shown;
}

// For each enabled item of the menu, how well its text stands out: the contrast between the row's most common
// colour (its background) and the row's colour farthest from it (the ink of its text; the program's text field
// menus have no icons, which would count as ink). Keyed by the item's text.
std::map<std::string, double> enabledItemContrasts(QMenu& menu) {
    const QImage shown = shownMenu(menu);
    std::map<std::string, double> contrasts;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator() || !action->isEnabled()) continue;
        const QRect row = menu.actionGeometry(action).intersected(shown.rect());
        std::map<QRgb, int> counts;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x <= row.right(); ++x) ++counts[shown.pixel(x, y)];
        QRgb background = 0;
        int most = 0;
        for (const auto& [colour, count] : counts)
            if (count > most) most = count, background = colour;
        double best = 1;
        for (const auto& [colour, count] : counts) best = std::max(best, contrastRatio(colour, background));
        contrasts[action->text().toStdString()] = best;
    }
    return contrasts;
}

class TextFieldMenusTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        installTextFieldPaste();  // as the program's application object does
        palette = QApplication::palette();
    }
    void TearDown() override {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        if (ExportController* exporter = controller->exportController(); exporter && exporter->sheet())
            exporter->closeButtonPressed();
        SSColorWell::sharedColorPopover()->closeNow();
        QApplication::setPalette(palette);
        WindowTest::TearDown();
    }
    // The shared colour popover's picker, opened from the inspector's fill well.
    SSColorPickerViewController* colourPicker() {
        if (!SSColorWell::sharedColorPopover()->isShown()) {
            editor->setSelection({d.card});
            SSColorWell* well = controller->propertyView()->backgroundColorWell;
            sendMouse(well, QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton);
            sendMouse(well, QEvent::MouseButtonRelease, QPointF(5, 5), Qt::NoButton);
        }
        return SSColorWell::sharedColorPopover()->picker();
    }
    // The menu open now (a popup), else null.
    static QMenu* openMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }
    // The shown widget of the class (and name) among `parent`'s descendants (a field that ended may wait for its
    // deletion beside it), else null.
    template <class Widget>
    static Widget* shownChild(QWidget* parent, const QString& name = {}) {
        for (Widget* widget : parent->findChildren<Widget*>(name))
            if (widget->isVisible()) return widget;
        return nullptr;
    }

    QPalette palette;  // the application's, as the test found it
};

TEST_F(TextFieldMenusTest, EveryTextFieldsMenuCanBeReadInALightAndADarkAppearance) {
    ExportController* exporter = controller->exportController();
    FMCanvasEditorView* canvas = controller->canvasView();
    FMPropertiesView* inspector = controller->propertyView();
    FMEventPtr messageEvent;  // the event whose sent message the canvas edits in a field
    for (const auto& event : d.root->transitions())
        if (event->sentMessage()) messageEvent = event;
    ASSERT_NE(messageEvent, nullptr);

    // Each field kind of the window, opened as the user opens it; each answers the widget its right click goes to.
    struct Field {
        const char* name;
        std::function<QWidget*()> open;
    };
    const std::vector<Field> fields = {
        {"an inspector number field (X)",
         [&]() -> QWidget* {
             editor->setSelection({d.card});
             return inspector->xField->textField();
         }},
        {"the inspector's font size",
         [&]() -> QWidget* {
             editor->setSelection({d.title});
             return inspector->fontSize;
         }},
        {"the layer list's rename field",
         [&]() -> QWidget* {
             controller->layerListController()->renameItem(d.knob);
             return shownChild<QLineEdit>(controller->layerListController()->layerListView());
         }},
        {"the curve popover's number field",
         [&]() -> QWidget* {
             AnimationView* timeline = controller->animationTimeline();
             timeline->showCurvePopover(UIEvent{}, nullptr);
             return static_cast<CurveViewController*>(timeline->curvePopover()->contentWidget())->xOne();
         }},
        {"the colour popover's red field", [&]() -> QWidget* { return colourPicker()->redValue(); }},
        {"the colour popover's hex field", [&]() -> QWidget* { return colourPicker()->hexField(); }},
        {"the export sheet's size field",
         [&]() -> QWidget* {
             if (!exporter->sheet()) {
                 controller->perform("toggleRecording:");
                 controller->perform("toggleRecording:");
             }
             return exporter->sizeBox()->lineEdit();
         }},
        {"an event's message field on the canvas",
         [&]() -> QWidget* {
             editor->setSelection({});
             editor->setCurrentEvent(messageEvent);
             runFor(0.1);
             for (const auto& arrow : canvas->arrows()) {
                 if (arrow->event() != messageEvent) continue;
                 const CGRect label = arrow->destMessageRectInOverlay();
                 const QPoint at = canvas->mapFromGlobal(controller->overlayView()->mapToGlobal(
                     QPoint(int(CGRectGetMidX(label)), int(CGRectGetMidY(label)))));
                 sendMouse(canvas, QEvent::MouseButtonPress, at, Qt::LeftButton);
                 sendMouse(canvas, QEvent::MouseButtonRelease, at, Qt::NoButton);
             }
             return shownChild<QLineEdit>(controller->overlayView(), "destinationMessageField");
         }},
        {"the canvas's in-place text editor",
         [&]() -> QWidget* {
             canvas->editLayer(d.title);
             auto* view = shownChild<QTextEdit>(controller->overlayView(), "inPlaceTextView");
             return view ? view->viewport() : nullptr;
         }},
    };

    const QPalette dark(QColor(50, 50, 50));
    for (const auto& [appearance, shown] : {std::pair{"light", palette}, std::pair{"dark", dark}}) {
        QApplication::setPalette(shown);
        for (const Field& field : fields) {
            SCOPED_TRACE(std::string(appearance) + ": " + field.name);
            QWidget* receiver = field.open();
            QApplication::processEvents();
            ASSERT_NE(receiver, nullptr);
            ASSERT_TRUE(receiver->isVisible());
            QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2), receiver->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(receiver, &click);
            QMenu* menu = openMenu();
            ASSERT_NE(menu, nullptr);
            const std::map<std::string, double> contrasts = enabledItemContrasts(*menu);
            EXPECT_FALSE(contrasts.empty()) << "no enabled item";
            for (const auto& [item, contrast] : contrasts) EXPECT_GE(contrast, 4.5) << item;
            menu->close();
            QApplication::processEvents();
        }
    }
}

// The right button pressed in the editor, through the window as the window system hands it over (the press, then
// the context menu Qt makes of it); Escape; typing.
TEST_F(TextFieldMenusTest, ARightClickInTheInPlaceEditorOpensItsMenuAloneAndTypingGoesOnAfterEscape) {
    controller->canvasView()->editLayer(d.title);
    auto* view = controller->overlayView()->findChild<QTextEdit*>("inPlaceTextView");
    ASSERT_NE(view, nullptr);
    view->setPlainText("Tit");
    view->moveCursor(QTextCursor::End);
    QWindow* window = controller->window()->windowHandle();
    const QPoint inWindow = view->viewport()->mapTo(controller->window(), QPoint(4, 4));

    QTest::mousePress(window, Qt::RightButton, {}, inWindow);
    QApplication::processEvents();
    std::vector<QMenu*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible()) shown.push_back(menu);
    ASSERT_EQ(shown.size(), 1u) << "only the editor's menu is open";
    EXPECT_EQ(shown[0], openMenu());
    EXPECT_EQ(shown[0]->parentWidget(), view);
    QTest::mouseRelease(window, Qt::RightButton, {}, inWindow);

    QTest::keyClick(window, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    ASSERT_EQ(controller->overlayView()->findChild<QTextEdit*>("inPlaceTextView"), view) << "the editing goes on";
    for (const char letter : {'l', 'e'}) QTest::keyClick(window, letter);
    EXPECT_EQ(view->toPlainText(), "Title");
}

}  // namespace
}  // namespace fm::testing
