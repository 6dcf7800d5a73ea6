/*
 * Gives every libcurl transfer the same setup. initialiseCurlOnce runs curl_global_init at most
 * once, however many threads call it. applyHTTPTransferPolicy writes the fixed options onto an
 * easy handle, then adds the policy's CA file, path handling, User-Agent and stall limits only
 * where they are set.
 */
#include "platform/net/HTTPTransferPolicy.h"

#include <mutex>

namespace fm {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyHTTPTransferPolicy(CURL* easy, const HTTPTransferPolicy& policy) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string turns proxy use off, including any proxy named by environment
    // variables.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // An empty string offers every encoding this libcurl build can decode and makes it decode the
    // body.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!policy.trustedCAFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, policy.trustedCAFile.c_str());
        // libcurl's built-in folder of authorities would be trusted as well.
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, policy.keepDotSegments ? 1L : 0L);
    if (!policy.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, policy.userAgent.c_str());
    // Example: with stallSeconds 30, the connect must finish within 30 s, and any 30 s span that
    // moves less than one byte a second aborts the transfer.
    if (policy.stallSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, policy.stallSeconds);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, policy.stallSeconds);
    }
}

}  // namespace fm
