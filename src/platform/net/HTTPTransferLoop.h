#pragma once
// The program's one libcurl transfer loop: a multi handle driven by a worker thread of its own, which starts with
// the first transfer handed to it (a loop that is never given one starts no thread). The URL sessions (URLSession.h)
// and the telemetry's transport each keep one per session; making, driving and ending easy handles is done here
// alone.
//
// Every transfer:
//  - is made under the one transfer policy (HTTPTransferPolicy.h) from the caller's URL, method, header lines and
//    body: a GET without a body is a plain GET, a HEAD asks for no body, any other request sends its body (an empty
//    one too) with its Content-Length, under its own method name where that is not POST;
//  - is capped, whoever asks: the heads of an answer (every header line of every head, redirects and interim
//    answers included) at kHTTPMaxHeaderBytes, 64 KiB, below libcurl's own limit (which fails as a lost
//    connection); and the decoded body at the transfer's maxBodyBytes when it has one, at once when the head
//    announces a longer body. An answer past a cap ends the transfer then, without more of it being kept, with
//    NSURLErrorDataLengthExceedsMaximum (-1103);
//  - fails otherwise with libcurl's result in the URL domain (urlErrorForCurlCode), libcurl's message as the
//    failure reason.
// A transfer's hooks run on the loop's thread, except that `completed` also runs on the caller's thread of `add`
// for a transfer the loop could not take. At process exit a running loop stops where it is.
#include <curl/curl.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/net/HTTPTransferPolicy.h"
#include "platform/net/URLSession.h"

namespace fm {

inline constexpr size_t kHTTPMaxHeaderBytes = 64 * 1024;

struct HTTPTransferRequest {
    std::string url;
    std::string method = "GET";
    // Sent as given, in order: "Name: value", "Name;" (a field with an empty value) or "Name:" (none of libcurl's
    // own field of that name).
    std::vector<std::string> headerLines;
    std::vector<uint8_t> body;
    HTTPTransferPolicy policy;
    bool allowHTTP09 = false;     // a reply without a status line is a body, not a failure
    bool reportProgress = false;  // calls the transfer's progress()
    int64_t maxBodyBytes = -1;    // the decoded body at most; < 0: no cap
};

// The answer's head as it arrives: a new status line (after a redirect or an interim answer) starts it over.
struct HTTPResponseHead {
    bool sawStatusLine = false;
    int64_t statusCode = 0;
    HTTPHeaderFields fields;
};

// The response for a head: the URL after redirects (libcurl's, else the request's), the status and fields, and the
// length the head announces for a body that is not encoded (-1 when unknown). A reply without a status line is
// not an HTTP response.
std::shared_ptr<URLResponse> makeURLResponse(CURL* easy, const HTTPResponseHead& head, const std::string& requestURL);

class HTTPTransfer {
public:
    virtual ~HTTPTransfer();

    // Before the transfer starts: fills the request, or answers the error it fails with at once.
    virtual std::optional<Error> prepare(HTTPTransferRequest& request) = 0;
    // After each header line has been added to head().
    virtual void headerReceived() {}
    // Each piece of the decoded body, in order; false stops the transfer.
    virtual bool receive(const char* data, size_t length) = 0;
    // With reportProgress: bytes received and sent so far; false stops the transfer.
    virtual bool progress(curl_off_t received, curl_off_t sent) { return true; }
    // Asked after each pass of the loop: an error ends the transfer now (a cancellation, a deadline of its own).
    virtual std::optional<Error> stopReason(double now) { return std::nullopt; }
    // When stopReason may next answer (on the installed clock); infinity when only a cancellation can.
    virtual double nextDeadline() const { return INFINITY; }
    // Once, at the end: none on success. `easy` is still open for libcurl's account of the transfer; null when the
    // transfer never started.
    virtual void completed(CURL* easy, std::optional<Error> error) = 0;

    const HTTPResponseHead& head() const { return head_; }
    const std::string& url() const { return request_.url; }
    CURL* easy() const { return easy_; }

private:
    friend class HTTPTransferLoop;
    friend struct HTTPTransferCallbacks;
    HTTPTransferRequest request_;
    CURL* easy_ = nullptr;
    curl_slist* headerList_ = nullptr;
    HTTPResponseHead head_;
    size_t headerBytes_ = 0;
    int64_t bodyBytes_ = 0;
    bool pastCap_ = false;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

class HTTPTransferLoop : public std::enable_shared_from_this<HTTPTransferLoop> {
public:
    // A loop with at most this many connections to one host (0: no limit); null when libcurl makes no multi handle.
    static std::shared_ptr<HTTPTransferLoop> make(long maxConnectionsPerHost);
    ~HTTPTransferLoop();

    // Runs once, after the loop has stopped (on its thread, or on the caller's of stopWhenIdle when it never ran).
    void setStoppedHandler(std::function<void()> handler);
    // Hands the transfer over. A loop that is stopping, or whose thread cannot start, completes it at once (cancelled,
    // or with NSURLErrorUnknown) on the caller's thread.
    void add(std::shared_ptr<HTTPTransfer> transfer);
    // The loop stops once no transfer handed over is left; no transfer is taken after that.
    void stopWhenIdle();
    // Ends every transfer with NSURLErrorCancelled, then stops.
    void cancelAllAndStop();
    // Makes the loop's thread ask the transfers' stopReason at once.
    void wake();

    HTTPTransferLoop() = default;

private:
    void run();
    void transferUntilStopped();
    // Ends every transfer under way and handed over with an error (the loop failed).
    void abandonTransfers();
    void start(const std::shared_ptr<HTTPTransfer>& transfer);
    void end(const std::shared_ptr<HTTPTransfer>& transfer, std::optional<Error> error);

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<HTTPTransfer>> incoming_;
    std::vector<std::shared_ptr<HTTPTransfer>> running_;  // the loop's thread only
    std::function<void()> stopped_;
    bool working_ = false;   // the thread has been started
    bool stopping_ = false;  // no new transfers
    bool cancelAll_ = false;
    bool done_ = false;  // the thread has left: no more wake-ups
};

}  // namespace fm
