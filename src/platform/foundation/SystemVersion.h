#pragma once
// How this installation describes itself: one version and one build for every log and report, so that crash
// logs and other logs name the same system.
#include <optional>
#include <string>

namespace fm {

struct SystemVersion {
    // "major.minor.patch": Debian's point release from /etc/debian_version ("12.8" -> "12.8.0") on Debian, else
    // VERSION_ID of os-release ("22.04" -> "22.4.0"), else the kernel's release numbers.
    std::string version;
    // The kernel's release ("6.1.0-28-amd64").
    std::string build;

    // The running system's (read once per process).
    static const SystemVersion& current();
    // From the texts of /etc/debian_version and os-release and the kernel release (each may be missing).
    static SystemVersion from(const std::optional<std::string>& debianVersion,
                              const std::optional<std::string>& osRelease, const std::string& kernelRelease);
};

// A value of an os-release text, quotes removed; empty when the key is absent.
std::string osReleaseValue(const std::string& osRelease, const std::string& key);
// The text of /etc/os-release (or /usr/lib/os-release), nullopt when neither can be read.
std::optional<std::string> readOSRelease();

}  // namespace fm
