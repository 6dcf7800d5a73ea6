#pragma once
// What the share, shared-links and offline-export tests use: the application object, an alert presenter that
// records and answers, the workspace opener's record, a private HOME (its Desktop), documents, the shown progress
// panel, and waiting on the main queue.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document/FMDocument.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ProgressPanel.h"
#include "platform/ui/Workspace.h"

namespace fm::testing {

inline QApplication& sharingTestApp() {
    static int argc = 1;
    static char name[] = "test_export";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline bool waitUntil(const std::function<bool()>& done, double timeout = 30) {
    return RunLoop::runUntil(done, timeout);
}

// Records every alert and answers it with `answer` (a sheet's completion runs at once).
class RecordingAlerts : public AlertPresenter {
public:
    std::vector<Alert> alerts;
    int answer = AlertSecondButtonReturn;
    int runModal(const Alert& alert) override {
        alerts.push_back(alert);
        return answer;
    }
    void beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) override {
        alerts.push_back(alert);
        if (completion) completion(answer);
    }
};

// The UI environment of one test: alerts, opened URLs and files revealed recorded, HOME a private folder with a
// Desktop.
class SharingUITest : public ::testing::Test {
protected:
    void SetUp() override {
        sharingTestApp();
        alerts = std::make_shared<RecordingAlerts>();
        previousAlerts = setAlertPresenter(alerts);
        previousOpener = setWorkspaceOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        setFileViewerForTesting([this](const std::string& path) { revealed.push_back(path); });
        home = files::createUniqueTemporaryDirectory();
        previousHome = getenv("HOME") ? getenv("HOME") : "";
        setenv("HOME", home.c_str(), 1);
        desktop = home + "/Desktop";
        std::filesystem::create_directories(desktop);
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        window->show();
    }
    void TearDown() override {
        for (auto* panel : panels()) panel->close();
        RunLoop::runUntilIdle();
        window.reset();
        setAlertPresenter(previousAlerts);
        setWorkspaceOpener(previousOpener);
        setFileViewerForTesting({});
        setenv("HOME", previousHome.c_str(), 1);
        files::removeItem(home);
    }

    // A document whose prototype has one screen of the size; saved as `fileName` in `folder` when both are given.
    static std::shared_ptr<FMDocument> makeDocument(CGSize size = {375, 667}, const std::string& folder = {},
                                                    const std::string& fileName = {}) {
        auto document = std::make_shared<FMDocument>();
        auto prototype = std::make_shared<FMPrototype>();
        prototype->setScreens({std::make_shared<FMScreen>("Home", size)});
        document->setPrototype(prototype);
        if (!folder.empty()) {
            Error error;
            EXPECT_TRUE(document->writeToURL(folder + "/" + fileName, "", &error)) << error.message();
            document->setFileURL(URL::fileURLWithPath(folder + "/" + fileName));
        }
        return document;
    }

    static std::vector<ProgressPanel*> panels() {
        std::vector<ProgressPanel*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* panel = dynamic_cast<ProgressPanel*>(w)) found.push_back(panel);
        return found;
    }
    // The visible panel's status text once its button reads "Close" (the job ended), or "" when none did.
    static std::string endedPanelText(double timeout = 30) {
        std::string text;
        waitUntil(
            [&] {
                for (auto* panel : panels())
                    if (panel->isVisible() && panel->cancelButton()->text() == "Close") {
                        text = panel->field()->text().toStdString();
                        return true;
                    }
                return false;
            },
            timeout);
        RunLoop::runUntilIdle();
        for (auto* panel : panels())
            if (panel->isVisible() && panel->cancelButton()->text() == "Close")
                text = panel->field()->text().toStdString();
        return text;
    }
    static bool noPanelShown() {
        for (auto* panel : panels())
            if (panel->isVisible()) return false;
        return true;
    }
    // Files left in the private temporary folder by exports (other than this test's HOME). Jobs may be removing
    // their folders meanwhile: a walk that meets a vanished entry starts again.
    std::vector<std::string> leftoverTemporaryFiles() const {
        namespace fs = std::filesystem;
        std::vector<std::string> found;
        for (int attempt = 0; attempt < 100; ++attempt) {
            found.clear();
            std::error_code ec;
            fs::recursive_directory_iterator it(files::temporaryDirectory(), ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const std::string path = it->path().string();
                if (path.rfind(home, 0) == 0) continue;
                const std::string name = it->path().filename().string();
                if (name == "tmp.fablemark" || name == "web_fablemark.html" || name == "Fablemark Viewer.zip" ||
                    name == "Fablemark Viewer.app")
                    found.push_back(path);
            }
            if (!ec) break;
        }
        return found;
    }

    // The leftovers once the jobs that ended have let go of their folders (they do so right after they end).
    std::vector<std::string> settledLeftoverFiles() const {
        waitUntil([&] { return leftoverTemporaryFiles().empty(); }, 10);
        return leftoverTemporaryFiles();
    }

    std::shared_ptr<RecordingAlerts> alerts;
    std::shared_ptr<AlertPresenter> previousAlerts;
    WorkspaceOpener previousOpener;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;  // files shown in the file viewer
    std::string home, previousHome, desktop;
    std::unique_ptr<QWidget> window;
};

}  // namespace fm::testing
