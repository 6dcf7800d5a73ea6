#pragma once
// In-place editing on the canvas: a text layer's text in a plain-text view laid over the layer, and an event
// arrow's trigger or sent message in a one-line field. `InPlaceTextEditor` holds that state (the text view, the
// layer being edited, the arrow whose message is edited); the canvas owns one and forwards its editing operations
// to it. It sees the canvas only through `InPlaceTextCanvas`.
//
// Editing is either idle (no text view, no edited layer) or active (one text view in the overlay view, the edited
// layer's mirror hidden on the canvas); starting an edit ends the running one first.
//
// Main thread only.
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

#include "editing/FMEditController.h"

class QLineEdit;
class QTextEdit;
class QWidget;

namespace fm {

class FMArrow;
class FMBorder;
class FMShapeLayer;
class View;

// The canvas as the in-place editor sees it.
class InPlaceTextCanvas {
public:
    virtual ~InPlaceTextCanvas() = default;
    // The canvas view: its bounds coordinates are the world coordinates; it takes the focus when editing ends.
    virtual View& canvasView() = 0;
    virtual const FMEditControllerPtr& editor() const = 0;
    // The view above the canvas that hosts the text view; null before it is installed.
    virtual QWidget* overlayView() const = 0;
    // The mirror of a model object, or null.
    virtual std::shared_ptr<FMShapeLayer> mirrorForPicture(const FMLayer* picture) const = 0;
    virtual std::vector<std::shared_ptr<FMBorder>> removeAllHandles() = 0;
    virtual void updateSelectionHandles() = 0;
    virtual void hideEventView() = 0;
};

class InPlaceTextEditor final : public QObject {
public:
    explicit InPlaceTextEditor(InPlaceTextCanvas& canvas);
    ~InPlaceTextEditor() override;

    InPlaceTextCanvas& canvas() const { return canvas_; }

    // Starts editing a text layer's text in place (ends any edit in progress first).
    void editTextLayer(const FMLayerPtr& layer);
    // Commits the text being edited (an empty text deletes the layer), also when it is unchanged, and removes the
    // text view.
    void endEditing();
    // `textView:doCommandBySelector:` for the keys that are commands: answers whether the key was handled.
    bool textViewDoCommand(int keyCode);
    QTextEdit* editorTextField() const;
    const FMLayerPtr& textLayerBeingEdited() const { return textLayerBeingEdited_; }

    // The arrow whose message field is open (held until the field's editing ends).
    void setArrowBeingEdited(std::shared_ptr<FMArrow> arrow);
    // Wires a message field ("trigger" or "destinationMessageField") opened on an event arrow.
    void connectMessageField(QLineEdit* field);
    void controlTextDidEndEditing(QLineEdit* field);

private:
    InPlaceTextCanvas& canvas_;
    QPointer<QTextEdit> editorTextField_;
    FMLayerPtr textLayerBeingEdited_;
    std::shared_ptr<FMArrow> arrowBeingEdited_;
};

}  // namespace fm
