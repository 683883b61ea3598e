// Kana to phonemes with the context rules, grouping and spacing of output
// words, the spaces next to the glottal stop, and the whole front end on a
// written dictionary folder.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "japanese_fixture.h"
#include "ossavin/tts/cancel_during_work.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_g2p.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using japanese_cutlet::Token;
using japanese_cutlet::Word;

Word kana(const std::string& text) { return {text, text, japanese_cutlet::kReadFromKana}; }

TEST(JapaneseRomaniserTest, MapsKanaWithTheirNeighbours) {
    const std::pair<const char*, const char*> cases[] = {
        {"がっこー", "ɡaʔkoː"},
        {"きゃ", "kʲa"},
        {"きぇ", "kʲe"},  // a digraph of the table
        {"みぇ", "mʲe"},  // the small-kana rule
        {"しゅー", "ɕɨː"},
        {"ふぉ", "ɸo"},
        {"ぃ", ""},
        {"ヷ", "va"},
        // The moraic nasal takes the place of articulation of what follows.
        {"さんば", "samba"},
        {"さんぽ", "sampo"},
        {"さんま", "samma"},
        {"さんか", "saŋka"},
        {"さんが", "saŋɡa"},
        {"さんに", "saɲɲi"},
        {"さんちゃ", "saɲʨa"},
        {"さんじ", "saɲʥi"},
        {"さんた", "santa"},
        {"さんな", "sanna"},
        {"さんら", "sanɾa"},
        {"さんず", "sanzɨ"},
        {"さんさ", "saɴsa"},
        {"さんあ", "saɴa"},
        {"さん", "saɴ"},
        {"さん☃", "saɴ"},
        // The geminate mark: a glottal stop, nothing before a small kana.
        {"かっこ", "kaʔko"},
        {"かっゃ", "ka"},
        // Iteration marks.
        {"かゝ", "kaか"},
        {"かゞ", "kaɡa"},
        {"あゞ", "a"},
        {"ゝ", ""},
        {"か々", "ka"},
        {"か☃", "ka"},
    };
    for (const auto& [hira, phonemes] : cases) EXPECT_EQ(japanese_cutlet::romajiWord(kana(hira)), phonemes) << hira;
}

TEST(JapaneseRomaniserTest, ReadsWordsByTheirCategory) {
    const std::pair<Word, const char*> cases[] = {
        {{"Tokyo", "", 9}, "Tokyo"}, {{"(", "(", 6}, "("},
        {{"", "", 9}, ""},           {{"☃", "", 9}, ""},
        {{"漢", "かん", 2}, ""},     {{"「あ☃」", "", 3}, "“a☃”"},
        {{"ま", "", 3}, "ma"},       {{"東京", "とーきょー", 6}, "toːkʲoː"},
    };
    for (const auto& [word, phonemes] : cases) EXPECT_EQ(japanese_cutlet::romajiWord(word), phonemes) << word.surface;
}

TEST(JapaneseRomaniserTest, GroupsListedWordsAndSpacesPunctuation) {
    const Word open{"「", "「", 3};
    const Word close{"」", "」", 3};
    const Word stop{"。", "。", 3};
    const Word dot{"・", "・", 3};
    struct Case {
        const char* name;
        std::vector<Word> words;
        japanese_cutlet::WordSet list;
        std::vector<Token> tokens;
    };
    const std::vector<Case> cases{
        {"listed pair joins", {kana("くる"), kana("ま"), kana("で")}, {"くるま"}, {{"kɯɾɯma", true}, {"de", true}}},
        {"longest listed run first", {kana("あ"), kana("い"), kana("う")}, {"あい", "あいう"}, {{"aiɯ", true}}},
        {"nasal across the junction", {kana("さん"), kana("ぽ")}, {"さんぽ"}, {{"sampo", true}}},
        {"digraph across the junction", {kana("き"), kana("ゃく")}, {"きゃく"}, {{"kʲakɯ", true}}},
        {"empty list", {kana("さん"), kana("ぽ")}, {}, {{"saɴ", true}, {"po", true}}},
        {"categories differ", {kana("くる"), {"ま", "ま", 3}}, {"くるま"}, {{"kɯɾɯ", true}, {"ma", true}}},
        {"quotes hug their word",
         {kana("あ"), open, kana("がっこう"), close, stop},
         {},
         {{"a", true}, {"“", false}, {"ɡaʔkoɯ", false}, {"”", false}, {".", true}}},
        {"a middle dot is a space", {kana("あ"), dot, kana("い")}, {}, {{"a", true}, {" ", false}, {"i", true}}},
        {"leftover geminate marks go", {{"あっ", "", 3}}, {}, {{"a", true}}},
        {"parentheses are marks",
         {{"(", "(", 3}, kana("あ"), {")", ")", 3}},
         {},
         {{"(", false}, {"a", false}, {")", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(japanese_cutlet::romajiTokens(c.words, c.list), c.tokens) << c.name;
}

// Grouping as its rule reads: from each word, every run of same-category
// words is tried, the longest first, whatever the list's entries.
std::vector<Word> groupedTryingEveryRun(const std::vector<Word>& words, const japanese_cutlet::WordSet& list) {
    std::vector<Word> grouped;
    for (std::size_t i = 0; i < words.size();) {
        auto runEnd = i + 1;
        while (runEnd < words.size() && words[runEnd].charType == words[i].charType) ++runEnd;
        auto groupEnd = i + 1;
        for (auto end = runEnd; end > i; --end) {
            std::string surface;
            for (auto k = i; k < end; ++k) surface += words[k].surface;
            if (list.contains(surface)) {
                groupEnd = end;
                break;
            }
        }
        Word group{{}, {}, words[i].charType};
        for (auto k = i; k < groupEnd; ++k) {
            group.surface += words[k].surface;
            group.hira += words[k].hira;
        }
        grouped.push_back(std::move(group));
        i = groupEnd;
    }
    return grouped;
}

TEST(JapaneseRomaniserTest, GroupsAsTryingEveryRunDoes) {
    const japanese_cutlet::WordSet list{"か", "かき", "きか", "かきく", "くくくく", "きききききき"};
    const std::vector<Word> pieces{kana("か"), kana("き"), kana("く"), {"か", "か", 3}, kana("かき")};
    std::mt19937 random(5);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<Word> words;
        for (std::size_t i = 0, n = random() % 24; i < n; ++i) words.push_back(pieces[random() % pieces.size()]);
        // Pre-grouped words and an empty list give the tokens of that grouping.
        EXPECT_EQ(japanese_cutlet::romajiTokens(words, list),
                  japanese_cutlet::romajiTokens(groupedTryingEveryRun(words, list), {}))
            << "trial " << trial;
    }
}

TEST(JapaneseRomaniserTest, GroupsALongRunOfListedWordsInLinearTime) {
    // Every word of one category and listed: trying every run from every
    // word took hours at this length.
    std::vector<Word> words;
    for (int i = 0; i < 20000; ++i) words.push_back(kana(i % 2 == 0 ? "か" : "き"));
    const auto tokens = japanese_cutlet::romajiTokens(words, {"か", "き", "かき"});
    EXPECT_EQ(tokens, std::vector<Token>(10000, Token{"kak\u02B2i", true}));
}

TEST(JapaneseRomaniserTest, DropsSpacesNextToTheGlottalStopExceptAtPunctuation) {
    const std::pair<const char*, const char*> cases[] = {
        {"kaʔ ko", "kaʔko"},
        {"kaʔ “ko", "kaʔ “ko"},
        {"kaʔ \"ko", "kaʔ \"ko"},
        {"kaʔ «ko", "kaʔ «ko"},
        {"a ʔko", "aʔko"},
        {"a, ʔko", "a, ʔko"},
        {"a. ʔko", "a. ʔko"},
        {"” ʔa", "” ʔa"},
        {"a… ʔa", "a… ʔa"},
        {"a— ʔa", "a— ʔa"},
        {"ʔ ʔ", "ʔʔ"},
        {" ʔa", " ʔa"},
        {"ʔ ", "ʔ"},
        {"a b", "a b"},
        {"", ""},
    };
    for (const auto& [text, kept] : cases)
        EXPECT_EQ(japanese_cutlet::removingSpacesAroundGlottalStop(text), kept) << text;
}

TEST(JapaneseRomaniserTest, KatakanaMovesToHiraganaExceptTheLettersWithoutOne) {
    EXPECT_EQ(japanese_cutlet::katakanaToHiragana("ァアガヶヴー・ヷヺヽabc"), "ぁあがゖゔー・ヷヺヽabc");
}

class JapaneseG2PTest : public ::testing::Test {
protected:
    JapaneseG2P build(const std::string& wordList = "\n") {
        auto fixture = standardFixture();
        fixture.wordList = wordList;
        return build(fixture);
    }
    JapaneseG2P build(const MecabFixture& fixture) {
        writeMecabFolder(dir.path(), fixture);
        return JapaneseG2P(dir.path());
    }
    std::string failure(JapaneseG2P& g2p, const std::string& text) {
        try {
            g2p.phonemize(text);
        } catch (const RoveruZedError& error) {
            EXPECT_EQ(error.kind(), RoveruZedError::Kind::inputProcessingFailed);
            return error.what();
        }
        return "no error";
    }
    test_support::TempDir dir;
};

TEST_F(JapaneseG2PTest, TurnsTextIntoKokoroPhonemes) {
    auto g2p = build();
    const std::pair<const char*, const char*> cases[] = {
        {"くるまで", "kɯɾɯ made"},
        {"「がっこう」。", "“ɡaʔkoː”."},
        {"あ「がっこう」、くる！", "a “ɡaʔkoː”, kɯɾɯ!"},
        {"（がっこう）", "«ɡaʔkoː»"},
        {"東京", "toːkʲoː"},
        {"テレビ", "teɾebʲi"},
        {"ﾃﾚﾋﾞ", "teɾebʲi"},
        {"Tokyo で", "Tokyo de"},
        {"12", "ʥɨɯɲi"},
        {"がっこう 漢 くる", "ɡaʔkoː kɯɾɯ"},
        {"あっ がっこう", "aʔɡaʔkoː"},
        {"あっ「がっこう」", "aʔ “ɡaʔkoː”"},
        {"  くる\n", "kɯɾɯ"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;
}

// The readings the front end gives texts of every kind it meets, byte for
// byte: kana, kanji, numbers, full-width punctuation, parentheses of both
// widths, the geminate mark at the ends and before consonants, and runs of
// spaces. A change to how its passes walk the text must keep them all.
TEST_F(JapaneseG2PTest, KeepsItsReadingsOfVariedTexts) {
    auto g2p = build();
    const std::pair<const char*, const char*> cases[] = {
        {"くるまで", "kɯɾɯ made"},
        {"がっこうまでくる", "ɡaʔkoː made kɯɾɯ"},
        {"テレビとラジオ", "teɾebʲi to ɾaʥio"},
        {"ﾃﾚﾋﾞとｶﾞｯｺｰ", "teɾebʲi to ɡaʔkoː"},
        {"ラーメンはさんぽのあと", "ɾaːmeɴ hasamponoato"},
        {"東京でくる", "toːkʲoː de kɯɾɯ"},
        {"漢字とかな", "tokana"},
        {"１，０００円と3本。", "seɴ to saɴ ."},
        {"12時に3,000人", "ʥɨɯɲi ɲi saɴʣeɴ"},
        {"３〜５まで", "saŋkaɾa ɡomade"},
        {"1,234,567", "çakɯɲiʥɨɯsammaɴjoɴseŋɡoçakɯɾokɯʥɨɯnana"},
        {"2034年", "ɲiseɴsaɲʥɨɯjoɴ"},
        {"0.5と007", "ʣeɾo. ɡoto nana"},
        {"あ、い。う！え？", "a, i. ɯ! e?"},
        {"「がっこう」『くる』", "“ɡaʔkoː” “kɯɾɯ”"},
        {"【あ】《い》", "[a] «i»"},
        {"あ・い", "a i"},
        {"あ：い；う", "a: i ; ɯ"},
        {"（あ）", "«a»"},
        {"(あ)", "«a»"},
        {"((あ))", "« «a»»"},
        {"（（あ", "« «a"},
        {")(あ", "» «a"},
        {"あ(い)う（え）お", "a «i» ɯ «e» o"},
        {"ABC（テスト）", "ABC «tesɨto»"},
        {"«あ»", "“a”"},
        {"あっ", "aʔ"},
        {"あっ。", "aʔ."},
        {"っ", "ʔ"},
        {"あっか", "aʔka"},
        {"かっぱ", "kaʔpa"},
        {"あっ がっこう", "aʔɡaʔkoː"},
        {"あっ「がっこう」", "aʔ “ɡaʔkoː”"},
        {"あっ（い）", "aʔ «i»"},
        {"あっ、い", "aʔ, i"},
        {"ってか", "ʔteka"},
        {"がっこう っ くる", "ɡaʔkoːʔkɯɾɯ"},
        {"  くる  まで  ", "kɯɾɯ made"},
        {"く\u3000る", "kɯ ɾɯ"},
        {"a  b", "a b"},
        {"Tokyo で", "Tokyo de"},
        {"Hello, world!", "Hello, world!"},
        {"かゝかゞ々", "kaかkaɡa 々"},
        {"ーあ", "ː a"},
        {"か\u3099", "ɡa"},
        {"あ\U0001F600い", "a i"},
        {"〜", "—"},
        {"～あ", "~ a"},
        {"ㇰㇿ", "kɯɾo"},
        {"ゔぁいおりん", "vaioɾʲiɴ"},
        {"きゃきゅきょ", "kʲakʲɨkʲo"},
        {"あ ( い ) う", "a «i» ɯ"},
        {"あっ ( い", "aʔ «i"},
        {"がっこう(", "ɡaʔkoː «"},
        {")がっこう", "» ɡaʔkoː"},
        {"あ\tい\nう", "a i ɯ"},
        {"…あっ…", "... aʔ..."},
        {"あっ—い", "aʔi"},
        {"あっ!い", "aʔ! i"},
        {"あっ\"い", "aʔ \" i"},
        {"あっ “い", "aʔi"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;
}

// Long texts of words, of one katakana word, of numbers and full-width
// punctuation, of parentheses of both widths and of geminate marks: every
// pass over the text, from normalising to the spaces next to the glottal
// stop, stops soon after a cancel that comes while it runs, and a stopped
// run never hands back its result. A run of "(" is one word here, so the
// passes that turn it into quotation marks take most of its run.
TEST_F(JapaneseG2PTest, StopsSoonAfterACancelOnALongText) {
    auto g2p = build(fixtureGroupingParentheses());
    for (const std::string_view piece : {"がっこうまでくる", "テレビ", "１，０００円と3本。", "（あ）", "(", "あっ"}) {
        std::string text;
        while (text.size() + piece.size() <= JapaneseG2P::kMaximumInputBytes / 4) text += piece;
        SCOPED_TRACE(piece);
        expectStopsSoonAfterACancel([&] { (void)g2p.phonemize(text); });
    }
}

TEST_F(JapaneseG2PTest, RefusesTextWithoutPhonemes) {
    auto g2p = build();
    EXPECT_EQ(failure(g2p, " \n\t "), "RoveruZed input processing failed: Japanese G2P received empty text.");
    EXPECT_EQ(failure(g2p, ""), "RoveruZed input processing failed: Japanese G2P received empty text.");
    // The text is quoted as passed in, its spaces included.
    EXPECT_EQ(failure(g2p, "  漢 "),
              "RoveruZed input processing failed: Japanese G2P produced no phonemes for '  漢 '.");
    // Control characters are not echoed, and a long text is cut short.
    EXPECT_EQ(failure(g2p, "漢\n漢\u0080"),
              "RoveruZed input processing failed: Japanese G2P produced no phonemes for '漢\uFFFD漢\uFFFD'.");
    const auto kanji = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "漢";
        return text;
    };
    EXPECT_EQ(failure(g2p, kanji(30)),
              "RoveruZed input processing failed: Japanese G2P produced no phonemes for '" + kanji(24) + "\u2026'.");
    EXPECT_EQ(failure(g2p, std::string(JapaneseG2P::kMaximumInputBytes + 1, 'a')),
              "RoveruZed input processing failed: Japanese G2P received more than 1048576 bytes of text.");
}

TEST_F(JapaneseG2PTest, ReadsTheWordListOneTrimmedEntryPerLine) {
    auto g2p = build("  くるまで\t\r\n \n\n");
    EXPECT_EQ(g2p.dictionaryWords(), (japanese_cutlet::WordSet{"くるまで", ""}));
    EXPECT_EQ(g2p.phonemize("くるまで"), "kɯɾɯmade");
    EXPECT_EQ(g2p.phonemize("くる"), "kɯɾɯ");

    const auto words = JapaneseG2P::parseWordList("a\r\nb\u2028c\u0085d\re\vf\fg\u2029h\n\n\u3000i\u3000\n", 100);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (japanese_cutlet::WordSet{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    EXPECT_FALSE(JapaneseG2P::parseWordList("a\nb\nc", 2));
    EXPECT_TRUE(JapaneseG2P::parseWordList("a\n\nb\n", 2));
}

TEST_F(JapaneseG2PTest, ConstructionFailsOnMissingOrDamagedAssets) {
    writeMecabFolder(dir.path(), standardFixture());
    std::filesystem::remove(dir.path() / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P{dir.path()}, base::fs::FileError);
    // The dictionary is checked first.
    std::ofstream(dir.path() / "matrix.bin") << "x";
    EXPECT_THROW(JapaneseG2P{dir.path()}, RoveruZedError);

    writeMecabFolder(dir.path(), standardFixture());
    std::ofstream(dir.path() / "ja_words.txt") << "\xFF\xFE";
    EXPECT_THROW(JapaneseG2P{dir.path()}, base::fs::FileError);
    std::ofstream(dir.path() / "ja_words.txt", std::ios::trunc) << "a\nb\n";
    JapaneseG2PLimits limits;
    limits.maximumWordListLines = 1;
    try {
        JapaneseG2P g2p(dir.path(), limits);
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_STREQ(error.what(),
                     "RoveruZed model 'Japanese G2P asset ja_words.txt has more than 1 lines' not loaded. Call "
                     "initialize() first.");
    }
    limits.maximumWordListBytes = 3;
    EXPECT_THROW((JapaneseG2P{dir.path(), limits}), base::fs::FileTooLargeError);
    // An empty word list is accepted: every word is read on its own.
    std::ofstream(dir.path() / "ja_words.txt", std::ios::trunc).flush();
    JapaneseG2P empty(dir.path());
    EXPECT_TRUE(empty.dictionaryWords().empty());
    EXPECT_EQ(empty.phonemize("くるまで"), "kɯɾɯ made");
}

}  // namespace
}  // namespace ossavin
