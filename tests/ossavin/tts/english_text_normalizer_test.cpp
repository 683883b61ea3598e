// The English number normaliser: one table of sentences and what they
// become, grouped by pass, and the initialisms read by letter names.

#include "ossavin/tts/shared/english_text_normalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <stop_token>
#include <string_view>

#include "base/concurrency/cancellation.h"
#include "cancel_during_work.h"
#include "ossavin/tts/shared/english_number_passes.h"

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
        // A scale word belongs to the amount, before "dollars".
        {"$5 million", "five million dollars"},
        {"$2.5 billion in", "two point five billion dollars in"},
        {"$1 trillion.", "one trillion dollars."},
        {"$4.99 Thousand", "four point nine nine Thousand dollars"},
        {"$1,000 million", "one thousand million dollars"},
        {"$5 millions", "five dollars millions"},
        {"$5 billionaire", "five dollars billionaire"},
        {"45% off", "forty five percent off"},
        {"3.5%", "three point five percent"},
        {"1,250 people", "one thousand two hundred fifty people"},
        {"1,999", "one thousand nine hundred ninety nine"},
        {"1,234,567.25", "one million two hundred thirty four thousand five hundred sixty seven point two five"},
        // More groups than a 64-bit number has: no reading, left as written.
        {"1,000,000,000,000,000,000,000", "1,000,000,000,000,000,000,000"},
        {"$1,000,000,000,000,000,000,000%", "$1,000,000,000,000,000,000,000%"},
        // Not a grouping: left alone, or read piece by piece as before.
        {"1,5", "1,5"},
        {"1,2345", "1,2345"},
    });
}

TEST(EnglishTextNormalizerTest, OrdinalsLeadingZerosYearsAndCardinals) {
    expectNormalized({
        {"11th and 22nd and 103rd", "eleventh and twenty second and one hundred third"},
        {"1th", "1th"},
        {"1,000th and 1,001st", "one thousandth and one thousand first"},
        {"1,000,000th", "one millionth"},
        {"1,000st", "1,000st"},
        {"12,34th", "12,34th"},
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

// A megabyte of white space or of grouped digits inside one number: the
// matcher walks it without running out of stack.
TEST(EnglishTextNormalizerTest, LongRunsInsideOneNumberAreReadOrLeftAsWritten) {
    const std::string spaces(std::size_t{1} << 20, ' ');
    std::string grouped = "1";
    while (grouped.size() < spaces.size()) grouped += ",000";
    const std::pair<std::string, std::string> cases[] = {
        {"3:05" + spaces + "pm", "three oh five p m"},
        {"$5" + spaces + "million", "five million dollars"},
        {grouped, grouped},
        {grouped + "th", grouped + "th"},
        {grouped + "%", grouped + "%"},
    };
    for (const auto& [text, expected] : cases) {
        const auto read = EnglishTextNormalizer::normalize(text);
        EXPECT_TRUE(read == expected) << text.substr(0, 4) << " read as " << read.substr(0, 32);
    }
}

// The pass engine the normaliser had before it walked each pass once: all
// matches of the whole text collected, then replaced from the last to the
// first inside one string. Kept as the reference for its outputs.
std::string referenceNormalize(std::string text) {
    for (const auto& pass : english_numbers::numberPasses()) {
        const auto matches = pass.pattern.matches(text);
        for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
            english_numbers::Captures captures;
            for (const auto& group : match->groups) captures.push_back(group.text);
            if (const auto words = pass.spell(captures)) {
                const auto range = match->byteRange();
                text.replace(range.begin, range.end - range.begin, *words);
            }
        }
    }
    return text;
}

// Texts of numbers, their punctuation, suffixes, scale words, letters,
// multi-byte characters and a byte that is not UTF-8, glued at random.
std::string randomText(std::mt19937& random) {
    static constexpr std::array<std::string_view, 44> kPieces = {"1",
                                                                 "42",
                                                                 "007",
                                                                 "1999",
                                                                 "2100",
                                                                 "1,250",
                                                                 "1,5",
                                                                 "3.14",
                                                                 "1.2.3",
                                                                 "12:30",
                                                                 "3:05",
                                                                 "pm",
                                                                 " am",
                                                                 "a.m.",
                                                                 "$",
                                                                 "%",
                                                                 "'",
                                                                 "80s",
                                                                 "1990s",
                                                                 "st",
                                                                 "nd",
                                                                 "rd",
                                                                 "th",
                                                                 "TH",
                                                                 " ",
                                                                 "  ",
                                                                 "\t",
                                                                 ",",
                                                                 ".",
                                                                 ":",
                                                                 "-",
                                                                 "x",
                                                                 "dollars",
                                                                 " million",
                                                                 " Billion",
                                                                 "\xC3\xA9",
                                                                 "\xF0\x9F\x98\x80",
                                                                 "\xFF",
                                                                 "0",
                                                                 "99999999999999999999999",
                                                                 "4.99",
                                                                 ",000",
                                                                 "0.5",
                                                                 "11"};
    std::uniform_int_distribution<std::size_t> count(0, 24);
    std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
    std::string text;
    for (auto n = count(random); n > 0; --n) text += kPieces[piece(random)];
    return text;
}

TEST(EnglishTextNormalizerTest, ReadsRandomTextsAsTheReferenceEngineDoes) {
    std::mt19937 random(20261215);
    for (int i = 0; i < 4000; ++i) {
        const std::string text = randomText(random);
        ASSERT_EQ(EnglishTextNormalizer::normalize(text), referenceNormalize(text)) << text;
    }
}

// A long run of digits that no pass reads is kept out of the passes: texts
// around one read as the reference engine reads them, whether the run
// starts with "0" or follows "." (and is read digit by digit) or not.
TEST(EnglishTextNormalizerTest, ReadsTextsAroundLongRunsOfDigitsAsTheReferenceEngineDoes) {
    const std::string runs[] = {std::string(1100, '7'), "0" + std::string(1100, '7'), std::string(1023, '7'),
                                std::string(1100, '7') + "0"};
    std::mt19937 random(20261216);
    for (int i = 0; i < 400; ++i) {
        const std::string& run = runs[static_cast<std::size_t>(i) % std::size(runs)];
        const std::string text = randomText(random) + run + randomText(random) + run + randomText(random);
        ASSERT_EQ(EnglishTextNormalizer::normalize(text), referenceNormalize(text)) << text;
    }
    const std::string million(std::size_t{1} << 20, '7');
    EXPECT_EQ(EnglishTextNormalizer::normalize("It is 42 or " + million + " or $5."),
              "It is forty two or " + million + " or five dollars.");
}

TEST(EnglishTextNormalizerTest, StopsWhenItsTaskIsCancelled) {
    std::stop_source source;
    source.request_stop();
    const base::StopTokenScope scope(source.get_token());
    EXPECT_THROW(EnglishTextNormalizer::normalize("It costs 42."), base::CancellationError);
    EXPECT_THROW(EnglishTextNormalizer::normalize("no numbers"), base::CancellationError);
}

// Every number of this text is spelled by the last pass, which takes about
// half of the call: a stop that comes while it runs must end it there, since
// no check between passes follows it.
TEST(EnglishTextNormalizerTest, StopsWithinAPassWhenItsTaskIsCancelled) {
    std::string text;
    while (text.size() < (1u << 18)) text += "42 ";
    testing::expectStopsSoonAfterACancel([&] { (void)EnglishTextNormalizer::normalize(text); });
}

TEST(EnglishTextNormalizerTest, AIAndUSAreTheInitialismsReadByLetterNames) {
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(overrides, (std::unordered_set<std::string>{"AI", "US"}));
    EXPECT_FALSE(overrides.contains("us"));
}

}  // namespace
}  // namespace ossavin
