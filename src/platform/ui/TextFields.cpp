/*
 * Recognizes the program's text fields among arbitrary widgets and answers questions about them.
 * `textFieldOf` reduces any object to the line edit, text edit or plain text edit it is or edits,
 * including a text edit's viewport. `isEditableTextField` and `endTyping` then work on that field.
 */
#include "platform/ui/TextFields.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "platform/ui/WindowShortcuts.h"

namespace fm {

namespace {

// Any widget that is not one of the three field classes counts as read-only, so
// `isEditableTextField` is false for it.
bool isFieldReadOnly(const QWidget* field) {
    if (const auto* line = qobject_cast<const QLineEdit*>(field)) return line->isReadOnly();
    if (const auto* edit = qobject_cast<const QTextEdit*>(field)) return edit->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(field)) return plain->isReadOnly();
    return true;
}

}  // namespace

QAbstractScrollArea* textAreaOfViewport(QWidget* widget) {
    auto* area = widget ? qobject_cast<QAbstractScrollArea*>(widget->parentWidget()) : nullptr;
    // A child of the scroll area that is not its viewport, such as a scroll bar, is not taken for
    // the text.
    if (!area || area->viewport() != widget) return nullptr;
    return qobject_cast<QTextEdit*>(area) || qobject_cast<QPlainTextEdit*>(area) ? area : nullptr;
}

QWidget* textFieldOf(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QTextEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget))
        return widget;
    // The spin box's line edit is found as a child because `QAbstractSpinBox::lineEdit()` is
    // protected.
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) return spin->findChild<QLineEdit*>();
    // A combo box that is not editable has no line edit, so this yields null for it.
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->lineEdit();
    return textAreaOfViewport(widget);
}

bool isEditableTextField(const QWidget* field) {
    return field && field->isVisible() && field->isEnabled() && !isFieldReadOnly(field);
}

bool endTyping(QWidget* window) {
    if (!window) return false;
    QWidget* focused = QApplication::focusWidget();
    // The application's focus widget is tried first, but only when its shortcut window is
    // `window`; otherwise it is null and skipped. Then the window's own focus widget is tried. At
    // most one line edit is finished.
    for (QWidget* candidate :
         {focused && shortcutWindow(focused) == window ? focused : nullptr, window->focusWidget()}) {
        auto* line = qobject_cast<QLineEdit*>(textFieldOf(candidate));
        if (!line || !line->isModified() || !line->hasAcceptableInput()) continue;
        emit line->editingFinished();
        return true;
    }
    return false;
}

}  // namespace fm
