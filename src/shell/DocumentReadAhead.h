#pragma once
// Files read on threads of their own, each with the main thread's stack depth (a document that opens when handed
// over opens when named at launch), kept by absolute path until a document controller opens them: so that the
// reading overlaps other work. A launch starts reading the files it names before the window system is up, and
// hands the readings to its controller (DocumentController::adoptReadAhead). What is not opened is waited for and
// forgotten when its holder goes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace fm {

class FMDocument;

// The absolute, normal form of the path or file URL that names a document.
std::string absoluteDocumentPath(const std::string& given);

class DocumentReadAhead {
public:
    DocumentReadAhead();
    ~DocumentReadAhead();
    DocumentReadAhead(DocumentReadAhead&&) noexcept;
    DocumentReadAhead& operator=(DocumentReadAhead&&) noexcept;

    // Starts reading each file (a path or a file URL) that is not being read yet.
    void start(const std::vector<std::string>& paths);
    // The readings of another holder join these (one of a file already read here is let go).
    void adopt(DocumentReadAhead&& other);

    // One file's reading.
    class Reading {
    public:
        explicit Reading(const std::string& path);
        ~Reading();
        // Waits for it, and reads what it read into the document as FMDocument::readFromURL would have read the file
        // at `path`; false with the reading error.
        bool readInto(FMDocument& document, const std::string& path, Error* error);

    private:
        struct State;
        std::unique_ptr<State> state_;
    };
    // The reading of the file at `path` (absolute), taken out; null when it is not read ahead.
    std::unique_ptr<Reading> take(const std::string& path);

private:
    std::map<std::string, std::unique_ptr<Reading>> readings_;
};

}  // namespace fm
