#include "platform/ui/FirstPaintReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace fm {

namespace {

// Watches the paints of the widgets. A paint is taken as done once the event that caused it has been handled (the
// backing store is flushed within it), so each paint is judged from a call queued behind it.
class FirstPaintWatcher : public QObject {
public:
    FirstPaintWatcher(int fd, const std::vector<FirstPaintWidget>& widgets) : fd_(fd) {
        for (const auto& watched : widgets) {
            entries_.push_back({watched.widget, watched.drawn, false});
            watched.widget->installEventFilter(this);
            // The watcher goes with the first widget (the window's own).
            if (!parent()) setParent(watched.widget);
        }
    }
    ~FirstPaintWatcher() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && fd_ >= 0) {
            for (size_t i = 0; i < entries_.size(); ++i)
                if (entries_[i].widget == watched) QTimer::singleShot(0, this, [this, i] { painted(i); });
        }
        return false;
    }

private:
    struct Entry {
        QPointer<QWidget> widget;
        std::function<bool()> drawn;
        bool painted;
    };

    void painted(size_t index) {
        if (fd_ < 0) return;
        Entry& entry = entries_[index];
        if (!entry.drawn || entry.drawn()) entry.painted = true;
        for (const auto& e : entries_)
            if (!e.painted) return;
        static const char line[] = "painted\n";
        ssize_t written;
        do written = ::write(fd_, line, sizeof line - 1);
        while (written < 0 && errno == EINTR);
        ::close(fd_);
        fd_ = -1;
        for (const auto& e : entries_)
            if (e.widget) e.widget->removeEventFilter(this);
    }

    int fd_;
    std::vector<Entry> entries_;
};

}  // namespace

int takeReportFileDescriptor(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return -1;
    const std::string text = value;
    ::unsetenv(variable);  // not for the programs this one starts
    char* end = nullptr;
    const long fd = std::strtol(text.c_str(), &end, 10);
    // Only a descriptor that is open and no standard stream.
    if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fcntl(int(fd), F_SETFD, FD_CLOEXEC) != 0) return -1;
    return int(fd);
}

void reportFirstPaintOfWidgets(const std::vector<FirstPaintWidget>& widgets) {
    static bool asked = false;
    if (asked) return;
    asked = true;
    const int fd = takeReportFileDescriptor(kFirstPaintFileDescriptorVariable);
    if (fd < 0) return;
    bool complete = !widgets.empty();
    for (const auto& watched : widgets) complete = complete && watched.widget;
    if (!complete) {
        ::close(fd);
        return;
    }
    new FirstPaintWatcher(fd, widgets);
}

}  // namespace fm
