// Normalisation, similarity, searchable forms, capitalisation and the
// alignment of transcript words to the transcript's bytes.

#include <gtest/gtest.h>

#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {
namespace {

using V = VocabularyText;
using Ranges = std::vector<std::optional<Utf8Range>>;

// Checks the text helpers of the vocabulary matching against tables of input and result.
// Normalised text is the common currency: the forms of a term and the set for a whole vocabulary
// consist of it, and duplicates are recognised by it. Similarity and substrings respect whole
// characters as a reader sees them, while offsets and alignment ranges count UTF-8 bytes. In the
// normalising table spaces, tabs and line breaks shrink to one space, but no-break and em spaces
// vanish like punctuation and join their neighbours.
TEST(VocabularyTextTest, NormalizeForSimilarity) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"?!.,;", ""},
        {"   \t ", ""},
        {"Hello,  World!", "hello world"},
        {"  \tleading and\t\ttrailing  ", "leading and trailing"},
        {"one\r\ntwo", "one two"},
        {"no\u00a0break", "nobreak"},
        {"co-op rock'n'roll", "co-op rock'n'roll"},
        {"a.b", "ab"},
        {"C++", "c"},
        {"ÉCOLE Nº5", "école nº5"},
        {"x\u0301y", "x\u0301y"},
        {"tab\u2003em", "tabem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(V::normalizeForSimilarity(c.in), c.out);
    }
}

TEST(VocabularyTextTest, StringSimilarity) {
    // The value is one minus edits over the longer length, in characters: "kitten" to "sitting"
    // takes 3 edits over 7. Case is ignored, and two empty texts count as equal. A flag is one
    // character though it has two code points, so one edit in two gives 0.5.
    const struct {
        std::string a, b;
        float similarity;
    } cases[] = {
        {"", "", 1.0f},
        {"abc", "ABC", 1.0f},
        {"abc", "abd", 1.0f - 1.0f / 3.0f},
        {"a", "", 0.0f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"café", "cafe\u0301", 1.0f},  // one character either way
        {"🇫🇷x", "🇫🇷y", 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        // Floats are compared exactly, which works as the table computes its values in the same
        // form, one minus a quotient.
        EXPECT_EQ(V::stringSimilarity(c.a, c.b), c.similarity);
    }
}

TEST(VocabularyTextTest, FormsOfATermAndOfTheVocabulary) {
    // "CO-OP" normalises to the term's own "co-op" and is dropped. The number is the count of
    // words, and the last field is absent for the form that comes from the term itself.
    EXPECT_EQ(V::normalizedForms("Co-op", {"co op", "CO-OP"}),
              (std::vector<NormalizedForm>{{"co-op", 1, std::nullopt}, {"co op", 2, "co op"}}));
    EXPECT_TRUE(V::normalizedForms("?!", {"..."}).empty());

    const auto make = [](std::string text, std::optional<std::vector<std::string>> aliases) {
        return CustomVocabularyTerm(std::move(text), std::nullopt, std::move(aliases), std::nullopt, std::nullopt,
                                    std::nullopt);
    };
    const std::vector<CustomVocabularyTerm> vocabulary{
        make("PostgreSQL", std::vector<std::string>{"postgres"}),
        make("Kafka", std::nullopt),
        make("postgresql", std::vector<std::string>{"pg sql", "Postgres"}),
        make("!!", std::vector<std::string>{"??"}),
    };
    // This term is not in the list but normalises to the same text as two entries there. Their
    // aliases are collected in list order, then its own "psql" follows; "Postgres" is a duplicate
    // by then.
    const CustomVocabularyTerm outside = make("POSTGRESQL", std::vector<std::string>{"psql"});
    EXPECT_EQ(V::buildNormalizedForms(outside, vocabulary),
              (std::vector<NormalizedForm>{{"postgresql", 1, std::nullopt},
                                           {"postgres", 1, "postgres"},
                                           {"pg sql", 2, "pg sql"},
                                           {"psql", 1, "psql"}}));
    // The entry made of punctuation normalises to nothing and must not put an empty string into
    // the set.
    EXPECT_EQ(V::buildVocabularyNormalizedSet(vocabulary),
              (std::set<std::string>{"postgresql", "postgres", "kafka", "pg sql"}));
}

TEST(VocabularyTextTest, PreserveCapitalization) {
    // A capital at the start of the original raises the first letter of the replacement and leaves
    // the rest, so "eBook" becomes "EBook". Upper-casing may lengthen the text: "ß" turns into
    // "SS". Digits have no case, and an empty original changes nothing.
    const struct {
        std::string original, replacement, result;
    } cases[] = {
        {"Cat", "catalog", "Catalog"}, {"Ebook", "eBook", "EBook"}, {"", "catalog", "catalog"},
        {"Cat", "Catalog", "Catalog"}, {"Cat", "3d", "3d"},         {"cat", "catalog", "catalog"},
        {"Über", "ßtraße", "SStraße"}, {"É", "école", "École"},     {"1st", "first", "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original + " / " + c.replacement);
        EXPECT_EQ(V::preserveCapitalization(c.original, c.replacement), c.result);
    }
}

TEST(VocabularyTextTest, SubstringByUtf8Offsets) {
    // The bytes are "a" at 0, "ñ" at 1 and 2, and "b" at 3, four in total.
    const std::string text = "añb";  // "ñ" is two bytes
    EXPECT_EQ(V::substring(text, 0, 1), "a");
    EXPECT_EQ(V::substring(text, 1, 4), "ñb");
    EXPECT_EQ(V::substring(text, 3, 4), "b");           // upper bound equal to the length: the tail
    EXPECT_EQ(V::substring(text, 2, 4), std::nullopt);  // inside "ñ"
    EXPECT_EQ(V::substring(text, -1, 2), std::nullopt);
    EXPECT_EQ(V::substring(text, 3, 2), std::nullopt);
    EXPECT_EQ(V::substring(text, 0, 5), std::nullopt);
    // Offset 1 lies between two code points, but the accent belongs to the "e" before it, so the
    // cut is refused.
    EXPECT_EQ(V::substring("e\u0301x", 1, 4), std::nullopt);  // inside a character
}

TEST(VocabularyTextTest, AlignsWordsOnlyWhenThePlacementIsUnique) {
    // Failure covers the whole list: if one word cannot be placed, the others get no range either.
    const auto none = [](std::size_t n) { return Ranges(n); };
    // Two hyphens fit into three at 0 and 1, 0 and 2, or 1 and 2, so no choice is made. Ranges
    // leave out outer punctuation and count bytes: "«" takes two, which puts "word" at 2 to 6. The
    // "#" of "c#" stays inside its range.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> words;
        Ranges expected;
    } cases[] = {
        {"no words", "hello", {}, {}},
        {"an empty word", "hello world", {"hello", ""}, none(2)},
        {"punctuation stays outside the ranges", "hello, world.", {"hello,", "world."}, {{{0, 5}}, {{7, 12}}}},
        {"case-sensitive", "Hello world", {"hello", "world"}, none(2)},
        {"an extra word in the text", "hello big world", {"hello", "world"}, none(2)},
        {"an extra word at the end", "hello world again", {"hello", "world"}, none(2)},
        {"three ways to place two hyphens", "---", {"-", "-"}, none(2)},
        {"guillemets and a full stop", "«word».", {"«word»."}, {{{2, 6}}}},
        {"an exclamation mark is no safe boundary", "wow!", {"wow!"}, none(1)},
        {"technical and math characters are safe", "a+b c#", {"a+b", "c#"}, {{{0, 3}}, {{4, 6}}}},
        {"only punctuation left", "\"...\"", {"\"...\""}, none(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(V::alignBaseWordsToUTF8Ranges(c.text, c.words), c.expected);
    }
}

TEST(VocabularyTextTest, AlignmentOfManyAmbiguousWordsEnds) {
    // Hyphens everywhere: the number of placements is astronomical; the
    // search must still stop and report no unique placement.
    const std::string text(400, '-');
    const std::vector<std::string> words(60, "-");
    EXPECT_EQ(V::alignBaseWordsToUTF8Ranges(text, words), Ranges(60));
    std::vector<std::string> tail = words;
    // The text will end in "y", so this last word fits nowhere. The search now has no placement to
    // find, not many, and must still come to an end.
    tail.push_back("x");
    EXPECT_EQ(V::alignBaseWordsToUTF8Ranges(text + "y", tail), Ranges(61));
}

TEST(VocabularyTextTest, WordBoundaryMarks) {
    EXPECT_TRUE(isWordBoundary("\u2581cat"));
    EXPECT_TRUE(isWordBoundary(" cat"));
    EXPECT_FALSE(isWordBoundary("cat"));
    EXPECT_FALSE(isWordBoundary(""));
    // One leading mark is removed, be it the three-byte U+2581 or a space. Text without a mark
    // passes through, and a mark alone leaves an empty string.
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581cat"), "cat");
    EXPECT_EQ(stripWordBoundaryPrefix(" cat"), "cat");
    EXPECT_EQ(stripWordBoundaryPrefix("cat"), "cat");
    EXPECT_EQ(stripWordBoundaryPrefix("\u2581"), "");
}

}  // namespace
}  // namespace ossavin
