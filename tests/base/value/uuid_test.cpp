/*
 * Checks UUID generation, parsing, text output, ordering and hashing. Random values are printed,
 * inspected at their fixed positions and parsed back to the same value. Parsing takes either
 * letter case but only the hyphenated 36-character layout, and output is upper case.
 */
#include "base/value/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace {

TEST(UUIDTest, RandomIsVersion4UpperCaseCanonicalAndRoundTrips) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = base::UUID::random();
        std::string text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        // In the 36-character text, index 14 is the version digit. Index 19 holds the variant,
        // whose top bits 10 leave only 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'A' || text[19] == 'B') << text;
        for (char c : text) EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
        // An empty optional never equals a value, so a failed parse fails here too.
        EXPECT_EQ(base::UUID::fromString(text), id);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUIDTest, ParsesEitherCaseToTheSameValue) {
    auto upper = base::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto lower = base::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    auto mixed = base::UUID::fromString("e621E1F8-c36c-495A-93fc-0C247a3e6e5F");
    ASSERT_TRUE(upper && lower && mixed);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(*upper, *mixed);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Bytes follow the text from left to right: the first pair is E6 and the last 5F.
    EXPECT_EQ(upper->bytes()[0], 0xE6);
    EXPECT_EQ(upper->bytes()[15], 0x5F);
}

TEST(UUIDTest, RejectsNonCanonicalText) {
    // The last four rows have the correct length of 36, so a length check alone would not refuse
    // them.
    const char* cases[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",        // no hyphens
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",   // long
        "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",    // wrong separator
        "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",    // hyphen misplaced
        "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",    // not hex
        " E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // leading space
    };
    for (const char* text : cases) EXPECT_EQ(base::UUID::fromString(text), std::nullopt) << text;
}

TEST(UUIDTest, NilOrderingAndHashing) {
    base::UUID nil;
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.uuidString(), "00000000-0000-0000-0000-000000000000");
    auto a = *base::UUID::fromString("00000000-0000-0000-0000-000000000001");
    auto b = *base::UUID::fromString("10000000-0000-0000-0000-000000000000");
    // a differs from nil in the last byte and b in the first, so a < b shows that earlier bytes
    // weigh more.
    EXPECT_LT(nil, a);
    EXPECT_LT(a, b);
    std::unordered_set<base::UUID> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
