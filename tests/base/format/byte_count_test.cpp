/*
 * Checks the text byteCount gives for a signed 64-bit size, with one table per style. The default
 * style divides by powers of 1000 and the memory style by powers of 1024. In both, KB shows no
 * decimals, MB at most one and larger units at most two.
 */
#include "base/format/byte_count.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ByteCountTest, FileStyleDecimalUnits) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1501, "2 KB"},
        {512000, "512 KB"},
        {999499, "999 KB"},
        {999999, "1 MB"},  // rounds up into the next unit
        {1000000, "1 MB"},
        {1050001, "1.1 MB"},
        {102800000, "102.8 MB"},
        {999960000, "1 GB"},
        {1234567890, "1.23 GB"},
        {16000000000, "16 GB"},
        {17179869184, "17.18 GB"},
        {1500000000000, "1.5 TB"},
        {2000000000000000, "2 PB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1, "-1 byte"},
        {-2500000, "-2.5 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::format::byteCount(c.bytes), c.text) << c.bytes;
}

// The same size reads differently per style: 17179869184 is 16 * 1024^3, so it is 16 GB here but
// 17.18 GB in the default style.
TEST(ByteCountTest, MemoryStyleBinaryUnits) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "Zero KB"},          {1023, "1023 bytes"},   {1024, "1 KB"},
        {1048575, "1 MB"},  // 1023.999 KB rounds up into the next unit
        {107793613, "102.8 MB"}, {17179869184, "16 GB"}, {25769803776, "24 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::format::byteCount(c.bytes, base::format::ByteCountStyle::memory), c.text) << c.bytes;
}

}  // namespace
