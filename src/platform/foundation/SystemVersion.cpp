/*
 * Turns up to three system texts into one "a.b.c" version: Debian's point release when the system
 * is Debian, else os-release's VERSION_ID, else the kernel release, each tried only when the one
 * before yields no leading number, with "0.0.0" when none does. current reads the files and uname
 * once and keeps the result for the process.
 */
#include "platform/foundation/SystemVersion.h"

#include <sys/utsname.h>

#include <cstdint>

#include "platform/foundation/Files.h"

namespace fm {

namespace {

// "12.8", "22.04", "6.1.0-28-amd64" -> up to three leading numbers as "a.b.c"; nullopt without a first number.
std::optional<std::string> threePartVersion(const std::string& text) {
    uint64_t parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            // A later part needs a dot followed by a digit, else parsing stops with the parts read
            // so far: "12." gives "12.0.0".
            if (pos + 1 >= text.size() || text[pos] != '.' || text[pos + 1] < '0' || text[pos + 1] > '9') break;
            pos++;
        }
        // Each part stops after nine digits, so it cannot overflow; a tenth digit then fails the
        // dot test and leaves the later parts 0.
        size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9)
            parts[i] = parts[i] * 10 + static_cast<uint64_t>(text[pos++] - '0');
        // Only the first part can fail here, since later parts start with a checked digit;
        // "bookworm/sid" gives nullopt.
        if (pos == start) return std::nullopt;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    return line;
}

}  // namespace

std::string osReleaseValue(const std::string& text, const std::string& key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // The line must begin with the key and "=", so "ID" does not match "ID_LIKE=..."; the
        // first matching line wins.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Only a matching pair of quotes is stripped; anything inside is kept as written.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::optional<std::string> readOSRelease() {
    auto text = files::readTextFile("/etc/os-release");
    if (!text) text = files::readTextFile("/usr/lib/os-release");
    return text;
}

SystemVersion SystemVersion::from(const std::optional<std::string>& debianVersion,
                                  const std::optional<std::string>& osRelease, const std::string& kernelRelease) {
    SystemVersion result;
    result.build = kernelRelease;
    // Debian's point release, where the system is Debian itself (derivatives keep Debian's file but have their
    // own numbering; testing has a code name there).
    std::string id = osRelease ? osReleaseValue(*osRelease, "ID") : "";
    std::optional<std::string> version;
    // A missing ID counts as Debian too. An os-release with ID=ubuntu skips the Debian file, and
    // its VERSION_ID "22.04" gives "22.4.0".
    if (debianVersion && (id.empty() || id == "debian")) version = threePartVersion(firstLine(*debianVersion));
    if (!version && osRelease) version = threePartVersion(osReleaseValue(*osRelease, "VERSION_ID"));
    if (!version) version = threePartVersion(kernelRelease);
    result.version = version.value_or("0.0.0");
    return result;
}

const SystemVersion& SystemVersion::current() {
    static const SystemVersion current = [] {
        utsname uts{};
        // A failing uname leaves the kernel release empty, so the last fallback yields nothing.
        std::string kernel = uname(&uts) == 0 ? uts.release : "";
        return from(files::readTextFile("/etc/debian_version"), readOSRelease(), kernel);
    }();
    return current;
}

}  // namespace fm
