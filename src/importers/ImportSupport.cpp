/*
 * Backs the shared importer helpers with process-wide state. Settings fall back to a built-in
 * table when the user defaults hold no non-empty string. Bundle information sits behind one mutex
 * and the log text behind another. The failure log is written as a UTF-16 file on the Desktop, and
 * resource files are looked up under the ResourceFolder setting, which defaults to the folder
 * given at build time.
 */
#include "importers/ImportSupport.h"

#include <cctype>
#include <chrono>
#include <mutex>

#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"

#ifndef FABLEMARK_RESOURCE_DIR
#define FABLEMARK_RESOURCE_DIR "resources"
#endif

namespace fm {

ImportStats stats;

double importWallTime() {
    using namespace std::chrono;
    // Seconds since the steady clock's epoch, which is unspecified, so only the difference between
    // two calls is meaningful.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

const Value::Dictionary& settingDefaults() {
    // A function-local static, so the table is built once, on first use.
    static const Value::Dictionary defaults{
        {ImportSettingKey::FigmaAPIBase, "https://api.figma.com"},
        {ImportSettingKey::FigmaWebBase, "https://www.figma.com"},
        {ImportSettingKey::FigmaClientID, "Qm7rTz2WxKc9LbHd4NfYs1"},
        {ImportSettingKey::FigmaClientSecret, "Hv3nPq8ZtRw2LkXc6YbMa9JdFs4GeU"},
        {ImportSettingKey::MakerWebHost, "https://fablemark.tarnwick.com"},
        {ImportSettingKey::SupportEmail, "support@tarnwick.com"},
        {ImportSettingKey::ResourceFolder, FABLEMARK_RESOURCE_DIR},
    };
    return defaults;
}

std::mutex bundleMutex;
Value::Dictionary& bundleInfo() {
    static Value::Dictionary info{{"CFBundleVersion", "1"},
                                  {"CFBundleShortVersionString", "1.0"},
                                  {"CommitID", "unknown"}};
    return info;
}

}  // namespace

std::string importSetting(const char* key) {
    Value stored = UserDefaults::standardUserDefaults().objectForKey(key);
    // An empty stored string counts as unset, so clearing a setting in the user defaults brings
    // back the default rather than an empty address.
    if (stored.isString() && !stored.asString().empty()) return stored.asString();
    return settingDefaults().get(key).asString();
}

void setImportBundleInfo(Value::Dictionary info) {
    std::lock_guard<std::mutex> lock(bundleMutex);
    // Keys are merged one at a time, so a partial dictionary overrides only the keys it names and
    // earlier values for other keys stay.
    for (const auto& [k, v] : info) bundleInfo().set(k, v);
}

Value importBundleInfo(const char* key) {
    std::lock_guard<std::mutex> lock(bundleMutex);
    return bundleInfo().get(key);
}

int64_t importBundleVersion() {
    Value v = importBundleInfo("CFBundleVersion");
    if (v.isNumber()) return v.asInteger();
    if (v.isString()) {
        try {
            // std::stoll reads a leading number, so "42" gives 42 and "12abc" gives 12. A
            // non-numeric or out-of-range string throws and gives 0.
            return std::stoll(v.asString());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

void ImportLog::append(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
}

void ImportLog::replace(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
}

std::string ImportLog::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::string importFailureLogPath() {
    return files::appendingPathComponent(files::desktopDirectory(), "Fablemark Import Log.txt");
}

std::optional<std::string> writeImportFailureLog(std::string_view text) {
    std::u16string units = toUTF16(text);
    std::string bytes;
    bytes.reserve(2 + units.size() * 2);
    // FF FE is the little-endian byte-order mark. Each UTF-16 unit then follows low byte first, so
    // 'A' (0x0041) is written as 41 00.
    bytes += '\xFF';
    bytes += '\xFE';
    for (char16_t u : units) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    const std::string path = importFailureLogPath();
    files::createDirectory(files::deletingLastPathComponent(path), true, nullptr, 0700);
    if (!files::writeFile(path, bytes, true)) return std::nullopt;
    return path;
}

std::optional<std::string> importResourcePath(std::string_view name, std::string_view extension) {
    // An empty name, a slash or ".." is refused, so the name stays a single entry inside the
    // sketch subfolder.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
        return std::nullopt;
    std::string path = files::appendingPathComponent(
        files::appendingPathComponent(importSetting(ImportSettingKey::ResourceFolder), "sketch"),
        std::string(name) + "." + std::string(extension));
    bool isDirectory = false;
    // A directory with that name is treated like a missing file.
    if (!files::fileExists(path, &isDirectory) || isDirectory) return std::nullopt;
    return path;
}

}  // namespace fm
