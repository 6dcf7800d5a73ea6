#include "shell/FirstPaintReport.h"

#include <QPointer>

#include "canvas/FMCanvasEditorView.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace fm {

void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window) {
    static bool asked = false;
    if (asked) return;
    asked = true;
    if (!window || !window->canvasView() || !window->playbackView()) {
        reportFirstPaintOfWidgets({});
        reportFramesShownWhenAsked(nullptr, nullptr, {});
        return;
    }
    QPointer<FMPlaybackView> preview = window->playbackView();
    QPointer<FMCanvasEditorView> canvas = window->canvasView();
    // The preview's paint shows black until it has drawn a frame of the prototype; the pictures show once neither
    // view waits for any.
    reportFirstPaintOfWidgets({{canvas, nullptr, [canvas] { return canvas && canvas->picturesOutstanding() == 0; }},
                               {preview, [preview] { return preview && !preview->glLayer().image().isNull(); },
                                [preview] { return preview && preview->picturesShown(); }}});
    reportFramesShownWhenAsked(preview, &preview->glLayer(), [preview] {
        return FrameShown{preview->drawnSimulationTime(), preview->drawnAnimationBegan()};
    });
}

}  // namespace fm
