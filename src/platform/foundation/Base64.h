#pragma once
// Standard Base64 (RFC 4648: its alphabet, "=" padding, no line breaks), the program's one, and the value of an
// HTTP Basic "Authorization" header built on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// The length of the Base64 text of `length` bytes; 0 when it would not fit in a size_t.
size_t base64EncodedLength(size_t length);
// Writes the Base64 text of the bytes at `out` (room for base64EncodedLength(length) characters, no NUL is
// written) and answers the end of what it wrote.
char* base64EncodeTo(const uint8_t* data, size_t length, char* out);

std::string base64Encode(const uint8_t* data, size_t length);
inline std::string base64Encode(const std::vector<uint8_t>& data) { return base64Encode(data.data(), data.size()); }
inline std::string base64Encode(std::string_view bytes) {
    return base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Decoding skips characters outside the alphabet (line breaks, blanks); none when what remains is not Base64 (a
// length that cannot be, padding in the middle). Padding may be left off.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// "Basic " and the Base64 of the bytes of "<user>:<password>", as the header "Authorization" carries them.
std::string httpBasicAuthorization(std::string_view user, std::string_view password);

}  // namespace fm
