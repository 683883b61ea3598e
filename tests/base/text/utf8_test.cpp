/*
 * Checks the conversions between UTF-8, UTF-16 and Unicode scalars, and the mapping of offsets and
 * ranges between byte and UTF-16 positions. Ill-formed input is decoded to U+FFFD instead of
 * failing, while an offset that falls inside a character gives nullopt. The offset tests share
 * kAstral, whose emoji makes byte and UTF-16 positions drift apart.
 */
#include "base/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base::text;

// "a😀b": the emoji is 4 bytes and 2 UTF-16 units.
const std::string kAstral =
    "a\xF0\x9F\x98\x80"
    "b";

TEST(Utf8, DecodesEveryIllFormedSubsequenceAsOneReplacement) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u32string expected;
    };
    // A cut-off prefix of a valid sequence collapses into one replacement, so E2 82 gives one.
    // Bytes that cannot start or continue a valid sequence are replaced singly: A0 may not follow
    // ED, so ED A0 80 gives three.
    const Case cases[] = {
        {"valid mix", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
        {"lone continuation",
         "a\x80"
         "b",
         U"a\uFFFDb"},
        {"overlong C0", "\xC0\xAF", U"\uFFFD\uFFFD"},
        {"truncated 3-byte at end", "a\xE2\x82", U"a\uFFFD"},
        {"truncated 4-byte then ASCII",
         "\xF0\x9F\x98"
         "x",
         U"\uFFFDx"},
        {"surrogate encoded", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"F5 lead",
         "\xF5"
         "a",
         U"\uFFFDa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scalars(c.bytes), c.expected) << c.name;
        EXPECT_EQ(repairUtf8(c.bytes), fromScalars(c.expected)) << c.name;
        // Validity is derived from the expected text, which works because no row encodes a genuine
        // U+FFFD. Such a row would need its own flag.
        EXPECT_EQ(isValidUtf8(c.bytes), c.expected.find(U'\uFFFD') == std::u32string::npos) << c.name;
        EXPECT_TRUE(isValidUtf8(repairUtf8(c.bytes))) << c.name;
    }
}

TEST(Utf8, Utf16RoundTripAndLength) {
    EXPECT_EQ(utf16Length(kAstral), 4u);
    EXPECT_EQ(toUtf16(kAstral), u"a\U0001F600b");
    EXPECT_EQ(fromUtf16(toUtf16(kAstral)), kAstral);
    // An unpaired surrogate cannot become UTF-8: it is replaced.
    EXPECT_EQ(fromUtf16(u"x\xD800y"), "x\xEF\xBF\xBDy");
    // 0x110000 is one past the last Unicode code point.
    EXPECT_EQ(fromScalars(U"\x110000"), "\xEF\xBF\xBD");
}

TEST(Utf8, ConvertsOffsetsAcrossAstralScalars) {
    // byte offsets 0 1 5 6 correspond to UTF-16 offsets 0 1 3 4
    const std::pair<std::size_t, std::size_t> pairs[] = {{0, 0}, {1, 1}, {5, 3}, {6, 4}};
    for (auto [bytes, units] : pairs) {
        EXPECT_EQ(utf16Offset(kAstral, bytes), units);
        EXPECT_EQ(byteOffset(kAstral, units), bytes);
    }
    // Inside the emoji, between its surrogate halves, or past the end.
    EXPECT_EQ(utf16Offset(kAstral, 2), std::nullopt);
    EXPECT_EQ(utf16Offset(kAstral, 7), std::nullopt);
    EXPECT_EQ(byteOffset(kAstral, 2), std::nullopt);
    EXPECT_EQ(byteOffset(kAstral, 5), std::nullopt);

    // Utf16Range holds start and length, ByteRange start and end: units 1 to 3 are the emoji,
    // bytes 1 to 5.
    EXPECT_EQ(byteRange(kAstral, Utf16Range{1, 2}), (ByteRange{1, 5}));
    EXPECT_EQ(utf16Range(kAstral, ByteRange{1, 6}), (Utf16Range{1, 3}));
    // This range would end at unit 2, between the surrogate halves.
    EXPECT_EQ(byteRange(kAstral, Utf16Range{1, 1}), std::nullopt);
    EXPECT_EQ(byteRange(kAstral, Utf16Range{}), std::nullopt);
    EXPECT_EQ(byteRange(kAstral, Utf16Range{2, Utf16Range::notFound}), std::nullopt);
}

TEST(Utf8, InvalidBytesCountAsOneUtf16UnitAtTheirOriginalOffsets) {
    const std::string text =
        "a\xE2\x82"
        "b";  // truncated sequence of 2 bytes
    EXPECT_EQ(utf16Length(text), 3u);
    // The two truncated bytes count as one unit, so "b" is unit 2 but still sits at byte 3.
    EXPECT_EQ(byteOffset(text, 2), 3u);
    EXPECT_EQ(utf16Offset(text, 3), 2u);
    EXPECT_EQ(utf16Offset(text, 2), std::nullopt);
}

}  // namespace
