#pragma once
// The local HTTP and HTTPS server of the tests, and the tests' certificate authority.
//
// A server listens on an ephemeral port of 127.0.0.1, plain or TLS, and reads one request per connection
// ("Connection: close"), each on a thread of its own. What it answers, in this order: the replies queued with
// `replyNext` (one each, in order); else the handler of the longest route that starts the request's path; else
// 404 "{}". A handler either returns a `Reply` or, given the connection, writes whatever bytes it likes (streams,
// chunked bodies, no HTTP at all, nothing). Every request is recorded as it arrived (the head's bytes too).
// Nothing is waited for with sleeps: a reply can wait for a `Gate`, and waiting ends as soon as the client
// leaves or the server stops. Everything stops in the destructor.
//
// The authority (`TestCA::shared()`) is made once per test program with OpenSSL and written as a PEM file into
// the program's temporary folder; a TLS server presents a certificate for 127.0.0.1 that it signed, an untrusted
// one a self-signed certificate. A client trusts the authority by naming that file as its CA file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm::test {

// Opens once; replies and handlers wait on it. A connection waiting on a gate holds the gate's state, so the
// wait stays sound when the test lets go of the gate before the server has stopped.
class Gate {
public:
    Gate();
    ~Gate();
    void open();
    bool isOpen() const;
    // isOpen() that stays sound after the gate is gone.
    std::function<bool()> openness() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct SeenRequest {
    int number = 0;                                            // 1 for the first request the server read
    std::string method, target, path;                          // path: the target without its query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string head;  // the request line and header lines as they arrived, with the blank line

    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool stall = false;  // nothing is sent: the connection stays open until the client leaves or the server stops
    std::shared_ptr<Gate> holdUntil = nullptr;  // the reply goes out once the gate opens
};

class TestCA {
public:
    static TestCA& shared();
    // The authority's certificate (PEM): a client's CA file.
    const std::string& file() const { return file_; }

    struct Issued;  // a key and its certificate (OpenSSL objects)
    // A certificate for 127.0.0.1 signed by the authority, or self-signed (trusted by no one).
    std::shared_ptr<Issued> issueServerCertificate(bool trusted) const;

private:
    TestCA();
    std::shared_ptr<Issued> root_;
    std::string file_;
};

class HTTPTestServer {
public:
    enum Transport { Plain, TLS, UntrustedTLS };

    // The client's end, for handlers that write the answer themselves.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual bool send(std::string_view data) = 0;
        // Waits until `ready()` holds (true), or the client leaves or the server stops (false).
        virtual bool waitUntil(const std::function<bool()>& ready) = 0;
        bool waitFor(const Gate& gate) { return waitUntil(gate.openness()); }
    };
    using Handler = std::function<Reply(const SeenRequest&)>;
    using StreamHandler = std::function<void(const SeenRequest&, Connection&)>;

    explicit HTTPTestServer(Transport transport = Plain);
    ~HTTPTestServer();
    HTTPTestServer(const HTTPTestServer&) = delete;
    HTTPTestServer& operator=(const HTTPTestServer&) = delete;

    void route(const std::string& prefix, Handler handler);
    void routeStream(const std::string& prefix, StreamHandler handler);
    // The answer to the next request not yet answered by an earlier queued reply, whatever its path.
    void replyNext(Reply reply);

    int port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>" or "https://..."
    std::string url(const std::string& path) const { return origin() + path; }

    // Every request read so far, in order of arrival.
    std::vector<SeenRequest> requests() const;
    size_t requestCount(const std::string& pathPrefix) const;
    // The first request not yet taken by this call, waiting for it at most `seconds` of real time.
    std::optional<SeenRequest> nextRequest(double seconds = 120);
    // TLS handshakes completed (a client that refuses the certificate completes none).
    int tlsHandshakes() const;

    // An HTTP/1.1 answer with Content-Length and "Connection: close".
    static std::string response(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});
    // One chunk of a chunked body.
    static std::string chunk(const std::string& data);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closedLocalPort();

}  // namespace fm::test
