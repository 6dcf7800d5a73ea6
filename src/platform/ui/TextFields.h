#pragma once
// The program's text fields as its clipboard and its context menus see them: line edits, text edits, plain text
// edits, and the line edits of spin boxes and editable combo boxes. Main thread.

class QAbstractScrollArea;
class QObject;
class QWidget;

namespace fm {

// The text field `object` is or edits: a line edit, text edit or plain text edit itself, a spin box's or an
// editable combo box's line edit, the text edit whose viewport `object` is. Null for anything else.
QWidget* textFieldOf(QObject* object);
// The text edit or plain text edit whose viewport `widget` is (mouse events and the mouse's context menus go to the
// viewport), else null.
QAbstractScrollArea* textAreaOfViewport(QWidget* widget);
// Whether the user can type into the field now: shown, enabled and not read-only.
bool isEditableTextField(const QWidget* field);

// Ends the typing in a line edit of `window` (its focus widget, or the one with the keyboard in a window that belongs
// to it: WindowShortcuts.h) as Return ends it: a line edit holding typing of its own (isModified) whose text its
// validator takes sends editingFinished and keeps the keyboard. Whether one did. For a command about to act on what the
// field edits.
bool endTyping(QWidget* window);

}  // namespace fm
