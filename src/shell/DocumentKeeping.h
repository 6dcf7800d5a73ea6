#pragma once
// Keeping documents: every write of a document's bytes, and what the end of the program writes whatever its main
// thread is doing.
//
// Each document the program holds has a `keeping::Kept`, from its window's opening until the window has closed and
// the document's last write has ended. The main thread notes in it where the document lives (`Place`) and, at the
// end of each command that changed it, the saved form of the state that command left (a DocumentSnapshot, one walk
// of the model; dropped once the document is not edited). `write` writes a snapshot of a document (any thread);
// `writeEverything` writes, for every document, the latest state that is not written yet: the end of the program
// without the user (a termination signal, the display gone), run also on the termination signals' watcher thread
// when the main thread is busy, so that a signal loses at most the command still running.
//
// Where the bytes go (`Target`): the document's place (a titled document's file, refused with
// kFileChangedElsewhereError when another program changed the file since the program last read or wrote it; an
// untitled document's autosave file), a file the user chose, or a copy aside in the autosave folder (else the spare,
// else the runtime folder) with a note of the titled document it belongs to, which the next launch reopens. The
// end writes aside when the document's changes go there already, else to its place and, when that refuses them,
// aside. The place's stamp is looked at before the write and again once the file is written, right before it takes
// the place's name (files::WriteGuard): a titled document's file written by another program meanwhile is not
// replaced, and what was written becomes the copy aside; an untitled document whose autosave file another program
// wrote (its program on another display reopened the same file) goes on in a new autosave file. A link another
// program put in a titled document's place is replaced itself, never the file it names.
//
// A write's bytes go to a temporary beside the file first (files::PreparedWrite), outside any lock: a large
// document's write and flush hold up no other. Only what must be exclusive passes one gate: the temporary taking the
// file's name, with the look at the file's stamp right before it and the record of what was written. A write that
// may be of an older state (a save on a thread of its own, the end's kept states) is not renamed where this
// program wrote the same state or a newer one meanwhile. An end from the watcher lets the writes under way when it
// begins finish first, then holds the gate to the end of the process: no other write begins, nor takes a document's
// name, after it.
//
// The end loses nothing silently. A state the end could not write is kept with the document's record (the record
// outlives the document's window for it) and noted as lost. A write that failed for want of memory is tried again
// once the decoded pictures the picture cache keeps have been let go (the end writes pictures' encoded bytes, never
// their pixels), its bytes handed to the file piece by piece as they are made (the pictures' from where they lie),
// and once more after the program's windows have gone (main); what is lost then is told on standard error
// (`tellLosses`), and the program ends with a status that says so.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Files.h"

namespace fm {

class DocumentSnapshot;

namespace keeping {

// The code (domain "com.tarnwick.fablemark.error") of a save refused because another program changed the file, and
// its error.
inline constexpr int64_t kFileChangedElsewhereError = -3;
Error changedElsewhereError();

// Where a document lives, as the main thread last noted it.
struct Place {
    std::string path;  // titled: its file; untitled: its autosave file (empty: none made yet)
    bool titled = false;
    std::optional<files::FileStamp> stamp;  // titled: its file as the program last read or wrote it (none: unknown)
    std::string origin;  // untitled: the titled document whose changes it holds (the note beside a copy aside)
};

enum class Target {
    Place,    // the document's place
    NewFile,  // a file the user chose (Save As)
    Aside,    // a copy aside
    Anyhow,   // the end: aside when the changes go there already, else the place, and aside when that refuses them
};

// What became of a write.
struct Outcome {
    bool written = false;  // the state is in `path` (also when it, or a newer one, was there already: `skipped`)
    bool skipped = false;
    bool aside = false;  // it went to a copy aside
    std::string path;
    files::FileStamp stamp;  // of the file at `path`
    Error error;             // why it was not written where it was to go (also when it went aside instead)
    std::optional<std::vector<uint8_t>> bytes;  // the finished bytes, when they were written nowhere
};

class Kept {
public:
    // Main thread.
    void note(const Place& place);
    // The saved form of the state `changeCount` of the document, or null: nothing to keep (not edited).
    void keep(uint64_t changeCount, std::shared_ptr<DocumentSnapshot> snapshot);
    // The state the kept snapshot holds, if there is one.
    std::optional<uint64_t> keptChangeCount() const;
    // Whether another program changed a titled document's file since the program last read or wrote it: the file
    // is neither the one its place notes nor the one a write of it left (a save on its own thread may have written
    // it before the main thread heard). While a write of ours replaces it, no: that write's own check decides.
    bool fileChangedElsewhere() const;
    // Whether that change was a replacement: the path became a symbolic link since (or stopped being one).
    bool fileReplacedElsewhere() const;
    // The copy aside its changes went to (empty: none). Main thread: `clearAside` forgets it and answers it.
    std::string asidePath() const;
    std::string clearAside();
    // Where an untitled document went on when a write found another program had written its autosave file at
    // `path` (empty: it did not move from there).
    std::string autosaveMovedFrom(const std::string& path) const;

private:
    friend struct Access;
    Place place_;
    std::string asidePath_;
    std::shared_ptr<DocumentSnapshot> snapshot_;
    uint64_t snapshotChangeCount_ = 0;
    struct Written {
        uint64_t changeCount;
        files::FileStamp stamp;
    };
    std::vector<std::pair<std::string, Written>> written_;    // by file: the newest state written there
    std::vector<std::string> writing_;                        // files a write of ours is replacing now
    std::vector<std::pair<std::string, std::string>> moved_;  // untitled: autosave files left to another program
    std::optional<std::vector<uint8_t>> thumbnail_;           // of the document's last save
    struct Lost {
        uint64_t changeCount;  // the state the end could not write
        Error error;
    };
    std::optional<Lost> lost_;  // lost unless that state, or a newer one, is written later
    bool retired_ = false;      // the document's window has gone (the record stays while its state is lost)
};

// Main thread: a document's record, kept for the end from now on, and forgotten (once the end has written its
// state, where it could not yet).
std::shared_ptr<Kept> add();
void remove(const std::shared_ptr<Kept>& kept);

struct How {
    std::string path;         // NewFile: the file
    bool overwrite = false;   // Place: although another program changed the file
    bool mayBeOlder = false;  // the state may be older than one written since (a save on a thread of its own, the
                              // end's): not written where this program wrote it, or a newer one, already
    bool piecewise = false;   // the file's bytes handed to it as they are made, never whole in memory (the end's
                              // write once the memory for them could not be had)
};
// Any thread: finishes `snapshot` (state `changeCount` of the document; waiting for what it left for later) and
// writes it as `target` and `how` say.
Outcome write(Kept& kept, uint64_t changeCount, DocumentSnapshot& snapshot, Target target, const How& how = {});
// Any thread: finished bytes (an outcome's, written nowhere) aside.
Outcome writeAside(Kept& kept, uint64_t changeCount, const std::vector<uint8_t>& bytes);

// Main thread: the end's write of the document's present state, the state `changeCount`, failed (`outcome`): the
// document's latest changes are lost unless a later write of the end writes it. `snapshot` (null: none could be
// taken) is kept for that, unless its bytes were made already.
void endWriteFailed(Kept& kept, uint64_t changeCount, std::shared_ptr<DocumentSnapshot> snapshot,
                    const Outcome& outcome);

// Any thread: writes, for every document, the state its kept snapshot holds, where the end writes (Target::Anyhow),
// unless it is written there already; where that fails for want of memory, again piece by piece once the picture
// cache's decoded pictures have been let go. With `holdGate` the gate stays held afterwards, to the end of the
// process. Answers whether every document's kept state is written (nothing lost).
bool writeEverything(bool holdGate);

// What the end could not write of a document: its name, why, and where an earlier state of it is (its file as last
// saved, a copy aside or autosave file the next launch reopens; empty: nowhere).
struct Loss {
    std::string name;
    Error error;
    std::string earlier;
    bool earlierReopened = false;  // `earlier` is reopened at the next launch (else it is the document's own file)
};
// Any thread.
std::vector<Loss> losses();
// Any thread: tells each loss on standard error (once in the process); answers whether there was any.
bool tellLosses();

// Tests: every rename waits at the gate while one lives (hold it on a thread that writes nothing meanwhile).
class WritesHeld {
public:
    WritesHeld();
    ~WritesHeld();
    WritesHeld(const WritesHeld&) = delete;
    WritesHeld& operator=(const WritesHeld&) = delete;
};

}  // namespace keeping
}  // namespace fm
