// The PE export reader on a real proxy DLL, whole and damaged: every damage
// gives an error text or a smaller listing, never a read past the end (run
// under ASan in the sanitizer tree).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_exports.h"

namespace {

std::vector<uint8_t> loadDll() {
    std::ifstream in(PROXY_TEST_DLL, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) image[at + i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& image, size_t at) {
    return (uint32_t)image[at] | (uint32_t)image[at + 1] << 8 | (uint32_t)image[at + 2] << 16 |
           (uint32_t)image[at + 3] << 24;
}

TEST(PeReader, ReadsTheProxysExportDirectory) {
    std::vector<uint8_t> image = loadDll();
    if (image.empty()) GTEST_SKIP() << "no x64 proxy DLL built at " << PROXY_TEST_DLL;
    PeExports pe;
    std::string error;
    ASSERT_TRUE(readPeExports(image.data(), image.size(), &pe, &error)) << error;
    EXPECT_EQ(pe.dllName, "ws2_32.dll");
    ASSERT_EQ(pe.exports.size(), 166u);
    EXPECT_EQ(pe.exports.front().ordinal, 1u);
    EXPECT_EQ(pe.exports.front().name, "accept");
    EXPECT_EQ(pe.exports.back().ordinal, 166u);
    EXPECT_EQ(pe.exports.back().name, "inet_pton");
}

TEST(PeReader, DamagedImagesAreRefusedNotOverread) {
    const std::vector<uint8_t> whole = loadDll();
    if (whole.empty()) GTEST_SKIP() << "no x64 proxy DLL built at " << PROXY_TEST_DLL;
    PeExports pe;
    std::string error;
    PeExports original;
    ASSERT_TRUE(readPeExports(whole.data(), whole.size(), &original, &error));
    // Every truncation, each in an allocation of exactly its size: refused,
    // or (cut after everything the reader needs) the full listing.
    size_t refused = 0;
    for (size_t size = 0; size < whole.size(); size += size < 4096 ? 7 : 997) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + (std::ptrdiff_t)size);
        if (!readPeExports(cut.data(), cut.size(), &pe, &error)) {
            ++refused;
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_EQ(pe.exports.size(), original.exports.size()) << size;
        EXPECT_EQ(pe.dllName, original.dllName);
    }
    EXPECT_GT(refused, 0u);
    // Damaged header fields.
    uint32_t pe32 = get32(whole, 0x3C);
    struct Damage {
        size_t at;
        uint32_t value;
    } damages[] = {
        {0x3C, 0xFFFFFFF0u},        // PE header offset past the end
        {pe32, 0},                  // no signature
        {pe32 + 4 + 16, 0xFFFFu},   // optional header size beyond the file
        {pe32 + 4 + 2, 0xFFFFu},    // far too many sections
    };
    for (const Damage& d : damages) {
        std::vector<uint8_t> image = whole;
        if (d.at + 4 > image.size()) continue;
        if (d.at == pe32 + 4 + 16 || d.at == pe32 + 4 + 2) {
            image[d.at] = (uint8_t)d.value;
            image[d.at + 1] = (uint8_t)(d.value >> 8);
        } else {
            put32(image, d.at, d.value);
        }
        EXPECT_FALSE(readPeExports(image.data(), image.size(), &pe, &error)) << d.at;
        EXPECT_FALSE(error.empty());
    }
    // An export directory whose counts and tables point anywhere.
    for (uint32_t field : {20u, 24u, 28u, 32u, 36u, 12u}) {
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFF0u}) {
            std::vector<uint8_t> image = whole;
            // The directory: base 1, 166 functions, 166 names.
            bool found = false;
            for (size_t at = 0; at + 40 < image.size() && !found; at += 4) {
                if (get32(image, at + 16) == 1 && get32(image, at + 20) == 166 &&
                    get32(image, at + 24) == 166) {
                    put32(image, at + field, value);
                    found = true;
                }
            }
            ASSERT_TRUE(found);
            bool ok = readPeExports(image.data(), image.size(), &pe, &error);
            EXPECT_TRUE(!ok || pe.exports.size() <= original.exports.size()) << field;
        }
    }
}

}  // namespace
