#pragma once
// Ingestions: where channel units send their batches. The HTTP ingestion base builds the request URL and hands
// calls to the HTTP client; the Telemetry ingestion posts JSON batches with the app secret and install id; the
// Event Collector ingestion posts Common Schema logs as lines of JSON. The ticket cache holds authentication
// tickets for the latter.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/TLAbstractLog.h"
#include "telemetry/TLHttpClient.h"

namespace fm {

// (batch or call id, HTTP response or none, body or none, error or none).
using TLSendAsyncCompletionHandler = std::function<void(const std::string& callId, URLResponsePtr response,
                                                        std::optional<Value::Bytes> data, std::optional<Error> error)>;

class TLEnable {
public:
    virtual ~TLEnable() = default;
    virtual void setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) = 0;
};

class TLIngestionProtocol : public TLEnable {
public:
    virtual bool isReadyToSend() = 0;
    virtual bool isEnabled() = 0;
    virtual void sendAsync(const std::shared_ptr<TLLogContainer>& container, TLSendAsyncCompletionHandler handler) = 0;
};

class TLHttpIngestion : public Object, public TLIngestionProtocol, public TLHttpClientDelegate {
public:
    using QueryStrings = std::vector<std::pair<std::string, std::string>>;

    ~TLHttpIngestion() override = default;

    bool isReadyToSend() override { return true; }
    // Its own switch, the SDK's network switch, and a base address to send to.
    bool isEnabled() override;
    void setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) override;
    void sendAsync(const std::shared_ptr<TLLogContainer>& container, TLSendAsyncCompletionHandler handler) override;
    void sendAsyncWithETag(const std::shared_ptr<TLLogContainer>& container, const std::optional<std::string>& eTag,
                           TLSendAsyncCompletionHandler handler);
    void sendAsyncWithCallId(const std::shared_ptr<TLLogContainer>& container, const std::optional<std::string>& eTag,
                             const std::string& callId, TLSendAsyncCompletionHandler handler);

    // Hooks of the subclasses.
    virtual TLHttpHeaders getHeadersWithData(const std::shared_ptr<TLLogContainer>& container,
                                             const std::optional<std::string>& eTag);
    virtual std::optional<Value::Bytes> getPayloadWithData(const std::shared_ptr<TLLogContainer>& container);
    virtual std::string obfuscateResponsePayload(const std::string& payload) { return payload; }
    virtual std::string getHttpMethod() const { return "POST"; }

    // base URL + API path, then "?" and the percent-encoded query when there is one; empty when unusable.
    static std::string buildURL(const std::string& baseURL, const std::string& apiPath, const QueryStrings& query);
    std::string baseURL() const;
    void setBaseURL(const std::string& baseURL);
    std::string sendURL() const;
    const TLHttpHeaders& httpHeaders() const { return httpHeaders_; }
    std::shared_ptr<TLHttpClientProtocol> httpClient() const { return httpClient_; }
    long maxNumberOfConnections() const { return maxNumberOfConnections_; }
    const std::vector<double>& callsRetryIntervals() const { return callsRetryIntervals_; }

    void printResponse(const URLResponsePtr& response, const std::optional<Value::Bytes>& body,
                       const std::optional<Error>& error);
    // The value of the first header named "etag" in any case.
    static std::optional<std::string> eTagFromResponse(const URLResponsePtr& response);

protected:
    TLHttpIngestion(std::shared_ptr<TLHttpClientProtocol> httpClient, std::string baseURL, std::string apiPath,
                    TLHttpHeaders headers, QueryStrings queryStrings,
                    std::vector<double> retryIntervals = TLHttpClient::defaultRetryIntervals(),
                    long maxNumberOfConnections = 4);
    // Answers an absent or invalid batch with code 1 (and its batch id) and says so.
    static bool refuseInvalidContainer(const std::shared_ptr<TLLogContainer>& container,
                                       const TLSendAsyncCompletionHandler& handler);
    // Sends through the base, answering with the batch id in place of the call id.
    void sendBatch(const std::shared_ptr<TLLogContainer>& container, TLSendAsyncCompletionHandler handler);
    // Makes the ingestion the client's delegate (after construction, when it is owned by a shared pointer).
    void attachToClient();

    mutable std::recursive_mutex mutex_;

private:
    bool enabled_ = true;
    std::string baseURL_;
    std::string apiPath_;
    QueryStrings queryStrings_;
    std::string sendURL_;
    TLHttpHeaders httpHeaders_;
    std::shared_ptr<TLHttpClientProtocol> httpClient_;
    long maxNumberOfConnections_;
    std::vector<double> callsRetryIntervals_;
};

class TLTelemetryIngestion : public TLHttpIngestion {
public:
    static std::shared_ptr<TLTelemetryIngestion> make(std::shared_ptr<TLHttpClientProtocol> httpClient,
                                                      const std::string& baseUrl, const std::string& installId);

    // Only once an app secret is set.
    bool isReadyToSend() override;
    void sendAsync(const std::shared_ptr<TLLogContainer>& container, TLSendAsyncCompletionHandler handler) override;
    TLHttpHeaders getHeadersWithData(const std::shared_ptr<TLLogContainer>& container,
                                     const std::optional<std::string>& eTag) override;
    std::optional<Value::Bytes> getPayloadWithData(const std::shared_ptr<TLLogContainer>& container) override;
    void willSendHTTPRequestToURL(const std::string& url, const TLHttpHeaders& headers) override;

    std::optional<std::string> appSecret() const;
    void setAppSecret(std::optional<std::string> secret);
    std::string className() const override { return "TLTelemetryIngestion"; }

private:
    using TLHttpIngestion::TLHttpIngestion;
    std::optional<std::string> appSecret_;
};

class TLEventCollectorIngestion : public TLHttpIngestion {
public:
    static std::shared_ptr<TLEventCollectorIngestion> make(std::shared_ptr<TLHttpClientProtocol> httpClient,
                                                           const std::string& baseUrl);

    void sendAsync(const std::shared_ptr<TLLogContainer>& container, TLSendAsyncCompletionHandler handler) override;
    TLHttpHeaders getHeadersWithData(const std::shared_ptr<TLLogContainer>& container,
                                     const std::optional<std::string>& eTag) override;
    std::optional<Value::Bytes> getPayloadWithData(const std::shared_ptr<TLLogContainer>& container) override;
    std::string obfuscateResponsePayload(const std::string& payload) override;
    void willSendHTTPRequestToURL(const std::string& url, const TLHttpHeaders& headers) override;
    static std::string obfuscateTargetTokens(const std::string& value);
    static std::string obfuscateTickets(const std::string& value);
    std::string className() const override { return "TLEventCollectorIngestion"; }

private:
    using TLHttpIngestion::TLHttpIngestion;
};

// Authentication tickets by key; process-wide.
class TLTicketCache {
public:
    static TLTicketCache& sharedInstance();
    std::optional<std::string> ticketFor(const std::string& key) const;
    // None removes the entry.
    void setTicket(const std::optional<std::string>& ticket, const std::string& key);
    void clearCache();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> tickets_;
};

}  // namespace fm
