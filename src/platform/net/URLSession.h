#pragma once
// HTTP sessions on libcurl.
//
// A session runs its transfers on a thread of its own (one curl multi handle) and reports to its
// delegate, or to per-task completion handlers, on its delegate queue: a serial queue, the session's own
// unless one is given. Reports of one task arrive in order: response, data..., completion.
//
// What a session does, whatever the caller asks:
//  - http and https only, redirects included (at most 16); any other scheme fails with -1002.
//  - TLS peers are always verified (certificate chain and host name).
//  - No cookies, no cache, no credentials, no proxies.
//  - Responses in gzip or deflate are decoded; the data reported is the decoded body, and then the
//    expected length is unknown (-1), since Content-Length counts the encoded bytes.
//  - The request's "Content-Length" is computed from its body (a value set on the request is not sent).
//  - The path is sent as the URL writes it, dot segments included ("/a/../x" stays so).
//  - A task fails with -1001 when no byte moves for its timeout (the request's, else the session's; 0 means
//    the session's default of 60 s), measured on the installed clock (platform/dispatch/Clock.h).
//  - An answer whose heads pass 64 KiB, or whose decoded body passes the configuration's maximum (when it has one),
//    fails with -1103 as soon as it does (the caps of every transfer, HTTPTransferLoop.h).
//  - Transfers run on the session's transfer loop (HTTPTransferLoop.h), whose thread starts with the first task.
//
// Errors are in the domain "NSURLErrorDomain" with the platform's codes and texts (the NSURLError*
// constants below); a transfer that libcurl failed carries libcurl's message as the failure reason.
//
// Lifetime: like the platform's, a session keeps itself, its delegate and its worker alive until it is
// invalidated (finishTasksAndInvalidate or invalidateAndCancel) and its last task has completed; then the
// delegate gets didBecomeInvalid and is released. A session that is never invalidated lives until the
// process ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"

namespace fm {

// Error codes of the URL domain.
inline constexpr int64_t NSURLErrorUnknown = -1;
inline constexpr int64_t NSURLErrorCancelled = -999;
inline constexpr int64_t NSURLErrorBadURL = -1000;
inline constexpr int64_t NSURLErrorTimedOut = -1001;
inline constexpr int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t NSURLErrorNotConnectedToInternet = -1009;
inline constexpr int64_t NSURLErrorCannotDecodeContentData = -1015;
inline constexpr int64_t NSURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t NSURLErrorServerCertificateUntrusted = -1202;

// An error of the URL domain with the platform's description for `code`.
Error makeURLError(int64_t code);
// The URL error for a libcurl result code (and the socket errno curl reports, for connect failures).
Error urlErrorForCurlCode(int curlCode, long osErrno = 0);

// Header fields in the order given; names compare without regard to case.
class HTTPHeaderFields {
public:
    // Appends a field. An existing field of the same name gets ", value" appended instead.
    void add(std::string_view name, std::string_view value);
    // Replaces the value of the field (or appends it).
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct URLRequest {
    std::string url;
    std::string httpMethod = "GET";
    HTTPHeaderFields headers;
    std::vector<uint8_t> httpBody;
    double timeoutInterval = 0;  // seconds without any byte moving; 0 = the session's

    void addValue(std::string_view value, std::string_view field) { headers.add(field, value); }
    void setValue(std::string_view value, std::string_view field) { headers.set(field, value); }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers.value(field); }
};

// A response. isHTTP is false when the server answered with something other than HTTP (no status line): the
// bytes it sent are the body, and there is no status code and no header field.
struct URLResponse {
    std::string url;  // after redirects
    bool isHTTP = true;
    int64_t statusCode = 0;
    HTTPHeaderFields headers;
    int64_t expectedContentLength = -1;  // -1 when unknown

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const { return headers.value(field); }
};

using URLResponsePtr = std::shared_ptr<const URLResponse>;

class URLSession;
class URLSessionTask;

// Session events, all on the session's delegate queue.
class URLSessionDelegate : public std::enable_shared_from_this<URLSessionDelegate> {
public:
    virtual ~URLSessionDelegate() = default;
    virtual void didReceiveResponse(URLSession& session, URLSessionTask& task, const URLResponsePtr& response) {}
    virtual void didReceiveData(URLSession& session, URLSessionTask& task, const std::vector<uint8_t>& data) {}
    // A task that sends a body reports it at least once, the last report counting every byte sent, before it
    // completes (also when the whole body goes out in one write).
    virtual void didSendBodyData(URLSession& session, URLSessionTask& task, int64_t bytesSent, int64_t totalBytesSent,
                                 int64_t totalBytesExpectedToSend) {}
    virtual void didCompleteWithError(URLSession& session, URLSessionTask& task, const std::optional<Error>& error) {}
    virtual void didBecomeInvalidWithError(URLSession& session, const std::optional<Error>& error) {}
};

struct URLSessionConfiguration {
    double timeoutIntervalForRequest = 60;
    // A PEM file of the certificate authorities to trust instead of the system's; empty: the system's. The
    // default configurations take the process-wide file set by `setDefaultTrustedCAFile` (tests of local HTTPS
    // fakes trust their own authority this way).
    std::string trustedCAFile = defaultTrustedCAFile();
    long httpMaximumConnectionsPerHost = 6;
    // The decoded body of an answer at most; < 0: no cap.
    int64_t maximumResponseBodyBytes = -1;

    static URLSessionConfiguration defaultSessionConfiguration() { return {}; }
    static void setDefaultTrustedCAFile(std::string path);
    static std::string defaultTrustedCAFile();
    // The same: sessions keep no cookies, cache or credentials anyway.
    static URLSessionConfiguration ephemeralSessionConfiguration() { return {}; }
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
    // (body, response, error): on success the body (maybe empty) and the response; on failure no body, the
    // response when one had arrived, and the error.
    using CompletionHandler = std::function<void(std::optional<std::vector<uint8_t>> body, URLResponsePtr response,
                                                 std::optional<Error> error)>;

    ~URLSessionTask();
    uint64_t taskIdentifier() const;
    State state() const;
    const URLRequest& originalRequest() const;
    URLResponsePtr response() const;
    std::optional<Error> error() const;
    int64_t countOfBytesReceived() const;
    int64_t countOfBytesExpectedToReceive() const;  // -1 when unknown
    int64_t countOfBytesSent() const;
    int64_t countOfBytesExpectedToSend() const;

    // Starts a new task. Tasks are made suspended.
    void resume();
    // Ends the task with NSURLErrorCancelled (also a task never resumed). No effect once it has completed.
    void cancel();

    struct Core;
    explicit URLSessionTask(std::shared_ptr<Core> core);
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    void handOver();
    void failOrphan();
    std::shared_ptr<Core> core_;
};

using URLSessionTaskPtr = std::shared_ptr<URLSessionTask>;

class URLSession {
public:
    // A session reporting to `delegate` (may be null) on `delegateQueue` (null: a serial queue of its own).
    static std::shared_ptr<URLSession> make(const URLSessionConfiguration& configuration,
                                            std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                            DispatchQueuePtr delegateQueue = nullptr);
    ~URLSession();

    // A suspended data task. With a completion handler the task reports to it (on the delegate queue) and
    // the delegate gets neither its data nor its completion. A task made after the session was invalidated
    // fails with NSURLErrorCancelled when resumed.
    URLSessionTaskPtr dataTask(const URLRequest& request, URLSessionTask::CompletionHandler completion = nullptr);
    // Tasks not yet completed.
    std::vector<URLSessionTaskPtr> allTasks() const;

    // Lets the session's tasks finish, accepts no new ones, then invalidates. A task made but never resumed
    // holds the session open until it is resumed or cancelled.
    void finishTasksAndInvalidate();
    // Cancels every task (NSURLErrorCancelled), then invalidates.
    void invalidateAndCancel();

    DispatchQueue& delegateQueue() const;
    std::shared_ptr<URLSessionDelegate> delegate() const;  // null once invalidated
    const URLSessionConfiguration& configuration() const;

    struct Core;
    explicit URLSession(std::shared_ptr<Core> core);

private:
    std::shared_ptr<Core> core_;
};

using URLSessionPtr = std::shared_ptr<URLSession>;

}  // namespace fm
