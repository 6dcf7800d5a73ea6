// The text fields' own context menu and their paste of the program's own clipboard (the offscreen platform has no
// other program's; x11/clipboard_fetch_test.cpp pastes another program's).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/TextFieldPaste.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// The enabled items of the menu shown, by title ("Undo", "Paste", ...), in order.
std::string enabledItems(QMenu& menu) {
    std::string enabled;
    for (QAction* item : menu.actions()) {
        if (item->isSeparator() || !item->isEnabled()) continue;
        enabled += (enabled.empty() ? "" : ", ") + item->text().section('\t', 0, 0).toStdString();
    }
    return enabled;
}

// Every text field's context menu, wherever Qt delivers the event (a spin box or a combo box for its line edit, a
// text edit's viewport for the mouse's): the program's own, Paste enabled while the field is editable.
TEST(TextFieldMenuTest, EveryTextFieldShowsTheProgramsOwnMenu) {
    testApplication();
    QWidget window;
    window.resize(300, 300);
    auto* line = new QLineEdit(&window);
    auto* spin = new QSpinBox(&window);
    auto* combo = new QComboBox(&window);
    combo->setEditable(true);
    auto* edit = new QTextEdit(&window);
    window.show();
    const struct {
        const char* field;
        QWidget* receiver;
        QContextMenuEvent::Reason reason;
        std::function<void()> prepare;
        const char* enabled;
    } cases[] = {
        {"a line edit", line, QContextMenuEvent::Mouse, [&] { line->setText("ab"); }, "Paste, Select All"},
        {"a line edit with typing selected", line, QContextMenuEvent::Mouse,
         [&] {
             line->clear();
             line->setFocus();
             QTest::keyClicks(line, "ab");
             line->selectAll();
         },
         "Undo, Cut, Copy, Paste, Delete, Select All"},
        {"a read-only line edit", line, QContextMenuEvent::Mouse,
         [&] {
             line->setText("ab");
             line->selectAll();
             line->setReadOnly(true);
         },
         "Copy, Select All"},
        {"a password", line, QContextMenuEvent::Mouse,
         [&] {
             line->setReadOnly(false);
             line->setEchoMode(QLineEdit::Password);
             line->setText("ab");
             line->selectAll();
         },
         "Paste, Delete, Select All"},
        {"a spin box", spin, QContextMenuEvent::Keyboard, [] {}, "Paste, Select All"},
        {"an editable combo box", combo, QContextMenuEvent::Keyboard, [] {}, "Paste"},
        {"an empty text edit's viewport", edit->viewport(), QContextMenuEvent::Mouse, [] {}, "Paste"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        c.prepare();
        QContextMenuEvent event(c.reason, QPoint(2, 2), c.receiver->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(c.receiver, &event);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->actions().size(), 9);  // Undo, Redo, -, Cut, Copy, Paste, Delete, -, Select All
        EXPECT_EQ(enabledItems(*menu), c.enabled);
        menu->close();
        QApplication::processEvents();
    }
}

// The program's own clipboard pastes at once, through Qt: Ctrl+V, Shift+Insert, the menu's Paste, and a paste asked
// for a spin box (its line edit).
TEST(TextFieldMenuTest, TheProgramsOwnClipboardPastesAtOnce) {
    testApplication();
    QWidget window;
    auto* line = new QLineEdit(&window);
    auto* spin = new QSpinBox(&window);
    window.show();
    QGuiApplication::clipboard()->setText("12");
    const struct {
        const char* how;
        QLineEdit* field;
        std::function<void()> paste;
    } cases[] = {
        {"Ctrl+V", line,
         [&] {
             QTest::keyClick(line, Qt::Key_V, Qt::ControlModifier);
             QTest::keyRelease(line, Qt::Key_Control);  // the modifier let go of, for the tests after this one
         }},
        {"Shift+Insert", line,
         [&] {
             QTest::keyClick(line, Qt::Key_Insert, Qt::ShiftModifier);
             QTest::keyRelease(line, Qt::Key_Shift);
         }},
        {"the menu's Paste", line,
         [&] {
             std::unique_ptr<QMenu> menu(makeTextFieldMenu(line));
             for (QAction* item : menu->actions())
                 if (item->text().startsWith("Paste")) item->trigger();
         }},
        {"a spin box", spin->findChild<QLineEdit*>(), [&] { pasteIntoTextField(spin); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.field->clear();
        c.paste();
        EXPECT_EQ(c.field->text(), "12");
    }
    QGuiApplication::clipboard()->clear();
}

}  // namespace
}  // namespace fm
