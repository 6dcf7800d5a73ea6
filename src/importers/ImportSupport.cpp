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
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

const Value::Dictionary& settingDefaults() {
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
    static Value::Dictionary info{
        {"CFBundleVersion", "1"}, {"CFBundleShortVersionString", "1.0"}, {"CommitID", "unknown"}};
    return info;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encodeExcept(std::string_view text, std::string_view alsoAllowed) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c) || (c != 0 && alsoAllowed.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string importSetting(const char* key) {
    Value stored = UserDefaults::standardUserDefaults().objectForKey(key);
    if (stored.isString() && !stored.asString().empty()) return stored.asString();
    return settingDefaults().get(key).asString();
}

void setImportBundleInfo(Value::Dictionary info) {
    std::lock_guard<std::mutex> lock(bundleMutex);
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
            return std::stoll(v.asString());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string percentEncodeComponent(std::string_view text) { return encodeExcept(text, ""); }

std::string percentEncodeQueryAllowed(std::string_view text) {
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    size_t done = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) &&
            isHex(text[i + 2])) {
            out += encodeExcept(text.substr(done, i - done), "!$&'()*+,;=:@/?");
            out += text.substr(i, 3);
            done = i + 3;
            i += 2;
        }
    }
    out += encodeExcept(text.substr(done), "!$&'()*+,;=:@/?");
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::string> ParsedURL::queryValue(std::string_view name) const {
    for (const auto& [k, v] : queryItems)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<ParsedURL> parseURL(std::string_view url) {
    size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    ParsedURL parsed;
    parsed.scheme = lower(url.substr(0, sep));
    for (char c : parsed.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    parsed.host = lower(host);
    parsed.origin = parsed.scheme + "://" + lower(authority);
    if (end == std::string_view::npos) return parsed;
    rest = rest.substr(end);
    size_t q = rest.find('?');
    if (q == std::string_view::npos) return parsed;
    std::string_view query = rest.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        size_t eq = item.find('=');
        auto name = percentDecode(item.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percentDecode(item.substr(eq + 1));
        if (name && value && !name->empty()) parsed.queryItems.emplace_back(*name, *value);
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return parsed;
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
    if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
        return std::nullopt;
    std::string path = files::appendingPathComponent(
        files::appendingPathComponent(importSetting(ImportSettingKey::ResourceFolder), "sketch"),
        std::string(name) + "." + std::string(extension));
    bool isDirectory = false;
    if (!files::fileExists(path, &isDirectory) || isDirectory) return std::nullopt;
    return path;
}

}  // namespace fm
