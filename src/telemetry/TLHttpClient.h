#pragma once
// The telemetry HTTP client: calls with retries on growing, randomised delays, gzip of large bodies, pause
// and resume with the network, and switching off (cancelling every pending call) on a status that retrying
// cannot fix.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "telemetry/TLHttpSession.h"
#include "telemetry/TLReachability.h"

namespace fm {

// (body, HTTP response or none, error or none), once per call.
using TLHttpRequestCompletionHandler =
    std::function<void(std::optional<Value::Bytes> body, URLResponsePtr response, std::optional<Error> error)>;

class TLHttpClientDelegate {
public:
    virtual ~TLHttpClientDelegate() = default;
    // Just before each attempt goes out, with the call's final headers.
    virtual void willSendHTTPRequestToURL(const std::string& url, const TLHttpHeaders& headers) {}
};

class TLHttpClientProtocol {
public:
    virtual ~TLHttpClientProtocol() = default;
    // Retry intervals 10, 300 and 1,200 seconds, compression on.
    virtual void sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                           const std::optional<Value::Bytes>& data, TLHttpRequestCompletionHandler handler) = 0;
    virtual void sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                           const std::optional<Value::Bytes>& data, const std::vector<double>& retryIntervals,
                           bool compressionEnabled, TLHttpRequestCompletionHandler handler) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) = 0;
    virtual std::shared_ptr<TLHttpClientDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<TLHttpClientDelegate> delegate) = 0;
};

// One request and its retry state.
class TLHttpCall : public Object {
public:
    static constexpr size_t kCompressionThreshold = 1400;

    TLHttpCall(std::string url, std::string method, const TLHttpHeaders& headers,
               const std::optional<Value::Bytes>& data, std::vector<double> retryIntervals, bool compressionEnabled,
               TLHttpRequestCompletionHandler completionHandler);

    bool isInProgress() const { return inProgress_; }
    void setInProgress(bool value) { inProgress_ = value; }
    int retryCount() const;
    const std::optional<Value::Bytes>& data() const { return data_; }
    const TLHttpHeaders& headers() const { return headers_; }
    const std::string& url() const { return url_; }
    const std::string& method() const { return method_; }
    const TLHttpRequestCompletionHandler& completionHandler() const { return completionHandler_; }
    const std::vector<double>& retryIntervals() const { return retryIntervals_; }

    bool hasReachedMaxRetries() const;
    void resetRetry();
    // Schedules `event` after the server's delay (milliseconds) when given, else the randomised delay of the
    // current retry, on the default global queue.
    void startRetryTimerWithStatusCode(int64_t statusCode, std::optional<uint32_t> retryAfter,
                                       std::function<void()> event);
    // Half the interval in milliseconds plus a uniformly random part below that half.
    uint32_t delayForRetryCount(int retryCount) const;

private:
    bool inProgress_ = false;  // guarded by the client's lock
    mutable std::mutex retryMutex_;
    int retryCount_ = 0;
    std::optional<Value::Bytes> data_;
    TLHttpHeaders headers_;
    std::string url_;
    std::string method_;
    TLHttpRequestCompletionHandler completionHandler_;
    std::shared_ptr<DispatchTimer> timerSource_;
    std::vector<double> retryIntervals_;
};

class TLHttpClient : public Object, public TLHttpClientProtocol {
public:
    static std::vector<double> defaultRetryIntervals() { return {10, 300, 1200}; }

    // No connection limit, the system's network watcher.
    static std::shared_ptr<TLHttpClient> make();
    static std::shared_ptr<TLHttpClient> make(std::optional<long> maxHttpConnectionsPerHost,
                                              std::shared_ptr<TL_Reachability> reachability,
                                              TLHttpSessionConfiguration sessionConfiguration = {});
    ~TLHttpClient() override;

    void sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                   const std::optional<Value::Bytes>& data, TLHttpRequestCompletionHandler handler) override;
    void sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                   const std::optional<Value::Bytes>& data, const std::vector<double>& retryIntervals,
                   bool compressionEnabled, TLHttpRequestCompletionHandler handler) override;
    void pause() override;
    void resume() override;
    // The plain switch, without side effects.
    void setEnabled(bool enabled) override;
    void setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) override;
    std::shared_ptr<TLHttpClientDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<TLHttpClientDelegate> delegate) override;

    bool isPaused() const;
    bool isEnabled() const;
    size_t pendingCallCount() const;
    std::shared_ptr<TL_Reachability> reachability() const { return reachability_; }
    // The notification handler: pauses when the watcher reports no network, resumes otherwise.
    void networkStateChanged();
    std::string className() const override { return "TLHttpClient"; }

private:
    TLHttpClient() = default;
    void sendCallAsync(const std::shared_ptr<TLHttpCall>& call);
    void requestCompleted(const std::shared_ptr<TLHttpCall>& call, std::optional<Value::Bytes> data,
                          URLResponsePtr response, std::optional<Error> error);
    std::weak_ptr<TLHttpClient> weakSelf() { return std::static_pointer_cast<TLHttpClient>(shared_from_this()); }

    mutable std::recursive_mutex mutex_;
    bool paused_ = false;
    bool enabled_ = true;
    std::weak_ptr<TLHttpClientDelegate> delegate_;
    std::shared_ptr<TLHttpSession> session_;
    std::shared_ptr<TL_Reachability> reachability_;
    std::vector<std::shared_ptr<TLHttpCall>> pendingCalls_;  // a set: each call once, in order of arrival
    TLHttpSessionConfiguration sessionConfiguration_;
    NotificationCenter::Token observer_ = 0;
};

}  // namespace fm
