#pragma once
// FMDocument: one open fmd document. It owns the prototype and the undo manager of its window, reads and writes
// the file (DocumentFile.h), and keeps the runtime copy of the prototype (RuntimeDocument and DocumentMappings)
// that the preview and the exporters read, rebuilding it lazily after edits: the first request after a change
// posts kDocumentWillMutateNotification (engine/RuntimeDocument.h; object: the prototype), so that holders of
// runtime pointers drop them, and rebuilds from the model, keeping the asset records and textures of the images
// still in use.
//
// Saving writes a temporary file beside the file (the file a symbolic link names) and renames it over the old one:
// a failed save leaves the old file as it was. A file made read-only (no write permission, or none for this
// process) is not replaced: the save fails. Opening a file removes the temporaries that interrupted saves left in
// its folder.
//
// The document remembers the stamp (files::FileStamp: which file, its modification time and size, whether the path
// was a symbolic link) of its file as it last read or wrote it. A save to its own file that finds another stamp
// there (another program saved it, or replaced it), before it writes or once it has written and is about to
// replace the file, fails with kFileChangedElsewhereError and replaces nothing, unless told to overwrite. Only a
// path that was a link when the document last saw it is saved through the link: a file another program replaced
// by a link is replaced itself, never the file the link names.
//
// The window side (the window controller) comes with the shell, which registers how it is made. Observable key:
// "prototype" (announced when it changes). Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/RuntimeDocument.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Observable.h"
#include "platform/foundation/UndoManager.h"

namespace fm {

class DocumentSnapshot;
class FMPrototype;

// The file type of fmd documents (any type name reads and writes the same form).
inline constexpr const char* kFablemarkDocumentType = "com.tarnwick.fablemark.document";
// The code (domain "com.tarnwick.fablemark.error") of a save refused because another program changed the file.
inline constexpr int64_t kFileChangedElsewhereError = -3;

class FMDocument : public Observable {
public:
    // `init`: no prototype, an empty runtime copy (out of date), a new undo manager.
    FMDocument();
    ~FMDocument() override;
    std::string className() const override { return "FMDocument"; }

    // `initWithType:error:`: a new untitled document whose prototype has one screen, "Artboard 1", of the last
    // used screen size (user defaults "defaultCanvasWidth" / "defaultCanvasHeight"; a side below 10 becomes 300).
    static std::shared_ptr<FMDocument> initWithType(const std::string& type, Error* error);

    std::shared_ptr<FMPrototype> prototype() const { return prototype_; }
    // A different prototype (by identity) is stored with a "prototype" notice and marks the runtime copy out of
    // date.
    void setPrototype(const std::shared_ptr<FMPrototype>& prototype);

    const std::shared_ptr<UndoManager>& undoManager() const { return undoManager_; }

    // ---- the platform document's file handling ----
    static bool autosavesInPlace() { return true; }
    // The file's bytes for the prototype; none with the error.
    std::optional<std::vector<uint8_t>> dataOfType(const std::string& type, Error* error) const;
    // Replaces the prototype with the one the bytes hold; on an error the document keeps its prototype.
    bool readFromData(std::span<const uint8_t> data, const std::string& type, Error* error);
    // Reads a file (file URL or absolute path) the same way.
    bool readFromURL(const std::string& url, const std::string& type, Error* error);
    // The same with the file read before (on any thread): `read` is what prototypeFromURL gave for it, false
    // when that is null (the reading error is the one prototypeFromURL gave); `stamp` is the file's stamp taken
    // before it was read (files::fileStamp).
    bool readFromURL(const std::string& url, const std::shared_ptr<FMPrototype>& read,
                     const std::optional<files::FileStamp>& stamp);
    // Writes the saved form to a file, safely (see above); the document's own file is not changed. `written`, when
    // given, receives the stamp of the file written; `guard`, when given, is what the write holds to
    // (files::WriteGuard: a change found fails with files::kFileChangedError).
    bool writeToURL(const std::string& url, const std::string& type, Error* error, files::FileStamp* written = nullptr,
                    const files::WriteGuard* guard = nullptr) const;
    // A save in two halves, so that the second may run on another thread: the saved form as the document stands
    // (DocumentSnapshot.h; with the thumbnail drawn now when asked), and the file's bytes written to a file (any
    // thread), safely, held to `guard` and refusing a read-only file as writeToURL does.
    std::shared_ptr<DocumentSnapshot> snapshot(bool withThumbnail, Error* error) const;
    static bool writeDataToURL(const std::string& url, std::span<const uint8_t> bytes, Error* error,
                               files::FileStamp* written = nullptr, const files::WriteGuard* guard = nullptr);
    // A save of the state `changeCount` (changeCount() when it was taken) reached `url`, which left `written`
    // there: the file becomes the document's file, and the document is not edited unless it changed since. A save
    // of the document's file that ends after a later state was saved or read there tells nothing.
    void didSaveToURL(const std::string& url, const files::FileStamp& written, uint64_t changeCount);
    // Writes to the file and makes it the document's file; the document is then not edited. Writing to its own file
    // when fileWasChangedElsewhere() fails with kFileChangedElsewhereError, unless `overwriteChanges`; so does a
    // change found once the new file is written, right before it replaces the old one (another program's save that
    // landed meanwhile): the written file then goes to `keepChangesAt` when given, else it is removed.
    bool saveToURL(const std::string& url, const std::string& type, Error* error, bool overwriteChanges = false,
                   const std::string& keepChangesAt = {});
    // The document's file as a file URL; empty for a document never saved. Setting it forgets the stamp.
    const std::string& fileURL() const { return fileURL_; }
    void setFileURL(const std::string& url);
    // The stamp of the document's file when the document last read or wrote it; none before either, or when it
    // could not be taken.
    const std::optional<files::FileStamp>& fileStamp() const { return fileStamp_; }
    // The error of a save refused because another program changed the file (kFileChangedElsewhereError).
    static Error changedElsewhereError();
    // Whether the file at the document's path is no longer the one it last read or wrote there: another file (a
    // program's atomic save), or the same written since (another time or size). False when no stamp is remembered
    // or nothing is at the path now (a save makes the file anew).
    bool fileWasChangedElsewhere() const;
    // Whether the path became a symbolic link since (or stopped being one): another program replaced the file.
    bool fileWasReplacedElsewhere() const;
    // Whether `stamp` names the file at the document's path now: the same device and inode, so that a path through
    // a symbolic link (or a hard link) to it counts. (Not the file last read: once replaced, its inode may be
    // another file's.)
    bool isFile(const files::FileStamp& stamp) const;
    // The file's name without its extension, or "Untitled".
    std::string displayName() const;
    // Whether the document changed (an undo group closed, an undo or a redo) since it was last read or saved.
    bool isDocumentEdited() const { return edited_; }
    // Marking the document edited counts as a change (one made in an undo group still open: text committed).
    void updateChangeCount(bool edited) {
        if (edited) ++changeCount_;
        edited_ = edited;
    }
    // How many changes (undo groups closed, undos, redos, updateChangeCount(true)) the document has seen: which
    // state a save wrote.
    uint64_t changeCount() const { return changeCount_; }

    // Makes the window controllers through the maker the shell registered (nothing without one).
    void makeWindowControllers();
    using WindowControllerMaker = std::function<std::shared_ptr<Object>(FMDocument& document)>;
    static void setWindowControllerMaker(WindowControllerMaker maker);
    const std::vector<std::shared_ptr<Object>>& windowControllers() const { return windowControllers_; }
    void addWindowController(const std::shared_ptr<Object>& controller);

    // Printing is not supported: always none, with the error ("Fablemark Error", 1).
    std::shared_ptr<Object> printOperationWithSettings(const Value::Dictionary& settings, Error* error) const;

    // ---- the runtime copy ----
    // Marks the runtime copy out of date (the argument is not used).
    void screenEdited(const void* unused = nullptr);
    void ensureDocumentIsUpToDate();
    // The runtime copy, rebuilt first when the model changed.
    RuntimeDocument* regeneratedDocument();
    DocumentMappings* documentMappings();
    bool documentIsUpToDate() const { return documentIsUpToDate_; }
    // Why the last rebuild left the runtime copy empty, if it did.
    const std::optional<Error>& conversionError() const { return conversionError_; }

    Value valueForKey(const std::string& key) const override;

private:
    RuntimeDocument document_{};
    DocumentMappings mappings_;
    bool documentIsUpToDate_ = false;
    std::shared_ptr<FMPrototype> prototype_;
    std::shared_ptr<UndoManager> undoManager_;
    std::optional<Error> conversionError_;
    std::string fileURL_;
    std::optional<files::FileStamp> fileStamp_;
    bool edited_ = false;
    uint64_t changeCount_ = 0;
    std::optional<uint64_t> savedChangeCount_;  // the state last read or saved
    std::vector<std::shared_ptr<Object>> windowControllers_;
    std::vector<NotificationCenter::Token> observations_;
};

}  // namespace fm
