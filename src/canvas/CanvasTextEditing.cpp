// In-place editing on the canvas (CanvasTextEditing.h). The text view shows the text as the canvas draws it: the
// same face and size, and its lines where the canvas lays them out (their pitch and the first baseline).
//
// Typing has its own undo history: the text view's document keeps it, separate from the document's undo manager,
// and it goes with the view when editing ends. Only the committed text enters the document's history, as the one
// "Text Change" step of the edit controller's setText.
#include <QAbstractTextDocumentLayout>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>

#include "canvas/CanvasTextEditing.h"

#include "canvas/CanvasColours.h"
#include "canvas/FMShapeLayer.h"
#include "model/FMColor.h"
#include "model/FMScreen.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/text/TextFont.h"
#include "platform/text/TextLayout.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/PresentationLayer.h"
#include "platform/ui/QtFaces.h"
#include "platform/ui/View.h"
#include "platform/ui/VirtualKeys.h"

namespace fm {

namespace {

// The layer's text alignment (0 left, 1 centre, 2 right, 3 justified; anything else left) as Qt's.
Qt::Alignment alignmentForTextAlignment(int64_t alignment) {
    switch (alignment) {
    case 1: return Qt::AlignHCenter;
    case 2: return Qt::AlignRight;
    case 3: return Qt::AlignJustify;
    default: return Qt::AlignLeft;
    }
}

// Qt's word wrapping scans a word wider than the line to its end for every line it breaks off it: a long run of
// characters without white space takes quadratic time (40,000 characters about 1.5 s, 200 KB over a minute). A text
// holding one is wrapped anywhere instead (where the canvas, too, breaks such a run between characters).
constexpr qsizetype kLongestRunWrappedAtWords = 2000;

void wrapToSuit(QTextEdit& view, const QString& text) {
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > kLongestRunWrappedAtWords) {
            view.setWordWrapMode(QTextOption::WrapAnywhere);
            return;
        }
    }
}

// The in-place text view: Return, Enter, Tab and Escape go to the editor first, and losing the focus inside the
// window ends the editing. Its context menu and its pastes are every text field's (platform/ui's TextFieldPaste.h):
// a paste reads another program's clipboard off the main thread and comes in through `insertFromMimeData`.
class InPlaceTextView final : public QTextEdit {
public:
    InPlaceTextView(InPlaceTextEditor* editor, QWidget* parent) : QTextEdit(parent), editor_(editor) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Shift-Tab (Backtab) stays with the text view.
        const auto code = event->key() == Qt::Key_Backtab ? std::nullopt : VirtualKeys::keyCodeForQtKey(event->key());
        if (code && editor_ && editor_->textViewDoCommand(*code)) return event->accept();
        QTextEdit::keyPressEvent(event);
    }
    // A paste that would make the text longer than a text layer lays out is refused (the alert gives both sizes):
    // the text view and the committed layer would lay all of it out on the main thread.
    void insertFromMimeData(const QMimeData* source) override {
        if (source && source->hasText()) {
            const uint64_t kept = uint64_t(toPlainText().toUtf8().size()) -
                                  uint64_t(textCursor().selection().toPlainText().toUtf8().size());
            const uint64_t total = kept + uint64_t(source->text().toUtf8().size());
            if (total > mostLaidOutTextBytes()) {
                showAlertWithTitle(localized("The Text Is Too Long"),
                                   format(localized("With the pasted text the layer's text would be %@; a text layer "
                                                    "takes at most %@."),
                                          byteCountString(int64_t(total)),
                                          byteCountString(int64_t(mostLaidOutTextBytes()))),
                                   window());
                return;
            }
        }
        if (source) wrapToSuit(*this, source->text());
        QTextEdit::insertFromMimeData(source);
    }
    // The right button's press is the text view's: its context menu opens for it. Qt's text edit lets the press
    // go on to the views beneath, and the canvas would open its own menu under the text view's.
    void mousePressEvent(QMouseEvent* event) override {
        QTextEdit::mousePressEvent(event);
        if (event->button() == Qt::RightButton) event->accept();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QTextEdit::focusOutEvent(event);
        // Another window or a menu taking the focus (the menu bar too, opened from the keyboard) leaves the editing
        // running.
        if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason ||
            event->reason() == Qt::MenuBarFocusReason)
            return;
        if (editor_ && editor_->editorTextField() == this) editor_->endEditing();  // textDidEndEditing
    }

private:
    QPointer<InPlaceTextEditor> editor_;
};

// Escape in a message field empties it and ends its editing, so nothing changes.
class MessageFieldEscape final : public QObject {
public:
    MessageFieldEscape(InPlaceTextEditor* editor, QLineEdit* field) : QObject(field), editor_(editor) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) return false;
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (!field || !editor_) return false;
        field->clear();
        editor_->canvas().canvasView().setFocus(Qt::OtherFocusReason);
        editor_->controlTextDidEndEditing(field);
        return true;
    }

private:
    QPointer<InPlaceTextEditor> editor_;
};

}  // namespace

InPlaceTextEditor::InPlaceTextEditor(InPlaceTextCanvas& canvas) : canvas_(canvas) {}

InPlaceTextEditor::~InPlaceTextEditor() = default;

QTextEdit* InPlaceTextEditor::editorTextField() const { return editorTextField_.data(); }

void InPlaceTextEditor::editTextLayer(const FMLayerPtr& layer) {
    const FMEditControllerPtr& editor = canvas_.editor();
    QWidget* overlay = canvas_.overlayView();
    if (!layer || !layer->screen() || !layer->text() || !editor || !overlay) return;
    endEditing();
    // A text longer than the layout takes (a document may hold one) is not edited here: the text view would lay all
    // of it out on the main thread, and committing its shown part would lose the rest.
    if (const uint64_t bytes = layer->text()->size(); bytes > mostLaidOutTextBytes()) {
        logLine(format("edit: a text of %@ bytes is not edited in place: a text layer takes at most %@", int64_t(bytes),
                       int64_t(mostLaidOutTextBytes())));
        showAlertWithTitle(localized("The Text Is Too Long to Edit"),
                           format(localized("The layer's text is %@, more than the %@ Fablemark shows and edits. The "
                                            "canvas shows its beginning; the document keeps all of it."),
                                  byteCountString(int64_t(bytes)), byteCountString(int64_t(mostLaidOutTextBytes()))),
                           overlay->window());
        return;
    }
    // The layer alone is selected before the text view takes the keyboard: a change of the selection hands the
    // keyboard to the canvas, which would end an edit already under way.
    editor->setSelection({layer});

    auto* view = new InPlaceTextView(this, overlay);
    view->setAcceptRichText(false);
    view->document()->setDocumentMargin(0);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setUndoRedoEnabled(true);
    view->setReadOnly(false);
    view->setTabChangesFocus(false);
    view->setObjectName("inPlaceTextView");

    // The face and size the canvas draws the layer's text with (its mirror's text layer: the family fontconfig
    // serves, a substitute where none does, at most 4,096 points), scaled as the canvas shows the layer.
    View& canvasView = canvas_.canvasView();
    const std::shared_ptr<FMShapeLayer> mirror = canvas_.mirrorForPicture(layer.get());
    const std::shared_ptr<TextLayer> drawn = mirror ? mirror->textLayer() : nullptr;
    const double scale = layer->scaleInWorld() * canvasView.zoomScale();
    const bool sized = drawn && std::isfinite(scale) && scale > 0 && std::isfinite(drawn->fontSize()) &&
                       drawn->fontSize() > 0;
    const TextFontRef face = sized ? textLayerTextFont(drawn->fontName(), drawn->fontSize()) : nullptr;
    if (sized) {
        // That face (from the bytes the canvas draws it from, for a font of the user's own folders) at the size the
        // canvas draws it (a fraction of a point kept), unhinted as the canvas draws it: the advances are the font's
        // own, as the canvas's glyphs are placed.
        QFont font = qFontForFace(*face);
        font.setPointSizeF(face->pointSize() * scale * 72.0 / view->logicalDpiY());
        font.setHintingPreference(QFont::PreferNoHinting);
        view->setFont(font);
        view->document()->setDefaultFont(font);
    }
    const QString text = QString::fromStdString(*layer->text());
    wrapToSuit(*view, text);
    view->setPlainText(text);

    // The lines where the canvas lays them out: their pitch, and the first baseline below the top of the layer's
    // box (the canvas sets the text from the top; fitting the box to the text keeps its top).
    const CGRect frame = canvasView.convertRectToView(layer->extents(), overlay);
    QTextBlockFormat lines;
    lines.setAlignment(alignmentForTextAlignment(layer->textAlignment()));
    double firstBaseline = 0;
    if (sized) {
        // The first line is all that is needed (four times the size is room for any line).
        const TextLayout laid = layoutText(*layer->text(), face, layer->width(), TextAlignment::Left,
                                           4 * face->pointSize());
        const FontMetrics metrics = face->metrics();
        lines.setLineHeight((metrics.ascent + metrics.descent + metrics.leading) * scale,
                            QTextBlockFormat::FixedHeight);
        firstBaseline = (laid.lines.empty() ? metrics.ascent : laid.lines[0].baseline) * scale;
    }
    QTextCursor all(view->document());
    all.select(QTextCursor::Document);
    all.mergeBlockFormat(lines);
    view->document()->clearUndoRedoStacks();

    // Over the layer, moved up or down so that the first line's baseline lies where the canvas draws it.
    double shift = 0;
    if (sized) {
        view->document()->setTextWidth(frame.size.width);
        view->document()->documentLayout()->documentSize();  // lays the text out
        const QTextLayout* first = view->document()->firstBlock().layout();
        if (first && first->lineCount() > 0)
            shift = firstBaseline - (first->position().y() + first->lineAt(0).y() + first->lineAt(0).ascent());
    }
    view->setGeometry(QRectF(frame.origin.x, std::round(frame.origin.y + shift), frame.size.width, frame.size.height)
                          .toAlignedRect());
    // It grows downwards with its text, as the text it shows will (never below the layer's box).
    const int least = view->height();
    auto grow = [view, least] {
        const int needed = static_cast<int>(std::ceil(view->document()->size().height()));
        view->resize(view->width(), std::max(least, needed));
    };
    QObject::connect(view->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, view, grow);
    grow();

    const QColor textColour = qColorFromFMColor(layer->backgroundColor());
    const double luminance = 0.299 * textColour.redF() + 0.587 * textColour.greenF() + 0.114 * textColour.blueF();
    QPalette palette = view->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, textColour);
    palette.setColor(QPalette::Highlight, QColor::fromRgbF(0.646f, 0.803f, 0.994f, 1.0f));
    palette.setColor(QPalette::HighlightedText, luminance > 0.5 ? Qt::black : Qt::white);
    view->setPalette(palette);
    view->viewport()->setAutoFillBackground(false);
    view->setAttribute(Qt::WA_MacShowFocusRect, false);

    view->show();
    view->raise();
    view->setFocus(Qt::OtherFocusReason);
    view->selectAll();
    editorTextField_ = view;

    textLayerBeingEdited_ = layer;
    if (auto mirror = canvas_.mirrorForPicture(layer.get())) mirror->setHidden(true);
    editor->setHoveredLayer(nullptr);
    canvas_.removeAllHandles();
    canvas_.hideEventView();
}

bool InPlaceTextEditor::textViewDoCommand(int keyCode) {
    QTextEdit* view = editorTextField_.data();
    if (!view) return false;
    switch (keyCode) {
    case kReturnKeyCode:
    case kEnterKeyCode: view->insertPlainText("\n"); return true;
    case kTabKeyCode: view->insertPlainText("\t"); return true;
    case kEscapeKeyCode:
        // Escape commits: the canvas takes the focus, which ends the editing.
        canvas_.canvasView().setFocus(Qt::OtherFocusReason);
        endEditing();
        return true;
    default: return false;
    }
}

void InPlaceTextEditor::endEditing() {
    QTextEdit* view = editorTextField_.data();
    editorTextField_ = nullptr;
    if (FMLayerPtr layer = std::exchange(textLayerBeingEdited_, nullptr)) {
        // Without its view there is no typed text to commit: the layer keeps its own.
        const FMEditControllerPtr& editor = canvas_.editor();
        if (editor && view) {
            const std::string text = view->toPlainText().toStdString();
            if (!text.empty())
                editor->setText(text, layer);
            else
                editor->removeLayers({layer});
        }
        if (auto mirror = canvas_.mirrorForPicture(layer.get())) mirror->setHidden(false);
    }
    if (view) {
        view->hide();
        view->deleteLater();
    }
    canvas_.updateSelectionHandles();
}

// ---- Message fields ------------------------------------------------------------------------------------------------

void InPlaceTextEditor::setArrowBeingEdited(std::shared_ptr<FMArrow> arrow) { arrowBeingEdited_ = std::move(arrow); }

void InPlaceTextEditor::connectMessageField(QLineEdit* field) {
    if (!field) return;
    QObject::connect(field, &QLineEdit::editingFinished, this, [this, field] { controlTextDidEndEditing(field); });
    field->installEventFilter(new MessageFieldEscape(this, field));
}

void InPlaceTextEditor::controlTextDidEndEditing(QLineEdit* field) {
    if (!field || field->property("fmEditingEnded").toBool()) return;
    field->setProperty("fmEditingEnded", true);
    QObject::disconnect(field, nullptr, this, nullptr);
    const std::string value = field->text().toStdString();
    const FMEditControllerPtr& editor = canvas_.editor();
    const FMEventPtr event = editor ? editor->currentEvent() : nullptr;
    if (!value.empty() && event) {
        if (field->objectName() == "trigger")
            editor->setEventTriggerMessage(event, value);
        else if (field->objectName() == "destinationMessageField")
            editor->setEventDestinationMessage(event, value);
    }
    arrowBeingEdited_.reset();
    field->hide();
    field->deleteLater();
    canvas_.updateSelectionHandles();
}

}  // namespace fm
