// Any bytes as the stored text of a log (Base64 of a keyed archive), as the archive itself and as an encrypted
// target token: decoding gives an object or nothing, never a crash. Decoded logs serialise, convert to Common
// Schema logs and archive again; decoded histories and event properties are walked. The SDK's classes are
// registered under their current and their earlier names. Settings and keys go to a private folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/Base64.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLEncrypter.h"
#include "telemetry/TLHistoryInfo.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"

namespace {
void exercise(const fm::Value& decoded, int depth = 0) {
    if (decoded.isArray() && depth == 0) {
        for (const auto& item : decoded.asArray()) exercise(item, 1);
        return;
    }
    if (auto properties = decoded.objectAs<fm::TLEventProperties>()) (void)properties->serializeToArray();
    if (auto history = decoded.objectAs<fm::TLHistoryInfo>()) (void)fm::TLUtility::archiveKeyedData(decoded);
    auto log = decoded.objectAs<fm::TLAbstractLog>();
    if (!log) return;
    (void)log->isValid();
    (void)log->serializeLogWithPrettyPrinting(false);
    (void)fm::TLUtility::archiveKeyedData(decoded);
    log->addTransmissionTargetToken("tenant-0000");
    for (const auto& cs : log->toCommonSchemaLogsWithFlags(1)) (void)cs->serializeLogWithPrettyPrinting(false);
}

bool setUp() {
    char folder[] = "/tmp/fablemark-telemetry-fuzz-XXXXXX";
    if (mkdtemp(folder)) {
        setenv("XDG_DATA_HOME", folder, 1);
        setenv("XDG_CONFIG_HOME", folder, 1);
    }
    fm::TLLogger::setLogHandler(
        [](const fm::TLLogMessageProvider&, unsigned, const std::string&, const char*, const char*, unsigned) {});
    fm::TLTelemetry::sharedInstance();  // registers the earlier class names
    fm::TLAnalytics::sharedInstance();
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    static fm::TLEncrypter encrypter;
    (void)ready;
    exercise(fm::TLUtility::unarchiveKeyedData(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = fm::base64Decode(text)) exercise(fm::TLUtility::unarchiveKeyedData(*bytes));
    (void)encrypter.decryptData(fm::crypto::Bytes(data, data + size));
    (void)encrypter.decryptString(std::string(text));
    return 0;
}
