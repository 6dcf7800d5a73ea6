#pragma once
// FMEventView: the small event button the canvas shows beside the selection. A click opens the trigger picker
// (OutletVC) in a popover; the picked trigger is handed to the canvas, which runs the link drag.
//
// Main thread only.
#include <QPointer>
#include <QWidget>

#include <memory>

#include "canvas/ConnectionViews.h"
#include "editing/FMEditController.h"
#include "platform/ui/Popover.h"

namespace fm {

class FMCanvasEditorView;

class FMEventView : public QWidget, public StartConnectionDelegate {
public:
    explicit FMEventView(QWidget* parent = nullptr);
    ~FMEventView() override;

    Popover* popover() const { return popover_.get(); }
    const FMEditControllerPtr& editor() const { return editor_; }
    void setEditor(const FMEditControllerPtr& editor) { editor_ = editor; }
    FMCanvasEditorView* canvas() const { return canvas_; }
    void setCanvas(FMCanvasEditorView* canvas) { canvas_ = canvas; }

    // Opens the picker (a new controller and popover each time).
    void showPopup();
    // The picker of the open or last popover (null before the first).
    OutletVC* picker() const;
    bool popoverShown() const { return popover_ && popover_->isShown(); }
    void closePopover();
    // Closes the popover, then hides or shows the button (setHidden comes here too).
    void setVisible(bool visible) override;

    void startConnectionSelectionWithEventType(int64_t type, const std::optional<std::string>& triggerMessage,
                                               const FMLayerList& sourceLayers) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::unique_ptr<Popover> popover_;
    FMEditControllerPtr editor_;
    QPointer<FMCanvasEditorView> canvas_;
};

}  // namespace fm
