// Any bytes as the stored text of a log (Base64 of a keyed archive) and as the archive itself: decoding gives
// a log or nothing, never a crash, and a decoded log serialises and archives again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/crypto/Crypto.h"
#include "telemetry/TLAbstractLog.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace {
void exercise(const fm::Value& decoded) {
    auto log = decoded.objectAs<fm::TLAbstractLog>();
    if (!log) return;
    (void)log->isValid();
    (void)log->serializeLogWithPrettyPrinting(false);
    (void)fm::TLUtility::archiveKeyedData(decoded);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        fm::TLLogger::setLogHandler([](const fm::TLLogMessageProvider&, unsigned, const std::string&, const char*,
                                       const char*, unsigned) {});
        return true;
    }();
    (void)quiet;
    exercise(fm::TLUtility::unarchiveKeyedData(data, size));
    if (auto bytes = fm::crypto::base64Decode(std::string_view(reinterpret_cast<const char*>(data), size))) {
        exercise(fm::TLUtility::unarchiveKeyedData(*bytes));
    }
    return 0;
}
