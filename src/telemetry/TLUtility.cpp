/*
 * Implements the SDK's static helpers. Keyed archiving and unarchiving log one error line on
 * failure and return none or null instead of throwing. Dates are seconds from the reference date,
 * read from the system clock or from a virtual clock when one is installed. The file also covers
 * property validation, parsing of semicolon-separated start strings into an app secret and a
 * target token, JSON pretty printing, regex masking and hashing. One process-wide mutex guards the
 * application's hidden query and its information dictionary, which bundleIdentifier reads.
 * TLOrderedDictionary's equality compares entries in order.
 */
#include "telemetry/TLUtility.h"

#include <chrono>
#include <mutex>
#include <regex>

#include "platform/crypto/Crypto.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Text.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLModel.h"

namespace fm {

std::string TLUtility::sdkName() { return "telemetry.macos"; }
std::string TLUtility::sdkVersion() { return "4.4.3"; }

// ---- archiving ----

std::optional<Value::Bytes> TLUtility::archiveKeyedData(const Value& object) {
    // A null object returns none without logging; only real encoding failures reach the error line
    // below.
    if (object.isNull()) return std::nullopt;
    // Runs before each encode, so archiving needs no separate setup call by the caller.
    registerTelemetryArchiveClasses();
    // Kept only when encoding yields empty bytes and the archiver reports no error; otherwise it
    // is replaced by the archiver's error or the exception text.
    std::string failure = "unknown error";
    try {
        KeyedArchiver archiver;
        archiver.encodeObject(object, "root");
        auto data = archiver.finishEncoding();
        // Empty output counts as a failure, so a caller never gets back an empty archive.
        if (!data.empty()) return data;
        if (const auto& error = archiver.error()) failure = error->message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Every failure path ends at this single log line, whether an exception was thrown or the
    // archiver just produced nothing.
    TLLogError(kTLLogTag, "Archiving NSData failed with error: %@", failure);
    return std::nullopt;
}

Value TLUtility::unarchiveKeyedData(const Value::Bytes& data) { return unarchiveKeyedData(data.data(), data.size()); }

Value TLUtility::unarchiveKeyedData(const uint8_t* bytes, size_t length) {
    registerTelemetryArchiveClasses();
    // Stays as the message when the bytes open as an archive but the root decodes to null with no
    // error reported.
    std::string failure = "no root object";
    try {
        // The result holds either an unarchiver or an error; the failure branch takes the error
        // message and skips decoding.
        auto unarchiver = KeyedUnarchiver::fromData(bytes, length);
        if (!unarchiver) {
            failure = unarchiver.error().message();
        } else {
            // Decodes under the same "root" key that archiveKeyedData writes, so only archives
            // made by that method yield an object.
            Value root = (*unarchiver)->decodeObjectOfClass("root", "NSObject");
            if (!root.isNull()) return root;
            if (const auto& error = (*unarchiver)->error()) failure = error->message();
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    TLLogError(kTLLogTag, "Unarchiving NSData failed with error: %@", failure);
    // A default Value is the null result; since every exception is caught above, no byte sequence
    // makes this method throw.
    return Value();
}

void TLUtility::addMigrationClasses(const std::vector<std::pair<std::string, KeyedUnarchiver::Factory>>& classes) {
    // Registers the pairs in list order; what a name registered twice does is up to
    // KeyedUnarchiver.
    for (const auto& [name, factory] : classes) KeyedUnarchiver::registerClass(name, factory);
}

// ---- dates ----

double TLUtility::currentDate() {
    if (virtualClock()) return kVirtualDateOrigin + clock().now();
    using namespace std::chrono;
    // Seconds since the Unix epoch with fractions; subtracting kReferenceDateUnixTime rebases them
    // onto the reference date that all dates here use.
    const double unix = duration<double>(system_clock::now().time_since_epoch()).count();
    return unix - kReferenceDateUnixTime;
}

// Adds the offset back to get Unix-epoch milliseconds: a currentDate of 0 gives
// kReferenceDateUnixTime × 1000.
double TLUtility::nowInMilliseconds() { return (currentDate() + kReferenceDateUnixTime) * 1000.0; }

std::string TLUtility::dateToISO8601(double date) { return iso8601String(date); }

std::optional<double> TLUtility::dateFromISO8601(std::string_view text) {
    // Exactly yyyy-MM-dd'T'HH:mm:ss.SSS'Z'.
    if (text.size() != 24 || text[19] != '.' || text[23] != 'Z') return std::nullopt;
    // Only the three millisecond digits are checked here; the rest of the layout is left to
    // parseISO8601. A text with two fractional digits is 23 characters and already fails the
    // length test.
    for (size_t i = 20; i < 23; ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return parseISO8601(text);
}

// ---- property validation ----

Value::Dictionary TLUtility::validateProperties(const Value::Dictionary& properties, const std::string& logName,
                                                const std::string& logType) {
    constexpr int kMaxProperties = 20;
    constexpr size_t kMaxLength = 125;
    Value::Dictionary result;
    for (const auto& [key, value] : properties) {
        // The limit counts kept entries and is checked before the type filter, so the warning
        // fires as soon as any entry follows the 20th kept one, even an entry that would have been
        // dropped.
        if (result.size() >= static_cast<size_t>(kMaxProperties)) {
            TLLogWarning(kTLLogTag,
                         "%@ '%@' : properties cannot contain more than %d items. Skipping other properties.", logType,
                         logName, kMaxProperties);
            return result;
        }
        // Entries with a non-string key or value are dropped silently and do not count toward the
        // limit.
        if (!key.isString() || !value.isString()) continue;
        std::string k = key.asString();
        if (k.empty()) {
            TLLogWarning(kTLLogTag, "%@ '%@' : a property key cannot be null or empty. Property will be skipped.",
                         logType, logName);
            continue;
        }
        // Lengths are in UTF-16 units: a key of 130 units is logged and cut to its first 125.
        if (utf16Length(k) > kMaxLength) {
            TLLogWarning(kTLLogTag,
                         "%@ '%@' : property %@ : property key length cannot be longer than %d characters. Property "
                         "key will be truncated.",
                         logType, logName, k, static_cast<int>(kMaxLength));
            k = utf16Prefix(k, kMaxLength);
        }
        std::string v = value.asString();
        if (utf16Length(v) > kMaxLength) {
            TLLogWarning(kTLLogTag,
                         "%@ '%@' : property '%@' : property value cannot be longer than %d characters. Property "
                         "value will be truncated.",
                         logType, logName, k, static_cast<int>(kMaxLength));
            // The value warning names the key after any truncation above.
            v = utf16Prefix(v, kMaxLength);
        }
        // Entries are stored under the possibly truncated key.
        result.set(Value(k), Value(v));
    }
    return result;
}

// ---- start strings and tokens ----

namespace {
// Keeps empty parts: "a;;b" gives "a", "", "b", and a trailing ';' adds a final empty part, which
// the callers skip.
std::vector<std::string> splitParts(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// Removes every occurrence wherever it stands in the text, not only a leading one: "appsecret=S"
// becomes "S".
std::string removingAll(std::string text, const std::string& piece) {
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
    return text;
}
}  // namespace

std::optional<std::string> TLUtility::appSecretFrom(const std::optional<std::string>& startString) {
    if (!startString) return std::nullopt;
    // When any part carries "macos=", only parts containing it are candidates; otherwise every
    // non-target part is a candidate, with "appsecret=" stripped if present, so a bare "S" yields
    // "S".
    const bool platformKeys = startString->find("macos=") != std::string::npos;
    for (const std::string& part : splitParts(*startString, ';')) {
        // Target parts are never taken as the secret, whichever key style is in use.
        if (part.empty() || part.find("target=") != std::string::npos) continue;
        std::string candidate;
        if (platformKeys) {
            if (part.find("macos=") != std::string::npos) candidate = removingAll(part, "macos=");
        } else {
            candidate = removingAll(part, "appsecret=");
        }
        // The first non-empty candidate wins: "target=T;macos=S" gives "S".
        if (!candidate.empty()) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> TLUtility::transmissionTargetTokenFrom(const std::optional<std::string>& startString) {
    if (!startString) return std::nullopt;
    // The first part containing "target=" that is non-empty after removing that text wins:
    // "appsecret=S;target=T" gives "T".
    for (const std::string& part : splitParts(*startString, ';')) {
        if (part.find("target=") == std::string::npos) continue;
        std::string token = removingAll(part, "target=");
        if (!token.empty()) return token;
    }
    return std::nullopt;
}

std::optional<std::string> TLUtility::targetKeyFromTargetToken(const std::string& token) {
    // Everything before the first '-': "abc-def" gives "abc", a token without '-' is its own key,
    // and a token starting with '-' gives none.
    std::string key = token.substr(0, token.find('-'));
    if (key.empty()) return std::nullopt;
    return key;
}

std::optional<std::string> TLUtility::iKeyFromTargetToken(const std::string& token) {
    auto key = targetKeyFromTargetToken(token);
    if (!key) return std::nullopt;
    // The target key with "o:" in front: "abc-def" gives "o:abc"; none when the key is none.
    return "o:" + *key;
}

std::optional<std::string> TLUtility::prettyPrintJson(const std::optional<Value::Bytes>& data) {
    if (!data) return std::nullopt;
    // The bytes are copied as they are, with no encoding check, so non-JSON data still comes back
    // as text.
    std::string text(data->begin(), data->end());
    auto parsed = parseJSON(text);
    // Unparsable data returns the raw text rather than none, as does a failing writer below.
    if (!parsed) return text;
    auto pretty = toJSON(*parsed, JSONStyle::Pretty);
    if (!pretty) return text;
    return *pretty;  // the writer never escapes "/"
}

std::optional<std::string> TLUtility::obfuscateString(const std::optional<std::string>& text,
                                                      const std::string& pattern, const std::string& replacement) {
    if (!text) return std::nullopt;
    try {
        // Compiled on every call with ECMAScript syntax and case-insensitive matching;
        // regex_replace uses ECMAScript format rules, so "$1" in the replacement inserts the first
        // group.
        std::regex re(pattern, std::regex::ECMAScript | std::regex::icase);
        return std::regex_replace(*text, re, replacement);
    } catch (const std::regex_error& e) {
        TLLogError(kTLLogTag, "Couldn't create regular expression with pattern\"%@\": %@", pattern, e.what());
        return std::nullopt;
    }
}

std::string TLUtility::sha256(const std::string& text) {
    return crypto::sha256Hex(std::string_view(text.c_str()));  // up to the first NUL
}

// ---- application ----

namespace {
// One non-recursive mutex guards both the hidden query and the bundle information below.
std::mutex& hiddenMutex() {
    static std::mutex m;
    return m;
}
std::function<bool()>& hiddenQuery() {
    static std::function<bool()> q;
    return q;
}
}  // namespace

int TLUtility::applicationState() {
    // Off the main thread the answer is 3 and the query is never called, so a query only ever runs
    // on the main thread.
    if (!isMainThread()) return 3;
    std::function<bool()> query;
    {
        std::lock_guard<std::mutex> lock(hiddenMutex());
        query = hiddenQuery();
    }
    // With no query installed the application counts as active, 0.
    return query && query() ? 2 : 0;
}

void TLUtility::setApplicationHiddenQuery(std::function<bool()> query) {
    std::lock_guard<std::mutex> lock(hiddenMutex());
    hiddenQuery() = std::move(query);
}

namespace {
Value::Dictionary& bundleInfo() {
    static Value::Dictionary info;
    return info;
}
}  // namespace

void TLUtility::setMainBundleInfo(Value::Dictionary info) {
    std::lock_guard<std::mutex> lock(hiddenMutex());
    // The whole dictionary is replaced at once; earlier keys not present in info are gone
    // afterwards.
    bundleInfo() = std::move(info);
}

Value TLUtility::mainBundleInfoValue(const std::string& key) {
    std::lock_guard<std::mutex> lock(hiddenMutex());
    // Read under the same lock as setMainBundleInfo, so a reader never sees a dictionary in the
    // middle of replacement.
    return bundleInfo().get(key);
}

std::string TLUtility::bundleIdentifier() {
    Value v = mainBundleInfoValue("CFBundleIdentifier");
    // An absent, non-string or empty identifier falls back to kTLBundleIdentifier.
    return v.isString() && !v.asString().empty() ? v.asString() : std::string(kTLBundleIdentifier);
}

bool TLOrderedDictionary::isEqualToDictionary(const TLOrderedDictionary& other) const {
    const auto& a = dictionary_.entries();
    const auto& b = other.dictionary_.entries();
    // Different sizes fail at once; otherwise keys and values are compared at each position, so
    // {a:1, b:2} and {b:2, a:1} are not equal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].first != b[i].first || a[i].second != b[i].second) return false;
    return true;
}

}  // namespace fm
