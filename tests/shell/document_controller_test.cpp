// Documents and their windows: autosave of untitled documents into the data folder (read by plistlib), their
// return at the next launch, saving titled ones in place, a folder that cannot be written, recent documents,
// documents read ahead, and the main menu (validation before a shortcut, edit commands reaching a focused text
// field first).
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "canvas/FMCanvasEditorView.h"
#include "document/DocumentFile.h"
#include "document/FMDocument.h"
#include "editing/edit_harness.h"
#include "model/FMImage.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Bitmap.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Popover.h"
#include "preview/FMPlaybackView.h"
#include "preview/FMResizeView.h"
#include "shell/Autosave.h"
#include "shell/DocumentController.h"
#include "shell/DocumentKeeping.h"
#include "shell/ExportMenu.h"
#include "shell/FMWindowController.h"
#include "shell/LayerClipboard.h"
#include "shell/MainMenu.h"
#include "shell/ResponderWindow.h"
#include "shell/ValidatingToolBar.h"
#include "shell/WindowActions.h"
#include "sidebar/FMPropertiesView.h"
#include "sidebar/NumberFields.h"
#include "sidebar/sidebar_test_support.h"
#include "support/media_fixtures.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"
#include "support/prototype_python.h"
#include "support/save_race.h"

using namespace fm;
using namespace fm::testing;

namespace {

struct RecordingPresenter : AlertPresenter {
    std::vector<std::string> shown, details;  // message and informative texts
    std::vector<std::string> titles;          // of the window a sheet was shown on
    int answer = AlertFirstButtonReturn;
    std::function<void()> whileAsked;  // runs inside a modal question, as its loop would
    int runModal(const Alert& a) override {
        shown.push_back(a.messageText);
        details.push_back(a.informativeText);
        if (whileAsked) std::exchange(whileAsked, nullptr)();
        return answer;
    }
    void beginSheet(const Alert& a, QWidget* window, std::function<void(int)> done) override {
        titles.push_back(window ? window->windowTitle().toStdString() : "");
        shown.push_back(a.messageText);
        details.push_back(a.informativeText);
        if (done) done(answer);
    }
};

// Renames the controller's front document's entry screen through its window's editor, as one user action.
void renameFrontScreen(DocumentController& controller, const std::string& name) {
    auto editor = controller.frontWindowController()->editor();
    editor->renameLayer(editor->basePrototype()->entryScreen(), name, true);
    runEndOfTurnCallbacks();
}

// The screen names of an archive, as python3's plistlib reads them.
std::string screenNamesByPlistlib(const std::string& path) {
    std::string out;
    const int status = runPrototypePython(R"PY(
import fmka
r = fmka.Reader(sys.argv[1])
names = [r.string(d, 'name') for d in r.objects if isinstance(d, dict) and '$class' in d and r.classname(d) == 'FMScreen']
print(','.join(n for n in names if n))
)PY",
                                          {path}, &out);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A path in the temporary folder with nothing there.
std::string freshTemporaryPath(const std::string& name) {
    const std::string path = files::appendingPathComponent(files::temporaryDirectory(), name);
    files::removeItem(path);
    return path;
}

// The same read by the program's own reader: for the many checks of one test (python starts slowly on a busy
// machine).
std::string screenNamesIn(const std::string& path) {
    Error error;
    auto prototype = prototypeFromURL(path, &error);
    if (!prototype) return "(" + error.message() + ")";
    std::string names;
    for (const auto& screen : prototype->screens()) names += (names.empty() ? "" : ",") + screen->name().value_or("");
    return names;
}

// The test program's own autosave folders (in its private data and temporary folders) emptied.
void emptyAutosaveFolders() {
    files::removeItem(autosave::folder());
    files::removeItem(autosave::spareFolder());
}

class DocumentControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        registerModelArchiveClasses();
        previousPresenter = setAlertPresenter(alerts);
        documents = makeController();
    }
    void TearDown() override {
        documents.reset();
        RunLoop::runFor(0.01);
        setAlertPresenter(previousPresenter);
    }
    std::unique_ptr<DocumentController> makeController() {
        DocumentController::Options options;
        options.startPreviewClock = false;
        auto controller = std::make_unique<DocumentController>(options);
        controller->terminate = [this] { ++terminations; };
        return controller;
    }
    // Renames the front document's entry screen through its window's editor, as one user action.
    void renameEntryScreen(const std::string& name) {
        ASSERT_TRUE(documents->frontWindowController());
        renameFrontScreen(*documents, name);
    }
    void runFor(double seconds) {
        RunLoop::runFor(seconds);
        QApplication::processEvents();
    }
    // Saves are written on threads of their own: their outcomes, once written, taken up.
    void written() { documents->waitForSaves(); }
    // Runs the main loop until `condition` holds (a save's outcome taken up, say).
    void until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            QApplication::processEvents();
            RunLoop::runFor(0.001);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(condition());
    }
    // The next write of `path` waits in its flush until `letGo` is set (a minute at most: then `gaveUp`).
    struct HeldWrite {
        std::promise<void> letGo;
        std::atomic<bool> gaveUp{false};
    };
    static std::shared_ptr<HeldWrite> holdNextWriteOf(const std::string& path) {
        auto held = std::make_shared<HeldWrite>();
        landDuringNextWriteOf(path, [held, released = held->letGo.get_future().share()] {
            if (released.wait_for(std::chrono::minutes(1)) != std::future_status::ready) held->gaveUp = true;
        });
        return held;
    }
    // Until the write armed with landDuringNextWriteOf has reached its flush.
    static void untilLanded() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!landed() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(landed()) << "the save did not reach its write";
    }
    // Opens a document of one screen, "Start", holding the layers, written as `name` in the temporary folder;
    // answers its window and the layers as opened.
    std::pair<std::shared_ptr<FMWindowController>, FMLayerList> openScreenOf(const std::string& name,
                                                                             const FMLayerList& layers) {
        auto prototype = std::make_shared<FMPrototype>();
        auto screen = std::make_shared<FMScreen>("Start", CGSize{375, 667});
        prototype->addScreen(screen);
        for (const auto& layer : layers) screen->addSublayer(layer);
        FMDocument fixture;
        fixture.setPrototype(prototype);
        const std::string path = files::appendingPathComponent(files::temporaryDirectory(), name);
        Error error;
        EXPECT_TRUE(fixture.writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
        std::string opened;
        EXPECT_TRUE(documents->openDocumentAtPath(path, &opened)) << opened;
        auto window = documents->frontWindowController();
        if (!window) return {};
        return {window, window->editor()->basePrototype()->entryScreen()->sublayers()};
    }
    // Opens a fixture document (one screen named "Start") in a window that has the keyboard.
    std::shared_ptr<FMWindowController> openActiveWindow(const std::string& name) {
        std::string error;
        EXPECT_TRUE(documents->openDocumentAtPath(writeFixture(name, "Start"), &error)) << error;
        auto window = documents->frontWindowController();
        if (window) QApplication::setActiveWindow(window->window());
        return window;
    }
    std::string writeFixture(const std::string& name, const std::string& screenName) {
        auto prototype = std::make_shared<FMPrototype>();
        prototype->addScreen(std::make_shared<FMScreen>(screenName, CGSize{375, 667}));
        FMDocument document;
        document.setPrototype(prototype);
        const std::string path = files::appendingPathComponent(files::temporaryDirectory(), name);
        Error error;
        EXPECT_TRUE(document.writeToURL(path, kFablemarkDocumentType, &error)) << error.message();
        return path;
    }

    ScopedVirtualClock clock{100};
    std::shared_ptr<RecordingPresenter> alerts = std::make_shared<RecordingPresenter>();
    std::shared_ptr<AlertPresenter> previousPresenter;
    std::unique_ptr<DocumentController> documents;
    int terminations = 0;
};

}  // namespace

TEST_F(DocumentControllerTest, AnUntitledDocumentAutosavesIntoTheDataFolderAndComesBackAtTheNextLaunch) {
    emptyAutosaveFolders();  // of what other tests of this program left there
    documents->newUntitledDocument();
    ASSERT_EQ(documents->documents().size(), 1u);
    FMDocument* document = documents->frontDocument();
    const std::string path = documents->autosavePathOf(document);
    EXPECT_EQ(files::deletingLastPathComponent(path),
              files::appendingPathComponent(files::dataHome(), "fablemark/Autosave"));
    struct stat folder {};
    ASSERT_EQ(::stat(autosave::folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    renameEntryScreen("Sketchpad");
    runFor(4.9);
    written();
    EXPECT_FALSE(files::fileExists(path)) << "not before 5 s after the change";
    runFor(0.2);
    written();
    ASSERT_TRUE(files::fileExists(path));
    EXPECT_EQ(screenNamesByPlistlib(path), "Sketchpad");

    // Quitting keeps it; the next launch opens it again, still untitled.
    documents->quit();
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(files::fileExists(path));
    documents = makeController();
    documents->reopenAutosavedDocuments();
    ASSERT_EQ(documents->documents().size(), 1u);
    FMDocument* reopened = documents->frontDocument();
    EXPECT_TRUE(reopened->fileURL().empty());
    EXPECT_EQ(documents->autosavePathOf(reopened), path);
    EXPECT_EQ(reopened->prototype()->entryScreen()->name(), std::optional<std::string>("Sketchpad"));

    // Saving it under a name removes its autosave file.
    const std::string named = files::appendingPathComponent(files::temporaryDirectory(), "Named.fmd");
    documents->savePanel = [named](FMDocument&) { return named; };
    EXPECT_TRUE(documents->saveDocument(*reopened));
    written();
    EXPECT_FALSE(files::fileExists(path));
    EXPECT_EQ(screenNamesByPlistlib(named), "Sketchpad");
    EXPECT_EQ(recentDocuments::list().front(), named);
}

TEST_F(DocumentControllerTest, ATitledDocumentSavesInPlaceAfterAChangeAndWhenItsWindowCloses) {
    const std::string path = writeFixture("Titled.fmd", "Start");
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    EXPECT_TRUE(documents->openDocumentAtPath(path, &error)) << "opening it again finds its window";
    EXPECT_EQ(documents->documents().size(), 1u);
    EXPECT_EQ(recentDocuments::list().front(), path);

    renameEntryScreen("After Five Seconds");
    runFor(5.1);
    written();
    EXPECT_EQ(screenNamesByPlistlib(path), "After Five Seconds");
    EXPECT_FALSE(documents->frontDocument()->isDocumentEdited());

    // The window closes once its save is written.
    renameEntryScreen("At Close");
    EXPECT_FALSE(documents->closeDocument(*documents->frontDocument()));
    written();
    EXPECT_EQ(screenNamesByPlistlib(path), "At Close");
    EXPECT_TRUE(documents->documents().empty());
    EXPECT_TRUE(alerts->shown.empty());

    EXPECT_FALSE(
        documents->openDocumentAtPath(files::appendingPathComponent(files::temporaryDirectory(), "None.fmd"), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(DocumentControllerTest, AFileIsOneDocumentWhicheverPathLeadsToIt) {
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string path = folder + "/Docs/Doc.fmd";
    ASSERT_TRUE(files::createDirectory(folder + "/Docs"));
    ASSERT_TRUE(files::moveItem(writeFixture("Doc.fmd", "Start"), path));
    ASSERT_EQ(::symlink("Docs", (folder + "/Link").c_str()), 0);
    ASSERT_EQ(::link(path.c_str(), (folder + "/Hard.fmd").c_str()), 0);
    ASSERT_TRUE(files::copyItem(path, folder + "/Copy.fmd"));

    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    for (const std::string& again :
         {folder + "/Link/Doc.fmd", folder + "/Hard.fmd", folder + "/Link/../Docs/Doc.fmd"}) {
        EXPECT_TRUE(documents->openDocumentAtPath(again, &error)) << error;
        EXPECT_EQ(documents->documents().size(), 1u) << again;
    }
    // Read ahead through the link, as when both paths are named at launch.
    documents->readAhead({folder + "/Link/Doc.fmd"});
    EXPECT_TRUE(documents->openDocumentAtPath(folder + "/Link/Doc.fmd", &error)) << error;
    EXPECT_EQ(documents->documents().size(), 1u);
    // A copy is a file of its own.
    ASSERT_TRUE(documents->openDocumentAtPath(folder + "/Copy.fmd", &error)) << error;
    EXPECT_EQ(documents->documents().size(), 2u);
    // Replaced by another program's save (a new file at the path), it is still the document open there.
    ASSERT_TRUE(files::writeFile(path, *files::readFile(folder + "/Copy.fmd"), true));
    EXPECT_TRUE(documents->openDocumentAtPath(folder + "/Link/Doc.fmd", &error)) << error;
    EXPECT_EQ(documents->documents().size(), 2u);
    EXPECT_EQ(URL::filePathOf(documents->frontDocument()->fileURL()), path) << "its window came forward";
    documents->closeAllWindows();
    files::removeItem(folder);
}

// Another program saves the file of an open document (an atomic save, or a write in place): the document's saves,
// autosaves included, do not write over it. The changes go to the autosave folder, the title says so, and the user
// is asked (once for the autosaves; again at each save asked for, and before the window closes).
TEST_F(DocumentControllerTest, AFileChangedByAnotherProgramIsNotOverwrittenAndTheUserChooses) {
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string path = folder + "/Doc.fmd";
    emptyAutosaveFolders();
    auto changedElsewhere = [&](const std::string& name, bool inPlace) {
        if (name.empty()) {
            ASSERT_TRUE(files::writeFile(path, std::string("no document"), !inPlace));
            return;
        }
        const std::string fixture = writeFixture("Elsewhere.fmd", name);
        ASSERT_TRUE(files::writeFile(path, *files::readFile(fixture), !inPlace));
        files::removeItem(fixture);
    };
    const std::string title = "Doc.fmd (Changed by Another Application)[*]";
    const std::string question = "The file has been changed by another application";
    // clang-format off
    const struct {
        const char* choice;
        int answer;
        bool inPlace;
        std::string other;   // what the other program saved (empty: no document)
        std::string onDisk;  // the file's entry screen once chosen
        std::string shown;   // the document's
        bool settled;
        std::vector<std::string> told;  // after the question
    } cases[] = {
        {"Save As...", AlertFirstButtonReturn, false, "Other", "Other", "Mine", true, {}},
        {"Revert", AlertSecondButtonReturn, true, "Other", "Other", "Other", true, {}},
        {"Save Anyway", AlertThirdButtonReturn, false, "Other", "Mine", "Mine", true, {}},
        {"Cancel", AlertThirdButtonReturn + 1, true, "Other", "Other", "Mine", false, {}},
        {"Revert to what is no document", AlertSecondButtonReturn, false, "", "", "Mine", false,
         {"The document “Doc” could not be read again."}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        ASSERT_TRUE(files::moveItem(writeFixture("Doc.fmd", "Start"), path));
        std::string error;
        ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
        FMDocument* document = documents->frontDocument();
        QWidget* window = documents->frontWindow();
        // Its own saves (each a new file at the path) are no change by another program.
        for (const char* name : {"First", "Second"}) {
            renameEntryScreen(name);
            EXPECT_TRUE(documents->autosaveDocument(*document));
            written();
            EXPECT_EQ(screenNamesIn(path), name);
        }
        EXPECT_TRUE(alerts->shown.empty());

        changedElsewhere(c.other, c.inPlace);
        const auto theirs = files::readFile(path);
        alerts->answer = AlertThirdButtonReturn + 1;  // Cancel: decide later
        renameEntryScreen("Mine");
        runFor(5.1);
        written();
        EXPECT_EQ(files::readFile(path), theirs) << "the autosave wrote over it";
        EXPECT_EQ(alerts->shown, std::vector<std::string>{question});
        EXPECT_EQ(window->windowTitle().toStdString(), title);
        auto kept = autosave::existingFiles();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(screenNamesByPlistlib(kept[0]), "Mine");
        EXPECT_EQ(autosave::originOf(kept[0]), path);
        // Later autosaves keep the changes there and ask nothing; a save the user asks for asks again.
        renameEntryScreen("Mine 2");
        EXPECT_TRUE(documents->autosaveDocument(*document));
        renameEntryScreen("Mine");
        EXPECT_TRUE(documents->autosaveDocument(*document));
        written();
        EXPECT_EQ(autosave::existingFiles(), kept);
        EXPECT_EQ(screenNamesIn(kept[0]), "Mine");
        EXPECT_EQ(alerts->shown.size(), 1u);

        alerts->answer = c.answer;
        const std::string named = folder + "/Named.fmd";
        documents->savePanel = [named](FMDocument&) { return named; };
        EXPECT_FALSE(documents->saveDocument(*document));
        runEndOfTurnCallbacks();
        written();
        auto told = c.told;
        told.insert(told.begin(), {question, question});
        EXPECT_EQ(alerts->shown, told);
        if (!c.onDisk.empty()) EXPECT_EQ(screenNamesIn(path), c.onDisk);
        EXPECT_EQ(document->prototype()->entryScreen()->name(), std::optional<std::string>(c.shown));
        EXPECT_EQ(autosave::existingFiles().empty(), c.settled);
        EXPECT_EQ(document->isDocumentEdited(), !c.settled);
        if (c.answer == AlertFirstButtonReturn) {
            EXPECT_EQ(screenNamesIn(named), "Mine");
            EXPECT_EQ(window->windowTitle().toStdString(), "Named.fmd[*]");
        } else {
            EXPECT_EQ(window->windowTitle().toStdString(), c.settled ? "Doc.fmd[*]" : title);
        }
        if (c.settled) {
            // The file is the document's again: the next change saves in place, asking nothing.
            renameEntryScreen("After");
            EXPECT_TRUE(documents->autosaveDocument(*document));
            written();
            EXPECT_EQ(screenNamesIn(URL::filePathOf(document->fileURL())), "After");
            EXPECT_EQ(alerts->shown, told);
        } else {
            // Closing the window asks once more: Cancel keeps it open, Revert lets it go without the changes.
            alerts->answer = AlertThirdButtonReturn + 1;
            EXPECT_FALSE(documents->closeDocument(*document));
            EXPECT_EQ(alerts->shown.size(), told.size() + 1);
            alerts->answer = AlertSecondButtonReturn;
            EXPECT_TRUE(documents->closeDocument(*document));
            written();
            EXPECT_TRUE(autosave::existingFiles().empty());
            EXPECT_EQ(files::readFile(path), theirs);
        }
        documents->closeAllWindows();
        alerts->shown.clear();
        files::removeItem(path);
        files::removeItem(named);
    }
    files::removeItem(folder);
}

// Two programs with one file open: the second one's save is what the first must not write over, also when it
// ends at a termination signal (no question then: the changes stay in the autosave folder, reopened by the next
// launch).
TEST_F(DocumentControllerTest, TwoProgramsOnOneFileKeepBothSavesAtTheEnd) {
    emptyAutosaveFolders();
    const std::string path = writeFixture("Shared.fmd", "Start");
    auto other = makeController();
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    ASSERT_TRUE(other->openDocumentAtPath(path, &error)) << error;
    renameFrontScreen(*other, "Theirs");
    ASSERT_TRUE(other->saveDocument(*other->frontDocument()));
    other->waitForSaves();
    renameFrontScreen(*documents, "Mine");
    documents->saveAllDocumentsWithoutAsking();
    EXPECT_EQ(screenNamesIn(path), "Theirs");
    const auto kept = autosave::existingFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(screenNamesIn(kept[0]), "Mine");
    EXPECT_EQ(autosave::originOf(kept[0]), path);
    EXPECT_TRUE(alerts->shown.empty());
    other.reset();
    documents = makeController();
    emptyAutosaveFolders();
    files::removeItem(path);
}

// Another program's save that lands while the document's own save is written, after the look before it: the file
// keeps theirs, and what was written is the copy kept aside (not written a second time), the user asked.
TEST_F(DocumentControllerTest, AnotherProgramsSaveLandingDuringASaveIsKeptAndWhatWasWrittenIsTheCopyAside) {
    emptyAutosaveFolders();
    const std::string path = writeFixture("Raced.fmd", "Start"), theirs = writeFixture("Theirs.fmd", "Theirs");
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    renameEntryScreen("Mine");
    landDuringNextWriteOf(path, [&] { ASSERT_TRUE(files::writeFile(path, *files::readFile(theirs), true)); });
    alerts->answer = AlertThirdButtonReturn + 1;  // Cancel: decide later
    EXPECT_TRUE(documents->autosaveDocument(*documents->frontDocument()));
    written();
    EXPECT_TRUE(landed());
    EXPECT_EQ(screenNamesIn(path), "Theirs");
    EXPECT_EQ(alerts->shown, std::vector<std::string>{"The file has been changed by another application"});
    EXPECT_EQ(documents->frontWindow()->windowTitle().toStdString(), "Raced.fmd (Changed by Another Application)[*]");
    const auto kept = autosave::existingFiles();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(screenNamesIn(kept[0]), "Mine");
    EXPECT_EQ(autosave::originOf(kept[0]), path);
    struct stat copy {
    }, folder{}, autosaves{};
    ASSERT_EQ(::stat(kept[0].c_str(), &copy), 0);
    ASSERT_EQ(::stat(files::temporaryDirectory().c_str(), &folder), 0);
    ASSERT_EQ(::stat(autosave::folder().c_str(), &autosaves), 0);
    if (folder.st_dev == autosaves.st_dev) EXPECT_EQ(copy.st_ino, temporaryWhenLanded());

    // Told to, the save writes over theirs, and the copy aside goes.
    alerts->answer = AlertThirdButtonReturn;  // Save Anyway
    EXPECT_FALSE(documents->saveDocument(*documents->frontDocument())) << "asked first";
    written();
    EXPECT_EQ(screenNamesIn(path), "Mine");
    EXPECT_TRUE(autosave::existingFiles().empty());
    EXPECT_EQ(documents->frontWindow()->windowTitle().toStdString(), "Raced.fmd[*]");
    documents->closeAllWindows();
    emptyAutosaveFolders();
    files::removeItem(path);
    files::removeItem(theirs);
}

// A document opened through a symbolic link saves through it, to the file it names. Another program that puts a link
// to another document in the place of the file (or a file in the place of the link the document was opened through)
// is told as a replacement, and Save Anyway puts the changes in place of what is at the path, never in the file a
// link names.
TEST_F(DocumentControllerTest, ALinkIsFollowedOnlyWhereTheDocumentWasOpenedThroughOne) {
    emptyAutosaveFolders();
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string doc = folder + "/Doc.fmd", other = folder + "/Other.fmd", real = folder + "/Real.fmd",
                      link = folder + "/Link.fmd";
    const struct {
        const char* name;
        std::string opened;     // the path the document was read from
        std::string untouched;  // a file that must keep its screen
        std::function<void()> replace;
        std::string told;  // the sheet's detail, in part (empty: no sheet)
    } cases[] = {
        {"a link left as it was", link, "", [] {}, ""},
        {"a file replaced by a link", doc, other,
         [&] {
             ASSERT_TRUE(files::removeItem(doc));
             ASSERT_EQ(::symlink("Other.fmd", doc.c_str()), 0);
         },
         "was replaced by a link to “Other.fmd”"},
        {"a link replaced by a file", link, real,
         [&] {
             ASSERT_TRUE(files::removeItem(link));
             ASSERT_TRUE(files::moveItem(writeFixture("Theirs.fmd", "Theirs"), link));
         },
         "was a link and was replaced by a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {doc, other, real, link}) files::removeItem(path);
        ASSERT_TRUE(files::moveItem(writeFixture("Doc.fmd", "Start"), doc));
        ASSERT_TRUE(files::moveItem(writeFixture("Other.fmd", "Untouched"), other));
        ASSERT_TRUE(files::moveItem(writeFixture("Real.fmd", "Untouched"), real));
        ASSERT_EQ(::symlink("Real.fmd", link.c_str()), 0);
        std::string error;
        ASSERT_TRUE(documents->openDocumentAtPath(c.opened, &error)) << error;
        c.replace();
        renameEntryScreen("Mine");
        alerts->answer = AlertThirdButtonReturn;  // Save Anyway
        alerts->shown.clear();
        alerts->details.clear();
        alerts->titles.clear();
        const bool saved = documents->saveDocument(*documents->frontDocument());
        written();
        struct stat st {};
        ASSERT_EQ(::lstat(c.opened.c_str(), &st), 0);
        if (c.told.empty()) {
            EXPECT_TRUE(saved);
            EXPECT_TRUE(alerts->shown.empty());
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
            EXPECT_EQ(screenNamesIn(real), "Mine");
        } else {
            EXPECT_FALSE(saved);
            ASSERT_EQ(alerts->shown, std::vector<std::string>{"The file has been replaced by another application"});
            EXPECT_NE(alerts->details[0].find(c.told), std::string::npos) << alerts->details[0];
            EXPECT_EQ(alerts->titles.at(0),
                      files::lastPathComponent(c.opened) + " (Replaced by Another Application)[*]")
                << "the title says what the sheet says";
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the path itself was replaced";
            EXPECT_EQ(screenNamesIn(c.opened), "Mine");
            EXPECT_EQ(screenNamesIn(c.untouched), "Untouched");
            EXPECT_EQ(documents->frontWindow()->windowTitle().toStdString(),
                      files::lastPathComponent(c.opened) + "[*]");
        }
        EXPECT_TRUE(autosave::existingFiles().empty());
        documents->closeAllWindows();
    }
    files::removeItem(folder);
}

// Two programs of the same user (two displays) reopened one untitled document's autosave file: what one of them
// autosaves there, before the other's autosave or while it is written, stays, and the other goes on in a file of
// its own. Nothing is asked: neither file has a name the user chose.
TEST_F(DocumentControllerTest, AnAutosaveFileTwoProgramsReopenedKeepsBothAndEachGoesOnInAFileOfItsOwn) {
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "their autosave lands while ours is written" : "their autosave comes first");
        emptyAutosaveFolders();
        documents->newUntitledDocument();
        renameEntryScreen("Start");
        ASSERT_TRUE(documents->autosaveDocument(*documents->frontDocument()));
        written();
        documents->closeAllWindows();
        documents = makeController();
        auto other = makeController();
        documents->reopenAutosavedDocuments();
        other->reopenAutosavedDocuments();
        FMDocument* mine = documents->frontDocument();
        ASSERT_TRUE(mine && other->frontDocument());
        const std::string shared = documents->autosavePathOf(mine);
        ASSERT_EQ(other->autosavePathOf(other->frontDocument()), shared);

        renameFrontScreen(*other, "Theirs");
        auto theirAutosave = [&] {
            ASSERT_TRUE(other->autosaveDocument(*other->frontDocument()));
            other->waitForSaves();
        };
        // During: ours waits in its flush until theirs is written.
        const auto ours = during ? holdNextWriteOf(shared) : nullptr;
        if (!during) theirAutosave();
        renameEntryScreen("Mine");
        EXPECT_TRUE(documents->autosaveDocument(*mine));
        if (during) {
            untilLanded();
            theirAutosave();
            ours->letGo.set_value();
        }
        written();
        EXPECT_EQ(screenNamesIn(shared), "Theirs");
        const std::string own = documents->autosavePathOf(mine);
        EXPECT_NE(own, shared);
        EXPECT_EQ(screenNamesIn(own), "Mine");
        EXPECT_EQ(autosave::existingFiles().size(), 2u);
        // Each goes on in its own file.
        renameEntryScreen("Mine 2");
        EXPECT_TRUE(documents->autosaveDocument(*mine));
        renameFrontScreen(*other, "Theirs 2");
        EXPECT_TRUE(other->autosaveDocument(*other->frontDocument()));
        written();
        other->waitForSaves();
        EXPECT_EQ(screenNamesIn(own), "Mine 2");
        EXPECT_EQ(screenNamesIn(shared), "Theirs 2");
        EXPECT_TRUE(alerts->shown.empty());
        other->closeAllWindows();
        documents->closeAllWindows();
    }
    emptyAutosaveFolders();
}

// A save that cannot have the memory it needs (the program under an address space a little larger than it holds, as
// `ulimit -v` or a service's LimitAS= leave it) fails as a save to a full disk does: the program goes on, the file
// stays as it was, whole, the document keeps its edit and stays marked, the alert says why, and a quit asks whether
// to go on without it. Once there is memory again, the next save writes the edit. Either the file's bytes cannot be
// had (48 MB more than the program holds, for a document of 64 MB), or not even a thread for the save (4 MB more),
// the alert saying which.
// Before, the exception ended the program (std::terminate) with every unsaved change.
TEST_F(DocumentControllerTest, ASaveWithoutTheMemoryItNeedsFailsAsOnAFullDisk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto picture = FMImage::imageWithData(fm::testing::paddedPNG(size_t(64) << 20));
    ASSERT_TRUE(picture);
    const auto window = openScreenOf("Memory.fmd", {FMLayer::layerWithImage(picture)}).first;
    ASSERT_TRUE(window);
    FMDocument& document = *window->document();
    const std::string path = URL::filePathOf(document.fileURL());
    const std::string folder = files::deletingLastPathComponent(path);
    const auto before = files::fileStamp(path);
    ASSERT_TRUE(before);
    ASSERT_GT(before->size, uint64_t(64) << 20);
    const auto check = [](bool holds, const char* what) {
        if (holds) return;
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    const auto saveWithMoreThanItHolds = [&](uint64_t headroom) {
        renameEntryScreen("Edited");
        // The window drawn first (Qt draws with threads of a pool it makes as it first needs them: one it cannot
        // make under the limit, it waits for without end).
        runFor(0.1);
        check(limitAddressSpaceTo(headroom), "the address space could not be limited");
        runFor(5.1);  // the automatic save
        written();
        check(alerts->shown == std::vector<std::string>{"The document “Memory” could not be saved."},
              "the failure was not told once");
        // (Memory for the file's bytes, or a thread's stack, whichever could not be had first.)
        const std::string& detail = alerts->details.front();
        check(detail.find("There was not enough memory to write it.") != std::string::npos ||
                  detail.find("Fablemark could not start a thread to write it: the system is short of memory or of "
                              "threads.") != std::string::npos,
              "the alert does not say that memory was short");
        check(files::fileStamp(path) == before, "the file was replaced");
        check(document.isDocumentEdited() && window->window()->isWindowModified(), "the edit is not marked");
        for (const auto& name : files::contentsOfDirectory(folder).value_or(std::vector<std::string>()))
            check(name.find("Memory.fmd.fablemark-") == std::string::npos, "a temporary was left");
        documents->quit();  // answered Cancel
        written();
        check(alerts->shown.back() == "Some documents could not be saved." && terminations == 0 &&
                  documents->documents().size() == 1,
              "the quit did not ask, or did not stay");
        check(unlimitAddressSpace(), "the address space could not be unlimited");
        documents->saveDocument(document);
        written();
        check(screenNamesIn(path) == "Edited" && !document.isDocumentEdited(), "the edit was not saved after all");
        std::_Exit(0);
    };
    for (const uint64_t headroom : {uint64_t(48) << 20, uint64_t(4) << 20}) {
        SCOPED_TRACE(headroom);
        EXPECT_EXIT(saveWithMoreThanItHolds(headroom), ::testing::ExitedWithCode(0), "");
    }
    documents->closeAllWindows();
    files::removeItem(path);
}

TEST_F(DocumentControllerTest, AFolderThatCannotBeWrittenKeepsTheOldFileAndAlertsOnce) {
    documents->newUntitledDocument();
    FMDocument* document = documents->frontDocument();
    const std::string path = documents->autosavePathOf(document);
    renameEntryScreen("Kept");
    ASSERT_TRUE(documents->autosaveDocument(*document));
    written();
    const auto before = files::readFile(path);
    ASSERT_TRUE(before);

    const std::string folder = autosave::folder();
    ::chmod(folder.c_str(), 0555);
    if (geteuid() == 0) setfsuid(65534);  // even root cannot write there now
    // (The saves' threads are started with the main thread's file-system user.)
    renameEntryScreen("Lost 1");
    runFor(5.1);
    written();
    EXPECT_EQ(alerts->shown.size(), 1u) << "told once written";
    renameEntryScreen("Lost 2");
    runFor(5.1);
    written();
    // Quitting waits for its saves, asks once one failed, and the user stays.
    documents->quit();
    written();
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(documents->documents().size(), 1u);
    if (geteuid() == 0) setfsuid(0);
    ::chmod(folder.c_str(), 0700);

    EXPECT_EQ(alerts->shown.size(), 2u);
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.front(), "The document “Untitled” could not be saved.") << "one alert for the autosaves";
    EXPECT_EQ(alerts->shown.back(), "Some documents could not be saved.");
    EXPECT_EQ(files::readFile(path), before) << "the old file is kept";

    // Once the folder can be written again, the next autosave succeeds and a later failure is told again.
    renameEntryScreen("Written");
    runFor(5.1);
    written();
    EXPECT_EQ(screenNamesByPlistlib(path), "Written");
}

TEST_F(DocumentControllerTest, ClosingAChangedUntitledDocumentAsksAndDontSaveRemovesItsAutosave) {
    documents->newUntitledDocument();
    FMDocument* document = documents->frontDocument();
    const std::string path = documents->autosavePathOf(document);
    renameEntryScreen("Draft");
    documents->autosaveDocument(*document);
    written();
    ASSERT_TRUE(files::fileExists(path));

    alerts->answer = AlertSecondButtonReturn;  // Cancel
    EXPECT_FALSE(documents->closeDocument(*document));
    EXPECT_EQ(documents->documents().size(), 1u);
    alerts->answer = AlertThirdButtonReturn;  // Don't Save
    EXPECT_TRUE(documents->closeDocument(*document));
    EXPECT_TRUE(documents->documents().empty());
    EXPECT_FALSE(files::fileExists(path));
    EXPECT_EQ(alerts->shown.size(), 2u);
}

// A command on many layers may keep the main thread busy for seconds, longer than a termination signal waits for
// it to answer: the changes made before it are saved first, so that such a signal loses at most the command.
TEST_F(DocumentControllerTest, ACommandOnManyLayersSavesTheChangesMadeBeforeIt) {
    const size_t many = FMWindowController::kManyLayers;
    FMLayerList layers;
    for (size_t i = 0; i < many; ++i) layers.push_back(makeLayer("L" + std::to_string(i), {20, 20}, {10, 10}));
    const auto [window, openedLayers] = openScreenOf("Many.fmd", layers);
    ASSERT_TRUE(window);
    const std::string path = URL::filePathOf(documents->frontDocument()->fileURL());
    auto editor = window->editor();
    ASSERT_EQ(openedLayers.size(), many);
    WindowActions::setClipboardHandler(WindowActions::layerClipboardHandler());

    const struct {
        const char* action;
        size_t layers;  // selected, or copied for the paste
        bool savesFirst;
    } cases[] = {
        {"paste:", 1, false},       {"paste:", many, true}, {"duplicate:", 2, false},
        {"duplicate:", many, true}, {"group:", many, true},
    };
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.layers));
        const FMLayerList chosen(openedLayers.begin(), openedLayers.begin() + long(c.layers));
        if (std::string(c.action) == "paste:") ASSERT_TRUE(copyRaw(*editor, chosen));
        editor->setSelection(chosen);
        runEndOfTurnCallbacks();
        const std::string name = "Before " + std::to_string(++step);
        renameEntryScreen(name);  // not yet autosaved: the clock stands
        ASSERT_NE(screenNamesByPlistlib(path), name);
        if (std::string(c.action) == "group:")
            window->perform(c.action);
        else
            WindowActions::clipboardHandler().perform(c.action, *window);
        runEndOfTurnCallbacks();
        written();
        EXPECT_EQ(screenNamesByPlistlib(path) == name, c.savesFirst);
    }
    WindowActions::setClipboardHandler({});
}

// The same for a command on few layers that carry large pictures (judged by the pixels they claim, 4 bytes each),
// and for a paste whose clipboard holds many bytes (judged before anything of them is read).
TEST_F(DocumentControllerTest, ACommandCarryingLargePicturesSavesTheChangesMadeBeforeIt) {
    const int side = int(std::ceil(std::sqrt(double(FMWindowController::kManyPictureBytes) / 4)));
    FMLayerList pictures;
    for (int pixels : {side, 100})
        pictures.push_back(
            FMLayer::layerWithImage(FMImage::imageWithCGImage(makeImage(Bitmap::make(pixels, pixels)), 1)));
    const auto [window, layers] = openScreenOf("Pictures.fmd", pictures);
    ASSERT_TRUE(window);
    const std::string path = URL::filePathOf(documents->frontDocument()->fileURL());
    auto editor = window->editor();
    ASSERT_EQ(layers.size(), 2u);
    const FMLayerPtr large = layers[0], small = layers[1];
    WindowActions::setClipboardHandler(WindowActions::layerClipboardHandler());

    const auto junk = [](uint64_t bytes) {
        auto* data = new QMimeData;
        data->setData(FMLayerPBoardType, QByteArray(qsizetype(bytes), 'x'));
        return data;
    };
    // A file of a few bytes whose PNG header claims side x side pixels (its data holds none).
    const std::string folder = files::createUniqueTemporaryDirectory();
    const auto claiming = [&](uint32_t side) {
        std::string bytes = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0dIHDR", 8);
        for (int i = 0; i < 2; ++i)
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(side >> shift));
        bytes += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
        const std::string path = folder + "/claims " + std::to_string(side) + ".png";
        EXPECT_TRUE(files::writeFile(path, bytes, false));
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
        return data;
    };
    // clang-format off
    const struct {
        const char* what;
        const char* action;
        std::function<void()> prepare;
        bool savesFirst;
    } cases[] = {
        {"a small picture", "duplicate:", [&] { editor->setSelection({small}); }, false},
        {"a large picture", "duplicate:", [&] { editor->setSelection({large}); }, true},
        {"a large picture pasted", "paste:", [&] { ASSERT_TRUE(copyRaw(*editor, {large})); }, true},
        {"a few bytes pasted", "paste:", [&] { QApplication::clipboard()->setMimeData(junk(1024)); }, false},
        {"many bytes pasted", "paste:", [&] { QApplication::clipboard()->setMimeData(junk(FMWindowController::kManyPastedBytes)); }, true},
        // Judged by what the pictures' headers claim, before anything of them is decoded.
        {"a file claiming a large picture pasted", "paste:", [&] { QApplication::clipboard()->setMimeData(claiming(5000)); }, true},
        {"a file claiming a small picture pasted", "paste:", [&] { QApplication::clipboard()->setMimeData(claiming(100)); }, false},
        {"a file claiming a picture too large for a document pasted", "paste:", [&] { QApplication::clipboard()->setMimeData(claiming(12000)); }, true},
    };
    // clang-format on
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        runEndOfTurnCallbacks();
        const std::string name = "Before " + std::to_string(++step);
        renameEntryScreen(name);  // not yet autosaved: the clock stands
        ASSERT_NE(screenNamesIn(path), name);
        alerts->shown.clear();
        WindowActions::clipboardHandler().perform(c.action, *window);
        runEndOfTurnCallbacks();
        written();
        EXPECT_EQ(screenNamesIn(path) == name, c.savesFirst);
        // The picture too large is refused with one alert; the others come in (their headers tell their sizes).
        const bool refused = std::string(c.what).find("too large") != std::string::npos;
        EXPECT_EQ(alerts->shown,
                  refused ? std::vector<std::string>{"The Picture Is Too Large"} : std::vector<std::string>{});
    }
    WindowActions::setClipboardHandler({});
    QApplication::clipboard()->clear();
    files::removeItem(folder);
}

// At the end without the user, a titled document whose place refuses the save (a read-only file) is kept in the
// autosave folder, or, when that refuses it too, in the spare folder; the next launch reopens it untitled, its
// window naming the document and the place it came from.
TEST_F(DocumentControllerTest, WhatItsPlaceRefusesAtTheEndReopensNamingTheDocumentItCameFrom) {
    emptyAutosaveFolders();  // of what earlier tests of this program left there
    for (const bool autosaveFolderRefuses : {false, true}) {
        SCOPED_TRACE(autosaveFolderRefuses);
        const std::string folder = files::createUniqueTemporaryDirectory();
        const std::string path = folder + "/Titled.fmd";
        ASSERT_TRUE(files::moveItem(writeFixture("Titled.fmd", "Start"), path));
        std::string error;
        ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        const auto before = files::readFile(path);
        // A file where the autosave folder would be: no folder can be made there.
        if (autosaveFolderRefuses) {
            files::removeItem(autosave::folder());
            ASSERT_TRUE(files::writeFile(autosave::folder(), std::string("x"), false));
        }
        renameEntryScreen("Kept");

        documents->saveAllDocumentsWithoutAsking();
        EXPECT_EQ(files::readFile(path), before);
        const auto kept = autosave::existingFiles();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(files::deletingLastPathComponent(kept[0]),
                  autosaveFolderRefuses ? autosave::spareFolder() : autosave::folder());
        EXPECT_EQ(screenNamesByPlistlib(kept[0]), "Kept");
        EXPECT_EQ(autosave::originOf(kept[0]), path);

        documents = makeController();
        alerts->shown.clear();
        documents->reopenAutosavedDocuments();
        ASSERT_EQ(documents->documents().size(), 1u);
        FMDocument* reopened = documents->frontDocument();
        EXPECT_TRUE(reopened->fileURL().empty());
        EXPECT_EQ(documents->frontWindow()->windowTitle().toStdString(),
                  "Titled.fmd (Recovered from " + folder + ")[*]");
        EXPECT_EQ(alerts->shown, std::vector<std::string>{"This document holds the latest changes of “Titled”."});

        // Saved under a name, it leaves the autosave folder, and so does the note of its origin.
        const std::string named = folder + "/Named.fmd";
        documents->savePanel = [named](FMDocument&) { return named; };
        EXPECT_TRUE(documents->saveDocument(*reopened));
        written();
        EXPECT_FALSE(files::fileExists(kept[0]));
        EXPECT_FALSE(files::fileExists(kept[0] + ".origin"));
        EXPECT_EQ(documents->frontWindow()->windowTitle().toStdString(), "Named.fmd[*]");

        documents = makeController();
        if (autosaveFolderRefuses) files::removeItem(autosave::folder());
        ::chmod(path.c_str(), 0644);
        files::removeItem(folder);
    }
}

// The spare folder sits in a folder every user writes to ($TMPDIR, else /var/tmp): its parent is used only when it
// is a folder of this user's alone, neither another user's nor a link.
TEST(AutosaveSpareFolder, IsUsedOnlyWhenItIsThisUsersAlone) {
    emptyAutosaveFolders();
    const std::string base = files::createUniqueTemporaryDirectory();
    const std::string previous = std::getenv("TMPDIR");
    ::setenv("TMPDIR", base.c_str(), 1);
    const std::string parent = base + "/fablemark-" + std::to_string(::geteuid());

    const std::string path = autosave::newPath(autosave::Place::Spare);
    EXPECT_EQ(files::deletingLastPathComponent(path), parent + "/Autosave");
    struct stat made {};
    ASSERT_EQ(::stat(parent.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0700u);
    ASSERT_TRUE(files::writeFile(path, std::string("kept"), false));
    EXPECT_EQ(autosave::existingFiles(), std::vector<std::string>{path});

    if (::geteuid() == 0) {  // only root can give a folder away
        ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
        EXPECT_EQ(autosave::newPath(autosave::Place::Spare), "");
        EXPECT_TRUE(autosave::existingFiles().empty());
        ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
    }

    const std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(::rename(parent.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), parent.c_str()), 0);  // a link to a folder
    EXPECT_EQ(autosave::newPath(autosave::Place::Spare), "");
    EXPECT_TRUE(autosave::existingFiles().empty());

    ::setenv("TMPDIR", previous.c_str(), 1);
    files::removeItem(base);
}

TEST(RecentDocuments, NewestFirstWithoutRepeatsAndAtMostTen) {
    recentDocuments::clear();
    for (int i = 0; i < 12; ++i) recentDocuments::note("/docs/" + std::to_string(i) + ".fmd");
    recentDocuments::note("/docs/5.fmd");
    const auto list = recentDocuments::list();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0], "/docs/5.fmd");
    EXPECT_EQ(list[1], "/docs/11.fmd");
    EXPECT_EQ(std::count(list.begin(), list.end(), "/docs/5.fmd"), 1);
    // Noting the latest document again leaves the stored file as it is.
    const std::string stored = UserDefaults::standardUserDefaults().filePath();
    struct stat before {};
    ASSERT_EQ(::stat(stored.c_str(), &before), 0);
    recentDocuments::note("/docs/5.fmd");
    struct stat after {};
    ASSERT_EQ(::stat(stored.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(recentDocuments::list(), list);
    recentDocuments::clear();
    EXPECT_TRUE(recentDocuments::list().empty());
}

TEST_F(DocumentControllerTest, AShortcutRunsOnceItsItemIsValidatedAndEditCommandsReachAFocusedFieldFirst) {
    auto window = openActiveWindow("Menu.fmd");
    ASSERT_TRUE(window);
    ResponderWindow* qwindow = window->window();
    auto editor = window->editor();
    auto screen = editor->basePrototype()->entryScreen();
    auto a = std::make_shared<FMLayer>(), b = std::make_shared<FMLayer>();
    a->setName(std::string("A"));
    b->setName(std::string("B"));
    editor->addLayers({a, b}, screen, 0);
    runEndOfTurnCallbacks();

    QAction* group = nullptr;
    QAction* undo = nullptr;
    for (QAction* item : qwindow->menuBar()->findChildren<QAction*>()) {
        const QString action = item->property(kActionProperty).toString();
        if (action == "group:") group = item;
        if (action == "undo:") undo = item;
    }
    ASSERT_TRUE(group && undo);
    editor->setSelection({});
    for (QAction* item : {group, undo}) item->setEnabled(false);  // as the menu last showed them

    // Ctrl+G with two layers selected: validated before the shortcut is matched, so it groups them.
    editor->setSelection({a, b});
    window->canvasView()->setFocus();
    QTest::keyClick(qwindow, Qt::Key_G, Qt::ControlModifier);
    // The Ctrl key goes up too, or the application would go on seeing it held.
    QTest::keyRelease(qwindow, Qt::Key_Control);
    runEndOfTurnCallbacks();
    MainMenu::validateAll(qwindow->menuBar(), *window, *documents);
    ASSERT_EQ(a->superPicture(), b->superPicture());
    EXPECT_NE(a->superPicture(), screen) << "grouped";
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_EQ(undo->text(), "Undo Group");

    // Ctrl+D duplicates the selection; the copy becomes the selection.
    WindowActions::setClipboardHandler(WindowActions::layerClipboardHandler());
    editor->setSelection({a});
    const auto parent = a->superPicture();
    const size_t before = parent->countOfSublayers();
    QTest::keyClick(qwindow, Qt::Key_D, Qt::ControlModifier);
    QTest::keyRelease(qwindow, Qt::Key_Control);
    runEndOfTurnCallbacks();
    EXPECT_EQ(parent->countOfSublayers(), before + 1);
    ASSERT_EQ(editor->selection().size(), 1u);
    EXPECT_NE(editor->selection()[0], a);
    EXPECT_EQ(editor->selection()[0]->name(), std::optional<std::string>("A 2"));
    WindowActions::setClipboardHandler({});

    // With a text field focused, Select All, Undo and Paste go to the field.
    auto* field = new QLineEdit(window->canvasContainer());
    field->setText("hello");
    field->show();
    QApplication::setActiveWindow(qwindow);  // offscreen, every window shown becomes the active one
    field->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), field);
    const auto selection = editor->selection();
    for (QAction* item : qwindow->menuBar()->findChildren<QAction*>())
        if (item->property(kActionProperty).toString() == "selectAll:") item->trigger();
    EXPECT_EQ(field->selectedText(), "hello");
    EXPECT_EQ(editor->selection(), selection);
    field->insert("bye");
    MainMenu::validateAll(qwindow->menuBar(), *window, *documents);
    EXPECT_EQ(undo->text(), "Undo") << "not the document's stale \"Undo Group\"";
    undo->trigger();
    EXPECT_EQ(field->text(), "hello") << "the field's own undo";
    EXPECT_NE(a->superPicture(), screen) << "the document's undo is untouched";
    QGuiApplication::clipboard()->setText(" pasted");  // the program's own: pasted at once
    field->end(false);
    const size_t layers = screen->countOfSublayers();
    for (QAction* item : qwindow->menuBar()->findChildren<QAction*>())
        if (item->property(kActionProperty).toString() == "paste:") item->trigger();
    EXPECT_EQ(field->text(), "hello pasted");
    EXPECT_EQ(screen->countOfSublayers(), layers) << "nothing pasted onto the canvas";
    QGuiApplication::clipboard()->clear();
    delete field;
}

// A number typed into an inspector field and taken with Return leaves nothing of the user's in the field: Ctrl+Z and
// Ctrl+Shift+Z pressed there undo and redo the document's edit, as the Edit menu (which names the step) does.
// Typing not yet taken is the field's own to undo.
TEST_F(DocumentControllerTest, RightAfterReturnTakesANumberCtrlZAndCtrlShiftZUndoAndRedoTheDocument) {
    auto window = openActiveWindow("Field.fmd");
    ASSERT_TRUE(window);
    ResponderWindow* qwindow = window->window();
    auto editor = window->editor();
    auto box = makeLayer("Box", {50, 50}, {40, 30});
    editor->addLayers({box}, editor->basePrototype()->entryScreen(), 0);
    runEndOfTurnCallbacks();
    editor->setSelection({box});
    runEndOfTurnCallbacks();
    QAction* undo = nullptr;
    for (QAction* item : qwindow->menuBar()->findChildren<QAction*>())
        if (item->property(kActionProperty).toString() == "undo:") undo = item;
    ASSERT_TRUE(undo);

    IncrementingTextField* width = window->propertyView()->widthField->textField();
    width->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), width);
    auto key = [&](int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(width, Qt::Key(code), modifiers);
        if (modifiers & Qt::ControlModifier) QTest::keyRelease(width, Qt::Key_Control);
        runEndOfTurnCallbacks();
    };
    width->selectAll();
    QTest::keyClicks(width, "abc");  // letters read as 0
    key(Qt::Key_Return);
    ASSERT_EQ(box->size().width, 0);
    ASSERT_EQ(QApplication::focusWidget(), width) << "Return leaves the keyboard in the field";
    MainMenu::validateAll(qwindow->menuBar(), *window, *documents);
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_NE(undo->text(), "Undo") << "the menu names the document's step";

    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(box->size().width, 40) << "Ctrl+Z in the field undoes the document's edit";
    EXPECT_EQ(width->text(), "40");
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(box->size().width, 0) << "Ctrl+Shift+Z redoes it";

    // Typed but not taken: the field's own undo.
    width->selectAll();
    QTest::keyClicks(width, "7");
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(box->size().width, 0) << "the document is untouched";
    EXPECT_NE(width->text(), "7");
}

// The menu's shortcuts work in every window that belongs to a document window (its detached preview, a popover
// shown from it) and act on that window's document even while another document is in front; a modal sheet keeps
// its keys, and a field holding typing of its own keeps Ctrl+Z.
TEST_F(DocumentControllerTest, MenuShortcutsWorkInEveryWindowOfADocumentAndActOnItsDocument) {
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(writeFixture("A.fmd", "Start"), &error)) << error;
    auto a = documents->frontWindowController();
    renameEntryScreen("Renamed");
    ASSERT_TRUE(documents->openDocumentAtPath(writeFixture("B.fmd", "Other"), &error)) << error;
    auto b = documents->frontWindowController();
    ASSERT_NE(a, b);
    renameEntryScreen("Changed");
    auto nameOf = [](const std::shared_ptr<FMWindowController>& w) {
        return w->editor()->basePrototype()->entryScreen()->name().value_or("");
    };
    auto press = [&](QWidget* target, int code, Qt::KeyboardModifiers modifiers) {
        QApplication::setActiveWindow(target->window());
        target->setFocus();
        QApplication::processEvents();
        QTest::keyClick(target, Qt::Key(code), modifiers);
        QTest::keyRelease(target, Qt::Key_Control);
        runEndOfTurnCallbacks();
    };

    // A's detached preview.
    a->playbackContainer()->detach(false);
    QWidget* preview = a->playbackContainer()->detachedWindow();
    ASSERT_TRUE(preview && preview->isVisible());
    ASSERT_EQ(documents->frontDocument(), b->document().get());
    press(a->playbackView(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(nameOf(a), "Start") << "Ctrl+Z in A's preview undoes A's step";
    EXPECT_EQ(nameOf(b), "Changed");
    press(a->playbackView(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(nameOf(a), "Renamed");

    // A popover shown from A's canvas: an untouched field leaves Ctrl+Z to the document, typing keeps it.
    Popover popover;
    auto* field = new QLineEdit();
    field->setText("note");
    popover.setContentWidget(field);
    popover.showRelativeToRect(QRect(10, 10, 20, 20), a->canvasView(), RectEdge::MaxY);
    press(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(nameOf(a), "Start");
    QTest::keyClicks(field, "s");
    press(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(nameOf(a), "Start") << "the field's own typing is undone first";
    EXPECT_EQ(field->text(), "note");
    popover.close();

    // A sheet on A (modal) keeps its keys.
    QDialog sheet(a->window());
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    press(&sheet, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(nameOf(a), "Start");
    sheet.hide();

    // Quit from the preview (once both documents are written).
    press(a->playbackView(), Qt::Key_Q, Qt::ControlModifier);
    runFor(0.01);
    written();
    EXPECT_EQ(terminations, 1);
}

// Every command of the window reaches the user through the main menu (the toolbar's pop-ups, insertClicked: and
// exportClicked:, are menus themselves; the Insert and Export menus hold their items).
TEST_F(DocumentControllerTest, TheMainMenuReachesEveryWindowCommand) {
    const std::string path = writeFixture("Commands.fmd", "Start");
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    std::set<std::string> inMenu;
    for (QAction* item : documents->frontWindowController()->window()->menuBar()->findChildren<QAction*>())
        inMenu.insert(item->property(kActionProperty).toString().toStdString());
    for (const char* action : {"rectangleClicked:",
                               "roundRectClicked:",
                               "circleClicked:",
                               "textClicked:",
                               "newScreen:",
                               "convertToComponent:",
                               "detachComponent:",
                               "group:",
                               "ungroup:",
                               "forwardClicked:",
                               "backwardClicked:",
                               "toFrontClicked:",
                               "toBackClicked:",
                               "alignLeft:",
                               "alignRight:",
                               "alignTop:",
                               "alignBottom:",
                               "alignCenter:",
                               "alignMiddle:",
                               "distributeHorizontally:",
                               "distributeVertically:",
                               "renameLayer:",
                               "toggleLayerVisibility:",
                               "toggleLayerLock:",
                               "selectAll:",
                               "pickColor:",
                               "zoomIn:",
                               "zoomOut:",
                               "zoomToActualSize:",
                               "centerAndZoomCanvas:",
                               "centerSelection:",
                               "centerAndZoomSelection:",
                               "toggleAnimate:",
                               "toggleLinks:",
                               "toggleHighlightInteractiveAreas:",
                               "toggleCursorType:",
                               "restartPrototype:",
                               "toggleRecording:",
                               "sideBySide:",
                               "pictureInPictureClicked:",
                               "importClicked:",
                               "importLastClicked:",
                               "sketchImportClicked:",
                               "figmaImportClicked:",
                               "connectToFigma:",
                               "tutorialsClicked:",
                               "mirrorClicked:",
                               "viewOnStore:",
                               "copy:",
                               "cut:",
                               "paste:",
                               "duplicate:",
                               "delete:",
                               "shareToWeb2:",
                               "exportWebViewer:",
                               "exportMacApp:",
                               "exportLayers:",
                               "recordGif:",
                               "recordVideo:"})
        EXPECT_TRUE(inMenu.count(action)) << action;
}

TEST_F(DocumentControllerTest, QuitChosenInTheMenuClosesTheWindowsOnceTheMenuHasHandledTheClick) {
    const std::string path = writeFixture("Quit.fmd", "Start");
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    ResponderWindow* qwindow = documents->frontWindowController()->window();
    QMenu* file = nullptr;
    QAction* quit = nullptr;
    for (QAction* item : qwindow->menuBar()->findChildren<QAction*>()) {
        if (item->property(kActionProperty).toString() != "terminate:") continue;
        quit = item;
        file = qobject_cast<QMenu*>(item->parent());
    }
    ASSERT_TRUE(file && quit);
    file->popup(qwindow->mapToGlobal(QPoint(10, 10)));
    QApplication::processEvents();
    // The click's press and release reach the menu as a user's would: the release triggers the item.
    QPointer<QMenu> menu(file);
    QTest::mouseClick(file, Qt::LeftButton, {}, file->actionGeometry(quit).center());
    EXPECT_TRUE(menu) << "the menu was deleted inside its own click";
    EXPECT_EQ(terminations, 0);
    QApplication::processEvents();
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(documents->documents().empty());
    EXPECT_FALSE(menu);
}

TEST_F(DocumentControllerTest, WhatCannotBeOpenedSaysWhy) {
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string unreadable = writeFixture("Unreadable.fmd", "Start");
    ::chmod(unreadable.c_str(), 0);
    const struct {
        std::string path;
        std::string reason;
        bool dropRoot;
    } cases[] = {
        {folder, "It is a folder, not a document.", false},
        {unreadable, "Permission denied", true},  // root reads everything
        {folder + "/Gone.fmd", "No such file or directory", false},
    };
    for (const auto& c : cases) {
        std::string error;
        if (c.dropRoot && geteuid() == 0) setfsuid(65534);
        const bool opened = documents->openDocumentAtPath(c.path, &error);
        if (c.dropRoot && geteuid() == 0) setfsuid(0);
        EXPECT_FALSE(opened) << c.path;
        EXPECT_EQ(error, c.reason) << c.path;
    }
    EXPECT_TRUE(documents->documents().empty());
    files::removeItem(folder);
    files::removeItem(unreadable);
}

TEST_F(DocumentControllerTest, ADeepDocumentReadAheadOpensWhenThreadsHaveSmallStacks) {
    // 1000 layers one inside another: the main thread reads it; a thread of 2 MiB, the default stack under
    // `ulimit -s unlimited`, would stop as nested too deeply.
    constexpr size_t kDepth = 1000;
    auto prototype = std::make_shared<FMPrototype>();
    FMLayerPtr parent = std::make_shared<FMScreen>("Deep", CGSize{375, 667});
    prototype->addScreen(std::static_pointer_cast<FMScreen>(parent));
    for (size_t i = 0; i < kDepth; ++i) {
        auto layer = std::make_shared<FMLayer>();
        parent->addSublayer(layer);
        parent = layer;
    }
    FMDocument written;
    written.setPrototype(prototype);
    const std::string path = files::appendingPathComponent(files::temporaryDirectory(), "Deep.fmd");
    Error error;
    ASSERT_TRUE(written.writeToURL(path, kFablemarkDocumentType, &error)) << error.message();

    pthread_attr_t standard, small;
    ASSERT_EQ(pthread_getattr_default_np(&standard), 0);
    ASSERT_EQ(pthread_getattr_default_np(&small), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&small, size_t(2) << 20), 0);
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    documents->readAhead({path});
    pthread_setattr_default_np(&standard);
    pthread_attr_destroy(&small);
    pthread_attr_destroy(&standard);

    std::string reason;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &reason)) << reason;
    size_t depth = 0;
    for (FMLayerPtr at = documents->frontDocument()->prototype()->entryScreen(); at->countOfSublayers() == 1;
         at = at->sublayers().front())
        ++depth;
    EXPECT_EQ(depth, kDepth);
    files::removeItem(path);
}

TEST_F(DocumentControllerTest, DocumentsReadAheadOpenAsReadAndWhatCannotBeReadSaysTheSameAsWithout) {
    const std::string path = writeFixture("ReadAhead.fmd", "Ahead");
    const std::string folder = files::createUniqueTemporaryDirectory();
    const std::string gone = folder + "/Gone.fmd", neverOpened = writeFixture("NeverOpened.fmd", "Never");
    // Some begun before the controller was made, as a launch reads the files it names; one of them twice.
    DocumentReadAhead launch;
    launch.start({path, URL::fileURLWithPath(gone)});
    documents->readAhead({path, path, folder, neverOpened});
    documents->adoptReadAhead(std::move(launch));

    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    ASSERT_EQ(documents->documents().size(), 1u);
    FMDocument* document = documents->frontDocument();
    EXPECT_EQ(document->prototype()->entryScreen()->name(), std::optional<std::string>("Ahead"));
    EXPECT_EQ(URL::filePathOf(document->fileURL()), path);
    EXPECT_FALSE(document->isDocumentEdited());
    // Opening it again only brings its window forward.
    EXPECT_TRUE(documents->openDocumentAtPath(path, &error));
    EXPECT_EQ(documents->documents().size(), 1u);

    for (const std::string& failing : {gone, folder}) {
        std::string ahead, direct;
        EXPECT_FALSE(documents->openDocumentAtPath(failing, &ahead));
        EXPECT_FALSE(documents->openDocumentAtPath(failing, &direct));
        EXPECT_FALSE(ahead.empty());
        EXPECT_EQ(ahead, direct) << failing;
    }
    EXPECT_EQ(documents->documents().size(), 1u);
    // "NeverOpened.fmd" is still being read or read: the controller goes without it (TearDown).
    files::removeItem(folder);
}

TEST_F(DocumentControllerTest, TheSavePanelStartsBesideTheFileOrInTheDocumentsFolder) {
    documents->newUntitledDocument();
    FMDocument* untitled = documents->frontDocument();
    const std::string name = untitled->displayName() + ".fmd";
    // The user's documents folder as the desktop names it (user-dirs.dirs), while it does not exist: home.
    const std::string folder = files::createUniqueTemporaryDirectory() + "/My Papers";
    const std::string dirs = files::appendingPathComponent(files::configHome(), "user-dirs.dirs");
    files::createDirectory(files::configHome(), true, nullptr, 0700);
    ASSERT_TRUE(files::writeFile(dirs, "XDG_DOCUMENTS_DIR=\"" + folder + "\"\n", false));
    EXPECT_EQ(DocumentController::savePanelStartPath(*untitled),
              files::appendingPathComponent(files::homeDirectory(), name));
    files::createDirectory(folder, true, nullptr, 0700);
    EXPECT_EQ(DocumentController::savePanelStartPath(*untitled), files::appendingPathComponent(folder, name));
    files::removeItem(dirs);
    // A saved document: its own file, in its own folder.
    const std::string path = writeFixture("Beside.fmd", "Start");
    std::string error;
    ASSERT_TRUE(documents->openDocumentAtPath(path, &error)) << error;
    EXPECT_EQ(DocumentController::savePanelStartPath(*documents->frontDocument()), path);
}

// The menu bar's Export menu holds the toolbar's Export menu, item for item and in its order, with the viewer
// application after the web page.
TEST_F(DocumentControllerTest, TheExportMenuHoldsTheToolbarsExportMenu) {
    documents->newUntitledDocument();
    QMenu* exports = nullptr;
    for (QAction* top : documents->frontWindowController()->window()->menuBar()->actions())
        if (top->menu() && top->text().remove('&') == "Export") exports = top->menu();
    ASSERT_TRUE(exports);
    std::vector<std::string> inMenuBar, expected;
    for (QAction* item : exports->actions())
        inMenuBar.push_back(item->isSeparator() ? "-"
                                                : item->text().toStdString() + " " +
                                                      item->property(kActionProperty).toString().toStdString());
    std::unique_ptr<QMenu> toolbar(makeExportMenu());
    for (QAction* item : toolbar->actions()) {
        expected.push_back(item->isSeparator() ? "-"
                                               : item->text().toStdString() + " " + item->objectName().toStdString());
        if (item->objectName() == "exportWebViewer:") expected.push_back("Export Viewer Application... exportMacApp:");
    }
    EXPECT_EQ(inMenuBar, expected);
    EXPECT_NE(std::find(inMenuBar.begin(), inMenuBar.end(), "Mirror to iOS mirrorClicked:"), inMenuBar.end());
}

// Every command a window sends (the menu bar, the toolbar, the insert menu, the align bar, the preview's buttons and
// the Export menu) is answered at a level, and each level answers its commands as they are listed here: the
// document controller's, the layer clipboard's, and the window controller's with those it hands to the export side.
TEST_F(DocumentControllerTest, EveryCommandAWindowSendsIsAnsweredAtTheLevelThatListsIt) {
    const std::set<std::string> documentCommands = {
        "newDocument:",  "openDocument:", "openRecent:",     "clearRecentDocuments:",
        "performClose:", "saveDocument:", "saveDocumentAs:", "undo:",
        "redo:",         "terminate:"};
    const std::set<std::string> clipboardCommands = {"copy:", "cut:", "paste:", "duplicate:", "delete:"};
    const std::set<std::string> windowCommands = {
        "rectangleClicked:", "roundRectClicked:", "circleClicked:", "textClicked:", "insertClicked:", "newScreen:",
        "component_item_clicked:", "convertToComponent:", "detachComponent:", "group:", "ungroup:", "forwardClicked:",
        "backwardClicked:", "toFrontClicked:", "toBackClicked:", "alignLeft:", "alignRight:", "alignTop:",
        "alignBottom:", "alignCenter:", "alignMiddle:", "distributeHorizontally:", "distributeVertically:",
        "renameLayer:", "toggleLayerVisibility:", "toggleLayerLock:", "selectAll:", "pickColor:", "zoomIn:", "zoomOut:",
        "zoomToActualSize:", "centerAndZoomCanvas:", "centerSelection:", "centerAndZoomSelection:", "toggleAnimate:",
        "toggleLinks:", "toggleHighlightInteractiveAreas:", "toggleCursorType:", "restartPrototype:",
        "toggleRecording:", "sideBySide:", "pictureInPictureClicked:", "zoomPreview:", "importClicked:",
        "importLastClicked:", "sketchImportClicked:", "figmaImportClicked:", "connectToFigma:", "tutorialsClicked:",
        "mirrorClicked:", "viewOnStore:",
        // handed to the export side
        "exportClicked:", "shareToWeb2:", "exportWebViewer:", "exportMacApp:", "exportLayers:", "recordVideo:",
        "recordGif:"};
    for (const auto& c : documentCommands) EXPECT_TRUE(DocumentController::handlesAction(c)) << c;
    for (const auto& c : clipboardCommands) EXPECT_TRUE(MainMenu::isClipboardAction(c)) << c;
    for (const auto& c : windowCommands) {
        EXPECT_TRUE(FMWindowController::handlesAction(c)) << c;
        EXPECT_FALSE(DocumentController::handlesAction(c) || MainMenu::isClipboardAction(c)) << c;
    }
    EXPECT_FALSE(FMWindowController::handlesAction("recordGif"));
    EXPECT_FALSE(DocumentController::handlesAction("Undo:"));

    documents->newUntitledDocument();
    auto window = documents->frontWindowController();
    std::map<std::string, std::string> sent;  // command -> where it was met
    for (QAction* item : window->window()->menuBar()->findChildren<QAction*>())
        if (!item->property(kActionProperty).toString().isEmpty())
            sent.emplace(item->property(kActionProperty).toString().toStdString(), "menu bar");
    for (QAction* item : window->insertMenu()->actions())
        sent.emplace(item->property(kActionProperty).toString().toStdString(), "insert menu");
    std::map<std::string, std::string> toolbar;  // identifier -> command
    for (const auto& item : window->toolbar()->items()) {
        toolbar.emplace(item.identifier, item.action);
        sent.emplace(item.action, "toolbar");
    }
    for (QPushButton* button : window->window()->findChildren<QPushButton*>())
        if (button->objectName().endsWith(':')) sent.emplace(button->objectName().toStdString(), "button");
    std::unique_ptr<QMenu> exports(makeExportMenu());
    for (QAction* item : exports->actions())
        if (!item->isSeparator()) sent.emplace(item->objectName().toStdString(), "Export menu");
    EXPECT_GE(sent.size(), 60u);
    for (const auto& [command, where] : sent)
        EXPECT_TRUE(documentCommands.count(command) + clipboardCommands.count(command) + windowCommands.count(command))
            << command << " (" << where << ") is answered at no level";

    EXPECT_EQ(toolbar, (std::map<std::string, std::string>{{"Insert", "insertClicked:"},
                                                           {"Import", "importLastClicked:"},
                                                           {"Create_Component", "convertToComponent:"},
                                                           {"Show_Driver", "toggleLinks:"},
                                                           {"Show_Animate", "toggleAnimate:"},
                                                           {"Group", "group:"},
                                                           {"Forward", "forwardClicked:"},
                                                           {"Backward", "backwardClicked:"},
                                                           {"SharetoWebItem", "shareToWeb2:"},
                                                           {"ExportItemIdentifier", "exportClicked:"},
                                                           {"Tutorials2", "tutorialsClicked:"}}));
}

// ---- the end of the program while the main thread is busy, and saves that wait for pictures ---------------------

namespace {

// Renames a window's entry screen as one user action (a finished command: its undo group closes).
void renameEntryScreenOf(FMWindowController& window, const std::string& name) {
    auto editor = window.editor();
    editor->renameLayer(editor->basePrototype()->entryScreen(), name, true);
    runEndOfTurnCallbacks();
}

// Holds every document write back, on a thread of its own, until released; a write on the main thread would wait
// for it, so after a minute it lets go by itself (and says so).
class HeldWrites {
public:
    HeldWrites() {
        std::promise<void> holding;
        auto held = holding.get_future();
        thread_ = std::thread([this, holding = std::move(holding)]() mutable {
            keeping::WritesHeld writes;
            holding.set_value();
            if (released_.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) gaveUp_ = true;
        });
        held.wait();
    }
    ~HeldWrites() {
        released_.set_value();
        thread_.join();
    }
    bool gaveUp() const { return gaveUp_; }

private:
    std::promise<void> released_;
    std::atomic<bool> gaveUp_{false};
    std::thread thread_;
};

}  // namespace

// A termination signal while the main thread is busy: the watcher thread writes, for every document, the state its
// last finished command left (not the command still running): a titled document in its file, an untitled one in
// its autosave file, and one whose file another program changed meanwhile aside, noted with its place.
TEST_F(DocumentControllerTest, TheEndWritesWhatTheLastFinishedCommandsLeftWhileTheMainThreadIsBusy) {
    emptyAutosaveFolders();
    const auto titled = openActiveWindow("Kept.fmd");
    const auto changed = openActiveWindow("Kept Elsewhere.fmd");
    documents->newUntitledDocument();
    const auto untitled = documents->frontWindowController();
    ASSERT_TRUE(titled && changed && untitled);
    const std::string titledPath = URL::filePathOf(titled->document()->fileURL());
    const std::string changedPath = URL::filePathOf(changed->document()->fileURL());
    renameEntryScreenOf(*titled, "Finished");
    renameEntryScreenOf(*untitled, "Untitled Finished");
    renameEntryScreenOf(*changed, "Mine");
    writeFixture("Kept Elsewhere.fmd", "Theirs");  // another program saves over it
    // A command still running: its undo group is open.
    titled->editor()->renameLayer(titled->editor()->basePrototype()->entryScreen(), "Running", true);

    std::thread([] { keeping::writeEverything(false); }).join();
    EXPECT_EQ(screenNamesIn(titledPath), "Finished");
    EXPECT_EQ(screenNamesIn(documents->autosavePathOf(untitled->document().get())), "Untitled Finished");
    EXPECT_EQ(screenNamesIn(changedPath), "Theirs");
    std::vector<std::string> aside;
    for (const auto& path : autosave::existingFiles())
        if (autosave::originOf(path) == changedPath) aside.push_back(screenNamesIn(path));
    EXPECT_EQ(aside, std::vector<std::string>{"Mine"});
    runEndOfTurnCallbacks();
    emptyAutosaveFolders();
}

// Saving a document whose picture has no PNG yet (from a JPEG file, or pasted in memory and still being encoded)
// leaves the main thread free: the save is written on a thread of its own (here held back meanwhile), and the
// document counts as saved once it is. An earlier save's outcome, taken up after a later save of the file, changes
// nothing.
TEST_F(DocumentControllerTest, ASaveWaitingForAPictureLeavesTheMainThreadFree) {
    const auto window = openActiveWindow("Picture.fmd");
    ASSERT_TRUE(window);
    const auto document = window->document();
    const std::string path = URL::filePathOf(document->fileURL());
    auto editor = window->editor();
    const auto picture = FMImage::imageWithURL(stillFixture("waiting.jpg", "48x36"));
    ASSERT_TRUE(picture);
    editor->addNewLayers({FMLayer::layerWithImage(picture)}, editor->basePrototype()->entryScreen(), -1);
    runEndOfTurnCallbacks();
    const auto pictures = [&path] {
        auto reader = KeyedUnarchiver::fromData(*files::readFile(path));
        return (*reader)->dataOfObjectsOfClass("FMImage", "jpegData").size();
    };
    {
        HeldWrites held;
        EXPECT_TRUE(documents->saveDocument(*document)) << "under way";
        EXPECT_FALSE(held.gaveUp()) << "the save waited on the main thread";
        EXPECT_TRUE(document->isDocumentEdited());
        EXPECT_EQ(pictures(), 0u);
    }
    documents->waitForSaves();
    EXPECT_EQ(pictures(), 1u);
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_FALSE(window->window()->isWindowModified());

    // Another picture without its PNG, saved, and held in its write while a later change is saved and written: let go,
    // the earlier save does not replace the later file, and its outcome, taken up last, changes nothing.
    editor->addNewLayers({FMLayer::layerWithImage(FMImage::imageWithURL(stillFixture("second.jpg", "30x20")))},
                         editor->basePrototype()->entryScreen(), -1);
    runEndOfTurnCallbacks();
    const auto held = holdNextWriteOf(path);
    EXPECT_TRUE(documents->saveDocument(*document));
    untilLanded();
    renameEntryScreenOf(*window, "Later");
    EXPECT_TRUE(documents->saveDocument(*document));
    until([&] { return !document->isDocumentEdited(); });
    EXPECT_EQ(screenNamesIn(path), "Later");
    held->letGo.set_value();
    written();
    EXPECT_EQ(pictures(), 2u);
    EXPECT_FALSE(document->isDocumentEdited()) << "the earlier save's outcome marked the document changed";
    EXPECT_EQ(document->fileStamp(), files::fileStamp(path))
        << "the earlier save's outcome left the older file's stamp";
    EXPECT_EQ(screenNamesIn(path), "Later");
}

// A save held in its write (a slow disk, a large document) holds up no other document's save: another document's save
// is written meanwhile, and the main thread answers its events. The held save is written once let go.
TEST_F(DocumentControllerTest, ASaveHeldInItsWriteHoldsUpNoOtherDocument) {
    const auto large = openActiveWindow("Held.fmd");
    const auto small = openActiveWindow("Small.fmd");
    ASSERT_TRUE(large && small);
    const std::string heldPath = URL::filePathOf(large->document()->fileURL());
    const std::string smallPath = URL::filePathOf(small->document()->fileURL());
    // A picture without its PNG yet.
    auto editor = large->editor();
    editor->addNewLayers({FMLayer::layerWithImage(FMImage::imageWithURL(stillFixture("held.jpg", "48x36")))},
                         editor->basePrototype()->entryScreen(), -1);
    runEndOfTurnCallbacks();
    const auto held = holdNextWriteOf(heldPath);
    EXPECT_TRUE(documents->saveDocument(*large->document())) << "under way";
    untilLanded();

    // Meanwhile the other document autosaves 5 s after its change, and a queued event is answered.
    renameEntryScreenOf(*small, "Saved Meanwhile");
    runFor(5.1);
    until([&] { return !small->document()->isDocumentEdited(); });
    bool answered = false;
    QMetaObject::invokeMethod(
        small->window(), [&answered] { answered = true; }, Qt::QueuedConnection);
    QApplication::processEvents();
    EXPECT_FALSE(held->gaveUp) << "the main thread waited for the held write";
    EXPECT_EQ(screenNamesIn(smallPath), "Saved Meanwhile");
    EXPECT_FALSE(small->document()->isDocumentEdited());
    EXPECT_TRUE(answered);
    EXPECT_TRUE(large->document()->isDocumentEdited()) << "the held save ended early";

    held->letGo.set_value();
    documents->waitForSaves();
    EXPECT_FALSE(large->document()->isDocumentEdited());
    auto reader = KeyedUnarchiver::fromData(*files::readFile(heldPath));
    ASSERT_TRUE(reader);
    EXPECT_EQ((*reader)->dataOfObjectsOfClass("FMImage", "jpegData").size(), 1u);
}

// A save's write held in its flush (a slow disk): the main thread goes on, an edit made meanwhile leaves the title
// marked once the write is done, and the next autosave writes it.
TEST_F(DocumentControllerTest, AnEditWhileASaveIsWrittenIsSavedByTheNextAndTheMarkStaysUntilThen) {
    const auto window = openActiveWindow("Writing.fmd");
    ASSERT_TRUE(window);
    const auto document = window->document();
    const std::string path = URL::filePathOf(document->fileURL());
    renameEntryScreenOf(*window, "First");
    const auto held = holdNextWriteOf(path);
    EXPECT_TRUE(documents->autosaveDocument(*document));
    untilLanded();
    EXPECT_TRUE(window->window()->isWindowModified()) << "marked saved before it was written";
    renameEntryScreenOf(*window, "Second");
    held->letGo.set_value();
    written();
    EXPECT_FALSE(held->gaveUp) << "the main thread waited for the write";
    EXPECT_EQ(screenNamesIn(path), "First");
    EXPECT_TRUE(window->window()->isWindowModified()) << "the edit made meanwhile counts as written";
    runFor(5.1);
    written();
    EXPECT_EQ(screenNamesIn(path), "Second");
    EXPECT_FALSE(window->window()->isWindowModified());
}

// Saved under another name while a save of its file is held in its write: both files are kept, the file with the state
// that save wrote (a save of an untitled document's autosave file that ends after it was named is what goes).
TEST_F(DocumentControllerTest, ASaveOfTheFileEndingAfterSaveAsKeepsThatFile) {
    const auto window = openActiveWindow("Original.fmd");
    ASSERT_TRUE(window);
    const auto document = window->document();
    const std::string original = URL::filePathOf(document->fileURL());
    const std::string named = freshTemporaryPath("Named Later.fmd");
    renameEntryScreenOf(*window, "Edited");
    const auto held = holdNextWriteOf(original);
    EXPECT_TRUE(documents->autosaveDocument(*document));
    untilLanded();
    Error error;
    EXPECT_TRUE(documents->saveDocumentAs(*document, named, &error)) << error.message();
    until([&] { return URL::filePathOf(document->fileURL()) == named; });
    held->letGo.set_value();
    written();
    EXPECT_EQ(screenNamesIn(original), "Edited");
    EXPECT_EQ(screenNamesIn(named), "Edited");
    files::removeItem(named);
}

// While a Save As is held in its write the document's place is the new file: closing the window waits for it and the
// changes made meanwhile go there, not into the file it leaves. A second Save As to the same file written first is
// not replaced by the first when that lands.
TEST_F(DocumentControllerTest, ASaveAsUnderWayIsWhereTheDocumentsSavesGo) {
    const auto window = openActiveWindow("Leaving.fmd");
    ASSERT_TRUE(window);
    const auto document = window->document();
    const std::string original = URL::filePathOf(document->fileURL());
    const std::string named = freshTemporaryPath("Named.fmd");
    renameEntryScreenOf(*window, "Named");
    auto held = holdNextWriteOf(named);
    Error error;
    EXPECT_TRUE(documents->saveDocumentAs(*document, named, &error)) << error.message();
    untilLanded();
    renameEntryScreenOf(*window, "Later");
    EXPECT_FALSE(documents->closeDocument(*document)) << "closed before its Save As was written";
    held->letGo.set_value();
    until([&] { return documents->documents().empty(); });
    EXPECT_EQ(screenNamesIn(original), "Start");
    EXPECT_EQ(screenNamesIn(named), "Later");

    const auto again = openActiveWindow("Twice.fmd");
    ASSERT_TRUE(again);
    renameEntryScreenOf(*again, "First");
    held = holdNextWriteOf(named);
    EXPECT_TRUE(documents->saveDocumentAs(*again->document(), named, &error)) << error.message();
    untilLanded();
    renameEntryScreenOf(*again, "Second");
    EXPECT_TRUE(documents->saveDocumentAs(*again->document(), named, &error)) << error.message();
    until([&] { return screenNamesIn(named) == "Second"; });
    held->letGo.set_value();
    written();
    EXPECT_EQ(screenNamesIn(named), "Second");
    EXPECT_FALSE(again->window()->isWindowModified());
    files::removeItem(named);
}

// An untitled document saved under a name is saved there by a save asked for before that Save As is written (a Save
// shortcut pressed as the panel closes): no second panel asks where, and the change made meanwhile lands in the file.
TEST_F(DocumentControllerTest, ASaveAskedForWhileTheFirstSaveAsIsWrittenAsksNoPlace) {
    documents->newUntitledDocument();
    FMDocument* document = documents->frontDocument();
    ASSERT_TRUE(document);
    const std::string named = freshTemporaryPath("First Name.fmd");
    int panels = 0;
    documents->savePanel = [&](FMDocument&) { return ++panels == 1 ? named : std::string(); };
    renameEntryScreen("Named");
    auto held = holdNextWriteOf(named);
    EXPECT_TRUE(documents->saveDocument(*document));
    untilLanded();
    renameEntryScreen("Later");
    EXPECT_TRUE(documents->saveDocument(*document)) << "a place is being written";
    EXPECT_EQ(panels, 1) << "a second panel asked where to save it";
    held->letGo.set_value();
    until([&] { return URL::filePathOf(document->fileURL()) == named; });
    runFor(5.1);  // the change made meanwhile, saved as every change is
    written();
    EXPECT_EQ(screenNamesIn(named), "Later");
    files::removeItem(named);
}

// Closing a window, or quitting, while its document's save is under way: the window goes once the save is written.
// A save that fails asks whether to go on anyway.
TEST_F(DocumentControllerTest, ClosingAWindowAndQuittingWaitForTheWriteUnderWay) {
    const std::string failedAlert = "The document “Closing” could not be saved.";
    const struct {
        const char* what;
        bool quit;
        bool fails;  // the file is read-only
        int answer;
        bool goes;
        std::vector<std::string> asked;
    } cases[] = {
        {"closed", false, false, AlertFirstButtonReturn, true, {}},
        {"quit", true, false, AlertFirstButtonReturn, true, {}},
        {"closed, Cancel",
         false,
         true,
         AlertFirstButtonReturn,
         false,
         {failedAlert, "The document could not be saved."}},
        {"closed, Close Anyway",
         false,
         true,
         AlertSecondButtonReturn,
         true,
         {failedAlert, "The document could not be saved."}},
        {"quit, Cancel",
         true,
         true,
         AlertFirstButtonReturn,
         false,
         {failedAlert, "Some documents could not be saved."}},
        {"quit, Quit Anyway",
         true,
         true,
         AlertSecondButtonReturn,
         true,
         {failedAlert, "Some documents could not be saved."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        documents = makeController();
        terminations = 0;
        alerts->shown.clear();
        const auto window = openActiveWindow("Closing.fmd");
        ASSERT_TRUE(window);
        FMDocument& document = *window->document();
        const std::string path = URL::filePathOf(document.fileURL());
        renameEntryScreenOf(*window, c.what);
        std::shared_ptr<HeldWrite> held;
        if (c.fails)
            ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        else
            held = holdNextWriteOf(path);
        if (c.quit)
            documents->quit();
        else
            EXPECT_FALSE(documents->closeDocument(document));
        EXPECT_EQ(terminations, 0);
        EXPECT_EQ(documents->documents().size(), 1u) << "gone before its save was written";
        if (held) {
            untilLanded();
            held->letGo.set_value();
        }
        alerts->answer = c.answer;
        written();
        EXPECT_EQ(alerts->shown, c.asked);
        EXPECT_EQ(documents->documents().empty(), c.goes);
        EXPECT_EQ(terminations, c.quit && c.goes ? 1 : 0);
        EXPECT_EQ(screenNamesIn(path), c.fails ? "Start" : c.what);
        ::chmod(path.c_str(), 0644);
        documents->closeAllWindows();
    }
}

// A quit waits for a save held in its write; meanwhile the user closes a changed untitled window, which asks. The save
// written while that question is up does not let the quit close every window inside it: it goes on once answered.
TEST_F(DocumentControllerTest, AQuitWaitingForItsSavesGoesOnOnlyOnceAQuestionIsAnswered) {
    const auto titled = openActiveWindow("Quitting.fmd");
    ASSERT_TRUE(titled);
    const std::string path = URL::filePathOf(titled->document()->fileURL());
    documents->newUntitledDocument();
    const auto untitled = documents->frontWindowController();
    renameEntryScreenOf(*untitled, "Draft");
    ASSERT_TRUE(documents->autosaveDocument(*untitled->document()));
    written();
    renameEntryScreenOf(*titled, "Quitting");
    const auto held = holdNextWriteOf(path);
    documents->quit();
    untilLanded();
    size_t openDuringQuestion = 0;
    alerts->whileAsked = [&] {
        held->letGo.set_value();
        written();
        openDuringQuestion = documents->documents().size();
    };
    alerts->answer = AlertSecondButtonReturn;  // Cancel
    EXPECT_FALSE(documents->closeDocument(*untitled->document()));
    EXPECT_EQ(openDuringQuestion, 2u) << "the quit went on inside the question";
    EXPECT_EQ(terminations, 0);
    until([&] { return terminations == 1; });
    EXPECT_EQ(screenNamesIn(path), "Quitting");
    EXPECT_TRUE(documents->documents().empty());
}

// The save panel counts as a question: a quit waiting for its saves does not go on inside it.
TEST_F(DocumentControllerTest, AQuitWaitingForItsSavesGoesOnOnlyOnceTheSavePanelIsClosed) {
    const auto titled = openActiveWindow("Quitting.fmd");
    ASSERT_TRUE(titled);
    const std::string path = URL::filePathOf(titled->document()->fileURL());
    documents->newUntitledDocument();
    const auto untitled = documents->frontWindowController();
    renameEntryScreenOf(*untitled, "Draft");
    renameEntryScreenOf(*titled, "Quitting");
    const auto held = holdNextWriteOf(path);
    documents->quit();
    untilLanded();
    size_t openDuringPanel = 0;
    documents->savePanel = [&](FMDocument&) {
        held->letGo.set_value();
        written();
        openDuringPanel = documents->documents().size();
        return std::string();  // cancelled
    };
    EXPECT_FALSE(documents->saveDocument(*untitled->document()));
    EXPECT_EQ(openDuringPanel, 2u) << "the quit went on inside the save panel";
    EXPECT_EQ(terminations, 0);
    until([&] { return terminations == 1; });
    EXPECT_EQ(screenNamesIn(path), "Quitting");
}

// The end of the program (a termination signal) while an older save is held in its write: the present state is
// written at once, the end waits for the held write, and that does not replace the newer file.
TEST_F(DocumentControllerTest, TheEndDuringAWriteWritesThePresentStateAndWaitsForTheWrite) {
    const auto window = openActiveWindow("Ending.fmd");
    ASSERT_TRUE(window);
    const std::string path = URL::filePathOf(window->document()->fileURL());
    renameEntryScreenOf(*window, "Older");
    const auto held = holdNextWriteOf(path);
    EXPECT_TRUE(documents->autosaveDocument(*window->document()));
    untilLanded();
    const auto before = files::fileStamp(path);
    renameEntryScreenOf(*window, "Newer");
    // Let go once the end has written the newer state.
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (files::fileStamp(path) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held->letGo.set_value();
    });
    documents->saveAllDocumentsWithoutAsking();
    releaser.join();
    EXPECT_EQ(screenNamesIn(path), "Newer");
    const std::string prefix = "." + files::lastPathComponent(path) + ".fablemark-";
    for (const auto& name :
         files::contentsOfDirectory(files::deletingLastPathComponent(path)).value_or(std::vector<std::string>{}))
        EXPECT_NE(name.rfind(prefix, 0), 0u) << "a temporary is left: " << name;
    documents = makeController();
}

// A command that carries much work saves every edited document first, not only its own.
TEST_F(DocumentControllerTest, ALongCommandSavesEveryEditedDocumentFirst) {
    const auto other = openActiveWindow("Other.fmd");
    ASSERT_TRUE(other);
    const std::string otherPath = URL::filePathOf(other->document()->fileURL());
    FMLayerList layers;
    for (size_t i = 0; i < FMWindowController::kManyLayers; ++i)
        layers.push_back(makeLayer("L" + std::to_string(i), {20, 20}, {10, 10}));
    const auto [window, opened] = openScreenOf("Long.fmd", layers);
    ASSERT_TRUE(window);
    renameEntryScreenOf(*other, "Before");
    ASSERT_NE(screenNamesIn(otherPath), "Before");
    window->editor()->setSelection(opened);
    runEndOfTurnCallbacks();
    window->perform("group:");
    runEndOfTurnCallbacks();
    written();
    EXPECT_EQ(screenNamesIn(otherPath), "Before");
}

// A save writes the document as it stands, also what the undo group still open holds (text committed as the user
// quits): not taken for the state saved before.
TEST_F(DocumentControllerTest, ASaveWritesWhatTheOpenUndoGroupHolds) {
    const auto window = openActiveWindow("Open Group.fmd");
    ASSERT_TRUE(window);
    const auto document = window->document();
    const std::string path = URL::filePathOf(document->fileURL());
    renameEntryScreenOf(*window, "Finished");
    ASSERT_TRUE(documents->saveDocument(*document));
    window->editor()->renameLayer(window->editor()->basePrototype()->entryScreen(), "In The Open Group", true);
    ASSERT_TRUE(documents->saveDocument(*document));
    written();
    EXPECT_EQ(screenNamesIn(path), "In The Open Group");
    runEndOfTurnCallbacks();
}

// The row of screens is laid out once a burst of changes is over; a save that comes first (Ctrl+Z and Ctrl+S queued
// together) still writes every screen where the row puts it.
TEST_F(DocumentControllerTest, ASaveRightAfterAnUndoAmongTheScreensWritesTheirPlacesInTheRow) {
    const auto window = openActiveWindow("Row.fmd");
    ASSERT_TRUE(window);
    const auto document = window->document();
    const std::string path = URL::filePathOf(document->fileURL());
    const auto editor = window->editor();
    const auto prototype = editor->basePrototype();
    editor->addScreens({std::make_shared<FMScreen>("Second", CGSize{375, 667})}, prototype, 1);
    runFor(0.01);
    runEndOfTurnCallbacks();
    editor->removeLayers({prototype->entryScreen()});
    runFor(0.01);
    runEndOfTurnCallbacks();
    ASSERT_EQ(prototype->countOfScreens(), 1u);
    document->undoManager()->undo();  // "Start" back before "Second", which moves along the row
    ASSERT_EQ(prototype->countOfScreens(), 2u);
    ASSERT_TRUE(documents->saveDocument(*document));
    written();
    runFor(0.01);  // the row as the canvas lays it out in any case
    Error error;
    const auto saved = prototypeFromURL(path, &error);
    ASSERT_TRUE(saved) << error.message();
    ASSERT_EQ(saved->countOfScreens(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(saved->screenList()[i]->position(), prototype->screenList()[i]->position()) << i;
    EXPECT_GT(prototype->screenList()[1]->x(), prototype->screenList()[0]->x() + 375);
    runEndOfTurnCallbacks();
}
