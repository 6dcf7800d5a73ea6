#include "platform/net/HTTPTransferLoop.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"

namespace fm {

namespace {

std::string_view trimmedField(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A leading decimal integer, as the platform's integerValue reads it ("2000", " 2000 ", "2000x"); 0 if none.
int64_t leadingDecimal(std::string_view s) {
    s = trimmedField(s);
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

// The length a head announces for a body that is not encoded; -1 when it announces none.
int64_t announcedLength(const HTTPResponseHead& head) {
    std::optional<std::string> encoding = head.fields.value("Content-Encoding");
    std::optional<std::string> length = head.fields.value("Content-Length");
    if ((encoding && strcasecmp(std::string(trimmedField(*encoding)).c_str(), "identity") != 0) || !length) return -1;
    std::string_view v = trimmedField(*length);
    const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits && v.size() <= 18 ? leadingDecimal(v) : -1;
}

// Loops whose thread runs. At process exit they stop at their next wake-up without touching anything else.
std::atomic<bool> g_exiting{false};
std::mutex g_loopsMutex;
std::set<HTTPTransferLoop*> g_loops;

void stopLoopsAtExit() {
    g_exiting = true;
    {
        // Under the registry's lock no thread can leave, so every loop is still alive.
        std::lock_guard<std::mutex> lock(g_loopsMutex);
        for (HTTPTransferLoop* loop : g_loops) loop->wake();
    }
    for (int i = 0; i < 200; ++i) {  // at most 2 s
        {
            std::lock_guard<std::mutex> lock(g_loopsMutex);
            if (g_loops.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        initialiseCurlOnce();
        // Make the statics the loops use before registering the exit hook, so that they outlive it.
        (void)clock().now();
        (void)mainQueue();
        std::atexit(stopLoopsAtExit);
    });
}

}  // namespace

// libcurl's callbacks, with the transfer as their data. An exception may not pass through libcurl: one out of a
// callback (memory that could not be had) stops its transfer, which ends with an error as any transfer a callback
// stops.
struct HTTPTransferCallbacks {
    static size_t header(char* data, size_t size, size_t count, void* user) noexcept {
        size_t taken = 0;
        if (runJob("reading a response's head", [&] { taken = takeHeader(data, size, count, user); })) return 0;
        return taken;
    }

    static size_t body(char* data, size_t size, size_t count, void* user) noexcept {
        size_t taken = 0;
        if (runJob("reading a response's body", [&] { taken = takeBody(data, size, count, user); })) return 0;
        return taken;
    }

    static int progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) noexcept {
        bool goOn = false;
        if (runJob("a transfer's progress", [&] { goOn = static_cast<HTTPTransfer*>(user)->progress(received, sent); }))
            return 1;
        return goOn ? 0 : 1;
    }

    static size_t takeHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<HTTPTransfer*>(user);
        const size_t n = size * count;
        t->headerBytes_ += n;
        if (t->headerBytes_ > kHTTPMaxHeaderBytes) {
            t->pastCap_ = true;
            return 0;  // stops the transfer
        }
        std::string_view line(data, n);
        HTTPResponseHead& head = t->head_;
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response head (after a redirect or an interim 1xx response): start over.
            const size_t sp = line.find(' ');
            head.statusCode = sp == std::string_view::npos ? 0 : leadingDecimal(line.substr(sp + 1));
            head.sawStatusLine = true;
            head.fields = HTTPHeaderFields();
        } else if (std::string_view field = trimmedField(line); !field.empty()) {
            const bool folded = (line.front() == ' ' || line.front() == '\t') && !head.fields.empty();
            const size_t colon = field.find(':');
            if (!folded && colon != std::string_view::npos)
                head.fields.add(trimmedField(field.substr(0, colon)), trimmedField(field.substr(colon + 1)));
        }
        t->headerReceived();
        return n;
    }

    static size_t takeBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<HTTPTransfer*>(user);
        const size_t n = size * count;
        const int64_t cap = t->request_.maxBodyBytes;
        if (cap >= 0) {
            const int64_t announced = t->bodyBytes_ == 0 ? announcedLength(t->head_) : -1;
            if (announced > cap || int64_t(n) > cap - t->bodyBytes_) {
                t->pastCap_ = true;
                return 0;  // stops the transfer
            }
        }
        t->bodyBytes_ += int64_t(n);
        return t->receive(data, n) ? n : 0;
    }
};

std::shared_ptr<URLResponse> makeURLResponse(CURL* easy, const HTTPResponseHead& head, const std::string& requestURL) {
    auto response = std::make_shared<URLResponse>();
    char* effective = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response->url = effective;
    else
        response->url = requestURL;
    // A server that answers with something other than HTTP (no status line) gives a response that is not an HTTP
    // response: its bytes are the body, it has no status and no header fields.
    response->isHTTP = head.sawStatusLine;
    response->statusCode = head.statusCode;
    response->headers = head.fields;
    // The body is reported decoded, so an encoded response's length (of the encoded bytes) says nothing.
    response->expectedContentLength = announcedLength(head);
    return response;
}

HTTPTransfer::~HTTPTransfer() = default;

std::shared_ptr<HTTPTransferLoop> HTTPTransferLoop::make(long maxConnectionsPerHost) {
    initialiseOnce();
    auto loop = std::make_shared<HTTPTransferLoop>();
    loop->multi_ = curl_multi_init();
    if (!loop->multi_) return nullptr;
    if (maxConnectionsPerHost > 0)
        curl_multi_setopt(loop->multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
    return loop;
}

HTTPTransferLoop::~HTTPTransferLoop() {
    if (multi_) curl_multi_cleanup(multi_);
}

void HTTPTransferLoop::setStoppedHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = std::move(handler);
}

void HTTPTransferLoop::add(std::shared_ptr<HTTPTransfer> transfer) {
    Error refused = makeURLError(NSURLErrorCancelled);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            if (!working_) {
                // The thread keeps the loop alive until it stops.
                std::lock_guard<std::mutex> registry(g_loopsMutex);
                if (runJob("starting the HTTP transfers' thread", [this] {
                        g_loops.insert(this);
                        std::thread([keep = shared_from_this()] { keep->run(); }).detach();
                    })) {
                    g_loops.erase(this);
                    refused = makeURLError(NSURLErrorUnknown);
                } else {
                    working_ = true;
                }
            }
            if (working_) {
                incoming_.push_back(std::move(transfer));
                curl_multi_wakeup(multi_);
                return;
            }
        }
    }
    transfer->completed(nullptr, std::move(refused));
}

void HTTPTransferLoop::stopWhenIdle() {
    std::function<void()> stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (working_) {
            if (!done_) curl_multi_wakeup(multi_);
            return;
        }
        if (done_) return;
        done_ = true;  // it never ran: it has stopped now
        stopped = std::move(stopped_);
    }
    if (stopped) stopped();
}

void HTTPTransferLoop::cancelAllAndStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelAll_ = true;
    }
    stopWhenIdle();
}

void HTTPTransferLoop::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (working_ && !done_) curl_multi_wakeup(multi_);
}

void HTTPTransferLoop::start(const std::shared_ptr<HTTPTransfer>& t) {
    if (std::optional<Error> refused = t->prepare(t->request_)) return t->completed(nullptr, std::move(refused));
    const HTTPTransferRequest& r = t->request_;
    CURL* e = curl_easy_init();
    if (!e) return t->completed(nullptr, makeURLError(NSURLErrorUnknown));
    t->easy_ = e;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    applyHTTPTransferPolicy(e, r.policy);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer_);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HTTPTransferCallbacks::header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, HTTPTransferCallbacks::body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (r.reportProgress) {
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, HTTPTransferCallbacks::progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    if (r.allowHTTP09) curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 1L);
    for (const std::string& line : r.headerLines) t->headerList_ = curl_slist_append(t->headerList_, line.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList_);
    if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) return end(t, makeURLError(NSURLErrorUnknown));
    running_.push_back(t);
}

void HTTPTransferLoop::end(const std::shared_ptr<HTTPTransfer>& t, std::optional<Error> error) {
    running_.erase(std::remove(running_.begin(), running_.end(), t), running_.end());
    t->completed(t->easy_, std::move(error));
    if (t->easy_) {
        curl_multi_remove_handle(multi_, t->easy_);
        curl_easy_cleanup(t->easy_);
        t->easy_ = nullptr;
    }
    curl_slist_free_all(t->headerList_);
    t->headerList_ = nullptr;
}

void HTTPTransferLoop::run() {
    // An exception out of the loop (memory that could not be had) ends the transfers under way with an error; the
    // loop goes on with those handed over later.
    while (runJob("the HTTP transfers' thread", [this] { transferUntilStopped(); })) abandonTransfers();
    std::function<void()> stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (g_exiting) {
            done_ = true;
            multi_ = nullptr;  // left as it is: the process is ending
        } else {
            stopped = std::move(stopped_);
        }
    }
    if (stopped) stopped();
    std::lock_guard<std::mutex> lock(g_loopsMutex);
    g_loops.erase(this);
}

void HTTPTransferLoop::abandonTransfers() {
    std::vector<std::shared_ptr<HTTPTransfer>> incoming;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming.swap(incoming_);
    }
    while (!running_.empty()) {
        const std::shared_ptr<HTTPTransfer> t = running_.back();
        running_.pop_back();
        runJob("ending a transfer", [&] { end(t, makeURLError(NSURLErrorUnknown)); });
    }
    for (const auto& t : incoming)
        runJob("ending a transfer", [&] { t->completed(nullptr, makeURLError(NSURLErrorUnknown)); });
}

void HTTPTransferLoop::transferUntilStopped() {
    for (;;) {
        if (g_exiting) break;  // the process is ending: leave everything as it is
        std::vector<std::shared_ptr<HTTPTransfer>> incoming;
        bool cancelAll;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            incoming.swap(incoming_);
            cancelAll = cancelAll_;
        }
        for (auto& t : incoming) start(t);
        if (cancelAll)
            while (!running_.empty()) {
                std::shared_ptr<HTTPTransfer> t = running_.front();
                end(t, makeURLError(NSURLErrorCancelled));
            }
        int active = 0;
        curl_multi_perform(multi_, &active);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            HTTPTransfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
            auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& p) { return p.get() == raw; });
            if (it == running_.end()) continue;
            std::shared_ptr<HTTPTransfer> t = *it;
            const CURLcode result = msg->data.result;
            std::optional<Error> error;
            if (t->pastCap_) {
                error = makeURLError(NSURLErrorDataLengthExceedsMaximum);
            } else if (result != CURLE_OK) {
                long osErrno = 0;
                curl_easy_getinfo(t->easy_, CURLINFO_OS_ERRNO, &osErrno);
                error = urlErrorForCurlCode(result, osErrno);
                // libcurl's own account of the failure ("SSL certificate problem: ...") is its reason.
                error->failureReason = t->errorBuffer_[0] ? t->errorBuffer_ : curl_easy_strerror(result);
            }
            end(t, std::move(error));
        }
        // The transfers' own ends: cancellations and deadlines.
        const double now = clock().now();
        double next = INFINITY;
        for (size_t i = 0; i < running_.size();) {
            std::shared_ptr<HTTPTransfer> t = running_[i];
            if (std::optional<Error> reason = t->stopReason(now)) {
                end(t, std::move(reason));
            } else {
                next = std::min(next, t->nextDeadline());
                ++i;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && incoming_.empty() && running_.empty()) {
                done_ = true;
                break;
            }
        }
        // Wait for sockets, libcurl's own timers, a wake-up, or the next deadline. A virtual clock can move at any
        // moment, so then deadlines are checked often.
        long wait = 1000;
        if (!running_.empty()) {
            long curlWait = -1;
            curl_multi_timeout(multi_, &curlWait);
            if (curlWait >= 0) wait = std::min(wait, curlWait);
            if (next != INFINITY) {
                if (clock().isVirtual())
                    wait = std::min(wait, 20L);
                else
                    wait = std::min(wait, std::max(1L, static_cast<long>((next - now) * 1000) + 1));
            }
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    }
}

}  // namespace fm
