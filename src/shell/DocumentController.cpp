/*
 * Keeps one Entry per open document (the document, its window controller, its notification tokens
 * and a keeping record of where its latest state belongs), ordered most recently activated first,
 * so "front" is entries_.front(). An undo-manager notification marks the window modified, keeps a
 * snapshot of the state when a command ends, and restarts a delayed autosave; saves go through
 * writeDocument and save and finish later, so closing and quitting wait on them through
 * closeWhenSaved and quitWhenSaved_. When another program has changed a titled document's file,
 * the changes are written aside to the autosave folder and the user chooses Save As, Revert, Save
 * Anyway or Cancel. Quitting saves every document first and may ask; terminating writes without
 * asking, then writes what closed windows still keep. perform and validateMenuItem answer the
 * document commands of the main menu.
 */
#include "shell/DocumentController.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "canvas/FMCanvasEditorView.h"
#include "document/DocumentSnapshot.h"
#include "document/FMDocument.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UndoManager.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "shell/Autosave.h"
#include "shell/Commands.h"
#include "shell/DocumentControllerEntry.h"
#include "shell/FMWindowController.h"
#include "shell/MainMenu.h"
#include "shell/ResponderWindow.h"
#include "shell/WindowActions.h"

namespace fm {

namespace {

DocumentController*& sharedController() {
    // A single pointer shared by shared() and setShared(); the destructor clears it only when it
    // points at the controller being destroyed.
    static DocumentController* controller = nullptr;
    return controller;
}

// Tells the controller when its window becomes the active one.
class ActivationWatcher : public QObject {
public:
    // Parented to the window, so it is deleted with the window and never outlives the callback's
    // target entry.
    ActivationWatcher(QWidget* window, std::function<void()> activated)
        : QObject(window), activated_(std::move(activated)) {
        window->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate && activated_) activated_();
        // Never consumes the event; it only watches for activation.
        return false;
    }

private:
    std::function<void()> activated_;
};

// Why a document could not be read, for an alert: the system's reason when the file itself could not be read (a
// folder, no permission, gone), else the reader's, with what the user may do about it.
std::string readFailureText(const Error& error) {
    // Walks the chain of underlying errors; the first POSIX error with a reason wins, and a folder
    // gets its own text. A POSIX error without a reason lets the walk go on.
    for (const Error* at = &error; at; at = at->underlying.get()) {
        if (at->domain != errors::kPOSIXDomain) continue;
        if (at->code == EISDIR) return localized("It is a folder, not a document.");
        if (!at->failureReason.empty()) return at->failureReason;
    }
    // Otherwise the top error's reason, or its description; its suggestion follows after a period
    // is ensured: "Bad header" and "Try another file" give "Bad header. Try another file".
    std::string text = error.failureReason.empty() ? error.description : error.failureReason;
    if (text.empty()) return localized("The file could not be read.");
    if (error.recoverySuggestion.empty()) return text;
    if (text.back() != '.') text += '.';
    return text + " " + error.recoverySuggestion;
}

}  // namespace

DocumentController* DocumentController::shared() { return sharedController(); }
void DocumentController::setShared(DocumentController* controller) { sharedController() = controller; }

DocumentController::DocumentController(Options options) : options_(options) {
    // The default save question: a dialog over the document's window, starting at
    // savePanelStartPath; a cancelled dialog gives an empty path, which every caller takes as a
    // cancel.
    savePanel = [this](FMDocument& document) {
        auto controller = windowControllerFor(&document);
        const QString start = QString::fromStdString(savePanelStartPath(document));
        return QFileDialog::getSaveFileName(controller ? controller->window() : nullptr,
                                            QString::fromStdString(localized("Save")), start,
                                            QString::fromStdString(localized("Fablemark Documents")) + " (*.fmd)")
            .toStdString();
    };
    // Allows several files at once; a cancelled dialog gives an empty list and opens nothing.
    openPanel = [] {
        std::vector<std::string> paths;
        for (const QString& path :
             QFileDialog::getOpenFileNames(nullptr, QString::fromStdString(localized("Open")), {},
                                           QString::fromStdString(localized("Fablemark Documents")) + " (*.fmd)"))
            paths.push_back(path.toStdString());
        return paths;
    };
    terminate = [] { QApplication::quit(); };
    // Leaving the application saves every document.
    if (qApp) {
        // Parented to the application, but the lambda holds this controller, so the destructor
        // deletes it first; perform also uses it as the target of the queued quit.
        auto* watcher = new QObject(qApp);
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, watcher, [this](Qt::ApplicationState state) {
            // Leaving the application for another writes every edited document; skipped while
            // quitting, when closeAllWindows handles the documents.
            if (state == Qt::ApplicationInactive && !quitting_)
                for (auto& entry : entries_) autosaveDocument(*entry->document);
        });
        applicationStateWatcher_ = watcher;
    }
}

DocumentController::~DocumentController() {
    // Order matters: no more application-state callbacks, no quit started by saves that end now,
    // windows closed without questions (closeAllWindows sets quitting_), and only then the wait
    // for saves already under way.
    if (sharedController() == this) sharedController() = nullptr;
    delete applicationStateWatcher_.data();
    quitWhenSaved_ = false;
    closeAllWindows();
    waitForSaves();
}

// ---- DocumentHost -----------------------------------------------------------------------------------------------

void DocumentController::readAhead(const std::vector<std::string>& paths) { readAhead_.start(paths); }

void DocumentController::adoptReadAhead(DocumentReadAhead&& readings) { readAhead_.adopt(std::move(readings)); }

bool DocumentController::openDocumentAtPath(const std::string& given, std::string* error) {
    // Made absolute first, so the read-ahead lookup and the comparison with open documents use the
    // same spelling.
    const std::string path = absoluteDocumentPath(given);
    auto readAhead = readAhead_.take(path);
    // An open document is found by its file, whichever path leads there (a linked folder, a hard link).
    const auto stamp = files::fileStamp(path);
    for (auto& entry : entries_) {
        const FMDocument& open = *entry->document;
        if (!open.fileURL().empty() && (pathOfURL(open.fileURL()) == path || (stamp && open.isFile(*stamp)))) {
            // Already open: its window is raised and made front, and nothing is read or added to
            // the recent list.
            if (auto* window = entry->window->window()) {
                window->show();
                window->raise();
                window->activateWindow();
            }
            windowActivated(entry->document.get());
            return true;
        }
    }
    auto document = std::make_shared<FMDocument>();
    Error readError;
    bool read;
    // A read started ahead for this path is used instead of reading the file again.
    if (readAhead) {
        read = readAhead->readInto(*document, path, &readError);
    } else {
        read = document->readFromURL(path, kFablemarkDocumentType, &readError);
    }
    if (!read) {
        // The alert text is built only when the caller asks for it.
        if (error) *error = readFailureText(readError);
        return false;
    }
    addDocument(document);
    // The recent list is updated only after a successful read.
    recentDocuments::note(path);
    return true;
}

void DocumentController::newUntitledDocument() {
    Error error;
    auto document = FMDocument::initWithType(kFablemarkDocumentType, &error);
    if (!document) {
        showAlertWithTitle(localized("The document could not be created."), error.message());
        return;
    }
    // The path may be empty when the autosave folder cannot be made; writeDocument asks for one
    // again at the first save.
    document->setAutosavedContentsPath(autosave::newPath());
    addDocument(document);
}

FMDocument* DocumentController::frontDocument() const {
    return entries_.empty() ? nullptr : entries_.front()->document.get();
}

QWidget* DocumentController::frontWindow() const {
    return entries_.empty() ? nullptr : entries_.front()->window->window();
}

std::vector<FMDocument*> DocumentController::documents() const {
    std::vector<FMDocument*> out;
    for (const auto& entry : entries_) out.push_back(entry->document.get());
    return out;
}

void DocumentController::reopenAutosavedDocuments() {
    // A file some open document already uses is skipped, so calling this twice opens nothing
    // twice.
    for (const auto& path : autosave::existingFiles()) {
        bool open = false;
        for (const auto& entry : entries_) open = open || entry->document->autosavedContentsPath() == path;
        if (open) continue;
        auto document = std::make_shared<FMDocument>();
        Error error;
        // A file that cannot be read stays where it is and is only logged.
        if (!document->readAutosavedContents(path, &error)) {
            // Kept where it is: a later version may read it.
            logLine("autosave: cannot reopen " + path + ": " + error.message());
            continue;
        }
        addDocument(document);
        // addDocument puts the new entry first, so entries_.front() is this document's entry.
        if (std::string origin = autosave::originOf(path); !origin.empty()) tellRecovered(*entries_.front(), origin);
    }
}

void DocumentController::tellRecovered(Entry& entry, const std::string& origin) {
    // Set before noteKept, so the keeping record holds the origin too.
    entry.origin = origin;
    noteKept(entry);
    const std::string name = files::lastPathComponent(origin);
    const std::string folder = files::deletingLastPathComponent(origin);
    QWidget* window = entry.window->window();
    // "[*]" is where Qt shows the modified mark that setWindowModified turns on.
    if (window)
        window->setWindowTitle(
            QString::fromStdString(format(localized("%@ (Recovered from %@)"), name.c_str(), folder.c_str())) + "[*]");
    Alert alert;
    alert.messageText = format(localized("This document holds the latest changes of “%@”."),
                               files::deletingPathExtension(name).c_str());
    alert.informativeText = format(
        localized("They could not be saved in “%@” when Fablemark last ended. Choose File > Save As... to keep them."),
        origin.c_str());
    alert.beginSheetModalForWindow(window, {});
}

bool DocumentController::saveAllDocuments() {
    // Terminating: everything is written at once and nothing is asked.
    if (terminating_) {
        saveAllDocumentsWithoutAsking();
        return true;
    }
    bool allSaved = true;
    // (Windows may close during a question: a save written meanwhile whose window waited for it.)
    for (FMDocument* document : documents()) {
        Entry* entry = entryFor(document);
        if (!entry) continue;
        commitEditing(*entry);
        // (The user's choice under way, Save As or Save Anyway, is asked about again once it is written, if at all.)
        if (changedElsewhere(*entry) && !saving(*entry)) {
            if (!settleBeforeClosing(*entry)) return false;
            continue;
        }
        // The save is called before the "&&", so every document is tried even after one has
        // failed.
        allSaved = autosaveDocument(*entry->document) && allSaved;
    }
    // True when all were saved, or when the user chose Quit Anyway (the second button).
    return allSaved || goOnDespiteFailedSave("Some documents could not be saved.",
                                             "If you quit now, their latest changes are lost.", "Quit Anyway");
}

// ---- documents --------------------------------------------------------------------------------------------------

DocumentController::Entry* DocumentController::entryFor(const FMDocument* document) const {
    for (const auto& entry : entries_)
        if (entry->document.get() == document) return entry.get();
    return nullptr;
}

std::shared_ptr<FMWindowController> DocumentController::windowControllerFor(const FMDocument* document) const {
    Entry* entry = entryFor(document);
    return entry ? entry->window : nullptr;
}

std::shared_ptr<FMWindowController> DocumentController::frontWindowController() const {
    return entries_.empty() ? nullptr : entries_.front()->window;
}

std::string DocumentController::autosavePathOf(const FMDocument* document) const {
    // Empty for a document that is not open here.
    return entryFor(document) ? document->autosavedContentsPath() : std::string();
}

void DocumentController::addDocument(const std::shared_ptr<FMDocument>& document) {
    auto entry = std::make_unique<Entry>();
    entry->document = document;
    FMWindowController::Options options;
    options.showWindow = options_.showWindows;
    options.startPreviewClock = options_.startPreviewClock;
    entry->window = FMWindowController::make(document, options);
    FMDocument* raw = document.get();
    // Raw pointers are captured and looked up again when called, so a callback for a closed
    // document does nothing.
    entry->window->shouldClose = [this, raw] { return windowShouldClose(raw); };
    entry->window->didClose = [this, raw] { windowClosed(raw); };
    // What every document holds before a long command is on disk before it runs (the end of the program writes
    // it too, from the snapshot each command leaves, should the main thread still be busy then).
    entry->window->willRunLongCommand = [this] {
        for (FMDocument* document : documents())
            if (document->isDocumentEdited()) autosaveDocument(*document);
    };
    new ActivationWatcher(entry->window->window(), [this, raw] { windowActivated(raw); });
    MainMenu::install(*entry->window, *this);
    auto& center = NotificationCenter::defaultCenter();
    // Undo, redo and the closing of an undo group each count as a change; the tokens are kept so
    // closing removes the observers.
    for (const char* name : {kUndoManagerDidUndoChangeNotification, kUndoManagerDidRedoChangeNotification,
                             kUndoManagerDidCloseUndoGroupNotification})
        entry->tokens.push_back(center.addObserver(name, document->undoManager().get(),
                                                   [this, raw](const Notification&) { documentChanged(raw); }));
    noteKept(*entry);
    // A new document becomes the front one.
    entries_.insert(entries_.begin(), std::move(entry));
    if (options_.showWindows) {
        if (auto* window = entries_.front()->window->window()) window->activateWindow();
    }
}

void DocumentController::windowActivated(FMDocument* document) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [document](const auto& e) { return e->document.get() == document; });
    // Rotating moves only that entry: [A, B, C] with C activated becomes [C, A, B]. Unknown or
    // already-front documents change nothing.
    if (it == entries_.end() || it == entries_.begin()) return;
    std::rotate(entries_.begin(), it, it + 1);
}

void DocumentController::documentChanged(FMDocument* document) {
    Entry* entry = entryFor(document);
    if (!entry) return;
    if (auto* window = entry->window->window()) window->setWindowModified(document->isDocumentEdited());
    // A command has ended (not a group inside one): the end of the program writes the state it left should the
    // main thread be busy then.
    if (document->undoManager()->groupingLevel() == 0) keepState(*entry);
    scheduleAutosave(document);
}

void DocumentController::scheduleAutosave(FMDocument* document) {
    // Keyed by document and "autosave": each change restarts the delay, so a run of edits writes
    // once, autosaveDelay after the last one. The entry is looked up again when the call fires, so
    // a closed document is skipped.
    cancelAndPerform(
        document, "autosave",
        [this, document] {
            if (Entry* e = entryFor(document)) autosaveDocument(*e->document);
        },
        options_.autosaveDelay);
}

void DocumentController::noteKept(Entry& entry) {
    FMDocument& document = *entry.document;
    keeping::Place place;
    place.titled = !document.fileURL().empty();
    // Only an untitled document with an autosave file can be moved to another file.
    if (!place.titled && !document.autosavedContentsPath().empty()) {
        // A write found another program had written the autosave file: the document went on in a file of its own.
        if (std::string moved = entry.kept->autosaveMovedFrom(document.autosavedContentsPath()); !moved.empty())
            document.setAutosavedContentsPath(moved);
    }
    // The titled file's path and stamp, else the autosave file's.
    place.path = place.titled ? pathOfURL(document.fileURL()) : document.autosavedContentsPath();
    place.stamp = place.titled ? document.fileStamp() : document.autosavedContentsStamp();
    place.origin = entry.origin;
    entry.kept->note(place);
    // Unedited: the change count is kept with no snapshot, so nothing is written for it at the
    // end.
    if (!document.isDocumentEdited()) entry.kept->keep(document.changeCount(), nullptr);
}

void DocumentController::keepState(Entry& entry) {
    noteKept(entry);
    const FMDocument& document = *entry.document;
    // No snapshot when unedited or when this change count is kept already.
    if (!document.isDocumentEdited() || entry.kept->keptChangeCount() == document.changeCount()) return;
    Error error;
    if (auto snapshot = document.snapshot(false, &error))
        entry.kept->keep(document.changeCount(), std::move(snapshot));
    else  // the end writes the state kept before
        logLine("the state of " + document.displayName() + " could not be kept: " + error.message());
}

bool DocumentController::writeDocument(Entry& entry, Error* error, bool overwriteChanges, bool tell) {
    FMDocument& document = *entry.document;
    // The document's place is the new file once the Save As under way is written: changes made meanwhile go there
    // then (finishSave schedules their autosave), not into the file it leaves.
    if (savingAs(entry)) return true;
    noteKept(entry);
    // Titled and not told to overwrite: a file changed by another program is reported as an error
    // and nothing is written.
    if (!document.fileURL().empty() && !overwriteChanges && entry.kept->fileChangedElsewhere()) {
        if (error) *error = keeping::changedElsewhereError();
        return false;
    }
    // An untitled document gets its autosave path at the first write when it has none yet.
    if (document.fileURL().empty() && document.autosavedContentsPath().empty())
        document.setAutosavedContentsPath(autosave::newPath());
    Request request;
    request.overwrite = overwriteChanges;
    request.tell = tell;
    return answer(save(entry, request), error);
}

int DocumentController::ask(const Alert& alert) {
    int answer = 0;
    whileAsking([&] { answer = alert.runModal(); });
    return answer;
}

std::string DocumentController::askForPath(FMDocument& document) {
    std::string path;
    if (savePanel) whileAsking([&] { path = savePanel(document); });
    return path;
}

void DocumentController::whileAsking(const std::function<void()>& question) {
    // asking_ counts nested questions; only the end of the outermost one, with a quit waiting and
    // no saves left, goes on with the quit.
    ++asking_;
    question();
    // A quit whose saves were written meanwhile goes on now (not inside the question: it closes every window).
    if (--asking_ == 0 && quitWhenSaved_ && jobs_.empty()) {
        // Held weakly, so a controller destroyed before the queued call runs is skipped.
        std::weak_ptr<DocumentController*> owner = self_;
        mainQueue().async([owner] {
            if (auto controller = owner.lock()) (*controller)->settleSaves();
        });
    }
}

bool DocumentController::goOnDespiteFailedSave(const char* message, const char* body, const char* goOn) {
    Alert alert;
    alert.messageText = localized(message);
    alert.informativeText = localized(body);
    alert.addButtonWithTitle(localized("Cancel"));
    alert.addButtonWithTitle(localized(goOn));
    // Cancel is the first button, so only the second one goes on.
    return ask(alert) == AlertSecondButtonReturn;
}

bool DocumentController::autosaveDocument(FMDocument& document) {
    Entry* entry = entryFor(&document);
    if (!entry) return false;
    // Terminating: the write is started at once, regardless of waiting saves or questions.
    if (terminating_) {
        saveWithoutAsking(*entry);
        return true;
    }
    // A pending delayed autosave would only repeat this one.
    cancelPreviousPerformRequests(&document, "autosave");
    // Nothing to keep: an unchanged document (an untitled one reopened from its autosave file counts as changed), or
    // an untitled one whose autosave file holds it as it is.
    if (!document.isDocumentEdited() || (!entry->changedElsewhere && entry->placeHolds == document.changeCount()))
        return true;
    Error error;
    if (!writeDocument(*entry, &error)) {
        // The first discovery asks the user, unless a quit is under way; later ones only refresh
        // the aside copy.
        if (isChangedElsewhere(error))
            return keepChangesAside(*entry, !entry->changedElsewhere && !quitting_ && !quitWhenSaved_);
        reportFailedSave(*entry, error);
        return false;
    }
    return true;  // under way: the title's edited mark goes once it is written (finishSave)
}

bool DocumentController::isChangedElsewhere(const Error& error) {
    return error.domain == errors::kFablemarkDomain && error.code == keeping::kFileChangedElsewhereError;
}

bool DocumentController::keepChangesAside(Entry& entry, bool ask) {
    FMDocument& document = *entry.document;
    // First discovery only: the flags are set, the fact is logged and the title is marked once.
    if (!entry.changedElsewhere) {
        entry.changedElsewhere = true;
        entry.replacedElsewhere = entry.kept->fileReplacedElsewhere();
        logLine(document.displayName() +
                (entry.replacedElsewhere ? ": the file was replaced by another application"
                                         : ": the file was changed by another application") +
                "; not overwritten");
        if (QWidget* window = entry.window->window())
            window->setWindowTitle(QString::fromStdString(format(entry.replacedElsewhere
                                                                     ? localized("%@ (Replaced by Another Application)")
                                                                     : localized("%@ (Changed by Another Application)"),
                                                                 entry.window->windowTitle().c_str())) +
                                   "[*]");
    }
    // The aside copy is written on every call, so it follows the latest changes.
    const bool kept = writeRecoveryCopy(entry);
    if (!kept) reportAsideFailed(entry);
    // At most one sheet at a time; its answer finds the entry again, since the window may have
    // closed meanwhile.
    if (ask && !entry.askingAboutChange) {
        entry.askingAboutChange = true;
        FMDocument* raw = &document;
        changedElsewhereAlert(entry).beginSheetModalForWindow(entry.window->window(), [this, raw](int answer) {
            if (Entry* e = entryFor(raw)) {
                e->askingAboutChange = false;
                resolveChange(*e, answer);
            }
        });
    }
    return kept;
}

Alert DocumentController::changedElsewhereAlert(const Entry& entry) {
    Alert alert;
    const std::string path = pathOfURL(entry.document->fileURL());
    std::error_code noLink;
    // Gives an empty path when the file is not a link, without throwing.
    const std::string linked = std::filesystem::read_symlink(path, noLink).string();
    // Three texts: the file was changed, it was replaced by a link, or a link was replaced by a
    // file.
    if (!entry.replacedElsewhere) {
        alert.messageText = localized("The file has been changed by another application");
        alert.informativeText = format(
            localized("“%@” was changed since Fablemark last opened or saved it. Your latest changes are kept in "
                      "the autosave folder until you choose: Save As... keeps them in a new file, Revert "
                      "discards them and shows the file as it is now, Save Anyway writes them over the other "
                      "application’s changes."),
            path.c_str());
    } else if (!linked.empty()) {
        alert.messageText = localized("The file has been replaced by another application");
        alert.informativeText = format(
            localized("“%@” was replaced by a link to “%@” since Fablemark last opened or saved it. Your latest "
                      "changes are kept in the autosave folder until you choose: Save As... keeps them in a new "
                      "file, Revert discards them and shows the file the link leads to, Save Anyway puts them in "
                      "place of the link (the file it leads to stays as it is)."),
            path.c_str(), linked.c_str());
    } else {
        alert.messageText = localized("The file has been replaced by another application");
        alert.informativeText = format(
            localized("“%@” was a link and was replaced by a file since Fablemark last opened or saved it. Your "
                      "latest changes are kept in the autosave folder until you choose: Save As... keeps them in a "
                      "new file, Revert discards them and shows the file as it is now, Save Anyway writes them "
                      "over that file (the file the link led to stays as it is)."),
            path.c_str());
    }
    // The order of the buttons decides the answer number resolveChange receives.
    for (const char* button : {"Save As...", "Revert", "Save Anyway", "Cancel"})
        alert.addButtonWithTitle(localized(button));
    return alert;
}

bool DocumentController::resolveChange(Entry& entry, int answer) {
    FMDocument& document = *entry.document;
    Error error;
    switch (answer) {
    case kKeepInNewFile: {
        const std::string path = askForPath(document);
        // A cancelled panel is not a failure and reports nothing.
        if (path.empty()) return false;
        if (saveDocumentAs(document, path, &error)) return true;
        break;
    }
    case kRevert:
        // A save of the changes still under way would find the file read anew as the document's own.
        waitForSavesOf(entry);
        if (!document.readFromURL(document.fileURL(), kFablemarkDocumentType, &error)) {
            showAlertWithTitle(format(localized("The document “%@” could not be read again."),
                                      document.displayName().c_str()),
                               readFailureText(error), entry.window->window());
            return false;
        }
        // Undo steps would apply to the content that was discarded.
        document.undoManager()->removeAllActions();
        dropWhatSavesKeep(entry, false);
        changesSettled(entry);
        return true;
    case kOverwrite:
        // Settled once written (finishSave).
        if (writeDocument(entry, &error, true, true)) return true;
        break;
    default:  // Cancel: the changes stay in the autosave folder, and the next save the user asks for asks again
        return false;
    }
    // Reported even if an earlier failure was shown already.
    entry.saveFailureReported = false;
    reportFailedSave(entry, error);
    return false;
}

bool DocumentController::changedElsewhere(const Entry& entry) {
    const FMDocument& document = *entry.document;
    // Only an edited, titled document counts, flagged before or detected now by the keeping
    // record.
    return document.isDocumentEdited() && !document.fileURL().empty() &&
           (entry.changedElsewhere || entry.kept->fileChangedElsewhere());
}

bool DocumentController::settleBeforeClosing(Entry& entry) {
    // The changes go aside first, so the user's choice never risks them.
    keepChangesAside(entry, false);
    const int answer = ask(changedElsewhereAlert(entry));
    if (answer != kRevert) return resolveChange(entry, answer);
    // Nothing to read: the window goes.
    dropWhatSavesKeep(entry, false);
    autosave::remove(entry.kept->clearAside());
    entry.document->updateChangeCount(false);
    noteKept(entry);
    return true;
}

void DocumentController::changesSettled(Entry& entry) {
    // Clears everything the conflict set up: the aside copy, the flags, the report flag and the
    // pending autosave.
    dropWhatSavesKeep(entry, true);
    autosave::remove(entry.kept->clearAside());
    entry.changedElsewhere = entry.replacedElsewhere = false;
    entry.saveFailureReported = false;
    cancelPreviousPerformRequests(entry.document.get(), "autosave");
    // Changes made while the choice was written are saved in place, as any change.
    if (entry.document->isDocumentEdited()) scheduleAutosave(entry.document.get());
    if (QWidget* window = entry.window->window()) {
        window->setWindowTitle(QString::fromStdString(entry.window->windowTitle()) + "[*]");
        window->setWindowModified(entry.document->isDocumentEdited());
    }
    noteKept(entry);
}

void DocumentController::reportFailedSave(Entry& entry, const Error& error) {
    logLine("save of " + entry.document->displayName() + " failed: " + error.message());
    // Always logged, but shown once until saveFailureReported is cleared.
    if (entry.saveFailureReported) return;
    entry.saveFailureReported = true;
    std::string body = error.failureReason.empty() ? error.description : error.failureReason;
    if (body.empty()) body = error.message();
    body += "\n" + localized("The last saved version of the file is unchanged.");
    Alert alert;
    alert.messageText = format(localized("The document “%@” could not be saved."),
                               entry.document->displayName().c_str());
    alert.informativeText = body;
    alert.beginSheetModalForWindow(entry.window->window(), {});
}

void DocumentController::reportAsideFailed(Entry& entry) {
    reportFailedSave(entry, Error(errors::kFablemarkDomain, keeping::kFileChangedElsewhereError,
                                  localized("The file has been changed by another application"),
                                  localized("Your changes could not be kept in the autosave folder either.")));
}

bool DocumentController::saveDocumentAs(FMDocument& document, const std::string& given, Error* error) {
    Entry* entry = entryFor(&document);
    // Without an extension ".fmd" is added: "/home/u/Plan" becomes "/home/u/Plan.fmd", while
    // "Plan.v2" is kept as it is.
    std::string path = absoluteDocumentPath(given);
    if (files::pathExtension(path).empty()) path += ".fmd";
    if (!entry) {
        if (error)
            *error = Error(errors::kFablemarkDomain, -2, localized("The document could not be written."),
                           localized("It is not open in a window."));
        return false;
    }
    // The rest (the document titled there, its autosave file gone) follows once it is written (finishSave).
    Request request;
    // Titling the document there and removing its autosave file happen only after the write ends.
    request.target = keeping::Target::NewFile;
    request.path = path;
    request.tell = true;
    return answer(save(*entry, request), error);
}

std::string DocumentController::savePanelStartPath(const FMDocument& document) {
    const std::string saved = document.fileURL().empty() ? std::string() : URL::filePathOf(document.fileURL());
    if (!saved.empty()) return saved;
    // Untitled: "<Documents>/<display name>.fmd", or the home folder when there is no Documents
    // folder.
    std::string folder = files::documentsDirectory();
    bool directory = false;
    if (!files::fileExists(folder, &directory) || !directory) folder = files::homeDirectory();
    return files::appendingPathComponent(folder, document.displayName() + ".fmd");
}

bool DocumentController::saveDocument(FMDocument& document) {
    // A document whose Save As is being written has its place already: the changes since go there once it is.
    Entry* named = entryFor(&document);
    // Titled, or in the middle of a Save As: written in place rather than asking for a path.
    if (!document.fileURL().empty() || (named && savingAs(*named))) {
        Entry* entry = named;
        if (!entry) return false;
        entry->saveFailureReported = false;  // an explicit save always tells
        Error error;
        if (!writeDocument(*entry, &error, false, true)) {
            // A conflict puts the changes aside and asks; any other failure is reported.
            if (isChangedElsewhere(error))
                keepChangesAside(*entry, true);
            else
                reportFailedSave(*entry, error);
            return false;
        }
        // The explicit save covers what a pending autosave would write.
        cancelPreviousPerformRequests(&document, "autosave");
        return true;
    }
    const std::string path = askForPath(document);
    if (path.empty()) return false;
    Error error;
    // Failure after the user chose a path is reported even if an earlier one was.
    if (!saveDocumentAs(document, path, &error)) {
        if (Entry* entry = entryFor(&document)) {
            entry->saveFailureReported = false;
            reportFailedSave(*entry, error);
        }
        return false;
    }
    return true;
}

bool DocumentController::windowShouldClose(FMDocument* document) {
    Entry* entry = entryFor(document);
    // Quitting, or closing regardless, needs no question; a window already waiting for its save
    // refuses until that save ends.
    if (!entry || quitting_ || entry->closeAnyway) return true;
    if (entry->closeWhenSaved) return false;  // it closes once its save is written
    commitEditing(*entry);
    if (savingAs(*entry)) {  // named already: it closes once that is written (and stays when that fails)
        entry->closeWhenSaved = true;
        return false;
    }
    // Unedited: closes at once.
    if (!document->isDocumentEdited()) return true;
    bool goOn = false;
    // Titled: saved in place without asking; a failure offers Close Anyway.
    if (!document->fileURL().empty()) {
        if (changedElsewhere(*entry))
            goOn = settleBeforeClosing(*entry);
        else if (!(goOn = autosaveDocument(*document)))
            return goOnDespiteFailedSave("The document could not be saved.",
                                         "If you close it now, its latest changes are lost.", "Close Anyway");
    } else {
        Alert alert;
        alert.messageText = format(localized("Do you want to save the changes made to the document “%@”?"),
                                   document->displayName().c_str());
        alert.informativeText = localized("Your changes will be lost if you don’t save them.");
        // Save, Cancel, Don't Save give the first, second and third answer.
        alert.addButtonWithTitle(localized("Save..."));
        alert.addButtonWithTitle(localized("Cancel"));
        alert.addButtonWithTitle(localized("Don’t Save"));
        switch (ask(alert)) {
        case AlertFirstButtonReturn: goOn = saveDocument(*document); break;
        case AlertThirdButtonReturn:
            // Removed again should a save under way write it.
            dropWhatSavesKeep(*entry, false);
            autosave::remove(document->autosavedContentsPath());
            document->setAutosavedContentsPath({});
            entry->kept->keep(0, nullptr);  // nothing of it is to be written any more
            return true;
        default: return false;
        }
    }
    if (!goOn) return false;
    // The save is written off the main thread: the window closes once it is (settleWithWindow).
    if (document->isDocumentEdited() && saving(*entry)) {
        entry->closeWhenSaved = true;
        return false;
    }
    return true;
}

void DocumentController::windowClosed(FMDocument* document) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [document](const auto& e) { return e->document.get() == document; });
    if (it == entries_.end()) return;
    // Moved into a shared pointer so the queued call below can keep the entry, and its window,
    // alive.
    std::shared_ptr<Entry> entry(std::move(*it));
    entries_.erase(it);
    auto& center = NotificationCenter::defaultCenter();
    for (auto token : entry->tokens) center.removeObserver(token);
    // Pending calls stop, and what the document keeps is handed to retire before its window goes.
    cancelAll(document);
    retire(entry->kept);
    // The window is still inside its close event: it goes once that has returned.
    mainQueue().async([entry] { entry->window.reset(); });
}

bool DocumentController::closeDocument(FMDocument& document) {
    auto controller = windowControllerFor(&document);
    if (!controller || !controller->window()) return false;
    // Goes through the window's own close event, so windowShouldClose decides.
    return controller->window()->close();
}

void DocumentController::closeAllWindows() {
    // quitting_ makes windowShouldClose agree without asking; the callbacks are cleared so no
    // window reports back while it is destroyed.
    const bool wasQuitting = quitting_;
    quitting_ = true;
    while (!entries_.empty()) {
        std::unique_ptr<Entry> entry = std::move(entries_.front());
        entries_.erase(entries_.begin());
        auto& center = NotificationCenter::defaultCenter();
        for (auto token : entry->tokens) center.removeObserver(token);
        cancelAll(entry->document.get());
        retire(entry->kept);
        entry->window->shouldClose = nullptr;
        entry->window->didClose = nullptr;
        entry->window.reset();
    }
    quitting_ = wasQuitting;
}

void DocumentController::quit() {
    // A second quit while saves are awaited does nothing.
    if (quitWhenSaved_) return;  // waiting for the saves already
    if (!saveAllDocuments()) return;
    // Saves still being written: the windows stay and the quit goes on when they end.
    if (!jobs_.empty() && !terminating_) {
        // The windows stay until the saves are written (settleSaves goes on then).
        quitWhenSaved_ = true;
        saveFailedWhileQuitting_ = false;
        return;
    }
    quitting_ = true;
    closeAllWindows();
    if (terminate) terminate();
}

void DocumentController::saveAllDocumentsWithoutAsking(bool windowsUsable) {
    // Both flags make later saves and closings skip every question.
    quitting_ = terminating_ = true;
    quitWhenSaved_ = false;
    for (auto& entry : entries_) {
        if (windowsUsable) commitEditing(*entry);
        saveWithoutAsking(*entry);
    }
    // The saves under way end first; then what documents whose windows have gone still keep is written.
    waitForSaves();
    keeping::writeEverything(false);
}

void DocumentController::commitEditing(Entry& entry) {
    if (entry.window) entry.window->commitTyping();
    FMCanvasEditorView* canvas = entry.window ? entry.window->canvasView() : nullptr;
    // The canvas's text edit is committed only when one is open.
    if (!canvas || !canvas->textLayerBeingEdited()) return;
    canvas->endEditing();
    // The commit is a step of the undo group still open in this turn: the document is changed already.
    entry.document->updateChangeCount(true);
}

void DocumentController::saveWithoutAsking(Entry& entry) {
    FMDocument& document = *entry.document;
    cancelPreviousPerformRequests(&document, "autosave");
    if (!document.isDocumentEdited()) return;
    // An untitled document gets an autosave path so its changes have a place.
    if (document.fileURL().empty() && document.autosavedContentsPath().empty())
        document.setAutosavedContentsPath(autosave::newPath());
    // The end: written now, whatever it waits for.
    Request request;
    request.target = keeping::Target::Anyhow;
    request.now = true;
    save(entry, request);
}

bool DocumentController::writeRecoveryCopy(Entry& entry) {
    // Skips one write when the aside copy is current and clears the flag, so the next call writes
    // again.
    if (std::exchange(entry.asideCopyCurrent, false)) return true;
    Request request;
    request.target = keeping::Target::Aside;
    return answer(save(entry, request), nullptr);
}

// ---- menu commands ----------------------------------------------------------------------------------------------

bool DocumentController::handlesAction(const std::string& action) {
    static const char* const names[] = {command::newDocument,    command::openDocument,
                                        command::openRecent,     command::clearRecentDocuments,
                                        command::performClose,   command::saveDocument,
                                        command::saveDocumentAs, command::undo,
                                        command::redo,           command::terminate};
    for (const char* name : names)
        if (action == name) return true;
    return false;
}

void DocumentController::perform(const std::string& action, QAction* sender, FMDocument* document) {
    // The given document is used only when it is open here; otherwise the front one.
    FMDocument* front = document && entryFor(document) ? document : frontDocument();
    if (action == command::newDocument) {
        newUntitledDocument();
    } else if (action == command::openDocument) {
        // Each chosen file is opened in turn, and each failure gets its own alert.
        for (const auto& path : openPanel ? openPanel() : std::vector<std::string>{}) {
            std::string error;
            if (!openDocumentAtPath(path, &error))
                showAlertWithTitle(format(localized("The document “%@” could not be opened."),
                                          files::lastPathComponent(path).c_str()),
                                   error);
        }
    } else if (action == command::openRecent) {
        const std::string path = sender ? sender->data().toString().toStdString() : std::string();
        std::string error;
        if (!path.empty() && !openDocumentAtPath(path, &error)) {
            // A recent entry that cannot be opened is dropped from the list.
            recentDocuments::remove(path);
            showAlertWithTitle(format(localized("The document “%@” could not be opened."),
                                      files::lastPathComponent(path).c_str()),
                               error);
        }
    } else if (action == command::clearRecentDocuments) {
        recentDocuments::clear();
    } else if (action == command::performClose) {
        if (front) closeDocument(*front);
    } else if (action == command::saveDocument) {
        if (front) saveDocument(*front);
    } else if (action == command::saveDocumentAs) {
        if (front) {
            const std::string path = askForPath(*front);
            Error error;
            if (!path.empty() && !saveDocumentAs(*front, path, &error))
                if (Entry* entry = entryFor(front)) {
                    entry->saveFailureReported = false;
                    reportFailedSave(*entry, error);
                }
        }
    } else if (action == command::undo) {
        if (front && front->undoManager()->canUndo()) front->undoManager()->undo();
    } else if (action == command::redo) {
        if (front && front->undoManager()->canRedo()) front->undoManager()->redo();
    } else if (action == command::terminate) {
        // Quitting deletes every window, with its menu bar and the item that sent this: the menu is still inside
        // its click (and Qt goes on with the menu after the item's signal), so quit once that has returned.
        if (applicationStateWatcher_)
            QMetaObject::invokeMethod(
                applicationStateWatcher_.data(), [this] { quit(); }, Qt::QueuedConnection);
        else
            quit();
    }
}

bool DocumentController::validateMenuItem(QAction* item, FMDocument* document) const {
    const std::string action = item->property(kActionProperty).toString().toStdString();
    FMDocument* front = document && entryFor(document) ? document : frontDocument();
    if (action == command::undo || action == command::redo) {
        // The item's title names the next step, such as "Undo Move", only when that step can run.
        const bool undo = action == command::undo;
        const auto& manager = front ? front->undoManager() : nullptr;
        const bool can = manager && (undo ? manager->canUndo() : manager->canRedo());
        const std::string name = manager ? (undo ? manager->undoActionName() : manager->redoActionName()) : "";
        std::string title = localized(undo ? "Undo" : "Redo");
        if (can && !name.empty()) title += " " + name;
        item->setText(QString::fromStdString(title));
        return can;
    }
    if (action == command::performClose || action == command::saveDocument || action == command::saveDocumentAs)
        return front != nullptr;
    // Enabled only when the list has entries.
    if (action == command::clearRecentDocuments) return !recentDocuments::list().empty();
    return true;
}

}  // namespace fm
