#include "platform/ui/ClipboardFetch.h"

#include <QClipboard>
#include <QGuiApplication>

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One X connection of the fetching thread, with an unmapped window whose property takes the transfer.
class Transfer {
public:
    explicit Transfer(const char* display) : connection_(xcb_connect(display, nullptr)) {
        if (xcb_connection_has_error(connection_)) return;
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        if (!screen) return;
        window_ = xcb_generate_id(connection_);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        clipboard_ = atom("CLIPBOARD");
        incr_ = atom("INCR");
        property_ = atom("FABLEMARK_CLIPBOARD");
    }
    ~Transfer() { xcb_disconnect(connection_); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool usable() const { return !xcb_connection_has_error(connection_) && window_ && property_; }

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

    // The clipboard's content in `target`; none when the owner gives none, or gives up, or stops sending.
    std::optional<std::vector<uint8_t>> convert(xcb_atom_t target) {
        xcb_delete_property(connection_, window_, property_);
        xcb_convert_selection(connection_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        bool given = false;
        if (!waitFor([&](xcb_generic_event_t* event) {
                if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
                if (notify->requestor != window_ || notify->selection != clipboard_) return false;
                given = notify->property != XCB_ATOM_NONE;
                return true;
            }))
            return std::nullopt;
        if (!given) return std::nullopt;
        xcb_atom_t type = XCB_ATOM_NONE;
        std::vector<uint8_t> bytes;
        if (!readProperty(&bytes, &type)) return std::nullopt;
        if (type != incr_) return bytes;
        // Large: the owner sends it in pieces, each once the one before is taken (deleted).
        if (bytes.size() >= 4) {
            uint32_t lowerBound = 0;
            std::memcpy(&lowerBound, bytes.data(), 4);
            bytes.clear();
            bytes.reserve(lowerBound);
        } else {
            bytes.clear();
        }
        xcb_delete_property(connection_, window_, property_);
        xcb_flush(connection_);
        for (;;) {
            if (!waitFor([&](xcb_generic_event_t* event) {
                    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                    return notify->window == window_ && notify->atom == property_ &&
                           notify->state == XCB_PROPERTY_NEW_VALUE;
                }))
                return std::nullopt;
            const size_t before = bytes.size();
            if (!readProperty(&bytes, &type, true)) return std::nullopt;
            if (bytes.size() == before) return bytes;  // the empty piece ends it
        }
    }

private:
    // Appends the property's value (read in parts: a reply is limited) and deletes it when asked.
    bool readProperty(std::vector<uint8_t>* out, xcb_atom_t* type, bool andDelete = false) {
        constexpr uint32_t kPart = 1u << 20;  // in 32-bit units: 4 MiB a reply
        uint32_t offset = 0;
        for (;;) {
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, offset, kPart),
                nullptr));
            if (!reply) return false;
            *type = reply->type;
            const int length = xcb_get_property_value_length(reply.get());
            const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
            if (length > 0) out->insert(out->end(), value, value + length);
            if (reply->bytes_after == 0) break;
            offset += uint32_t(length) / 4;
        }
        if (andDelete) {
            xcb_delete_property(connection_, window_, property_);
            xcb_flush(connection_);
        }
        return true;
    }

    // Waits for the event `wanted` takes (other events are dropped), kPatience seconds at most.
    template <typename Wanted>
    bool waitFor(Wanted wanted) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(ClipboardFetch::kPatience);
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool found = wanted(event);
                std::free(event);
                if (found) return true;
            }
            if (xcb_connection_has_error(connection_)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&fd, 1, int(std::min<long long>(left, 1000)));
        }
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = XCB_ATOM_NONE, incr_ = XCB_ATOM_NONE, property_ = XCB_ATOM_NONE;
};

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

std::optional<std::vector<ClipboardFetch::Item>> fetch(const std::string& display,
                                                       const ClipboardFetch::Choice& choose) {
    Transfer transfer(display.empty() ? nullptr : display.c_str());
    if (!transfer.usable()) return std::nullopt;
    const auto targets = transfer.convert(transfer.atom("TARGETS"));
    if (!targets) {
        logLine("paste: the clipboard's owner did not say what it holds");
        return std::nullopt;
    }
    std::vector<std::string> offered;
    for (size_t at = 0; at + 4 <= targets->size(); at += 4) {
        xcb_atom_t atom;
        std::memcpy(&atom, targets->data() + at, 4);
        if (atom != XCB_ATOM_NONE) offered.push_back(transfer.nameOf(atom));
    }
    const std::vector<std::string> chosen = choose(offered);
    if (chosen.empty()) return std::nullopt;
    std::vector<ClipboardFetch::Item> items;
    for (const auto& type : chosen) {
        auto bytes = transfer.convert(transfer.atom(type));
        if (bytes)
            items.push_back({type, std::move(*bytes)});
        else
            logLine("paste: the clipboard's " + type + " could not be read");
    }
    return items;
}

}  // namespace

bool ClipboardFetch::start(Choice choose, Done done) {
    if (!onX11() || QGuiApplication::clipboard()->ownsClipboard()) return false;
    const char* display = std::getenv("DISPLAY");
    std::thread([display = std::string(display ? display : ""), choose = std::move(choose),
                 done = std::move(done)]() mutable {
        auto items = fetch(display, choose);
        mainQueue().async([done = std::move(done), items = std::move(items)]() mutable { done(std::move(items)); });
    }).detach();
    return true;
}

bool ClipboardFetch::anotherProgramHoldsTheClipboard() {
    if (!onX11() || QGuiApplication::clipboard()->ownsClipboard()) return false;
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
