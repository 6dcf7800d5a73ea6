#pragma once
// Files compared byte for byte with a fixture in the source tree (tests/<folder>/fixtures/<name>): the first
// difference is reported with its offset. FABLEMARK_GOLDEN_OUT=<folder> writes what this build made there under the
// fixture's name, to look at or to take as the new fixture. Header-only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fm::test {

inline std::vector<uint8_t> readByteFixture(const std::string& relativePath) {
    std::ifstream in(std::string(FABLEMARK_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `relativePath` is below the source tree's root ("tests/export/fixtures/every_numbering.fmd").
inline void expectBytesAsFixture(const std::string& relativePath, const std::vector<uint8_t>& actual) {
    if (const char* out = std::getenv("FABLEMARK_GOLDEN_OUT")) {
        const std::string name = relativePath.substr(relativePath.rfind('/') + 1);
        std::ofstream(std::string(out) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(actual.data()), std::streamsize(actual.size()));
    }
    const std::vector<uint8_t> expected = readByteFixture(relativePath);
    ASSERT_FALSE(expected.empty()) << "no fixture " << relativePath;
    if (actual == expected) return;
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const size_t at = size_t(a - actual.begin());
    char detail[160];
    std::snprintf(detail, sizeof detail, "first difference at byte %zu (0x%02x here, 0x%02x in the fixture)", at,
                  a == actual.end() ? 0u : unsigned(*a), e == expected.end() ? 0u : unsigned(*e));
    ADD_FAILURE() << relativePath << ": " << actual.size() << " bytes written, " << expected.size()
                  << " in the fixture; " << detail;
}

}  // namespace fm::test
