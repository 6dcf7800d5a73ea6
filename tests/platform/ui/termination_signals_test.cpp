// Termination signals in a child process each (the signal is real, sent to the child itself): the handler runs from
// the main loop for SIGTERM, SIGHUP and SIGINT, or from takeUp() between steps that run no loop; repeats close
// behind the first do not cut its save short; a busy main thread that never takes the signal up, a signal after
// the repeat window, or a program that does not end after the handler returned, end the process all the same; a
// signal ignored at start (nohup) stays ignored. Every child arms an alarm, so that a hang fails as SIGALRM instead
// of waiting.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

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
            TerminationSignals::install([](int) { std::_Exit(3); }, {0.2, 10});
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
                    {10, 10});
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
            TerminationSignals::install([](int) { QCoreApplication::exit(0); }, {10, 10});
            ::kill(::getpid(), SIGTERM);
            QCoreApplication::exec();
            TerminationSignals::uninstall();
            ::raise(SIGHUP);
            std::fprintf(stderr, "ended in order\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "ended in order");
}

TEST_F(TerminationSignalsDeathTest, ASignalAfterTheRepeatWindowEndsAtOnce) {
    EXPECT_EXIT(
        {
            startChild();
            // The handler's save never ends; the user asks again once the window has passed (none here).
            TerminationSignals::install(
                [](int) {
                    ::raise(SIGHUP);
                    for (;;) ::pause();
                },
                {10, 10, 0});
            ::kill(::getpid(), SIGTERM);
            QCoreApplication::exec();
            std::exit(1);
        },
        ::testing::KilledBySignal(SIGHUP), "");
}

TEST_F(TerminationSignalsDeathTest, AProgramThatDoesNotEndAfterTheHandlerIsEnded) {
    EXPECT_EXIT(
        {
            startChild();
            // The handler saved but the loop goes on (as a nested loop waiting for its event would).
            TerminationSignals::install([](int) { std::fprintf(stderr, "saved\n"); }, {10, 0.2});
            ::kill(::getpid(), SIGTERM);
            QCoreApplication::exec();
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "saved(.|\n)*did not end");
}

}  // namespace
}  // namespace fm
