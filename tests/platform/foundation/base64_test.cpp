// Base64 against RFC 4648's vectors, what decoding takes and refuses, and the HTTP Basic authorisation value.
#include <gtest/gtest.h>

#include "platform/foundation/Base64.h"

namespace fm {
namespace {

TEST(Base64, EncodesAndDecodesTheRFC4648Vectors) {
    const struct {
        std::string plain, encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base64EncodedLength(c.plain.size()), c.encoded.size());
        auto decoded = base64Decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
    }
    // Every byte value, and the two characters beyond letters and digits.
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
    EXPECT_EQ(base64Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
}

TEST(Base64, DecodingSkipsForeignCharactersAndRefusesWhatCannotBe) {
    // Foreign characters anywhere, inside a group of four or between groups; padding may be left off.
    for (const char* text : {"Zm9v\nYg==", "Z m9vY\tg==", "Zm9vYg\r\n==", "Zm9vYg"}) {
        auto decoded = base64Decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "foob") << text;
    }
    for (const char* bad : {"Z", "Zg==Zg==", "Zg==Zm9v", "Zm9vY===", "Zm9vYg==="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Base64, TheBasicAuthorizationOfAUserAndPassword) {
    const struct {
        std::string user, password, value;
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},  // RFC 7617's example
        {"secret", "", "Basic c2VjcmV0Og=="},                              // a key and no password
        {"", "", "Basic Og=="},
        {"\xc3\xa9t\xc3\xa9", "p:w", "Basic w6l0w6k6cDp3"},  // UTF-8 bytes as they are; a ":" in the password
    };
    for (const auto& c : cases) EXPECT_EQ(httpBasicAuthorization(c.user, c.password), c.value) << c.user;
}

}  // namespace
}  // namespace fm
