#include "shell/FirstPaintReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QEvent>
#include <QPointer>

#include "canvas/FMCanvasEditorView.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace fm {

namespace {

// One byte for each paint of the preview that shows a new frame (the layer is marked for display when the paint
// begins: the paint draws it).
class FramesShownWatcher : public QObject {
public:
    FramesShownWatcher(int fd, FMPlaybackView* preview) : QObject(preview), fd_(fd), preview_(preview) {
        preview->installEventFilter(this);
    }
    ~FramesShownWatcher() override { ::close(fd_); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && preview_ && preview_->glLayer().needsDisplay()) {
            [[maybe_unused]] const ssize_t written = ::write(fd_, "f", 1);
        }
        return false;
    }

private:
    int fd_;
    QPointer<FMPlaybackView> preview_;
};

void reportFramesShownWhenAsked(FMPlaybackView* preview) {
    const int fd = takeReportFileDescriptor(kFramesShownFileDescriptorVariable);
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (!preview || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {  // writes never wait
        ::close(fd);
        return;
    }
    new FramesShownWatcher(fd, preview);
}

}  // namespace

void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window) {
    static bool asked = false;
    if (asked) return;
    asked = true;
    if (!window || !window->canvasView() || !window->playbackView()) {
        reportFirstPaintOfWidgets({});
        reportFramesShownWhenAsked(nullptr);
        return;
    }
    QPointer<FMPlaybackView> preview = window->playbackView();
    QPointer<FMCanvasEditorView> canvas = window->canvasView();
    // The preview's paint shows black until it has drawn a frame of the prototype; the pictures show once neither
    // view waits for any.
    reportFirstPaintOfWidgets({{canvas, nullptr, [canvas] { return canvas && canvas->picturesOutstanding() == 0; }},
                               {preview, [preview] { return preview && !preview->glLayer().image().isNull(); },
                                [preview] { return preview && preview->picturesShown(); }}});
    reportFramesShownWhenAsked(preview);
}

}  // namespace fm
