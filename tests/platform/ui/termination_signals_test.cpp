// Termination signals in a child process each (the signal is real, sent to the child itself): the handler runs from
// the main loop for SIGTERM, SIGHUP and SIGINT, or from takeUp() between steps that run no loop; repeats close
// behind the first do not cut its save short; a busy main thread that never takes the signal up, a signal after
// the repeat window, or a program that does not end after the handler returned, end the process all the same,
// after the watcher has run whileBusy where there is one (and the handler no longer runs); a signal ignored at start
// (nohup) stays ignored. Every child arms an alarm, so that a hang fails as SIGALRM instead of waiting.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/ui/TerminationSignals.h"
#include "ui_test_app.h"

namespace fm {
namespace {

constexpr unsigned kHangAlarm = 60;  // seconds

class TerminationSignalsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child's start: the application object, the alarm, and the signals' default actions (a signal ignored by
// whoever ran the tests, as a shell script's background job ignores SIGINT, would stay ignored).
void startChild() {
    testApplication();
    ::alarm(kHangAlarm);
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) ::signal(number, SIG_DFL);
}

TerminationSignals::Options within(double answer, double end, double repeats = 5,
                                   std::function<bool(int)> whileBusy = {}) {
    TerminationSignals::Options options;
    options.answerWithin = answer;
    options.endWithin = end;
    options.repeatsWithin = repeats;
    options.whileBusy = std::move(whileBusy);
    return options;
}

// A whileBusy that says so (on the watcher thread, never the main one), and answers `kept`.
std::function<bool(int)> writtenByTheWatcher(std::thread::id main, bool kept = true) {
    return [main, kept](int signal) {
        std::fprintf(stderr, "%s written for %d\n", std::this_thread::get_id() == main ? "main" : "watcher", signal);
        return kept;
    };
}

TEST_F(TerminationSignalsDeathTest, EachSignalRunsTheHandlerFromTheMainLoop) {
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(number);
        EXPECT_EXIT(
            {
                startChild();
                int handled = 0;
                TerminationSignals::install([&handled](int signal) {
                    handled = signal;
                    QCoreApplication::exit(0);
                });
                ::kill(::getpid(), number);
                QCoreApplication::exec();
                TerminationSignals::uninstall();
                std::fprintf(stderr, "handled %d\n", handled);
                std::exit(handled == number ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "handled " + std::to_string(number));
    }
}

TEST_F(TerminationSignalsDeathTest, ASignalBetweenLoopsIsTakenUpByTheNextStep) {
    EXPECT_EXIT(
        {
            startChild();
            int handled = 0;
            TerminationSignals::install([&handled](int signal) { handled = signal; });
            const bool before = TerminationSignals::takeUp();
            ::kill(::getpid(), SIGTERM);
            const bool after = TerminationSignals::takeUp();
            TerminationSignals::takeUp();  // once only
            TerminationSignals::uninstall();
            std::exit(!before && after && handled == SIGTERM ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TerminationSignalsDeathTest, ABusyMainThreadEndsByTheSignalWithoutSaving) {
    EXPECT_EXIT(
        {
            startChild();
            TerminationSignals::install([](int) { std::_Exit(3); }, within(0.2, 10));
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGTERM);  // asked again meanwhile: still the watcher's end
            for (;;) ::pause();           // never back in the loop
        },
        ::testing::KilledBySignal(SIGTERM), "not taken up");
}

// Started under nohup (SIGHUP ignored): a hang-up goes by unheard, before the handler is installed and after it is
// removed, while the other signals still end the program in order.
TEST_F(TerminationSignalsDeathTest, ASignalIgnoredAtStartStaysIgnored) {
    EXPECT_EXIT(
        {
            startChild();
            ::signal(SIGHUP, SIG_IGN);
            int handled = 0;
            TerminationSignals::install([&handled](int signal) {
                handled = signal;
                QCoreApplication::exit(0);
            });
            ::raise(SIGHUP);
            const bool hangUpHeard = TerminationSignals::received();
            ::kill(::getpid(), SIGTERM);
            QCoreApplication::exec();
            TerminationSignals::uninstall();
            struct sigaction after {};
            ::sigaction(SIGHUP, nullptr, &after);
            ::raise(SIGHUP);
            std::fprintf(stderr, "heard %d, handled %d\n", int(hangUpHeard), handled);
            std::exit(!hangUpHeard && handled == SIGTERM && after.sa_handler == SIG_IGN ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "heard 0, handled " + std::to_string(SIGTERM));
}

// A closing terminal hangs the program up twice, a service manager follows SIGTERM with SIGHUP: the repeat comes
// before the handler runs or inside its save, and the save still finishes.
TEST_F(TerminationSignalsDeathTest, ARepeatedSignalDoesNotCutTheSaveShort) {
    const struct {
        int first, before, during;
    } cases[] = {{SIGHUP, SIGHUP, SIGHUP}, {SIGTERM, SIGHUP, SIGHUP}, {SIGINT, SIGINT, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.before) + " " + std::to_string(c.during));
        EXPECT_EXIT(
            {
                startChild();
                TerminationSignals::install(
                    [&c](int) {
                        ::raise(c.during);  // delivered to this thread before raise returns
                        std::fprintf(stderr, "saved\n");
                        QCoreApplication::exit(0);
                    },
                    within(10, 10));
                ::kill(::getpid(), c.first);
                ::kill(::getpid(), c.before);
                QCoreApplication::exec();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "saved");
    }
}

// The save is done and the program takes its windows down: a repeat arriving then (after the handlers are gone)
// must not end it by the signal.
TEST_F(TerminationSignalsDeathTest, ARepeatWhileTheProgramEndsDoesNotEndItByTheSignal) {
    EXPECT_EXIT(
        {
            startChild();
            TerminationSignals::install([](int) { QCoreApplication::exit(0); }, within(10, 10));
            ::kill(::getpid(), SIGTERM);
            QCoreApplication::exec();
            TerminationSignals::uninstall();
            ::raise(SIGHUP);
            std::fprintf(stderr, "ended in order\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "ended in order");
}

// A quit ended the loop and the documents are saved: a signal while the program takes its windows down asks for
// the end under way and must not turn it into a death by the signal; one after the repeat window still ends it.
TEST_F(TerminationSignalsDeathTest, ASignalWhileAQuitEndsTheProgramIsARepeatOfThatEnd) {
    for (const double repeats : {5.0, 0.0}) {
        SCOPED_TRACE(repeats);
        EXPECT_EXIT(
            {
                startChild();
                TerminationSignals::install([](int) { std::_Exit(3); }, within(10, 10, repeats));
                QTimer::singleShot(0, [] { QCoreApplication::exit(0); });  // the quit
                QCoreApplication::exec();
                TerminationSignals::uninstall();
                ::raise(SIGTERM);
                std::fprintf(stderr, "ended in order\n");
                std::exit(0);
            },
            [repeats](int status) {
                return repeats > 0 ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                   : WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
            },
            repeats > 0 ? "ended in order" : "");
    }
}

// The handler's save never ends and the user asks again once the window has passed (none here): without whileBusy
// the process ends at once by the repeat; with it, once what is kept is written (a save of the main thread's under
// way would be finished first: whileBusy waits for it), by the first signal.
TEST_F(TerminationSignalsDeathTest, ASignalAfterTheRepeatWindowEndsOnceWhatIsKeptIsWritten) {
    for (const bool keeps : {false, true}) {
        SCOPED_TRACE(keeps);
        EXPECT_EXIT(
            {
                startChild();
                TerminationSignals::install(
                    [](int) {
                        ::raise(SIGHUP);
                        for (;;) ::pause();
                    },
                    within(10, 10, 0, keeps ? writtenByTheWatcher(std::this_thread::get_id()) : nullptr));
                ::kill(::getpid(), SIGTERM);
                QCoreApplication::exec();
                std::exit(1);
            },
            ::testing::KilledBySignal(keeps ? SIGTERM : SIGHUP),
            keeps ? "came again(.|\n)*watcher written for 15" : "");
    }
}

// The handler saved but the loop goes on (as a nested loop waiting for its event would); what changed since is
// written before the end, whose status says whether all of it could be.
TEST_F(TerminationSignalsDeathTest, AProgramThatDoesNotEndAfterTheHandlerIsEnded) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept);
        EXPECT_EXIT(
            {
                startChild();
                TerminationSignals::install([](int) { std::fprintf(stderr, "saved\n"); },
                                            within(10, 0.2, 5, writtenByTheWatcher(std::this_thread::get_id(), kept)));
                ::kill(::getpid(), SIGTERM);
                QCoreApplication::exec();
                std::exit(3);
            },
            ::testing::ExitedWithCode(kept ? 0 : 1), "saved(.|\n)*did not end(.|\n)*watcher written for 15");
    }
}

// The main thread is busy when the signal comes: the watcher writes what is kept, then ends the process by the
// signal; the handler never runs, not even when the main thread is back in its loop meanwhile.
std::atomic<bool> writing{false};
std::atomic<bool> looping{false};

TEST_F(TerminationSignalsDeathTest, ABusyMainThreadEndsOnceWhatIsKeptIsWritten) {
    EXPECT_EXIT(
        {
            startChild();
            const auto main = std::this_thread::get_id();
            TerminationSignals::install([](int) { std::_Exit(3); }, within(0.2, 10, 5, [main](int signal) {
                                            writing = true;
                                            while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                            std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                            return writtenByTheWatcher(main)(signal);
                                        }));
            ::kill(::getpid(), SIGTERM);
            while (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // busy
            QTimer::singleShot(0, [] { looping = true; });
            QCoreApplication::exec();
            std::exit(1);
        },
        ::testing::KilledBySignal(SIGTERM), "not taken up(.|\n)*watcher written for 15");
}

}  // namespace
}  // namespace fm
