// The safetensors header read as parser events: what is kept of each entry,
// duplicates, the member limit, and a bounded keep of long arrays.

#include <gtest/gtest.h>

#include "base/json/coding_error.h"
#include "ossavin/tts/shared/safetensors_header.h"

namespace ossavin {
namespace {

TEST(SafetensorsHeader, KeepsEachEntrysMembersAsWritten) {
    const auto header = readSafetensorsHeader(
        R"({"__metadata__": {"a": 1}, "b": {"dtype": "F32", "shape": [2, [3], 4.5], "data_offsets": [0, 8]},
            "a": 5, "c": {"dtype": 7, "shape": {}}, "b": {"dtype": "I64", "shape": [1], "data_offsets": [8, 16]}})",
        10);
    EXPECT_TRUE(header.isObject);
    EXPECT_EQ(header.members, 5u);
    ASSERT_EQ(header.entries.size(), 3u);
    EXPECT_FALSE(header.entries.at("a").isObject);
    // The last of duplicate names wins.
    const auto& b = header.entries.at("b");
    EXPECT_EQ(b.dtype, "I64");
    ASSERT_TRUE(b.shape && b.offsets);
    EXPECT_EQ(b.shape->size(), 1u);
    EXPECT_EQ((*b.offsets)[1].asUInt64(), 16u);
    const auto& c = header.entries.at("c");
    EXPECT_TRUE(c.isObject);
    EXPECT_FALSE(c.dtype || c.shape || c.offsets);

    const auto nested = readSafetensorsHeader(R"({"t": {"shape": [2, [3], {"x": 1}]}})", 10);
    const auto& shape = *nested.entries.at("t").shape;
    ASSERT_EQ(shape.size(), 3u);
    EXPECT_TRUE(shape[1].isNull() && shape[2].isNull());
    EXPECT_FALSE(readSafetensorsHeader("[1]", 10).isObject);
    EXPECT_THROW(readSafetensorsHeader("{\"t\": ", 10), base::json::DecodingError);
}

TEST(SafetensorsHeader, KeepsLittleOfAHostileHeader) {
    // A shape of a million numbers keeps one past the kept length.
    std::string huge = R"({"t": {"shape": [1)";
    for (int i = 0; i < 1'000'000; ++i) huge += ",1";
    const auto header = readSafetensorsHeader(huge + "]}}", 10);
    EXPECT_EQ(header.entries.at("t").shape->size(), SafetensorsHeader::kMaximumKeptElements + 1);
    // Reading stops one member past the limit.
    std::string many = "{";
    for (int i = 0; i < 100; ++i) many += (i ? ", \"" : "\"") + std::to_string(i) + "\": {}";
    const auto limited = readSafetensorsHeader(many + "}", 10);
    EXPECT_EQ(limited.members, 11u);
    EXPECT_EQ(limited.entries.size(), 10u);
}

}  // namespace
}  // namespace ossavin
