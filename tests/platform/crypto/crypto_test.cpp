// Crypto primitives against published test vectors, and the file key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto/Crypto.h"
#include "platform/crypto/KeyStore.h"
#include "platform/crypto/key_store_statuses.h"
#include "platform/foundation/Files.h"

namespace fm {
namespace {

// Reads two digits at a time; an odd trailing digit is dropped, and a pair that is not hex throws
// from std::stoi.
crypto::Bytes hex(const std::string& text) {
    crypto::Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const crypto::Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // High nibble first, then low, in lowercase.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(Crypto, HashesMatchPublishedVectors) {
    EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231, test case 2.
    const std::string data = "what do ya want for nothing?";
    EXPECT_EQ(toHex(crypto::hmacSHA256(crypto::Bytes{'J', 'e', 'f', 'e'}, reinterpret_cast<const uint8_t*>(data.data()),
                                       data.size())),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, AesCbcMatchesTheStandardVectorAndRoundTrips) {
    // SP 800-38A F.2.5, first block (the padding block follows it).
    const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = hex("6bc1bee22e409f96e93d7e117393172a");
    auto cipher = crypto::aes256CBC(crypto::CipherOperation::Encrypt, plain, key, &iv);
    ASSERT_TRUE(cipher);
    // One 16-byte block comes back as 32 bytes because the padding adds a whole block.
    ASSERT_EQ(cipher->size(), 32u);
    EXPECT_EQ(toHex(crypto::Bytes(cipher->begin(), cipher->begin() + 16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    auto back = crypto::aes256CBC(crypto::CipherOperation::Decrypt, *cipher, key, &iv);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);

    // Without an IV the zero IV is used; a wrong key breaks the padding, and bad sizes are refused.
    auto zero = crypto::aes256CBC(crypto::CipherOperation::Encrypt, plain, key);
    const crypto::Bytes zeroIV(16, 0);
    EXPECT_EQ(zero, crypto::aes256CBC(crypto::CipherOperation::Encrypt, plain, key, &zeroIV));
    auto otherKey = key;
    otherKey[0] ^= 1;
    auto wrong = crypto::aes256CBC(crypto::CipherOperation::Decrypt, *cipher, otherKey, &iv);
    // A wrong key may fail the padding check or yield other bytes; both are accepted.
    EXPECT_TRUE(!wrong || *wrong != plain);
    // A 16-byte key is refused, since AES-256 needs 32.
    EXPECT_FALSE(crypto::aes256CBC(crypto::CipherOperation::Encrypt, plain, crypto::Bytes(16, 1)));
}

TEST(Crypto, RandomNumbersStayBelowTheBound) {
    // Bounds 0 and 1 both give 0.
    EXPECT_EQ(crypto::randomUniform(0), 0u);
    EXPECT_EQ(crypto::randomUniform(1), 0u);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(crypto::randomUniform(7), 7u);
    auto a = crypto::randomBytes(32), b = crypto::randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

class KeyStoreTest : public ::testing::Test {
protected:
    // The keys folder sits inside a fresh temporary directory, so TearDown removes the parent and
    // everything in it.
    void SetUp() override { folder_ = files::createUniqueTemporaryDirectory() + "/keys"; }
    void TearDown() override { files::removeItem(files::deletingLastPathComponent(folder_)); }
    std::string folder_;
};

TEST_F(KeyStoreTest, ItemsAreAddedReadAndRemovedWithTheKeychainsStatuses) {
    KeyStore store(folder_);
    expectKeychainStatuses(store, "svc");
}

TEST_F(KeyStoreTest, FilesArePrivateAndServiceNamesCannotLeaveTheFolder) {
    KeyStore store(folder_);
    // The explicit length of 24 keeps the embedded NUL and the bytes after it, which the literal
    // alone would cut off.
    const std::string secret = std::string("secret \0 with nul and \xC3\xA9", 24);
    ASSERT_EQ(store.add("../../escape/x.Telemetry", "key", secret), KeyStore::kSuccess);
    const std::string path = store.filePathForService("../../escape/x.Telemetry");
    // However many ../ parts the service name holds, its file lands directly in the store's
    // folder.
    EXPECT_EQ(files::deletingLastPathComponent(path), folder_);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Values are stored encoded, so that any bytes (NUL included) survive the file.
    auto text = files::readTextFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("secret"), std::string::npos);

    // A new store on the same folder reads the earlier one's file.
    KeyStore reopened(folder_);
    std::string value;
    EXPECT_EQ(reopened.copyMatching("../../escape/x.Telemetry", "key", &value), KeyStore::kSuccess);
    EXPECT_EQ(value, secret);
}

TEST_F(KeyStoreTest, ADamagedFileIsMovedAsideNotOverwritten) {
    KeyStore store(folder_);
    ASSERT_EQ(store.add("svc", "key", "value"), KeyStore::kSuccess);
    const std::string path = store.filePathForService("svc");
    // Overwrites the store's file with content it cannot parse.
    ASSERT_TRUE(files::writeFile(path, std::string("not json"), false));
    std::string value;
    // A damaged file reads as not found and is renamed with a .corrupt suffix, so the following
    // add starts a new file.
    EXPECT_EQ(store.copyMatching("svc", "key", &value), KeyStore::kItemNotFound);
    EXPECT_TRUE(files::fileExists(path + ".corrupt"));
    EXPECT_EQ(store.add("svc", "key", "fresh"), KeyStore::kSuccess);
}

}  // namespace
}  // namespace fm
