/*
 * Text is cut into user-perceived characters, and the cuts are checked as counts, as views and as
 * byte offsets into the original string. The full boundary list also serves as the reference for
 * the functions that step to the next or previous boundary from one offset.
 */
#include "base/text/graphemes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base::text;

TEST(Graphemes, CountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
    };
    // Regional indicators pair up from the left, so three of them give one flag and one leftover,
    // which counts as 2. CR LF is a single character, making "a\r\nb" 3.
    const Case cases[] = {
        {"empty", "", 0},
        {"ascii", "hello", 5},
        {"family ZWJ sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 1},
        {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
        {"odd regional indicator", "\U0001F1E9\U0001F1EA\U0001F1EB", 2},
        {"thumbs up with skin tone", "\U0001F44D\U0001F3FD", 1},
        {"skin-toned ZWJ couple", "\U0001F469\U0001F3FD\u200D\u2764\uFE0F\u200D\U0001F468\U0001F3FB", 1},
        {"keycap", "1\uFE0F\u20E3", 1},
        {"e + combining acute", "e\u0301", 1},
        {"stacked marks", "a\u0308\u0301\u0323", 1},
        {"precomposed and decomposed", "\u00E9e\u0301", 2},
        {"CR LF", "a\r\nb", 3},
        {"Hangul jamo", "\u1100\u1161\u11A8", 1},
        {"mark after space", " \u0301", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.name;
}

TEST(Graphemes, ViewsAndBoundariesCoverTheText) {
    const std::string text = "a\U0001F1E9\U0001F1EAe\u0301!";
    // The a takes 1 byte, the flag two scalars of 4 bytes each, and e with its mark 1 + 2, giving
    // 1, 9, 12 and finally 13 for the exclamation mark.
    EXPECT_EQ(graphemeBoundaries(text), (std::vector<std::size_t>{0, 1, 9, 12, 13}));
    const auto parts = graphemes(text);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1], "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(parts[2], "e\u0301");
    EXPECT_EQ(graphemeBoundaries(""), (std::vector<std::size_t>{0}));
}

TEST(Graphemes, InvalidBytesAreCharactersOfTheirOwnAtOriginalOffsets) {
    // The literal is split because a hex escape takes in as many hex digits as follow, and b is
    // one.
    const std::string text =
        "a\xFF\xE2\x82"
        "b";  // two ill-formed subsequences
    // The lone byte fills 1 to 2 and the truncated sequence 2 to 4, so offsets refer to the input
    // and not to repaired text.
    EXPECT_EQ(graphemeBoundaries(text), (std::vector<std::size_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(graphemeCount("\xF0\x9F"), 1u);
}

TEST(Graphemes, NextAndPreviousBoundaryAgreeWithTheBoundaryList) {
    const std::string texts[] = {
        "",
        "plain ascii",
        "a\r\nb\r",
        "\t\u0301x\x7F\u0301\n\u0301\r\r\n",
        "a\U0001F1E9\U0001F1EA\U0001F1EBe\u0301! \u0301x",
        "\u0600"
        "1 \U0001F468\u200D\U0001F469 caf\u00e9",
        "a\xFF\xE2\x82"
        "b",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<std::size_t> bounds = graphemeBoundaries(text);
        // Offsets inside a character are tried too. In "a\r\nb\r", offset 2 lies between CR and
        // LF, so the next boundary is 3 and the previous one 1.
        for (std::size_t offset = 0; offset <= text.size(); ++offset) {
            // At the end of the text there is no later boundary, so the size itself is the
            // expected answer; the search backwards bottoms out at 0 in the same way.
            std::size_t next = text.size();
            for (std::size_t b : bounds)
                if (b > offset) {
                    next = b;
                    break;
                }
            std::size_t previous = 0;
            for (std::size_t b : bounds)
                if (b < offset) previous = b;
            EXPECT_EQ(nextCharacterBoundary(text, offset), next) << offset;
            EXPECT_EQ(previousCharacterBoundary(text, offset), previous) << offset;
        }
    }
}

}  // namespace
