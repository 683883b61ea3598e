// The g2pW model over a scripted compiled program whose scores pick a
// chosen reading per target position, and whole sentences through the
// Mandarin pipeline with and without it.

#include <gtest/gtest.h>

#include <functional>

#include "mandarin_fixture.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2p.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_number_normalizer.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/cancel_during_work.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;

// Labels, sorted: 0 ㄌㄜ˙, 1 ㄏㄤˊ, 2 ㄒㄧㄥˊ, 3 ㄓㄨㄥ, 4 ㄓㄨㄥˋ.
// Candidates: 中 {3, 4}, 行 {2, 1}, 了 {0}.
const char* const kCatalogue = "中\tㄓㄨㄥ\n中\tㄓㄨㄥˋ\n行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n了\tㄌㄜ˙\n";

// Hands out models built from scripted score rows, one row per token position. Each model gets a
// newly numbered folder, so a second one in the same test does not overwrite the first.
class MandarinG2pwTest : public ::testing::Test {
protected:
    std::shared_ptr<MandarinG2pwModel> model(std::vector<std::vector<float>> rows, int width = 5,
                                             const std::string& outputName = "logits") {
        const auto folder = dir_.path() / std::to_string(++folders_);
        writeG2pwFolder(folder, {bertVocabulary({"中", "行", "了", "我", "好"}), kCatalogue, std::move(rows), width,
                                 520, outputName});
        return MandarinG2pwModel::load(folder);
    }

    test_support::TempDir dir_;
    int folders_ = 0;
};

TEST_F(MandarinG2pwTest, PicksTheBestCandidateOfEachTarget) {
    // Token position = character index + 1.
    auto g2pw = model({{}, {0, 0, 0, 1, 5}, {0, 9, 1, 0, 0}, {}, {}, {}, {0, 3, 3, 0, 0}});
    // 中 takes label 4 with 5 against 1, and the first 行 takes label 1 with 9 against 1. The last 行
    // has 3 for both its labels, and the one listed first in the catalogue wins, label 2. 了 has a
    // single candidate and needs no scores. 好 is not in the catalogue, and -1 and 9 lie outside
    // the sentence, so they are left out without an error.
    const auto picks = g2pw->disambiguate({"中", "行", "了", "好", "x", "行"}, {0, 1, 2, 3, -1, 9, 5});
    const std::map<std::size_t, std::string> expected{{0, "ㄓㄨㄥˋ"}, {1, "ㄏㄤˊ"}, {2, "ㄌㄜ˙"}, {5, "ㄒㄧㄥˊ"}};
    EXPECT_EQ(picks, expected);
}

TEST_F(MandarinG2pwTest, CandidatesWithoutAScoreOnlyStandWhenNothingElseScores) {
    // Three scores only: labels 3 and 4 of 中 lie outside them.
    auto g2pw = model({{}, {0, 0, 0}, {0, 5, 1}}, 3);
    // Neither candidate of 中 has a score, so the first in the catalogue stands. Both labels of 行
    // lie within the three scores, and 5 beats 1.
    const auto picks = g2pw->disambiguate({"中", "行"}, {0, 1});
    EXPECT_EQ(picks.at(0), "ㄓㄨㄥ");
    EXPECT_EQ(picks.at(1), "ㄏㄤˊ");
}

TEST_F(MandarinG2pwTest, TargetsPastTheKeptCharactersAreLeftOut) {
    std::vector<std::vector<float>> rows(512);
    // Row 510 belongs to character 509, as position 0 is the leading special token. 510 characters
    // and two special tokens fill 512 positions, so characters 510 and 599 go unanswered, although
    // the table has 520 rows and could have scored character 510.
    rows[510] = {0, 0, 0, 0, 1};
    auto g2pw = model(rows);
    const std::vector<std::string> sentence(600, "中");
    const auto picks = g2pw->disambiguate(sentence, {509, 510, 599});
    const std::map<std::size_t, std::string> expected{{509, "ㄓㄨㄥˋ"}};
    EXPECT_EQ(picks, expected);
}

TEST_F(MandarinG2pwTest, AMisnamedOutputFailsOnlyWhenATargetRuns) {
    auto g2pw = model({}, 5, "scores");
    // An empty target list and a character outside the catalogue return before the output is
    // looked up, so the wrong name shows only with 中.
    EXPECT_TRUE(g2pw->disambiguate({"中"}, {}).empty());
    EXPECT_TRUE(g2pw->disambiguate({"好"}, {0}).empty());
    try {
        g2pw->disambiguate({"中"}, {0});
        ADD_FAILURE();
    } catch (const MandarinAssetError& error) {
        EXPECT_EQ(std::string(error.what()), "g2pW model output 'logits' is missing");
    }
}

// A dictionary small enough to follow by hand. 银, 婴, 会, 子 and 童 have no single reading and are
// read only inside their phrases, 行 alone is xíng but háng in 银行, and 空 has an empty list. The
// toneless er of 一会儿 against the ér of 女儿 decides whether 儿 merges.
std::shared_ptr<const MandarinPinyinDict> testDictionary() {
    MandarinPinyinDict::Singles singles{{U'你', {"nǐ"}},
                                        {U'好', {"hǎo", "hào"}},
                                        {U'世', {"shì"}},
                                        {U'界', {"jiè"}},
                                        {U'中', {"zhōng", "zhòng"}},
                                        {U'行', {"xíng", "háng"}},
                                        {U'不', {"bù"}},
                                        {U'一', {"yī"}},
                                        {U'是', {"shì"}},
                                        {U'花', {"huā"}},
                                        {U'儿', {"ér"}},
                                        {U'我', {"wǒ"}},
                                        {U'很', {"hěn"}},
                                        {U'三', {"sān"}},
                                        {U'个', {"gè"}},
                                        {U'人', {"rén"}},
                                        {U'天', {"tiān"}},
                                        {U'二', {"èr"}},
                                        {U'十', {"shí"}},
                                        {U'点', {"diǎn"}},
                                        {U'五', {"wǔ"}},
                                        {U'分', {"fēn"}},
                                        {U'百', {"bǎi"}},
                                        {U'之', {"zhī"}},
                                        {U'零', {"líng"}},
                                        {U'年', {"nián"}},
                                        {U'月', {"yuè"}},
                                        {U'日', {"rì"}},
                                        {U'元', {"yuán"}},
                                        {U'兒', {"ér"}},
                                        {U'而', {"ér"}},
                                        {U'耳', {"ěr"}},
                                        {U'且', {"qiě"}},
                                        {U'第', {"dì"}},
                                        {U'九', {"jiǔ"}},
                                        {U'号', {"hào"}},
                                        {U'负', {"fù"}},
                                        {U'哪', {"nǎ"}},
                                        {U'女', {"nǚ"}},
                                        {U'嗯', {"ng"}},
                                        {U'空', {}}};
    MandarinPinyinDict::Phrases phrases{
        {"你好", {"nǐ", "hǎo"}},  {"世界", {"shì", "jiè"}}, {"银行", {"yín", "háng"}}, {"女儿", {"nǚ", "ér"}},
        {"婴儿", {"yīng", "ér"}}, {"儿子", {"ér", "zi"}},   {"儿童", {"ér", "tóng"}},  {"一会儿", {"yí", "huì", "er"}}};
    return std::make_shared<MandarinPinyinDict>(std::move(phrases), std::move(singles));
}

TEST(MandarinG2PTest, SentencesBecomeKokoroPhonemes) {
    const MandarinG2P g2p(testDictionary());
    // Tone changes show in the digits: 你好 becomes 2 3, 我很好 becomes 2 2 3, 不 takes 2 before a
    // fourth tone and 一 takes 4 before a first. A merged 儿 puts ㄦ before the tone of the syllable
    // it joins, and in 花儿儿 only one merges. 龘, which has no entry, and 空, which has no reading,
    // pass through as they are, while 嗯 leaves nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"你好，世界", "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4"},
        {"  你好 \t\n 世界。 ", "ㄋㄧ2ㄏㄠ3 ㄕ十4ㄐㄝ4."},
        {"花儿", "ㄏ穵ㄦ1"},
        {"儿儿", "ㄦ2ㄦ2"},
        {"花儿儿", "ㄏ穵ㄦ1ㄦ2"},
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"一天", "ㄧ4ㄊ言1"},
        {"我很好", "我2ㄏㄣ2ㄏㄠ3"},
        {"abc你", "abcㄋㄧ3"},
        {"3个人", "ㄙㄢ1ㄍㄜ4ㄖㄣ2"},
        {"中行", "ㄓ中1ㄒ应2"},
        {"银行", "阴2ㄏㄤ2"},
        {"龘你", "龘ㄋㄧ3"},
        {"空你", "空ㄋㄧ3"},
        {"嗯你", "ㄋㄧ3"},
        {"「你」！", "\u201Cㄋㄧ3\u201D!"},
        {"10:05", "ㄕ十2ㄉ言2ㄨ3ㄈㄣ1"},
        {"50%", "ㄅㄞ3ㄈㄣ1ㄓ十1ㄨ3ㄕ十2"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;
}

TEST(MandarinG2PTest, NumbersKeepEveryDigitAndReadTheirOneInTheFirstTone) {
    const MandarinG2P g2p(testDictionary());
    // 1点 and 一点 hold the same characters once the digit is spelled out, yet the first keeps tone 1
    // and the second takes 4, so the origin of a 一 has to survive normalization. 122元 is read as
    // 一百二十二元, and both its 二 stay full syllables. In 1.5 the 点 still changes to tone 2 before 五.
    const std::pair<const char*, const char*> cases[] = {
        // Only the suffix 儿 (兒) merges; 二, 而 and 耳 are syllables of their own.
        {"花兒", "ㄏ穵ㄦ1"},
        {"12", "ㄕ十2ㄦ4"},
        {"122元", "ㄧ4ㄅㄞ3ㄦ4ㄕ十2ㄦ4元2"},
        {"好而且", "ㄏㄠ3ㄦ2ㄑㄝ3"},
        {"花耳", "ㄏ穵1ㄦ3"},
        // 一 in a number, an ordinal or a date keeps tone 1 ...
        {"2021年", "ㄦ4ㄌ应2ㄦ4ㄧ1ㄋ言2"},
        {"1月1日", "ㄧ1月4ㄧ1ㄖ十4"},
        {"一九", "ㄧ1ㄐ又3"},
        {"11点", "ㄕ十2ㄧ1ㄉ言3"},
        {"第一天", "ㄉㄧ4ㄧ1ㄊ言1"},
        {"3.1", "ㄙㄢ1ㄉ言3ㄧ1"},
        // ... and as the word "one" it changes tone.
        {"一百", "ㄧ4ㄅㄞ3"},
        {"1个人", "ㄧ2ㄍㄜ4ㄖㄣ2"},
        {"一天", "ㄧ4ㄊ言1"},
        {"-5", "ㄈㄨ4ㄨ3"},
        // The digit 1 before a decimal point or an hour keeps tone 1; the
        // word 一点 "a little" changes.
        {"1.5", "ㄧ1ㄉ言2ㄨ3"},
        {"1:30", "ㄧ1ㄉ言3ㄙㄢ1ㄕ十2ㄈㄣ1"},
        {"1点", "ㄧ1ㄉ言3"},
        {"¥1.5", "ㄧ1ㄉ言2ㄨ3元2"},
        {"一点", "ㄧ4ㄉ言3"},
        {"好一点", "ㄏㄠ3ㄧ4ㄉ言3"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;
}

TEST(MandarinG2PTest, OnlyTheSuffixErMerges) {
    const MandarinG2P g2p(testDictionary());
    // In 一会儿 the er joins 会 and stands before its tone. In 我儿子 it does not join 我, because 儿子 is
    // read as a phrase.
    const std::pair<const char*, const char*> cases[] = {
        // The suffix after a character read on its own, or the neutral er of
        // a dictionary word, becomes r-colouring ...
        {"花儿", "ㄏ穵ㄦ1"},
        {"哪儿", "ㄋㄚㄦ3"},
        {"一会儿", "ㄧ2ㄏ为ㄦ4"},
        // ... the 儿 a dictionary word reads with a tone is a syllable.
        {"女儿", "ㄋㄩ3ㄦ2"},
        {"婴儿", "应1ㄦ2"},
        {"我儿子", "我3ㄦ2ㄗㄭ5"},
        {"儿童", "ㄦ2ㄊ中2"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;
}

TEST(MandarinG2PTest, EmptyInputAndInputWithoutPhonemesAreRefused) {
    const MandarinG2P g2p(testDictionary());
    // White space alone counts as empty. 嗯 is real input whose reading yields nothing, so that
    // error quotes the text.
    const std::pair<const char*, const char*> cases[] = {
        {"", "RoveruZed input processing failed: (empty input)"},
        {" \n\t ", "RoveruZed input processing failed: (empty input)"},
        {"嗯", "RoveruZed input processing failed: Mandarin G2P produced no phonemes for input '嗯'"},
    };
    for (const auto& [text, message] : cases) {
        try {
            g2p.phonemize(text);
            ADD_FAILURE() << text;
        } catch (const RoveruZedError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_THROW(g2p.phonemize(std::string(MandarinG2P::kMaximumInputBytes + 1, 'a')), RoveruZedError);
}

TEST(MandarinG2PTest, TheCustomLexiconComesFirstAfterWhatPrecedesIt) {
    MandarinG2P g2p(testDictionary());
    // A piece of an entry is pinyin with a tone digit or, after @, phonemes taken as they are; the
    // entry for 行 mixes both. Tone changes still apply to custom readings, so ni3 hao3 comes out
    // as 2 3. Text before a custom word, such as 龘你 before 重庆, must be written out first to keep
    // the order of the sentence.
    g2p.setCustomLexicon(MandarinCustomLexicon::parse("重庆 chong2 qing4\n行 @ㄏㄤ2 xing2 @,\n你好 ni3 hao3"));
    const std::pair<const char*, const char*> cases[] = {
        {"龘你重庆", "龘ㄋㄧ3ㄔ中2ㄑ应4"},
        {"行", "ㄏㄤ2ㄒ应2,"},
        {"你好", "ㄋㄧ2ㄏㄠ3"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;
}

TEST_F(MandarinG2pwTest, TheModelOverridesOnlyCharactersReadOneByOne) {
    // 我 中 银 行 中: 中 at 1 and 4; 行 inside the phrase 银行 is never asked.
    auto g2pw = model({{}, {}, {0, 0, 0, 0, 5}, {}, {0, 0, 9, 0, 0}, {0, 0, 0, 7, 0}});
    // The row for 行, position 4, favours ㄒㄧㄥˊ with 9, so a result of ㄏㄤ2 shows that the phrase
    // kept its own reading. 中 gets label 4 at position 2 and label 3 at position 5; these appear
    // as ㄓㄨㄥ with a digit, where the dictionary's zhōng gives ㄓ中.
    const MandarinG2P plain(testDictionary());
    const MandarinG2P withModel(testDictionary(), std::nullopt, g2pw);
    EXPECT_EQ(withModel.phonemize("我中银行中"), "我3ㄓㄨㄥ4阴2ㄏㄤ2ㄓㄨㄥ1");
    EXPECT_EQ(plain.phonemize("我中银行中"), "我3ㄓ中1阴2ㄏㄤ2ㄓ中1");

    // This model throws on 中 because its output is misnamed, and phonemize falls back to the
    // dictionary instead of passing the error on. 好好 has no character for the model to decide.
    const MandarinG2P failing(testDictionary(), std::nullopt, model({}, 5, "scores"));
    for (const char* text : {"我中银行中", "好好"}) EXPECT_EQ(failing.phonemize(text), plain.phonemize(text)) << text;
}

TEST(MandarinG2PTest, JiebaWordsThatArePhrasesReadAsPhrases) {
    // The model joins 中 and 行 into one word; as 中行 is a phrase only in
    // this dictionary's view of jieba words, its reading comes from there.
    auto singles = testDictionary()->singles();
    MandarinPinyinDict::Phrases phrases{{"行中", {"háng", "zhōng"}}};
    auto dict = std::make_shared<MandarinPinyinDict>(phrases, singles);
    const auto emit = [](char32_t scalar, std::vector<float> row) { return littleEndian32(scalar) + float32s(row); };
    // Start and transition scores are all 0, so the emissions alone decide: 我 stands alone, 行
    // begins a word and 中 ends it. The phrase 行中 then gives háng, where the character alone would
    // give xíng.
    MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
        float32s({0, 0, 0, 0}), float32s(std::vector<float>(16, 0.0f)),
        emit(U'我', {-100, -100, -100, 0}) + emit(U'行', {0, -100, -100, -100}) + emit(U'中', {-100, -100, 0, -100})));
    const MandarinG2P withJieba(dict, hmm);
    const MandarinG2P without(dict);
    EXPECT_EQ(withJieba.phonemize("我行中"), without.phonemize("我行中"));
    EXPECT_EQ(withJieba.phonemize("我行中"), "我3ㄏㄤ2ㄓ中1");
    // 〇 lies outside the main block of Han characters and still counts, while the Bopomofo letter
    // ㄓ does not.
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("abc中"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("〇"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("abc ㄓ"));
}

// A cancel that arrives while a pass over half a megabyte of text runs
// stops that pass soon.
TEST(MandarinG2PTest, ACancelDuringAPassOverALongTextStopsIt) {
    const MandarinG2P g2p(testDictionary());
    // Repeats the piece whole for as long as it fits, so no UTF-8 character is cut in two.
    const auto textOf = [](std::string_view piece, std::size_t bytes) {
        std::string text;
        while (text.size() + piece.size() <= bytes) text += piece;
        return text;
    };
    const std::string_view sentence = "气温3至-5度，我有3个苹果。你好世界！";
    const std::string mixed = textOf(sentence, MandarinG2P::kMaximumInputBytes / 2);
    // One run of Han characters, every other one a suffix 儿.
    const std::string erhua = textOf("花儿", MandarinG2P::kMaximumInputBytes / 2);
    // The texts take up half the size limit, so phonemize works on them instead of refusing them.
    // The first two passes also run alone, since inside the front end another pass could notice
    // the cancel in their place.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"numbers", [&] { MandarinNumberNormalizer::normalize(mixed); }},
        {"punctuation and space", [&] { MandarinG2P::normalizeText(mixed); }},
        {"front end", [&] { g2p.phonemize(mixed); }},
        {"front end over erhua", [&] { g2p.phonemize(erhua); }},
    };
    g2p.phonemize(sentence);  // builds what the passes keep for later calls
    for (const auto& [pass, work] : cases) {
        SCOPED_TRACE(pass);
        testing::expectStopsSoonAfterACancel(work);
    }
}

}  // namespace
}  // namespace ossavin
