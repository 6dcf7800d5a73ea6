#include "platform/ui/ClipboardFetch.h"

#include <QClipboard>
#include <QGuiApplication>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<double> g_patience{0};

double patience() {
    const double set = g_patience.load();
    return set > 0 ? set : ClipboardFetch::kPatience;
}

// How often, while waiting, the fetch asks the X server whether the clipboard still has the owner it asked.
constexpr auto kOwnerCheck = std::chrono::milliseconds(250);
// The most bytes of the owner's list of types (a quarter of a million of them).
constexpr uint64_t kMostTargetsBytes = uint64_t(1) << 20;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// How one conversion ended.
enum class Outcome {
    Given,         // the bytes came
    Refused,       // the owner has none of that type
    TooLarge,      // more than the most asked for (announced or sent): given up
    Silent,        // no piece within the patience
    Gone,          // the owner went (its window destroyed, the clipboard taken by another)
    Garbled,       // a piece not of the transfer's type came: what came is not the content whole
    Disconnected,  // the fetch's own connection to the display broke
    Stopped,       // the caller stopped the fetch
};

struct Got {
    Outcome how;
    std::vector<uint8_t> bytes;
    uint64_t claimedBytes = 0;  // TooLarge: what the owner announced or had sent
    bool cut = false;           // TooLarge: cut where what had come passed the most (more may have followed)
};

// The pieces of a transfer as they come, in chunks mapped apart from the heap: growing never copies what came (a
// buffer that doubles holds one and a half times its content while it is copied, past the most a paste reads), and
// each chunk goes back to the system as soon as it has been copied out. Joining them copies every byte once (a
// 100 MB picture: a tenth of a second on an idle machine, a second on a busy one), so a stop reaches it between
// chunks.
class Received {
public:
    Received() = default;
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    ~Received() {
        for (const Chunk& chunk : chunks_)
            if (chunk.data) ::munmap(chunk.data, chunk.capacity);
    }
    uint64_t size() const { return size_; }
    void append(const uint8_t* bytes, size_t length) {
        while (length > 0) {
            if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) grow();
            Chunk& chunk = chunks_.back();
            const size_t part = std::min(length, chunk.capacity - chunk.used);
            std::memcpy(chunk.data + chunk.used, bytes, part);
            chunk.used += part;
            size_ += part;
            bytes += part;
            length -= part;
        }
    }
    // The bytes in one piece of memory; the chunks are let go as they are copied. None once `stop` is requested
    // (what came is let go).
    std::optional<std::vector<uint8_t>> take(const ClipboardFetch::Stop* stop) {
        std::vector<uint8_t> bytes;
        bytes.reserve(size_t(size_));  // pages are taken as they are written
        for (Chunk& chunk : chunks_) {
            if (stop && stop->requested()) return std::nullopt;
            bytes.insert(bytes.end(), chunk.data, chunk.data + chunk.used);
            ::munmap(chunk.data, chunk.capacity);
            chunk.data = nullptr;
        }
        chunks_.clear();
        size_ = 0;
        return bytes;
    }

private:
    static constexpr size_t kChunk = size_t(8) << 20;
    struct Chunk {
        uint8_t* data;
        size_t capacity;
        size_t used;
    };
    void grow() {
        void* mapped = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        chunks_.push_back({static_cast<uint8_t*>(mapped), kChunk, 0});
    }
    std::vector<Chunk> chunks_;
    uint64_t size_ = 0;
};

// The fetching thread's connection to the display, kept open from one fetch to the next (until the thread ends):
// the ids of its requestor windows never repeat. A connection opened for each fetch could be given the ids of the one
// just closed, and an owner still sending the pieces of a transfer given up (toolkits go on, keyed by window and
// property, until a timeout of their own) would put them into a later transfer's property. Made again when it has
// broken (the display gone, restarted) or another display is asked for.
class Connection {
public:
    static Connection* of(const std::string& display) {
        thread_local std::unique_ptr<Connection> kept;
        if (!kept || kept->display_ != display || !kept->root_ || xcb_connection_has_error(kept->connection_)) {
            kept.reset();  // disconnected before the next one connects
            kept.reset(new Connection(display));
        }
        return kept->root_ ? kept.get() : nullptr;
    }
    ~Connection() { xcb_disconnect(connection_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* x() const { return connection_; }
    xcb_window_t root() const { return root_; }
    // The property of the next transfer: one of kProperties names in turn, so that a transfer's is none of the last
    // few transfers' (besides their windows).
    xcb_atom_t nextProperty() {
        const uint32_t at = transfers_++ % kProperties;
        if (properties_[at] == XCB_ATOM_NONE) properties_[at] = internAtom("FABLEMARK_CLIPBOARD_" + std::to_string(at));
        return properties_[at];
    }
    xcb_atom_t internAtom(const std::string& name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.data()), nullptr));
        return reply ? reply->atom : XCB_ATOM_NONE;
    }
    // Events left from the fetch before (its windows' last changes, an owner's end): nothing of them is waited for.
    void dropQueuedEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    }

private:
    static constexpr uint32_t kProperties = 16;
    explicit Connection(const std::string& display)
        : display_(display), connection_(xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        if (screen) root_ = screen->root;
    }
    const std::string display_;
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_atom_t properties_[kProperties] = {};
    uint32_t transfers_ = 0;
};

// One fetch over the thread's connection. Each conversion has a window of its own (unmapped) and a property of its
// own, which take the transfer; the window goes after it, with whatever an owner still puts there.
class Transfer {
public:
    Transfer(Connection& connection, const ClipboardFetch::Stop* stop, ClipboardSelection selection)
        : connection_(connection.x()), kept_(connection), stop_(stop) {
        connection.dropQueuedEvents();
        root_ = connection.root();
        selection_ = selection == ClipboardSelection::Primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atom("CLIPBOARD");
        incr_ = atom("INCR");
        owner_ = currentOwner();
        if (owner_ == XCB_NONE) return;
        // The owner's window is watched: its destruction (the owner ended, or crashed) ends the wait at once.
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        Reply<xcb_generic_error_t> error(xcb_request_check(
            connection_, xcb_change_window_attributes_checked(connection_, owner_, XCB_CW_EVENT_MASK, &events)));
        if (error) owner_ = XCB_NONE;  // gone already
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool usable() const { return !xcb_connection_has_error(connection_) && root_ && selection_ && incr_; }
    bool hasOwner() const { return owner_ != XCB_NONE; }

    xcb_atom_t atom(const std::string& name) { return kept_.internAtom(name); }
    std::string nameOf(xcb_atom_t atom) {
        Reply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr));
        if (!reply) return {};
        return std::string(xcb_get_atom_name_name(reply.get()), size_t(xcb_get_atom_name_name_length(reply.get())));
    }

    // The clipboard's content in `target`, of at most `most` bytes.
    Got convert(xcb_atom_t target, uint64_t most) {
        if (target == XCB_ATOM_NONE) return {Outcome::Refused, {}};
        const Requestor requestor(*this);
        xcb_convert_selection(connection_, requestor.window, selection_, target, requestor.property, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        bool given = false;
        const Outcome answered = waitFor([&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            if (notify->requestor != requestor.window || notify->selection != selection_) return false;
            given = notify->property != XCB_ATOM_NONE;
            return true;
        });
        if (answered != Outcome::Given) return {answered, {}};
        if (!given) return {Outcome::Refused, {}};
        xcb_atom_t type = XCB_ATOM_NONE;
        // The announcement of a transfer in pieces is a number, whatever the most.
        Got whole = readProperty(requestor, std::max<uint64_t>(most, 64), &type);
        if (whole.how != Outcome::Given) return whole;
        if (type != incr_ && whole.bytes.size() > most) return {Outcome::TooLarge, {}, whole.bytes.size()};
        if (type != incr_) return whole;
        // Large: the owner sends it in pieces, each once the one before is taken (deleted; reading the announcement
        // deleted it), all of the type of the first. The announced size is a lower bound: more than the most is
        // refused before anything comes, and only what the most admits is ever set aside.
        uint64_t announced = 0;
        if (whole.bytes.size() >= 4) {
            uint32_t lowerBound = 0;
            std::memcpy(&lowerBound, whole.bytes.data(), 4);
            announced = lowerBound;
        }
        if (announced > most) return {Outcome::TooLarge, {}, announced};
        Received received;
        xcb_atom_t transferType = XCB_ATOM_NONE;
        for (;;) {
            const Outcome piece = waitFor([&](xcb_generic_event_t* event) {
                if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                return notify->window == requestor.window && notify->atom == requestor.property &&
                       notify->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (piece != Outcome::Given) return {piece, {}};
            Got part = readProperty(requestor, most - received.size(), &type);
            if (part.how == Outcome::TooLarge) {
                // Cut where it passed the most: more may have followed.
                Got cut{Outcome::TooLarge, {}, received.size() + part.claimedBytes};
                cut.cut = true;
                return cut;
            }
            if (part.how != Outcome::Given) return {part.how, {}};
            if (type == XCB_ATOM_NONE) continue;  // no longer there: no piece
            if (transferType == XCB_ATOM_NONE) transferType = type;
            // A piece of another type (an announcement among them) is no part of this transfer: what came is not
            // the content whole.
            if (type != transferType || type == incr_) return {Outcome::Garbled, {}};
            if (part.bytes.empty()) {  // the empty piece ends it
                auto bytes = received.take(stop_);
                if (!bytes) return {Outcome::Stopped, {}};
                return {Outcome::Given, std::move(*bytes)};
            }
            received.append(part.bytes.data(), part.bytes.size());
        }
    }

private:
    // A window and a property that take one transfer; the window is destroyed after it, the property with it.
    struct Requestor {
        explicit Requestor(Transfer& transfer)
            : connection(transfer.connection_), property(transfer.kept_.nextProperty()) {
            window = xcb_generate_id(connection);
            const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, transfer.root_, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        }
        ~Requestor() {
            xcb_destroy_window(connection, window);
            xcb_flush(connection);
        }
        Requestor(const Requestor&) = delete;
        Requestor& operator=(const Requestor&) = delete;
        xcb_connection_t* connection;
        xcb_window_t window;
        const xcb_atom_t property;
    };

    // Gone, or Disconnected when it is the fetch's own connection that broke (the owner, or the display, may have
    // closed it).
    Outcome gone() const { return xcb_connection_has_error(connection_) ? Outcome::Disconnected : Outcome::Gone; }

    xcb_window_t currentOwner() {
        Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    // The property's value (read in parts: a reply is limited), deleted once read. TooLarge, with no bytes, when it
    // holds more than `most`: the memory for the value is set aside once, for what it holds.
    Got readProperty(const Requestor& requestor, uint64_t most, xcb_atom_t* type) {
        constexpr uint32_t kPart = 1u << 20;  // in 32-bit units: 4 MiB a reply
        Got got{Outcome::Given, {}};
        uint32_t offset = 0;
        for (;;) {
            // Deleted by the read that leaves nothing after it.
            Reply<xcb_get_property_reply_t> reply(
                xcb_get_property_reply(connection_,
                                       xcb_get_property(connection_, 1, requestor.window, requestor.property,
                                                        XCB_GET_PROPERTY_TYPE_ANY, offset, kPart),
                                       nullptr));
            if (!reply) return {gone(), {}};
            *type = reply->type;
            const uint32_t length = uint32_t(std::max(0, xcb_get_property_value_length(reply.get())));
            if (offset == 0) {
                const uint64_t total = uint64_t(length) + reply->bytes_after;
                if (total > most) {
                    xcb_delete_property(connection_, requestor.window, requestor.property);
                    xcb_flush(connection_);
                    return {Outcome::TooLarge, {}, total};
                }
                got.bytes.reserve(size_t(total));
            }
            const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
            if (length > 0) got.bytes.insert(got.bytes.end(), value, value + length);
            if (reply->bytes_after == 0) break;
            offset += length / 4;
        }
        xcb_flush(connection_);
        return got;
    }

    // Waits for the event `wanted` takes (other events are dropped), the patience at most; Gone as soon as the
    // owner is, Stopped as soon as the caller stops the fetch.
    template <typename Wanted>
    Outcome waitFor(Wanted wanted) {
        const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                       std::chrono::duration<double>(patience()));
        auto ownerCheck = SteadyClock::now() + kOwnerCheck;
        for (;;) {
            if (stop_ && stop_->requested()) return Outcome::Stopped;
            while (xcb_generic_event_t* polled = xcb_poll_for_event(connection_)) {
                const std::unique_ptr<xcb_generic_event_t, FreeDeleter<xcb_generic_event_t>> event(polled);
                const uint8_t kind = event->response_type & 0x7f;
                if (kind == XCB_DESTROY_NOTIFY &&
                    reinterpret_cast<xcb_destroy_notify_event_t*>(polled)->window == owner_)
                    return Outcome::Gone;
                if (wanted(polled)) return Outcome::Given;
            }
            if (xcb_connection_has_error(connection_)) return Outcome::Disconnected;
            const auto now = SteadyClock::now();
            if (now >= deadline) return Outcome::Silent;
            if (now >= ownerCheck) {
                if (currentOwner() != owner_) return gone();  // events read meanwhile are queued
                ownerCheck = SteadyClock::now() + kOwnerCheck;
                continue;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, ownerCheck) -
                                                                                    now);
            pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
            ::poll(fds, 2, int(wait.count()) + 1);
        }
    }

    xcb_connection_t* connection_;
    Connection& kept_;
    const ClipboardFetch::Stop* stop_;
    xcb_window_t root_ = 0;
    xcb_window_t owner_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE, incr_ = XCB_ATOM_NONE;
};

const char* said(Outcome outcome) {
    switch (outcome) {
    case Outcome::Given: return "given";
    case Outcome::Refused: return "refused";
    case Outcome::TooLarge: return "larger than a paste takes";
    case Outcome::Silent: return "not sent (no piece within the patience)";
    case Outcome::Gone: return "broken off (its owner went)";
    case Outcome::Garbled: return "broken off (a piece not of its type came)";
    case Outcome::Disconnected: return "broken off (the connection to the display broke)";
    case Outcome::Stopped: return "not read (the paste was stopped)";
    }
    return "";
}

// Why a conversion that gave nothing, where nothing else was read, leaves the paste with nothing.
ClipboardFetch::Failure failureOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Refused: return ClipboardFetch::Failure::Refused;
    case Outcome::Garbled: return ClipboardFetch::Failure::Garbled;
    case Outcome::Disconnected: return ClipboardFetch::Failure::Connection;
    case Outcome::Stopped: return ClipboardFetch::Failure::None;
    default: return ClipboardFetch::Failure::NotSent;
    }
}

}  // namespace

ClipboardFetch::Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClipboardFetch::Stop::~Stop() {
    if (fd_ >= 0) ::close(fd_);
}

void ClipboardFetch::Stop::request() {
    requested_ = true;
    const uint64_t one = 1;
    if (fd_ >= 0) {
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    }
}

void ClipboardFetch::Stop::reset() {
    requested_ = false;
    uint64_t count = 0;
    if (fd_ >= 0) {
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {}
    }
}

bool ClipboardFetch::applies(ClipboardSelection selection) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return selection == ClipboardSelection::Primary ? !clipboard->ownsSelection() : !clipboard->ownsClipboard();
}

void ClipboardFetch::setPatienceForTesting(double seconds) { g_patience = seconds; }

namespace {

std::optional<std::vector<ClipboardFetch::Item>> fetchItems(const std::string& display,
                                                            const ClipboardFetch::Choice& choose,
                                                            const ClipboardFetch::Stop* stop,
                                                            ClipboardSelection selection,
                                                            ClipboardFetch::Failure& why) {
    using Failure = ClipboardFetch::Failure;
    using Item = ClipboardFetch::Item;
    using Wanted = ClipboardFetch::Wanted;
    Connection* connection = Connection::of(display);
    if (!connection) {
        logLine("paste: the display could not be reached to read the clipboard");
        why = Failure::Connection;
        return std::nullopt;
    }
    Transfer transfer(*connection, stop, selection);
    if (!transfer.usable()) {
        logLine("paste: the display could not be reached to read the clipboard");
        why = Failure::Connection;
        return std::nullopt;
    }
    if (!transfer.hasOwner()) return std::vector<Item>();  // nobody holds it: nothing to paste
    const Got targets = transfer.convert(transfer.atom("TARGETS"), kMostTargetsBytes);
    if (targets.how == Outcome::Stopped) return std::nullopt;  // cancelled, replaced or the end: nothing to tell
    if (targets.how != Outcome::Given) {
        logLine(std::string("paste: the clipboard's owner did not say what it holds: ") + said(targets.how));
        why = targets.how == Outcome::TooLarge ? Failure::TooManyKinds : failureOf(targets.how);
        return std::nullopt;
    }
    std::vector<std::string> offered;
    for (size_t at = 0; at + 4 <= targets.bytes.size(); at += 4) {
        xcb_atom_t atom;
        std::memcpy(&atom, targets.bytes.data() + at, 4);
        if (atom != XCB_ATOM_NONE) offered.push_back(transfer.nameOf(atom));
    }
    std::vector<Item> items;
    const std::vector<Wanted> chosen = choose(offered);
    for (const Wanted& wanted : chosen) {
        Got got = transfer.convert(transfer.atom(wanted.mimeType), wanted.mostBytes);
        if (got.how != Outcome::Given) logLine("paste: the clipboard's " + wanted.mimeType + " was " + said(got.how));
        if (got.how == Outcome::Given) {
            items.push_back({wanted.mimeType, std::move(got.bytes)});
        } else if (got.how == Outcome::TooLarge) {
            items.push_back({wanted.mimeType, {}, true, got.claimedBytes, got.cut});
        } else if (got.how == Outcome::Stopped) {
            return std::nullopt;
        } else if (got.how != Outcome::Refused) {
            // An owner that stops answering, or breaks a transfer off, is asked nothing more (nor is an owner
            // whose transfer broke the connection).
            if (!items.empty()) return items;
            why = failureOf(got.how);
            return std::nullopt;
        }
    }
    if (items.empty() && !chosen.empty()) {  // it offered them, and sent none
        why = Failure::Refused;
        return std::nullopt;
    }
    return items;
}

}  // namespace

std::optional<std::vector<ClipboardFetch::Item>> ClipboardFetch::fetch(const std::string& display, const Choice& choose,
                                                                       const Stop* stop, ClipboardSelection selection,
                                                                       Failure* failure) {
    Failure ignored;
    Failure& why = failure ? *failure : ignored;
    why = Failure::None;
    std::optional<std::vector<Item>> items;
    // What throws here is setting memory aside (a chunk that could not be mapped, a buffer not had).
    const auto failed = runJob("paste: reading the clipboard",
                               [&] { items = fetchItems(display, choose, stop, selection, why); });
    if (!failed) return items;
    why = failureOf(*failed);
    return std::nullopt;
}

ClipboardFetch::Failure ClipboardFetch::failureOf(const JobFailure& failure) {
    switch (failure.kind) {
    case JobFailure::Kind::Memory: return Failure::Memory;
    case JobFailure::Kind::Thread: return Failure::NoThread;
    case JobFailure::Kind::System:
    case JobFailure::Kind::Internal: break;
    }
    return Failure::Internal;
}

bool ClipboardFetch::anotherProgramHoldsTheClipboard() {
    if (!ClipboardFetch::applies()) return false;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    static const xcb_atom_t clipboard = [connection] {
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 9, "CLIPBOARD"), nullptr));
        return reply ? reply->atom : XCB_ATOM_NONE;
    }();
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr));
    return owner && owner->owner != XCB_NONE;
}

}  // namespace fm
