#include "shell/FirstPaintReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QEvent>
#include <QPointer>

#include <cstdio>
#include <limits>

#include "canvas/FMCanvasEditorView.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace fm {

namespace {

// For each paint of the preview that shows a new frame (the layer is marked for display when the paint begins: the
// paint draws it): a byte on the frames descriptor, and a line on the frame log once the event that painted it has
// been handled (judged from a call queued behind it) and the window system has taken the flushed frame.
class FramesShownWatcher : public QObject {
public:
    FramesShownWatcher(int frames, int log, FMPlaybackView* preview)
        : QObject(preview), frames_(frames), log_(log), preview_(preview) {
        preview->installEventFilter(this);
    }
    ~FramesShownWatcher() override {
        for (const int fd : {frames_, log_})
            if (fd >= 0) ::close(fd);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Paint || !preview_ || !preview_->glLayer().needsDisplay()) return false;
        if (frames_ >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(frames_, "f", 1);
        }
        if (log_ >= 0) {
            mainQueue().async([self = QPointer<FramesShownWatcher>(this), painted = clock().now()] {
                if (self) self->logFrame(painted);
            });
        }
        return false;
    }

private:
    void logFrame(double painted) {
        const double flushed = clock().now();
        roundTripToWindowSystem();
        const double taken = clock().now();
        const double none = std::numeric_limits<double>::quiet_NaN();
        const double shown = preview_ ? preview_->drawnSimulationTime() : none;
        const double began = preview_ ? preview_->drawnAnimationBegan() : none;
        char line[200];
        const int length = std::snprintf(line, sizeof line, "frame %.6f %.6f %.6f %.6f %.6f\n", painted, shown, flushed,
                                         taken, began);
        [[maybe_unused]] const ssize_t written = ::write(log_, line, size_t(length));
    }

    int frames_, log_;
    QPointer<FMPlaybackView> preview_;
};

// The descriptor the variable names, made non-blocking (its writes never wait; what does not fit is dropped); -1
// without one, or with one that cannot be made so (then closed).
int takeNonBlockingDescriptor(const char* variable) {
    const int fd = takeReportFileDescriptor(variable);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void reportFramesShownWhenAsked(FMPlaybackView* preview) {
    const int frames = takeNonBlockingDescriptor(kFramesShownFileDescriptorVariable);
    const int log = takeNonBlockingDescriptor(kFrameLogFileDescriptorVariable);
    if (preview && (frames >= 0 || log >= 0)) {
        new FramesShownWatcher(frames, log, preview);
        return;
    }
    for (const int fd : {frames, log})
        if (fd >= 0) ::close(fd);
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
