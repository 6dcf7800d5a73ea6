/*
 * Runs the application's HTTP requests, each on its own ephemeral URL session. `send` builds a
 * delegate holding the progress block, an optional file descriptor and the completion, which is
 * wrapped to run on the main thread. It then makes the session, starts its single data task and
 * tells the session to invalidate once that task ends. The delegate's callbacks either keep the
 * body in memory or write it to the file, report progress, and give the body, status and error to
 * the completion. `buildHTTPRequest` and the two `sendHTTPRequest` wrappers only shape the request
 * before `send`.
 */
#include "platform/net/HTTPRequest.h"

#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/dispatch/Dispatch.h"

namespace fm {

namespace {

// The leading integer of a header value, as the platform reads integers from text; 0 when there is none.
int64_t integerValue(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    // A sign is consumed only once, so "+-5" reads as 0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Checked before multiplying, so `v` never overflows: "99999999999999999999" gives
        // INT64_MAX, and with a leading '-' gives INT64_MIN.
        if (v > (INT64_MAX - 9) / 10) return negative ? INT64_MIN : INT64_MAX;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

void FMURLSessionDelegate::didReceiveData(URLSession&, URLSessionTask& task, const std::vector<uint8_t>& data) {
    // After one failed write, any bytes that arrive before the cancellation takes effect are
    // dropped.
    if (bodyFileError) return;
    if (bodyFile >= 0) {
        // `write` may take fewer bytes than asked, so it loops until every byte is written. A call
        // interrupted by a signal is retried, and a write of 0 bytes counts as the failure EIO.
        for (size_t written = 0; written < data.size();) {
            const ssize_t n = ::write(bodyFile, data.data() + written, data.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                bodyFileError = errors::posix(n < 0 ? errno : EIO);
                // Cancelling makes the task complete; `didCompleteWithError` then reports
                // `bodyFileError` in place of the cancellation error.
                task.cancel();
                return;
            }
            written += static_cast<size_t>(n);
        }
    } else {
        if (!downloadedData) downloadedData.emplace();
        downloadedData->insert(downloadedData->end(), data.begin(), data.end());
    }
    if (!update) return;
    int64_t received = task.countOfBytesReceived();
    int64_t expected = task.countOfBytesExpectedToReceive();
    double progress = -1;
    // With no expected length, such as an encoded body, the fallback is the uncompressed-length
    // header: 500 bytes received of "2000" gives 0.25. A value below 1 leaves -1.
    if (expected > 0) {
        progress = double(received) / double(expected);
    } else if (URLResponsePtr response = task.response(); response && response->isHTTP) {
        if (std::optional<std::string> v = response->valueForHTTPHeaderField("x-uncompressed-content-length")) {
            int64_t total = integerValue(*v);
            if (total >= 1) progress = double(received) / double(total);
        }
    }
    update(false, progress, received);
}

void FMURLSessionDelegate::didSendBodyData(URLSession&, URLSessionTask&, int64_t, int64_t totalBytesSent,
                                           int64_t totalBytesExpectedToSend) {
    if (!update) return;
    double progress = totalBytesExpectedToSend > 0 ? double(totalBytesSent) / double(totalBytesExpectedToSend) : -1;
    // The report holds the delegate until it has run: a body sent in one write is followed at once by the
    // response, and the session may let the delegate go before the main thread gets to the report.
    auto self = std::static_pointer_cast<FMURLSessionDelegate>(shared_from_this());
    MainThreadRunner::run([self, progress, totalBytesSent] {
        if (self->update) self->update(true, progress, totalBytesSent);
    });
}

void FMURLSessionDelegate::didCompleteWithError(URLSession&, URLSessionTask& task, const std::optional<Error>& error) {
    if (!completionHandler) return;
    // Either failure drops whatever body was gathered, and the write error wins over the session's
    // own error.
    if (error || bodyFileError) {
        downloadedData.reset();
        completionHandler(std::nullopt, kFMNoHTTPStatus, bodyFileError ? bodyFileError : error);
        return;
    }
    URLResponsePtr response = task.response();
    // A response that is not HTTP completes with `kFMNoHTTPStatus` and no error.
    int64_t status = response && response->isHTTP ? response->statusCode : kFMNoHTTPStatus;
    completionHandler(std::move(downloadedData), status, std::nullopt);
    // A moved-from optional stays engaged, so it is reset to leave the delegate with no body.
    downloadedData.reset();
}

URLRequest buildHTTPRequest(std::string_view method, std::string_view urlString,
                            const std::optional<std::vector<uint8_t>>& body) {
    URLRequest request;
    request.url = std::string(urlString);
    std::vector<uint8_t> bytes = body ? *body : std::vector<uint8_t>{};
    char length[32];
    // The length is the byte count of the body; an absent body gives "0".
    std::snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(bytes.size()));
    request.addValue("8bit", "Content-Transfer-Encoding");
    request.addValue("application/x-www-form-urlencoded", "Content-Type");
    request.addValue(length, "Content-Length");
    request.httpBody = std::move(bytes);
    request.httpMethod = std::string(method);
    return request;
}

namespace {

std::shared_ptr<URLSession> send(const URLRequest& request, int bodyFile, FMProgressBlock progress,
                                 FMCompletionBlock completion, int64_t maximumBodyBytes = -1) {
    auto delegate = std::make_shared<FMURLSessionDelegate>();
    delegate->bodyFile = bodyFile;
    // Without a completion, `completionHandler` stays empty and `didCompleteWithError` returns at
    // once.
    if (completion) {
        delegate->completionHandler = [completion](std::optional<std::vector<uint8_t>> body, int64_t status,
                                                   std::optional<Error> error) {
            // The body is moved into the main-thread task, so the completion always runs later
            // than this call, never inside it.
            MainThreadRunner::run([completion, body = std::move(body), status, error]() mutable {
                completion(std::move(body), status, std::move(error));
            });
        };
    }
    if (progress) delegate->update = progress;
    URLSessionConfiguration configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
    configuration.maximumResponseBodyBytes = maximumBodyBytes;
    auto session = URLSession::make(configuration, delegate);
    session->dataTask(request)->resume();
    // The session is told to invalidate only after the task has been resumed, so it ends by itself
    // once that single task finishes.
    session->finishTasksAndInvalidate();
    return session;
}

}  // namespace

std::shared_ptr<URLSession> sendHTTPRequestEx(const URLRequest& request, FMProgressBlock progress,
                                              FMCompletionBlock completion) {
    return send(request, -1, std::move(progress), std::move(completion));
}

std::shared_ptr<URLSession> sendHTTPRequestToFile(const URLRequest& request, int fd, FMProgressBlock progress,
                                                  FMCompletionBlock completion, int64_t maximumBytes) {
    return send(request, fd, std::move(progress), std::move(completion), maximumBytes);
}

void sendHTTPRequestData(std::string_view method, std::string_view urlString,
                         const std::optional<std::vector<uint8_t>>& body, FMCompletionBlock completion) {
    sendHTTPRequestEx(buildHTTPRequest(method, urlString, body), nullptr, std::move(completion));
}

void sendHTTPRequest(std::string_view method, std::string_view urlString, const std::optional<std::string>& body,
                     FMCompletionBlock completion) {
    std::optional<std::vector<uint8_t>> bytes;
    // The string's bytes are copied unchanged; no encoding is applied.
    if (body) bytes.emplace(body->begin(), body->end());
    sendHTTPRequestData(method, urlString, bytes, std::move(completion));
}

}  // namespace fm
