#pragma once
// What the application delegate needs of the open documents and their windows. The document controller of the
// shell implements it; the delegate and its tests only see this.
#include <string>
#include <vector>

class QWidget;

namespace fm {

class FMDocument;

class DocumentHost {
public:
    virtual ~DocumentHost() = default;
    // Opens the document at `path` in a window, or brings its window forward when it is open already. False with
    // a user-readable reason in *error when it cannot be read.
    virtual bool openDocumentAtPath(const std::string& path, std::string* error) = 0;
    // A new untitled document in a window of its own.
    virtual void newUntitledDocument() = 0;
    // The document of the front window (main window), or null.
    virtual FMDocument* frontDocument() const = 0;
    // The front document window, or null.
    virtual QWidget* frontWindow() const = 0;
    // Every open document, front first.
    virtual std::vector<FMDocument*> documents() const = 0;
    // Reopens the untitled documents autosaved by an earlier run (start-up).
    virtual void reopenAutosavedDocuments() = 0;
    // Saves every document that needs it (quit, deactivation): the writes are under way when it answers. False when
    // one could not be saved before its write began and the user chose not to go on.
    virtual bool saveAllDocuments() = 0;
};

}  // namespace fm
