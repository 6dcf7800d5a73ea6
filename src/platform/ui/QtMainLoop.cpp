#include "platform/ui/QtMainLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"

namespace fm {

namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

int millisecondsFor(double seconds) {
    if (!(seconds > 0.0)) return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return static_cast<int>(std::min(ms, 24.0 * 3600.0 * 1000.0));
}

class QtDriver;

// Lives on the main thread and receives the wake events.
class WakeReceiver final : public QObject {
public:
    explicit WakeReceiver(QtDriver* driver) : driver_(driver) {}
    bool event(QEvent* event) override;

private:
    QtDriver* driver_;
};

class QtDriver final : public RunLoopDriver, public std::enable_shared_from_this<QtDriver> {
public:
    QtDriver() {
        receiver_ = new WakeReceiver(this);
        deadline_ = new QTimer(receiver_);
        deadline_->setSingleShot(true);
        deadline_->setTimerType(Qt::PreciseTimer);
        QObject::connect(deadline_, &QTimer::timeout, receiver_, [this] { turn(); });
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread())) {
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, receiver_, [this] { endOfTurn(); });
        }
    }

    ~QtDriver() override { detach(); }

    void wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!receiver_ || wakePosted_) return;
        wakePosted_ = true;
        QCoreApplication::postEvent(receiver_, new QEvent(kWakeEvent));
    }

    void waitForEvents(double seconds) override {
        const int ms = millisecondsFor(seconds);
        if (ms == 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            return;
        }
        // The bound's timer event (or any other event) ends the wait.
        QTimer bound;
        bound.setSingleShot(true);
        bound.setTimerType(Qt::PreciseTimer);
        bound.start(ms);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }

    int platformNesting() const override { return QThread::currentThread()->loopLevel(); }

    // A turn of the main loop in the mode of the innermost run, then arrange the next one.
    void turn() {
        const std::shared_ptr<QtDriver> self = shared_from_this();  // a block may uninstall us
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wakePosted_ = false;
        }
        const RunLoopMode mode = RunLoop::currentMode();
        ++turning_;
        RunLoop::performTurn(mode);
        --turning_;
        if (!receiver_) return;  // uninstalled by the turn
        if (RunLoop::hasReadyWork(mode)) {
            wake();
            return;
        }
        const std::optional<double> next = RunLoop::nextDeadline(mode);
        if (!next || virtualClock()) {
            // Virtual time moves only when a test advances it, which wakes us.
            deadline_->stop();
            return;
        }
        deadline_->start(std::max(1, millisecondsFor(*next - clock().now())));
    }

    // Qt is about to wait for events, or has handled an input event: the turn of its loop is over. Only the
    // outermost loop's turns count.
    void endOfTurn() {
        if (RunLoop::depth() + platformNesting() <= 1) runEndOfTurnCallbacks();
    }

    void detach() {
        WakeReceiver* receiver;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            receiver = receiver_;
            receiver_ = nullptr;
        }
        if (!receiver) return;
        deadline_->stop();
        // Deleting the receiver drops its pending wake events and the deadline timer. Inside one of its own
        // events it has to wait for the loop.
        if (turning_ > 0) {
            receiver->deleteLater();
        } else {
            delete receiver;
        }
    }

private:
    std::mutex mutex_;
    WakeReceiver* receiver_ = nullptr;
    QTimer* deadline_ = nullptr;
    bool wakePosted_ = false;
    int turning_ = 0;
};

bool WakeReceiver::event(QEvent* event) {
    if (event->type() == kWakeEvent) {
        driver_->turn();
        return true;
    }
    return QObject::event(event);
}

std::shared_ptr<QtDriver>& installedDriver() {
    static std::shared_ptr<QtDriver> driver;
    return driver;
}

}  // namespace

void QtMainLoop::install() {
    if (installedDriver() || !QCoreApplication::instance() || !isMainThread()) return;
    auto driver = std::make_shared<QtDriver>();
    installedDriver() = driver;
    setRunLoopDriver(driver);  // wakes it, so work queued before now runs on the first turn
    QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] { uninstall(); });
}

void QtMainLoop::uninstall() {
    std::shared_ptr<QtDriver> driver = std::move(installedDriver());
    installedDriver() = nullptr;
    if (!driver) return;
    setRunLoopDriver(nullptr);
    driver->detach();
}

bool QtMainLoop::isInstalled() { return installedDriver() != nullptr; }

void QtMainLoop::inputEventHandled() {
    if (const std::shared_ptr<QtDriver> driver = installedDriver()) driver->endOfTurn();
}

}  // namespace fm
