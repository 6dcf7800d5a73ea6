/*
 * Makes version 4 UUIDs from kernel randomness and converts them to and from 36-character text.
 * Parsing reads hex pairs around dashes at fixed offsets; printing writes upper-case digits with
 * the same layout.
 */
#include "platform/foundation/UUID.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <cerrno>
#include <random>

namespace fm {

namespace {

// Retries on EINTR and after short reads; any other getrandom error falls back to
// std::random_device for the remaining bytes, keeping the low 8 bits of each draw.
void randomBytes(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(r);
    }
    if (got < n) {
        std::random_device rd;
        for (; got < n; ++got) out[got] = static_cast<uint8_t>(rd());
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    UUID u;
    randomBytes(u.bytes.data(), u.bytes.size());
    // Keeps the low nibble and sets the high nibble to 4.
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    // Sets the top two bits to binary 10.
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // variant 1
    return u;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    // 32 hex digits plus 4 dashes.
    if (text.size() != 36) return std::nullopt;
    UUID u;
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Groups are 8, 4, 4, 4 and 12 digits, all even, so a pair never starts at offset 35 and
        // text[i + 1] stays in range.
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    // 16 pairs read, so every byte is filled.
    return u;
}

std::string UUID::string() const {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

}  // namespace fm
