/*
 * Serves loopback HTTP for tests. acceptLoop polls the listener and gives each accepted socket its
 * own thread running serve. serve reads and parses one request, appends it to seen_, then runs the
 * Handler registered for the target's path, or answers 404. Handlers reply through Connection,
 * whose waits, like the server's reads, poll in 10 ms steps and give up once the shared stopping_
 * flag is set, so the destructor can join every thread. routes_, seen_ and connections_ share the
 * one mutex m_. A route must be registered before the request that needs it arrives, because each
 * request looks its route up once.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the network tests: one thread accepting on an ephemeral port,
// one thread per connection, one request per connection ("Connection: close"), canned answers chosen by
// path. Handlers can hold a response back (until a gate opens, the client goes away or the server stops),
// so tests can look at a transfer half way without sleeping. Everything stops in the destructor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fm::test {

// Opens once; handlers wait on it.
class Gate {
public:
    // Opening is one-way: nothing resets open_, so each Gate releases its waiters once and stays
    // open.
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Connection::waitFor polls this on every step of its loop, which keeps a handler responsive
    // to stopping_ as well as to the gate.
    bool isOpen() {
        std::lock_guard<std::mutex> lock(m_);
        return open_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct HTTPRequestSeen {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string head;  // the raw request head

    // Names compare case-insensitively, so "content-length" finds "Content-Length". If a name was
    // sent twice, the first occurrence wins.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
};

class LocalHTTPServer {
public:
    class Connection {
    public:
        Connection(int fd, std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
        // Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer
        // into a failed return (false) instead of a SIGPIPE.
        bool send(std::string_view data) {
            while (!data.empty()) {
                ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                data.remove_prefix(size_t(n));
            }
            return true;
        }
        // Waits until `ready()` holds (true), or the client closes or the server stops (false).
        bool waitUntil(const std::function<bool()>& ready) {
            // ready() is checked before each poll, so an already open gate returns at once.
            // Between checks the loop waits at most 10 ms.
            while (!stopping_) {
                if (ready()) return true;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) {
                    char c;
                    // MSG_PEEK leaves any readable bytes in the socket. Only an orderly close (0)
                    // or an error ends the wait; pending data just keeps it waiting.
                    if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;  // closed (or reset)
                }
            }
            return false;
        }
        bool waitFor(Gate& gate) { return waitUntil([&] { return gate.isOpen(); }); }

    private:
        int fd_;
        std::atomic<bool>& stopping_;
    };
    using Handler = std::function<void(const HTTPRequestSeen&, Connection&)>;

    LocalHTTPServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free ephemeral port, read back with getsockname below,
        // so concurrent test servers do not collide.
        a.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, so acceptLoop finds the socket already listening and port_ already set.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LocalHTTPServer() {
        // Order matters. The acceptor is joined before connections_ is taken, so no thread is
        // added after the swap. A handler waiting through Connection sees stopping_ within 10 ms,
        // so the joins finish even while a gate is shut.
        stopping_ = true;
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Swapped out under the mutex and joined outside it, because serving threads take m_
            // when they record a request.
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
    }

    void route(const std::string& path, Handler handler) {
        std::lock_guard<std::mutex> lock(m_);
        // A later route for the same path replaces the earlier one. Keys are paths without a
        // query.
        routes_[path] = std::move(handler);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

    // Requests seen so far, in order of arrival.
    std::vector<HTTPRequestSeen> requests() {
        std::lock_guard<std::mutex> lock(m_);
        // Returns a copy, so a caller can inspect it while connection threads keep appending.
        return seen_;
    }

    static std::string response(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        std::string r = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
        for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
        // Content-Length and Connection: close always follow the caller's headers, so a header
        // list should not name them again.
        r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return r;
    }
    static std::string chunk(const std::string& data) {
        char size[32];
        // The size is in lowercase hex: 1000 bytes give "3e8\r\n", then the data and CRLF.
        // chunk("") gives "0\r\n\r\n", the terminating chunk.
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // A 10 ms poll instead of a blocking accept lets the loop notice stopping_. A timeout
            // or an interrupted poll just loops.
            if (::poll(&p, 1, 10) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            // Finished threads stay in connections_ until the destructor joins them. Each thread
            // closes its own fd once serve returns.
            std::lock_guard<std::mutex> lock(m_);
            connections_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Reads until `pred(buffer)` or the peer closes / the server stops / 1 MiB.
    bool readUntil(int fd, std::string& buffer, const std::function<bool(const std::string&)>& pred) {
        while (!pred(buffer)) {
            // Returning false drops the connection with no reply, whether the server is stopping
            // or a client sent over 1 MiB without completing.
            if (stopping_ || buffer.size() > (1u << 20)) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char tmp[8192];
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buffer.append(tmp, size_t(n));
        }
        return true;
    }

    void serve(int fd) {
        std::string buffer;
        Connection conn(fd, stopping_);
        if (!readUntil(fd, buffer, [](const std::string& b) {
                // Every method starts with an upper-case letter, so any other first byte ends the
                // read at once instead of waiting for a blank line that may never come.
                return b.find("\r\n\r\n") != std::string::npos || (!b.empty() && !(b[0] >= 'A' && b[0] <= 'Z'));
            }))
            return;
        if (!(buffer[0] >= 'A' && buffer[0] <= 'Z')) {  // not HTTP (e.g. a TLS hello)
            conn.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        size_t end = buffer.find("\r\n\r\n");
        HTTPRequestSeen req;
        // end + 4 keeps the blank line, so head ends in CRLFCRLF and tests can search it for
        // header order.
        req.head = buffer.substr(0, end + 4);
        size_t lineEnd = buffer.find("\r\n");
        std::string requestLine = buffer.substr(0, lineEnd);
        // The target lies between the first and last spaces: "GET /a?b HTTP/1.1" gives method GET
        // and target /a?b.
        size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
        req.method = requestLine.substr(0, s1);
        req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        size_t at = lineEnd + 2;
        while (at < end) {
            size_t e = buffer.find("\r\n", at);
            std::string line = buffer.substr(at, e - at);
            size_t colon = line.find(':');
            // Only leading spaces are stripped from the value. "Host:" with nothing after it gives
            // an empty value.
            std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), value);
            at = e + 2;
        }
        size_t length = 0;
        // Without a Content-Length the body is taken as empty, and nothing further is read.
        if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
        // Bytes read past the head start the body. Reading continues until length is reached, and
        // any excess is cut off below.
        std::string body = buffer.substr(end + 4);
        if (!readUntil(fd, body, [&](const std::string& b) { return b.size() >= length; })) return;
        req.body = body.substr(0, length);

        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Recorded before the handler runs, so a test sees the request even while its handler
            // is held on a gate.
            seen_.push_back(req);
            // The query is removed before lookup, so /slow?x=1 uses the /slow route.
            std::string path = req.target.substr(0, req.target.find('?'));
            auto it = routes_.find(path);
            // The handler is copied out so it runs without m_ held. A long-blocking handler then
            // stalls neither other connections nor route().
            if (it != routes_.end()) handler = it->second;
        }
        if (handler)
            handler(req, conn);
        else
            conn.send(response(404, "no such thing"));
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> connections_;
    std::map<std::string, Handler> routes_;
    std::vector<HTTPRequestSeen> seen_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
inline int closedLocalPort() {
    // The kernel picks a free port, and closing the socket leaves nothing listening, so a connect
    // soon after is refused unless another process takes the port meanwhile.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace fm::test
