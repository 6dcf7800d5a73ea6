#include "shell/FirstPaintReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "canvas/FMCanvasEditorView.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace fm {

namespace {

// Watches the paints of one window's canvas and preview. A paint is taken as done once the event that caused it
// has been handled (the backing store is flushed within it), so each paint is judged from a call queued behind it.
class FirstPaintWatcher : public QObject {
public:
    FirstPaintWatcher(int fd, QWidget* canvas, FMPlaybackView* preview)
        : QObject(canvas), fd_(fd), canvas_(canvas), preview_(preview) {
        canvas->installEventFilter(this);
        preview->installEventFilter(this);
    }
    ~FirstPaintWatcher() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && fd_ >= 0) {
            const bool isCanvas = watched == canvas_;
            QTimer::singleShot(0, this, [this, isCanvas] { painted(isCanvas); });
        }
        return false;
    }

private:
    void painted(bool isCanvas) {
        if (fd_ < 0) return;
        if (isCanvas) canvasPainted_ = true;
        // The preview's paint shows black until it has drawn a frame of the prototype.
        else if (preview_ && !preview_->glLayer().image().isNull()) previewPainted_ = true;
        if (!canvasPainted_ || !previewPainted_) return;
        static const char line[] = "painted\n";
        ssize_t written;
        do written = ::write(fd_, line, sizeof line - 1);
        while (written < 0 && errno == EINTR);
        ::close(fd_);
        fd_ = -1;
        if (canvas_) canvas_->removeEventFilter(this);
        if (preview_) preview_->removeEventFilter(this);
    }

    int fd_;
    QPointer<QWidget> canvas_;
    QPointer<FMPlaybackView> preview_;
    bool canvasPainted_ = false;
    bool previewPainted_ = false;
};

}  // namespace

void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window) {
    static bool asked = false;
    if (asked) return;
    asked = true;
    const char* value = std::getenv(kFirstPaintFileDescriptorVariable);
    if (!value || !*value) return;
    const std::string text = value;
    ::unsetenv(kFirstPaintFileDescriptorVariable);  // not for the programs this one starts
    char* end = nullptr;
    const long fd = std::strtol(text.c_str(), &end, 10);
    // Only a descriptor that is open and no standard stream.
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fcntl(int(fd), F_SETFD, FD_CLOEXEC) != 0) return;
    if (!window || !window->canvasView() || !window->playbackView()) {
        ::close(int(fd));
        return;
    }
    new FirstPaintWatcher(int(fd), window->canvasView(), window->playbackView());
}

}  // namespace fm
