/*
 * Produces and reads prefixed cipher text. encryptData takes the current tag from getCurrentKeyTag
 * and gets that tag's 32-byte key. It derives the cipher and MAC subkeys with getSubkey and puts
 * the description, IV and MAC before the cipher text, and decryptData reads the description back
 * to choose the tag, layout and key. Tag rotation and key creation are serialized process-wide by
 * a recursive lock, while each encrypter caches one key per tag under its own mutex. The string
 * methods wrap the byte ones with Base64 and a UTF-8 check.
 */
#include "telemetry/TLEncrypter.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/Text.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLKeychainUtil.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
constexpr const char* kAlgorithm = "AES/HmacSHA256";
constexpr const char* kOlderAlgorithm = "AES";

// Guards the current tag with its rotation and the making of keys, for every encrypter of the process.
std::recursive_mutex& processLock() {
    // Recursive because getCurrentKeyTag holds it while calling rotateToNewKeyTag, which takes it
    // again.
    static std::recursive_mutex m;
    return m;
}

std::optional<crypto::Bytes> storedKey(const std::string& keyTag) {
    auto text = TLKeychainUtil::stringForKey(keyTag);
    if (!text) return std::nullopt;
    auto key = base64Decode(*text);
    if (!key || key->size() != TLEncrypter::kKeySize) {
        TLLogError(kTLLogTag, "The stored encryption key '%@' is damaged.", keyTag);
        // getKeyWithKeyTag sees this as present, skips generation and turns the empty bytes into
        // none.
        return crypto::Bytes();  // present but unusable: never replaced by a new key
    }
    return key;
}

crypto::Bytes slice(const crypto::Bytes& data, size_t from, size_t length) {
    // Callers first check that from + length fits in the data; decryptData does so against
    // cipherStart.
    return crypto::Bytes(data.begin() + static_cast<ptrdiff_t>(from),
                         data.begin() + static_cast<ptrdiff_t>(from + length));
}
}  // namespace

std::string TLEncrypter::getMetadataStringWithKeyTag(const std::string& keyTag, const std::string& algorithmName) {
    // With kKeyTag and kAlgorithm this gives the 47 characters
    // "kTMEncryptionKeyTag/AES/HmacSHA256/CBC/PKCS7/32".
    return format("%@/%@/%@/%@/%d", keyTag, algorithmName, "CBC", "PKCS7", static_cast<int>(kKeySize));
}

std::string TLEncrypter::getMetadataStringWithKeyTag(const std::string& keyTag) {
    return getMetadataStringWithKeyTag(keyTag, kOlderAlgorithm);
}

bool TLEncrypter::hasOldMetadata(const std::string& description, const std::string& keyTag) {
    return description == getMetadataStringWithKeyTag(keyTag);
}

std::string TLEncrypter::getCurrentKeyTag() {
    // The lock spans the read, the expiry check and the rotation, so two encrypters cannot both
    // see an expired tag and rotate twice.
    std::lock_guard<std::recursive_mutex> lock(processLock());
    Value metadata = TLTelemetryUserDefaults::shared().objectForKey(kMetadataKey);
    if (!metadata.isString()) {
        rotateToNewKeyTag(kKeyTagAlternate);
        return kKeyTagAlternate;
    }
    const std::string& text = metadata.asString();
    const size_t slash = text.find('/');
    const std::string tag = text.substr(0, slash);
    std::optional<double> expiry = slash == std::string::npos
                                       ? std::nullopt
                                       : TLUtility::dateFromISO8601(std::string_view(text).substr(slash + 1));
    // A missing slash, an unparsable date or a past expiry all switch tags: kKeyTag goes to the
    // alternate, and any other tag goes to kKeyTag.
    if (!expiry || *expiry < TLUtility::currentDate()) {
        const std::string next = tag == kKeyTag ? kKeyTagAlternate : kKeyTag;
        rotateToNewKeyTag(next);
        return next;
    }
    return tag;
}

void TLEncrypter::rotateToNewKeyTag(const std::string& keyTag) {
    std::lock_guard<std::recursive_mutex> lock(processLock());
    const std::string expiry = TLUtility::dateToISO8601(TLUtility::currentDate() + kKeyLifetime);
    // Only the settings entry changes. A key already stored under the tag is reused, so older data
    // under either tag still finds its key.
    TLTelemetryUserDefaults::shared().setObject(Value(keyTag + "/" + expiry), kMetadataKey);
}

std::optional<TLEncrypter::Bytes> TLEncrypter::cachedKey(const std::string& keyTag) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // Any tag other than kKeyTag maps to the alternate slot.
    return keyTag == kKeyTag ? originalKeyData_ : alternateKeyData_;
}

std::optional<TLEncrypter::Bytes> TLEncrypter::getKeyWithKeyTag(const std::string& keyTag) {
    if (auto key = cachedKey(keyTag)) return key;
    std::optional<Bytes> key = storedKey(keyTag);
    // If the key is absent from the store, the store is read again under the process lock, since
    // another encrypter may have made the key meanwhile. Only then is a new key generated. The
    // process lock is taken before the cache mutex.
    if (!key) {
        std::lock_guard<std::recursive_mutex> lock(processLock());
        key = storedKey(keyTag);
        if (!key) key = generateAndSaveKeyWithTag(keyTag);
        if (!key) return std::nullopt;
        std::lock_guard<std::mutex> cacheLock(cacheMutex_);
        (keyTag == kKeyTag ? originalKeyData_ : alternateKeyData_) = key;
    }
    // An empty key, from a damaged store entry, gives none.
    if (key->empty()) return std::nullopt;
    return key;
}

std::optional<TLEncrypter::Bytes> TLEncrypter::generateAndSaveKeyWithTag(const std::string& keyTag) {
    auto key = crypto::randomBytes(kKeySize);
    if (!key) {
        TLLogError(kTLLogTag, "Error generating encryption key. Error code: %d", -1);
        return std::nullopt;
    }
    TLKeychainUtil::storeString(base64Encode(*key), keyTag);
    return key;
}

std::optional<TLEncrypter::Bytes> TLEncrypter::generateInitializationVector() {
    auto iv = crypto::randomBytes(kIVSize);
    if (!iv) TLLogError(kTLLogTag, "Error generating initialization vector. Error code: %d", -1);
    return iv;
}

std::optional<TLEncrypter::Bytes> TLEncrypter::getSubkey(const Bytes& key, size_t outputSize) {
    if (outputSize < 1) {
        TLLogError(kTLLogTag, "%@: %@", "Invalid output data length.", "Output data length must be greater than zero.");
        return std::nullopt;
    }
    Bytes out;
    Bytes previous;
    // For 40 bytes: T0 = HMAC(key, 00) and T1 = HMAC(key, T0 || 01) give 64 bytes, which are cut
    // to 40.
    for (uint8_t i = 0; out.size() < outputSize; ++i) {
        Bytes input = previous;
        input.push_back(i);
        previous = crypto::hmacSHA256(key, input);
        out.insert(out.end(), previous.begin(), previous.end());
    }
    out.resize(outputSize);
    return out;
}

TLEncrypter::Bytes TLEncrypter::getMacBytes(const Bytes& authenticationKey, const Bytes& data) {
    return crypto::hmacSHA256(authenticationKey, data);
}

std::optional<TLEncrypter::Bytes> TLEncrypter::performCryptoOperation(crypto::CipherOperation operation,
                                                                      const Bytes& input,
                                                                      const Bytes* initializationVector,
                                                                      const Bytes& key) {
    auto out = crypto::aes256CBC(operation, input, key, initializationVector);
    if (!out) TLLogError(kTLLogTag, "Error performing encryption or decryption.");
    return out;
}

std::optional<size_t> TLEncrypter::loadMetadataLocation(const Bytes& data) {
    // Neither the tag nor the description holds a ':', so the first one ends the description, and
    // the IV and MAC bytes after it are never scanned.
    for (size_t i = 0; i < data.size(); ++i)
        if (data[i] == ':') return i;
    return std::nullopt;
}

std::optional<std::string> TLEncrypter::loadMetadata(const Bytes& data, size_t location) {
    // min keeps a location past the end from reading beyond the data.
    std::string text(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min(location, data.size())));
    if (!isValidUTF8(text)) return std::nullopt;
    return text;
}

std::optional<TLEncrypter::Bytes> TLEncrypter::encryptData(const Bytes& plain) {
    const std::string tag = getCurrentKeyTag();
    auto key = getKeyWithKeyTag(tag);
    if (!key) return std::nullopt;
    auto encryptionKey = getSubkey(*key, kKeySize);
    auto authenticationKey = getSubkey(*key, 16);
    auto iv = generateInitializationVector();
    if (!encryptionKey || !authenticationKey || !iv) return std::nullopt;
    auto cipher = performCryptoOperation(crypto::CipherOperation::Encrypt, plain, &*iv, *encryptionKey);
    if (!cipher) return std::nullopt;
    // The MAC is computed over the cipher text alone, after encryption.
    const Bytes mac = getMacBytes(*authenticationKey, *cipher);
    const std::string description = getMetadataStringWithKeyTag(tag, kAlgorithm);
    // For 5 plain bytes: 47 description bytes, ':' at 47, IV at 48 to 63, MAC at 64 to 95, and one
    // 16-byte padded block from 96, for 112 bytes in all.
    Bytes out(description.begin(), description.end());
    out.push_back(':');
    out.insert(out.end(), iv->begin(), iv->end());
    out.insert(out.end(), mac.begin(), mac.end());
    out.insert(out.end(), cipher->begin(), cipher->end());
    return out;
}

std::optional<TLEncrypter::Bytes> TLEncrypter::decryptData(const Bytes& data) {
    // A header is one of the descriptions this encrypter writes or wrote; anything else (legacy cipher text that
    // happens to hold a ":" byte included) is legacy cipher text.
    std::optional<std::string> description;
    std::string tag;
    if (auto location = loadMetadataLocation(data)) {
        description = loadMetadata(data, *location);
        if (description) {
            tag = description->substr(0, description->find('/'));
            const bool known = tag == kKeyTag || tag == kKeyTagAlternate;
            // Only the two known tags, with exactly the new or the older description, count as a
            // header.
            if (!known ||
                (*description != getMetadataStringWithKeyTag(tag, kAlgorithm) && !hasOldMetadata(*description, tag))) {
                description.reset();
            }
        }
    }
    if (!description) {
        // Legacy cipher text: the whole data is decrypted with kKeyTag's key and no IV passed.
        auto key = getKeyWithKeyTag(kKeyTag);
        if (!key) return std::nullopt;
        return performCryptoOperation(crypto::CipherOperation::Decrypt, data, nullptr, *key);
    }
    auto key = getKeyWithKeyTag(tag);
    if (!key) return std::nullopt;
    const size_t ivStart = description->size() + 1;
    const bool older = hasOldMetadata(*description, tag);
    // For kKeyTag the new description is 47 bytes, so the IV is at 48 and the cipher at 96; the
    // older one is 36 bytes, so the IV is at 37 and the cipher at 53.
    const size_t cipherStart = ivStart + kIVSize + (older ? 0 : kMacSize);
    if (data.size() < cipherStart) {
        TLLogError(kTLLogTag, "Encrypted data is shorter than its layout (%tu bytes).", data.size());
        return std::nullopt;
    }
    const Bytes iv = slice(data, ivStart, kIVSize);
    const Bytes cipher = slice(data, cipherStart, data.size() - cipherStart);
    if (older) return performCryptoOperation(crypto::CipherOperation::Decrypt, cipher, &iv, *key);

    auto encryptionKey = getSubkey(*key, kKeySize);
    auto authenticationKey = getSubkey(*key, 16);
    if (!encryptionKey || !authenticationKey) return std::nullopt;
    const Bytes mac = slice(data, ivStart + kIVSize, kMacSize);
    // The MAC is checked before any decryption, in time that does not depend on where the bytes
    // differ, so altered data never reaches the cipher or its padding check.
    if (!crypto::constantTimeEqual(getMacBytes(*authenticationKey, cipher), mac)) {
        TLLogError(kTLLogTag, "Could not authenticate MAC value.");
        return std::nullopt;
    }
    return performCryptoOperation(crypto::CipherOperation::Decrypt, cipher, &iv, *encryptionKey);
}

std::optional<std::string> TLEncrypter::encryptString(const std::string& plain) {
    auto encrypted = encryptData(Bytes(plain.begin(), plain.end()));
    if (!encrypted) return std::nullopt;
    return base64Encode(*encrypted);
}

std::optional<std::string> TLEncrypter::decryptString(const std::string& encrypted) {
    auto data = base64Decode(encrypted);
    if (!data) {
        TLLogWarning(kTLLogTag, "Conversion of encrypted string to NSData failed.");
        return std::nullopt;
    }
    auto plain = decryptData(*data);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // Decryption can succeed on bytes that are not text, so they are checked before becoming a
    // string.
    if (!isValidUTF8(text)) {
        TLLogWarning(kTLLogTag, "Converting decrypted NSData to NSString failed.");
        return std::nullopt;
    }
    return text;
}

}  // namespace fm
