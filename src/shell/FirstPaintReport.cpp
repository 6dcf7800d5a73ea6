#include "shell/FirstPaintReport.h"

#include <QPointer>

#include "canvas/FMCanvasEditorView.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace fm {

void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window) {
    if (!window || !window->canvasView() || !window->playbackView()) {
        reportFirstPaintOfWidgets({});
        return;
    }
    QPointer<FMPlaybackView> preview = window->playbackView();
    // The preview's paint shows black until it has drawn a frame of the prototype.
    reportFirstPaintOfWidgets({{window->canvasView(), nullptr},
                               {preview, [preview] { return preview && !preview->glLayer().image().isNull(); }}});
}

}  // namespace fm
