/*
 * Text is folded for loose matching and case-mapped, and the results are compared with exact UTF-8
 * strings. Folding takes three independent switches for case, diacritics and width, while the
 * separate case mappings take an optional locale. Folded output is in composed form even with all
 * switches off, so two spellings of one character end up equal.
 */
#include "base/text/case_folding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base::text;

constexpr FoldOptions kAll{.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true};

TEST(CaseFolding, FoldsCaseDiacriticsAndWidthTogether) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Accents go only where Unicode decomposes the letter: in the Polish word the o and z lose
    // their acute, but the barred L is merely lowercased. Half-width katakana become ordinary
    // katakana, and an invalid byte becomes U+FFFD.
    const Case cases[] = {
        {"precomposed e acute", "\u00C9t\u00E9", "ete"},
        {"decomposed e acute", "E\u0301te\u0301", "ete"},
        {"Vietnamese stacked marks", "Ti\u1EBFng Vi\u1EC7t", "tieng viet"},
        {"n tilde", "Espa\u00F1a", "espana"},
        {"sharp s", "Stra\u00DFe", "strasse"},
        {"capital sharp s", "\u1E9E", "ss"},
        {"ligature fi", "\uFB01ne", "fine"},
        {"full-width letters", "\uFF21\uFF42\uFF43", "abc"},
        {"full-width digits", "\uFF11\uFF12", "12"},
        {"ideographic space", "a\u3000b", "a b"},
        {"half-width katakana", "\uFF76\uFF80\uFF76\uFF85", "\u30AB\u30BF\u30AB\u30CA"},
        {"dotted capital I", "\u0130stanbul", "istanbul"},
        {"Greek final sigma and tonos", "\u039F\u03B4\u03CC\u03C2", "\u03BF\u03B4\u03BF\u03C3"},
        {"letters without decomposition stay", "\u00D8re \u0141\u00F3d\u017A", "\u00F8re \u0142odz"},
        {"emoji untouched", "Caf\u00E9 \U0001F600", "cafe \U0001F600"},
        {"invalid bytes", "A\xFF", "a\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(folded(c.input, kAll), c.expected) << c.name;
}

TEST(CaseFolding, EachOptionFoldsOnlyItsOwnDifference) {
    const std::string text = "\uFF21\u00C9\u00DF";  // full-width A, E acute, sharp s
    EXPECT_EQ(folded(text, {}), text);
    // Case folding keeps the width, so full-width A becomes full-width a, yet it lengthens sharp s
    // to two letters.
    EXPECT_EQ(folded(text, {.caseInsensitive = true}), "\uFF41\u00E9ss");
    EXPECT_EQ(folded(text, {.diacriticInsensitive = true}), "\uFF21E\u00DF");
    EXPECT_EQ(folded(text, {.widthInsensitive = true}), "A\u00C9\u00DF");
    // No option still puts the text in NFC, so equivalent inputs fold alike.
    EXPECT_EQ(folded("e\u0301", {}), "\u00E9");
    EXPECT_TRUE(foldedEquals("R\u00C9SUM\u00C9", "resume", kAll));
    EXPECT_FALSE(foldedEquals("r\u00E9sum\u00E9", "resume", {.caseInsensitive = true}));
}

TEST(CaseFolding, CaseMappingsAreFullAndLocaleIndependentByDefault) {
    EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(uppercased("\uFB01"), "FI");
    // Without a Turkish locale the dot survives as a separate combining mark, giving two scalars;
    // the full fold above drops that mark as a diacritic.
    EXPECT_EQ(lowercased("\u0130"), "i\u0307");
    EXPECT_EQ(lowercased("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
    EXPECT_EQ(lowercased("TITLE"), "title");
    EXPECT_EQ(lowercased("I", "en_US_POSIX"), "i");
    EXPECT_EQ(lowercased("I", "tr"), "\u0131");
    EXPECT_EQ(uppercased("i", "tr"), "\u0130");
    EXPECT_EQ(caseFolded("Stra\u00DFe \uFB01"), "strasse fi");
}

}  // namespace
