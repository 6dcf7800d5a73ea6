#include "platform/net/URLSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net/HTTPTransferPolicy.h"

namespace fm {

// ---------------------------------------------------------------------------------------------
// Errors

Error makeURLError(int64_t code) {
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

Error urlErrorForCurlCode(int curlCode, long osErrno) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
        return makeURLError(NSURLErrorTimedOut);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return makeURLError(NSURLErrorCannotFindHost);
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return makeURLError(NSURLErrorNotConnectedToInternet);
        return makeURLError(NSURLErrorCannotConnectToHost);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return makeURLError(NSURLErrorNetworkConnectionLost);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return makeURLError(NSURLErrorSecureConnectionFailed);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return makeURLError(NSURLErrorServerCertificateUntrusted);
    case CURLE_ABORTED_BY_CALLBACK:
        return makeURLError(NSURLErrorCancelled);
    case CURLE_TOO_MANY_REDIRECTS:
        return makeURLError(NSURLErrorHTTPTooManyRedirects);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return makeURLError(NSURLErrorUnsupportedURL);
    case CURLE_URL_MALFORMAT:
        return makeURLError(NSURLErrorBadURL);
    case CURLE_BAD_CONTENT_ENCODING:
        return makeURLError(NSURLErrorCannotDecodeContentData);
    default:
        return makeURLError(NSURLErrorUnknown);
    }
}

// ---------------------------------------------------------------------------------------------
// Header fields

namespace {

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A leading decimal integer, as the platform's integerValue reads it ("2000", " 2000 ", "2000x"); 0 if none.
int64_t leadingInteger(std::string_view s) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        if (v > (INT64_MAX - 9) / 10) return 0;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace

void HTTPHeaderFields::add(std::string_view name, std::string_view value) {
    for (auto& f : fields_)
        if (sameName(f.first, name)) {
            f.second.append(", ").append(value);
            return;
        }
    fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
    for (auto& f : fields_)
        if (sameName(f.first, name)) {
            f.second = std::string(value);
            return;
        }
    fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaderFields::remove(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return sameName(f.first, name); }),
                  fields_.end());
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    for (const auto& f : fields_)
        if (sameName(f.first, name)) return f.second;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Cores

struct URLSessionTask::Core {
    uint64_t identifier = 0;
    URLRequest request;
    CompletionHandler completion;
    std::weak_ptr<URLSession::Core> session;

    std::atomic<int> state{static_cast<int>(State::Suspended)};
    std::atomic<bool> cancelRequested{false};
    bool orphan = false;  // made after the session was invalidated
    DispatchQueuePtr queue;  // the session's delegate queue
    // Counters as the task's reports have shown them.
    std::atomic<int64_t> received{0}, expected{-1}, sent{0}, expectedToSend{0};

    mutable std::mutex mutex;
    URLResponsePtr response;
    std::optional<Error> error;

    // Worker thread only.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::shared_ptr<URLSessionTask> handle;  // keeps the public task alive while it runs
    int64_t blockStatus = 0;
    bool sawStatusLine = false;  // a reply without one is not HTTP
    HTTPHeaderFields blockHeaders;
    bool responseDelivered = false;
    int64_t receivedSoFar = 0;
    curl_off_t lastDownloaded = 0, lastUploaded = 0;
    double lastActivity = 0;
    double timeout = 60;
    bool timedOut = false;
    std::vector<uint8_t> body;  // collected for completion-handler tasks
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

struct URLSession::Core : std::enable_shared_from_this<URLSession::Core> {
    URLSessionConfiguration configuration;
    DispatchQueuePtr queue;

    mutable std::mutex mutex;
    std::shared_ptr<URLSessionDelegate> delegate;  // released once invalid
    std::shared_ptr<URLSession> self;               // the session keeps itself until invalid
    std::vector<URLSessionTaskPtr> tasks;           // not yet completed, in order of making
    std::vector<std::shared_ptr<URLSessionTask::Core>> started;  // resumed or cancelled, for the worker
    bool invalidated = false;                       // no new tasks
    bool cancelEverything = false;
    bool workerDone = false;
    uint64_t nextIdentifier = 1;

    CURLM* multi = nullptr;  // owned by the worker; wake only under `mutex` while !workerDone

    void wake() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!workerDone && multi) curl_multi_wakeup(multi);
    }
    void runWorker();
    void startTransfer(const std::shared_ptr<URLSessionTask::Core>& task, std::vector<std::shared_ptr<URLSessionTask::Core>>& active);
    void finish(const std::shared_ptr<URLSessionTask::Core>& task, std::optional<Error> error);
    void deliverResponse(URLSessionTask::Core& task);
    void post(std::function<void(URLSession&, const std::shared_ptr<URLSessionDelegate>&)> block);
};

namespace {

std::atomic<bool> g_exiting{false};
std::mutex g_workersMutex;
std::set<URLSession::Core*> g_workers;  // sessions whose worker runs

// At process exit, running workers stop at their next wake-up without touching anything else.
void stopWorkersAtExit() {
    g_exiting = true;
    {
        // Under the registry's lock no worker can leave, so every core is still alive.
        std::lock_guard<std::mutex> lock(g_workersMutex);
        for (URLSession::Core* c : g_workers) c->wake();
    }
    for (int i = 0; i < 200; ++i) {  // at most 2 s
        {
            std::lock_guard<std::mutex> lock(g_workersMutex);
            if (g_workers.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        initialiseCurlOnce();
        // Make the statics the workers use before registering the exit hook, so that they outlive it.
        (void)clock().now();
        (void)mainQueue();
        std::atexit(stopWorkersAtExit);
    });
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) continue;
        if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
    }
    return true;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos; }

// Checks the URL: none when it may be fetched, else the error to fail with.
std::optional<Error> checkURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return makeURLError(NSURLErrorUnknown);
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::optional<Error> result;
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
    curl_url_cleanup(u);
    return result;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* task = static_cast<URLSessionTask::Core*>(userdata);
    size_t n = size * count;
    std::string_view line(data, n);
    task->lastActivity = clock().now();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response head (after a redirect or an interim 1xx response): start over.
        size_t sp = line.find(' ');
        task->blockStatus = sp == std::string_view::npos ? 0 : leadingInteger(line.substr(sp + 1));
        task->sawStatusLine = true;
        task->blockHeaders = HTTPHeaderFields();
        return n;
    }
    std::string_view t = trim(line);
    if (t.empty()) return n;
    if ((line.front() == ' ' || line.front() == '\t') && !task->blockHeaders.empty()) return n;  // folded line: ignore
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return n;
    task->blockHeaders.add(trim(t.substr(0, colon)), trim(t.substr(colon + 1)));
    return n;
}

}  // namespace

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

void URLSession::Core::deliverResponse(URLSessionTask::Core& task) {
    if (task.responseDelivered) return;
    task.responseDelivered = true;
    auto response = std::make_shared<URLResponse>();
    char* effective = nullptr;
    if (curl_easy_getinfo(task.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response->url = effective;
    else
        response->url = task.request.url;
    // A server that answers with something other than HTTP (no status line) gives a response that is not an
    // HTTP response: its bytes are the body, it has no status and no header fields.
    response->isHTTP = task.sawStatusLine;
    response->statusCode = task.blockStatus;
    response->headers = task.blockHeaders;
    // The body is reported decoded, so an encoded response's length (of the encoded bytes) says nothing.
    std::optional<std::string> encoding = response->headers.value("Content-Encoding");
    std::optional<std::string> length = response->headers.value("Content-Length");
    if ((!encoding || sameName(trim(*encoding), "identity")) && length) {
        std::string_view v = trim(*length);
        bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && v.size() <= 18) response->expectedContentLength = leadingInteger(v);
    }
    URLResponsePtr shared = response;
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

namespace {

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* task = static_cast<URLSessionTask::Core*>(userdata);
    size_t n = size * count;
    task->lastActivity = clock().now();
    auto session = task->session.lock();
    if (!session) return 0;
    session->deliverResponse(*task);
    task->receivedSoFar += static_cast<int64_t>(n);
    try {
        if (task->completion) {
            task->body.insert(task->body.end(), data, data + n);
            task->received = task->receivedSoFar;
        } else {
            std::vector<uint8_t> chunk(data, data + n);
            std::shared_ptr<URLSessionTask> handle = task->handle;
            int64_t total = task->receivedSoFar;
            session->post([handle, total, chunk = std::move(chunk)](URLSession& s,
                                                                     const std::shared_ptr<URLSessionDelegate>& d) {
                handle->core()->received = total;
                if (d) d->didReceiveData(s, *handle, chunk);
            });
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

// Reports request bytes sent up to `ulnow` (more than reported so far).
void reportSent(URLSessionTask::Core& task, curl_off_t ulnow) {
    int64_t delta = ulnow - task.lastUploaded;
    task.lastUploaded = ulnow;
    int64_t total = ulnow, expected = static_cast<int64_t>(task.request.httpBody.size());
    if (task.completion) {
        task.sent = total;
    } else if (auto session = task.session.lock()) {
        std::shared_ptr<URLSessionTask> handle = task.handle;
        session->post([handle, delta, total, expected](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
            handle->core()->sent = total;
            if (d) d->didSendBodyData(s, *handle, delta, total, expected);
        });
    }
}

int onProgress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* task = static_cast<URLSessionTask::Core*>(userdata);
    if (dlnow != task->lastDownloaded) {
        task->lastDownloaded = dlnow;
        task->lastActivity = clock().now();
    }
    if (ulnow > task->lastUploaded) {
        task->lastActivity = clock().now();
        reportSent(*task, ulnow);
    }
    return task->cancelRequested ? 1 : 0;
}

}  // namespace

void URLSession::Core::startTransfer(const std::shared_ptr<URLSessionTask::Core>& task,
                                     std::vector<std::shared_ptr<URLSessionTask::Core>>& active) {
    const URLRequest& r = task->request;
    if (std::optional<Error> bad = checkURL(r.url)) return finish(task, bad);
    if (!isToken(r.httpMethod)) return finish(task, makeURLError(NSURLErrorUnknown));

    CURL* e = curl_easy_init();
    if (!e) return finish(task, makeURLError(NSURLErrorUnknown));
    task->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    HTTPTransferPolicy policy;
    policy.trustedCAFile = configuration.trustedCAFile;
    // The path goes out as the URL writes it: "/a/../x" is not squeezed to "/x" (our URLs keep dot segments, and
    // what they name is the server's to decide).
    policy.keepDotSegments = true;
    policy.userAgent = "Fablemark";
    applyHTTPTransferPolicy(e, policy);  // the idle timeout is the session's own, on the installed clock
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, task->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, task.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, task.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, task.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // A reply that is not HTTP completes as a response that is not an HTTP response, not as an error.
    curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);

    // Header fields in order. Content-Length follows the body; fields that would break the request's
    // framing (line breaks, bad names) are not sent.
    bool hasExpect = false;
    for (const auto& [name, value] : r.headers.fields()) {
        if (sameName(name, "Content-Length") || !isToken(name) || hasLineBreak(value)) continue;
        if (sameName(name, "Expect")) hasExpect = true;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        task->headerList = curl_slist_append(task->headerList, line.c_str());
    }
    if (!hasExpect) task->headerList = curl_slist_append(task->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, task->headerList);

    if (r.httpMethod == "GET" && r.httpBody.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.httpMethod == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.httpBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.httpBody.empty() ? "" : reinterpret_cast<const char*>(r.httpBody.data()));
        if (r.httpMethod != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.httpMethod.c_str());
    }
    task->expectedToSend = static_cast<int64_t>(r.httpBody.size());
    task->timeout = r.timeoutInterval > 0 ? r.timeoutInterval
                    : configuration.timeoutIntervalForRequest > 0 ? configuration.timeoutIntervalForRequest
                                                                  : 60;
    task->lastActivity = clock().now();
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return finish(task, makeURLError(NSURLErrorUnknown));
    task->state = static_cast<int>(URLSessionTask::State::Running);
    active.push_back(task);
}

void URLSession::Core::finish(const std::shared_ptr<URLSessionTask::Core>& task, std::optional<Error> error) {
    if (task->easy) {
        // Bytes sent since the last progress callback (all of a body that went out in one write) are reported
        // before the task completes.
        curl_off_t uploaded = 0;
        if (curl_easy_getinfo(task->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK &&
            uploaded > task->lastUploaded)
            reportSent(*task, uploaded);
        if (!error) deliverResponse(*task);
        curl_multi_remove_handle(multi, task->easy);
        curl_easy_cleanup(task->easy);
        task->easy = nullptr;
    }
    if (task->headerList) {
        curl_slist_free_all(task->headerList);
        task->headerList = nullptr;
    }
    URLResponsePtr response;
    {
        std::lock_guard<std::mutex> lock(task->mutex);
        task->error = error;
        response = task->response;
    }
    task->state = static_cast<int>(URLSessionTask::State::Completed);
    std::shared_ptr<URLSessionTask> handle = std::move(task->handle);
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.erase(std::remove(tasks.begin(), tasks.end(), handle), tasks.end());
    }
    if (!handle) return;
    if (task->completion) {
        std::optional<std::vector<uint8_t>> body;
        if (!error) body = std::move(task->body);
        task->body.clear();
        auto completion = std::move(task->completion);
        post([handle, completion, body = std::move(body), response, error](URLSession&,
                                                                             const std::shared_ptr<URLSessionDelegate>&) mutable {
            completion(std::move(body), response, error);
        });
    } else {
        post([handle, error](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
            if (d) d->didCompleteWithError(s, *handle, error);
        });
    }
}

void URLSession::Core::runWorker() {
    std::vector<std::shared_ptr<URLSessionTask::Core>> active;
    for (;;) {
        if (g_exiting) return;  // the process is ending: leave everything as it is
        std::vector<std::shared_ptr<URLSessionTask::Core>> incoming;
        bool cancelAll;
        {
            std::lock_guard<std::mutex> lock(mutex);
            incoming.swap(started);
            cancelAll = cancelEverything;
            if (cancelAll)
                for (auto& t : tasks) t->core()->cancelRequested = true;
        }
        for (auto& t : incoming) {
            if (t->cancelRequested || t->state == static_cast<int>(URLSessionTask::State::Completed))
                finish(t, makeURLError(NSURLErrorCancelled));
            else
                startTransfer(t, active);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            URLSessionTask::Core* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == raw; });
            if (it == active.end()) continue;
            std::shared_ptr<URLSessionTask::Core> t = *it;
            active.erase(it);
            CURLcode result = msg->data.result;
            std::optional<Error> error;
            if (t->cancelRequested)
                error = makeURLError(NSURLErrorCancelled);
            else if (result != CURLE_OK) {
                long osErrno = 0;
                curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
                error = urlErrorForCurlCode(result, osErrno);
                // libcurl's own account of the failure ("SSL certificate problem: ...") is its reason.
                error->failureReason = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(result);
            }
            finish(t, error);
        }
        // Cancellations and idle timeouts.
        double now = clock().now();
        for (auto it = active.begin(); it != active.end();) {
            std::shared_ptr<URLSessionTask::Core> t = *it;
            if (t->cancelRequested || now - t->lastActivity > t->timeout) {
                it = active.erase(it);
                finish(t, makeURLError(t->cancelRequested ? NSURLErrorCancelled : NSURLErrorTimedOut));
            } else {
                ++it;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (invalidated && tasks.empty() && started.empty() && active.empty()) {
                workerDone = true;
                break;
            }
        }
        // Wait for sockets, curl's own timers, a wake-up, or the next deadline. A virtual clock can move at
        // any moment, so then deadlines are checked often.
        long wait = 1000;
        if (!active.empty()) {
            long curlWait = -1;
            curl_multi_timeout(multi, &curlWait);
            if (curlWait >= 0) wait = std::min(wait, curlWait);
            if (clock().isVirtual()) {
                wait = std::min(wait, 20L);
            } else {
                double next = 1e300;
                for (auto& t : active) next = std::min(next, t->lastActivity + t->timeout);
                wait = std::min(wait, std::max(1L, static_cast<long>((next - now) * 1000) + 1));
            }
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }

    curl_multi_cleanup(multi);
    multi = nullptr;
    // Tell the delegate and let go of it and of the session itself.
    post([](URLSession& s, const std::shared_ptr<URLSessionDelegate>& d) {
        if (d) d->didBecomeInvalidWithError(s, std::nullopt);
        std::lock_guard<std::mutex> lock(s.core_->mutex);
        s.core_->delegate.reset();
        s.core_->self.reset();
    });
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
int64_t URLSessionTask::countOfBytesReceived() const { return core_->received; }
int64_t URLSessionTask::countOfBytesExpectedToReceive() const { return core_->expected; }
int64_t URLSessionTask::countOfBytesSent() const { return core_->sent; }
int64_t URLSessionTask::countOfBytesExpectedToSend() const { return core_->expectedToSend; }

void URLSessionTask::resume() {
    int expected = static_cast<int>(State::Suspended);
    if (!core_->state.compare_exchange_strong(expected, static_cast<int>(State::Running))) return;
    handOver();
}

void URLSessionTask::cancel() {
    int s = core_->state.load();
    if (s == static_cast<int>(State::Completed) || s == static_cast<int>(State::Canceling)) return;
    core_->cancelRequested = true;
    int suspended = static_cast<int>(State::Suspended);
    if (core_->state.compare_exchange_strong(suspended, static_cast<int>(State::Canceling))) {
        handOver();  // never started: the worker completes it as cancelled
        return;
    }
    core_->state = static_cast<int>(State::Canceling);
    if (auto session = core_->session.lock()) session->wake();
}

// Gives a resumed or cancelled task to the session's worker, which holds the task until it completes.
void URLSessionTask::handOver() {
    auto session = core_->session.lock();
    if (core_->orphan || !session) {
        failOrphan();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        core_->handle = shared_from_this();
        session->started.push_back(core_);
    }
    session->wake();
}

// A task of a session that was already invalidated: it fails as cancelled, reported on the session's queue.
void URLSessionTask::failOrphan() {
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
std::mutex defaultCAFileMutex;
std::string& defaultCAFileSlot() {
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
    initialiseOnce();
    auto core = std::make_shared<Core>();
    core->configuration = configuration;
    core->delegate = std::move(delegate);
    core->queue = delegateQueue ? std::move(delegateQueue) : makeSerialQueue("com.tarnwick.fablemark.URLSession");
    core->multi = curl_multi_init();
    if (core->multi && configuration.httpMaximumConnectionsPerHost > 0)
        curl_multi_setopt(core->multi, CURLMOPT_MAX_HOST_CONNECTIONS, configuration.httpMaximumConnectionsPerHost);
    auto session = std::make_shared<URLSession>(core);
    core->self = session;
    if (!core->multi) {  // no transfers possible: every task fails
        core->workerDone = true;
        core->invalidated = true;
        return session;
    }
    {
        std::lock_guard<std::mutex> lock(g_workersMutex);
        g_workers.insert(core.get());
    }
    std::thread([core] {
        core->runWorker();
        std::lock_guard<std::mutex> lock(g_workersMutex);
        g_workers.erase(core.get());
    }).detach();
    return session;
}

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
    return core_->tasks;
}

void URLSession::finishTasksAndInvalidate() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->invalidated = true;
    }
    core_->wake();
}

void URLSession::invalidateAndCancel() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->invalidated = true;
        core_->cancelEverything = true;
        // Tasks never resumed are handed to the worker to complete as cancelled.
        for (auto& t : core_->tasks) {
            auto& c = t->core();
            c->cancelRequested = true;
            int suspended = static_cast<int>(URLSessionTask::State::Suspended);
            if (c->state.compare_exchange_strong(suspended, static_cast<int>(URLSessionTask::State::Canceling))) {
                c->handle = t;
                core_->started.push_back(c);
            }
        }
    }
    core_->wake();
}

DispatchQueue& URLSession::delegateQueue() const { return *core_->queue; }

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->delegate;
}

const URLSessionConfiguration& URLSession::configuration() const { return core_->configuration; }

}  // namespace fm
