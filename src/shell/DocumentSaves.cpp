// DocumentController's saves: each taken on the main thread, finished, written and flushed on a thread of its own
// (a Job), and settled on the main queue once written.
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "canvas/FMCanvasEditorView.h"
#include "document/DocumentSnapshot.h"
#include "document/FMDocument.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/UndoManager.h"
#include "shell/Autosave.h"
#include "shell/DocumentController.h"
#include "shell/DocumentControllerEntry.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"

namespace fm {

namespace {

// Removes a copy a save left in the autosave folder; the record forgets it where it is its copy aside.
void removeLeftCopy(keeping::Kept& kept, const std::string& path) {
    if (kept.asidePath() == path) kept.clearAside();
    autosave::remove(path);
}

}  // namespace

bool DocumentController::answer(const std::optional<keeping::Outcome>& outcome, Error* error) {
    if (!outcome || outcome->written) return true;  // written, or under way
    if (error) *error = outcome->error;
    return false;
}

// A save under way on a thread of its own.
struct DocumentController::Job {
    std::shared_ptr<keeping::Kept> kept;
    Request request;
    uint64_t changeCount = 0;
    bool wasTitled = false;    // the document had a file when the save began
    std::string autosavePath;  // a Save As's document's: it goes once the save is written, even after the window
    // The user let the changes go meanwhile (Revert, Don't Save): what the save leaves in the autosave folder goes.
    bool discarded = false;
    // The user settled another program's change meanwhile: a copy aside the save leaves goes.
    bool asideDropped = false;
    keeping::Outcome outcome;  // once done
    std::atomic<bool> done{false};
    std::thread thread;
};

std::optional<keeping::Outcome> DocumentController::save(Entry& entry, const Request& request) {
    FMDocument& document = *entry.document;
    noteKept(entry);
    // Changes of the undo group still open are not counted yet: the state written is told apart from the one before
    // them (a save of that one may still be under way, and would be taken for it).
    if (document.undoManager()->groupingLevel() > 0) document.updateChangeCount(true);
    const uint64_t changeCount = document.changeCount();
    if (!request.now) {
        for (const auto& job : jobs_) {
            if (job->kept != entry.kept || job->discarded || job->asideDropped || job->changeCount != changeCount ||
                !(job->request == request))
                continue;
            job->request.tell = job->request.tell || request.tell;
            return std::nullopt;
        }
    }
    // The main thread's part: the archive walked (pictures' bytes shared, not copied) and the thumbnail drawn (memory
    // that cannot be had for it is the writing error). The row of screens is laid out first where a layout is still
    // due (a change of the screens, an undo among them, lays it out once its burst is over): the file holds their
    // places as the canvas shows them.
    if (FMCanvasEditorView* canvas = entry.window ? entry.window->canvasView() : nullptr)
        canvas->layoutArtboardsIfDue();
    Error error;
    std::shared_ptr<DocumentSnapshot> snapshot = document.snapshot(true, &error);
    if (!snapshot) {
        keeping::Outcome failed;
        failed.error = error;
        if (request.now) {
            // The end's later writes write the state as it can be kept (without the thumbnail, which it may have
            // failed for), or tell it lost.
            keepState(entry);
            keeping::endWriteFailed(*entry.kept, changeCount, nullptr, failed);
        }
        return failed;
    }
    keeping::How how;
    how.path = request.path;
    how.overwrite = request.overwrite;
    if (request.now) {
        // The present state, written now: newer than anything written before. Where it could not be written, the
        // end's later writes (keeping::writeEverything) try it again.
        keeping::Outcome outcome = keeping::write(*entry.kept, changeCount, *snapshot, request.target, how);
        if (outcome.written)
            finishSave(entry, request, changeCount, !document.fileURL().empty(), outcome);
        else
            keeping::endWriteFailed(*entry.kept, changeCount, std::move(snapshot), outcome);
        return outcome;
    }
    // Finishing the archive (a picture's PNG still being encoded, the thumbnail's PNG), writing and flushing it may
    // take seconds: the main thread goes on, and the save ends on the main queue (settleSaves). Closing the window and
    // quitting wait for it; the end of the program waits for it, or writes the same state itself.
    auto job = std::make_shared<Job>();
    job->kept = entry.kept;
    job->request = request;
    job->changeCount = changeCount;
    job->wasTitled = !document.fileURL().empty();
    if (request.target == keeping::Target::NewFile) job->autosavePath = document.autosavedContentsPath();
    std::weak_ptr<DocumentController*> owner = self_;
    how.mayBeOlder = true;  // a later save may be written first
    // (A failure to write, memory that could not be had among them, is the outcome: keeping::write throws nothing.)
    const auto body = [job, snapshot, how, owner] {
        job->outcome = keeping::write(*job->kept, job->changeCount, *snapshot, job->request.target, how);
        job->done = true;
        runJob("telling of a save's end", [&owner] {
            mainQueue().async([owner] {
                if (auto controller = owner.lock()) (*controller)->settleSaves();
            });
        });
    };
    // A thread that cannot be started (its stack cannot be had) fails the save as memory that cannot be had does.
    if (const auto failure = runJob("starting a save", [&] {
            jobs_.reserve(jobs_.size() + 1);
            job->thread = std::thread(body);
        })) {
        keeping::Outcome failed;
        failed.error = writingError(*failure);
        return failed;
    }
    jobs_.push_back(std::move(job));
    return std::nullopt;
}

void DocumentController::finishSave(Entry& entry, const Request& request, uint64_t changeCount, bool wasTitled,
                                    const keeping::Outcome& outcome) {
    FMDocument& document = *entry.document;
    if (outcome.skipped) {  // the write that put the state there tells (or the program is ending)
        noteKept(entry);
        return;
    }
    const keeping::Target target = request.target;
    const bool inPlace = target == keeping::Target::Place || (target == keeping::Target::Anyhow && !outcome.aside);
    const bool titled = !document.fileURL().empty();
    const auto holds = [&entry, changeCount] {
        entry.placeHolds = std::max(entry.placeHolds.value_or(0), changeCount);
    };
    if (inPlace && titled && outcome.path == pathOfURL(document.fileURL())) {
        document.didSaveToURL(document.fileURL(), outcome.stamp, changeCount);
        holds();
    } else if (inPlace && titled) {
        // An autosave of the document while untitled, ended after it was saved under a name. (A save of its file
        // ended after it was saved under another name leaves that file as it is.)
        if (!wasTitled) autosave::remove(outcome.path);
    } else if (inPlace) {
        if (document.autosavedContentsPath().empty()) document.setAutosavedContentsPath(outcome.path);
        if (document.autosavedContentsPath() == outcome.path) holds();
    } else if (target == keeping::Target::NewFile) {
        document.didSaveToURL(outcome.path, outcome.stamp, changeCount);
        entry.placeHolds = changeCount;
        if (!document.autosavedContentsPath().empty()) {
            autosave::remove(document.autosavedContentsPath());
            document.setAutosavedContentsPath({});
            entry.origin.clear();
        }
        recentDocuments::note(outcome.path);
        // Titled again: the copy kept aside while the old file was another program's is done with.
        changesSettled(entry);
    }
    if (inPlace) entry.saveFailureReported = false;
    if (QWidget* window = entry.window->window())
        window->setWindowModified(document.isDocumentEdited() && !document.fileURL().empty());
    noteKept(entry);
    // Save Anyway written: the file is the document's again.
    if (request.overwrite && entry.changedElsewhere) changesSettled(entry);
}

DocumentController::Entry* DocumentController::entryKeeping(const keeping::Kept* kept) const {
    for (const auto& entry : entries_)
        if (entry->kept.get() == kept) return entry.get();
    return nullptr;
}

bool DocumentController::saving(const Entry& entry) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&entry](const auto& job) { return job->kept == entry.kept; });
}

bool DocumentController::savingAs(const Entry& entry) const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&entry](const auto& job) {
        return job->kept == entry.kept && job->request.target == keeping::Target::NewFile;
    });
}

void DocumentController::settleSaves() {
    // Taken out first: settling one may run a modal question, inside which the next saves that end are settled.
    std::vector<std::shared_ptr<Job>> ended;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if ((*it)->done) {
            ended.push_back(std::move(*it));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& job : ended) {
        if (job->thread.joinable()) job->thread.join();
        settle(*job);
        if (!entryKeeping(job->kept.get())) retire(job->kept);
    }
    if (!quitWhenSaved_ || !jobs_.empty() || asking_) return;
    // The quit that waited for the saves goes on: it asks when one failed, else saves what changed meanwhile.
    quitWhenSaved_ = false;
    if (!std::exchange(saveFailedWhileQuitting_, false)) {
        quit();
        return;
    }
    if (!goOnDespiteFailedSave("Some documents could not be saved.", "If you quit now, their latest changes are lost.",
                               "Quit Anyway"))
        return;
    quitting_ = true;
    closeAllWindows();
    if (terminate) terminate();
}

void DocumentController::settle(Job& job) {
    const keeping::Outcome& outcome = job.outcome;
    Entry* entry = entryKeeping(job.kept.get());
    const bool leftCopy = (outcome.written || outcome.aside) && autosave::isAutosavePath(outcome.path);
    if (job.discarded || (job.asideDropped && outcome.aside)) {
        // What the user let go (or settled otherwise) while it was written is not kept.
        if (leftCopy) removeLeftCopy(*job.kept, outcome.path);
        if (job.discarded || !outcome.written) return;
    }
    if (entry) {
        settleWithWindow(*entry, job);
    } else if (!outcome.written && outcome.bytes) {
        // The window has gone: what could not be written where it was to go is kept aside, as at the end.
        keeping::writeAside(*job.kept, job.changeCount, *outcome.bytes);
    } else if (outcome.written && job.request.target == keeping::Target::NewFile) {
        // Saved under a name as its window closed: no longer an untitled document to reopen.
        autosave::remove(job.autosavePath);
        recentDocuments::note(outcome.path);
    }
}

void DocumentController::settleWithWindow(Entry& entry, Job& job) {
    const keeping::Outcome& outcome = job.outcome;
    FMDocument& document = *entry.document;
    bool failed = false;
    if (outcome.written) {
        finishSave(entry, job.request, job.changeCount, job.wasTitled, outcome);
    } else if (terminating_) {
        saveWithoutAsking(entry);
    } else if (job.request.target == keeping::Target::Place && isChangedElsewhere(outcome.error)) {
        if (entry.kept->fileChangedElsewhere()) {
            // What was written when their save landed is the copy aside already, if it holds the present state.
            entry.asideCopyCurrent = outcome.aside && job.changeCount == document.changeCount();
            const bool ask = (job.request.tell || !entry.changedElsewhere) && !quitWhenSaved_ && !entry.closeWhenSaved;
            if (job.request.tell) entry.saveFailureReported = false;
            failed = !keepChangesAside(entry, ask);
        } else if (outcome.aside && autosave::isAutosavePath(outcome.path)) {
            // The file is the document's again (Save Anyway written meanwhile): the refused copy is not needed.
            removeLeftCopy(*entry.kept, outcome.path);
        }
    } else {
        // An autosave alerts once until a save succeeds; the others always tell.
        if (job.request.tell || job.request.target != keeping::Target::Place) entry.saveFailureReported = false;
        if (job.request.target == keeping::Target::Aside)
            reportAsideFailed(entry);
        else
            reportFailedSave(entry, outcome.error);
        failed = true;
    }
    if (failed && quitWhenSaved_) saveFailedWhileQuitting_ = true;
    if (!entry.closeWhenSaved || (!failed && saving(entry))) return;
    // The window the user closed meanwhile: it closes now (asked again where its file changed elsewhere), or, when
    // its save failed, the user chooses.
    entry.closeWhenSaved = false;
    // (A name chosen for an untitled document that could not be written: it keeps its autosave file, and its window.)
    if (failed && job.request.target == keeping::Target::NewFile) return;
    const std::shared_ptr<FMDocument> closing = entry.document;
    if (failed) {
        if (!goOnDespiteFailedSave("The document could not be saved.",
                                   "If you close it now, its latest changes are lost.", "Close Anyway"))
            return;
        Entry* still = entryFor(closing.get());  // (other saves were settled during the question)
        if (!still) return;
        still->closeAnyway = true;
    }
    closeDocument(*closing);  // (the entry goes with the window)
}

void DocumentController::waitForSaves() {
    for (const auto& job : std::vector<std::shared_ptr<Job>>(jobs_)) {
        if (job->thread.joinable()) job->thread.join();
        job->done = true;
    }
    settleSaves();
}

void DocumentController::waitForSavesOf(const Entry& entry) {
    for (const auto& job : jobs_)
        if (job->kept == entry.kept && job->thread.joinable()) job->thread.join();
}

void DocumentController::dropWhatSavesKeep(const Entry& entry, bool asideOnly) {
    for (const auto& job : jobs_) {
        if (job->kept != entry.kept) continue;
        if (asideOnly)
            job->asideDropped = true;
        else
            job->discarded = true;
    }
}

void DocumentController::retire(const std::shared_ptr<keeping::Kept>& kept) {
    for (const auto& job : jobs_)
        if (job->kept == kept) return;  // the save under way retires it
    keeping::remove(kept);
}
}  // namespace fm
