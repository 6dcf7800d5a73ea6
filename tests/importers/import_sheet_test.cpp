// The import sheet, offscreen: tabs, buttons and texts by state, the Figma and Sketch imports through to the
// merge (Sketch through the real bridge over a fake Sketch), failures and their UTF-16 log file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "fake_sketch.h"
#include "importers/FMImportViewController.h"
#include "importers/FigmaAccount.h"
#include "importers/ImportSupport.h"
#include "importers_support.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "platform/foundation/UserDefaults.h"
#include "support/prototype_fixtures.h"
#include "support/shell_quote.h"

namespace fm {
namespace {

// Drives the import sheet offscreen. A FakeBackend answers the Figma calls from its fields and
// records what the sheet asked, while the Sketch calls go through the real bridge to a FakeSketch
// host. The ImportSheet fixture gives each test a one-screen document under an edit controller
// with its own undo manager and shows a sheet for a source. answerSelections answers the queued
// Figma selection requests and runs the main loop so the answer reaches the widgets. Tests then
// read the sheet's widgets, the merged document, the undo stack and the UTF-16 failure log. app()
// builds the one QApplication on first call and keeps it for the rest of the program.
QApplication& app() {
    static int argc = 1;
    static char name[] = "test_importers";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// The Figma side of the importers, answered from the test; the Sketch side is the real bridge.
class FakeBackend : public ImportBackend {
public:
    // Returned as is by figmaCompatibility; FigmaTabStates sets it to 2 to reach the text saying
    // Figma no longer works.
    int compatibility = 1;
    // A present token keeps the Figma tab signed in; resetting it makes updateAppStatus show the
    // connect button.
    std::optional<std::string> token = std::string("tok");
    std::optional<std::string> email = std::string("d@example.com");
    // Each getFigmaSelection call only queues its completion here, so a test chooses when and with
    // what a request is answered, and can answer an older request after a newer one began.
    std::vector<std::function<void(std::optional<Value::Array>)>> selectionRequests;
    // Called by importFigmaDoc with the sheet's own completion and progress callbacks; while it is
    // empty an import never finishes.
    std::function<void(FigmaCompletion, FigmaProgress)> import;
    // The ids of the last importFigmaDoc call; an entry listing "1:2" and the number 3 yields
    // {"1:2"}, so only string ids get through.
    std::set<std::string> importedIDs;
    std::vector<std::string> opened;
    // SketchProgressTextsAndFailure expects one compatibility update for each failed Sketch
    // import.
    int signIns = 0, compatibilityUpdates = 0;

    int figmaCompatibility() override { return compatibility; }
    std::optional<std::string> figmaAccessToken() override { return token; }
    std::optional<std::string> fetchFigmaAccountEmail() override { return email; }
    void getFigmaSelection(std::function<void(std::optional<Value::Array>)> completion) override {
        selectionRequests.push_back(std::move(completion));
    }
    void importFigmaDoc(const std::string&, const std::optional<std::string>&, const std::set<std::string>& ids,
                        FigmaCompletion completion, FigmaProgress progress, double) override {
        importedIDs = ids;
        if (import) import(std::move(completion), std::move(progress));
    }
    void showFigmaOAuth() override { ++signIns; }
    void updateSketchCompatibility() override { ++compatibilityUpdates; }
    bool conversionThrows = false;  // as the conversion of a design too large for memory does
    FMPrototypePtr prototypeFromJSONAtPath(const std::string& path) override {
        // This throw exercises the sheet's exception path; otherwise the base class handles the
        // path as usual.
        if (conversionThrows) throw std::bad_alloc();
        return ImportBackend::prototypeFromJSONAtPath(path);
    }
    bool openURL(const std::string& url) override {
        // Nothing is opened: the URL is only recorded and success reported.
        opened.push_back(url);
        return true;
    }
};

using test::json;

class ImportSheet : public ::testing::Test {
protected:
    void SetUp() override {
        // privateRoot runs first so the settings, data and home folders it points the environment
        // at exist before anything below touches settings or files.
        test::privateRoot();
        app();
        registerModelArchiveClasses();
        backend = std::make_shared<FakeBackend>();
        sketch = std::make_shared<test::FakeSketch>();
        // The fake's export answers with the shared design, which has two artboards, the first
        // named "Home".
        sketch->design = test::kDesign;
        setSketchHost(sketch);
        undo = std::make_shared<UndoManager>();
        editor = std::make_shared<FMEditController>();
        editor->setUndoManager(undo);
        document = std::make_shared<FMPrototype>();
        // One empty 320 by 480 artboard, which a merged import replaces.
        document->addScreen(std::make_shared<FMScreen>("Artboard", CGSize{320, 480}));
        editor->setBasePrototype(document);
        runEndOfTurnCallbacks();
        // Removes a log left by an earlier test, so a test reads only what its own failure wrote.
        files::removeItem(importFailureLogPath());
    }
    void TearDown() override {
        // The main queue then gets one pass with no wait (done never holds), so work queued by the
        // dismissal runs before the next test; the Sketch host is cleared last.
        if (sheet) sheet->dismissSheet();
        test::waitFor([] { return false; }, 0);
        setSketchHost(nullptr);
    }
    // sheet is a QPointer and turns null once the sheet is destroyed, which the waits after a
    // successful import check with !sheet.
    FMImportViewController* show(int64_t source) {
        sheet = FMImportViewController::showImportSheetFromWindow(nullptr, editor, source, backend);
        return sheet;
    }
    // Answers only the newest request. Text that parses to an array goes through as entries;
    // anything else, such as "null", arrives as nullopt, shown as "Couldn't Reach Figma".
    void answerSelections(const std::string& entries) {
        ASSERT_FALSE(backend->selectionRequests.empty());
        auto request = backend->selectionRequests.back();
        Value v = json(entries);
        request(v.isArray() ? std::optional<Value::Array>(v.asArray()) : std::nullopt);
        test::waitFor([] { return false; }, 0);
        RunLoop::runUntilIdle();
    }
    // One label carries both the Sketch and the Figma texts.
    std::string information() const { return sheet->sketchStatus->text().toStdString(); }
    std::string status() const { return sheet->importStatus->text().toStdString(); }

    std::shared_ptr<FakeBackend> backend;
    std::shared_ptr<test::FakeSketch> sketch;
    std::shared_ptr<UndoManager> undo;
    FMEditControllerPtr editor;
    FMPrototypePtr document;
    QPointer<FMImportViewController> sheet;
};

TEST_F(ImportSheet, SourcesScalesAndRefreshes) {
    // Sketch cannot run here: a sheet never shown before opens on Figma.
    UserDefaults::standardUserDefaults().removeObjectForKey("preferredImportSourceIndex");
    EXPECT_EQ(lastImportSource(), 1);
    // Only source 1 opens on Figma; 0 and the out-of-range 2 and -1 all open tab 0, and
    // lastImportSource follows the tab opened, not the number asked for.
    for (auto [source, tab] : std::vector<std::pair<int64_t, int>>{{1, 1}, {0, 0}, {2, 0}, {-1, 0}}) {
        show(source);
        EXPECT_EQ(sheet->importSourceSelector->currentIndex(), tab) << source;
        EXPECT_EQ(lastImportSource(), tab);
        sheet->dismissSheet();
    }
    show(0);
    for (auto [tag, scale] : std::vector<std::pair<int, float>>{{1, 1}, {2, 2}, {3, 3}}) {
        sheet->scaleSelector->setCurrentIndex(sheet->scaleSelector->findData(tag));
        EXPECT_EQ(sheet->selectedScale(), scale);
    }
    // Stores the chosen scale, 3 after the loop, under "importScaleFactor2".
    sheet->scaleChanged();
    EXPECT_EQ(UserDefaults::standardUserDefaults().doubleForKey("importScaleFactor2"), 3);

    // A detached sheet's refresh changes nothing.
    FMImportViewController loose(backend);
    // The label is marked so the test sees that updateAppStatus left a never-shown sheet alone.
    loose.sketchStatus->setText("untouched");
    loose.updateAppStatus();
    EXPECT_EQ(loose.sketchStatus->text().toStdString(), "untouched");
}

TEST_F(ImportSheet, FigmaTabStates) {
    show(1);
    ASSERT_EQ(backend->selectionRequests.size(), 1u);
    EXPECT_EQ(information(), "Getting Documents...");
    // A refresh began meanwhile: the older answer is ignored.
    sheet->updateAppStatus();
    // The first request is answered only after updateAppStatus began a second one, so its "OLD"
    // entry must not reach the selector.
    auto stale = backend->selectionRequests.front();
    stale(Value::Array{json(R"({"file_key": "OLD", "name": "Old"})")});
    RunLoop::runUntilIdle();
    EXPECT_EQ(sheet->documentSelector->count(), 0);

    // The number 7 is not an entry and is dropped, leaving the heading and two documents.
    answerSelections(R"([{"file_key": "A", "name": "Alpha", "node_ids": ["1:2"], "canvas_id": "0:1"},
                         {"file_key": "B", "name": "Beta"}, 7])");
    ASSERT_EQ(sheet->documentSelector->count(), 3);  // heading + two entries
    EXPECT_EQ(sheet->documentSelector->itemText(0).toStdString(), "Recently Edited Figma Documents:");
    EXPECT_EQ(information(),
              "Using Figma Account 'd@example.com'\nPro Tip: You can import multiple times to sync changes");
    EXPECT_TRUE(sheet->importSelectedButton->isEnabled());
    // An entry without node ids allows only the import of everything.
    sheet->documentSelector->setCurrentIndex(2);
    sheet->documentSelectionChanged();
    EXPECT_FALSE(sheet->importSelectedButton->isEnabled());
    EXPECT_TRUE(sheet->importAllButton->isEnabled());

    sheet->updateAppStatus();
    // An empty list means Figma was reached with nothing selected; "null" below means it was not
    // reached.
    answerSelections("[]");
    EXPECT_EQ(information(), "⚠️ Change Selected Layer In Figma To Import\nUsing Figma Account 'd@example.com'");
    sheet->updateAppStatus();
    answerSelections("null");
    EXPECT_EQ(information(), "⚠️ Couldn't Reach Figma");

    // Signed out, then the sign-in redirect arrives.
    backend->token.reset();
    sheet->updateAppStatus();
    EXPECT_FALSE(sheet->connectToFigma->isHidden());
    // The click only asks the backend for sign-in; the handshake notification that follows hides
    // the button and sets the status.
    sheet->connectToFigmaClicked();
    EXPECT_EQ(backend->signIns, 1);
    NotificationCenter::defaultCenter().post(FigmaHandshakeNotification, nullptr);
    ASSERT_TRUE(test::waitFor([&] { return sheet->figmaHandshakeInProgress(); }));
    EXPECT_EQ(status(), "Connecting to Figma...");
    EXPECT_TRUE(sheet->connectToFigma->isHidden());

    backend->compatibility = 2;
    sheet->updateAppStatus();
    EXPECT_EQ(information(), "Figma no longer works with Fablemark.\nContact Figma for support.");
}

TEST_F(ImportSheet, FigmaImportMergesAsOneUndoStep) {
    show(1);
    answerSelections(R"([{"file_key": "A", "name": "Alpha", "node_ids": ["1:2", 3], "canvas_id": "0:1"}])");
    // The fake import reports indeterminate progress (-1), then completes at once with one screen
    // holding one layer and no error message.
    backend->import = [](FigmaCompletion done, FigmaProgress progress) {
        progress("Figma is generating 1 images...", -1);
        auto update = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Imported", CGSize{375, 667});
        screen->setImportID(std::string("A;1:1"));
        auto layer = std::make_shared<FMLayer>();
        layer->setImportID(std::string("A;1:2"));
        layer->setName(std::string("Logo"));
        screen->addSublayer(layer);
        update->addScreen(screen);
        done(update, std::nullopt, "log");
    };
    // The archive before the import is what one undo must give back.
    auto before = testing::archivePrototype(document);
    sheet->importSelectedClicked();
    EXPECT_EQ(backend->importedIDs, (std::set<std::string>{"1:2"}));
    // Success closes the sheet, so the wait ends when it is gone or detached; the end-of-turn
    // callbacks then finish the merge.
    ASSERT_TRUE(test::waitFor([&] { return !sheet || !sheet->isAttached(); }));
    runEndOfTurnCallbacks();
    // The imported screen takes the empty artboard's place rather than joining it.
    ASSERT_EQ(document->countOfScreens(), 1u);
    EXPECT_EQ(document->screens()[0]->name(), "Imported");
    undo->undo();
    EXPECT_EQ(testing::archivePrototype(document), before);
}

TEST_F(ImportSheet, FailuresWriteTheLogAndLockTheTabs) {
    show(1);
    answerSelections(R"([{"file_key": "A", "name": "Alpha"}])");
    // A null prototype with a message is a failure whose message becomes the status; the third
    // argument is the log text, with a non-ASCII mark and quotes.
    backend->import = [](FigmaCompletion done, FigmaProgress) {
        done(nullptr, std::string("Figma SSL Error. Contact Figma support"), "first log ✓ \"quoted\"\n");
    };
    sheet->importAllClicked();
    ASSERT_TRUE(test::waitFor([&] { return !sheet->whyFailButton->isHidden(); }));
    EXPECT_EQ(status(), "Figma SSL Error. Contact Figma support");
    EXPECT_EQ(sheet->cancelButton->text().toStdString(), "Close");
    // Switching tabs is refused after a failure.
    sheet->importSourceSelector->setCurrentIndex(0);
    EXPECT_EQ(sheet->importSourceSelector->currentIndex(), 1);

    // The log reads back as UTF-16 with a byte-order mark.
    const std::string path = importFailureLogPath();
    // Decodes the log with python3 as UTF-16 so a reader outside this code confirms the encoding;
    // an empty string comes back if the command cannot start.
    auto read = [&] {
        const std::string command =
            "python3 -c \"import sys; print(open(sys.argv[1], encoding='utf-16').read(), end='')\" " +
            fm::testing::shellQuoted(path);
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[256];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            pclose(p);
        }
        return out;
    };
    EXPECT_EQ(read(), "first log ✓ \"quoted\"\n");
    auto bytes = files::readFile(path);
    ASSERT_TRUE(bytes && bytes->size() > 2);
    // FF then FE is the little-endian UTF-16 byte-order mark.
    EXPECT_EQ((*bytes)[0], 0xFF);
    EXPECT_EQ((*bytes)[1], 0xFE);

    // A second failure replaces the first log.
    sheet->dismissSheet();
    show(1);
    answerSelections(R"([{"file_key": "A", "name": "Alpha"}])");
    // A failure with no message gets the generic status, and its log "second" replaces the whole
    // earlier file.
    backend->import = [](FigmaCompletion done, FigmaProgress) { done(nullptr, std::nullopt, "second"); };
    sheet->importAllClicked();
    ASSERT_TRUE(test::waitFor([&] { return !sheet->whyFailButton->isHidden(); }));
    EXPECT_EQ(status(), "Couldn't Import Document");
    EXPECT_EQ(read(), "second");
    sheet->whyFailClicked();
    ASSERT_FALSE(backend->opened.empty());
    // The log's file name appears in the opened URL with each space as %20.
    EXPECT_NE(backend->opened.back().find("Fablemark%20Import%20Log.txt"), std::string::npos);

    // An entry without a file key starts nothing: the sheet says so and stays in preparation.
    show(1);
    answerSelections(R"([{"name": "No key"}])");
    sheet->importAllClicked();
    EXPECT_FALSE(sheet->isImporting());
    EXPECT_TRUE(sheet->preparing());
    EXPECT_EQ(information(), "⚠️ This Figma document can't be imported. Choose another one.");
}

TEST_F(ImportSheet, SketchTabAndImportThroughTheBridge) {
    setSketchHost(nullptr);  // this system: no Sketch
    show(0);
    EXPECT_EQ(information(), "⚠️ Sketch doesn't seem to be installed");
    setSketchHost(sketch);
    // With this list the import-all button is off and import-selected on; an empty list gives the
    // no-documents text.
    sketch->documents = {{"Empty.sketch", std::nullopt, true, 0}};
    sheet->updateAppStatus();
    EXPECT_EQ(information(), "⚠️ Document needs an artboard to be imported");
    EXPECT_FALSE(sheet->importAllButton->isEnabled());
    EXPECT_TRUE(sheet->importSelectedButton->isEnabled());
    sketch->documents = {};
    sheet->updateAppStatus();
    EXPECT_EQ(information(), "⚠️ There are no Sketch documents open");

    // This list turns the buttons the other way round.
    sketch->documents = {{"Design.sketch", 0, false, 2}};
    sheet->updateAppStatus();
    EXPECT_TRUE(sheet->importAllButton->isEnabled());
    EXPECT_FALSE(sheet->importSelectedButton->isEnabled());
    sheet->importAllClicked();
    // Success closes the sheet; the end-of-turn work then finishes merging the shared design's two
    // artboards.
    ASSERT_TRUE(test::waitFor([&] { return !sheet || !sheet->isAttached(); }));
    runEndOfTurnCallbacks();
    ASSERT_EQ(document->countOfScreens(), 2u);
    EXPECT_EQ(document->screens()[0]->name(), "Home");
    EXPECT_EQ(undo->undoActionName(), "Sketch Import");
    // The first and last positions of "exportDirect(\"" match only when the script calls it
    // exactly once.
    EXPECT_EQ(sketch->lastScript.find("exportDirect(\""), sketch->lastScript.rfind("exportDirect(\""));  // one call
}

TEST_F(ImportSheet, SketchProgressTextsAndFailure) {
    show(0);
    sketch->design = "not json";
    // 1 of 2 artboards gives "Rendering artboard 1 of 2..." and the value 500, half way; a
    // non-numeric count below falls back to the generic text and an indeterminate bar.
    NotificationCenter::defaultCenter().post(SketchProgressNotification, nullptr,
                                             {{"imported", 1}, {"total", 2}, {"artboardName", ""}});
    ASSERT_TRUE(test::waitFor([&] { return status() == "Rendering artboard 1 of 2..."; }));
    EXPECT_EQ(sheet->progress->value(), 500);
    NotificationCenter::defaultCenter().post(SketchProgressNotification, nullptr, {{"imported", "x"}});
    ASSERT_TRUE(test::waitFor([&] { return status() == "Sketch is rendering..."; }));
    EXPECT_EQ(sheet->progress->maximum(), 0);  // indeterminate

    // A failed import's log names the versions, whether it failed as the bridge tells or by an exception.
    const struct {
        const char* how;
        bool throws;
        std::u16string logged;
    } failures[] = {
        {"the export is no JSON", false, u"JSON convert. Script: "},
        {"the conversion throws", true, u"log:\nstd::bad_alloc"},
    };
    int failed = 0;
    for (const auto& c : failures) {
        SCOPED_TRACE(c.how);
        // From the second case on, a fresh sheet and a valid design are used, so the conversion,
        // made to throw, fails rather than the export.
        if (failed > 0) {
            sheet->dismissSheet();
            show(0);
            sketch->design = test::kDesign;
        }
        files::removeItem(importFailureLogPath());
        backend->conversionThrows = c.throws;
        sheet->importAllClicked();
        ASSERT_TRUE(test::waitFor([&] { return !sheet->whyFailButton->isHidden(); }));
        EXPECT_EQ(status(), "Import Failed.");
        EXPECT_EQ(backend->compatibilityUpdates, ++failed);
        auto bytes = files::readFile(importFailureLogPath());
        ASSERT_TRUE(bytes);
        std::u16string text;
        // Skips the two mark bytes and joins each pair low byte first: 0x4A then 0x00 gives u'J'.
        // An odd trailing byte is ignored.
        for (size_t i = 2; i + 1 < bytes->size(); i += 2) text += char16_t((*bytes)[i] | ((*bytes)[i + 1] << 8));
        EXPECT_NE(text.find(c.logged), std::u16string::npos);
        EXPECT_NE(text.find(u"versions:sk 99.1 -> fm "), std::u16string::npos);
    }
}

}  // namespace
}  // namespace fm
