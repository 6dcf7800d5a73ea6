// Termination signals in a child process each (the signal is real, sent to the child itself): the handler runs from
// the main loop for SIGTERM, SIGHUP and SIGINT, or from takeUp() between steps that run no loop; a busy main thread
// that never takes the signal up, a second signal, or a program that does not end after the handler returned, end
// the process all the same. Every child arms an alarm, so that a hang fails as SIGALRM instead of waiting.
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

// The child's start: the application object and the alarm.
void startChild() {
    testApplication();
    ::alarm(kHangAlarm);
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
            for (;;) ::pause();  // never back in the loop
        },
        ::testing::KilledBySignal(SIGTERM), "not taken up");
}

TEST_F(TerminationSignalsDeathTest, ASecondSignalEndsAtOnce) {
    EXPECT_EXIT(
        {
            startChild();
            // The handler's save never ends; the session (or the user) signals again.
            TerminationSignals::install(
                [](int) {
                    ::kill(::getpid(), SIGHUP);
                    for (;;) ::pause();
                },
                {10, 10});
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
