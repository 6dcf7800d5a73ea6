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
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Observable.h"
#include "platform/foundation/UndoManager.h"

namespace fm {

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
    // when that is null (the reading error is the one prototypeFromURL gave).
    bool readFromURL(const std::string& url, const std::shared_ptr<FMPrototype>& read);
    // Writes the saved form to a file, safely (see above); the document's own file is not changed.
    bool writeToURL(const std::string& url, const std::string& type, Error* error) const;
    // Writes to the file and makes it the document's file; the document is then not edited.
    bool saveToURL(const std::string& url, const std::string& type, Error* error);
    // The document's file as a file URL; empty for a document never saved.
    const std::string& fileURL() const { return fileURL_; }
    void setFileURL(const std::string& url);
    // The file's name without its extension, or "Untitled".
    std::string displayName() const;
    // Whether the document changed (an undo group closed, an undo or a redo) since it was last read or saved.
    bool isDocumentEdited() const { return edited_; }
    void updateChangeCount(bool edited) { edited_ = edited; }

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
    bool edited_ = false;
    std::vector<std::shared_ptr<Object>> windowControllers_;
    std::vector<NotificationCenter::Token> observations_;
};

}  // namespace fm
