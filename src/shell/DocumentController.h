#pragma once
// DocumentController: the open documents and their windows.
//
// Opening reads an fmd file into an FMDocument and makes its window (FMWindowController); a file already open
// only brings its window forward. Titled documents save in place 5 s after the last change, and when their
// window closes, at quit and when the application is deactivated. Untitled documents autosave the same way to
// a file of their own in the XDG data folder (Autosave.h) and come back at the next launch; closing the window
// of a changed untitled document asks whether to save it. A save that fails (a read-only folder, a full disk)
// keeps the old file, and the user hears of it once, until a save of that document succeeds again. The main thread
// only takes the state a save writes: encoding, writing and flushing it run on a thread of its own, and closing a
// window or quitting waits for the writes (their outcome decides whether to go on).
//
// Text typed in place on a canvas is committed before the documents are saved at quit.
//
// It also answers the application's commands of the main menu (MainMenu.h): new, open, open recent, close,
// save, save as, undo, redo, quit. Main thread only.
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "shell/DocumentHost.h"
#include "shell/DocumentKeeping.h"
#include "shell/DocumentReadAhead.h"

class QAction;
class QObject;
class QWidget;

namespace fm {

class FMDocument;
class FMWindowController;

class DocumentController : public DocumentHost {
public:
    struct Options {
        bool showWindows = true;
        bool startPreviewClock = true;
        double autosaveDelay = 5;  // seconds after the last change
    };
    DocumentController() : DocumentController(Options{}) {}
    explicit DocumentController(Options options);
    ~DocumentController() override;
    DocumentController(const DocumentController&) = delete;
    DocumentController& operator=(const DocumentController&) = delete;

    // The process's controller (set by the application; null in tests that make their own).
    static DocumentController* shared();
    static void setShared(DocumentController* controller);

    // ---- DocumentHost ----
    bool openDocumentAtPath(const std::string& path, std::string* error) override;
    // Each file is read on a thread of its own, with the main thread's stack depth (a document that opens when
    // handed over opens when named at launch); opening it takes what was read (waiting for the rest), so that the
    // reading overlaps the start-up's other work. A file not opened is forgotten when the controller goes.
    void readAhead(const std::vector<std::string>& paths);
    // Takes over files a launch began reading before the controller was made (as readAhead does).
    void adoptReadAhead(DocumentReadAhead&& readings);
    void newUntitledDocument() override;
    FMDocument* frontDocument() const override;
    QWidget* frontWindow() const override;
    std::vector<FMDocument*> documents() const override;
    void reopenAutosavedDocuments() override;
    bool saveAllDocuments() override;

    // ---- documents ----
    std::shared_ptr<FMWindowController> windowControllerFor(const FMDocument* document) const;
    std::shared_ptr<FMWindowController> frontWindowController() const;
    // The autosave file of an untitled document (empty for a titled one).
    std::string autosavePathOf(const FMDocument* document) const;
    // Saves now: a titled document in place, an untitled one to its autosave file. Every save takes the document's
    // state on the main thread (DocumentSnapshot) and is finished, written and flushed on a thread of its own: true
    // once it is under way. Its outcome comes on the main queue: the document counts as saved (the title's edited
    // mark goes) once written; a failure is told then, once until a save of the document succeeds. False when the
    // state could not be taken (the user is told), or the file changed elsewhere and the changes could not be
    // kept aside.
    bool autosaveDocument(FMDocument& document);
    // Waits for the saves under way, and settles them.
    void waitForSaves();
    // Saves under a new name; the document becomes titled there (its autosave file is removed) once written. True
    // once under way.
    bool saveDocumentAs(FMDocument& document, const std::string& path, Error* error);
    // "Save": in place when titled, else asks for a name (false when the user cancels or it fails before it is
    // under way; a write that fails is told when it does, always).
    bool saveDocument(FMDocument& document);
    // Closes the document's window as the user would (it may ask); answers whether it closed. A window whose
    // document must be saved first closes once the save is written (false until then); when the write fails the
    // user chooses between keeping the window and closing it anyway.
    bool closeDocument(FMDocument& document);
    // Closes every window without asking (untitled documents keep their autosave files).
    void closeAllWindows();

    // Asks the user for a path to save to (empty: cancelled). Tests replace it; by default a file dialog that
    // starts at savePanelStartPath.
    std::function<std::string(FMDocument& document)> savePanel;
    // Where the save panel starts: the document's own file, or for a document never saved its name in the
    // user's documents folder (the home folder while there is none).
    static std::string savePanelStartPath(const FMDocument& document);
    // Asks the user for files to open. Tests replace it; by default a file dialog.
    std::function<std::vector<std::string>()> openPanel;
    // Ends the application (after a quit that was not cancelled). By default QApplication::quit.
    std::function<void()> terminate;

    // ---- the application's menu commands ----
    // The commands of the document controller's part of shell/Commands.h. The document ones act on `document` (the
    // one of the window whose menu sent the command), else on the front document.
    static bool handlesAction(const std::string& action);
    void perform(const std::string& action, QAction* sender = nullptr, FMDocument* document = nullptr);
    bool validateMenuItem(QAction* item, FMDocument* document = nullptr) const;
    // Saves every document and ends the application unless a failed save made the user stay: once the saves under
    // way are written (the windows stay meanwhile; a quit asked again waits for the same saves).
    void quit();
    // The end of the program without the user (a termination signal, the display gone): every changed document is
    // saved without a question, also when its pictures are still being encoded (the saves under way end first).
    // What cannot be written to its place is written to the autosave folder (or, when that refuses it too, the
    // spare folder, then the runtime folder), from where the next launch reopens it, its window naming the document
    // it came from. From then on every save, saveAllDocuments included, works this way. Text typed in place on a
    // canvas is committed first unless the windows are not to be touched (the display is gone).
    //
    // The end the termination signals' watcher runs while the main thread is busy is keeping::writeEverything: the
    // states the last finished commands left (keepState).
    void saveAllDocumentsWithoutAsking(bool windowsUsable = true);

private:
    struct Entry;
    Entry* entryFor(const FMDocument* document) const;
    void addDocument(const std::shared_ptr<FMDocument>& document);
    void documentChanged(FMDocument* document);
    void windowActivated(FMDocument* document);
    bool windowShouldClose(FMDocument* document);
    void windowClosed(FMDocument* document);
    // Tells the document's record for the end where the document lives, dropping its kept state once it is not
    // edited; keepState also keeps the state the command that just ended left.
    void noteKept(Entry& entry);
    void keepState(Entry& entry);
    // What a save writes where.
    struct Request {
        keeping::Target target = keeping::Target::Place;
        std::string path;        // NewFile: the file
        bool overwrite = false;  // Place: although another program changed the file (Save Anyway; once written the
                                 // file is the document's again)
        bool now = false;        // written on the main thread (the end of the program), not on a thread of its own
        bool tell = false;       // asked for by the user: a failure is told although one was told before
        bool operator==(const Request& other) const {
            return target == other.target && path == other.path && overwrite == other.overwrite && now == other.now;
        }
    };
    // Saves the document's present state: its snapshot taken here, finished and written on a thread of its own
    // (none is answered: settleSaves settles it once written), or at once with `now` (the outcome is answered, and
    // settled by finishSave when written). A save of the same state to the same place under way already is that
    // save.
    struct Job;
    std::optional<keeping::Outcome> save(Entry& entry, const Request& request);
    // True when written or under way; else false with the error.
    static bool answer(const std::optional<keeping::Outcome>& outcome, Error* error);
    void finishSave(Entry& entry, const Request& request, uint64_t changeCount, bool wasTitled,
                    const keeping::Outcome& outcome);
    void settleSaves();
    void settle(Job& job);
    void settleWithWindow(Entry& entry, Job& job);
    // Whether a save of the document is under way (not settled yet); `savingAs`: a Save As, where its other saves
    // go once it is written.
    bool saving(const Entry& entry) const;
    bool savingAs(const Entry& entry) const;
    // Waits for the document's saves under way (they are settled later, on the main queue).
    void waitForSavesOf(const Entry& entry);
    // What the saves under way of the document keep aside or in the autosave folder goes when they end: the user
    // settled the change (`aside`: the copies aside only) or let the changes go.
    void dropWhatSavesKeep(const Entry& entry, bool asideOnly);
    Entry* entryKeeping(const keeping::Kept* kept) const;
    // The record goes once no save of it is under way any more.
    void retire(const std::shared_ptr<keeping::Kept>& kept);
    bool writeDocument(Entry& entry, Error* error, bool overwriteChanges = false, bool tell = false);
    // A save found the document's file changed by another program: the changes go to a copy in the autosave folder
    // (reopened by the next launch should the program end first), the title says so, and, with `ask`, a sheet asks
    // what becomes of them (resolveChange). Answers whether the copy was written.
    static bool isChangedElsewhere(const Error& error);
    bool keepChangesAside(Entry& entry, bool ask);
    static Alert changedElsewhereAlert(const Entry& entry);
    // The alert's buttons, in its order.
    enum : int {
        kKeepInNewFile = AlertFirstButtonReturn,
        kRevert = AlertSecondButtonReturn,
        kOverwrite = AlertThirdButtonReturn,
    };
    // Acts on the answer; true when the file and the document agree again (saved, saved elsewhere, or read anew).
    bool resolveChange(Entry& entry, int answer);
    // The document's file is its own again: the copy kept aside goes, the title is the document's.
    void changesSettled(Entry& entry);
    // Whether the document has changes that its file, changed by another program, must not simply take.
    static bool changedElsewhere(const Entry& entry);
    // Before such a document's window goes (closed, or the program quits), the user chooses (modally); answers
    // whether to go on (false: Cancel, or the choice failed).
    bool settleBeforeClosing(Entry& entry);
    // Asks modally (an alert, or the save panel for a name). A quit waiting for its saves goes on only once no such
    // question is up.
    int ask(const Alert& alert);
    std::string askForPath(FMDocument& document);
    void whileAsking(const std::function<void()>& question);
    // The autosave of the document, `options_.autosaveDelay` from now (one pending at a time).
    void scheduleAutosave(FMDocument* document);
    // Whether to go on although a save failed: "Cancel" (the default) or `goOn`.
    bool goOnDespiteFailedSave(const char* message, const char* body, const char* goOn);
    void reportFailedSave(Entry& entry, const Error& error);
    void reportAsideFailed(Entry& entry);
    void saveWithoutAsking(Entry& entry);
    // What is still being typed in the document's window goes into the document before it is saved or the window
    // closes: a field's value (FMWindowController::commitTyping), the text typed in place on the canvas.
    void commitEditing(Entry& entry);
    bool writeRecoveryCopy(Entry& entry);
    // A reopened autosave file that holds the latest changes of a titled document: its window says which.
    void tellRecovered(Entry& entry, const std::string& origin);

    Options options_;
    std::vector<std::unique_ptr<Entry>> entries_;  // front window first
    DocumentReadAhead readAhead_;
    QPointer<QObject> applicationStateWatcher_;
    std::vector<std::shared_ptr<Job>> jobs_;  // the saves under way, oldest first
    // What the saves' threads reach the controller through (gone with it).
    std::shared_ptr<DocumentController*> self_ = std::make_shared<DocumentController*>(this);
    bool quitting_ = false;
    bool terminating_ = false;    // saves ask nothing and show nothing
    bool quitWhenSaved_ = false;  // a quit waits for the saves under way
    int asking_ = 0;              // modal questions up
    bool saveFailedWhileQuitting_ = false;
};

}  // namespace fm
