#include "preview/FramesShownReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QPointer>
#include <QWidget>

#include <cstdio>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ui/FirstPaintReport.h"
#include "preview/FMPlaybackView.h"

namespace fm {

namespace {

// For each paint of the player that shows a new frame: a byte on the frames descriptor, and a line on the frame log
// once the event that painted it has been handled (judged from a call queued behind it) and the window system has
// taken the flushed frame. What the frame showed is read as the paint ends, before another frame can be drawn.
class FramesShownWatcher : public QObject {
public:
    FramesShownWatcher(int frames, int log, QWidget* player, GLPlaybackLayer* layer, std::function<FrameShown()> drawn)
        : QObject(player), frames_(frames), log_(log), drawn_(std::move(drawn)) {
        layer->framePainted = [this](double began) { painted(began); };
    }
    ~FramesShownWatcher() override {
        for (const int fd : {frames_, log_})
            if (fd >= 0) ::close(fd);
    }

private:
    void painted(double began) {
        if (frames_ >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(frames_, "f", 1);
        }
        if (log_ >= 0) {
            mainQueue().async([self = QPointer<FramesShownWatcher>(this), began, shown = drawn_()] {
                if (self) self->logFrame(began, shown);
            });
        }
    }

    void logFrame(double painted, const FrameShown& shown) {
        const double flushed = clock().now();
        roundTripToWindowSystem();
        const double taken = clock().now();
        char line[200];
        const int length = std::snprintf(line, sizeof line, "frame %.6f %.6f %.6f %.6f %.6f\n", painted,
                                         shown.simulationTime, flushed, taken, shown.animationBegan);
        [[maybe_unused]] const ssize_t written = ::write(log_, line, size_t(length));
    }

    int frames_, log_;
    std::function<FrameShown()> drawn_;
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

}  // namespace

void reportFramesShownWhenAsked(QWidget* player, GLPlaybackLayer* layer, std::function<FrameShown()> drawn) {
    static bool asked = false;
    if (asked) return;
    asked = true;
    const int frames = takeNonBlockingDescriptor(kFramesShownFileDescriptorVariable);
    const int log = takeNonBlockingDescriptor(kFrameLogFileDescriptorVariable);
    if (player && layer && (frames >= 0 || log >= 0)) {
        new FramesShownWatcher(frames, log, player, layer, std::move(drawn));
        return;
    }
    for (const int fd : {frames, log})
        if (fd >= 0) ::close(fd);
}

}  // namespace fm
