/*
 * Sends HTTP requests with retries, pausing and network awareness. Each TLHttpCall keeps its
 * prepared headers and body, its retry count and its one retry timer. The client keeps every
 * unfinished call in pendingCalls_ until it completes or is cancelled. sendCallAsync starts a data
 * task, and requestCompleted sorts each answer into success, recoverable failure, network failure
 * or fatal failure. A recoverable failure arms the call's timer, which calls sendCallAsync again.
 * pause stops every timer, and resume resends the idle pending calls. A network watcher drives
 * pause and resume, and disabling with data deletion cancels every pending call. A recursive mutex
 * guards client state because these methods call one another while holding it.
 */
#include "telemetry/TLHttpClient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/crypto/Crypto.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLHttpUtil.h"
#include "telemetry/TLLogger.h"

namespace fm {

// ---- call ----

TLHttpCall::TLHttpCall(std::string url, std::string method, const TLHttpHeaders& headers,
                       const std::optional<Value::Bytes>& data, std::vector<double> retryIntervals,
                       bool compressionEnabled, TLHttpRequestCompletionHandler completionHandler)
    : url_(std::move(url)),
      method_(std::move(method)),
      completionHandler_(std::move(completionHandler)),
      retryIntervals_(std::move(retryIntervals)) {
    headers_ = headers;
    data_ = data;
    // Only bodies of at least kCompressionThreshold bytes are compressed, and only when
    // compression is enabled for the call.
    if (compressionEnabled && data_ && data_->size() >= kCompressionThreshold) {
        // When compression gives nothing the body goes out as it is, without the encoding header.
        if (auto compressed = TLCompression::compressData(*data_)) {
            data_ = std::move(compressed);
            headers_["Content-Encoding"] = "gzip";
        }
    }
    // A caller's Content-Type is kept; the JSON default is added only when there is a body.
    if (data_ && headers_.find("Content-Type") == headers_.end()) headers_["Content-Type"] = "application/json";
}

int TLHttpCall::retryCount() const {
    std::lock_guard<std::mutex> lock(retryMutex_);
    return retryCount_;
}

bool TLHttpCall::hasReachedMaxRetries() const {
    std::lock_guard<std::mutex> lock(retryMutex_);
    // With three intervals the fourth failure (count 3) is the last one retried no more.
    return static_cast<size_t>(retryCount_) >= retryIntervals_.size();
}

void TLHttpCall::resetRetry() {
    std::shared_ptr<DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> lock(retryMutex_);
        // The timer is taken out under the lock but cancelled after the lock is released.
        timer = std::move(timerSource_);
        retryCount_ = 0;
    }
    if (timer) timer->cancel();
}

uint32_t TLHttpCall::delayForRetryCount(int retryCount) const {
    // A count outside the interval list yields a delay of zero.
    if (retryCount < 0 || static_cast<size_t>(retryCount) >= retryIntervals_.size()) return 0;
    // Half the interval in milliseconds: an interval of 10 s gives 5000.
    const double half = retryIntervals_[static_cast<size_t>(retryCount)] * 1000000000.0 * 0.5 / 1000000.0;
    const uint32_t h = half > 0 && half < 2147483647.0 ? static_cast<uint32_t>(half) : 0;
    // The delay is half the interval plus crypto::randomUniform(half), so an interval of 10 s
    // gives at least 5000 ms. A half that is non-positive or too large for the cast becomes 0.
    return h + crypto::randomUniform(h);
}

void TLHttpCall::startRetryTimerWithStatusCode(int64_t statusCode, std::optional<uint32_t> retryAfter,
                                               std::function<void()> event) {
    std::shared_ptr<DispatchTimer> previous;
    {
        std::lock_guard<std::mutex> lock(retryMutex_);
        // A server-given delay overrides the computed backoff.
        const uint32_t delay = retryAfter ? *retryAfter : delayForRetryCount(retryCount_);
        previous = std::move(timerSource_);
        // Armed before the line is written, so whoever reads the line knows the retry is already counting.
        timerSource_ = DispatchTimer::start(globalQueue(QueuePriority::Default), delay / 1000.0, 0, std::move(event),
                                            1.0);
        TLLogWarning(kTLLogTag, "Call attempt #%d failed with status code: %tu, it will be retried in %d ms.",
                     retryCount_, static_cast<size_t>(statusCode), static_cast<int>(delay));
        // Incremented after the delay is chosen, so the first retry uses retryIntervals_[0].
        ++retryCount_;
    }
    if (previous) previous->cancel();
}

// ---- client ----

std::shared_ptr<TLHttpClient> TLHttpClient::make() {
    return make(std::nullopt, TL_Reachability::reachabilityForInternetConnection());
}

std::shared_ptr<TLHttpClient> TLHttpClient::make(std::optional<long> maxHttpConnectionsPerHost,
                                                 std::shared_ptr<TL_Reachability> reachability,
                                                 TLHttpSessionConfiguration sessionConfiguration) {
    std::shared_ptr<TLHttpClient> client(new TLHttpClient());
    // An explicit connection limit overrides the one in the passed session configuration.
    if (maxHttpConnectionsPerHost) sessionConfiguration.maxConnectionsPerHost = *maxHttpConnectionsPerHost;
    client->sessionConfiguration_ = sessionConfiguration;
    client->session_ = TLHttpSession::make(sessionConfiguration);
    client->reachability_ = std::move(reachability);
    // The observer holds the client weakly, so the notification center keeps no client alive and a
    // notice after destruction does nothing.
    std::weak_ptr<TLHttpClient> weak = client;
    // Only its own watcher's notices: another client's network watcher says nothing about this one.
    client->observer_ = NotificationCenter::defaultCenter().addObserver(kTLReachabilityChangedNotification,
                                                                        client->reachability_.get(),
                                                                        [weak](const Notification&) {
                                                                            if (auto self = weak.lock())
                                                                                self->networkStateChanged();
                                                                        });
    if (client->reachability_) client->reachability_->startNotifier();
    return client;
}

TLHttpClient::~TLHttpClient() {
    if (reachability_) reachability_->stopNotifier();
    NotificationCenter::defaultCenter().removeObserver(observer_);
    // Tasks already running may finish; the session accepts no new ones.
    if (session_) session_->finishTasksAndInvalidate();
}

void TLHttpClient::sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                             const std::optional<Value::Bytes>& data, TLHttpRequestCompletionHandler handler) {
    // Defaults: the standard retry intervals, with compression on.
    sendAsync(url, method, headers, data, defaultRetryIntervals(), true, std::move(handler));
}

void TLHttpClient::sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                             const std::optional<Value::Bytes>& data, const std::vector<double>& retryIntervals,
                             bool compressionEnabled, TLHttpRequestCompletionHandler handler) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (!enabled_) {
        // A disabled client answers at once with the disabled error and keeps nothing pending.
        if (handler) handler(std::nullopt, nullptr, makeTLError(kTLDisabledErrorCode));
        return;
    }
    auto call = std::make_shared<TLHttpCall>(url, method, headers, data, retryIntervals, compressionEnabled,
                                             std::move(handler));
    sendCallAsync(call);
}

void TLHttpClient::sendCallAsync(const std::shared_ptr<TLHttpCall>& call) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A call resent by its timer or by resume is already pending; the search keeps it from being
    // listed twice.
    if (std::find(pendingCalls_.begin(), pendingCalls_.end(), call) == pendingCalls_.end())
        pendingCalls_.push_back(call);
    // A paused client, or one whose session was deleted, leaves the call pending until resume.
    if (paused_ || !session_) return;
    if (auto d = delegate_.lock()) d->willSendHTTPRequestToURL(call->url(), call->headers());
    TLHttpRequest request;
    request.url = call->url();
    request.method = call->method();
    request.headers = call->headers();
    request.body = call->data();
    // Zero leaves the timeout to the session.
    request.timeoutInterval = 0;  // the session's finite default
    call->setInProgress(true);
    std::weak_ptr<TLHttpClient> weak = weakSelf();
    session_->dataTask(std::move(request), [weak, call](std::optional<Value::Bytes> body, URLResponsePtr response,
                                                        std::optional<Error> error) {
        if (auto self = weak.lock())
            self->requestCompleted(call, std::move(body), std::move(response), std::move(error));
    });
}

void TLHttpClient::requestCompleted(const std::shared_ptr<TLHttpCall>& call, std::optional<Value::Bytes> data,
                                    URLResponsePtr response, std::optional<Error> error) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    call->setInProgress(false);
    auto it = std::find(pendingCalls_.begin(), pendingCalls_.end(), call);
    // A call no longer pending was cancelled by deletion, and its handler has already run with the
    // canceled error.
    if (it == pendingCalls_.end()) {
        TLLogDebug(kTLLogTag, "HTTP call was canceled; do not process further.");
        return;
    }
    if (error) {
        if (TLHttpUtil::isNoInternetConnectionError(*error) || TLHttpUtil::isSSLConnectionError(*error)) {
            // The call stays pending with its retry count reset, and is not resent by this method.
            call->resetRetry();
            TLLogInfo(kTLLogTag, "HTTP call failed with error: %@",
                      TLHttpUtil::isNoInternetConnectionError(*error) ? "Internet connection is down."
                                                                      : "Could not establish secure connection.");
            return;  // pending and idle until the next resume
        }
        TLLogError(kTLLogTag, "HTTP request error with code: %td, domain: %@, description: %@",
                   static_cast<ptrdiff_t>(error->code), error->domain, error->description);
        pendingCalls_.erase(it);
        // The lock is released before the handler runs, so the handler can call back into the
        // client.
        lock.unlock();
        if (call->completionHandler()) call->completionHandler()(std::move(data), nullptr, std::move(error));
        return;
    }
    const int64_t status = response ? response->statusCode : 0;
    if (TLHttpUtil::isRecoverableError(status)) {
        if (call->hasReachedMaxRetries()) {
            // When the retries run out the whole client pauses, and the call is dropped with the
            // server's last response.
            pause();
            pendingCalls_.erase(std::find(pendingCalls_.begin(), pendingCalls_.end(), call));
            lock.unlock();
            if (call->completionHandler()) call->completionHandler()(std::move(data), response, std::nullopt);
            return;
        }
        std::optional<uint32_t> retryAfter;
        if (response) {
            if (auto header = response->valueForHTTPHeaderField("x-retry-after-ms")) {
                char* end = nullptr;
                const double parsed = std::strtod(header->c_str(), &end);
                // The header must be a whole, finite, non-negative number of milliseconds: "1500"
                // waits 1500 ms, while "1500ms" or "-1" fall back to the computed backoff. Values
                // above the uint32 range are capped.
                if (end != header->c_str() && *end == '\0' && std::isfinite(parsed) && parsed >= 0) {
                    retryAfter = static_cast<uint32_t>(std::min(parsed, 4294967295.0));
                }
            }
        }
        // The timer is the call's own: it holds the call weakly (the pending set keeps it alive).
        std::weak_ptr<TLHttpClient> weak = weakSelf();
        std::weak_ptr<TLHttpCall> weakCall = call;
        // The retry fires only while both the client and the call are still alive.
        call->startRetryTimerWithStatusCode(status, retryAfter, [weak, weakCall] {
            auto self = weak.lock();
            auto pending = weakCall.lock();
            if (self && pending) self->sendCallAsync(pending);
        });
        return;
    }
    if (TLHttpUtil::isSuccessStatusCode(status)) {
        pendingCalls_.erase(it);
        lock.unlock();
        if (call->completionHandler()) call->completionHandler()(std::move(data), response, std::nullopt);
        return;
    }
    // A status that is neither success nor recoverable ends the call. The client then disables
    // itself with deletion, which cancels every other pending call.
    pendingCalls_.erase(it);
    if (call->completionHandler()) call->completionHandler()(std::move(data), response, std::nullopt);
    setEnabledAndDeleteDataOnDisabled(false, true);
}

void TLHttpClient::pause() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (paused_) return;
    TLLogInfo(kTLLogTag, "Pause HTTP client.");
    paused_ = true;
    // Stops every pending retry timer and resets its count; calls stay pending.
    for (const auto& call : pendingCalls_) call->resetRetry();
}

void TLHttpClient::resume() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A disabled client stays paused.
    if (!paused_ || !enabled_) return;
    TLLogInfo(kTLLogTag, "Resume HTTP client.");
    paused_ = false;
    // Iterates a copy, because sendCallAsync touches the pending list.
    auto calls = pendingCalls_;
    for (const auto& call : calls)
        if (!call->isInProgress()) sendCallAsync(call);
}

void TLHttpClient::setEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only flips the flag, without pausing, cancelling or rebuilding the session.
    enabled_ = enabled;
}

void TLHttpClient::setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (enabled_ == enabled) return;
    if (enabled) {
        enabled_ = true;
        // A new session replaces one that deletion may have invalidated. enabled_ is set before
        // resume, which refuses to run on a disabled client.
        session_ = TLHttpSession::make(sessionConfiguration_);
        if (reachability_) reachability_->startNotifier();
        resume();
        return;
    }
    enabled_ = false;
    if (reachability_) reachability_->stopNotifier();
    pause();
    // Without deletion the calls stay pending and go out again when the client is next enabled.
    if (deleteData) {
        if (session_) session_->invalidateAndCancel();
        session_.reset();
        // The list is taken over first, so a handler that sends new calls does not meet the old
        // ones.
        auto calls = std::move(pendingCalls_);
        pendingCalls_.clear();
        for (const auto& call : calls) {
            call->resetRetry();
            if (call->completionHandler())
                call->completionHandler()(std::nullopt, nullptr, makeTLError(kTLCanceledErrorCode));
        }
    }
}

std::shared_ptr<TLHttpClientDelegate> TLHttpClient::delegate() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return delegate_.lock();
}

void TLHttpClient::setDelegate(std::weak_ptr<TLHttpClientDelegate> delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

bool TLHttpClient::isPaused() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return paused_;
}

bool TLHttpClient::isEnabled() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return enabled_;
}

size_t TLHttpClient::pendingCallCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pendingCalls_.size();
}

void TLHttpClient::networkStateChanged() {
    if (!reachability_) return;
    // Any status other than NotReachable counts as connected and resumes the client.
    if (reachability_->currentReachabilityStatus() == TL_Reachability::NotReachable) {
        TLLogInfo(kTLLogTag, "Internet connection is down.");
        pause();
    } else {
        TLLogInfo(kTLLogTag, "Internet connection is up.");
        resume();
    }
}

}  // namespace fm
