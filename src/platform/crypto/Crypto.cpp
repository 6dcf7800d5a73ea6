/*
 * Thin wrappers over libcrypto that check sizes before narrowing them to the `int` lengths OpenSSL
 * takes, own the cipher context through a unique_ptr so every early return frees it, and report
 * failure as no value, or as 0 for a random number.
 */
#include "platform/crypto/Crypto.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace fm::crypto {

std::optional<Bytes> randomBytes(size_t count) {
    Bytes out(count);
    // A count of 0 answers an empty vector without touching RAND_bytes; a count too large for an
    // int answers none.
    if (count == 0) return out;
    if (count > static_cast<size_t>(INT32_MAX) || RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        return std::nullopt;
    }
    return out;
}

uint32_t randomUniform(uint32_t upperBound) {
    if (upperBound < 2) return 0;
    // Reject the values of the last, partial run of upperBound so that every result is equally likely.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % upperBound);
    for (;;) {
        uint32_t r = 0;
        // A failed random source answers 0, which cannot be told apart from a drawn 0.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
        if (r < limit) return r % upperBound;
    }
}

std::optional<Bytes> aes256CBC(CipherOperation operation, const Bytes& input, const Bytes& key, const Bytes* iv) {
    // The input bound keeps the input size plus a padding block inside an int.
    if (key.size() != 32 || (iv && iv->size() != 16) || input.size() > static_cast<size_t>(INT32_MAX - 32)) {
        return std::nullopt;
    }
    const uint8_t zeroIV[16] = {};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    const int enc = operation == CipherOperation::Encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv ? iv->data() : zeroIV, enc) != 1) {
        return std::nullopt;
    }
    // The buffer has room for the input plus a full padding block. It is then cut to what was
    // written: encrypting 20 bytes gives 32, and encrypting 16 gives 32 too.
    Bytes out(input.size() + 17);
    int written = 0, final = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
        return std::nullopt;
    }
    // On decrypt, bad padding fails here, so a wrong key usually shows up as none.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final) != 1) return std::nullopt;
    out.resize(static_cast<size_t>(written + final));
    return out;
}

Bytes hmacSHA256(const Bytes& key, const uint8_t* data, size_t length) {
    Bytes out(32);
    unsigned int len = 0;
    // The static byte gives OpenSSL a non-null pointer for an empty key or empty data; the length
    // passed stays 0, so it is never read.
    static const uint8_t empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), length ? data : &empty, length,
         out.data(), &len);
    out.resize(len);
    return out;
}

std::array<uint8_t, 32> sha256(const void* data, size_t length) {
    std::array<uint8_t, 32> digest{};
    SHA256(static_cast<const unsigned char*>(data), length, digest.data());
    return digest;
}

std::string sha256Hex(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    auto digest = sha256(text.data(), text.size());
    std::string out;
    out.reserve(64);
    for (uint8_t b : digest) {
        // High nibble first: byte 0xa7 becomes "a7", so 32 bytes give 64 characters.
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

bool constantTimeEqual(const Bytes& a, const Bytes& b) {
    // Inputs of different sizes answer false at once; only the contents of equal-length inputs are
    // compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fm::crypto
