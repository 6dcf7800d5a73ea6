// The main loop on Qt's event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "platform/ui/QtMainLoop.h"
#include "ui_test_app.h"

namespace fm {
namespace {

class QtMainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        QtMainLoop::install();
    }
    void TearDown() override {
        cancelAll(this);
        QtMainLoop::uninstall();
        drainMainQueue();
    }

    // Runs Qt's own loop (as the application does) until a block quits it; a real-time guard ends a failing test.
    void execQt() {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            ADD_FAILURE() << "Qt's loop did not finish";
            QCoreApplication::exit(1);
        });
        guard.start(10000);
        QCoreApplication::exec();
    }

    std::vector<std::string> log;
};

TEST_F(QtMainLoopTest, MainQueueBlocksRunInQtsLoopInOrder) {
    ASSERT_TRUE(QtMainLoop::isInstalled());
    mainQueue().async([&] {
        log.push_back("a");
        mainQueue().async([&] {
            log.push_back("c");
            QCoreApplication::quit();
        });
    });
    mainQueue().async([&] { log.push_back("b"); });
    globalQueue().async([&] { MainThreadRunner::run([&] { log.push_back("from worker"); }); });
    EXPECT_TRUE(log.empty());
    execQt();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(std::find(log.begin(), log.end(), "c"), log.end());
    // The worker's block may land before or after "c"; make sure it arrives.
    EXPECT_TRUE(runMainLoopUntil([&] { return std::find(log.begin(), log.end(), "from worker") != log.end(); }));
}

TEST_F(QtMainLoopTest, DelayedCallsAndTimersRunOnVirtualTimeInQtsLoop) {
    ScopedVirtualClock time;
    performAfter(
        this, "updateScreen", [&] { log.push_back("delayed"); }, 0.5);
    auto timer = DispatchTimer::start(mainQueue(), 0.5, 0, [&] { log.push_back("timer"); });
    mainQueue().async([&] {
        log.push_back("advance");
        time.advance(0.5);  // wakes the driver: the due work runs in later turns of Qt's loop
        mainQueue().async([&] { mainQueue().async([] { QCoreApplication::quit(); }); });
    });
    execQt();
    EXPECT_EQ(log, (std::vector<std::string>{"advance", "delayed", "timer"}));
}

TEST_F(QtMainLoopTest, DelayedCallOnTheRealClockFiresFromQtsLoop) {
    // The driver arms a Qt timer for the next deadline (a millisecond here).
    performAfter(
        this, "layoutArtboards",
        [&] {
            log.push_back("delayed");
            QCoreApplication::quit();
        },
        0.001);
    execQt();
    EXPECT_EQ(log, (std::vector<std::string>{"delayed"}));
}

TEST_F(QtMainLoopTest, ARepeatingTimerOnTheRealClockKeepsFiringFromQtsLoop) {
    // A frame clock's timer: each firing is handed over and run by the turn its deadline starts, nothing else
    // waking the loop.
    int firings = 0;
    std::shared_ptr<DispatchTimer> timer;
    timer = DispatchTimer::start(mainQueue(), 0.005, 0.005, [&] {
        if (++firings == 5) {
            timer->cancel();
            QCoreApplication::quit();
        }
    });
    execQt();
    EXPECT_EQ(firings, 5);
}

TEST_F(QtMainLoopTest, EndOfTurnCallbacksRunAfterOutermostQtTurnsOnly) {
    ScopedVirtualClock time;
    mainQueue().async([&] {
        log.push_back("outer");
        atEndOfOutermostTurn([&] { log.push_back("end of turn"); });
        performAfter(
            this, "tracking", [&] { log.push_back("tracking call"); }, 0.1, RunLoopMode::Tracking);
        performAfter(
            this, "default", [&] { log.push_back("default call"); }, 0.1);
        mainQueue().async([&] { log.push_back("nested block"); });
        // A nested tracking run: default-mode calls wait and nothing closes the outer turn.
        RunLoop::runFor(0.2, RunLoopMode::Tracking);
        EXPECT_TRUE(endOfTurnCallbacksPending());
        log.push_back("outer end");
        mainQueue().async([&] {
            log.push_back("next turn");
            QCoreApplication::quit();
        });
    });
    execQt();
    // The default-mode call was scheduled during the outer turn, so it waits for the turn after it.
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "nested block", "tracking call", "outer end", "end of turn",
                                             "default call", "next turn"}));
}

TEST_F(QtMainLoopTest, WorkDoneByQtEventsClosesItsTurnButNotInsideNestedQtLoops) {
    // Input handlers are Qt events, not main-queue blocks: their turn ends when Qt is about to wait again. A
    // nested Qt loop (a modal dialog, a menu) does not end it.
    QTimer::singleShot(0, [&] {
        log.push_back("event");
        atEndOfOutermostTurn([&] { log.push_back("end of turn"); });
        QEventLoop modal;
        QTimer::singleShot(0, [&] {
            log.push_back("inside modal loop");
            modal.quit();
        });
        modal.exec();
        log.push_back("event end");
        QTimer::singleShot(0, [&] {
            log.push_back("next event");
            QCoreApplication::quit();
        });
    });
    execQt();
    EXPECT_EQ(log, (std::vector<std::string>{"event", "inside modal loop", "event end", "end of turn", "next event"}));
}

TEST_F(QtMainLoopTest, InputEventsDeliveredTogetherAreUndoneOneByOne) {
    // Key presses that queued up are delivered in one go before Qt waits; each is an undo step of its own,
    // except what arrives inside a nested loop that a key press opened.
    UndoManager undo;
    struct KeyTarget : QObject {
        std::function<void(int key)> onKey;
        bool event(QEvent* e) override {
            if (e->type() != QEvent::KeyPress) return QObject::event(e);
            onKey(static_cast<QKeyEvent*>(e)->key());
            return true;
        }
    } target;
    auto press = [&](int key) {
        QCoreApplication::postEvent(&target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
    };
    QEventLoop* nested = nullptr;
    target.onKey = [&](int key) {
        log.push_back(std::string(1, static_cast<char>(key)));
        undo.registerUndo(&target, [] {});
        if (key == Qt::Key_C) {
            QEventLoop loop;
            nested = &loop;
            press(Qt::Key_D);
            loop.exec();
            nested = nullptr;
        } else if (key == Qt::Key_D) {
            nested->quit();
            QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        }
    };
    press(Qt::Key_A);
    press(Qt::Key_B);
    press(Qt::Key_C);
    execQt();
    EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C", "D"}));
    int steps = 0;
    for (; undo.canUndo() && steps < 10; ++steps) undo.undo();
    EXPECT_EQ(steps, 3);
}

TEST_F(QtMainLoopTest, RunForAlwaysGivesQtsEventsAPass) {
    // "Run the loop for 0.01 s" keeps Qt's events flowing, also when the loop's own turns use up all its time: a
    // turn slower than the run (a busy machine), blocks that keep arriving, no time at all, virtual time.
    enum class Work { none, slowTurn, stream };
    struct Case {
        const char* what;
        double seconds;
        bool virtualTime;
        Work work;
    };
    for (const Case& c : {Case{"an idle loop", 0.01, false, Work::none},
                          Case{"a turn slower than the run", 0.01, false, Work::slowTurn},
                          Case{"blocks arriving throughout", 0.01, false, Work::stream},
                          Case{"no time", 0.0, false, Work::none}, Case{"virtual time", 0.01, true, Work::none}}) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedVirtualClock> time;
        if (c.virtualTime) time.emplace();
        bool streaming = c.work == Work::stream;
        std::function<void()> tick = [&] {
            if (streaming) mainQueue().async(tick);
        };
        if (c.work == Work::stream) mainQueue().async(tick);
        if (c.work == Work::slowTurn) {
            mainQueue().async([] {
                const double end = clock().now() + 0.03;
                while (clock().now() < end) {}
            });
        }
        bool qtTimerFired = false;
        QTimer::singleShot(0, [&] { qtTimerFired = true; });
        RunLoop::runFor(c.seconds);
        EXPECT_TRUE(qtTimerFired);
        streaming = false;
        drainMainQueue();
        QCoreApplication::processEvents();
    }
}

TEST_F(QtMainLoopTest, UninstallReturnsToOurOwnLoop) {
    QtMainLoop::uninstall();
    EXPECT_FALSE(QtMainLoop::isInstalled());
    bool ran = false;
    mainQueue().async([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    drainMainQueue();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace fm
