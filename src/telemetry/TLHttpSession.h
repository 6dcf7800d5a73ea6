#pragma once
// The HTTP transport of the telemetry client: data tasks with method, headers and body on the program's one libcurl
// transfer loop (platform/net/HTTPTransferLoop.h; its thread starts with the first request), completions on a
// serial queue.
//
// Transfers follow the program's one libcurl policy (platform/net/HTTPTransferPolicy.h): TLS peers are always
// verified (chain and host name) against the system's authorities, or against the certificate file the
// configuration names alone (a private authority in tests); only http and https are spoken.
// A task fails with the URL error -1001 when its connection cannot be made, or no byte moves, within its
// timeout (real time). Answers are small JSON: one whose body passes maxResponseBytes, or whose headers pass
// 64 KiB (the loop's caps), fails with the URL error -1103 (NSURLErrorDataLengthExceedsMaximum) as soon as it does,
// without keeping more of it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLSession.h"

namespace fm {

using TLHttpHeaders = std::map<std::string, std::string>;

struct TLHttpSessionConfiguration {
    long maxConnectionsPerHost = 0;  // 0: no limit
    double timeoutIntervalForRequest = 60;
    std::string caCertificatesFile;     // empty: the system's authorities
    size_t maxResponseBytes = 1 << 20;  // the body (decoded) at most
};

struct TLHttpRequest {
    std::string url;
    std::string method = "GET";
    TLHttpHeaders headers;
    std::optional<Value::Bytes> body;
    double timeoutInterval = 0;  // seconds; 0: the session's
};

class TLHttpSession {
public:
    using Completion =
        std::function<void(std::optional<Value::Bytes> body, URLResponsePtr response, std::optional<Error> error)>;

    static std::shared_ptr<TLHttpSession> make(TLHttpSessionConfiguration configuration);
    ~TLHttpSession();

    // Starts a request; the completion runs once on the session's queue. After invalidation the request fails
    // at once with -999 (cancelled).
    void dataTask(TLHttpRequest request, Completion completion);
    // Lets running requests finish, then stops; new requests fail.
    void finishTasksAndInvalidate();
    // Cancels every running request (-999), then stops.
    void invalidateAndCancel();
    const TLHttpSessionConfiguration& configuration() const;

    struct Core;

private:
    explicit TLHttpSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace fm
