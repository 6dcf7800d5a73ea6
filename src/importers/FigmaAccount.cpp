/*
 * Runs the Figma sign-in and keeps its tokens. showFigmaOAuth stores a random state under
 * stateMutex and opens the authorisation page through the replaceable opener. The redirect reaches
 * handleFigmaOAuthURL, and respondToFigmaOAuthHandshake accepts it only when its state matches.
 * That state is then consumed, and the code is traded for tokens on a throwaway session. Every
 * token reply hops to the main queue and goes through setFigmaAccessToken. That function rewrites
 * the key store, drops the cached e-mail, refetches it and posts a notification. readToken moves
 * tokens still held in the user defaults into the key store the first time they are read.
 */
#include "importers/FigmaAccount.h"

#include <mutex>

#include "importers/ImportSupport.h"
#include "platform/crypto/Crypto.h"
#include "platform/crypto/KeyStore.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/HTTPRequest.h"
#include "platform/net/URL.h"
#include "platform/ui/Workspace.h"

namespace fm {

namespace {

// pendingState is written by each showFigmaOAuth call and cleared by the first matching handshake,
// so only the latest sign-in's redirect can succeed, and only once.
std::mutex stateMutex;
std::optional<std::string> pendingState;  // the state of the sign-in in progress

std::mutex openerMutex;
// The opener is a function-local static that starts empty; it is only read or replaced under
// openerMutex.
URLOpener& opener() {
    static URLOpener o;
    return o;
}

// Migration example: a string "abc" under "figmatoken" in the defaults replaces any key-store
// entry and is removed from the defaults, and the call returns "abc". An empty legacy string
// clears the key-store entry, so the call returns none. A legacy value that is not a string is
// simply dropped.
std::optional<std::string> readToken(const char* account) {
    // Tokens stored by earlier versions in the user defaults move into the key store on first use.
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    Value legacy = defaults.objectForKey(account);
    if (legacy.isString()) {
        KeyStore& store = KeyStore::defaultStore();
        store.remove(kFigmaKeyStoreService, account);
        if (!legacy.asString().empty()) store.add(kFigmaKeyStoreService, account, legacy.asString());
        defaults.removeObjectForKey(account);
    } else if (!legacy.isNull()) {
        defaults.removeObjectForKey(account);
    }
    std::string value;
    if (KeyStore::defaultStore().copyMatching(kFigmaKeyStoreService, account, &value) != KeyStore::kSuccess)
        return std::nullopt;
    // A stored empty string counts as signed out.
    if (value.empty()) return std::nullopt;
    return value;
}

// Removing the entry first means that none, an empty value or a failed add all leave no old token
// behind. The log line never includes the token.
void writeToken(const char* account, const std::optional<std::string>& value) {
    KeyStore& store = KeyStore::defaultStore();
    store.remove(kFigmaKeyStoreService, account);
    if (value && !value->empty() && store.add(kFigmaKeyStoreService, account, *value) != KeyStore::kSuccess)
        logLine("Couldn't store the Figma sign-in in the key store");
    // Clearing the legacy default stops a later readToken from migrating an old value over this
    // one.
    UserDefaults::standardUserDefaults().removeObjectForKey(account);
}

// Maps "" to none, so setFigmaAccessToken("", ...) acts as a sign-out and starts no e-mail fetch.
std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
    if (!s || s->empty()) return std::nullopt;
    return s;
}

// Sends a token request on a session of its own; `handle` gets a JSON object with a string "access_token".
void sendTokenRequest(const URLRequest& request, std::function<void(const Value& reply)> handle) {
    // Each request gets its own session. Invalidating it right after resume lets the task finish
    // and then lets the session go.
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
    auto task = session->dataTask(request, [handle = std::move(handle)](std::optional<std::vector<uint8_t>> body,
                                                                        URLResponsePtr, std::optional<Error>) {
        // The status and transport errors are not looked at: only a reply with a token counts.
        if (!body) return;
        auto parsed = parseJSON(*body);
        // A reply without a string "access_token" never reaches handle, so no token changes and
        // nothing is posted.
        if (!parsed || !parsed->isDictionary() || !(*parsed)["access_token"].isString()) return;
        handle(*parsed);
    });
    task->resume();
    session->finishTasksAndInvalidate();
}

}  // namespace

std::string figmaAPIBase() { return importSetting(ImportSettingKey::FigmaAPIBase); }

std::optional<std::string> figmaAccessToken() { return readToken(kFigmaAccessTokenAccount); }

std::optional<std::string> figmaRefreshToken() { return readToken(kFigmaRefreshTokenAccount); }

void setFigmaAccessToken(const std::optional<std::string>& accessToken,
                         const std::optional<std::string>& refreshToken) {
    // Both tokens are normalised before either is written, so the pair is stored together.
    const auto access = nonEmpty(accessToken), refresh = nonEmpty(refreshToken);
    writeToken(kFigmaAccessTokenAccount, access);
    writeToken(kFigmaRefreshTokenAccount, refresh);
    // Dropping the cached address before the fetch makes fetchFigmaAccountEmail ask the network
    // rather than return the previous account's e-mail.
    UserDefaults::standardUserDefaults().removeObjectForKey(kFigmaAccountEmailKey);
    if (access) fetchFigmaAccountEmail();
    // Posted after the writes, so observers that read the token see the new value.
    NotificationCenter::defaultCenter().post(FigmaTokenChangedNotification);
}

// Returns only the cached address. Otherwise it starts a request and returns none, and the answer
// arrives later through FigmaEmailChangedNotification. Each uncached call before a reply sends
// another request.
std::optional<std::string> fetchFigmaAccountEmail() {
    Value cached = UserDefaults::standardUserDefaults().objectForKey(kFigmaAccountEmailKey);
    if (cached.isString()) return cached.asString();
    const auto token = figmaAccessToken();
    if (!token) return std::nullopt;
    URLRequest request = buildHTTPRequest("GET", figmaAPIBase() + "/v1/me", std::nullopt);
    request.setValue("Bearer " + *token, "Authorization");
    sendHTTPRequestEx(request, nullptr,
                      [token](std::optional<std::vector<uint8_t>> body, int64_t status, std::optional<Error> error) {
                          if (error) {
                              logLine(format("error getting email: %@", error->description));
                              return;
                          }
                          // A sign-out or another sign-in since the request makes the answer stale.
                          if (figmaAccessToken() != token) return;
                          if (status == 200) {
                              // A missing body is treated like a failed parse, so nothing is
                              // cached.
                              auto parsed = body ? parseJSON(*body) : Expected<Value>(Error());
                              if (parsed && parsed->isDictionary() && (*parsed)["email"].isString()) {
                                  UserDefaults::standardUserDefaults().setObject((*parsed)["email"],
                                                                                 kFigmaAccountEmailKey);
                                  NotificationCenter::defaultCenter().post(FigmaEmailChangedNotification);
                              }
                          } else {
                              // Failures other than 200 only log the body, made valid UTF-8. No
                              // address is cached, so the next call asks again.
                              std::string text = body ? sanitizedUTF8(std::string(body->begin(), body->end()))
                                                      : std::string();
                              logLine(format("response body: %@", text));
                          }
                      });
    return std::nullopt;
}

// Example: path "/v1/oauth/refresh" with {{"refresh_token","x"}} gives base +
// "/v1/oauth/refresh?refresh_token=x". Every pair after the first is joined with '&'. The
// parameters travel in the query, not the body.
URLRequest makeOauthRequest(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string url = figmaAPIBase() + path;
    char separator = '?';
    for (const auto& [name, value] : query) {
        url += separator;
        url += percentEncode(name, URLCharacters::Unreserved) + "=" + percentEncode(value, URLCharacters::Unreserved);
        separator = '&';
    }
    URLRequest request;
    request.url = url;
    request.httpMethod = "POST";
    request.setValue(httpBasicAuthorization(importSetting(ImportSettingKey::FigmaClientID),
                                            importSetting(ImportSettingKey::FigmaClientSecret)),
                     "Authorization");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    return request;
}

void refreshFigmaAccessToken() {
    const auto refresh = figmaRefreshToken();
    if (!refresh) return;
    sendTokenRequest(makeOauthRequest("/v1/oauth/refresh", {{"refresh_token", *refresh}}),
                     [refresh](const Value& reply) {
                         std::string access = reply["access_token"].asString();
                         // The reply's refresh token is not read, so the old one is stored again
                         // with the new access token. The store happens on the main queue because
                         // setFigmaAccessToken must run there.
                         mainQueue().async([access, refresh] { setFigmaAccessToken(access, refresh); });
                     });
}

bool respondToFigmaOAuthHandshake(const std::string& code, const std::string& state) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // An empty state or no pending sign-in never matches. The comparison takes the same time
        // however many leading bytes agree.
        const bool matches = pendingState && !state.empty() &&
                             crypto::constantTimeEqual(crypto::Bytes(pendingState->begin(), pendingState->end()),
                                                       crypto::Bytes(state.begin(), state.end()));
        if (!matches) {
            logLine("Figma sign-in: a redirect that this sign-in did not ask for was ignored");
            return false;
        }
        // Clearing the state under the lock before the exchange makes it single use, so a repeated
        // redirect with the same state is rejected.
        pendingState.reset();
    }
    // This is posted when the redirect is accepted, before the token exchange has answered.
    NotificationCenter::defaultCenter().post(FigmaHandshakeNotification);
    sendTokenRequest(makeOauthRequest("/v1/oauth/token", {{"redirect_uri", "fablemark://oauth"},
                                                          {"code", code},
                                                          {"grant_type", "authorization_code"}}),
                     [](const Value& reply) {
                         std::string access = reply["access_token"].asString();
                         std::optional<std::string> refresh;
                         // A reply without a refresh token stores none, which removes any earlier
                         // one.
                         if (reply["refresh_token"].isString()) refresh = reply["refresh_token"].asString();
                         mainQueue().async([access, refresh] { setFigmaAccessToken(access, refresh); });
                     });
    return true;
}

bool handleFigmaOAuthURL(const std::string& url) {
    auto parsed = URL::parse(url);
    if (!parsed || parsed->scheme() != "fablemark" || parsed->host() != "oauth") return false;
    auto code = parsed->queryValue("code");
    if (!code) return false;
    // A missing state becomes "", which never matches. The answer is still true, because the URL
    // was an oauth link even if it was rejected.
    respondToFigmaOAuthHandshake(*code, parsed->queryValue("state").value_or(""));
    return true;
}

std::string figmaAuthorizationURL(const std::string& state) {
    return importSetting(ImportSettingKey::FigmaWebBase) + "/oauth?client_id=" +
           percentEncode(importSetting(ImportSettingKey::FigmaClientID), URLCharacters::Unreserved) +
           "&redirect_uri=" + percentEncode("fablemark://oauth", URLCharacters::Unreserved) +
           "&scope=files%3Aread&state=" + percentEncode(state, URLCharacters::Unreserved) + "&response_type=code";
}

void showFigmaOAuth() {
    // 16 random bytes become 32 lowercase hex characters, high nibble first; for example byte 0xa5
    // becomes "a5". If no random bytes are available, no sign-in starts and the pending state is
    // left as it was.
    auto bytes = crypto::randomBytes(16);
    if (!bytes) {
        logLine("Figma sign-in: no random state could be made");
        return;
    }
    static const char* hex = "0123456789abcdef";
    std::string state;
    for (uint8_t b : *bytes) {
        state += hex[b >> 4];
        state += hex[b & 15];
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        pendingState = state;
    }
    openURLInBrowser(figmaAuthorizationURL(state));
}

void setURLOpener(URLOpener o) {
    std::lock_guard<std::mutex> lock(openerMutex);
    opener() = std::move(o);
}

bool openURLInBrowser(const std::string& url) {
    // The opener is copied under the lock and called outside it, so a slow opener or one that
    // calls setURLOpener does not hold or re-take openerMutex.
    URLOpener o;
    {
        std::lock_guard<std::mutex> lock(openerMutex);
        o = opener();
    }
    if (o) return o(url);
    // With no opener set, the workspace opens the address.
    return openURLWithWorkspace(url);
}

}  // namespace fm
