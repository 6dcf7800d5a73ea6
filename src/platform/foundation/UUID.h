#pragma once
// Version 4 UUIDs: 16 random bytes; text in upper case 8-4-4-4-12, parsed in any case.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

struct UUID {
    std::array<uint8_t, 16> bytes{};

    // A new random (version 4, variant 1) UUID.
    static UUID random();
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in any case; none for anything else.
    static std::optional<UUID> fromString(std::string_view text);
    std::string string() const;

    bool operator==(const UUID& other) const { return bytes == other.bytes; }
    bool operator!=(const UUID& other) const { return bytes != other.bytes; }
};

}  // namespace fm
