#pragma once
// The application's HTTP requests: one fresh session per request (no cookies, no cache), optional
// progress, and the result (body, status, error) delivered on the main thread.
//
// Status 900 stands for "no HTTP status": the request failed (then the body is dropped and the error is
// given) or the response was not an HTTP response (no error). Only http and https URLs are fetched; any
// other scheme fails with NSURLErrorUnsupportedURL (-1002) and status 900.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/net/URLSession.h"

namespace fm {

inline constexpr int64_t kFMNoHTTPStatus = 900;

// (sending, progress, bytes): sending is false for response bytes received, true for request bytes sent;
// progress is a fraction 0..1, or -1 when the total is unknown; bytes is the count so far.
using FMProgressBlock = std::function<void(bool sending, double progress, int64_t bytes)>;
// (body or none, status code, error or none).
using FMCompletionBlock =
    std::function<void(std::optional<std::vector<uint8_t>> body, int64_t status, std::optional<Error> error)>;

// The delegate of one request's session. Its callbacks run on the session's queue, except sent-bytes
// progress, which it hands to the main thread. Every sent report reaches the main thread before the completion
// (the session reports all bytes sent, also a body that went out in one write, before the task completes).
class FMURLSessionDelegate : public URLSessionDelegate {
public:
    // The response body, made on the first bytes received; none while nothing has arrived.
    std::optional<std::vector<uint8_t>> downloadedData;
    // When set (>= 0), the body is written to this file as it arrives instead of being kept; the completion then
    // gets no body. A failed write cancels the task, which completes with that write's POSIX error.
    int bodyFile = -1;
    // Why the body was not taken: the failed write's POSIX error.
    std::optional<Error> bodyFileError;
    FMProgressBlock update;
    // Called on the session's queue with (body, status, error).
    FMCompletionBlock completionHandler;

    void didReceiveData(URLSession& session, URLSessionTask& task, const std::vector<uint8_t>& data) override;
    void didSendBodyData(URLSession& session, URLSessionTask& task, int64_t bytesSent, int64_t totalBytesSent,
                         int64_t totalBytesExpectedToSend) override;
    void didCompleteWithError(URLSession& session, URLSessionTask& task, const std::optional<Error>& error) override;
};

// A request for the URL with the method and body (none = empty), carrying, in this order,
// "Content-Transfer-Encoding: 8bit", "Content-Type: application/x-www-form-urlencoded" and
// "Content-Length: <body length>".
URLRequest buildHTTPRequest(std::string_view method, std::string_view urlString,
                            const std::optional<std::vector<uint8_t>>& body);

// Starts the request on a new session and answers the session (already told to invalidate once its task
// has finished). The completion runs on the main thread, always asynchronously; progress for received bytes
// runs on the session's queue, progress for sent bytes on the main thread.
std::shared_ptr<URLSession> sendHTTPRequestEx(const URLRequest& request, FMProgressBlock progress,
                                              FMCompletionBlock completion);
// sendHTTPRequestEx, with the response body written to the open file `fd` as it arrives rather than kept in
// memory (see FMURLSessionDelegate::bodyFile); the completion gets no body. The descriptor stays the caller's: it
// must stay open until the completion has run.
// A body longer than `maximumBytes` (when >= 0) fails the request with NSURLErrorDataLengthExceedsMaximum: at once
// when the response announces a longer body, else as soon as the bytes received pass it (those are not written).
std::shared_ptr<URLSession> sendHTTPRequestToFile(const URLRequest& request, int fd, FMProgressBlock progress,
                                                  FMCompletionBlock completion, int64_t maximumBytes = -1);
// buildHTTPRequest then sendHTTPRequestEx without progress.
void sendHTTPRequestData(std::string_view method, std::string_view urlString,
                         const std::optional<std::vector<uint8_t>>& body, FMCompletionBlock completion);
// The body as UTF-8 bytes (none = none), then sendHTTPRequestData.
void sendHTTPRequest(std::string_view method, std::string_view urlString, const std::optional<std::string>& body,
                     FMCompletionBlock completion);

}  // namespace fm
