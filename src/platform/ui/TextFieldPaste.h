#pragma once
// Pasting into the program's text fields (line edits, text edits, plain text edits, and the line edits of spin boxes
// and editable combo boxes) through the program's one clipboard reader (PasteReader.h).
//
// Qt's own paste reads another program's clipboard on the main thread, waiting up to 5 s for each of its answers,
// and Qt's standard context menus of text fields ask the clipboard's owner whether it holds text before they open.
// Here Ctrl+V, Shift+Insert, Edit > Paste and the context menu's Paste read another program's clipboard (and a
// middle click, or Ctrl+Shift+Insert, X's PRIMARY selection) on the clipboard thread: one paste at a time in the
// program, shown in the field's window while it waits and cancellable there. The text lands in the field it was
// asked in, at its cursor as it then is, through the field's own insertion: a line edit's validator and maximum
// length, a text edit's `insertFromMimeData` (and so what a subclass checks there), the field's own undo with the
// paste a step of its own. A field that went, was hidden or is no longer editable by then drops it. A line edit that
// no longer has the keyboard takes the paste as a finished edit (`editingFinished`, as when the keyboard leaves it),
// so that its owner commits it. Plain text, and HTML besides only for a text edit that takes rich text. Where the
// selection is this program's own, or the display is not X11, Qt's own paste runs: no other program to wait for.
//
// Every text field's context menu is the program's own (Undo, Redo, Cut, Copy, Paste, Delete, Select All): it asks
// the clipboard's owner nothing, and Paste is there while the field is editable.
//
// The application object installs the filter that takes the paste keys, the context menus and the middle clicks of
// every text field (`installTextFieldPaste`). Main thread.
#include <cstdint>

class QMenu;
class QWidget;

namespace fm {

// The most bytes of text a text field's paste reads (more is refused: "The Text Is Too Large").
uint64_t mostPastedTextFieldBytes();

// Pastes the clipboard into the text field `field` is or edits (TextFields.h's `textFieldOf`), as above. Nothing where
// it is not an editable text field.
void pasteIntoTextField(QWidget* field);
// The program's context menu of a text field, not shown yet; it deletes itself when closed.
QMenu* makeTextFieldMenu(QWidget* field);

// Puts the application event filter in place (once; later calls do nothing): the paste keys, the middle click and
// the context menu of every text field.
void installTextFieldPaste();

}  // namespace fm
