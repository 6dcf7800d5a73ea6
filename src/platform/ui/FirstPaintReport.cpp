/*
 * Takes a descriptor from the environment and hands it to a reporter object parented to the first
 * widget, which writes the report lines as two paint watches call back. The first watch uses each
 * widget's `drawn` check. The second uses its `pictured` check, falling back to `drawn`. The
 * reporter writes "painted" once, whichever watch calls first. The second watch then adds
 * "pictures" and closes the descriptor; otherwise the reporter's destructor closes it.
 * `roundTripToWindowSystem` blocks until the server answers a focus query.
 */
#include "platform/ui/FirstPaintReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QObject>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui/PaintWatch.h"

namespace fm {

namespace {

// Writes the lines of the report as the widgets' paints show their content, then their pictures.
class FirstPaintReporter : public QObject {
public:
    FirstPaintReporter(int fd, const std::vector<FirstPaintWidget>& widgets) : fd_(fd) {
        // As a child of that widget, the reporter is deleted with it, and its destructor closes a
        // descriptor still open.
        setParent(widgets.front().widget);  // goes with the first widget (the window's own)
        std::vector<PaintWatch::Watched> drawn, pictured;
        for (const auto& watched : widgets) {
            drawn.push_back({watched.widget, watched.drawn});
            pictured.push_back({watched.widget, watched.pictured ? watched.pictured : watched.drawn});
        }
        new PaintWatch(
            drawn, [this] { paintedOnce(); }, this);
        new PaintWatch(
            pictured,
            [this] {
                // Writes "painted" first if the drawn watch has not, so "pictures" never comes
                // before it.
                paintedOnce();
                write("pictures\n");
                ::close(fd_);
                // At -1, later writes and the destructor do nothing.
                fd_ = -1;
            },
            this);
    }
    ~FirstPaintReporter() override {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    void write(const char* line) {
        if (fd_ < 0) return;
        const size_t length = std::strlen(line);
        ssize_t written;
        do written = ::write(fd_, line, length);
        while (written < 0 && errno == EINTR);
    }

    void paintedOnce() {
        if (!painted_) write("painted\n");
        painted_ = true;
    }

    int fd_;
    bool painted_ = false;
};

}  // namespace

int takeReportFileDescriptor(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return -1;
    // Copied before unsetenv, which may invalidate the string `value` points to.
    const std::string text = value;
    ::unsetenv(variable);  // not for the programs this one starts
    char* end = nullptr;
    const long fd = std::strtol(text.c_str(), &end, 10);
    // Only a descriptor that is open and no standard stream.
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fcntl(int(fd), F_SETFD, FD_CLOEXEC) != 0) return -1;
    return int(fd);
}

void roundTripToWindowSystem() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void reportFirstPaintOfWidgets(const std::vector<FirstPaintWidget>& widgets) {
    static bool asked = false;
    if (asked) return;
    // Set before the descriptor is read, so even a call that reports nothing uses up the one
    // chance.
    asked = true;
    const int fd = takeReportFileDescriptor(kFirstPaintFileDescriptorVariable);
    if (fd < 0) return;
    bool complete = !widgets.empty();
    for (const auto& watched : widgets) complete = complete && watched.widget;
    if (!complete) {
        ::close(fd);
        return;
    }
    new FirstPaintReporter(fd, widgets);
}

}  // namespace fm
