#pragma once
// FMDocument: one open fmd document. It owns the prototype and the undo manager of its window, reads and writes
// the file (DocumentFile.h), and keeps the runtime copy of the prototype (RuntimeDocument and DocumentMappings)
// that the preview and the exporters read, rebuilding it lazily after edits: the first request after a change
// posts kDocumentWillMutateNotification (engine/RuntimeDocument.h; object: the prototype), so that holders of
// runtime pointers drop them, and rebuilds from the model, keeping the asset records and textures of the images
// still in use.
//
// The document owns its saved form and where it is kept: the bytes (snapshot, and the atomic write of them: a
// temporary file beside the file, flushed and renamed over it, so that a failed write leaves the old file as it was;
// a file made read-only is not replaced), and the stamps (files::FileStamp: which file, its modification time and
// size, whether the path was a symbolic link) of its file, or of an untitled document's autosave file, as it last
// read or wrote them. What a save does with them (whether another program changed the file, where the changes go
// then) is the shell's (shell/DocumentKeeping.h). Opening a file removes the temporaries that interrupted saves left
// in its folder.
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
    // Writes the saved form to a file, safely (see above; a symbolic link at the path is followed); the document's
    // own file is not changed.
    bool writeToURL(const std::string& url, const std::string& type, Error* error) const;
    // A save in two halves, so that the second may run on another thread: the saved form as the document stands
    // (DocumentSnapshot.h; with the thumbnail drawn now when asked), and the file's bytes written (any thread): the
    // first step of the atomic write (files::PreparedWrite: the temporary written and flushed, renamed by the
    // caller), a read-only file refused. `followLink`: a symbolic link at the path is followed (else replaced
    // itself, and not refused for what it names).
    std::shared_ptr<DocumentSnapshot> snapshot(bool withThumbnail, Error* error) const;
    static std::optional<files::PreparedWrite> prepareWrite(const std::string& url, std::span<const uint8_t> bytes,
                                                            bool followLink, Error* error);
    // The same with bytes handed over piece by piece (files::prepareWrite's).
    static std::optional<files::PreparedWrite> prepareWrite(const std::string& url, const files::WritePieces& pieces,
                                                            bool followLink, Error* error);
    // A save of the state `changeCount` (changeCount() when it was taken) reached `url`, which left `written`
    // there: the file becomes the document's file, and the document is not edited unless it changed since. A save
    // of the document's file that ends after a later state was saved or read there tells nothing.
    void didSaveToURL(const std::string& url, const files::FileStamp& written, uint64_t changeCount);
    // The document's file as a file URL; empty for a document never saved. Setting it forgets the stamp.
    const std::string& fileURL() const { return fileURL_; }
    void setFileURL(const std::string& url);
    // The stamp of the document's file when the document last read or wrote it; none before either, or when it
    // could not be taken.
    const std::optional<files::FileStamp>& fileStamp() const { return fileStamp_; }
    // Whether `stamp` names the file at the document's path now: the same device and inode, so that a path through
    // a symbolic link (or a hard link) to it counts. (Not the file last read: once replaced, its inode may be
    // another file's.)
    bool isFile(const files::FileStamp& stamp) const;
    // An untitled document's autosave file (a path; empty: none yet, or a titled document), where it is kept between
    // runs; setting it forgets its stamp. `readAutosavedContents` reads such a file: the document stays untitled,
    // kept in it (its stamp taken as readFromURL takes it), and counts as changed, since it holds changes never
    // saved under a name.
    const std::string& autosavedContentsPath() const { return autosavedContentsPath_; }
    void setAutosavedContentsPath(const std::string& path);
    const std::optional<files::FileStamp>& autosavedContentsStamp() const { return autosavedContentsStamp_; }
    bool readAutosavedContents(const std::string& path, Error* error);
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
    std::string autosavedContentsPath_;
    std::optional<files::FileStamp> autosavedContentsStamp_;
    bool edited_ = false;
    uint64_t changeCount_ = 0;
    std::optional<uint64_t> savedChangeCount_;  // the state last read or saved
    std::vector<std::shared_ptr<Object>> windowControllers_;
    std::vector<NotificationCenter::Token> observations_;
};

}  // namespace fm
