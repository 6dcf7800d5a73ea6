#pragma once
// What the importer tests share: private settings, data and Desktop folders; a test certificate authority with
// an HTTPS server on 127.0.0.1 whose certificate it signed (and one it did not, for the untrusted case); small
// Figma node builders; waiting on the main queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLSession.h"

namespace fm::test {

// ---- Private folders -----------------------------------------------------------------------------------------
// One root for the whole test program, made before the first test: settings, data (the key store) and HOME
// (the Desktop) live there.
inline const std::string& privateRoot() {
    struct Root {
        std::string path;
        Root() {
            const char* tmp = getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fablemark-importers-test-XXXXXX";
            std::vector<char> folder(pattern.begin(), pattern.end());
            folder.push_back('\0');
            if (!mkdtemp(folder.data())) std::abort();
            path = folder.data();
            setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
            setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
            setenv("HOME", (path + "/home").c_str(), 1);
            unsetenv("XDG_DESKTOP_DIR");
            std::filesystem::create_directories(path + "/home/Desktop");
        }
        ~Root() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Root root;
    return root.path;
}

// A JSON text the test wrote (a parse failure is the test's own fault, reported as such).
inline Value json(const std::string& text) {
    auto v = parseJSON(std::vector<uint8_t>(text.begin(), text.end()));
    if (!v) ADD_FAILURE() << "bad JSON in the test: " << text;
    return v ? *v : Value();
}

// Runs the main queue until `done` holds (at most 20 s of real time).
inline bool waitFor(const std::function<bool()>& done, double timeout = 20) { return RunLoop::runUntil(done, timeout); }

// ---- Certificates --------------------------------------------------------------------------------------------
struct TestCertificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

inline X509* makeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                             bool authority) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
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
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

// The test authority: its certificate is written to a PEM file that every URL session made afterwards trusts
// instead of the system's authorities.
class TestCA {
public:
    static TestCA& shared() {
        static TestCA ca;
        return ca;
    }
    // A server certificate for 127.0.0.1, signed by this authority (or self-signed: untrusted).
    TestCertificate serverCertificate(bool trusted) const {
        TestCertificate c;
        c.key = EVP_EC_gen("P-256");
        c.cert = trusted ? makeCertificate(c.key, "127.0.0.1", root_.cert, root_.key, false)
                         : makeCertificate(c.key, "127.0.0.1", nullptr, c.key, false);
        return c;
    }
    const std::string& file() const { return file_; }

private:
    TestCA() {
        root_.key = EVP_EC_gen("P-256");
        root_.cert = makeCertificate(root_.key, "Fablemark Test Authority", nullptr, root_.key, true);
        file_ = privateRoot() + "/test-ca.pem";
        if (FILE* f = std::fopen(file_.c_str(), "w")) {
            PEM_write_X509(f, root_.cert);
            std::fclose(f);
        }
        URLSessionConfiguration::setDefaultTrustedCAFile(file_);
    }
    TestCertificate root_;
    std::string file_;
};

// ---- HTTPS server --------------------------------------------------------------------------------------------
struct SeenRequest {
    std::string method, target, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
    bool stall = false;  // send nothing until the client gives up or the server stops
};

// One request per connection; handlers are chosen by the longest path prefix and run on the connection's thread.
class HTTPSServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    explicit HTTPSServer(bool trusted = true) {
        TestCertificate c = TestCA::shared().serverCertificate(trusted);
        key_ = c.key;
        cert_ = c.cert;
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~HTTPSServer() {
        stopping_ = true;
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_);
            threads.swap(connections_);
        }
        for (auto& t : threads) t.join();
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    void route(const std::string& prefix, Handler handler) {
        std::lock_guard<std::mutex> lock(m_);
        routes_[prefix] = std::move(handler);
    }
    std::vector<SeenRequest> requests() {
        std::lock_guard<std::mutex> lock(m_);
        return seen_;
    }
    size_t requestCount(const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : requests())
            if (r.path.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(m_);
            connections_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Reads into `buffer` until `done` holds; false when the peer closed, the server stops or 64 MiB passed.
    bool readUntil(SSL* ssl, int fd, std::string& buffer, const std::function<bool()>& done) {
        while (!done()) {
            if (stopping_ || buffer.size() > (64u << 20)) return false;
            if (SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
            }
            char tmp[16384];
            int n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) {
                int e = SSL_get_error(ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return false;
            }
            buffer.append(tmp, size_t(n));
        }
        return true;
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
        std::string buffer;
        if (!readUntil(ssl, fd, buffer, [&] { return buffer.find("\r\n\r\n") != std::string::npos; })) {
            SSL_free(ssl);
            return;
        }
        const size_t end = buffer.find("\r\n\r\n");
        SeenRequest req;
        const size_t lineEnd = buffer.find("\r\n");
        const std::string requestLine = buffer.substr(0, lineEnd);
        const size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
        req.method = requestLine.substr(0, s1);
        req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        size_t length = 0;
        for (size_t at = lineEnd + 2; at < end;) {
            size_t e = buffer.find("\r\n", at);
            std::string line = buffer.substr(at, e - at);
            size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
            req.headers.emplace_back(name, value);
            at = e + 2;
        }
        readUntil(ssl, fd, buffer, [&] { return buffer.size() >= end + 4 + length; });
        req.body = buffer.substr(end + 4, length);
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_);
            seen_.push_back(req);
            size_t best = 0;
            for (const auto& [prefix, h] : routes_)
                if (req.path.rfind(prefix, 0) == 0 && prefix.size() >= best) {
                    best = prefix.size();
                    handler = h;
                }
        }
        Reply reply = handler ? handler(req) : Reply{404, "{}"};
        if (reply.stall) {
            // Hold the connection open until the client leaves or the server stops.
            while (!stopping_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) {
                    char c;
                    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
                    if (SSL_read(ssl, &c, 1) <= 0) break;
                }
            }
            SSL_free(ssl);
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
        for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        size_t sent = 0;
        while (sent < out.size()) {
            int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 20)));
            if (n <= 0) break;
            sent += size_t(n);
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::map<std::string, Handler> routes_;
    std::vector<SeenRequest> seen_;
    std::vector<std::thread> connections_;
};

}  // namespace fm::test
