#pragma once
// Status and error classification, secret masking and request-body compression of the HTTP client.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm {

class TLHttpUtil {
public:
    // 0, 408, 429 and every status of 500 or more.
    static bool isRecoverableError(int64_t statusCode);
    static bool isSuccessStatusCode(int64_t statusCode);
    // URL errors -1009 and -1005.
    static bool isNoInternetConnectionError(const Error& error);
    // URL errors from -2000 to -1200.
    static bool isSSLConnectionError(const Error& error);
    // All but the last 8 characters replaced by "*"; 8 characters or fewer become all "*".
    static std::string hideSecret(const std::string& secret);
    static std::string hideSecretInString(const std::string& text, const std::string& secret);
};

class TLCompression {
public:
    // The gzip form of the bytes; none for no or empty input and on failure (logged).
    static std::optional<Value::Bytes> compressData(const Value::Bytes& data);
};

}  // namespace fm
