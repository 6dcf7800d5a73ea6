/*
 * Runs the telemetry client's HTTP requests on a shared libcurl transfer loop and hands each
 * result back on one serial queue. A Transfer wraps one request: prepare turns it into the loop's
 * request (timeout, headers, body), receive gathers the body bytes, and completed posts the
 * outcome to the queue at most once. The Core holds what the session and its transfers share: the
 * configuration, the queue, the loop and an invalidated flag kept under a mutex. Once either
 * invalidate call has set that flag, dataTask answers new requests at once with a cancel error
 * instead of adding them to the loop.
 */
#include "telemetry/TLHttpSession.h"

#include <strings.h>

#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/HTTPTransferLoop.h"

namespace fm {

namespace {

// A CR or LF inside a header name or value would end the header line early and start another one,
// so prepare drops any pair that contains one.
bool safeHeaderText(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// One request on the session's loop; its completion runs once, on the session's queue.
class Transfer : public HTTPTransfer {
public:
    Transfer(TLHttpRequest request, TLHttpSession::Completion completion,
             const TLHttpSessionConfiguration& configuration, DispatchQueuePtr queue)
        : request_(std::move(request)),
          completion_(std::move(completion)),
          configuration_(configuration),
          queue_(std::move(queue)) {}

    std::optional<Error> prepare(HTTPTransferRequest& transfer) override {
        const TLHttpRequest& r = request_;
        // The request's own timeout wins; otherwise the session's is used, and 60 seconds when
        // neither is positive (the negated test also catches NaN).
        double timeout = r.timeoutInterval > 0 ? r.timeoutInterval : configuration_.timeoutIntervalForRequest;
        if (!(timeout > 0)) timeout = 60;
        transfer.url = r.url;
        transfer.method = r.method;
        if (r.body) transfer.body = *r.body;
        // The ingestion service sees the requests it always has: no user agent, dot segments resolved, libcurl's
        // real-time connect and stall limits.
        transfer.policy.trustedCAFile = configuration_.caCertificatesFile;
        // Rounded up to whole seconds for libcurl: 2.5 becomes 3, while 3.0 stays 3.
        transfer.policy.stallSeconds = static_cast<long>(timeout + 0.999);
        transfer.maxBodyBytes = static_cast<int64_t>(configuration_.maxResponseBytes);
        bool hasContentType = false;
        for (const auto& [name, value] : r.headers) {
            // Unnamed headers and those holding CR or LF are skipped silently; the
            // case-insensitive match only matters for spotting Content-Type.
            if (name.empty() || !safeHeaderText(name) || !safeHeaderText(value)) continue;
            if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
            // libcurl sends a header with an empty value only when it is written as "Name;";
            // "Name:" with nothing after it would remove that header instead.
            transfer.headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);
        }
        // No headers of libcurl's own choosing: no form content type, no "Expect: 100-continue".
        if (!hasContentType) transfer.headerLines.push_back("Content-Type:");
        transfer.headerLines.push_back("Expect:");
        return std::nullopt;
    }

    bool receive(const char* data, size_t length) override {
        received_.insert(received_.end(), data, data + length);
        return true;
    }

    void completed(CURL* easy, std::optional<Error> error) override {
        // Moving the completion out leaves the member empty, so a second call returns here and the
        // completion runs at most once.
        auto completion = std::move(completion_);
        if (!completion) return;
        std::optional<Value::Bytes> body;
        // A response exists only if a status line arrived, so a failed connect yields neither body
        // nor response.
        URLResponsePtr response = head().sawStatusLine ? makeURLResponse(easy, head(), request_.url) : nullptr;
        // The body is handed over only on success; on error the caller gets none, even if some
        // bytes were received.
        if (!error) body = std::move(received_);
        queue_->async([completion = std::move(completion), body = std::move(body), response, error]() mutable {
            completion(std::move(body), response, std::move(error));
        });
    }

private:
    TLHttpRequest request_;
    TLHttpSession::Completion completion_;
    TLHttpSessionConfiguration configuration_;
    DispatchQueuePtr queue_;
    Value::Bytes received_;
};

}  // namespace

struct TLHttpSession::Core {
    TLHttpSessionConfiguration configuration;
    // A serial queue, so completions reach callers one at a time, in the order they were posted.
    DispatchQueuePtr queue = makeSerialQueue("com.tarnwick.telemetry.HttpSession");
    std::shared_ptr<HTTPTransferLoop> loop;  // none when libcurl could make none: every request fails
    std::mutex mutex;
    bool invalidated = false;
};

// The loop is made up front with the per-host limit; when that fails the loop stays empty and
// every later dataTask fails with an error instead.
std::shared_ptr<TLHttpSession> TLHttpSession::make(TLHttpSessionConfiguration configuration) {
    auto core = std::make_shared<Core>();
    core->configuration = std::move(configuration);
    core->loop = HTTPTransferLoop::make(core->configuration.maxConnectionsPerHost);
    return std::shared_ptr<TLHttpSession>(new TLHttpSession(core));
}

// Destruction lets running transfers finish rather than cancelling them.
TLHttpSession::~TLHttpSession() { finishTasksAndInvalidate(); }

void TLHttpSession::dataTask(TLHttpRequest request, Completion completion) {
    auto transfer = std::make_shared<Transfer>(std::move(request), std::move(completion), core_->configuration,
                                               core_->queue);
    bool invalidated;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        invalidated = core_->invalidated;
    }
    // Both refusals go through completed, so even an early failure reaches the caller on the
    // session's queue, never on the calling thread.
    if (invalidated)
        transfer->completed(nullptr, makeURLError(NSURLErrorCancelled));
    else if (!core_->loop)
        transfer->completed(nullptr, makeURLError(NSURLErrorUnknown));
    else
        core_->loop->add(transfer);  // the loop's thread starts with the first request
}

void TLHttpSession::finishTasksAndInvalidate() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // Set before the loop is told to stop, so a dataTask from this point on is refused rather
        // than added.
        core_->invalidated = true;
    }
    if (core_->loop) core_->loop->stopWhenIdle();
}

void TLHttpSession::invalidateAndCancel() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->invalidated = true;
    }
    // Unlike finishTasksAndInvalidate, running transfers end at once with the cancel error instead
    // of being allowed to finish.
    if (core_->loop) core_->loop->cancelAllAndStop();
}

const TLHttpSessionConfiguration& TLHttpSession::configuration() const { return core_->configuration; }

}  // namespace fm
