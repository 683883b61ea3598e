// The LuxTTS normaliser over a table of texts: punctuation, abbreviations,
// money, fractions, decimals, percentages, ordinals, year-style numbers and
// digit runs beyond 64 bits. Expected texts are compared with their runs of
// spaces collapsed; the exact spacing is checked where it matters.

#include <gtest/gtest.h>

#include <string>

#include "ossavin/tts/luxtts/luxtts_english_normalizer.h"

namespace {

using namespace ossavin;

std::string collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct NormalizerCase {
    const char* input;
    const char* expected;
};

template <std::size_t N>
void expectNormalized(const NormalizerCase (&cases)[N]) {
    for (const auto& c : cases) {
        EXPECT_EQ(collapsed(LuxTtsEnglishNormalizer::normalize(c.input)), c.expected) << c.input;
    }
}

TEST(LuxTtsEnglishNormalizer, SpellsOutNumbersMoneyAndAbbreviations) {
    const NormalizerCase cases[] = {
        {"1,000", "one thousand"},
        {"1,234", "twelve thirty-four"},
        {"$5", "five dollars"},
        {"$1", "one dollar"},
        {"$0.01", "one cent"},
        {"$3.50", "three dollars, fifty cents"},
        {"$0", "zero dollars"},
        {"$0.00", "zero dollars"},
        {"$1999", "nineteen ninety-nine dollars"},
        {"\u00A310", "ten pounds"},
        {"\u00A32.50", "two pounds. fifty"},
        {"1/2", "one half"},
        {"1/4", "one quarter"},
        {"3/4", "three quarters"},
        {"5/2", "five halves"},
        {"2/3", "two third"},
        {"5/0", "five zeroth"},
        {"3.14", "three point fourteen"},
        {"3.5%", "three point five percent"},
        {"21st", "twenty-first"},
        {"100th", "one hundredth"},
        {"2th", "second"},
        {"1ST", "one ST"},
        {"1900", "nineteen hundred"},
        {"1905", "nineteen oh five"},
        {"2000", "two thousand"},
        {"2007", "two thousand seven"},
        {"2024", "twenty twenty-four"},
        {"1000", "one thousand"},
        {"3000", "three thousand"},
        {"1234567", "one million, two hundred thirty-four thousand, five hundred sixty-seven"},
        {"1000000000000000", "one thousand trillion"},
        {"Dr. Oak", "doctor. Oak"},
        {"ST", "saint"},
        {"the cost of a drive", "the cost of a drive"},
        {"Mrs Smith, Ltd etc", "misess Smith, limited et cetera"},
        {"wait...", "wait\u2026"},
        {"\u201Chi\u201D \u2018x\u2019", "\"hi\" 'x'"},
        {"a\uFF0Cb\u3002", "a,b."},
    };
    expectNormalized(cases);
}

TEST(LuxTtsEnglishNormalizer, KeepsTheSpacesAroundSpelledForms) {
    EXPECT_EQ(LuxTtsEnglishNormalizer::normalize("1/2"), " one half ");
    EXPECT_EQ(LuxTtsEnglishNormalizer::normalize("$0"), " zero dollars ");
    EXPECT_EQ(LuxTtsEnglishNormalizer::normalize("a 7 b"), "a  seven  b");
}

TEST(LuxTtsEnglishNormalizer, OneDigitAfterTheDollarPointIsTensOfCents) {
    const NormalizerCase cases[] = {
        {"$1.5", "one dollar, fifty cents"},
        {"$0.5", "fifty cents"},
        {"$2.0", "two dollars"},
        {"$1.05", "one dollar, five cents"},
        // More digits are no cent count: the amount reads as a decimal.
        {"$3.505", "three point five hundred five dollars"},
        {"$0.125", "zero point one hundred twenty-five dollars"},
    };
    expectNormalized(cases);
}

TEST(LuxTtsEnglishNormalizer, ReadsDigitRunsBeyond64BitsDigitByDigit) {
    // 20 digits: more than a signed 64-bit integer holds.
    const std::string run = "12345678901234567890";
    const std::string digits =
        "one two three four five six seven eight nine zero one two three four five six seven "
        "eight nine zero";
    EXPECT_EQ(collapsed(LuxTtsEnglishNormalizer::normalize(run)), digits);
    EXPECT_EQ(collapsed(LuxTtsEnglishNormalizer::normalize("$" + run)), digits + " dollars");
    EXPECT_EQ(collapsed(LuxTtsEnglishNormalizer::normalize(run + "/2")), digits + " / two");
    EXPECT_EQ(collapsed(LuxTtsEnglishNormalizer::normalize(run + "th")), digits + " th");
    // The largest value that fits is still read as a number.
    const std::string largest = "nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, ";
    EXPECT_EQ(collapsed(LuxTtsEnglishNormalizer::normalize("9223372036854775807")).substr(0, largest.size()), largest);
}

// A long run of figures before each pattern's own mark. Searching from every
// position of the run made these take hours at this length; each must read
// the run digit by digit and keep its mark.
TEST(LuxTtsEnglishNormalizer, ReadsLongFigureRunsBeforeEveryMark) {
    const std::string run(64 * 1024, '7');
    std::string sevens;
    for (std::size_t i = 0; i < run.size(); ++i) sevens += i == 0 ? "seven" : " seven";
    const struct {
        std::string suffix;
        std::string reading;
    } cases[] = {
        {"", ""}, {"%", " percent"}, {"/2", " / two"}, {".5", " point five"}, {"st", " st"}, {",5", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("run followed by '" + c.suffix + "'");
        const std::string reading = collapsed(LuxTtsEnglishNormalizer::normalize(run + c.suffix));
        // A comma between figures joins them, so ",5" adds one more digit.
        EXPECT_EQ(reading, sevens + (c.suffix == ",5" ? " five" : c.reading));
    }
}

TEST(LuxTtsEnglishNormalizer, OrdinalizeAndCardinalWords) {
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("one hundred"), "one hundredth");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("twenty"), "twentieth");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("zero"), "zeroth");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("ninety-twelve"), "ninety-twelfth");
    EXPECT_EQ(LuxTtsEnglishNormalizer::cardinalWords(105), "one hundred five");
    EXPECT_EQ(LuxTtsEnglishNormalizer::cardinalWords(-42), "minus forty-two");
}

}  // namespace
