// Tone sandhi, the bopomofo encoding and the number normaliser.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_bopomofo_map.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_number_normalizer.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_tone_sandhi.h"
#include "ossavin/tts/shared/integer_text.h"

namespace ossavin {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// "bu4 shi4" as syllables.
std::vector<Syllable> syllables(const std::string& spaced) {
    std::vector<Syllable> out;
    std::size_t start = 0;
    while (start < spaced.size()) {
        auto end = spaced.find(' ', start);
        // The last syllable has no space after it, so it runs to the end of the text.
        if (end == std::string::npos) end = spaced.size();
        // The result is dereferenced unchecked, so each piece must be a valid digit form. Two
        // spaces in a row would give an empty piece, which has no value.
        out.push_back(*MandarinPinyinNormalizer::parseDigitForm(spaced.substr(start, end - start)));
        // For "bu4 shi4" start goes 0, 4, 9; the last value is past the size of 8 and ends the
        // loop.
        start = end + 1;
    }
    return out;
}

// Turns the list back into the form syllables reads. The Syllable's third member is not written,
// so a comparison through this text covers bases and tones only.
std::string spaced(const std::vector<Syllable>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : " ") + s.base + std::to_string(s.tone);
    return out;
}

TEST(MandarinToneSandhiTest, BuYiAndThirdToneChains) {
    // bu takes tone 2 before a tone 4. yi takes 2 before 4 and 4 before 1 or 3, and stays before
    // the neutral 5. In "yi1 bu4 yao4" yi becomes 2 because of the tone 4 that bu had on input,
    // although bu itself ends as 2. In a run of third tones all but the last become 2.
    const std::pair<const char*, const char*> cases[] = {
        {"bu4 shi4", "bu2 shi4"},
        {"bu4 hao3", "bu4 hao3"},
        {"yi1 ge4", "yi2 ge4"},
        {"yi1 tian1", "yi4 tian1"},
        {"yi1 ba3", "yi4 ba3"},
        {"yi1 de5", "yi1 de5"},
        {"yi1 bu4 yao4", "yi2 bu2 yao4"},
        {"ni3 hao3 ma3", "ni2 hao2 ma3"},
        {"ni3", "ni3"},
        {"hen3 hao3 ni3 hao3", "hen2 hao2 ni2 hao3"},
        {"shi4 bu4 shi4", "shi4 bu2 shi4"},
    };
    for (const auto& [input, expected] : cases) {
        // apply edits the list in place, so every row builds its own.
        auto list = syllables(input);
        MandarinToneSandhi::apply(list);
        EXPECT_EQ(spaced(list), expected) << input;
    }
}

TEST(MandarinToneSandhiPOSTest, WordsAndTagsSteerTheRules) {
    // Words are half-open ranges of syllable indexes, so {0, 2} covers the first two syllables,
    // and a tag belongs to the word at the same position.
    struct Case {
        const char* input;
        std::vector<MandarinWordRange> words;
        std::vector<std::string> tags;
        const char* expected;
    };
    // A bu between two shi4 tagged v keeps its tone 4, where the plain rules gave 2. A yi tagged m
    // that stands alone keeps 1, but changes inside a longer word. For third tones, hao before hen
    // changes even across a word boundary, while in the {1, 9} row ni stays 3 before a hao that
    // became 2. With no words at all nothing changes.
    const Case cases[] = {
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
        {"hao3 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"a", "d", "v"}, "hao3 bu2 shi4"},
        {"bu4 shi4", {{0, 1}, {1, 2}}, {"d", "v"}, "bu2 shi4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
        {"yi1 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},
        {"ni3 hao3 hen3", {{0, 2}, {2, 3}}, {"r", "d"}, "ni2 hao2 hen3"},
        {"ni3 hao3 hen3", {}, {}, "ni3 hao3 hen3"},
        // Fewer tags than words: the untagged standalone yi follows the plain rule.
        {"ge4 yi1 ge4", {{0, 1}, {1, 2}, {2, 3}}, {"q"}, "ge4 yi2 ge4"},
        // Ranges reaching past the list are clipped to it.
        {"ni3 hao3 hen3", {{0, 1}, {1, 9}}, {"r", "a"}, "ni3 hao2 hen3"},
        {"yi1 ge4", {{0, 1}, {5, 9}, {-3, 1}}, {"m", "m", "m"}, "yi1 ge4"},
        {"ni3 hao3", {{-4, 40}}, {}, "ni2 hao3"},
    };
    for (const auto& c : cases) {
        auto list = syllables(c.input);
        MandarinToneSandhiPOS::apply(list, c.words, c.tags);
        EXPECT_EQ(spaced(list), c.expected) << c.input;
    }
}

TEST(MandarinBopomofoMapTest, EncodesSyllablesWithTonesAndErhua) {
    struct Case {
        const char* syllable;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    };
    // The tone digit comes last and the erhua ㄦ just before it, so "hua" with tone 1 gives "ㄏ穵ㄦ1".
    // A tone outside 1 to 5 adds no digit but still encodes. A syllable without an entry, one with
    // a capital letter and an empty one give no value.
    const Case cases[] = {
        {"zhong", 1, false, "ㄓ中1"},   {"shi", 4, false, "ㄕ十4"},     {"si", 4, false, "ㄙㄭ4"},
        {"ju", 4, false, "ㄐㄩ4"},      {"jv", 4, false, "ㄐㄩ4"},      {"que", 4, false, "ㄑ月4"},
        {"xuan", 2, false, "ㄒ元2"},    {"dui", 4, false, "ㄉ为4"},     {"liu", 2, false, "ㄌ又2"},
        {"lv", 4, false, "ㄌㄩ4"},      {"yue", 4, false, "月4"},       {"wo", 3, false, "我3"},
        {"er", 4, false, "ㄦ4"},        {"hua", 1, true, "ㄏ穵ㄦ1"},    {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},       {"m", 2, false, "ㄇ2"},         {"n", 2, false, "ㄋ2"},
        {"jiu", 3, false, "ㄐ又3"},     {"jun", 1, false, "ㄐ云1"},     {"ri", 4, true, "ㄖ十ㄦ4"},
        {"yo", 1, false, std::nullopt}, {"ng", 2, false, std::nullopt}, {"hm", 2, false, std::nullopt},
        {"Ma", 1, false, std::nullopt}, {"", 1, false, std::nullopt},
    };
    // The tone is printed beside the syllable because "ma" appears with more than one tone.
    for (const auto& c : cases)
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected) << c.syllable << c.tone;
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
}

TEST(MandarinNumberNormalizerTest, ReadsDatesTimesMoneyPercentFractionsAndNumbers) {
    // Years are read digit by digit before 年 or in a full date, but "2020-2021" reads as two
    // cardinals. Percent and denominator move to the front, currency units to the end, and
    // trailing zeros of a decimal drop, so "100.0" is 一百. A 17-digit number is read digit by
    // digit, while a bare 20-digit one passes unchanged. Full-width digits are read before 年 but
    // not on their own, and bytes that are not UTF-8 become U+FFFD.
    const std::pair<const char*, const char*> cases[] = {
        {"2024年3月15日", "二零二四年三月十五日"},
        {"2024-03-15", "二零二四年三月十五日"},
        {"2024/3/15", "二零二四年三月十五日"},
        {"2024年3月15号", "二零二四年三月十五日"},
        {"2024年3月", "二零二四年三月"},
        {"1998年", "一九九八年"},
        {"10:05", "十点五分"},
        {"10:00", "十点零分"},
        {"08:30:15", "八点三十分十五秒"},
        {"¥100", "一百元"},
        {"$3.50", "三点五美元"},
        {"€0.5", "零点五欧元"},
        {"£12", "十二英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.14", "三点一四"},
        {"100.0", "一百"},
        {"5.50", "五点五"},
        {"0", "零"},
        {"10", "十"},
        {"15", "十五"},
        {"20", "二十"},
        {"110", "一百一十"},
        {"1005", "一千零五"},
        {"1012", "一千零一十二"},
        {"10010", "一万零一十"},
        // A group of 100-999 after a higher one is read after a 零 too.
        {"10500", "一万零五百"},
        {"100500", "十万零五百"},
        {"2000300", "二百万零三百"},
        {"200000001", "二亿零一"},
        {"200010000", "二亿零一万"},
        {"300005000", "三亿五千"},
        {"20000", "二万"},
        {"200", "二百"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"99999999999999999999", "99999999999999999999"},
        {"１２", "１２"},
        {"２０２４年", "二零二四年"},
        {"今天很好", "今天很好"},
        {"我有3个苹果", "我有三个苹果"},
        {"\xFF"
         "5\xFF",
         "\uFFFD五\uFFFD"},
        // A minus sign reads 负; a dash after a letter or between two
        // quantities (a number, perhaps with its unit or counter) stays.
        // After a linking word or a colon it is a minus sign again.
        {"-5", "负五"},
        {"气温3至-5度", "气温三至负五度"},
        {"3度到-5度", "三度到负五度"},
        {"从3度降至-5度", "从三度降至负五度"},
        {"3为-5", "三为负五"},
        {"比分3:-5", "比分三:负五"},
        {"最高3度最低-5度", "最高三度最低负五度"},
        {"第3名得分-5分", "第三名得分负五分"},
        {"1个小时-2个小时", "一个小时-二个小时"},
        {"3平方米-5平方米", "三平方米-五平方米"},
        {"3元/斤-5元/斤", "三元/斤-五元/斤"},
        {"1.5个小时-2.5个小时", "一点五个小时-二点五个小时"},
        {"3月5日-4月2日", "三月五日-四月二日"},
        {"气温−3.5度", "气温负三点五度"},
        {"-50%", "负百分之五十"},
        {"温度为-5度", "温度为负五度"},
        {"价格:-5元", "价格:负五元"},
        {"从3度降为-5度", "从三度降为负五度"},
        {"2020-2021", "二千零二十-二千零二十一"},
        {"A-5", "A-五"},
        {"3月-5月", "三月-五月"},
        {"上午9点-11点", "上午九点-十一点"},
        {"3天-5天", "三天-五天"},
        {"3公里-5公里", "三公里-五公里"},
        {"30%-50%", "百分之三十-百分之五十"},
        {"5℃−10℃", "五℃−十℃"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(text), expected) << text;
}

// A run of digits as long as the Mandarin front end takes: every row reads
// or passes it within a linear walk, and the matcher's stack holds.
TEST(MandarinNumberNormalizerTest, ADigitRunAsLongAsTheFrontEndTakesIsRead) {
    // 1 << 20 is 1,048,576 digits, far past what a 64-bit integer can hold.
    const std::string digits(std::size_t{1} << 20, '7');
    std::string sevens;  // past 64 bits a number reads digit by digit
    for (std::size_t i = 0; i < digits.size(); ++i) sevens += "七";
    // The same run takes three paths: alone it passes unchanged, as a percentage each digit is
    // read, and as a denominator it stays in digits while the numerator 1 becomes 一.
    const std::pair<std::string, std::string> cases[] = {
        {digits, digits},
        {"-" + digits + "%", "负百分之" + sevens},
        {"1/" + digits, digits + "分之一"},
    };
    for (const auto& [text, expected] : cases) {
        const auto read = MandarinNumberNormalizer::normalize(text);
        // EXPECT_TRUE with short prefixes keeps a failure readable; EXPECT_EQ would print strings
        // of a megabyte and more.
        EXPECT_TRUE(read == expected) << text.substr(0, 3) << " read as " << read.substr(0, 16) << "...";
    }
}

// Evaluated by the compiler, so a magnitude that overflows a signed
// integer fails the build in every configuration.
static_assert(unsignedMagnitude(std::numeric_limits<std::int64_t>::min()) == 9'223'372'036'854'775'808ULL);
// Ordinary values of either sign must give the same magnitude, so the handling of the minimum may
// not disturb them.
static_assert(unsignedMagnitude(-15) == 15 && unsignedMagnitude(15) == 15);

TEST(MandarinNumberNormalizerTest, NegativeCardinalsIncludingTheMostNegative) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-15), "负十五");
    // Text input goes through the same reading as integers, and a leading plus sign is dropped.
    EXPECT_EQ(MandarinNumberNormalizer::intToHanzi("-2"), "负二");
    EXPECT_EQ(MandarinNumberNormalizer::intToHanzi("+7"), "七");
    // The magnitude, 9223372036854775808, is one more than the largest signed value. With 19
    // digits it is read digit by digit instead of in groups such as 万 and 亿.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(MandarinNumberNormalizer::intToHanzi("-9223372036854775808"), "负九二二三三七二零三六八五四七七五八零八");
    // The whole part keeps its sign and its digit-by-digit reading, and the fraction follows after
    // 点.
    EXPECT_EQ(MandarinNumberNormalizer::decimal("-9223372036854775808.5"),
              "负九二二三三七二零三六八五四七七五八零八点五");
    // No whole part means no 零 in front, unlike "0.5", which reads 零点五.
    EXPECT_EQ(MandarinNumberNormalizer::decimal(".5"), "点五");
}

}  // namespace
}  // namespace ossavin
