#include "platform/ui/ClipboardFetch.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QUrl>

#include <malloc.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/media/MediaFileType.h"
#include "platform/ui/Alert.h"

namespace fm {

namespace {

using Clock = std::chrono::steady_clock;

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
    Given,     // the bytes came
    Refused,   // the owner has none of that type
    TooLarge,  // more than the most asked for (announced or sent): given up
    Silent,    // no piece within the patience
    Gone,      // the owner went (its window destroyed, the clipboard taken by another), or the display did
};

struct Got {
    Outcome how;
    std::vector<uint8_t> bytes;
};

// One X connection of the fetching thread. Each conversion has a window of its own (unmapped), whose property
// takes the transfer: the pieces of a transfer given up never land in the next one's.
class Transfer {
public:
    explicit Transfer(const char* display) : connection_(xcb_connect(display, nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        if (!screen) return;
        root_ = screen->root;
        clipboard_ = atom("CLIPBOARD");
        incr_ = atom("INCR");
        property_ = atom("FABLEMARK_CLIPBOARD");
        owner_ = currentOwner();
        if (owner_ == XCB_NONE) return;
        // The owner's window is watched: its destruction (the owner ended, or crashed) ends the wait at once.
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        Reply<xcb_generic_error_t> error(xcb_request_check(
            connection_, xcb_change_window_attributes_checked(connection_, owner_, XCB_CW_EVENT_MASK, &events)));
        if (error) owner_ = XCB_NONE;  // gone already
    }
    ~Transfer() { xcb_disconnect(connection_); }  // its windows go with it
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool usable() const { return !xcb_connection_has_error(connection_) && root_ && clipboard_ && incr_ && property_; }
    bool hasOwner() const { return owner_ != XCB_NONE; }

    xcb_atom_t atom(const std::string& name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.data()), nullptr));
        return reply ? reply->atom : XCB_ATOM_NONE;
    }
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
        xcb_convert_selection(connection_, requestor.window, clipboard_, target, property_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        bool given = false;
        const Outcome answered = waitFor([&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            if (notify->requestor != requestor.window || notify->selection != clipboard_) return false;
            given = notify->property != XCB_ATOM_NONE;
            return true;
        });
        if (answered != Outcome::Given) return {answered, {}};
        if (!given) return {Outcome::Refused, {}};
        std::vector<uint8_t> bytes;
        xcb_atom_t type = XCB_ATOM_NONE;
        // The announcement of a transfer in pieces is a number, whatever the most.
        const Outcome read = readProperty(requestor.window, &bytes, std::max<uint64_t>(most, 64), &type);
        if (read != Outcome::Given || type != incr_) return {read, std::move(bytes)};
        // Large: the owner sends it in pieces, each once the one before is taken (deleted; reading the announcement
        // deleted it). The announced size is a lower bound: more than the most is refused before anything comes,
        // and only what the most admits is ever set aside.
        uint64_t announced = 0;
        if (bytes.size() >= 4) {
            uint32_t lowerBound = 0;
            std::memcpy(&lowerBound, bytes.data(), 4);
            announced = lowerBound;
        }
        bytes = {};
        if (announced > most) return {Outcome::TooLarge, {}};
        bytes.reserve(size_t(announced));
        for (;;) {
            const Outcome piece = waitFor([&](xcb_generic_event_t* event) {
                if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                return notify->window == requestor.window && notify->atom == property_ &&
                       notify->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (piece != Outcome::Given) return {piece, {}};
            const size_t before = bytes.size();
            const Outcome appended = readProperty(requestor.window, &bytes, most, &type);
            if (appended != Outcome::Given) return {appended, {}};
            if (bytes.size() == before) return {Outcome::Given, std::move(bytes)};  // the empty piece ends it
        }
    }

private:
    // A window that takes one transfer, destroyed after it.
    struct Requestor {
        explicit Requestor(Transfer& transfer) : connection(transfer.connection_) {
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
    };

    xcb_window_t currentOwner() {
        Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    // Appends the property's value to `out` (read in parts: a reply is limited) and deletes it. TooLarge, with
    // nothing appended, when `out` would then hold more than `most` bytes; the whole value is set aside at once
    // when it is all `out` will hold.
    Outcome readProperty(xcb_window_t window, std::vector<uint8_t>* out, uint64_t most, xcb_atom_t* type) {
        constexpr uint32_t kPart = 1u << 20;  // in 32-bit units: 4 MiB a reply
        uint32_t offset = 0;
        for (;;) {
            // Deleted by the read that leaves nothing after it.
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 1, window, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, kPart),
                nullptr));
            if (!reply) return Outcome::Gone;
            *type = reply->type;
            const uint32_t length = uint32_t(std::max(0, xcb_get_property_value_length(reply.get())));
            if (offset == 0) {
                const uint64_t total = uint64_t(length) + reply->bytes_after;
                if (out->size() + total > most) {
                    xcb_delete_property(connection_, window, property_);
                    xcb_flush(connection_);
                    return Outcome::TooLarge;
                }
                if (out->empty()) out->reserve(size_t(total));
            }
            const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
            if (length > 0) out->insert(out->end(), value, value + length);
            if (reply->bytes_after == 0) break;
            offset += length / 4;
        }
        xcb_flush(connection_);
        return Outcome::Given;
    }

    // Waits for the event `wanted` takes (other events are dropped), the patience at most; Gone as soon as the
    // owner is.
    template <typename Wanted>
    Outcome waitFor(Wanted wanted) {
        const auto deadline = Clock::now() +
                              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(patience()));
        auto ownerCheck = Clock::now() + kOwnerCheck;
        for (;;) {
            while (xcb_generic_event_t* polled = xcb_poll_for_event(connection_)) {
                const std::unique_ptr<xcb_generic_event_t, FreeDeleter<xcb_generic_event_t>> event(polled);
                const uint8_t kind = event->response_type & 0x7f;
                if (kind == XCB_DESTROY_NOTIFY &&
                    reinterpret_cast<xcb_destroy_notify_event_t*>(polled)->window == owner_)
                    return Outcome::Gone;
                if (wanted(polled)) return Outcome::Given;
            }
            if (xcb_connection_has_error(connection_)) return Outcome::Gone;
            const auto now = Clock::now();
            if (now >= deadline) return Outcome::Silent;
            if (now >= ownerCheck) {
                if (currentOwner() != owner_) return Outcome::Gone;  // events read meanwhile are queued
                ownerCheck = Clock::now() + kOwnerCheck;
                continue;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, ownerCheck) -
                                                                                    now);
            pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&fd, 1, int(wait.count()) + 1);
        }
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_window_t owner_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE, incr_ = XCB_ATOM_NONE, property_ = XCB_ATOM_NONE;
};

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

const char* said(Outcome outcome) {
    switch (outcome) {
    case Outcome::Given: return "given";
    case Outcome::Refused: return "refused";
    case Outcome::TooLarge: return "larger than a paste takes";
    case Outcome::Silent: return "not sent (no piece within the patience)";
    case Outcome::Gone: return "broken off (its owner went)";
    }
    return "";
}

}  // namespace

bool ClipboardFetch::applies() { return onX11() && !QGuiApplication::clipboard()->ownsClipboard(); }

void ClipboardFetch::setPatienceForTesting(double seconds) { g_patience = seconds; }

std::optional<std::vector<ClipboardFetch::Item>> ClipboardFetch::fetch(const std::string& display,
                                                                       const Choice& choose) {
    try {
        Transfer transfer(display.empty() ? nullptr : display.c_str());
        if (!transfer.usable()) {
            logLine("paste: the display could not be reached to read the clipboard");
            return std::nullopt;
        }
        if (!transfer.hasOwner()) return std::vector<Item>();  // nobody holds it: nothing to paste
        const Got targets = transfer.convert(transfer.atom("TARGETS"), kMostTargetsBytes);
        if (targets.how != Outcome::Given) {
            logLine(std::string("paste: the clipboard's owner did not say what it holds: ") + said(targets.how));
            return std::nullopt;
        }
        std::vector<std::string> offered;
        for (size_t at = 0; at + 4 <= targets.bytes.size(); at += 4) {
            xcb_atom_t atom;
            std::memcpy(&atom, targets.bytes.data() + at, 4);
            if (atom != XCB_ATOM_NONE) offered.push_back(transfer.nameOf(atom));
        }
        std::vector<Item> items;
        for (const Wanted& wanted : choose(offered)) {
            Got got = transfer.convert(transfer.atom(wanted.mimeType), wanted.mostBytes);
            if (got.how != Outcome::Given)
                logLine("paste: the clipboard's " + wanted.mimeType + " was " + said(got.how));
            if (got.how == Outcome::Given) {
                items.push_back({wanted.mimeType, std::move(got.bytes)});
            } else if (got.how == Outcome::TooLarge) {
                items.push_back({wanted.mimeType, {}, true});
            } else if (got.how != Outcome::Refused) {
                // An owner that stops answering is asked nothing more.
                if (items.empty()) return std::nullopt;
                return items;
            }
        }
        return items;
    } catch (const std::exception& e) {
        logLine(std::string("paste: the clipboard could not be read: ") + e.what());
    } catch (...) {
        logLine("paste: the clipboard could not be read");
    }
    return std::nullopt;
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

// ---- the one reader of what a paste takes ----

namespace {

constexpr const char* kURIList = "text/uri-list";

// The owner's MIME types that give a kind a paste takes, best first.
std::vector<std::string> sourcesOfKind(const std::string& kind) {
    if (kind == "text/plain") return {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING"};
    if (kind == "text/rtf") return {"text/rtf", "application/rtf", "text/richtext"};
    return {kind};
}

bool offers(const std::vector<std::string>& offered, const std::string& type) {
    return std::find(offered.begin(), offered.end(), type) != offered.end();
}

// What of the owner's types a paste of `kinds` reads, and as which kind: the list of files, the other kinds, and
// the first picture or sound last (the largest; an owner that stops there has given the rest).
struct Reading {
    std::vector<ClipboardFetch::Wanted> wanted;
    std::vector<std::string> kindOf;  // per wanted: the kind it gives ("" for the picture or sound)
};

Reading chooseReading(const PasteKinds& kinds, const std::vector<std::string>& offered) {
    Reading reading;
    if (offers(offered, kURIList)) {
        reading.wanted.push_back({kURIList, kinds.mostMediaBytes});
        reading.kindOf.push_back(kURIList);
    }
    for (const auto& [kind, most] : kinds.others) {
        for (const auto& source : sourcesOfKind(kind)) {
            if (!offers(offered, source)) continue;
            reading.wanted.push_back({source, most});
            reading.kindOf.push_back(kind);
            break;
        }
    }
    for (const auto& type : offered) {
        if (pasteboardTypeForMimeType(type).empty()) continue;
        reading.wanted.push_back({type, kinds.mostMediaBytes});
        reading.kindOf.push_back({});
        break;
    }
    return reading;
}

QByteArray qBytes(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}
std::vector<uint8_t> bytesOf(const QByteArray& data) { return std::vector<uint8_t>(data.begin(), data.end()); }

// HTML another program sends may be UTF-16 (with or without its byte-order mark), as browsers send it.
std::vector<uint8_t> htmlInUTF8(std::vector<uint8_t> bytes) {
    if (bytes.size() < 2) return bytes;
    const uint8_t a = bytes[0], b = bytes[1];
    const bool utf16 = (a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF) || (a != 0 && b == 0) || (a == 0 && b != 0);
    if (!utf16) return bytes;
    QString text;
    if (a == 0xFE || (a == 0 && b != 0)) {
        for (size_t at = 0; at + 1 < bytes.size(); at += 2)
            text.append(QChar(char16_t((bytes[at] << 8) | bytes[at + 1])));
    } else {
        for (size_t at = 0; at + 1 < bytes.size(); at += 2)
            text.append(QChar(char16_t(bytes[at] | (bytes[at + 1] << 8))));
    }
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    return bytesOf(text.toUtf8());
}

// The encoded URLs of the local files a list of URLs names.
std::vector<std::string> localFilesOf(const std::vector<uint8_t>& list) {
    std::vector<std::string> files;
    for (const QByteArray& line : qBytes(list).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
        const QUrl url = QUrl::fromEncoded(trimmed);
        if (url.isLocalFile()) files.push_back(url.toEncoded().toStdString());
    }
    return files;
}

// A paste's items: one per local file named, the picture or sound joined to the first; without files, one item
// of the media and every other kind.
std::vector<PasteboardItem> assembleItems(const std::vector<std::string>& files, PasteboardItem media,
                                          std::vector<std::pair<std::string, std::vector<uint8_t>>> others) {
    std::vector<PasteboardItem> items = pasteboardItemsOfFiles(files, std::move(media));
    if (!files.empty() || others.empty()) return items;
    if (items.empty()) items.emplace_back();
    for (auto& [kind, bytes] : others) items.front().setData(kind, std::move(bytes));
    return items;
}

// The content of what the owner sent.
ClipboardContent contentOfFetch(std::optional<std::vector<ClipboardFetch::Item>> fetched, const Reading& reading) {
    ClipboardContent content;
    if (!fetched) {
        content.unreadable = true;
        return content;
    }
    std::vector<std::string> files;
    PasteboardItem media;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> others;
    bool withheld = false;
    for (auto& item : *fetched) {
        size_t at = 0;
        while (at < reading.wanted.size() && reading.wanted[at].mimeType != item.mimeType) ++at;
        if (at == reading.wanted.size()) continue;
        const std::string& kind = reading.kindOf[at];
        if (kind.empty()) {
            const std::string type = pasteboardTypeForMimeType(item.mimeType);
            if (item.tooLarge)
                media.setDataTooLarge(type);
            else
                media.setData(type, std::move(item.bytes));  // moved, never copied
        } else if (item.tooLarge) {
            withheld = true;  // told only when nothing else pastes
        } else if (kind == kURIList) {
            files = localFilesOf(item.bytes);
        } else if (kind == "text/plain" && item.mimeType == "STRING") {
            others.emplace_back(kind, bytesOf(QString::fromLatin1(qBytes(item.bytes)).toUtf8()));
        } else if (kind == "text/html") {
            others.emplace_back(kind, htmlInUTF8(std::move(item.bytes)));
        } else {
            others.emplace_back(kind, std::move(item.bytes));
        }
    }
    content.items = assembleItems(files, std::move(media), std::move(others));
    content.unreadable = content.items.empty() && withheld;
    return content;
}

bool holdsPicture(const std::vector<PasteboardItem>& items) {
    for (const auto& item : items)
        if (const std::string type = item.availableTypeFromArray({kUTTypeImage}); !type.empty())
            if (const auto* data = item.dataForType(type); data && !data->empty()) return true;
    return false;
}

void runCheck(const std::function<void(PasteboardItem&)>& check, ClipboardContent& content) {
    if (!check) return;
    for (auto& item : content.items) check(item);
}

}  // namespace

std::vector<PasteboardItem> pasteItemsFromMimeData(const QMimeData& data, const PasteKinds& kinds) {
    std::vector<PasteboardItem> items = pasteboardItemsFromMimeData(data);
    for (const auto& item : items)
        if (item.dataForType(kPasteboardTypeFileURL)) return items;
    PasteboardItem item = items.empty() ? PasteboardItem() : std::move(items.front());
    for (const auto& [kind, most] : kinds.others) {
        if (kind == "text/plain") {
            if (data.hasText()) item.setData(kind, bytesOf(data.text().toUtf8()));
        } else if (kind == "text/html") {
            if (data.hasHtml()) item.setData(kind, bytesOf(data.html().toUtf8()));
        } else {
            for (const auto& source : sourcesOfKind(kind)) {
                if (!data.hasFormat(QString::fromStdString(source))) continue;
                item.setData(kind, bytesOf(data.data(QString::fromStdString(source))));
                break;
            }
        }
    }
    if (item.types().empty()) return {};
    return {item};
}

void readClipboardForPaste(PasteKinds kinds, std::function<void(ClipboardContent)> done) {
    if (!ClipboardFetch::applies()) {
        // This program's own clipboard (or no other program's where the display is not X11): Qt's data.
        ClipboardContent content;
        if (const QMimeData* data = QGuiApplication::clipboard()->mimeData())
            content.items = pasteItemsFromMimeData(*data, kinds);
        if (!kinds.check || !holdsPicture(content.items)) {
            runCheck(kinds.check, content);
            done(std::move(content));
            return;
        }
        // A picture's check decodes it: not on the main thread.
        globalQueue(QueuePriority::UserInitiated)
            .async([check = std::move(kinds.check), content = std::move(content), done = std::move(done)]() mutable {
                try {
                    runCheck(check, content);
                } catch (const std::exception& e) {
                    logLine(std::string("paste: the clipboard's picture could not be checked: ") + e.what());
                    content = ClipboardContent{true, {}};
                }
                mainQueue().async(
                    [done = std::move(done), content = std::move(content)]() mutable { done(std::move(content)); });
            });
        return;
    }
    const char* display = std::getenv("DISPLAY");
    // `done` is held apart from the thread's copy, so that it still answers when no thread can be made.
    auto held = std::make_shared<std::function<void(ClipboardContent)>>(std::move(done));
    auto fetching = [display = std::string(display ? display : ""), kinds = std::move(kinds), held]() mutable {
        ClipboardContent content;
        try {
            Reading reading;
            auto fetched = ClipboardFetch::fetch(display, [&](const std::vector<std::string>& offered) {
                reading = chooseReading(kinds, offered);
                return reading.wanted;
            });
            content = contentOfFetch(std::move(fetched), reading);
            runCheck(kinds.check, content);
        } catch (const std::exception& e) {
            logLine(std::string("paste: the clipboard could not be read: ") + e.what());
            content = ClipboardContent{true, {}};
        } catch (...) {
            logLine("paste: the clipboard could not be read");
            content = ClipboardContent{true, {}};
        }
        try {
            mainQueue().async([held, content = std::move(content)]() mutable { (*held)(std::move(content)); });
        } catch (const std::exception& e) {
            logLine(std::string("paste: the clipboard's content could not be handed over: ") + e.what());
        }
        // The transfer's replies and the buffers its pieces grew through were freed into this thread's malloc arena,
        // which would keep them (tens of megabytes a paste): given back.
        ::malloc_trim(0);
    };
    try {
        std::thread(std::move(fetching)).detach();
    } catch (const std::exception& e) {
        logLine(std::string("paste: no thread to read the clipboard on: ") + e.what());
        (*held)(ClipboardContent{true, {}});
    }
}

void showClipboardUnreadable(QWidget* window) {
    logLine("paste: the clipboard could not be read");
    showAlertWithTitle(localized("The clipboard could not be read"),
                       localized("The application that holds it did not send it."), window);
}

}  // namespace fm
