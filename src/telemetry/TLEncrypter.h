#pragma once
// Encrypts the short strings the SDK keeps at rest (the target tokens of stored logs): AES-256-CBC with
// PKCS#7 padding under a subkey of a 256-bit key, authenticated with HMAC-SHA256 under another subkey. Keys
// live in the key store under two alternating tags; the current tag and its expiry (a year) are kept in the
// SDK's settings ("EncryptionKeyMetadata": "<tag>/<ISO 8601 expiry>"), shared by every encrypter.
//
// Written layout: "<tag>/AES/HmacSHA256/CBC/PKCS7/32" ":" IV(16) MAC(32) cipher. Also read: the older
// "<tag>/AES/CBC/PKCS7/32" ":" IV(16) cipher (the tag's key itself, no MAC) and legacy bare cipher text (the key
// of "kTMEncryptionKeyTag", zero IV). Strings are the standard Base64 of the whole layout.
//
// Refusals give none after one log line: data whose MAC does not match, data shorter than its layout, a
// failing random source (no key or IV is ever made of anything else) and a failing cipher.
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/Crypto.h"
#include "telemetry/TLLogDBStorage.h"

namespace fm {

class TLEncrypter : public TLStringEncrypter {
public:
    using Bytes = crypto::Bytes;
    static constexpr const char* kKeyTag = "kTMEncryptionKeyTag";
    static constexpr const char* kKeyTagAlternate = "kTMEncryptionKeyTagAlternate";
    static constexpr const char* kMetadataKey = "EncryptionKeyMetadata";
    static constexpr double kKeyLifetime = 365 * 24 * 3600.0;
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kIVSize = 16;
    static constexpr size_t kMacSize = 32;

    std::optional<std::string> encryptString(const std::string& plain) override;
    std::optional<std::string> decryptString(const std::string& encrypted) override;
    std::optional<Bytes> encryptData(const Bytes& plain);
    std::optional<Bytes> decryptData(const Bytes& data);

    // The tag's key: cached, else from the key store, else made and stored (under the process-wide lock, so
    // one tag never gets two keys). None when no key can be had.
    std::optional<Bytes> getKeyWithKeyTag(const std::string& keyTag);

    // T0 T1 ... with Ti = HMAC-SHA256(key; Ti-1 || i), cut to `outputSize` bytes; none (after an error line)
    // for a size of 0.
    static std::optional<Bytes> getSubkey(const Bytes& key, size_t outputSize);
    // HMAC-SHA256 of the data under the authentication key.
    static Bytes getMacBytes(const Bytes& authenticationKey, const Bytes& data);
    // Whether the description is the older one (no MAC) of the tag.
    static bool hasOldMetadata(const std::string& description, const std::string& keyTag);
    // The position of the first ":" byte.
    static std::optional<size_t> loadMetadataLocation(const Bytes& data);
    // The bytes before the position as text; none when they are not UTF-8.
    static std::optional<std::string> loadMetadata(const Bytes& data, size_t location);

    // The current tag, rotated to the other one when its expiry has passed (the alternate one at first use).
    static std::string getCurrentKeyTag();
    // Makes the tag current for a year from now.
    static void rotateToNewKeyTag(const std::string& keyTag);
    static std::optional<Bytes> performCryptoOperation(crypto::CipherOperation operation, const Bytes& input,
                                                       const Bytes* initializationVector, const Bytes& key);
    // 32 random bytes stored (Base64) in the key store under the tag; none when the random source fails.
    static std::optional<Bytes> generateAndSaveKeyWithTag(const std::string& keyTag);
    static std::optional<Bytes> generateInitializationVector();
    // "<tag>/<algorithm>/CBC/PKCS7/32".
    static std::string getMetadataStringWithKeyTag(const std::string& keyTag, const std::string& algorithmName);
    // The older description ("AES").
    static std::string getMetadataStringWithKeyTag(const std::string& keyTag);

private:
    std::optional<Bytes> cachedKey(const std::string& keyTag);

    std::mutex cacheMutex_;
    std::optional<Bytes> originalKeyData_;
    std::optional<Bytes> alternateKeyData_;
};

}  // namespace fm
