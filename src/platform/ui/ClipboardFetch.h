#pragma once
// What a paste reads of the clipboard, never blocking the main thread on another program.
//
// Under X11 the bytes of a clipboard item come from the program that offers them, through the X server, in pieces
// for a large item. Qt reads them on the main thread (the window answers nothing meanwhile) and drops the whole
// item when one piece takes more than 5 s (a busy machine: the paste is lost without a word). Here another
// program's clipboard is read on a thread of its own, over a connection of its own to the display: each kind
// asked for at most up to the bytes the caller admits for it, given up after `kPatience` seconds without a piece,
// and at once when its owner goes (its window destroyed, another program taking the clipboard).
//
// `readClipboardForPaste` is the one reader of what a paste takes: the fetch for another program's clipboard; Qt's
// own data where the clipboard is this program's, or the display is not X11 (no other program's data is there).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Pasteboard.h"

class QWidget;

namespace fm {

class ClipboardFetch {
public:
    static constexpr double kPatience = 60;  // seconds without a piece

    struct Wanted {
        std::string mimeType;
        uint64_t mostBytes;  // more is not read: the item comes back too large
    };
    struct Item {
        std::string mimeType;
        std::vector<uint8_t> bytes;
        bool tooLarge = false;  // its owner sent, or announced, more than the most asked for (no bytes then)
    };
    // Picks, from the MIME types the owner offers (in its order), those to read, in the order to read them.
    using Choice = std::function<std::vector<Wanted>(const std::vector<std::string>& offered)>;

    // Whether another program's clipboard is there to fetch: the display is X11 and the clipboard not this
    // program's own. Main thread.
    static bool applies();
    // Reads the clipboard of `display` (empty: $DISPLAY) on the calling thread (never the main thread): the items
    // chosen, in the order chosen, less those the owner refused. When the owner stops answering (no piece within the
    // patience), goes away or breaks a transfer off, nothing more is asked of it: what was read by then, or none
    // when that is nothing; none too when it does not say what it holds. Never throws.
    static std::optional<std::vector<Item>> fetch(const std::string& display, const Choice& choose);
    // Whether another program holds the clipboard (asked of the X server alone, never of that program): what a
    // paste would fetch. False where nothing would be fetched.
    static bool anotherProgramHoldsTheClipboard();

    // Tests: the seconds without a piece after which a fetch gives up (0: kPatience).
    static void setPatienceForTesting(double seconds);
};

// What a paste takes of the clipboard.
struct PasteKinds {
    // Besides files (their URLs) and the first picture or sound offered: the other MIME types taken, in the order
    // they are put in the item, each with the most bytes read of it. "text/plain" is text in UTF-8 of whichever
    // text type the owner offers, "text/rtf" any of rich text's MIME types, "text/html" HTML in UTF-8.
    std::vector<std::pair<std::string, uint64_t>> others;
    // The most bytes of a picture or sound (more: its type comes with no data, marked too large).
    uint64_t mostMediaBytes = 0;
    // Run on every item read, off the main thread where it holds picture data (else before `done`): what a paste
    // checks of the items' data before the main thread sees them.
    std::function<void(PasteboardItem&)> check;
};

struct ClipboardContent {
    // The clipboard's owner did not send what it offered (it gave no answer within the patience, went away, or
    // sent nothing that could be taken): "The clipboard could not be read".
    bool unreadable = false;
    // One item per local file named, the picture or sound joined to the first; without files one item holding
    // every kind read.
    std::vector<PasteboardItem> items;
};

// Reads what a paste takes. `done` runs on the main thread: before this returns when Qt's data is read and no
// picture's data has to be checked, else later from the main queue. Main thread.
void readClipboardForPaste(PasteKinds kinds, std::function<void(ClipboardContent)> done);
// The items of Qt's data (a drop's, this program's clipboard) as a paste of `kinds` takes them, unchecked.
std::vector<PasteboardItem> pasteItemsFromMimeData(const class QMimeData& data, const PasteKinds& kinds);
// "The clipboard could not be read", as a sheet of `window`.
void showClipboardUnreadable(QWidget* window);

}  // namespace fm
