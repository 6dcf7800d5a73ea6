// The desktop's opener: `xdg-open` (a script on PATH here) is asked with the URL as one argument, and its exit
// status is the answer; one still running counts as opened after a while; where nothing opens a web page the user
// is given its address, and a file no file manager shows counts as not shown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/Workspace.h"
#include "recording_presenter.h"
#include "support/shell_quote.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// An `xdg-open` of the test's own in a folder put first on PATH (the installed opener is the desktop's).
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        folder = files::createUniqueTemporaryDirectory();
        asked = folder + "/asked";
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        ::setenv("PATH", (folder + ":" + oldPath).c_str(), 1);
        previousOpener = setWorkspaceOpener({});
    }
    void TearDown() override {
        ::setenv("PATH", oldPath.c_str(), 1);
        setWorkspaceOpener(previousOpener);
        files::writeFile(folder + "/stop", "", false);  // a waiting opener ends
    }
    // The opener: notes its arguments, one a line, then runs `body`.
    void opener(const std::string& body) {
        const std::string script = folder + "/xdg-open";
        const std::string text = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                 fm::testing::shellQuoted(asked) + "\n" + body + "\n";
        files::writeFile(script, text, false);
        ::chmod(script.c_str(), 0755);
    }
    // The answer, waited for without letting the clock reach the answer time.
    std::optional<bool> answerOf(const std::string& url, bool* started = nullptr) {
        std::optional<bool> answer;
        const bool asked = openURLWithWorkspace(url, [&](bool opened) { answer = opened; });
        if (started) *started = asked;
        for (int i = 0; i < 30 && !answer; ++i) runMainLoopUntil([&] { return answer.has_value(); }, 2.0);
        return answer;
    }

    std::string folder, asked, oldPath;
    WorkspaceOpener previousOpener;
};

TEST_F(WorkspaceTest, TheOpenersExitStatusIsTheAnswer) {
    ScopedVirtualClock time;  // moved by nothing here: only the opener's exit answers
    const std::string url = "file:///tmp/a folder/it's $(here) 100%.html";
    struct Case {
        const char* what;
        std::string body;
        bool opened;
    } cases[] = {
        {"it opened", "exit 0", true},
        {"no handler", "echo 'xdg-open: no method available for opening' >&2; exit 3", false},
        {"killed", "kill -9 $$", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        opener(c.body);
        EXPECT_EQ(answerOf(url), c.opened);
        EXPECT_EQ(files::readTextFile(asked).value_or(""), "file:///tmp/a%20folder/it's%20$(here)%20100%25.html\n")
            << "the URL as one argument, encoded";
    }
}

TEST_F(WorkspaceTest, NoOpenerAnswersNoAtOnce) {
    ::setenv("PATH", folder.c_str(), 1);  // holds no xdg-open
    bool started = true;
    EXPECT_EQ(answerOf("https://example.test/", &started), false);
    EXPECT_FALSE(started);
}

TEST_F(WorkspaceTest, AnOpenerStillRunningCountsAsOpened) {
    ScopedVirtualClock time;
    // It waits until the test ends (its folder goes when the test program ends).
    opener("while [ -d " + fm::testing::shellQuoted(folder) + " ] && [ ! -e " +
           fm::testing::shellQuoted(folder + "/stop") + " ]; do sleep 0.05; done");
    std::optional<bool> answer;
    openURLWithWorkspace("https://example.test/", [&](bool opened) { answer = opened; });
    runMainLoopFor(kWorkspaceOpenerAnswerTime - 0.5);
    EXPECT_FALSE(answer);
    runMainLoopFor(1);
    EXPECT_EQ(answer, true);
}

TEST_F(WorkspaceTest, AFileNoFileManagerShowsIsReportedAtOnceAndAPageGivesItsAddress) {
    ScopedVirtualClock time;
    // No file manager on D-Bus (the tests have no session bus): the folder goes to the opener, and the file counts
    // as not shown at once, whether the opener fails, opens the folder or is still at it (as xdg-open trying one
    // browser after another).
    for (const std::string& body :
         std::vector<std::string>{"exit 4", "exit 0",
                                  "while [ -d " + fm::testing::shellQuoted(folder) + " ] && [ ! -e " +
                                      fm::testing::shellQuoted(folder + "/stop") + " ]; do sleep 0.05; done"}) {
        SCOPED_TRACE(body);
        files::removeItem(asked);
        opener(body);
        std::optional<bool> shown;
        revealInFileViewer(folder + "/Page.html", [&](bool answer) { shown = answer; });
        EXPECT_EQ(shown, false);
        // The opener writes its note apart from the main loop: looked for until it has a whole line.
        auto noted = [&] { return files::readTextFile(asked).value_or("").find('\n') != std::string::npos; };
        for (int i = 0; i < 3000 && !noted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(files::readTextFile(asked).value_or(""), URL::fileURLWithPath(folder) + "\n");
    }

    auto alerts = std::make_shared<RecordingPresenter>();
    auto previousAlerts = setAlertPresenter(alerts);
    setWorkspaceOpener([](const std::string&) { return false; });
    openWebPageOrShowAddress("https://example.test/tutorials");
    setWorkspaceOpener([](const std::string&) { return true; });
    openWebPageOrShowAddress("https://example.test/forum");
    setAlertPresenter(previousAlerts);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_NE(alerts->shown[0].alert.informativeText.find("https://example.test/tutorials"), std::string::npos);
}

}  // namespace
}  // namespace fm
