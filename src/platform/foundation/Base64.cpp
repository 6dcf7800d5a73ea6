/*
 * Converts bytes to and from standard Base64 text. Encoding first sizes the output with
 * base64EncodedLength, then fills it through base64EncodeTo. Decoding takes whole four-character
 * groups in one step where it can and otherwise goes one character at a time through a bit
 * accumulator, checking the group shape only at the end.
 */
#include "platform/foundation/Base64.h"

#include <array>
#include <cstdint>

namespace fm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the alphabet; -1 for every other byte.
constexpr std::array<int8_t, 256> kSextets = [] {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}();

}  // namespace

// Each started group of three bytes becomes four characters. For example, 4 bytes make 2 groups
// and 8 characters; the division guards the multiplication by 4 against overflow.
size_t base64EncodedLength(size_t length) {
    const size_t groups = length / 3 + (length % 3 ? 1 : 0);
    return groups > SIZE_MAX / 4 ? 0 : groups * 4;
}

char* base64EncodeTo(const uint8_t* data, size_t length, char* o) {
    size_t i = 0;
    // Each full group of three bytes is packed into 24 bits and split into four 6-bit alphabet
    // indices.
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // A tail of one byte gives two characters and "=="; a tail of two bytes gives three characters
    // and "=". The missing low byte is taken as zero.
    if (i < length) {
        const bool two = i + 1 < length;
        const uint32_t v = uint32_t(data[i]) << 16 | (two ? uint32_t(data[i + 1]) << 8 : 0);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return o;
}

std::string base64Encode(const uint8_t* data, size_t length) {
    std::string out(base64EncodedLength(length), '\0');
    base64EncodeTo(data, length, out.data());
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    // Every four characters yield at most three bytes, and the extra 3 covers a last group given
    // without padding. The vector is cut to the bytes actually written before it is returned.
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    uint8_t* o = out.data();
    uint32_t acc = 0;
    int bits = 0;
    size_t count = 0, padding = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // Four alphabet characters at a quantum's start make three bytes at once (bits is 0 there).
        if (count % 4 == 0 && !padding && end - p >= 4) {
            const int a = kSextets[static_cast<uint8_t>(p[0])], b = kSextets[static_cast<uint8_t>(p[1])],
                      c = kSextets[static_cast<uint8_t>(p[2])], d = kSextets[static_cast<uint8_t>(p[3])];
            // Unknown characters map to -1, so the OR of the four values is negative if any one of
            // them is unknown. In that case the group falls through to the one-character path
            // below.
            if ((a | b | c | d) >= 0) {
                const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
                o[0] = static_cast<uint8_t>(v >> 16);
                o[1] = static_cast<uint8_t>(v >> 8);
                o[2] = static_cast<uint8_t>(v);
                o += 3;
                p += 4;
                count += 4;
                continue;
            }
        }
        const char c = *p++;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = kSextets[static_cast<uint8_t>(c)];
        // Characters outside the alphabet, such as line breaks, are skipped without counting.
        if (v < 0) continue;
        if (padding) return std::nullopt;  // data after padding
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        ++count;
        // Only the low `bits + 8` bits of acc are read, so high bits shifting out of the 32-bit
        // value do no harm. For example, two sextets make 12 bits: one byte comes out and 4 bits
        // are left.
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<uint8_t>(acc >> bits);
        }
    }
    // A lone sextet in the last group holds too few bits for a byte. With padding, the sextets
    // plus the "=" must fill whole groups: "QQ==" has count 2 and padding 2, which makes 4.
    if (count % 4 == 1 || padding > 2 || (padding && (count + padding) % 4 != 0)) return std::nullopt;
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
}

std::string httpBasicAuthorization(std::string_view user, std::string_view password) {
    std::string credentials;
    credentials.reserve(user.size() + 1 + password.size());
    credentials.append(user).append(":").append(password);
    // The user and password are joined with one ":" and encoded as they are, with no escaping of a
    // ":" inside the user.
    return "Basic " + base64Encode(credentials);
}

}  // namespace fm
