/*
 * Answers the export controller's questions by passing them on to the window controller: its
 * editor's selection, its playback view and container, and its record button. The host also keeps
 * the finished tape in shared ownership, taking it out of the playback view once recording has
 * stopped. attachExportSide bundles a host and its controller into one object whose lifetime
 * follows the window's widget.
 */
#include "shell/ExportSheetWindowHost.h"

#include <QIcon>
#include <QPushButton>

#include "platform/foundation/Text.h"
#include "platform/ui/Helpers.h"

#include "editing/FMEditController.h"
#include "preview/FMPlaybackView.h"
#include "preview/FMResizeView.h"
#include "shell/Commands.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"
#include "shell/ValidatingToolBar.h"

namespace fm {

QWidget* ExportSheetWindowHost::documentWindow() { return window_.window(); }

std::shared_ptr<FMDocument> ExportSheetWindowHost::document() { return window_.document(); }

std::vector<std::shared_ptr<FMLayer>> ExportSheetWindowHost::selectedLayers() {
    // With no editor there is no selection, so an empty list is answered.
    return window_.editor() ? window_.editor()->selection() : std::vector<std::shared_ptr<FMLayer>>{};
}

double ExportSheetWindowHost::backingScaleFactor() {
    QWidget* window = documentWindow();
    // With no window, a scale of 1.0 is assumed.
    return window ? window->devicePixelRatioF() : 1.0;
}

void ExportSheetWindowHost::mirrorClicked() { window_.perform(command::mirrorClicked); }

void ExportSheetWindowHost::setPrefersMouseCursor(bool prefers) { window_.setPrefersMouseCursor(prefers); }

bool ExportSheetWindowHost::isRecording() { return window_.playbackView()->isRecording(); }

void ExportSheetWindowHost::startRecording() {
    // Drops the tape held here, so tape() cannot answer the previous recording while the new one
    // runs.
    tape_.reset();
    window_.playbackView()->startRecording();
    // The button shows whether recording really started, not merely that it was asked to.
    if (QPushButton* button = window_.recordButton()) button->setChecked(isRecording());
}

void ExportSheetWindowHost::stopRecording() {
    window_.playbackView()->stopRecording();
    if (QPushButton* button = window_.recordButton()) button->setChecked(false);
}

void ExportSheetWindowHost::setPaused(bool paused) { window_.playbackView()->setPaused(paused); }

std::shared_ptr<Recording> ExportSheetWindowHost::tape() {
    FMPlaybackView* view = window_.playbackView();
    // The view's tape is taken only once recording has stopped. While a new recording runs, or
    // once the view has none, the tape already held here is answered.
    if (view->tape() && !view->isRecording()) tape_ = std::shared_ptr<Recording>(view->takeTape());
    return tape_;
}

void ExportSheetWindowHost::setTape(std::shared_ptr<Recording> tape) {
    tape_ = std::move(tape);
    // Only a null tape reaches the view and clears it; a non-null one is kept here alone.
    if (!tape_) window_.playbackView()->setTape(nullptr);
}

CGSize ExportSheetWindowHost::previewScreenSize() {
    const QSizeF size = window_.artboardSizeForPreview(window_.playbackContainer());
    return {size.width(), size.height()};
}

void ExportSheetWindowHost::showPreviewWindow(bool takeKeyboard) {
    QWidget* preview = window_.playbackContainer()->window();
    if (!preview) return;
    // The attached preview floats over the document window and never takes the keyboard; only a detached preview
    // window is made the active one, and only when asked.
    const bool activate = takeKeyboard && !(preview->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    // The attribute matters only for the next show, so it is set only while the window is hidden.
    if (!preview->isVisible()) preview->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    preview->show();
    preview->raise();
    if (activate) preview->activateWindow();
}

bool ExportSheetWindowHost::previewIsDetached() { return window_.playbackContainer()->isDetached(); }

void ExportSheetWindowHost::hidePreviewWindow() {
    if (QWidget* preview = window_.playbackContainer()->window()) preview->hide();
}

QAbstractButton* ExportSheetWindowHost::recordButton() { return window_.recordButton(); }

RecordingRenderResult ExportSheetWindowHost::renderRecording(const std::shared_ptr<Recording>& recording,
                                                             unsigned format, bool audioEnabled, int width, int height,
                                                             const CGColorRef& margin, int cursor,
                                                             const std::string& path,
                                                             const RecordingRenderProgress& progress) {
    // Runs on the global queue the controller renders on; the host adds nothing to the render.
    return renderToFormat(recording, format, audioEnabled, width, height, margin, cursor, path, progress);
}

namespace {

// Owns a window's host and controller; a child of the window's widget.
class ExportSide : public QObject {
public:
    ExportSide(FMWindowController& window, QObject* parent)
        : QObject(parent), host(window), controller(std::make_unique<ExportController>(host)) {}
    // The controller goes first because its destructor may wait for a running render, and that
    // render calls back into this host.
    ~ExportSide() override { controller.reset(); }  // before the host it refers to
    ExportSheetWindowHost host;
    std::unique_ptr<ExportController> controller;
};

}  // namespace

ExportController* attachExportSide(FMWindowController& window) {
    // Parented to the window's widget, so Qt deletes it along with the widget. The returned
    // controller lives no longer than that.
    auto* side = new ExportSide(window, window.window());
    return side->controller.get();
}

}  // namespace fm
