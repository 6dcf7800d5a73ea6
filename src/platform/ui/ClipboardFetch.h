#pragma once
// Another program's clipboard, read over X11 without Qt.
//
// Under X11 the bytes of a clipboard item come from the program that offers them, through the X server, in pieces
// for a large item. Qt reads them on the main thread (the window answers nothing meanwhile) and drops the whole
// item when one piece takes more than 5 s (a busy machine: the paste is lost without a word). Here another
// program's clipboard is read on a thread of the caller's, over a connection of its own to the display, kept open
// from one fetch to the next while the thread lives (so that the pieces an owner still sends for a transfer given up
// never reach a later one): each kind asked for at most up to the bytes the caller admits for it, given up after
// `kPatience` seconds without a piece, at once when its owner goes (its window destroyed, another program taking the
// clipboard), and at once when the caller stops it. A transfer comes whole or not at all. `fetch` calls nothing of
// Qt: it may run while the program ends.
//
// What a paste makes of the bytes is PasteReader.h's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fm {

struct JobFailure;

// Which of X's selections: the clipboard (Ctrl+C, Ctrl+V), or PRIMARY, the text last selected anywhere (what a
// middle click pastes).
enum class ClipboardSelection { Clipboard, Primary };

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
        bool tooLarge = false;      // its owner sent, or announced, more than the most asked for (no bytes then)
        uint64_t claimedBytes = 0;  // when too large: the most the owner announced or sent before it was given up
        bool cut = false;           // when too large: given up where what it sent passed the most (it had more)
    };
    // Picks, from the MIME types the owner offers (in its order), those to read, in the order to read them.
    using Choice = std::function<std::vector<Wanted>(const std::vector<std::string>& offered)>;
    // Why a fetch gives nothing.
    enum class Failure {
        None,          // it did not fail: it gave what it read, or it was stopped (nothing to tell)
        NotSent,       // the owner did not answer within the patience, or went away
        Refused,       // the owner refused to say what it holds, or to send each kind asked for that it offers
        TooManyKinds,  // the owner offers more kinds of data than a fetch reads the names of
        Garbled,       // the owner sent a piece of another type among a transfer's: what came is not the content whole
        Connection,    // the program's own connection to the display broke under the fetch, or could not be made
        Memory,        // the memory for what came could not be had
        NoThread,      // no thread could be started to read it on (PasteReader.h's)
        Internal,      // an exception other than these (a fault of the program)
    };

    // What stops a fetch from another thread: once requested, the fetch's waits end at once and it asks the owner
    // nothing more; work that follows the fetch may watch `flag` (the paste's picture check does). Reusable: `reset`
    // before the next fetch.
    class Stop {
    public:
        Stop();
        ~Stop();
        Stop(const Stop&) = delete;
        Stop& operator=(const Stop&) = delete;
        void request();
        bool requested() const { return requested_.load(); }
        const std::atomic<bool>& flag() const { return requested_; }
        void reset();
        int fd() const { return fd_; }  // readable once requested

    private:
        int fd_;
        std::atomic<bool> requested_{false};
    };

    // Whether another program's clipboard (or PRIMARY selection) is there to fetch: the display is X11 and the
    // selection not this program's own. Main thread.
    static bool applies(ClipboardSelection selection = ClipboardSelection::Clipboard);
    // Reads the clipboard (or PRIMARY selection) of `display` (empty: $DISPLAY) on the calling thread (never the main
    // thread), which keeps its connection to the display until it ends: the items chosen, in the order chosen, less
    // those the owner refused. When the owner stops answering (no piece within the patience), goes away or breaks a
    // transfer off (a piece not of the transfer's type), or the connection breaks, nothing more is asked: what was
    // read whole by then, or none when that is nothing; none too when the owner does not say what it holds, when it
    // refused every kind chosen, and when `stop` is requested. Where it answers none, `failure` (when given) says why
    // (None: stopped). Never throws.
    static std::optional<std::vector<Item>> fetch(const std::string& display, const Choice& choose,
                                                  const Stop* stop = nullptr,
                                                  ClipboardSelection selection = ClipboardSelection::Clipboard,
                                                  Failure* failure = nullptr);
    // Whether another program holds the clipboard (asked of the X server alone, never of that program): what a
    // paste would fetch. False where nothing would be fetched. Main thread.
    static bool anotherProgramHoldsTheClipboard();

    // Tests: the seconds without a piece after which a fetch gives up (0: kPatience).
    static void setPatienceForTesting(double seconds);

    // Why a reading that an exception ended gives nothing: Memory, NoThread or Internal.
    static Failure failureOf(const JobFailure& failure);
};

}  // namespace fm
