#include "platform/ui/WindowPlacement.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace fm {

namespace {

constexpr const char* kWatcherName = "fmWindowFrameWatcher";

// Places a window again, once, when the window manager has framed it and its decorations are known: it looks at
// each change the window system reports (the window exposed, moved or resized) until then.
class FrameWatcher final : public QObject {
public:
    FrameWatcher(QWidget* window, QRect frame, QMargins used)
        : QObject(window), window_(window), frame_(frame), used_(used) {
        setObjectName(kWatcherName);
        window->installEventFilter(this);
        if (QWindow* handle = window->windowHandle()) handle->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Expose:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show: break;
        case QEvent::Hide: deleteLater(); return false;
        default: return false;
        }
        const QMargins own = windowDecorations(window_);
        if (own.isNull() || done_) return false;
        done_ = true;
        // Not from inside the window system's event: the next turn places it.
        QPointer<QWidget> window = window_;
        const QRect inside = frame_.marginsRemoved(own);
        if (own != used_)
            QMetaObject::invokeMethod(
                window_,
                [window, inside] {
                    if (window) window->setGeometry(inside);
                },
                Qt::QueuedConnection);
        deleteLater();
        return false;
    }

private:
    QPointer<QWidget> window_;
    QRect frame_;
    QMargins used_;
    bool done_ = false;
};

}  // namespace

QMargins windowDecorations(const QWidget* window) {
    const QWindow* handle = window ? window->windowHandle() : nullptr;
    return handle && window->isVisible() ? handle->frameMargins() : QMargins();
}

void placeWindowFrame(QWidget* window, const QRect& frame, const QMargins& expected) {
    if (!window) return;
    for (QObject* old : window->findChildren<QObject*>(kWatcherName, Qt::FindDirectChildrenOnly)) delete old;
    const QMargins own = windowDecorations(window);
    const QMargins used = own.isNull() ? expected : own;
    window->setGeometry(frame.marginsRemoved(used));
    if (own.isNull() && !expected.isNull()) new FrameWatcher(window, frame, used);
}

}  // namespace fm
