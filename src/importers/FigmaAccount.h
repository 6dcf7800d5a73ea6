#pragma once
// The Figma account: sign-in through Figma's authorisation page and the "fablemark://oauth" redirect, the token
// exchanges, the stored tokens and the account's e-mail address.
//
// Tokens live in the key store (platform/crypto KeyStore: a 0600 file under the XDG data folder), never in the
// user defaults and never in a log line. Each sign-in sends a fresh random state; a redirect whose state is not
// the one sent is ignored. Token changes and their notifications happen on the main thread.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/URLSession.h"

namespace fm {

inline constexpr const char* FigmaTokenChangedNotification = "com.fablemark.figmaTokenChange";
inline constexpr const char* FigmaHandshakeNotification = "com.fablemark.FigmaHandshakeNotification";
inline constexpr const char* FigmaEmailChangedNotification = "FIGMA_EMAIL_CHANGED_NOTIFICATION";
inline constexpr const char* kFigmaAccountEmailKey = "com.tarnwicksoftware.fablemark.kFigmaAccountEmailKey";
// Where the tokens are kept in the key store (the accounts are the former user-defaults keys).
inline constexpr const char* kFigmaKeyStoreService = "com.tarnwick.fablemark.figma";
inline constexpr const char* kFigmaAccessTokenAccount = "figmatoken";
inline constexpr const char* kFigmaRefreshTokenAccount = "figma_refresh_token";

// The Figma REST API origin (the "FigmaAPIBaseURL" import setting).
std::string figmaAPIBase();

std::optional<std::string> figmaAccessToken();
std::optional<std::string> figmaRefreshToken();
// Stores both tokens (an empty string counts as none, which removes it), clears the cached e-mail address, starts
// an e-mail fetch when there is an access token, and posts FigmaTokenChangedNotification. Main thread.
void setFigmaAccessToken(const std::optional<std::string>& accessToken, const std::optional<std::string>& refreshToken);

// The cached e-mail address, or none after starting a fetch (when there is a token). Main thread.
std::optional<std::string> fetchFigmaAccountEmail();

// A POST to the Figma API at `path` whose query holds the pairs, each value percent-encoded, with the client
// credentials as Basic authorisation and no body.
URLRequest makeOauthRequest(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query);

// Exchanges the stored refresh token for a new access token (nothing without one).
void refreshFigmaAccessToken();
// The redirect: exchanges the code for tokens when `state` is the one the current sign-in sent (single use);
// anything else is ignored. Answers whether the redirect was accepted. Main thread.
bool respondToFigmaOAuthHandshake(const std::string& code, const std::string& state);
// The link handler for "fablemark://oauth?code=...&state=...": answers whether the URL was such a link (a link
// with a wrong state counts, and is ignored).
bool handleFigmaOAuthURL(const std::string& url);

// Opens the authorisation page (a new state each time) in the browser.
void showFigmaOAuth();
// The authorisation page for a state.
std::string figmaAuthorizationURL(const std::string& state);
// What opens a web address in the user's browser (the application's default is Qt's desktop services); tests
// catch the address instead. Answers whether it was opened.
using URLOpener = std::function<bool(const std::string& url)>;
void setURLOpener(URLOpener opener);
bool openURLInBrowser(const std::string& url);

}  // namespace fm
