/*
 * Small helpers for the HTTP client: sorting status codes and URL errors into success, retryable,
 * offline and TLS cases, masking secrets in logged text, and gzipping request bodies with zlib in
 * a single pass.
 */
#include "telemetry/TLHttpUtil.h"

#include <zlib.h>

#include "platform/foundation/Text.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"

namespace fm {

bool TLHttpUtil::isRecoverableError(int64_t statusCode) {
    // Status 0 counts as recoverable, along with 408, 429 and every code of 500 or more; any other
    // code, other 4xx included, does not.
    return statusCode == 0 || statusCode == 408 || statusCode == 429 || statusCode >= 500;
}

bool TLHttpUtil::isSuccessStatusCode(int64_t statusCode) { return statusCode >= 200 && statusCode <= 299; }

bool TLHttpUtil::isNoInternetConnectionError(const Error& error) {
    return error.domain == errors::kURLDomain && (error.code == -1009 || error.code == -1005);
}

bool TLHttpUtil::isSSLConnectionError(const Error& error) {
    return error.domain == errors::kURLDomain && error.code >= -2000 && error.code <= -1200;
}

std::string TLHttpUtil::hideSecret(const std::string& secret) {
    // Counted in characters, so that a masked text never ends in half a character.
    const size_t length = utf16Length(secret);
    // Short secrets are masked whole; "abcdefghij" (10 characters) keeps its last 8 and becomes
    // "**cdefghij".
    if (length <= 8) return std::string(length, '*');
    std::u16string units = toUTF16(secret);
    size_t keepFrom = units.size() - 8;
    // Do not start the kept part inside a surrogate pair.
    if (keepFrom > 0 && units[keepFrom] >= 0xDC00 && units[keepFrom] <= 0xDFFF) --keepFrom;
    return std::string(keepFrom, '*') + fromUTF16(units.substr(keepFrom));
}

std::string TLHttpUtil::hideSecretInString(const std::string& text, const std::string& secret) {
    if (secret.empty()) return text;
    const std::string masked = hideSecret(secret);
    std::string out = text;
    // The search resumes after the inserted mask, so the stars just written are not scanned again.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + masked.size())) {
        out.replace(at, secret.size(), masked);
    }
    return out;
}

std::optional<Value::Bytes> TLCompression::compressData(const Value::Bytes& data) {
    if (data.empty()) return std::nullopt;
    z_stream stream{};
    // Window bits 31 (15 plus 16) make zlib write a gzip header and trailer rather than a raw zlib
    // stream.
    int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        const char* reason = status == Z_VERSION_ERROR  ? "Version of zlib.h & libz library do not match!"
                             : status == Z_MEM_ERROR    ? "Not enough memory."
                             : status == Z_STREAM_ERROR ? "Invalid parameter passed in to function."
                                                        : "Unknown error!";
        TLLogError(kTLLogTag, "Compression failed with error: %@", reason);
        return std::nullopt;
    }
    // One buffer, sized once; deflate's bound guarantees that it is enough.
    Value::Bytes out(
        std::max<size_t>(static_cast<size_t>(data.size() * 1.01 + 12), deflateBound(&stream, data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    do {
        status = deflate(&stream, Z_FINISH);
    } while (status == Z_OK);
    if (status != Z_STREAM_END) {
        deflateEnd(&stream);
        const char* reason = status == Z_STREAM_ERROR ? "Inconsistent stream state."
                             : status == Z_BUF_ERROR  ? "No progress is possible."
                                                      : "Unknown error!";
        TLLogError(kTLLogTag, "Deflate failed with error: %@", reason);
        return std::nullopt;
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace fm
