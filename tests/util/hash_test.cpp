// The published MurmurHash3 functions.
#include <gtest/gtest.h>

#include <string>

#include "util/Hash.h"

namespace fm {
namespace {

TEST(Hash, MatchesThePublishedFunctions) {
    struct Case {
        std::string text;
        uint32_t seed, hash;
    };
    // Each case passes the text's bytes together with its length.
    const Case cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xFFFFFFFF, 0x81F16F39},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
        {"a", 0x9747b28c, 0x7FA09EA6},
        {"abcd", 0x9747b28c, 0xF0478627},
        {"Hello, world!", 0x9747b28c, 0x24884CBA},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MurmurHash3_x86_32(c.text.data(), int(c.text.size()), c.seed), c.hash);
    }
    // Zero stays zero through the finaliser, whose steps are xor-shifts and multiplications.
    EXPECT_EQ(fmix64(0), 0u);
    EXPECT_EQ(fmix64(1), 0xB456BCFC34C2CB2CULL);
}

}  // namespace
}  // namespace fm
