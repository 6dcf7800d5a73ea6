#pragma once
// Cryptographic primitives on OpenSSL's libcrypto: secure random bytes and numbers, AES-256 in CBC mode with
// PKCS#7 padding, HMAC-SHA256 and SHA-256.
// (Base64 is foundation's: platform/foundation/Base64.h.)
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm::crypto {

using Bytes = std::vector<uint8_t>;

// `count` bytes from the system's secure random source; none when the source fails (callers refuse to go on
// rather than use predictable bytes).
std::optional<Bytes> randomBytes(size_t count);
// A uniformly distributed number from 0 to upperBound - 1 (0 for an upper bound of 0), without modulo bias.
uint32_t randomUniform(uint32_t upperBound);

enum class CipherOperation { Encrypt, Decrypt };
// AES-256-CBC with PKCS#7 padding. `key` must hold 32 bytes and `iv`, when given, 16 (none means all zero).
// None on a wrong key or IV size, bad padding or any other failure.
std::optional<Bytes> aes256CBC(CipherOperation operation, const Bytes& input, const Bytes& key,
                               const Bytes* iv = nullptr);

// HMAC-SHA256 of the data under the key (32 bytes).
Bytes hmacSHA256(const Bytes& key, const uint8_t* data, size_t length);
inline Bytes hmacSHA256(const Bytes& key, const Bytes& data) { return hmacSHA256(key, data.data(), data.size()); }

std::array<uint8_t, 32> sha256(const void* data, size_t length);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// Compares in time independent of where the inputs differ.
bool constantTimeEqual(const Bytes& a, const Bytes& b);

}  // namespace fm::crypto
