#pragma once
// Another program's clipboard content read without blocking the main thread.
//
// Under X11 the bytes of a clipboard item come from the program that offers them, through the X server, in pieces
// for a large item. Qt reads them on the main thread (the window answers nothing meanwhile) and drops the whole
// item when one piece takes more than 5 s (a busy machine: the paste is lost without a word). Here they are read on
// a thread of its own, over a connection of its own to the display, and given up only after `kPatience` seconds
// without a piece; the items go to the main queue once read.
//
// Nothing is fetched (start answers false: read the clipboard's QMimeData instead) where the display is not X11, or
// the clipboard is this program's own.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fm {

class ClipboardFetch {
public:
    static constexpr double kPatience = 60;  // seconds without a piece

    struct Item {
        std::string mimeType;
        std::vector<uint8_t> bytes;
    };
    // Picks, from the MIME types the owner offers (in its order), those to read; none: read the QMimeData instead.
    // Runs on the fetching thread.
    using Choice = std::function<std::vector<std::string>(const std::vector<std::string>& offered)>;
    // Main queue: the items read, in the order chosen (an item the owner did not give is left out); none when the
    // choice was none or the owner's types could not be read.
    using Done = std::function<void(std::optional<std::vector<Item>> items)>;

    // Main thread.
    static bool start(Choice choose, Done done);
    // Whether another program holds the clipboard (asked of the X server alone, never of that program): what a
    // paste would fetch. False where start would fetch nothing.
    static bool anotherProgramHoldsTheClipboard();
};

}  // namespace fm
