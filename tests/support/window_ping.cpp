// How long a program's main thread goes without answering: pings one of its windows as a window manager does
// (_NET_WM_PING in a WM_PROTOCOLS message, which Qt answers on its main thread) one ping at a time, 20 ms after each
// answer, and follows the answers (sent to the root window).
//
// Usage: window_ping <window id>
// Runs until its standard input ends, then prints the longest wait for an answer in milliseconds (a ping still
// unanswered counts with its wait so far) and the number of answers.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t answer = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_ping <window id>\n");
        return 2;
    }
    const xcb_window_t window = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "window_ping: no display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // The answers go to the root window with the substructure masks.
    const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &events);
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS"), ping = atom(connection, "_NET_WM_PING");

    using Clock = std::chrono::steady_clock;
    uint32_t serial = 0;
    bool waiting = false;
    Clock::time_point sent{}, answered = Clock::now();
    double longest = 0;
    long answers = 0;
    for (;;) {
        const auto now = Clock::now();
        if (!waiting && now - answered >= std::chrono::milliseconds(20)) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = protocols;
            message.data.data32[0] = ping;
            message.data.data32[1] = XCB_CURRENT_TIME;
            message.data.data32[2] = window;
            message.data.data32[3] = ++serial;
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
            xcb_flush(connection);
            waiting = true;
            sent = now;
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, 2, 10);
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == protocols && message->data.data32[0] == ping && waiting &&
                    message->data.data32[3] == serial) {
                    answered = Clock::now();
                    longest = std::max(longest, std::chrono::duration<double, std::milli>(answered - sent).count());
                    waiting = false;
                    ++answers;
                }
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection)) break;
        if (fds[1].revents) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    if (waiting) longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::printf("%.0f %ld\n", longest, answers);
    return 0;
}
