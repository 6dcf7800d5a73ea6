#include "telemetry/TLHttpSession.h"

#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/net/HTTPTransferPolicy.h"

namespace fm {

namespace {
struct Transfer {
    TLHttpRequest request;
    TLHttpSession::Completion completion;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Value::Bytes received;
    size_t headerBytes = 0;
    bool tooLarge = false;  // the answer passed the configuration's limit: the transfer stops
    std::shared_ptr<URLResponse> response;
    bool cancelled = false;
    size_t maxResponseBytes = 0;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// The headers of an answer, all lines together, at most (below libcurl's own limit, which fails as a lost
// connection and would be retried).
constexpr size_t kMaxHeaderBytes = 64 * 1024;

bool safeHeaderText(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->headerBytes += size * count;
    if (t->headerBytes > kMaxHeaderBytes) {
        t->tooLarge = true;
        return 0;  // stops the transfer
    }
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        t->response = std::make_shared<URLResponse>();  // a new status line: redirects and 1xx start over
        size_t sp = line.find(' ');
        if (sp != std::string::npos) t->response->statusCode = std::atoll(line.c_str() + sp + 1);
    } else if (t->response) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            std::string value = line.substr(colon + 1);
            size_t first = value.find_first_not_of(" \t");
            value = first == std::string::npos ? "" : value.substr(first);
            t->response->headers.add(line.substr(0, colon), value);
        }
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (size * count > t->maxResponseBytes - std::min(t->maxResponseBytes, t->received.size())) {
        t->tooLarge = true;
        return 0;  // stops the transfer
    }
    t->received.insert(t->received.end(), data, data + size * count);
    return size * count;
}
}  // namespace

struct TLHttpSession::Core : std::enable_shared_from_this<Core> {
    TLHttpSessionConfiguration configuration;
    DispatchQueuePtr queue = makeSerialQueue("com.tarnwick.telemetry.HttpSession");
    std::mutex mutex;
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::unique_ptr<Transfer>> running;  // touched by the worker only
    bool invalidated = false;
    bool cancelAll = false;
    bool working = false;  // the worker has been started

    ~Core() {
        if (multi) curl_multi_cleanup(multi);
    }

    void deliver(Transfer& t, std::optional<Error> error) {
        auto completion = std::move(t.completion);
        if (!completion) return;
        std::optional<Value::Bytes> body;
        URLResponsePtr response = t.response;
        if (!error) body = std::move(t.received);
        queue->async([completion = std::move(completion), body = std::move(body), response, error]() mutable {
            completion(std::move(body), response, std::move(error));
        });
    }

    CURL* makeEasy(Transfer& t) {
        CURL* e = curl_easy_init();
        if (!e) return nullptr;
        const TLHttpRequest& r = t.request;
        double timeout = r.timeoutInterval > 0 ? r.timeoutInterval : configuration.timeoutIntervalForRequest;
        if (!(timeout > 0)) timeout = 60;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        // The ingestion service sees the requests it always has: no user agent, dot segments resolved.
        HTTPTransferPolicy policy;
        policy.trustedCAFile = configuration.caCertificatesFile;
        policy.stallSeconds = static_cast<long>(timeout + 0.999);
        applyHTTPTransferPolicy(e, policy);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        bool hasContentType = false;
        for (const auto& [name, value] : r.headers) {
            if (name.empty() || !safeHeaderText(name) || !safeHeaderText(value)) continue;
            if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headerList = curl_slist_append(t.headerList, line.c_str());
        }
        // No headers of curl's own choosing: no form content type, no "Expect: 100-continue".
        if (!hasContentType) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
        t.headerList = curl_slist_append(t.headerList, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        if (r.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            const Value::Bytes* body = r.body ? &*r.body : nullptr;
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                             body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : "");
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        return e;
    }

    void finish(Transfer& t, std::optional<Error> error) {
        curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
        deliver(t, std::move(error));
    }

    void run() {
        for (;;) {
            bool stop = false, cancel = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& t : incoming) {
                    t->easy = makeEasy(*t);
                    if (!t->easy) {
                        deliver(*t, makeURLError(NSURLErrorUnknown));
                        continue;
                    }
                    curl_multi_add_handle(multi, t->easy);
                    running.push_back(std::move(t));
                }
                incoming.clear();
                cancel = cancelAll;
                stop = invalidated && (running.empty() || cancelAll);
            }
            if (cancel) {
                for (auto& t : running) finish(*t, makeURLError(NSURLErrorCancelled));
                running.clear();
            }
            if (stop) return;
            int active = 0;
            curl_multi_perform(multi, &active);
            while (CURLMsg* msg = curl_multi_info_read(multi, &active)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* done = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&done));
                CURLcode code = msg->data.result;
                long osErrno = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_OS_ERRNO, &osErrno);
                std::optional<Error> error;
                if (done->tooLarge) error = makeURLError(NSURLErrorDataLengthExceedsMaximum);
                else if (code != CURLE_OK) error = urlErrorForCurlCode(code, osErrno);
                finish(*done, std::move(error));
                for (auto it = running.begin(); it != running.end(); ++it) {
                    if (it->get() == done) {
                        running.erase(it);
                        break;
                    }
                }
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

std::shared_ptr<TLHttpSession> TLHttpSession::make(TLHttpSessionConfiguration configuration) {
    initialiseCurlOnce();
    auto core = std::make_shared<Core>();
    core->configuration = std::move(configuration);
    core->multi = curl_multi_init();
    if (core->configuration.maxConnectionsPerHost > 0) {
        curl_multi_setopt(core->multi, CURLMOPT_MAX_HOST_CONNECTIONS, core->configuration.maxConnectionsPerHost);
    }
    return std::shared_ptr<TLHttpSession>(new TLHttpSession(core));
}

TLHttpSession::~TLHttpSession() { finishTasksAndInvalidate(); }

void TLHttpSession::dataTask(TLHttpRequest request, Completion completion) {
    auto t = std::make_unique<Transfer>();
    t->maxResponseBytes = core_->configuration.maxResponseBytes;
    t->request = std::move(request);
    t->completion = std::move(completion);
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->invalidated) {
            if (!core_->working) {
                // The worker starts with the first request (a client that never sends starts no thread); it keeps
                // the core alive until the session is invalidated and its last transfer finished.
                try {
                    std::thread([keep = core_] { keep->run(); }).detach();
                    core_->working = true;
                } catch (const std::system_error&) {
                    core_->deliver(*t, makeURLError(NSURLErrorUnknown));
                    return;
                }
            }
            core_->incoming.push_back(std::move(t));
            curl_multi_wakeup(core_->multi);
            return;
        }
    }
    core_->deliver(*t, makeURLError(NSURLErrorCancelled));
}

void TLHttpSession::finishTasksAndInvalidate() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->invalidated = true;
    curl_multi_wakeup(core_->multi);
}

void TLHttpSession::invalidateAndCancel() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->invalidated = true;
    core_->cancelAll = true;
    curl_multi_wakeup(core_->multi);
}

const TLHttpSessionConfiguration& TLHttpSession::configuration() const { return core_->configuration; }

}  // namespace fm
