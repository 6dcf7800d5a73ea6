// A program that owns the X clipboard (CLIPBOARD; with --primary the PRIMARY selection, what a middle click pastes)
// and answers requests for it the way a given mode says: the owner the clipboard tests paste from, well-behaved or
// not.
//
// Usage: clipboard_owner [--primary] <mode> [<picture file or -> [<text, or @ and a file holding it>]]
//   serve             offers the picture as image/png (when one is given) and the text (when given) as
//                     UTF8_STRING, text/plain;charset=utf-8, text/plain and STRING; a picture larger than a piece is
//                     sent in pieces (INCR, its size announced).
//   withhold-picture  the same, but a request for the picture is never answered.
//   refuses           lists what serve would offer, and refuses every request for it.
//   many-kinds        lists 300,000 kinds of data (1.2 MB of names, more than a paste reads), and refuses every
//                     request for them.
//   silent            lists nothing and answers nothing, not even what it holds.
//   endless           offers image/png and sends it in pieces without end.
//   huge              offers image/png, announces 0xFFFFFFFF bytes in pieces, then sends pieces without end.
//   dies              offers image/png (the picture given) and ends after its second piece.
//   mistyped          as serve, but the picture's second piece is sent as STRING.
//   breaks            offers image/png (the picture given); asked for it, has the X server close the asker's
//                     connection (as when the display breaks under it).
//   held              as serve, but a request for the picture (without a picture: for the text) is answered only
//                     once a line comes on standard input (every request held by then); prints "held" for each request
//                     it holds: the test says when the content lands.
//   slow              as serve, the picture always in pieces of 64 KiB, one every 50 ms; prints "sending" at the
//                     first piece and "sent" at the last (the empty one).
//   lingering         as serve, the picture and the text always in pieces of 4 KiB, one every 40 ms; prints
//                     "sending" and "sent" as slow does, for each transfer. A transfer goes on until its last piece,
//                     whether or not its requestor still waits for it, as toolkits do: every transfer under way to a
//                     window's property (several at once) sends its next piece each time that property is deleted.
// Prints "owning" once it owns the selection, and "sent" at the last piece (the empty one) of every transfer in pieces;
// ends when another program takes it, or by a signal.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

xcb_connection_t* connection;
xcb_window_t window;
std::string mode;
std::vector<uint8_t> picture;
std::string text;
size_t pieceBytes = 128 * 1024;

xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t answer = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return answer;
}

xcb_atom_t clipboard, targets, incr, png, utf8String, textPlainUTF8, textPlain;

// A transfer in pieces under way: to a requestor's property, what is left to send.
struct Transfer {
    xcb_atom_t type;
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    int pieces = 0;
    bool endless = false;
    bool paced = false;
};
// In the order they began; in every mode but lingering a new transfer to a property replaces the one before.
std::multimap<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;
useconds_t pace = 50 * 1000;                      // between the paced pieces
std::vector<xcb_selection_request_event_t> held;  // requests for the picture not answered yet (held)

void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

void put(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, uint8_t format, const void* data,
         uint32_t elements) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, type, format, elements, data);
}

// The next piece of each transfer to the property, once the one before was taken.
void sendPieces(xcb_window_t requestor, xcb_atom_t property) {
    auto [found, last] = transfers.equal_range({requestor, property});
    if (found == last) return;
    if (found->second.paced) ::usleep(pace);
    while (found != last) {
        Transfer& transfer = found->second;
        if (mode == "dies" && transfer.pieces == 2) std::_Exit(0);  // mid-transfer, as a crash would
        if (transfer.paced && transfer.pieces == 0) {
            std::printf("sending\n");
            std::fflush(stdout);
        }
        ++transfer.pieces;
        if (transfer.endless) {
            put(requestor, property, transfer.type, 8, transfer.bytes.data(), uint32_t(transfer.bytes.size()));
        } else {
            const size_t length = std::min(pieceBytes, transfer.bytes.size() - transfer.sent);
            const xcb_atom_t type = mode == "mistyped" && transfer.pieces == 2 ? xcb_atom_t(XCB_ATOM_STRING)
                                                                               : transfer.type;
            put(requestor, property, type, 8, transfer.bytes.data() + transfer.sent, uint32_t(length));
            transfer.sent += length;
            if (length == 0) {  // the empty piece ends it
                std::printf("sent\n");
                found = transfers.erase(found);
                continue;
            }
        }
        ++found;
    }
    xcb_flush(connection);
    std::fflush(stdout);  // "sent" once the last piece is out
}

// Begins a transfer in pieces to the requestor's property: the announcement of its size now, a piece each time the
// requestor deletes the property.
void beginTransfer(const xcb_selection_request_event_t& request, xcb_atom_t property, Transfer transfer,
                   uint32_t announced) {
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, request.requestor, XCB_CW_EVENT_MASK, &events);
    if (mode != "lingering") transfers.erase({request.requestor, property});
    transfers.emplace(std::make_pair(request.requestor, property), std::move(transfer));
    put(request.requestor, property, incr, 32, &announced, 1);
    notify(request, property);
}

void answer(const xcb_selection_request_event_t& request) {
    if (mode == "silent") return;
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    const bool offersPicture = !picture.empty() || mode == "endless" || mode == "huge";
    if (request.target == targets && mode == "many-kinds") {
        const std::vector<xcb_atom_t> offered(300000, textPlain);
        put(request.requestor, property, XCB_ATOM_ATOM, 32, offered.data(), uint32_t(offered.size()));
        return notify(request, property);
    }
    if (request.target != targets && (mode == "refuses" || mode == "many-kinds")) return notify(request, XCB_ATOM_NONE);
    if (request.target == targets) {
        std::vector<xcb_atom_t> offered{targets};
        if (offersPicture) offered.push_back(png);
        if (!text.empty())
            for (xcb_atom_t type : {utf8String, textPlainUTF8, textPlain, xcb_atom_t(XCB_ATOM_STRING)})
                offered.push_back(type);
        put(request.requestor, property, XCB_ATOM_ATOM, 32, offered.data(), uint32_t(offered.size()));
        return notify(request, property);
    }
    if (request.target == png && offersPicture) {
        if (mode == "withhold-picture") return;
        if (mode == "breaks") {
            xcb_kill_client(connection, request.requestor);
            xcb_flush(connection);
            return;
        }
        if (mode == "held") {
            held.push_back(request);
            std::printf("held\n");
            std::fflush(stdout);
            return;
        }
        Transfer transfer;
        transfer.type = png;
        uint32_t announced = 0;
        if (mode == "endless" || mode == "huge") {
            transfer.endless = true;
            transfer.bytes.assign(pieceBytes, 0x42);
            announced = mode == "huge" ? 0xFFFFFFFFu : uint32_t(pieceBytes);
        } else if (mode == "slow" || mode == "lingering") {
            transfer.bytes = picture;
            transfer.paced = true;
            announced = uint32_t(picture.size());
        } else if (picture.size() > pieceBytes) {
            transfer.bytes = picture;
            announced = uint32_t(picture.size());
        } else {
            put(request.requestor, property, png, 8, picture.data(), uint32_t(picture.size()));
            return notify(request, property);
        }
        return beginTransfer(request, property, std::move(transfer), announced);
    }
    const bool textType = request.target == utf8String || request.target == textPlainUTF8 ||
                          request.target == textPlain || request.target == XCB_ATOM_STRING;
    if (textType && !text.empty() && mode == "held" && picture.empty()) {
        held.push_back(request);
        std::printf("held\n");
        std::fflush(stdout);
        return;
    }
    if (textType && !text.empty() && mode == "lingering") {
        Transfer transfer;
        transfer.type = request.target;
        transfer.bytes.assign(text.begin(), text.end());
        transfer.paced = true;
        return beginTransfer(request, property, std::move(transfer), uint32_t(text.size()));
    }
    if (textType && !text.empty()) {
        put(request.requestor, property, request.target, 8, text.data(), uint32_t(text.size()));
        return notify(request, property);
    }
    notify(request, XCB_ATOM_NONE);  // refused
}

}  // namespace

int main(int argc, char** argv) {
    const bool primary = argc > 1 && std::string(argv[1]) == "--primary";
    if (primary) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: clipboard_owner [--primary] <mode> [<picture or -> [<text or @file>]]\n");
        return 2;
    }
    mode = argv[1];
    if (argc > 2 && std::string(argv[2]) != "-") {
        std::ifstream file(argv[2], std::ios::binary);
        picture.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (picture.empty()) {
            std::fprintf(stderr, "clipboard_owner: no picture in %s\n", argv[2]);
            return 2;
        }
    }
    if (argc > 3) text = argv[3];
    if (text.starts_with("@")) {  // a text longer than an argument may be
        std::ifstream file(text.substr(1), std::ios::binary);
        std::ostringstream read;
        read << file.rdbuf();
        text = read.str();
        if (text.empty()) {
            std::fprintf(stderr, "clipboard_owner: no text in %s\n", argv[3] + 1);
            return 2;
        }
    }

    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "clipboard_owner: no display\n");
        return 1;
    }
    // Pieces as large as a request may be (BIG-REQUESTS where the server has it), at most 1 MiB.
    const uint64_t most = uint64_t(xcb_get_maximum_request_length(connection)) * 4;
    if (most > 2 * 1024 * 1024) pieceBytes = 1024 * 1024;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard = primary ? xcb_atom_t(XCB_ATOM_PRIMARY) : atom("CLIPBOARD");
    targets = atom("TARGETS");
    incr = atom("INCR");
    png = atom("image/png");
    utf8String = atom("UTF8_STRING");
    textPlainUTF8 = atom("text/plain;charset=utf-8");
    textPlain = atom("text/plain");
    xcb_set_selection_owner(connection, window, clipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, clipboard), nullptr);
    const bool owning = owner && owner->owner == window;
    std::free(owner);
    if (!owning) {
        std::fprintf(stderr, "clipboard_owner: the clipboard could not be taken\n");
        return 1;
    }
    std::printf("owning\n");
    std::fflush(stdout);

    if (mode == "slow") pieceBytes = 64 * 1024;
    if (mode == "lingering") {
        pieceBytes = 4 * 1024;
        pace = 40 * 1000;
    }
    bool input = mode == "held";
    for (;;) {
        pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (!event) {
            if (xcb_connection_has_error(connection)) return 0;
            ::poll(fds, 2, -1);
            if (input && (fds[1].revents & (POLLIN | POLLHUP))) {
                char line[256];
                if (::read(0, line, sizeof line) <= 0) input = false;
                // The held requests are answered as serve answers them (a requestor gone meanwhile gets nothing).
                const std::string saved = mode;
                mode = "serve";
                for (const auto& request : held) answer(request);
                held.clear();
                mode = saved;
                xcb_flush(connection);
            }
            continue;
        }
        const uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_SELECTION_REQUEST) {
            answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        } else if (kind == XCB_PROPERTY_NOTIFY) {
            const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (change->state == XCB_PROPERTY_DELETE) sendPieces(change->window, change->atom);
        } else if (kind == XCB_SELECTION_CLEAR) {
            std::free(event);
            return 0;
        }
        std::free(event);
    }
    return 0;
}
