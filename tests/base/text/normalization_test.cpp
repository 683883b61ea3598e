/*
 * Strings are converted to the four Unicode normalization forms and compared by canonical
 * equivalence. Comparison works on what the composed forms would be, so spelling differences
 * vanish while case and compatibility differences remain.
 */
#include "base/text/normalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace base::text;

TEST(Normalization, ProducesEachForm) {
    struct Case {
        const char* name;
        std::string input;
        std::string nfc, nfd, nfkc, nfkd;
    };
    // The canonical forms leave the ligature, the full-width letter and the fraction alone, and
    // only the compatibility forms rewrite them. The ohm sign changes in all four because its
    // mapping to omega is canonical. In the mark order row the dot below moves ahead of the dot
    // above, as marks are sorted by combining class.
    const Case cases[] = {
        {"precomposed e acute", "\u00E9", "\u00E9", "e\u0301", "\u00E9", "e\u0301"},
        {"decomposed e acute", "e\u0301", "\u00E9", "e\u0301", "\u00E9", "e\u0301"},
        {"ligature fi", "\uFB01", "\uFB01", "\uFB01", "fi", "fi"},
        {"full-width A", "\uFF21", "\uFF21", "\uFF21", "A", "A"},
        {"mark order", "q\u0307\u0323", "q\u0323\u0307", "q\u0323\u0307", "q\u0323\u0307", "q\u0323\u0307"},
        {"Hangul syllable", "\uD55C", "\uD55C", "\u1112\u1161\u11AB", "\uD55C", "\u1112\u1161\u11AB"},
        {"superscript two", "x\u00B2", "x\u00B2", "x\u00B2", "x2", "x2"},
        {"vulgar fraction", "\u00BD", "\u00BD", "\u00BD", "1\u20442", "1\u20442"},
        {"ohm sign", "\u2126", "\u03A9", "\u03A9", "\u03A9", "\u03A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalized(c.input, NormalizationForm::nfc), c.nfc) << c.name;
        EXPECT_EQ(normalized(c.input, NormalizationForm::nfd), c.nfd) << c.name;
        EXPECT_EQ(normalized(c.input, NormalizationForm::nfkc), c.nfkc) << c.name;
        EXPECT_EQ(normalized(c.input, NormalizationForm::nfkd), c.nfkd) << c.name;
    }
    // An invalid byte is replaced rather than dropped or reported.
    EXPECT_EQ(normalized("a\xFF", NormalizationForm::nfc), "a\uFFFD");
}

TEST(Normalization, CanonicalComparisonIsSwiftStringOrder) {
    EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_FALSE(canonicallyEqual("Caf\u00E9", "caf\u00E9"));  // case-sensitive
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));            // compatibility is not canonical
    EXPECT_EQ(canonicalCompare("cafe\u0301", "caf\u00E9"), std::strong_ordering::equal);
    // Scalar order of the NFC forms: "é" (U+00E9) sorts after "z", upper case before lower.
    std::vector<std::string> words = {"e\u0301", "z", "a", "Z", "\U0001F600", "\uFFFD"};
    std::sort(words.begin(), words.end(), [](const auto& x, const auto& y) { return canonicalCompare(x, y) < 0; });
    // U+FFFD sorts before the emoji because whole code points are compared; in UTF-16 unit order
    // the emoji's leading surrogate, 0xD83D, would come first.
    EXPECT_EQ(words, (std::vector<std::string>{"Z", "a", "z", "e\u0301", "\uFFFD", "\U0001F600"}));
}

}  // namespace
