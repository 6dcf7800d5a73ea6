/*
 * Maps libcurl results to URL-domain errors, keeps header fields whose names compare without case,
 * and runs a session's data tasks on an HTTP transfer loop, reporting on the session's delegate
 * queue. Each task Core is an HTTPTransfer. Its prepare override builds the request, receive,
 * progress and stopReason watch the bytes as they move, and completed hands the outcome to the
 * session Core's finish. The session Core keeps its not-yet-completed tasks, the delegate and a
 * reference to the public session under one mutex. Once it is invalidated and its task list is
 * empty, the loop is told to stop when idle, and the stopped handler then reports didBecomeInvalid
 * and drops the delegate and session. Tasks start Suspended; resume or cancel passes them through
 * handOver, which keeps the public task alive through the core's handle until finish takes it.
 */
#include "platform/net/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/net/HTTPTransferLoop.h"

namespace fm {

// ---------------------------------------------------------------------------------------------
// Errors

Error makeURLError(int64_t code) {
    // Codes without a case fall to default, which also rewrites the code, so makeURLError(-42)
    // yields code -1 with the text "unknown error" and the code and text always agree.
    const char* text = "unknown error";
    switch (code) {
    case NSURLErrorCancelled: text = "cancelled"; break;
    case NSURLErrorBadURL: text = "bad URL"; break;
    case NSURLErrorTimedOut: text = "The request timed out."; break;
    case NSURLErrorUnsupportedURL: text = "unsupported URL"; break;
    case NSURLErrorCannotFindHost: text = "A server with the specified hostname could not be found."; break;
    case NSURLErrorCannotConnectToHost: text = "Could not connect to the server."; break;
    case NSURLErrorNetworkConnectionLost: text = "The network connection was lost."; break;
    case NSURLErrorHTTPTooManyRedirects: text = "too many HTTP redirects"; break;
    case NSURLErrorNotConnectedToInternet: text = "The Internet connection appears to be offline."; break;
    case NSURLErrorCannotDecodeContentData: text = "cannot decode raw data"; break;
    case NSURLErrorDataLengthExceedsMaximum: text = "resource exceeds maximum size"; break;
    case NSURLErrorSecureConnectionFailed:
        text = "An SSL error has occurred and a secure connection to the server cannot be made.";
        break;
    case NSURLErrorServerCertificateUntrusted: text = "The certificate for this server is invalid."; break;
    default: code = NSURLErrorUnknown; break;
    }
    return Error(errors::kURLDomain, code, text);
}

// Only the libcurl code chooses the error; osErrno matters just for CURLE_COULDNT_CONNECT, where
// ENETUNREACH or ENETDOWN means the machine has no network rather than a host refusing. Codes not
// listed map to NSURLErrorUnknown.
Error urlErrorForCurlCode(int curlCode, long osErrno) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT: return makeURLError(NSURLErrorTimedOut);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return makeURLError(NSURLErrorCannotFindHost);
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return makeURLError(NSURLErrorNotConnectedToInternet);
        return makeURLError(NSURLErrorCannotConnectToHost);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return makeURLError(NSURLErrorNetworkConnectionLost);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return makeURLError(NSURLErrorSecureConnectionFailed);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return makeURLError(NSURLErrorServerCertificateUntrusted);
    case CURLE_ABORTED_BY_CALLBACK: return makeURLError(NSURLErrorCancelled);
    case CURLE_TOO_MANY_REDIRECTS: return makeURLError(NSURLErrorHTTPTooManyRedirects);
    case CURLE_UNSUPPORTED_PROTOCOL: return makeURLError(NSURLErrorUnsupportedURL);
    case CURLE_URL_MALFORMAT: return makeURLError(NSURLErrorBadURL);
    case CURLE_BAD_CONTENT_ENCODING: return makeURLError(NSURLErrorCannotDecodeContentData);
    default: return makeURLError(NSURLErrorUnknown);
    }
}

// ---------------------------------------------------------------------------------------------
// Header fields

namespace {

// ASCII case-folding comparison with an early length check; the unsigned char cast keeps
// std::tolower defined for bytes above 127, so "content-type" equals "Content-Type".
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The linear search keeps one entry per name: add("Accept", "a") then add("accept", "b") leaves a
// single field spelled "Accept" whose value is "a, b".
void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
    for (auto& f : fields_)
        if (sameName(f.first, name)) {
            f.second.append(", ").append(value);
            return;
        }
    fields_.emplace_back(std::string(name), std::string(value));
}

// Unlike add, the first matching field's value is overwritten; the name keeps the spelling it was
// first stored with.
void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
    for (auto& f : fields_)
        if (sameName(f.first, name)) {
            f.second = std::string(value);
            return;
        }
    fields_.emplace_back(std::string(name), std::string(value));
}

// Every field matching the name in any case is erased, and the remaining fields keep their order.
void HTTPHeaderFields::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const auto& f) { return sameName(f.first, name); }),
                  fields_.end());
}

// Returns the first match, and nullopt when there is none, which differs from a field whose value
// is empty.
std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    for (const auto& f : fields_)
        if (sameName(f.first, name)) return f.second;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Cores

// A task's state, and its transfer on the session's loop.
struct URLSessionTask::Core : HTTPTransfer {
    uint64_t identifier = 0;
    URLRequest request;
    CompletionHandler completion;
    std::weak_ptr<URLSession::Core> session;

    // Atomic because resume, cancel and state() run on callers' threads while finish sets
    // Completed on the loop's thread. Compare-and-swap from Suspended lets only one of resume or
    // cancel claim a fresh task.
    std::atomic<int> state{static_cast<int>(State::Suspended)};
    // Any thread may set it. prepare, progress, stopReason and completed all check it, so a cancel
    // at any stage ends as NSURLErrorCancelled.
    std::atomic<bool> cancelRequested{false};
    bool orphan = false;     // made after the session was invalidated
    DispatchQueuePtr queue;  // the session's delegate queue
    // Counters as the task's reports have shown them.
    std::atomic<int64_t> received{0}, expected{-1}, sent{0}, expectedToSend{0};

    // Guards response and error, which the public accessors read from other threads.
    mutable std::mutex mutex;
    URLResponsePtr response;
    std::optional<Error> error;

    // The loop's thread only.
    std::shared_ptr<URLSessionTask> handle;  // keeps the public task alive while it runs
    // Makes deliverResponse act once, although receive calls it for every chunk and finish calls
    // it again.
    bool responseDelivered = false;
    int64_t receivedSoFar = 0;
    // The last progress values seen, so progress refreshes the idle clock or reports sending only
    // when a count changes.
    curl_off_t lastDownloaded = 0, lastUploaded = 0;
    // With timeout it gives the deadline nextDeadline returns; activity at 100.0 with timeout 60
    // gives 160.0.
    double lastActivity = 0;
    double timeout = 60;
    std::vector<uint8_t> body;  // collected for completion-handler tasks

    std::optional<Error> prepare(HTTPTransferRequest& transfer) override;
    void headerReceived() override { lastActivity = clock().now(); }
    bool receive(const char* data, size_t length) override;
    bool progress(curl_off_t received, curl_off_t sent) override;
    std::optional<Error> stopReason(double now) override;
    double nextDeadline() const override { return lastActivity + timeout; }
    void completed(CURL* easy, std::optional<Error> error) override;
    void reportSent(curl_off_t ulnow);
};

struct URLSession::Core : std::enable_shared_from_this<URLSession::Core> {
    URLSessionConfiguration configuration;
    DispatchQueuePtr queue;

    mutable std::mutex mutex;
    std::shared_ptr<URLSessionDelegate> delegate;  // released once invalid
    std::shared_ptr<URLSession> self;              // the session keeps itself until invalid
    std::vector<URLSessionTaskPtr> tasks;          // not yet completed, in order of making
    bool invalidated = false;                      // no new tasks
    // Starts at 1 and is taken under mutex, so tasks get 1, 2, 3… in order of dataTask calls,
    // orphans included.
    uint64_t nextIdentifier = 1;

    std::shared_ptr<HTTPTransferLoop> loop;  // none when libcurl could make none: every task fails

    void wake() {
        if (loop) loop->wake();
    }
    // Whether the loop may stop: the session is invalidated and its last task has completed. Under `mutex`; the
    // caller tells the loop after letting go of it (a loop that never ran reports at once).
    bool doneLocked() const { return invalidated && tasks.empty() && loop; }
    void finish(URLSessionTask::Core& task, CURL* easy, std::optional<Error> error);
    void deliverResponse(URLSessionTask::Core& task, CURL* easy);
    void post(std::function<void(URLSession&, const std::shared_ptr<URLSessionDelegate>&)> block);
};

namespace {

// Checks an HTTP token, used for methods and header names: non-empty, letters, digits or the
// listed symbols. The c == 0 test matters because std::strchr finds the string's own terminator
// for a NUL byte. "GET" passes, "GE T" fails on the space.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) continue;
        if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
    }
    return true;
}

// A CR, LF or NUL would let the text end a header line early and start lines of its own.
bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Checks the URL: none when it may be fetched, else the error to fail with.
std::optional<Error> checkURL(const std::string& url) {
    CURLU* u = curl_url();
    // Failing to make a URL handle reports NSURLErrorUnknown, not a bad URL.
    if (!u) return makeURLError(NSURLErrorUnknown);
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::optional<Error> result;
    // Even a string the parser accepts counts as bad when empty or when it holds CR, LF or NUL.
    if (rc != CURLUE_OK || url.empty() || hasLineBreak(url)) {
        result = makeURLError(NSURLErrorBadURL);
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
            result = makeURLError(NSURLErrorBadURL);
        } else {
            std::string s(scheme);
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (s != "http" && s != "https") result = makeURLError(NSURLErrorUnsupportedURL);
        }
        curl_free(scheme);
    }
    // The handle is released on every path once made.
    curl_url_cleanup(u);
    return result;
}

}  // namespace

// Takes self and delegate under the lock and runs the block on the delegate queue outside it.
// After the stopped handler resets self, posts are dropped. The delegate may be null, so blocks
// must check it. The captured session stays alive until the block has run.
void URLSession::Core::post(std::function<void(URLSession&, const std::shared_ptr<URLSessionDelegate>&)> block) {
    std::shared_ptr<URLSession> session;
    std::shared_ptr<URLSessionDelegate> d;
    {
        std::lock_guard<std::mutex> lock(mutex);
        session = self;
        d = delegate;
    }
    if (!session) return;
    queue->async([session, d, block = std::move(block)] { block(*session, d); });
}

// Builds the response from the easy handle and the head the transfer collected, once per task. It
// is stored under the task mutex for response(), and expected is set from it. Completion-handler
// tasks skip the delegate call; their response reaches the handler from finish instead.
void URLSession::Core::deliverResponse(URLSessionTask::Core& task, CURL* easy) {
    if (task.responseDelivered) return;
    task.responseDelivered = true;
    URLResponsePtr shared = makeURLResponse(easy, task.head(), task.request.url);
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        task.response = shared;
    }
    task.expected = shared->expectedContentLength;
    if (task.completion) return;
    std::shared_ptr<URLSessionTask> handle = task.handle;
    post([handle, shared](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
        if (d) d->didReceiveResponse(s, *handle, shared);
    });
}

// Returning an error fails the transfer before it starts. NSURLErrorCancelled comes first: session
// gone, cancel requested (which covers never-resumed tasks that cancel or invalidateAndCancel
// handed over), or already completed. Then come the URL check and the method check, so an empty
// method fails with NSURLErrorUnknown.
std::optional<Error> URLSessionTask::Core::prepare(HTTPTransferRequest& transfer) {
    auto owner = session.lock();
    if (!owner || cancelRequested || state == static_cast<int>(State::Completed))
        return makeURLError(NSURLErrorCancelled);
    const URLRequest& r = request;
    if (std::optional<Error> bad = checkURL(r.url)) return bad;
    if (!isToken(r.httpMethod)) return makeURLError(NSURLErrorUnknown);
    const URLSessionConfiguration& configuration = owner->configuration;
    transfer.url = r.url;
    transfer.method = r.httpMethod;
    transfer.body = r.httpBody;
    transfer.policy.trustedCAFile = configuration.trustedCAFile;
    // The path goes out as the URL writes it: "/a/../x" is not squeezed to "/x" (our URLs keep dot segments, and
    // what they name is the server's to decide). The idle timeout is the session's own, on the installed clock.
    transfer.policy.keepDotSegments = true;
    transfer.policy.userAgent = "Fablemark";
    // A reply that is not HTTP completes as a response that is not an HTTP response, not as an error.
    transfer.allowHTTP09 = true;
    transfer.reportProgress = true;
    // A configuration value below zero means no cap.
    transfer.maxBodyBytes = configuration.maximumResponseBodyBytes;
    // Header fields in order. Content-Length follows the body; fields that would break the request's framing (line
    // breaks, bad names) are not sent.
    bool hasExpect = false;
    for (const auto& [name, value] : r.headers.fields()) {
        // Content-Length is left to the transfer, which counts the body; names that are not tokens
        // and values with line breaks are skipped.
        if (sameName(name, "Content-Length") || !isToken(name) || hasLineBreak(value)) continue;
        if (sameName(name, "Expect")) hasExpect = true;
        // In libcurl's header list, "Name;" sends the field with an empty value, while "Name:"
        // would remove it.
        transfer.headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl reads an empty "Expect:" as a request not to add its own Expect header to requests
    // with a body; a caller-given Expect field is sent instead.
    if (!hasExpect) transfer.headerLines.push_back("Expect:");
    expectedToSend = static_cast<int64_t>(r.httpBody.size());
    // A request with 0 on a session configured with 30 waits 30 s; with both at 0 it waits 60 s.
    timeout = r.timeoutInterval > 0                         ? r.timeoutInterval
              : configuration.timeoutIntervalForRequest > 0 ? configuration.timeoutIntervalForRequest
                                                            : 60;
    // The idle clock starts when the request is prepared, not when the task was made.
    lastActivity = clock().now();
    return std::nullopt;
}

// Returning false stops the transfer, as when the session Core is gone or memory runs out. The
// response is posted before the first chunk, so on the serial queue the delegate sees it before
// any data. Completion tasks collect the body and update received at once. Delegate tasks post a
// copy of each chunk and update received on the queue, so the count matches what the delegate has
// been shown.
bool URLSessionTask::Core::receive(const char* data, size_t n) {
    lastActivity = clock().now();
    auto owner = session.lock();
    if (!owner) return false;
    owner->deliverResponse(*this, easy());
    receivedSoFar += static_cast<int64_t>(n);
    try {
        if (completion) {
            body.insert(body.end(), data, data + n);
            received = receivedSoFar;
        } else {
            std::vector<uint8_t> chunk(data, data + n);
            std::shared_ptr<URLSessionTask> task = handle;
            int64_t total = receivedSoFar;
            owner->post(
                [task, total, chunk = std::move(chunk)](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
                    task->core()->received = total;
                    if (d) d->didReceiveData(s, *task, chunk);
                });
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Reports request bytes sent up to `ulnow` (more than reported so far).
void URLSessionTask::Core::reportSent(curl_off_t ulnow) {
    // With lastUploaded 1000 and ulnow 4096, the report is 3096 new bytes, 4096 in all, out of the
    // body's size.
    int64_t delta = ulnow - lastUploaded;
    lastUploaded = ulnow;
    int64_t total = ulnow, toSend = static_cast<int64_t>(request.httpBody.size());
    if (completion) {
        sent = total;
    } else if (auto owner = session.lock()) {
        std::shared_ptr<URLSessionTask> task = handle;
        owner->post([task, delta, total, toSend](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
            task->core()->sent = total;
            if (d) d->didSendBodyData(s, *task, delta, total, toSend);
        });
    }
}

// A change in downloaded bytes only refreshes the idle clock; an increase in uploaded bytes also
// reports sending. Returning false once a cancel is requested asks the transfer to stop.
bool URLSessionTask::Core::progress(curl_off_t dlnow, curl_off_t ulnow) {
    if (dlnow != lastDownloaded) {
        lastDownloaded = dlnow;
        lastActivity = clock().now();
    }
    if (ulnow > lastUploaded) {
        lastActivity = clock().now();
        reportSent(ulnow);
    }
    return !cancelRequested;
}

// Cancelling wins over the timeout. With lastActivity 100 and timeout 60, now 160.5 gives
// NSURLErrorTimedOut, while 160 gives nothing, because the test is strictly greater.
std::optional<Error> URLSessionTask::Core::stopReason(double now) {
    if (cancelRequested) return makeURLError(NSURLErrorCancelled);
    if (now - lastActivity > timeout) return makeURLError(NSURLErrorTimedOut);
    return std::nullopt;
}

void URLSessionTask::Core::completed(CURL* easy, std::optional<Error> failure) {
    // A requested cancel replaces whatever outcome the loop reports, success included.
    if (cancelRequested) failure = makeURLError(NSURLErrorCancelled);
    if (auto owner = session.lock()) owner->finish(*this, easy, std::move(failure));
}

// Runs on the loop's thread. The last upload count and, on success, the response are reported
// first, so they are posted before the completion report. The error and Completed state are then
// recorded, and the task leaves the list. After that comes the loop-stop check (outside the lock,
// as doneLocked requires), and finally the completion report.
void URLSession::Core::finish(URLSessionTask::Core& task, CURL* easy, std::optional<Error> error) {
    if (easy) {
        // Bytes sent since the last progress callback (all of a body that went out in one write) are reported
        // before the task completes.
        curl_off_t uploaded = 0;
        // Catches bytes sent after the last progress callback, so the final didSendBodyData counts
        // the whole body.
        if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded > task.lastUploaded)
            task.reportSent(uploaded);
        if (!error) deliverResponse(task, easy);
    }
    URLResponsePtr response;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        task.error = error;
        response = task.response;
    }
    task.state = static_cast<int>(URLSessionTask::State::Completed);
    // Moving the handle out ends the loop's hold on the public task; the posted block's capture
    // keeps it alive until the report runs.
    std::shared_ptr<URLSessionTask> handle = std::move(task.handle);
    bool done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.erase(std::remove(tasks.begin(), tasks.end(), handle), tasks.end());
        done = doneLocked();
    }
    if (done) loop->stopWhenIdle();
    // Without a handle there is no public task to report on.
    if (!handle) return;
    if (task.completion) {
        std::optional<std::vector<uint8_t>> body;
        // The body goes to the handler only on success; clear frees collected bytes on failure
        // too.
        if (!error) body = std::move(task.body);
        task.body.clear();
        auto completion = std::move(task.completion);
        post([handle, completion, body = std::move(body), response,
              error](URLSession&, const std::shared_ptr<URLSessionDelegate>&) mutable {
            completion(std::move(body), response, error);
        });
    } else {
        post([handle, error](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
            if (d) d->didCompleteWithError(s, *handle, error);
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Public objects

URLSessionTask::URLSessionTask(std::shared_ptr<Core> core) : core_(std::move(core)) {}
URLSessionTask::~URLSessionTask() = default;

uint64_t URLSessionTask::taskIdentifier() const { return core_->identifier; }
URLSessionTask::State URLSessionTask::state() const { return static_cast<State>(core_->state.load()); }
const URLRequest& URLSessionTask::originalRequest() const { return core_->request; }
URLResponsePtr URLSessionTask::response() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->response;
}
std::optional<Error> URLSessionTask::error() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->error;
}
// These counters are atomics, read without the task mutex.
int64_t URLSessionTask::countOfBytesReceived() const { return core_->received; }
int64_t URLSessionTask::countOfBytesExpectedToReceive() const { return core_->expected; }
int64_t URLSessionTask::countOfBytesSent() const { return core_->sent; }
int64_t URLSessionTask::countOfBytesExpectedToSend() const { return core_->expectedToSend; }

void URLSessionTask::resume() {
    int expected = static_cast<int>(State::Suspended);
    // Only a Suspended task starts; resuming twice, or after cancel or completion, does nothing.
    if (!core_->state.compare_exchange_strong(expected, static_cast<int>(State::Running))) return;
    handOver();
}

void URLSessionTask::cancel() {
    int s = core_->state.load();
    // Nothing to do once completed or already being cancelled.
    if (s == static_cast<int>(State::Completed) || s == static_cast<int>(State::Canceling)) return;
    core_->cancelRequested = true;
    int suspended = static_cast<int>(State::Suspended);
    // A never-resumed task is still given to the loop, whose prepare fails it as cancelled and
    // reports it through finish.
    if (core_->state.compare_exchange_strong(suspended, static_cast<int>(State::Canceling))) {
        handOver();  // never started: the loop completes it as cancelled
        return;
    }
    // For a running task, the flag and a wake are enough: progress and stopReason see
    // cancelRequested on the loop's thread.
    core_->state = static_cast<int>(State::Canceling);
    if (auto session = core_->session.lock()) session->wake();
}

// Gives a resumed or cancelled task to the session's loop, which holds the task until it completes.
void URLSessionTask::handOver() {
    auto session = core_->session.lock();
    // Orphans, tasks whose session Core is gone and sessions without a loop fail at once instead
    // of reaching a loop.
    if (core_->orphan || !session || !session->loop) {
        failOrphan();
        return;
    }
    // Keeps the public task alive while the loop holds only the core; finish releases it.
    core_->handle = shared_from_this();
    session->loop->add(core_);
}

// A task of a session that was already invalidated: it fails as cancelled, reported on the session's queue.
void URLSessionTask::failOrphan() {
    // Records the error and Completed state, then reports on the core's queue. A completion
    // handler gets no body and no response. Otherwise the delegate gets didCompleteWithError, but
    // only while the session still holds itself and its delegate.
    Error error = makeURLError(NSURLErrorCancelled);
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->error = error;
    }
    core_->state = static_cast<int>(State::Completed);
    std::shared_ptr<URLSessionTask> task = shared_from_this();
    if (core_->completion) {
        auto completion = std::move(core_->completion);
        core_->queue->async([task, completion, error] { completion(std::nullopt, nullptr, error); });
        return;
    }
    auto session = core_->session.lock();
    if (!session) return;
    std::shared_ptr<URLSession> publicSession;
    std::shared_ptr<URLSessionDelegate> d;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        publicSession = session->self;
        d = session->delegate;
    }
    if (publicSession && d)
        core_->queue->async([task, publicSession, d, error] { d->didCompleteWithError(*publicSession, *task, error); });
}

namespace {
// The mutex guards the process-wide path, since configurations read it whenever one is
// default-constructed.
std::mutex defaultCAFileMutex;
std::string& defaultCAFileSlot() {
    // Built on first use; defaultTrustedCAFile returns a copy taken under the lock.
    static std::string path;
    return path;
}
}  // namespace

void URLSessionConfiguration::setDefaultTrustedCAFile(std::string path) {
    std::lock_guard<std::mutex> lock(defaultCAFileMutex);
    defaultCAFileSlot() = std::move(path);
}

std::string URLSessionConfiguration::defaultTrustedCAFile() {
    std::lock_guard<std::mutex> lock(defaultCAFileMutex);
    return defaultCAFileSlot();
}

URLSession::URLSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::make(const URLSessionConfiguration& configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             DispatchQueuePtr delegateQueue) {
    auto core = std::make_shared<Core>();
    core->configuration = configuration;
    core->delegate = std::move(delegate);
    // A null queue gives the session a serial queue of its own.
    core->queue = delegateQueue ? std::move(delegateQueue) : makeSerialQueue("com.tarnwick.fablemark.URLSession");
    core->loop = HTTPTransferLoop::make(configuration.httpMaximumConnectionsPerHost);
    auto session = std::make_shared<URLSession>(core);
    core->self = session;
    // Without a loop the session is invalid at once, so every dataTask is an orphan and fails on
    // resume. No stopped handler is set, so self is never released.
    if (!core->loop) {  // no transfers possible: every task fails
        core->invalidated = true;
        return session;
    }
    // Once invalid: tell the delegate and let go of it and of the session itself.
    std::weak_ptr<Core> weak = core;
    // The handler holds the core weakly; a strong capture would form a cycle through the loop the
    // core owns.
    core->loop->setStoppedHandler([weak] {
        auto c = weak.lock();
        if (!c) return;
        // The block reports invalidation and only then drops delegate and self; the session post
        // captured stays alive until the block ends.
        c->post([](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
            if (d) d->didBecomeInvalidWithError(s, std::nullopt);
            std::lock_guard<std::mutex> lock(s.core_->mutex);
            s.core_->delegate.reset();
            s.core_->self.reset();
        });
    });
    return session;
}

// The core is filled before the lock is taken. The identifier and the orphan decision are made
// under it, so a task never lands in the list of a session already invalidated. Orphans stay out
// of tasks and so never hold the session open.
URLSessionTaskPtr URLSession::dataTask(const URLRequest& request, URLSessionTask::CompletionHandler completion) {
    auto taskCore = std::make_shared<URLSessionTask::Core>();
    taskCore->request = request;
    taskCore->completion = std::move(completion);
    taskCore->session = core_;
    taskCore->queue = core_->queue;
    auto task = std::make_shared<URLSessionTask>(taskCore);
    std::lock_guard<std::mutex> lock(core_->mutex);
    taskCore->identifier = core_->nextIdentifier++;
    if (core_->invalidated)
        taskCore->orphan = true;  // too late for this session: the task can only fail
    else
        core_->tasks.push_back(task);
    return task;
}

std::vector<URLSessionTaskPtr> URLSession::allTasks() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Returns a copy, so callers may iterate while tasks complete.
    return core_->tasks;
}

// Stops the loop at once only when no task is left; otherwise finish of the last task does it.
void URLSession::finishTasksAndInvalidate() {
    bool done;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->invalidated = true;
        done = core_->doneLocked();
    }
    if (done) core_->loop->stopWhenIdle();
}

// Under the lock, every listed task gets cancelRequested, and each one still Suspended moves to
// Canceling and is collected. Running tasks see the flag on the loop's thread. Collected tasks get
// their handle and are added to the loop after the lock is released, as handOver does, so each one
// completes as cancelled through finish.
void URLSession::invalidateAndCancel() {
    std::vector<URLSessionTaskPtr> neverStarted;
    bool done;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->invalidated = true;
        for (auto& t : core_->tasks) {
            auto& c = t->core();
            c->cancelRequested = true;
            int suspended = static_cast<int>(URLSessionTask::State::Suspended);
            if (c->state.compare_exchange_strong(suspended, static_cast<int>(URLSessionTask::State::Canceling)))
                neverStarted.push_back(t);
        }
        done = core_->doneLocked();
    }
    if (done) core_->loop->stopWhenIdle();
    // Tasks never resumed are handed to the loop, which completes them as cancelled.
    for (auto& t : neverStarted) {
        t->core()->handle = t;
        if (core_->loop) core_->loop->add(t->core());
    }
    // Wakes the loop, as cancel() does for a running task.
    core_->wake();
}

DispatchQueue& URLSession::delegateQueue() const { return *core_->queue; }

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Null once the stopped handler has run.
    return core_->delegate;
}

const URLSessionConfiguration& URLSession::configuration() const { return core_->configuration; }

}  // namespace fm
