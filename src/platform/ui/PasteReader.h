#pragma once
// What a paste takes of the clipboard, and the one reader of it: every paste of the program (the window's, the asset
// well's, and the text fields', TextFieldPaste.h).
//
// Another program's X11 clipboard is fetched (ClipboardFetch.h) on the program's one clipboard thread, over a
// connection of its own to the display; Qt's data is read where the clipboard is this program's own, or the display
// is not X11. The picture read is checked on that thread as well (`PasteKinds::check`, which decodes). The thread
// calls nothing of Qt, and is stopped and joined before the program ends (`stopClipboardReading`, also run at
// exit).
//
// One paste at a time, in the whole program: a paste asked for while one is pending replaces it (the pending one is
// stopped and its completion never runs). A pending paste shows in the window it was asked in, after a moment: "Pasting
// from the clipboard..." with a Cancel button; Escape cancels it too, outside text fields. The window goes on
// answering and editing meanwhile.
//
// Main thread, except where a function says otherwise. No Qt header: the editing code uses the refusal texts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/ui/ClipboardFetch.h"
#include "platform/ui/Pasteboard.h"

class QWidget;

namespace fm {

// What a paste takes of the clipboard.
struct PasteKinds {
    // Besides files (their URLs) and the first picture or sound offered: the other MIME types taken, in the order
    // they are put in the item, each with the most bytes read of it. "text/plain" is text in UTF-8 of whichever
    // text type the owner offers, "text/rtf" any of rich text's MIME types, "text/html" HTML in UTF-8.
    std::vector<std::pair<std::string, uint64_t>> others;
    // The most bytes of a picture or sound (more: its type comes with no data, marked too large). 0: no files, no
    // picture and no sound are taken (a text field's paste).
    uint64_t mostMediaBytes = 0;
    // Run, off the main thread, on the item that holds the picture read: what a paste checks of its data before the
    // main thread sees it. It must call nothing of Qt, and should end soon once `stopped` holds true (the paste is
    // cancelled or replaced, or the program ends: the item then goes nowhere).
    std::function<void(PasteboardItem&, const std::atomic<bool>& stopped)> check;
    // The clipboard, or X's PRIMARY selection (a middle click's paste).
    ClipboardSelection selection = ClipboardSelection::Clipboard;
};

struct ClipboardContent {
    // Nothing could be taken of what the clipboard's owner offered: "The clipboard could not be read", `why` saying
    // what happened (the owner gave no answer within the patience or went away, refused it, offered more kinds than
    // are read, sent it garbled; the connection to the display failed, the memory for it could not be had, no thread
    // could be started to read it, an internal error).
    bool unreadable = false;
    ClipboardFetch::Failure why = ClipboardFetch::Failure::None;
    // One item per local file named, the picture or sound joined to the first; without files one item holding
    // every kind read. A kind over its most is there with no data, marked too large
    // (`PasteboardItem::isDataTooLarge`).
    std::vector<PasteboardItem> items;
};

// Reads what a paste of `kinds` takes; `done` runs on the main thread with it: before this returns when Qt's data is
// read and no picture has to be checked, else later, unless the paste is cancelled or replaced first. `window` shows
// the pending paste.
void readClipboardForPaste(PasteKinds kinds, QWidget* window, std::function<void(ClipboardContent)> done);
// Whether a paste waits for its content.
bool pasteIsPending();
// Stops the pending paste, if any: its completion never runs. Logs "paste: cancelled".
void cancelPendingPaste();
// Stops the clipboard thread's work and joins it; no paste completes after it. For the program's end (main's return;
// also run at exit, for the ends that do not return from main). Any thread but the clipboard's.
void stopClipboardReading();

// ---- what a paste says when it cannot take what it read ----

// "The clipboard could not be read", as a sheet of `window`, its body saying what happened (`why`, a content's).
void showClipboardUnreadable(QWidget* window, ClipboardFetch::Failure why);
// "The picture could not be read": a picture whose data does not decode, nothing else of its item pasting.
Error pastedPictureUnreadableError();
enum class PastedData { Text, Picture, Sound, Layers };
// "The Text Is Too Large" (and so on for the other kinds): `bytes` of that kind (0: not known, more than the most;
// with `moreThanBytes`, more than `bytes`: a stream given up once it passed the most) were offered where a paste
// takes at most `mostBytes`.
Error pastedDataTooLargeError(PastedData kind, uint64_t bytes, uint64_t mostBytes, bool moreThanBytes = false);

}  // namespace fm
