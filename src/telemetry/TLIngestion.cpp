/*
 * Builds and sends batches of telemetry logs over an HTTP client: a base class holds the shared
 * address, headers and switch, and two subclasses fill in headers and body for their services. A
 * send checks the switch, asks the subclass for headers and payload, then passes them to the
 * client with the configured retry intervals and compression on; the reply is logged and handed to
 * the caller, tagged with the batch id. The send URL is built from base URL, path and query, and
 * is empty when it cannot be parsed, which keeps the ingestion disabled. Ingestions register as
 * the client's delegate to log masked headers, and a process-wide ticket cache supplies per-key
 * tickets for the collector's headers.
 */
#include "telemetry/TLIngestion.h"

#include <regex>
#include <set>

#include "platform/foundation/Json.h"
#include "platform/foundation/UUID.h"
#include "platform/net/URL.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLHttpUtil.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {

// An absolute URL with a host, written only with the characters a URL may hold as they stand.
std::optional<URL> parseURL(const std::string& text) {
    // Returns none when parsing fails or when the URL has no host, so text such as "/logs" alone
    // is rejected.
    auto url = URL::parse(text, true);
    if (!url || url->host().empty()) return std::nullopt;
    return url;
}

std::string bodyText(const Value::Bytes& body) { return std::string(body.begin(), body.end()); }

std::string joinedHeaders(const TLHttpHeaders& headers,
                          const std::function<std::string(const std::string&, const std::string&)>& mask) {
    std::string out;
    for (const auto& [name, value] : headers) {
        if (!out.empty()) out += ", ";
        // Each header is written as "name = value", with the value passed through the caller's
        // mask, so the caller decides which values are hidden.
        out += format("%@ = %@", name, mask(name, value));
    }
    return out;
}

}  // namespace

// ---- base ----

TLHttpIngestion::TLHttpIngestion(std::shared_ptr<TLHttpClientProtocol> httpClient, std::string baseURL,
                                 std::string apiPath, TLHttpHeaders headers, QueryStrings queryStrings,
                                 std::vector<double> retryIntervals, long maxNumberOfConnections)
    : baseURL_(std::move(baseURL)),
      apiPath_(std::move(apiPath)),
      queryStrings_(std::move(queryStrings)),
      httpHeaders_(std::move(headers)),
      httpClient_(std::move(httpClient)),
      maxNumberOfConnections_(maxNumberOfConnections),
      callsRetryIntervals_(std::move(retryIntervals)) {
    // An unparsable combination leaves sendURL_ empty, and isEnabled then reports false for every
    // send.
    sendURL_ = buildURL(baseURL_, apiPath_, queryStrings_);
}

void TLHttpIngestion::attachToClient() {
    if (httpClient_) {
        // Uses shared_from_this, so it may only run once a shared_ptr owns the object; both make
        // functions call it right after construction.
        httpClient_->setDelegate(std::dynamic_pointer_cast<TLHttpClientDelegate>(shared_from_this()));
    }
}

std::string TLHttpIngestion::buildURL(const std::string& baseURL, const std::string& apiPath,
                                      const QueryStrings& query) {
    std::string text = baseURL + apiPath;
    std::string q;
    for (const auto& [key, value] : query) q += format("%@%@=%@", q.empty() ? "" : "&", key, value);
    if (!q.empty()) text += "?" + percentEncode(q, URLCharacters::QueryAllowed);
    if (!parseURL(text)) return {};
    return text;
}

bool TLHttpIngestion::isEnabled() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // All three must hold: the local switch, the program-wide permission for network requests and
    // a usable send URL.
    return enabled_ && TLTelemetry::isNetworkRequestsAllowed() && !sendURL_.empty();
}

void TLHttpIngestion::setEnabledAndDeleteDataOnDisabled(bool enabled, bool /*deleteData*/) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The delete flag is not used here; only the switch changes.
    enabled_ = enabled;
}

std::string TLHttpIngestion::baseURL() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return baseURL_;
}

std::string TLHttpIngestion::sendURL() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sendURL_;
}

void TLHttpIngestion::setBaseURL(const std::string& baseURL) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    baseURL_ = baseURL;
    // The new base is checked together with the existing path; on failure sendURL_ keeps its
    // previous value.
    auto parsed = parseURL(baseURL + apiPath_);
    if (!parsed) {
        TLLogInfo(kTLLogTag, "Failed to update HTTP URL %@ with %@", sendURL_, baseURL);
        return;
    }
    // Scheme, user, password, host, port and path from the new address; the query stays.
    std::optional<std::string> query;
    // The query comes from the current send URL or, when that is empty or unparsable, is rebuilt
    // from the stored query strings on a placeholder host just to extract it.
    if (auto current = parseURL(sendURL_)) {
        query = current->query();
    } else if (auto built = parseURL(buildURL("http://localhost", "", queryStrings_))) {
        query = built->query();
    }
    // An empty query is dropped so the URL does not end in a bare "?".
    if (query && query->empty()) query.reset();
    sendURL_ = parsed->withQuery(query).string();
}

TLHttpHeaders TLHttpIngestion::getHeadersWithData(const std::shared_ptr<TLLogContainer>&,
                                                  const std::optional<std::string>&) {
    // Defaults for subclasses: no headers and no body.
    return {};
}

std::optional<Value::Bytes> TLHttpIngestion::getPayloadWithData(const std::shared_ptr<TLLogContainer>&) {
    return std::nullopt;
}

void TLHttpIngestion::sendAsync(const std::shared_ptr<TLLogContainer>& container,
                                TLSendAsyncCompletionHandler handler) {
    sendAsyncWithETag(container, std::nullopt, std::move(handler));
}

void TLHttpIngestion::sendAsyncWithETag(const std::shared_ptr<TLLogContainer>& container,
                                        const std::optional<std::string>& eTag, TLSendAsyncCompletionHandler handler) {
    // Every plain send gets a fresh random call id, which the handler receives back.
    sendAsyncWithCallId(container, eTag, UUID::random().string(), std::move(handler));
}

void TLHttpIngestion::sendAsyncWithCallId(const std::shared_ptr<TLLogContainer>& container,
                                          const std::optional<std::string>& eTag, const std::string& callId,
                                          TLSendAsyncCompletionHandler handler) {
    // The mutex is recursive because isEnabled below locks it again on the same thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isEnabled()) {
        TLLogWarning(kTLLogTag, "%@ is disabled.", className());
        if (handler) handler(callId, nullptr, std::nullopt, makeTLError(kTLDisabledErrorCode));
        return;
    }
    TLHttpHeaders headers = getHeadersWithData(container, eTag);
    std::optional<Value::Bytes> payload = getPayloadWithData(container);
    // A client from the dependency configuration, when set, takes precedence over the one given at
    // construction.
    auto client = TLDependencyConfiguration::httpClient();
    if (!client) client = httpClient_;
    // Only a weak reference goes into the callback, so a pending call does not keep the ingestion
    // alive; if it is gone the response is not logged, but the handler still runs.
    std::weak_ptr<TLHttpIngestion> weak = std::static_pointer_cast<TLHttpIngestion>(shared_from_this());
    // Compression is always requested here; whether a given body is gzipped is left to the client.
    client->sendAsync(sendURL_, getHttpMethod(), headers, payload, callsRetryIntervals_, true,
                      [weak, callId, handler = std::move(handler)](
                          std::optional<Value::Bytes> body, URLResponsePtr response, std::optional<Error> error) {
                          if (auto self = weak.lock()) self->printResponse(response, body, error);
                          if (handler) handler(callId, response, std::move(body), std::move(error));
                      });
}

void TLHttpIngestion::printResponse(const URLResponsePtr& response, const std::optional<Value::Bytes>& body,
                                    const std::optional<Error>& error) {
    if (error) {
        // Errors are logged at debug level without any body, and the function stops there.
        TLLogDebug(kTLLogTag, "HTTP request error with code: %td, domain: %@, description: %@",
                   static_cast<ptrdiff_t>(error->code), error->domain, error->description);
        return;
    }
    // Everything below builds text only for verbose logging, so it is skipped at any higher level.
    if (TLLogger::currentLogLevel() > TLLogLevelVerbose) return;
    std::string payload;
    if (body && !body->empty()) {
        std::string type = response ? response->valueForHTTPHeaderField("Content-Type").value_or("") : "";
        // JSON is pretty-printed before masking and a failed pretty-print logs as an empty
        // payload; other text and "application/" types are masked as raw bytes, and anything else
        // shows as "<binary>".
        if (type.starts_with("application/json")) {
            payload = obfuscateResponsePayload(TLUtility::prettyPrintJson(*body).value_or(""));
        } else if (type.empty() || type.starts_with("text/") || type.starts_with("application/")) {
            payload = obfuscateResponsePayload(bodyText(*body));
        } else {
            payload = "<binary>";
        }
    }
    // With no response the status is shown as 0.
    TLLogVerbose(kTLLogTag, "HTTP response received with status code: %tu, payload:\n%@",
                 static_cast<size_t>(response ? response->statusCode : 0), payload);
}

bool TLHttpIngestion::refuseInvalidContainer(const std::shared_ptr<TLLogContainer>& container,
                                             const TLSendAsyncCompletionHandler& handler) {
    // A null or invalid container is refused: the handler gets the batch id (empty when null) and
    // the invalid-container error, and true tells the caller to stop.
    if (container && container->isValid()) return false;
    Error error = makeTLError(kTLLogInvalidContainerErrorCode);
    TLLogError(kTLLogTag, "%@", error.description);
    if (handler) handler(container ? container->batchId : std::string(), nullptr, std::nullopt, error);
    return true;
}

void TLHttpIngestion::sendBatch(const std::shared_ptr<TLLogContainer>& container,
                                TLSendAsyncCompletionHandler handler) {
    // The container must not be null; both subclasses check it with refuseInvalidContainer before
    // calling this.
    const std::string batchId = container->batchId;
    // The qualified call skips the subclass's own sendAsync, which itself calls sendBatch; the
    // handler then gets the batch id in place of the random call id.
    TLHttpIngestion::sendAsync(container,
                               [batchId, handler = std::move(handler)](const std::string&, URLResponsePtr response,
                                                                       std::optional<Value::Bytes> data,
                                                                       std::optional<Error> error) {
                                   if (handler) handler(batchId, response, std::move(data), std::move(error));
                               });
}

std::optional<std::string> TLHttpIngestion::eTagFromResponse(const URLResponsePtr& response) {
    if (!response) return std::nullopt;
    // None when there was no response or it carries no ETag header.
    return response->valueForHTTPHeaderField("etag");
}

// ---- Telemetry ingestion ----

std::shared_ptr<TLTelemetryIngestion> TLTelemetryIngestion::make(std::shared_ptr<TLHttpClientProtocol> httpClient,
                                                                 const std::string& baseUrl,
                                                                 const std::string& installId) {
    // The body type is JSON and every call carries the install id; App-Secret is added per call
    // once a secret is set.
    TLHttpHeaders headers{{"Content-Type", "application/json"}, {"Install-ID", installId}};
    std::shared_ptr<TLTelemetryIngestion> ingestion(new TLTelemetryIngestion(
        std::move(httpClient), baseUrl, "/logs", std::move(headers), QueryStrings{{"api-version", "1.0.0"}}));
    // Runs after the shared_ptr exists, since registering as delegate needs shared_from_this.
    ingestion->attachToClient();
    return ingestion;
}

std::optional<std::string> TLTelemetryIngestion::appSecret() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return appSecret_;
}

void TLTelemetryIngestion::setAppSecret(std::optional<std::string> secret) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    appSecret_ = std::move(secret);
}

// Ready as soon as any secret has been set; its content is not checked.
bool TLTelemetryIngestion::isReadyToSend() { return appSecret().has_value(); }

void TLTelemetryIngestion::sendAsync(const std::shared_ptr<TLLogContainer>& container,
                                     TLSendAsyncCompletionHandler handler) {
    if (refuseInvalidContainer(container, handler)) return;
    if (!appSecret()) {
        // Answered rather than left waiting, so the caller's batch does not stay in flight for good.
        TLLogError(kTLLogTag, "Telemetry ingestion is used without app secret.");
        if (handler) handler(container->batchId, nullptr, std::nullopt, makeTLError(kTLDisabledErrorCode));
        return;
    }
    sendBatch(container, std::move(handler));
}

TLHttpHeaders TLTelemetryIngestion::getHeadersWithData(const std::shared_ptr<TLLogContainer>&,
                                                       const std::optional<std::string>&) {
    TLHttpHeaders headers = httpHeaders();
    // The secret is read afresh on each call, so setting or clearing it affects the next send.
    if (auto secret = appSecret()) headers["App-Secret"] = *secret;
    return headers;
}

std::optional<Value::Bytes> TLTelemetryIngestion::getPayloadWithData(const std::shared_ptr<TLLogContainer>& container) {
    if (!container) return std::nullopt;
    auto json = container->serializeLog();
    // A container that cannot be serialized gives no body rather than an empty one.
    if (!json) return std::nullopt;
    return Value::Bytes(json->begin(), json->end());
}

void TLTelemetryIngestion::willSendHTTPRequestToURL(const std::string& url, const TLHttpHeaders& headers) {
    if (TLLogger::currentLogLevel() > TLLogLevelVerbose) return;
    TLLogVerbose(kTLLogTag, "URL: %@", url);
    TLLogVerbose(kTLLogTag, "Headers: %@",
                 joinedHeaders(headers, [](const std::string& name, const std::string& value) {
                     // App-Secret is logged with all but its last 8 characters hidden; every other
                     // header appears as it is.
                     return name == "App-Secret" ? TLHttpUtil::hideSecret(value) : value;
                 }));
}

// ---- Event Collector ingestion ----

std::shared_ptr<TLEventCollectorIngestion> TLEventCollectorIngestion::make(
    std::shared_ptr<TLHttpClientProtocol> httpClient, const std::string& baseUrl) {
    // The body is newline-delimited JSON, one log per line.
    TLHttpHeaders headers{{"Content-Type", "application/x-json-stream; charset=utf-8"},
                          {"Client-Version", format("ACS-iOS-ObjectiveC-no-%@-no", TLUtility::sdkVersion())}};
    // The path becomes "/EventCollector/1.0", with no query, the client's default retry intervals
    // and at most 2 connections.
    std::shared_ptr<TLEventCollectorIngestion> ingestion(
        new TLEventCollectorIngestion(std::move(httpClient), baseUrl, format("%@/%@", "/EventCollector", "1.0"),
                                      std::move(headers), QueryStrings{}, TLHttpClient::defaultRetryIntervals(), 2));
    ingestion->attachToClient();
    return ingestion;
}

void TLEventCollectorIngestion::sendAsync(const std::shared_ptr<TLLogContainer>& container,
                                          TLSendAsyncCompletionHandler handler) {
    if (refuseInvalidContainer(container, handler)) return;
    sendBatch(container, std::move(handler));
}

TLHttpHeaders TLEventCollectorIngestion::getHeadersWithData(const std::shared_ptr<TLLogContainer>& container,
                                                            const std::optional<std::string>&) {
    TLHttpHeaders headers = httpHeaders();
    std::set<std::string> tokens;
    Value::Dictionary tickets;
    if (container) {
        for (const auto& log : container->logs) {
            if (!log) continue;
            // Tokens from all logs go into a sorted set, so duplicates collapse: tokens "b", "a",
            // "b" give the apikey "a,b".
            for (const auto& token : log->transmissionTargetTokens()) tokens.insert(token);
            auto csLog = std::dynamic_pointer_cast<TLCommonSchemaLog>(log);
            // Tickets come only from common-schema logs that list ticket keys; keys with no cached
            // ticket are skipped.
            if (!csLog || !csLog->ext || !csLog->ext->protocolExt || !csLog->ext->protocolExt->ticketKeys) continue;
            for (const auto& key : *csLog->ext->protocolExt->ticketKeys) {
                if (auto ticket = TLTicketCache::sharedInstance().ticketFor(key)) tickets.set(key, *ticket);
            }
        }
    }
    std::string apikey;
    for (const auto& token : tokens) apikey += (apikey.empty() ? "" : ",") + token;
    headers["apikey"] = apikey;
    // The current time in milliseconds, written as a decimal string.
    headers["Upload-Time"] = format("%lld", static_cast<long long>(TLUtility::nowInMilliseconds()));
    // The Tickets header is left out when no ticket was found, or when the key-to-ticket map
    // cannot be written as JSON.
    if (!tickets.empty()) {
        if (auto json = toJSON(Value(std::move(tickets)))) headers["Tickets"] = *json;
    }
    return headers;
}

std::optional<Value::Bytes> TLEventCollectorIngestion::getPayloadWithData(
    const std::shared_ptr<TLLogContainer>& container) {
    std::string body;
    if (container) {
        for (const auto& log : container->logs) {
            if (!log) continue;
            // A log that fails to serialize still adds an empty line; an empty container yields an
            // empty body, not none.
            body += log->serializeLogWithPrettyPrinting(false).value_or("");
            body += "\n";
        }
    }
    return Value::Bytes(body.begin(), body.end());
}

std::string TLEventCollectorIngestion::obfuscateTargetTokens(const std::string& value) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        // Each comma-separated token is masked on its own: "abc,0123456789" becomes
        // "***,**23456789".
        std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        out += TLHttpUtil::hideSecret(piece);
        if (comma == std::string::npos) break;
        out += ",";
        start = comma + 1;
    }
    return out;
}

std::string TLEventCollectorIngestion::obfuscateTickets(const std::string& value) {
    // Quoted values (the header is JSON) are masked whole, then anything else after a colon.
    static const std::regex quoted(":\\s*\"[^\"]*\"");
    static const std::regex bare(":[^\"]+");
    // For example {"k":"v"} becomes {"k":"***"}; the second pattern leaves that masked value
    // alone, because it begins with a quote.
    return std::regex_replace(std::regex_replace(value, quoted, ":\"***\""), bare, ":***");
}

std::string TLEventCollectorIngestion::obfuscateResponsePayload(const std::string& payload) {
    // Each "token": "value" pair is replaced by a masked one; if the masking call yields none, the
    // payload is logged unchanged.
    return TLUtility::obfuscateString(payload, "\"token\"\\s*:\\s*\"[^\"]+\"", "\"token\" : \"***\"").value_or(payload);
}

void TLEventCollectorIngestion::willSendHTTPRequestToURL(const std::string& url, const TLHttpHeaders& headers) {
    if (TLLogger::currentLogLevel() > TLLogLevelVerbose) return;
    TLLogVerbose(kTLLogTag, "URL: %@", url);
    TLLogVerbose(kTLLogTag, "Headers: %@",
                 joinedHeaders(headers, [](const std::string& name, const std::string& value) {
                     // Only apikey and Tickets are masked; other headers, Upload-Time included,
                     // are logged as they are.
                     if (name == "apikey") return obfuscateTargetTokens(value);
                     if (name == "Tickets") return obfuscateTickets(value);
                     return value;
                 }));
}

// ---- tickets ----

TLTicketCache& TLTicketCache::sharedInstance() {
    // Allocated once and never deleted, so no destructor runs for it at exit; the function-local
    // static makes the first initialisation thread-safe.
    static TLTicketCache* cache = new TLTicketCache;
    return *cache;
}

std::optional<std::string> TLTicketCache::ticketFor(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tickets_.find(key);
    if (it == tickets_.end()) return std::nullopt;
    return it->second;
}

void TLTicketCache::setTicket(const std::optional<std::string>& ticket, const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing none removes the key, so a cleared ticket no longer appears in later Tickets
    // headers.
    if (ticket)
        tickets_[key] = *ticket;
    else
        tickets_.erase(key);
}

void TLTicketCache::clearCache() {
    // Drops every cached ticket at once, under the same lock as lookups.
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_.clear();
}

}  // namespace fm
