#include "platform/ui/TextFieldPaste.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

#include <string>
#include <utility>

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ClipboardFetch.h"
#include "platform/ui/PasteReader.h"
#include "platform/ui/TextFields.h"

namespace fm {

namespace {

// A text edit's paste is its `insertFromMimeData`, a protected virtual function that subclasses take over (the
// in-place text editor checks the length there): called through a member pointer, it dispatches as Qt's own paste
// does.
struct TextEditInsertion : QTextEdit {
    using QTextEdit::insertFromMimeData;
};
struct PlainTextEditInsertion : QPlainTextEdit {
    using QPlainTextEdit::insertFromMimeData;
};

// Qt's own paste into a line edit makes the pasted text an undo step of its own; `QLineEdit::insert` joins it to the
// typing before and after it. A move of the cursor is what parts two steps in a line edit: the cursor is moved off
// its place and back, the selection kept.
void partUndoSteps(QLineEdit& line) {
    if (line.text().isEmpty()) return;
    const int cursor = line.cursorPosition();
    const int start = line.selectionStart(), length = int(line.selectedText().size());
    line.setCursorPosition(cursor == 0 ? 1 : cursor - 1);
    if (length == 0)
        line.setCursorPosition(cursor);
    else if (cursor == start)
        line.setSelection(start + length, -length);
    else
        line.setSelection(start, length);
}

void insertIntoLineEdit(QLineEdit& line, const QString& text) {
    partUndoSteps(line);
    line.insert(text);  // the validator, the input mask and the maximum length apply
    partUndoSteps(line);
    if (!line.hasFocus() && line.hasAcceptableInput()) emit line.editingFinished();
}

// What the clipboard reader brought, into the field it was asked for.
void landPastedText(const QPointer<QWidget>& into, ClipboardContent content, bool rich) {
    QWidget* field = into.data();
    if (!field || !isEditableTextField(field)) {
        logLine("paste: the text field the paste was asked in is gone or no longer editable: the text is dropped");
        return;
    }
    if (content.unreadable) {
        showClipboardUnreadable(field->window(), content.why);
        return;
    }
    if (content.items.empty()) return;  // nothing on the clipboard
    const PasteboardItem& item = content.items.front();
    const std::vector<uint8_t>* text = item.isDataTooLarge("text/plain") ? nullptr : item.dataForType("text/plain");
    const std::vector<uint8_t>* html = rich && !item.isDataTooLarge("text/html") ? item.dataForType("text/html")
                                                                                 : nullptr;
    if (!text && !html) {
        if (!item.isDataTooLarge("text/plain")) return;  // no text
        const uint64_t bytes = item.claimedBytesOfDataTooLarge("text/plain");
        logLine(format("paste: a text of %@ bytes was refused: a text field takes at most %@", int64_t(bytes),
                       int64_t(mostPastedTextFieldBytes())));
        const Error refusal = pastedDataTooLargeError(PastedData::Text, bytes, mostPastedTextFieldBytes(),
                                                      item.hadMoreThanClaimedBytes("text/plain"));
        showAlertWithTitle(refusal.description, refusal.failureReason, field->window());
        return;
    }
    logLine(format("paste: %@ bytes of text into a text field", int64_t((text ? text : html)->size())));
    const auto qString = [](const std::vector<uint8_t>& bytes) {
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    };
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        if (text) insertIntoLineEdit(*line, qString(*text));
        return;
    }
    QMimeData data;
    if (text) data.setText(qString(*text));
    if (html) data.setHtml(qString(*html));
    if (auto* edit = qobject_cast<QTextEdit*>(field)) {
        (edit->*(&TextEditInsertion::insertFromMimeData))(&data);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
        (plain->*(&PlainTextEditInsertion::insertFromMimeData))(&data);
    }
}

// Reads `selection` of another program for the field (an editable text field) through the one reader.
void readIntoTextField(QWidget* field, ClipboardSelection selection) {
    const auto* edit = qobject_cast<const QTextEdit*>(field);
    const bool rich = edit && edit->acceptRichText();
    PasteKinds kinds;
    if (rich) kinds.others.push_back({"text/html", mostPastedTextFieldBytes()});
    kinds.others.push_back({"text/plain", mostPastedTextFieldBytes()});
    kinds.selection = selection;
    readClipboardForPaste(std::move(kinds), field, [into = QPointer<QWidget>(field), rich](ClipboardContent content) {
        landPastedText(into, std::move(content), rich);
    });
}

// The paste keys, middle clicks and context menus of every text field.
class TextFieldPasteFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress: return keyPressed(watched, *static_cast<QKeyEvent*>(event));
        case QEvent::MouseButtonRelease: return middleClicked(watched, *static_cast<QMouseEvent*>(event));
        case QEvent::ContextMenu: return contextMenuAsked(watched, *static_cast<QContextMenuEvent*>(event));
        default: return false;
        }
    }

private:
    static bool keyPressed(QObject* watched, const QKeyEvent& key) {
        if (!key.matches(QKeySequence::Paste)) return false;
        QWidget* field = textFieldOf(watched);
        if (!field || !isEditableTextField(field)) return false;
        // Ctrl+Shift+Insert pastes X's PRIMARY selection, as in Qt's own text fields.
        const bool primary = key.key() == Qt::Key_Insert &&
                             key.modifiers() == (Qt::ControlModifier | Qt::ShiftModifier);
        const auto selection = primary ? ClipboardSelection::Primary : ClipboardSelection::Clipboard;
        if (!ClipboardFetch::applies(selection)) {
            cancelPendingPaste();  // Qt's own paste of the program's own, which replaces one still waiting too
            return false;
        }
        readIntoTextField(field, selection);
        return true;
    }

    // A middle click pastes X's PRIMARY selection where it is clicked (a line edit has put its cursor there at the
    // press), as in Qt's own text fields.
    static bool middleClicked(QObject* watched, const QMouseEvent& mouse) {
        if (mouse.button() != Qt::MiddleButton) return false;
        QWidget* field = textFieldOf(watched);
        if (!field || !isEditableTextField(field)) return false;
        if (!ClipboardFetch::applies(ClipboardSelection::Primary)) {
            cancelPendingPaste();  // Qt's own paste of the program's own
            return false;
        }
        const QPoint at = mouse.position().toPoint();
        if (auto* line = qobject_cast<QLineEdit*>(field)) {
            line->deselect();
        } else if (auto* edit = qobject_cast<QTextEdit*>(field)) {
            edit->setTextCursor(edit->cursorForPosition(at));
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
            plain->setTextCursor(plain->cursorForPosition(at));
        }
        readIntoTextField(field, ClipboardSelection::Primary);
        return true;
    }

    static bool contextMenuAsked(QObject* watched, QContextMenuEvent& event) {
        auto* widget = qobject_cast<QWidget*>(watched);
        QWidget* field = textFieldOf(watched);
        if (!field || widget->contextMenuPolicy() != Qt::DefaultContextMenu) return false;
        if (QAbstractScrollArea* area = textAreaOfViewport(widget);
            area && area->contextMenuPolicy() != Qt::DefaultContextMenu)
            return false;
        makeTextFieldMenu(field)->popup(event.globalPos());
        event.accept();
        return true;
    }
};

}  // namespace

uint64_t mostPastedTextFieldBytes() { return mostLaidOutTextBytes(); }

void pasteIntoTextField(QWidget* widget) {
    QWidget* field = textFieldOf(widget);
    if (!field || !isEditableTextField(field)) return;
    if (ClipboardFetch::applies()) {
        readIntoTextField(field, ClipboardSelection::Clipboard);
        return;
    }
    cancelPendingPaste();  // Qt's own paste of the program's own
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        line->paste();
    } else if (auto* edit = qobject_cast<QTextEdit*>(field)) {
        edit->paste();
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
        plain->paste();
    }
}

QMenu* makeTextFieldMenu(QWidget* field) {
    auto* menu = new QMenu(field);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The key is only shown: a shortcut of the menu's own would compete with the menu bar's.
    const auto add = [menu, field](const char* title, QKeySequence::StandardKey key, bool enabled, auto run) {
        const QString shown = QKeySequence(key).toString(QKeySequence::NativeText);
        QAction* item = menu->addAction(QString::fromStdString(localized(title)) +
                                        (shown.isEmpty() ? QString() : QStringLiteral("\t") + shown));
        item->setEnabled(enabled);
        QObject::connect(item, &QAction::triggered, field, run);
    };
    const bool editable = isEditableTextField(field);
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        const bool selected = line->hasSelectedText();
        const bool shown = line->echoMode() == QLineEdit::Normal;  // a password is neither cut nor copied
        add("Undo", QKeySequence::Undo, editable && line->isUndoAvailable(), [line] { line->undo(); });
        add("Redo", QKeySequence::Redo, editable && line->isRedoAvailable(), [line] { line->redo(); });
        menu->addSeparator();
        add("Cut", QKeySequence::Cut, editable && selected && shown, [line] { line->cut(); });
        add("Copy", QKeySequence::Copy, selected && shown, [line] { line->copy(); });
        add("Paste", QKeySequence::Paste, editable, [line] { pasteIntoTextField(line); });
        add("Delete", QKeySequence::UnknownKey, editable && selected, [line] { line->del(); });
        menu->addSeparator();
        add("Select All", QKeySequence::SelectAll, !line->text().isEmpty(), [line] { line->selectAll(); });
        return menu;
    }
    const auto addForTextEdit = [&](auto* edit) {
        const bool selected = edit->textCursor().hasSelection();
        auto* document = edit->document();
        add("Undo", QKeySequence::Undo, editable && document->isUndoAvailable(), [edit] { edit->undo(); });
        add("Redo", QKeySequence::Redo, editable && document->isRedoAvailable(), [edit] { edit->redo(); });
        menu->addSeparator();
        add("Cut", QKeySequence::Cut, editable && selected, [edit] { edit->cut(); });
        add("Copy", QKeySequence::Copy, selected, [edit] { edit->copy(); });
        add("Paste", QKeySequence::Paste, editable, [edit] { pasteIntoTextField(edit); });
        add("Delete", QKeySequence::UnknownKey, editable && selected,
            [edit] { edit->textCursor().removeSelectedText(); });
        menu->addSeparator();
        add("Select All", QKeySequence::SelectAll, !document->isEmpty(), [edit] { edit->selectAll(); });
    };
    if (auto* edit = qobject_cast<QTextEdit*>(field))
        addForTextEdit(edit);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
        addForTextEdit(plain);
    return menu;
}

void installTextFieldPaste() {
    static QPointer<TextFieldPasteFilter> installed;
    QCoreApplication* app = QCoreApplication::instance();
    if (installed || !app) return;
    installed = new TextFieldPasteFilter;
    installed->setParent(app);
    app->installEventFilter(installed);
}

}  // namespace fm
