// The one description of the running system: which file wins, and the three-part form.
#include <gtest/gtest.h>

#include "platform/foundation/SystemVersion.h"

namespace fm {
namespace {

TEST(SystemVersion, PointReleaseOsReleaseOrKernelInThreeParts) {
    const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n";
    const std::string ubuntu = "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n";
    const std::string derivative = "NAME=\"LMDE\"\nVERSION_ID=\"6\"\nID=linuxmint\nID_LIKE=debian\n";
    // Each case gives the debianVersion and osRelease texts (nullopt when absent), the kernel
    // string, and the expected three-part version.
    struct Case {
        std::optional<std::string> debianVersion, osRelease;
        std::string kernel, version;
    } cases[] = {
        {"12.8\n", debian, "6.1.0-28-amd64", "12.8.0"},
        {"12.10\n", debian, "6.1.0-28-amd64", "12.10.0"},
        {"11.11.1\n", debian, "", "11.11.1"},
        {"trixie/sid\n", "VERSION_CODENAME=trixie\nID=debian\n", "6.12.6-amd64", "6.12.6"},  // testing: no number
        {"bookworm/sid\n", ubuntu, "6.5.0-14-generic", "22.4.0"},
        {"12.8\n", derivative, "6.1.0", "6.0.0"},  // a derivative's own numbering goes with its own name
        {std::nullopt, debian, "6.1.0", "12.0.0"},
        {"12.8\n", std::nullopt, "6.1.0", "12.8.0"},
        {std::nullopt, std::nullopt, "6.1.0-28-amd64", "6.1.0"},
        {std::nullopt, std::nullopt, "", "0.0.0"},
    };
    // A numeric point release wins for an os-release ID of debian, while "trixie/sid" falls back
    // to the kernel's leading numbers. Another ID uses its own VERSION_ID padded to three parts
    // (22.04 gives 22.4.0), and with nothing usable the result is 0.0.0.
    for (const Case& c : cases) {
        SystemVersion v = SystemVersion::from(c.debianVersion, c.osRelease, c.kernel);
        EXPECT_EQ(v.version, c.version) << c.debianVersion.value_or("-") << " / " << c.osRelease.value_or("-");
        // build is the kernel string unchanged, even when empty.
        EXPECT_EQ(v.build, c.kernel);
    }
    // current() reads the running system, so only non-emptiness is checked.
    EXPECT_FALSE(SystemVersion::current().version.empty());
}

}  // namespace
}  // namespace fm
