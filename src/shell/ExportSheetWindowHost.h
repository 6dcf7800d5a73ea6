#pragma once
// The export side's host over a document window: the window, its document, the edit controller's selection, the
// preview (FMPlaybackView in its FMResizeView), the record button, and the real render (renderToFormat).
//
// The preview keeps its tape in a unique_ptr; the first time the export side asks for a finished tape, the host
// takes it from the preview into a shared_ptr, so the render can hold it while the preview starts a new one.
//
// attachExportSide gives a window its export side. What it cannot reach from outside the window is left to the
// window: routing the export commands (shell/Commands.h, the record button's among them) to the controller, and
// calling `stopRecording` from windowDidResignMain.
#include <memory>

#include "shell/ExportSheet.h"

namespace fm {

class FMWindowController;

class ExportSheetWindowHost : public ExportHost {
public:
    // The window controller must outlive the host.
    explicit ExportSheetWindowHost(FMWindowController& window) : window_(window) {}

    QWidget* documentWindow() override;
    std::shared_ptr<FMDocument> document() override;
    std::vector<std::shared_ptr<FMLayer>> selectedLayers() override;
    double backingScaleFactor() override;
    void mirrorClicked() override;
    void setPrefersMouseCursor(bool prefers) override;
    bool isRecording() override;
    void startRecording() override;
    void stopRecording() override;
    void setPaused(bool paused) override;
    std::shared_ptr<Recording> tape() override;
    void setTape(std::shared_ptr<Recording> tape) override;
    CGSize previewScreenSize() override;
    void showPreviewWindow(bool takeKeyboard) override;
    bool previewIsDetached() override;
    void hidePreviewWindow() override;
    QAbstractButton* recordButton() override;
    RecordingRenderResult renderRecording(const std::shared_ptr<Recording>& recording, unsigned format,
                                          bool audioEnabled, int width, int height, const CGColorRef& margin,
                                          int cursor, const std::string& path,
                                          const RecordingRenderProgress& progress) override;

private:
    FMWindowController& window_;
    std::shared_ptr<Recording> tape_;
};

// Makes the window's export side (host and controller live as long as the window's widget) and answers the
// controller.
ExportController* attachExportSide(FMWindowController& window);

}  // namespace fm
