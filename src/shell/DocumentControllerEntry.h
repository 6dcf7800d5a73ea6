#pragma once
// What DocumentController's sources share: the record of an open document. Not for other folders or files.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/net/URL.h"
#include "shell/DocumentController.h"
#include "shell/DocumentKeeping.h"

namespace fm {

inline std::string pathOfURL(const std::string& url) {
    if (URL::schemeOf(url) == "file") return URL::filePathOf(url);
    return url;
}

struct DocumentController::Entry {
    std::shared_ptr<FMDocument> document;
    std::shared_ptr<FMWindowController> window;
    // What the end of the program writes for the document; also the copy aside its changes went to (when its own
    // place refused them at the end, or its file was changed by another program).
    std::shared_ptr<keeping::Kept> kept = keeping::add();
    // The copy aside holds the document as it is now: the file a save had written when another program's save
    // landed first, kept instead of the file it was to replace.
    bool asideCopyCurrent = false;
    std::string origin;  // the place of the titled document whose latest changes this untitled one holds
    bool saveFailureReported = false;
    // Another program changed the document's file since the document last read or wrote it: its saves go to the
    // copy aside (in the autosave folder) until the user chooses what becomes of the file.
    bool changedElsewhere = false;
    // The change was a replacement: the path became a symbolic link (or stopped being one).
    bool replacedElsewhere = false;
    bool askingAboutChange = false;  // the alert is up
    // The user closed the window while its document's save was under way: it closes once that is written.
    bool closeWhenSaved = false;
    bool closeAnyway = false;            // the user chose to close it although its save failed
    std::optional<uint64_t> placeHolds;  // the newest state of the document written to its place
    std::vector<NotificationCenter::Token> tokens;
};

}  // namespace fm
