#pragma once
// What every libcurl transfer of the program may do, set on its easy handle in one place:
//  - http and https only, for the first request and every redirect (at most 16 redirects);
//  - TLS peers always verified (certificate chain and host name), against the system's authorities or, when a
//    CA file is given, against that file alone (the system's folder of authorities is then not read either);
//  - no proxy, whatever the environment says; no signals (transfers run on worker threads);
//  - every content encoding libcurl can decode is offered, and responses are decoded.
// The policy holds what differs between the program's HTTP clients: both keep their request bytes as they were.
#include <curl/curl.h>

#include <string>

namespace fm {

struct HTTPTransferPolicy {
    // A PEM file of the authorities to trust instead of the system's; empty: the system's.
    std::string trustedCAFile;
    // The path goes out as the URL writes it ("/a/../x" stays so); otherwise dot segments are resolved first.
    bool keepDotSegments = false;
    // The User-Agent header; empty: none is sent.
    std::string userAgent;
    // Real-time limits kept by libcurl: the connection is made within this many seconds and the transfer
    // moves at least a byte a second over any such span, else it fails with CURLE_OPERATION_TIMEDOUT.
    // 0: none here (the caller keeps its own timeout).
    long stallSeconds = 0;
};

// curl_global_init, once per process.
void initialiseCurlOnce();

// Sets the policy's options on `easy` (a handle that is not yet transferring).
void applyHTTPTransferPolicy(CURL* easy, const HTTPTransferPolicy& policy);

}  // namespace fm
