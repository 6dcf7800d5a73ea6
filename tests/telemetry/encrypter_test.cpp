// The target-token encrypter with its keys in a private key store: the written layout, the two older layouts
// it reads, key rotation, and every refusal.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include "platform/crypto/KeyStore.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLEncrypter.h"
#include "telemetry/TLKeychainUtil.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;
using Bytes = crypto::Bytes;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class EncrypterTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = files::createUniqueTemporaryDirectory();
        store_ = std::make_unique<KeyStore>(folder_ + "/keys");
        TLKeychainUtil::setKeyStore(store_.get());
        TLTelemetryUserDefaults::shared().removeObjectForKey(TLEncrypter::kMetadataKey);
    }
    void TearDown() override {
        TLKeychainUtil::setKeyStore(nullptr);
        TLTelemetryUserDefaults::shared().removeObjectForKey(TLEncrypter::kMetadataKey);
        files::removeItem(folder_);
    }
    static std::string metadata() {
        return TLTelemetryUserDefaults::shared().objectForKey(TLEncrypter::kMetadataKey).asString();
    }

    ScopedVirtualClock clock_;
    std::string folder_;
    std::unique_ptr<KeyStore> store_;
};

TEST_F(EncrypterTest, TheFirstEncryptionMakesTheAlternateKeyForAYearAndRoundTrips) {
    TLEncrypter encrypter;
    auto first = encrypter.encryptString("tenant-1234-token");
    auto second = encrypter.encryptString("tenant-1234-token");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);  // a fresh IV each time
    EXPECT_EQ(encrypter.decryptString(*first), "tenant-1234-token");
    EXPECT_EQ(encrypter.decryptString(*second), "tenant-1234-token");
    // A new encrypter (a restart) reads the key back from the store.
    EXPECT_EQ(TLEncrypter().decryptString(*first), "tenant-1234-token");

    const std::string description = "kTMEncryptionKeyTagAlternate/AES/HmacSHA256/CBC/PKCS7/32";
    auto data = base64Decode(*first);
    ASSERT_TRUE(data);
    EXPECT_EQ(textOf(Bytes(data->begin(), data->begin() + description.size() + 1)), description + ":");
    // Header, IV, MAC and one block of cipher text.
    EXPECT_EQ(data->size(), description.size() + 1 + 16 + 32 + 32);
    EXPECT_EQ(metadata(),
              "kTMEncryptionKeyTagAlternate/" + TLUtility::dateToISO8601(TLUtility::currentDate() + 31536000));

    // One key, in a file only its owner may read.
    std::string key;
    EXPECT_EQ(store_->copyMatching(TLKeychainUtil::defaultServiceName(), TLEncrypter::kKeyTagAlternate, &key), 0);
    EXPECT_EQ(base64Decode(key)->size(), 32u);
    EXPECT_EQ(store_->copyMatching(TLKeychainUtil::defaultServiceName(), TLEncrypter::kKeyTag, &key),
              KeyStore::kItemNotFound);
    struct stat st {};
    ASSERT_EQ(stat(store_->filePathForService(TLKeychainUtil::defaultServiceName()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EncrypterTest, AfterTheExpiryTheOtherKeyIsUsedAndOldDataStillDecrypts) {
    TLEncrypter encrypter;
    auto before = encrypter.encryptString("before");
    ASSERT_TRUE(before);
    clock_.advance(31536000 - 1);
    auto stillAlternate = encrypter.encryptString("same key");
    EXPECT_EQ(textOf(*base64Decode(*stillAlternate)).substr(0, 28), "kTMEncryptionKeyTagAlternate");
    clock_.advance(2);
    auto after = encrypter.encryptString("after");
    ASSERT_TRUE(after);
    EXPECT_EQ(textOf(*base64Decode(*after)).substr(0, 20), "kTMEncryptionKeyTag/");
    EXPECT_EQ(metadata(), "kTMEncryptionKeyTag/" + TLUtility::dateToISO8601(TLUtility::currentDate() + 31536000));
    EXPECT_EQ(encrypter.decryptString(*before), "before");
    EXPECT_EQ(encrypter.decryptString(*after), "after");

    // Unparsable metadata counts as expired.
    TLTelemetryUserDefaults::shared().setObject(Value("kTMEncryptionKeyTag/never"), TLEncrypter::kMetadataKey);
    EXPECT_EQ(TLEncrypter::getCurrentKeyTag(), TLEncrypter::kKeyTagAlternate);
}

TEST_F(EncrypterTest, TheOlderLayoutsAreRead) {
    TLEncrypter encrypter;
    auto key = encrypter.getKeyWithKeyTag(TLEncrypter::kKeyTag);
    ASSERT_TRUE(key);
    const Bytes iv(16, 7);

    // Older: header without MAC, the key itself.
    Bytes older = bytesOf(TLEncrypter::getMetadataStringWithKeyTag(TLEncrypter::kKeyTag) + ":");
    EXPECT_EQ(textOf(older), "kTMEncryptionKeyTag/AES/CBC/PKCS7/32:");
    older.insert(older.end(), iv.begin(), iv.end());
    auto cipher = crypto::aes256CBC(crypto::CipherOperation::Encrypt, bytesOf("older token"), *key, &iv);
    older.insert(older.end(), cipher->begin(), cipher->end());
    EXPECT_EQ(encrypter.decryptString(base64Encode(older)), "older token");

    // Legacy: bare cipher text under the original key and a zero IV, also when it begins with a ":" byte (so
    // that the bytes before it are valid, empty UTF-8 text): that is not a header.
    bool colonFirst = false;
    for (int i = 0; i < 20000 && !colonFirst; ++i) {
        const std::string plain = std::to_string(i) + " legacy token";  // the first block differs each time
        auto legacy = crypto::aes256CBC(crypto::CipherOperation::Encrypt, bytesOf(plain), *key);
        colonFirst = legacy->front() == ':';
        if (i < 50 || colonFirst) ASSERT_EQ(encrypter.decryptString(base64Encode(*legacy)), plain);
    }
    EXPECT_TRUE(colonFirst);
}

TEST_F(EncrypterTest, TamperedShortOrForeignInputIsRefused) {
    LogCapture log;
    TLEncrypter encrypter;
    auto data = encrypter.encryptData(bytesOf("token"));
    ASSERT_TRUE(data);
    const size_t macStart = std::string("kTMEncryptionKeyTagAlternate/AES/HmacSHA256/CBC/PKCS7/32:").size() + 16;

    Bytes tampered = *data;
    tampered[macStart + 3] ^= 1;
    EXPECT_FALSE(encrypter.decryptData(tampered));
    EXPECT_EQ(log.count("Could not authenticate MAC value.", TLLogLevelError), 1u);

    tampered = *data;
    tampered.back() ^= 1;  // the cipher text: the MAC no longer matches either
    EXPECT_FALSE(encrypter.decryptData(tampered));
    EXPECT_EQ(log.count("Could not authenticate MAC value."), 2u);

    // Shorter than header, IV and MAC: nothing is read beyond the input.
    for (size_t length : {macStart - 1, macStart + 31}) {
        EXPECT_FALSE(encrypter.decryptData(Bytes(data->begin(), data->begin() + static_cast<ptrdiff_t>(length))));
    }
    EXPECT_TRUE(log.contains("shorter than its layout", TLLogLevelError));

    EXPECT_FALSE(encrypter.decryptString("not base64 !!"));
    EXPECT_TRUE(log.contains("Conversion of encrypted string to NSData failed.", TLLogLevelWarning));
    EXPECT_FALSE(encrypter.decryptString(""));
}

int failingBytes(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }

TEST_F(EncrypterTest, AFailingRandomSourceRefusesToEncrypt) {
    LogCapture log;
    TLEncrypter ready;
    ASSERT_TRUE(ready.encryptString("warm"));  // its key exists already

    RAND_METHOD failing{};
    failing.bytes = failingBytes;
    failing.status = failingStatus;
    const RAND_METHOD* previous = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    TLEncrypter fresh;
    EXPECT_FALSE(ready.encryptString("no IV"));
    clock_.advance(31536000 + 1);  // the next key would have to be made now
    EXPECT_FALSE(fresh.encryptString("no key"));
    RAND_set_rand_method(previous);

    EXPECT_TRUE(log.contains("Error generating initialization vector.", TLLogLevelError));
    EXPECT_TRUE(log.contains("Error generating encryption key.", TLLogLevelError));
    std::string key;
    EXPECT_EQ(store_->copyMatching(TLKeychainUtil::defaultServiceName(), TLEncrypter::kKeyTag, &key),
              KeyStore::kItemNotFound);
    EXPECT_TRUE(fresh.encryptString("random again"));
}

TEST_F(EncrypterTest, SubkeysExpandTheKeyInBlocks) {
    LogCapture log;
    const Bytes key(32, 0x42);
    EXPECT_FALSE(TLEncrypter::getSubkey(key, 0));
    EXPECT_TRUE(log.contains("Invalid output data length.", TLLogLevelError));
    auto t0 = crypto::hmacSHA256(key, Bytes{0});
    Bytes t1Input = t0;
    t1Input.push_back(1);
    auto t1 = crypto::hmacSHA256(key, t1Input);
    auto subkey = TLEncrypter::getSubkey(key, 48);
    ASSERT_TRUE(subkey);
    Bytes expected = t0;
    expected.insert(expected.end(), t1.begin(), t1.begin() + 16);
    EXPECT_EQ(*subkey, expected);
    // The authentication subkey is the first half of the encryption subkey.
    EXPECT_EQ(*TLEncrypter::getSubkey(key, 16), Bytes(t0.begin(), t0.begin() + 16));
}

}  // namespace
}  // namespace fm
