#pragma once
// Class-level helpers of the telemetry SDK: its name and version, archiving, dates, property validation, start
// strings and target tokens, JSON pretty printing, masking, hashing, the SDK's files and the application's
// state.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Value.h"

namespace fm {

class TLUtility {
public:
    // ---- identity ----
    static std::string sdkName();     // "telemetry.macos"
    static std::string sdkVersion();  // "4.4.3"

    // ---- archiving ----
    // Keyed-archive bytes of an object; none (after an error line) when it cannot be archived.
    static std::optional<Value::Bytes> archiveKeyedData(const Value& object);
    // The decoded root object; null (after one error line) for bytes that are not such an archive. Never
    // throws, whatever the bytes.
    static Value unarchiveKeyedData(const Value::Bytes& data);
    static Value unarchiveKeyedData(const uint8_t* bytes, size_t length);
    // Registers old archive class names for current classes.
    static void addMigrationClasses(const std::vector<std::pair<std::string, KeyedUnarchiver::Factory>>& classes);

    // ---- dates (seconds since 2001-01-01 UTC) ----
    // Now. While a virtual clock is installed (tests), dates move with it: kVirtualDateOrigin + clock time.
    static double currentDate();
    static constexpr double kVirtualDateOrigin = 631152000.0;  // 2021-01-01 00:00:00 UTC
    // Milliseconds since 1970-01-01 UTC, fraction kept.
    static double nowInMilliseconds();
    // "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
    static std::string dateToISO8601(double date);
    // None unless the text has exactly that form.
    static std::optional<double> dateFromISO8601(std::string_view text);

    // ---- property validation ----
    // At most 20 entries, keys and values cut to 125 characters (UTF-16 units, never inside a character);
    // entries whose key or value is not a string are dropped. Warnings name the log type and name.
    static Value::Dictionary validateProperties(const Value::Dictionary& properties, const std::string& logName,
                                                const std::string& logType);

    // ---- start strings and target tokens ----
    static std::optional<std::string> appSecretFrom(const std::optional<std::string>& startString);
    static std::optional<std::string> transmissionTargetTokenFrom(const std::optional<std::string>& startString);
    static std::optional<std::string> targetKeyFromTargetToken(const std::string& token);
    static std::optional<std::string> iKeyFromTargetToken(const std::string& token);
    // The JSON pretty-printed (never "\/"), or the bytes as text when they are not JSON; none for no data.
    static std::optional<std::string> prettyPrintJson(const std::optional<Value::Bytes>& data);
    // Every match of the case-insensitive pattern replaced by the template ("$1" for groups); none for no
    // text or a pattern that does not compile (logged).
    static std::optional<std::string> obfuscateString(const std::optional<std::string>& text,
                                                      const std::string& pattern, const std::string& replacement);
    // 64 lower-case hexadecimal digits of the SHA-256 of the text's bytes up to its first NUL.
    static std::string sha256(const std::string& text);

    // ---- the SDK's files ----
    // <XDG data home>/<bundle identifier>/com.tarnwick.telemetry, computed and created once per process.
    static std::string telemetryDirectoryURL();
    static std::optional<std::string> fullURLForPathComponent(const std::optional<std::string>& component);
    static bool fileExistsForPathComponent(const std::optional<std::string>& component);
    static std::optional<std::string> createFileAtPathComponent(const std::optional<std::string>& component,
                                                                const std::optional<Value::Bytes>& data,
                                                                bool atomically, bool forceOverwrite);
    static std::optional<std::string> createDirectoryForPathComponent(const std::optional<std::string>& component);
    static std::optional<Value::Bytes> loadDataForPathComponent(const std::optional<std::string>& component);
    // Full paths of the directory's entries, sorted; none for an empty component or a failure.
    static std::optional<std::vector<std::string>> contentsOfDirectory(const std::optional<std::string>& component);
    static bool deleteItemForPathComponent(const std::optional<std::string>& component);
    static bool deleteFileAtURL(const std::optional<std::string>& path);
    static bool createDirectoryAtURL(const std::optional<std::string>& path);
    // Backups of the data folder are the user's business on Linux: succeeds for a folder that exists.
    static bool disableBackupForDirectoryURL(const std::optional<std::string>& path);
    static bool createFileAtPath(const std::string& path, const Value::Bytes& contents);

    // ---- the application ----
    // 3 (unknown) off the main thread; on it 2 (background) when the application is hidden, else 0 (active).
    static int applicationState();
    // The application shell reports whether it is hidden; without one it counts as shown.
    static void setApplicationHiddenQuery(std::function<bool()> query);
    static int currentAppEnvironment() { return 99; }
    // The application's information dictionary ("CFBundleShortVersionString", "CFBundleVersion",
    // "CFBundleIdentifier" and switches), set by the application at start; empty until then.
    static void setMainBundleInfo(Value::Dictionary info);
    static Value mainBundleInfoValue(const std::string& key);
    // The application's identifier: "CFBundleIdentifier" of the information, else com.tarnwick.fablemark.
    static std::string bundleIdentifier();
};

// A mutable dictionary that keeps its keys in first-insertion order and compares order-sensitively.
class TLOrderedDictionary {
public:
    TLOrderedDictionary() = default;
    explicit TLOrderedDictionary(size_t capacity) { dictionary_.reserve(capacity); }
    void setObject(const Value& value, const Value& key) { dictionary_.set(key, value); }
    const Value& objectForKey(const Value& key) const { return dictionary_.get(key); }
    size_t count() const { return dictionary_.size(); }
    std::vector<Value> keys() const { return dictionary_.keys(); }
    void removeAllObjects() { dictionary_.clear(); }
    TLOrderedDictionary mutableCopy() const { return *this; }
    bool isEqualToDictionary(const TLOrderedDictionary& other) const;
    const Value::Dictionary& dictionary() const { return dictionary_; }

private:
    Value::Dictionary dictionary_;  // already insertion-ordered
};

}  // namespace fm
