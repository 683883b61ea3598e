#include "base/text/ascii.h"

#include <gtest/gtest.h>

namespace {

using namespace base::text;

TEST(AsciiText, LowerCasingChangesOnlyAsciiLetters) {
    EXPECT_EQ(asciiLowercased("Take.WAV"), "take.wav");
    // UTF-8 bytes and the neighbours of A-Z pass through.
    EXPECT_EQ(asciiLowercased("\xC3\x89T\xC3\x89 Z@[`{"), "\xC3\x89t\xC3\x89 z@[`{");
    EXPECT_EQ(asciiLowercased(""), "");

    EXPECT_TRUE(equalsIgnoringASCIICase("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(equalsIgnoringASCIICase("Content-Length", "Content-Lengths"));
    EXPECT_FALSE(equalsIgnoringASCIICase("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
    EXPECT_FALSE(equalsIgnoringASCIICase("[", "{"));
}

TEST(AsciiText, TrimsTheGivenBytesAtBothEndsOnly) {
    struct Case {
        std::string_view text, characters, expected;
    };
    const Case cases[] = {
        {" \t 12 34\r\n", kASCIIWhitespace, "12 34"},
        {"\r\n\t ", kASCIIWhitespace, ""},
        {"", kASCIIWhitespace, ""},
        {"x", kASCIIWhitespace, "x"},
        {"\u00a0word\u00a0", kASCIIWhitespace, "\u00a0word\u00a0"},  // no Unicode space is ASCII
        {" \tword\n", " \t", "word\n"},
        {"\t a b \t", " \t", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(asciiTrimmed(c.text, c.characters), c.expected) << c.text;
    EXPECT_EQ(asciiTrimmed("  v  "), "v");
}

TEST(AsciiText, ReplacesEveryOccurrenceWithoutSearchingWhatItPutIn) {
    struct Case {
        std::string text;
        std::string_view from, to, expected;
    };
    const Case cases[] = {
        {"parakeet-tdt-coreml", "-coreml", "", "parakeet-tdt"},
        {"\u2581a\u2581b", "\u2581", " ", " a b"},
        {"aaa", "a", "aa", "aaaaaa"},  // the replacement is not searched again
        {"aaaa", "aa", "b", "bb"},     // left to right, not overlapping
        {"aaa", "aa", "b", "ba"},
        {"ababa", "aba", "x", "xba"},
        {"a-b", "-", "--", "a--b"},  // the replacement holds the pattern
        {"x", "x", "xx", "xx"},
        {"abc", "", "x", "abc"},  // nothing to find
        {"abc", "d", "x", "abc"},
        {"", "a", "b", ""},
        {"ab", "abc", "x", "ab"},
        {"abc", "abc", "", ""},
        {"..a..", ".", "", "a"},  // at both ends and side by side
        {"a  b", " ", "[SPACE]", "a[SPACE][SPACE]b"},
        // UTF-8: whole characters in and out, the rest of the bytes kept.
        {"——a—", "—", "-", "--a-"},
        {"don’t ’", "’", "'", "don't '"},
        {"été", "t", "–", "é–é"},
    };
    for (const auto& c : cases) EXPECT_EQ(replacingAll(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(AsciiText, SplitsAtASeparatorDroppingEmptyPieces) {
    const struct {
        std::string_view text;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"a:b", {"a", "b"}}, {"::a::b:", {"a", "b"}}, {"ab", {"ab"}}, {":", {}}, {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitDroppingEmpty(c.text, ':'), c.pieces) << c.text;
}

}  // namespace
