/*
 * Runs loopback HTTP and HTTPS servers for tests, together with a process-wide certificate
 * authority built with OpenSSL. The constructor binds an ephemeral port and starts an acceptor
 * thread, which polls every 10 ms and starts one thread per connection. Each connection thread may
 * first complete a TLS handshake, then reads one request head and its Content-Length body and
 * records the request in the shared State under its mutex. It then answers with a queued Reply,
 * the longest matching route or a 404. Every wait polls the socket, so it ends when the client
 * closes or `stopping` is set. The destructor sets that flag and joins every thread before freeing
 * the TLS context.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace fm::test {

// ---- Gate ------------------------------------------------------------------------------------------------------

struct Gate::State {
    // Mutable so the const isOpen and openness can lock it.
    mutable std::mutex m;
    // Only ever changes from false to true.
    bool open = false;
};

Gate::Gate() : state_(std::make_shared<State>()) {}
Gate::~Gate() = default;

void Gate::open() {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->open = true;
}

bool Gate::isOpen() const { return openness()(); }

std::function<bool()> Gate::openness() const {
    // Captures the shared_ptr by value, so the predicate stays valid after the Gate itself is
    // destroyed.
    return [state = state_] {
        std::lock_guard<std::mutex> lock(state->m);
        return state->open;
    };
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
}

// ---- The authority -----------------------------------------------------------------------------------------------

struct TestCA::Issued {
    // Owned here and freed together; OpenSSL's free functions accept null, so a half-filled Issued
    // is fine.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Issued() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

namespace {

// A certificate for `subjectKey`, signed by `issuer` (self-signed when there is none): an authority, or a server
// certificate for 127.0.0.1.
X509* makeCertificate(EVP_PKEY* subjectKey, const char* commonName, const TestCA::Issued* issuer, bool authority) {
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    // Shared by every certificate in the process, so each one issued gets a distinct serial.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago to a day ahead, so small clock differences do not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer, the issuer name is the subject's own name, which makes the certificate
    // self-signed.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuing certificate, or this one when self-signed, is the context the extension values
    // below are resolved against.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        // An extension that fails to build is skipped without error.
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    if (authority) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
        add(NID_subject_key_identifier, "hash");
    } else {
        add(NID_basic_constraints, "critical,CA:FALSE");
        add(NID_subject_alt_name, "IP:127.0.0.1");
        add(NID_ext_key_usage, "serverAuth");
    }
    // Signed with the issuer's key, or with the subject's own key when there is no issuer.
    X509_sign(cert, issuer ? issuer->key : subjectKey, EVP_sha256());
    return cert;
}

}  // namespace

TestCA& TestCA::shared() {
    // Function-local static: built once on first use, even with several threads.
    static TestCA ca;
    return ca;
}

TestCA::TestCA() : root_(std::make_shared<Issued>()) {
    root_->key = EVP_EC_gen("P-256");
    root_->cert = makeCertificate(root_->key, "Fablemark Test Authority", nullptr, true);
    // The test program's own temporary folder, removed when it ends.
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the trailing XXXXXX in place,
    // hence the writable data().
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/test-ca-XXXXXX";
    // Any failure to create the folder or file ends the program outright.
    if (!mkdtemp(pattern.data())) std::abort();
    file_ = pattern + "/ca.pem";
    FILE* f = std::fopen(file_.c_str(), "w");
    if (!f) std::abort();
    PEM_write_X509(f, root_->cert);
    std::fclose(f);
}

std::shared_ptr<TestCA::Issued> TestCA::issueServerCertificate(bool trusted) const {
    auto issued = std::make_shared<Issued>();
    issued->key = EVP_EC_gen("P-256");
    // An untrusted certificate gets no issuer and so signs itself.
    issued->cert = makeCertificate(issued->key, "127.0.0.1", trusted ? root_.get() : nullptr, false);
    return issued;
}

// ---- The server ------------------------------------------------------------------------------------------------

namespace {

// 64 MiB; readUntil gives up once the buffer grows beyond this.
constexpr size_t kLargestRequest = 64u << 20;

// One client's connection, plain or TLS.
class Link : public HTTPTestServer::Connection {
public:
    Link(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}

    bool send(std::string_view data) override {
        while (!data.empty()) {
            // Writes in slices of at most 1 MiB, so the int cast for SSL_write cannot overflow;
            // partial writes advance by what was actually sent.
            const size_t part = std::min<size_t>(data.size(), 1u << 20);
            const long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(part))
                                : ::send(fd_, data.data(), part, MSG_NOSIGNAL);
            // Any failed write returns false and leaves the rest unsent.
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    bool waitUntil(const std::function<bool()>& ready) override {
        std::string ignored;
        // Reads and discards whatever the client sends, which is how a closed socket is noticed
        // while waiting.
        while (!stopping_) {
            if (ready()) return true;
            if (readSome(ignored) < 0) return false;  // the client left
            ignored.clear();
        }
        return false;
    }

    // Reads into `buffer` until `done(buffer)` holds; false when the client left, the server stops or the
    // request grows past the largest the tests send.
    bool readUntil(std::string& buffer, const std::function<bool(const std::string&)>& done) {
        while (!done(buffer)) {
            // Checked before each read, so the buffer can pass the cap by at most one read of 16
            // KiB.
            if (stopping_ || buffer.size() > kLargestRequest) return false;
            if (readSome(buffer) < 0) return false;
        }
        return true;
    }

private:
    // 1: bytes were read; 0: none within a moment; -1: the client closed or the connection failed.
    int readSome(std::string& buffer) {
        // SSL may already hold decrypted bytes that poll cannot see, so poll is used only when
        // none are pending.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            // The 10 ms timeout returns 0, which lets callers re-check `stopping` and their
            // predicate.
            if (::poll(&p, 1, 10) <= 0) return 0;
        }
        char tmp[16384];
        if (ssl_) {
            const int n = SSL_read(ssl_, tmp, sizeof tmp);
            if (n <= 0) {
                const int e = SSL_get_error(ssl_, n);
                // WANT_READ and WANT_WRITE mean "try again", reported as no data rather than a
                // closed connection.
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
            }
            buffer.append(tmp, static_cast<size_t>(n));
            return 1;
        }
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        // recv returns 0 on an orderly close, which counts as the client leaving.
        if (n <= 0) return -1;
        buffer.append(tmp, static_cast<size_t>(n));
        return 1;
    }

    int fd_;
    SSL* ssl_;
    // Refers to State's flag; a Link lives only inside serve, within State's lifetime.
    const std::atomic<bool>& stopping_;
};

// Request methods begin with an uppercase letter; a TLS record does not begin with a letter.
bool startsLikeHTTP(const std::string& bytes) { return !bytes.empty() && bytes[0] >= 'A' && bytes[0] <= 'Z'; }

// The request head and body in `buffer` (which holds the whole head).
SeenRequest parseRequest(const std::string& buffer, size_t headEnd) {
    SeenRequest request;
    // The +4 keeps the blank line's CRLF CRLF in the recorded head.
    request.head = buffer.substr(0, headEnd + 4);
    const size_t lineEnd = buffer.find("\r\n");
    const std::string requestLine = buffer.substr(0, lineEnd);
    // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" gives GET, "/a?b=1"
    // and path "/a". With a single space, the target is empty.
    const size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    request.method = requestLine.substr(0, s1);
    request.target = s1 == std::string::npos || s2 <= s1 ? "" : requestLine.substr(s1 + 1, s2 - s1 - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    // Walks the header lines between the request line and headEnd; a line with no colon becomes a
    // name with an empty value.
    for (size_t at = lineEnd + 2; at < headEnd;) {
        const size_t e = buffer.find("\r\n", at);
        const std::string line = buffer.substr(at, e - at);
        const size_t colon = line.find(':');
        // Leading spaces are stripped from the value, so "Host:  x" gives "x".
        std::string value = colon != std::string::npos && colon + 1 < line.size() ? line.substr(colon + 1) : "";
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
        at = e + 2;
    }
    return request;
}

void sendReply(const Reply& reply, HTTPTestServer::Connection& connection) {
    if (reply.stall) {
        // The predicate never holds, so this waits only until the client leaves or the server
        // stops.
        connection.waitUntil([] { return false; });
        return;
    }
    // If the wait ends without the gate opening, nothing is sent.
    if (reply.holdUntil && !connection.waitFor(*reply.holdUntil)) return;
    connection.send(HTTPTestServer::response(reply.status, reply.body, reply.headers));
}

}  // namespace

struct HTTPTestServer::State {
    Transport transport = Plain;
    std::shared_ptr<TestCA::Issued> certificate;
    SSL_CTX* tls = nullptr;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> handshakes{0};
    // Started last in the constructor, once the listener and port exist.
    std::thread acceptor;

    mutable std::mutex m;
    std::condition_variable arrived;
    // Grows with every connection and is joined only in the destructor.
    std::vector<std::thread> connections;
    std::map<std::string, StreamHandler> routes;
    std::deque<Reply> queued;
    std::vector<SeenRequest> seen;
    // How many entries of `seen` nextRequest has handed out; each request is returned once.
    size_t taken = 0;

    void acceptLoop() {
        // The 10 ms poll lets the loop notice `stopping` without a wakeup.
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m);
            // Created under m, so the destructor's swap sees every thread; the fd is closed after
            // serve returns, even when the handshake failed.
            connections.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    void serve(int fd) {
        // A write to a client that has gone fails with EPIPE instead of ending the test program (OpenSSL writes
        // without MSG_NOSIGNAL); the signal stays pending on this thread, which ends with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks SIGPIPE on this thread only.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = nullptr;
        if (tls) {
            // Set only for TLS, where SSL_accept blocks on the handshake.
            timeval patience{5, 0};  // a client that never says hello does not hold the server
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
            // Counted only after a successful handshake.
            ++handshakes;
        }
        Link link(fd, ssl, stopping);
        serveRequest(link);
        if (ssl) {
            // Sends close_notify before freeing the session.
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
    }

    void serveRequest(Link& link) {
        std::string buffer;
        const bool plain = !tls;
        // Stops once the head is complete, or, on the plain server, as soon as the first byte is
        // not a letter, so a TLS hello is not read up to the cap.
        if (!link.readUntil(buffer, [plain](const std::string& b) {
                return b.find("\r\n\r\n") != std::string::npos || (plain && !b.empty() && !startsLikeHTTP(b));
            }))
            return;
        if (!startsLikeHTTP(buffer)) {  // not HTTP (a TLS hello to the plain server)
            link.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const size_t headEnd = buffer.find("\r\n\r\n");
        SeenRequest request = parseRequest(buffer, headEnd);
        const std::optional<std::string> length = request.header("Content-Length");
        // A missing or non-numeric Content-Length means no body, since strtoull then yields 0.
        const size_t bodyLength = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
        const size_t bodyStart = headEnd + 4;
        // Waits for the whole body; bytes beyond Content-Length are dropped.
        if (!link.readUntil(buffer, [&](const std::string& b) { return b.size() >= bodyStart + bodyLength; })) return;
        request.body = buffer.substr(bodyStart, bodyLength);

        StreamHandler handler;
        std::optional<Reply> scripted;
        {
            std::lock_guard<std::mutex> lock(m);
            // Numbered under the lock, so numbers follow the order of `seen`; the notify wakes
            // nextRequest.
            request.number = static_cast<int>(seen.size()) + 1;
            seen.push_back(request);
            arrived.notify_all();
            // A queued reply takes precedence over routes, whatever the path.
            if (!queued.empty()) {
                scripted = std::move(queued.front());
                queued.pop_front();
            } else {
                size_t best = 0;
                for (const auto& [prefix, h] : routes)
                    if (request.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
                        best = prefix.size();
                        handler = h;
                    }
            }
        }
        // Answered after the lock is released, so a slow or waiting handler does not block other
        // connections or recording.
        if (scripted)
            sendReply(*scripted, link);
        else if (handler)
            handler(request, link);
        else
            sendReply(Reply{404, "{}"}, link);
    }
};

HTTPTestServer::HTTPTestServer(Transport transport) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.transport = transport;
    // TLS and UntrustedTLS both get a context; only TLS asks for a certificate signed by the
    // authority.
    if (transport != Plain) {
        s.certificate = TestCA::shared().issueServerCertificate(transport == TLS);
        s.tls = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(s.tls, s.certificate->cert);
        SSL_CTX_use_PrivateKey(s.tls, s.certificate->key);
    }
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 (from the zeroed struct) lets the kernel choose; getsockname reads the chosen port
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s.listener, 64);
    socklen_t len = sizeof a;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
    // Captures State by reference; the destructor joins this thread before state_ can go away.
    s.acceptor = std::thread([&s] { s.acceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() {
    State& s = *state_;
    // Order matters: joining the acceptor first means no new connection thread appears. The
    // threads are swapped out under the lock and joined without it, because connection threads
    // take m to record requests.
    s.stopping = true;
    s.acceptor.join();
    ::close(s.listener);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(s.m);
        threads.swap(s.connections);
    }
    for (auto& t : threads) t.join();
    // Freed only after every connection thread has finished with SSL_new on it.
    if (s.tls) SSL_CTX_free(s.tls);
}

void HTTPTestServer::route(const std::string& prefix, Handler handler) {
    // Wraps a plain Handler as a stream handler, so its Reply still gets stall and gate handling.
    routeStream(prefix, [handler = std::move(handler)](const SeenRequest& request, Connection& connection) {
        sendReply(handler(request), connection);
    });
}

void HTTPTestServer::routeStream(const std::string& prefix, StreamHandler handler) {
    std::lock_guard<std::mutex> lock(state_->m);
    // Routing the same prefix again replaces the earlier handler.
    state_->routes[prefix] = std::move(handler);
}

void HTTPTestServer::replyNext(Reply reply) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->queued.push_back(std::move(reply));
}

int HTTPTestServer::port() const { return state_->port; }

std::string HTTPTestServer::origin() const {
    return std::string(state_->transport == Plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<SeenRequest> HTTPTestServer::requests() const {
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->seen;
}

size_t HTTPTestServer::requestCount(const std::string& pathPrefix) const {
    std::lock_guard<std::mutex> lock(state_->m);
    return static_cast<size_t>(std::count_if(state_->seen.begin(), state_->seen.end(),
                                             [&](const SeenRequest& r) { return r.path.rfind(pathPrefix, 0) == 0; }));
}

std::optional<SeenRequest> HTTPTestServer::nextRequest(double seconds) {
    std::unique_lock<std::mutex> lock(state_->m);
    // The predicate guards against spurious wakeups; `taken` advances only when a request is
    // returned.
    if (!state_->arrived.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&] { return state_->seen.size() > state_->taken; }))
        return std::nullopt;
    return state_->seen[state_->taken++];
}

int HTTPTestServer::tlsHandshakes() const { return state_->handshakes; }

std::string HTTPTestServer::response(int status, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    // The reason phrase is fixed; only the status code varies.
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
    return r + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string HTTPTestServer::chunk(const std::string& data) {
    char size[32];
    // The size is written in hex; empty data gives "0\r\n\r\n", the terminating chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// Binds to port 0 to get a free port from the kernel, then closes the socket so nothing listens
// there.
int closedLocalPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
