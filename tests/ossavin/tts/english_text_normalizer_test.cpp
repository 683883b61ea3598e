// The English number normaliser: one table of sentences and what they
// become, grouped by pass, and the initialisms read by letter names.

#include "ossavin/tts/shared/english_text_normalizer.h"

#include <gtest/gtest.h>

namespace ossavin {
namespace {

struct NormalizerCase {
    const char* input;
    const char* expected;
};

void expectNormalized(std::initializer_list<NormalizerCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalize(c.input), c.expected) << c.input;
}

TEST(EnglishTextNormalizerTest, TextWithoutNumbersPassesUnchanged) {
    expectNormalized({
        {"", ""},
        {"Hello,  world!\n\tHow are you?", "Hello,  world!\n\tHow are you?"},
        {"caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve", "caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve"},
    });
}

TEST(EnglishTextNormalizerTest, MeridiemTimes) {
    expectNormalized({
        {"Meet at 3:05 pm on the 21st.", "Meet at three oh five p m on the twenty first."},
        {"10:30am", "ten thirty a m"},
        {"12:00 a.m.", "twelve o'clock a m"},
        {"7:45 P.M", "seven forty five p m"},
        // Without a meridiem a clock time is left alone.
        {"12:30", "12:30"},
        {"13:05 pm", "13:05 pm"},
    });
}

TEST(EnglishTextNormalizerTest, DecadesAndDecimals) {
    expectNormalized({
        {"I was born in the 1990s.", "I was born in the nineteen nineties."},
        {"the '80s and 80s", "the eighties and eighties"},
        {"1900s", "nineteen hundreds"},
        {"00s", "00s"},
        {"1995s", "1995s"},
        {"Pi is 3.14", "Pi is three point one four"},
        {"0.5", "zero point five"},
        {"1.2.3", "1.2.3"},
    });
}

TEST(EnglishTextNormalizerTest, MoneyPercentagesAndGroupedThousands) {
    expectNormalized({
        {"It costs $4.99.", "It costs four dollars and ninety nine cents."},
        {"$1", "one dollar"},
        {"$1.01", "one dollar and one cent"},
        {"$0.50", "fifty cents"},
        {"$12.00", "twelve dollars"},
        {"$4.5", "four point five dollars"},
        {"$1,250", "one thousand two hundred fifty dollars"},
        {"45% off", "forty five percent off"},
        {"3.5%", "three point five percent"},
        {"1,250 people", "one thousand two hundred fifty people"},
        {"1,999", "one thousand nine hundred ninety nine"},
        {"1,234,567.25", "one million two hundred thirty four thousand five hundred sixty seven point two five"},
        // Not a grouping: left alone, or read piece by piece as before.
        {"1,5", "1,5"},
        {"1,2345", "1,2345"},
    });
}

TEST(EnglishTextNormalizerTest, OrdinalsLeadingZerosYearsAndCardinals) {
    expectNormalized({
        {"11th and 22nd and 103rd", "eleventh and twenty second and one hundred third"},
        {"1th", "1th"},
        {"4TH", "4TH"},
        {"Agent 007", "Agent zero zero seven"},
        {"0", "zero"},
        {"1999", "nineteen ninety nine"},
        {"1905", "nineteen oh five"},
        {"2005 2000 2010", "two thousand five two thousand twenty ten"},
        {"1066", "ten sixty six"},
        {"2100", "two thousand one hundred"},
        {"42", "forty two"},
        {"-5", "-five"},
        {"x42 42x", "x42 42x"},
        {"1234567890123456789012345", "1234567890123456789012345"},
    });
}

TEST(EnglishTextNormalizerTest, AIAndUSAreTheInitialismsReadByLetterNames) {
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(overrides, (std::unordered_set<std::string>{"AI", "US"}));
    EXPECT_FALSE(overrides.contains("us"));
}

}  // namespace
}  // namespace ossavin
