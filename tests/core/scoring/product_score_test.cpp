// Product normalisation: spoken English and Spanish numbers and millimetre
// spellings score as their written forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {
namespace {

using Words = std::vector<std::string>;
using Languages = std::vector<SpeechLanguage>;

// Shared by the tables below; rows that need another choice of languages pass their own list.
const Languages kEnglishSpanish = {SpeechLanguage::english, SpeechLanguage::spanish};

TEST(ProductNormalizationTest, SpokenAndWrittenNumbersBecomeOneWord) {
    // A leading # marks a word recognised as a number, which keeps it apart from plain text. Scale
    // words multiply what stands before them and the rest is added: "three million two hundred
    // thousand and one" is 3 x 1000000 + 200 x 1000 + 1 = 3200001. A scale word alone counts as
    // one of its unit, so "hundred" gives 100.
    const struct {
        const char* text;
        // A number such as nineteen or five before a tens word is read as hundreds: "nineteen
        // eighty four" is 19 x 100 + 84 = 1984, while "twenty eleven" stays two numbers. Digit
        // strings lose leading zeros and are numbers up to 9223372036854775807, the largest signed
        // 64-bit value; one more stays a plain word without the #.
        Words words;
    } cases[] = {
        {"twenty five", {"#25"}},
        {"twenty-five", {"#25"}},
        {"25", {"#25"}},
        {"two thousand twenty five", {"#2025"}},
        {"2025", {"#2025"}},
        {"nineteen eighty four", {"#1984"}},
        {"five fifty", {"#550"}},
        {"one hundred and five", {"#105"}},
        {"one hundred thousand", {"#100000"}},
        {"two thousand and five", {"#2005"}},
        {"three million two hundred thousand and one", {"#3200001"}},
        // The connector belongs to the number only when a number follows it.
        {"two thousand and", {"#2000", "and"}},
        {"hundred and cats", {"#100", "and", "cats"}},
        {"hundred", {"#100"}},
        {"thousand", {"#1000"}},
        {"million", {"#1000000"}},
        {"a million", {"a", "#1000000"}},
        // The paired form needs a tens word second.
        {"nineteen hundred", {"#19", "#100"}},
        {"twenty zero", {"#20", "#0"}},
        {"zero twenty", {"#0", "#20"}},
        {"twenty eleven", {"#20", "#11"}},
        {"treinta y cinco", {"#35"}},
        {"treinta y", {"#30", "y"}},
        // Tens and units join only through "y".
        {"treinta casas cinco", {"#30", "casas", "#5"}},
        {"dos mil veinticinco", {"#2025"}},
        {"ciento veinte", {"#120"}},
        {"un millon", {"#1000000"}},
        {"mil", {"#1000"}},
        {"diecis\u00e9is", {"#16"}},
        {"novecientas noventa y nueve mil", {"#999000"}},
        // Spanish words are numbers too when Spanish is among the languages.
        {"once upon", {"#11", "upon"}},
        {"un gato", {"#1", "gato"}},
        {"007", {"#7"}},
        {"99999999999999999999", {"99999999999999999999"}},
        {"9223372036854775807", {"#9223372036854775807"}},
        {"9223372036854775808", {"9223372036854775808"}},
        {"\u0665", {"\u0665"}},
        {"the cat", {"the", "cat"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranscriptScorer::productNormalize(c.text, kEnglishSpanish), c.words) << c.text;
}

TEST(ProductNormalizationTest, MillimetreSpellingsBecomeOneUnit) {
    // A number glued to a millimetre unit is split in two, so "5mm" and "five millimeters" give
    // the same two words. The number has to come first: "mm5" stays whole.
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {"5mm", {"#5", "mm"}},
        {"5 mm", {"#5", "mm"}},
        {"five millimeters", {"#5", "mm"}},
        {"cinco mil\u00edmetros", {"#5", "mm"}},
        {"12millimeters", {"#12", "mm"}},
        {"one millimeter", {"#1", "mm"}},
        // Only unit aliases split off a number.
        {"12cm", {"12cm"}},
        {"2nd", {"2nd"}},
        {"mm5", {"mm5"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranscriptScorer::productNormalize(c.text, kEnglishSpanish), c.words) << c.text;
}

// Number words are read only for the languages listed. With neither English nor Spanish, digits
// get no # and a spelled-out unit is left as it is, so "5mm" gives "5" and "mm" but "millimeters"
// stays.
TEST(ProductNormalizationTest, LanguagesChooseTheNumberWords) {
    const struct {
        const char* text;
        Languages languages;
        Words words;
    } cases[] = {
        // Without English or Spanish only attached units are split.
        {"5mm twenty millimeters", {SpeechLanguage::automatic}, {"5", "mm", "twenty", "millimeters"}},
        {"5mm", {}, {"5", "mm"}},
        {"5mm", {SpeechLanguage::french, SpeechLanguage::german}, {"5", "mm"}},
        {"once un", {SpeechLanguage::english}, {"once", "un"}},
        {"twenty five", {SpeechLanguage::spanish}, {"twenty", "five"}},
        {"veinte y dos", {SpeechLanguage::spanish}, {"#22"}},
        {"veinte y dos", {SpeechLanguage::english}, {"veinte", "y", "dos"}},
        // The longer reading wins whichever language is listed first.
        {"mil one", {SpeechLanguage::english, SpeechLanguage::spanish}, {"#1000", "#1"}},
        {"dos mil", {SpeechLanguage::english, SpeechLanguage::spanish}, {"#2000"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptScorer::productNormalize(c.text, c.languages), c.words) << c.text;
}

TEST(ProductScoreTest, CountsWordsOfTheProductNormalisation) {
    const struct {
        const char* reference;
        const char* hypothesis;
        Languages languages;
        // The counts are reference words, hypothesis words, substitutions, deletions and
        // insertions. "twenty five" against "twenty six" is one wrong word out of one, since the
        // two sides merge into #25 and #26. In the last row nothing merges, and three words
        // against two cost two substitutions and one deletion.
        TranscriptScore expected;
    } cases[] = {
        {"twenty five millimeters", "25 mm", kEnglishSpanish, {2, 2, 0, 0, 0}},
        {"It cost 2025 dollars.", "it cost two thousand twenty five dollars", kEnglishSpanish, {4, 4, 0, 0, 0}},
        {"twenty five", "twenty six", kEnglishSpanish, {1, 1, 1, 0, 0}},
        {"treinta y cinco mil\u00edmetros", "35mm", {SpeechLanguage::spanish}, {2, 2, 0, 0, 0}},
        // Without a number language the written and spoken forms still differ.
        {"twenty five millimeters", "25 mm", {SpeechLanguage::automatic}, {3, 2, 2, 1, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TranscriptScorer::productScore(c.reference, c.hypothesis, c.languages), c.expected)
            << c.reference << " | " << c.hypothesis;
}

}  // namespace
}  // namespace vantoril::core
