/*
 * Unicode character sets, scalar properties and the trimming and splitting built on them are
 * checked against hand-picked code points. Sets are values that can be combined or inverted into
 * new sets, and trimming takes such a set or falls back to white space. Work is done scalar by
 * scalar on decoded UTF-8, not by byte or by user-perceived character.
 */
#include "base/text/character_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace base::text;

TEST(CharacterSet, PredefinedSetsFollowTheirCategories) {
    struct Case {
        const char* name;
        CharacterSet set;
        std::u32string members;
        std::u32string nonMembers;
    };
    // The non-members mark the borders between neighbouring sets. Alphanumerics take in combining
    // marks, fractions and Roman numerals, whereas decimal digits refuse both the fraction and the
    // superscript two. Currency and math signs such as $ and + are symbols, not punctuation, and a
    // zero-width space is a control character rather than white space.
    const Case cases[] = {
        {"alphanumerics", CharacterSet::alphanumerics(), U"aZ\u00E9\u0301\u0663\u00BD\u2167\u4E2D",
         U" _-'\u2019$\u00A0"},
        {"letters", CharacterSet::letters(), U"a\u0301\u05D0\u4E2D", U"1_ \u00BD"},
        {"decimalDigits", CharacterSet::decimalDigits(), U"09\u0663\uFF11", U"a\u00BD\u00B2"},
        {"punctuationCharacters", CharacterSet::punctuationCharacters(), U".,_-\u2010()\u00BF\u2019\u201C\u2026\u3002",
         U"$+^a \u2581"},
        {"symbols", CharacterSet::symbols(), U"$+^`\u20AC\u00A9\u2581\U0001F600", U".,a1"},
        {"nonBaseCharacters", CharacterSet::nonBaseCharacters(), U"\u0301\u0903\u20DD", U"a\u02B0"},
        {"controlCharacters", CharacterSet::controlCharacters(), U"\u0001\u001F\u007F\u200B\u200D\uFEFF", U" a"},
        {"whitespaces", CharacterSet::whitespaces(), U" \t\u00A0\u2003\u3000", U"\n\r\u000B\u0085\u2028\u200B"},
        {"newlines", CharacterSet::newlines(), U"\n\u000B\u000C\r\u0085\u2028\u2029", U" \t"},
        {"whitespacesAndNewlines", CharacterSet::whitespacesAndNewlines(),
         U" \t\n\u000B\u000C\r\u0085\u00A0\u2028\u2029\u3000", U"a\u200B\u001C\uFEFF"},
    };
    for (const auto& c : cases) {
        // The cast makes the failure message show the code point as a hex number, since a char32_t
        // cannot be streamed to a narrow stream in C++20.
        for (char32_t s : c.members) EXPECT_TRUE(c.set.contains(s)) << c.name << " U+" << std::hex << (unsigned)s;
        for (char32_t s : c.nonMembers) EXPECT_FALSE(c.set.contains(s)) << c.name << " U+" << std::hex << (unsigned)s;
    }
}

TEST(CharacterSet, BuildsCustomUnionsAndInversions) {
    // The argument is decoded as UTF-8, so the three bytes of the curly quote add one member, not
    // three.
    const CharacterSet quotes = CharacterSet::of("'\u2019\"");
    EXPECT_TRUE(quotes.contains(U'\u2019'));
    EXPECT_FALSE(quotes.contains(U'a'));
    // The whitespaces set holds the tab but no line breaks, so a union with it still rejects a
    // newline.
    const CharacterSet core = CharacterSet::punctuationCharacters().united(CharacterSet::whitespaces());
    EXPECT_TRUE(core.contains(U'.'));
    EXPECT_TRUE(core.contains(U'\t'));
    EXPECT_FALSE(core.contains(U'\n'));
    const CharacterSet notDigits = CharacterSet::decimalDigits().inverted();
    EXPECT_FALSE(notDigits.contains(U'7'));
    EXPECT_TRUE(notDigits.contains(U'x'));
    // The originals are unchanged by deriving new sets.
    EXPECT_TRUE(CharacterSet::decimalDigits().contains(U'7'));
    EXPECT_FALSE(CharacterSet::punctuationCharacters().contains(U' '));

    // A default-constructed set is empty: trimming with it changes nothing, and its inverse
    // accepts ordinary letters.
    const CharacterSet none;
    EXPECT_FALSE(none.contains(U'a'));
    EXPECT_TRUE(none.inverted().contains(U'a'));
    EXPECT_EQ(trimmed(" a ", none), " a ");

    EXPECT_TRUE(CharacterSet::punctuationCharacters().containsAll(",.\u2026"));
    EXPECT_FALSE(CharacterSet::punctuationCharacters().containsAll(",a"));
    // Empty text gives false here, unlike the usual reading in which a claim about all of nothing
    // holds. isWhiteSpaceOnly below answers true for empty text, so the two are not
    // interchangeable.
    EXPECT_FALSE(CharacterSet::punctuationCharacters().containsAll(""));
}

TEST(CharacterSet, ScalarPropertiesAndCategories) {
    EXPECT_EQ(generalCategory(U'A'), GeneralCategory::uppercaseLetter);
    EXPECT_EQ(generalCategory(U'\u0301'), GeneralCategory::nonspacingMark);
    EXPECT_EQ(generalCategory(U'\u00AB'), GeneralCategory::initialPunctuation);
    EXPECT_EQ(generalCategory(U'\u2028'), GeneralCategory::lineSeparator);
    EXPECT_EQ(generalCategory(U'\uE000'), GeneralCategory::privateUse);
    // A code point with no assigned character still gets a category instead of an error.
    EXPECT_EQ(generalCategory(U'\U000E0080'), GeneralCategory::unassigned);
    EXPECT_TRUE(isWhiteSpace(U'\u0085'));
    EXPECT_TRUE(isWhiteSpace(U'\u3000'));
    // Despite its name, the zero-width space lacks the Unicode White_Space property, so trimming
    // and splitting leave it in place.
    EXPECT_FALSE(isWhiteSpace(U'\u200B'));
    EXPECT_TRUE(isAlphabetic(U'\u0345'));  // a mark with the Alphabetic property
    EXPECT_FALSE(isAlphabetic(U'1'));
    EXPECT_TRUE(hasNumericType(U'\u00BD'));
    EXPECT_TRUE(hasNumericType(U'\u2167'));
    EXPECT_FALSE(hasNumericType(U'x'));
    EXPECT_TRUE(isDecimalDigit(U'\uFF15'));
    EXPECT_FALSE(isDecimalDigit(U'\u00B2'));
    // The number sign, asterisk and digits carry the Unicode Emoji property because they begin
    // keycap sequences, so isEmoji alone does not mean that a character is drawn as a picture.
    for (char32_t emoji : {U'\U0001F600', U'#', U'*', U'7', U'\u00A9', U'\u00AE', U'\u231A'})
        EXPECT_TRUE(isEmoji(emoji)) << static_cast<std::uint32_t>(emoji);
    EXPECT_FALSE(isEmoji(U'a'));
    EXPECT_FALSE(isEmoji(U'\u2019'));
    EXPECT_TRUE(isPunctuation(U'_'));
    EXPECT_TRUE(isSymbol(U'\u2581'));
}

TEST(Trimming, RemovesScalarsOfTheSetAtBothEnds) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Trimming stops at the first scalar outside the set on either side, so inner white space
    // survives. An invalid byte is not white space and comes back as U+FFFD, which means the
    // result need not be a byte-for-byte slice of the input.
    const Case cases[] = {
        {"spaces and line breaks", " \t\n hello world \r\n", "hello world"},
        {"Unicode spaces and separators", "\u00A0\u3000\u2028x\u2029\u0085", "x"},
        {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"only white space", " \n\t ", ""},
        {"empty", "", ""},
        {"inner white space kept", "a \n b", "a \n b"},
        {"invalid byte kept as replacement", " \xFF ", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmed(c.input), c.expected) << c.name;

    const CharacterSet punctuationAndSpace = CharacterSet::punctuationCharacters().united(CharacterSet::whitespaces());
    // Both ends are peeled in one pass over a mixed set: two spaces and the inverted question mark
    // go in front, then "?! " at the back, leaving the accented word whole.
    EXPECT_EQ(trimmed("  \u00BFQu\u00E9?! ", punctuationAndSpace), "Qu\u00E9");
    EXPECT_EQ(trimmed("\u2581word", CharacterSet::of("\u2581")), "word");
    // Scalar by scalar: a mark after a trimmed space stays.
    EXPECT_EQ(trimmed(" \u0301a"), "\u0301a");
}

TEST(Trimming, SplitsAtWhiteSpaceCharacters) {
    // A run of separators counts as one cut, so the double space and the double newline produce no
    // empty pieces.
    EXPECT_EQ(splitAtWhitespace("one  two\n\nthree"), (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_EQ(splitAtWhitespace(" \t "), std::vector<std::string_view>{});
    EXPECT_EQ(splitAtWhitespace(""), std::vector<std::string_view>{});
    // Line breaks, the ideographic space and even the no-break space all separate words.
    EXPECT_EQ(splitAtWhitespace("a\r\nb\u3000c\u00A0d"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
    EXPECT_EQ(splitAtWhitespace("a,b-c"), (std::vector<std::string_view>{"a,b-c"}));
    EXPECT_EQ(splitAtWhitespace("caf\u00E9 na\u0308ive"), (std::vector<std::string_view>{"caf\u00E9", "na\u0308ive"}));
}

TEST(Trimming, WhiteSpaceOnlyMeansEveryScalar) {
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    // The combining mark on a space makes the answer false because the mark is judged as a scalar
    // of its own. An invalid byte likewise counts as content.
    const Case cases[] = {
        {"empty", "", true},
        {"spaces, tab and line breaks", " \t\r\n\u0085\u2028", true},
        {"ideographic and no-break spaces", "\u3000\u00A0", true},
        {"a letter inside", " a ", false},
        {"punctuation", " , ", false},
        {"mark on a space", " \u0301", false},
        {"invalid byte", " \xFF ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWhiteSpaceOnly(c.text), c.expected) << c.name;
}

}  // namespace
