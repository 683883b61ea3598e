// The minimum-cost lattice on written dictionaries: the cheapest path
// against the longest match, connection and end costs, ties, white space,
// and when unknown words are offered and how long they are.

#include <gtest/gtest.h>

#include "japanese_fixture.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_tokenizer.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using TokenizerWord = JapaneseTokenizer::Word;

constexpr std::int64_t kKanji = 2;
constexpr std::int64_t kHiragana = 6;
constexpr std::int64_t kKatakana = 7;

JapaneseTokenizer tokenizerFor(const MecabFixture& fixture,
                               std::size_t maximumNodes = JapaneseTokenizer::kMaximumNodes) {
    test_support::TempDir dir;
    writeMecabFolder(dir.path(), fixture);
    // The files stay mapped after the folder is gone.
    return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(dir.path()), maximumNodes);
}

std::vector<std::string> surfaces(const std::vector<TokenizerWord>& words) {
    std::vector<std::string> out;
    for (const auto& word : words) out.push_back(word.surface);
    return out;
}

TEST(JapaneseTokenizerTest, TakesTheCheapestPathNotTheLongestMatch) {
    struct Case {
        const char* name;
        std::vector<std::tuple<int, int, int>> costs;
        std::vector<std::string> words;
    };
    // くる+まで costs 200 in words, くるま+で 600; まで joins with left id
    // 2 and ends with right id 2, で with 1 and 1.
    const std::vector<Case> cases{
        {"word costs alone", {}, {"くる", "まで"}},
        {"connection cost of くる before まで", {{1, 2, 1000}}, {"くるま", "で"}},
        {"end cost after まで", {{2, 0, 1000}}, {"くるま", "で"}},
        {"a bonus on the longest match's join", {{1, 1, -1000}}, {"くるま", "で"}},
    };
    for (const auto& c : cases) {
        auto fixture = standardFixture();
        fixture.costs = c.costs;
        EXPECT_EQ(surfaces(tokenizerFor(fixture).tokenize("くるまで")), c.words) << c.name;
    }
    const auto words = tokenizerFor(standardFixture()).tokenize("くるまで");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (TokenizerWord{"くる", "クル", "クル", kHiragana, false}));
    EXPECT_EQ(words[1], (TokenizerWord{"まで", "マデ", "マデ", kHiragana, false}));
}

TEST(JapaneseTokenizerTest, TiesKeepThePathMetFirst) {
    auto fixture = standardFixture();
    fixture.system = {{"あ", 1, 1, 10, "x,ア,ア"},
                      {"い", 1, 1, 10, "x,イ,イ"},
                      {"あい", 1, 1, 20, "x,アイ,アイ"},
                      {"う", 1, 1, 10, "x,ウ,ウ"},
                      {"くる", 1, 1, 100, "x,クル,クル"},
                      {"まで", 1, 1, 100, "x,マデ,マデ"},
                      {"くるま", 1, 1, 100, "x,クルマ,クルマ"},
                      {"で", 1, 1, 100, "x,デ,デ"}};
    const auto tokenizer = tokenizerFor(fixture);
    // あい and あ+い both reach う at cost 20: the node recorded first, あい, is
    // the predecessor kept.
    EXPECT_EQ(surfaces(tokenizer.tokenize("あいう")), (std::vector<std::string>{"あい", "う"}));
    // Both paths end at cost 200: まで was recorded before で.
    EXPECT_EQ(surfaces(tokenizer.tokenize("くるまで")), (std::vector<std::string>{"くる", "まで"}));
}

TEST(JapaneseTokenizerTest, WhiteSpaceMakesNoWordAndPathsPassOverIt) {
    const auto tokenizer = tokenizerFor(standardFixture());
    EXPECT_TRUE(tokenizer.tokenize("").empty());
    EXPECT_TRUE(tokenizer.tokenize(" \t\n\u3000").empty());
    EXPECT_EQ(surfaces(tokenizer.tokenize("  くる まで \n")), (std::vector<std::string>{"くる", "まで"}));
    EXPECT_EQ(surfaces(tokenizer.tokenize("くる\u3000で")), (std::vector<std::string>{"くる", "で"}));
}

TEST(JapaneseTokenizerTest, OffersUnknownWordsOnlyWhereTheTableAsks) {
    auto fixture = standardFixture();
    fixture.system.push_back({"ねこ", 1, 1, 10000, "x,ネコ,ネコ"});
    fixture.system.push_back({"テレ", 1, 1, 5000, "x,テレ,テレ"});
    const auto tokenizer = tokenizerFor(fixture);
    // Hiragana does not invoke: a dear dictionary word still wins over the
    // cheaper unknown run, and the position inside it starts nothing.
    EXPECT_EQ(tokenizer.tokenize("ねこ"), (std::vector<TokenizerWord>{{"ねこ", "ネコ", "ネコ", kHiragana, false}}));
    // Katakana invokes: the unknown run is offered beside テレ and wins;
    // unknown words read no feature.
    EXPECT_EQ(tokenizer.tokenize("テレビ"), (std::vector<TokenizerWord>{{"テレビ", "", "", kKatakana, true}}));
    // No match, no group, no length: one scalar per unknown word.
    EXPECT_EQ(tokenizer.tokenize("漢字"),
              (std::vector<TokenizerWord>{{"漢", "", "", kKanji, true}, {"字", "", "", kKanji, true}}));
    // Hiragana without a match: the whole run, or prefixes of up to two
    // characters, whichever is cheaper: the run.
    EXPECT_EQ(surfaces(tokenizer.tokenize("ほげほげ")), (std::vector<std::string>{"ほげほげ"}));
}

TEST(JapaneseTokenizerTest, UnknownWordLengthsFollowGroupAndLength) {
    auto fixture = standardFixture();
    // Each unknown katakana word costs 3000, so the fewest words win; with
    // group off and length 2 a run of four is cut 2+2.
    fixture.entryOf = [base = fixture.entryOf](char32_t c) {
        if (c >= 0x30A1 && c <= 0x30FF) return charEntry(1u << 7, 7, 2, false, true);
        return base(c);
    };
    EXPECT_EQ(surfaces(tokenizerFor(fixture).tokenize("アイウエ")), (std::vector<std::string>{"アイ", "ウエ"}));
    // A run measured from its first character ends at the same place when
    // a later position inside it is reached: ア is a cheap word, テレビ the
    // rest of the katakana run.
    auto cheapA = standardFixture();
    cheapA.system.push_back({"ア", 1, 1, -5000, "x,ア,ア"});
    EXPECT_EQ(surfaces(tokenizerFor(cheapA).tokenize("アテレビ")), (std::vector<std::string>{"ア", "テレビ"}));
    // The same run with group on is one word.
    EXPECT_EQ(surfaces(tokenizerFor(standardFixture()).tokenize("アイウエ")), (std::vector<std::string>{"アイウエ"}));
}

TEST(JapaneseTokenizerTest, CategoriesOutsideTheTableAndTheNames) {
    auto fixture = standardFixture();
    fixture.entryOf = [base = fixture.entryOf](char32_t c) {
        if (c == U'☃') return charEntry(1u << 12, 12, 0, false, true);
        return base(c);
    };
    const auto tokenizer = tokenizerFor(fixture);
    // Beyond U+FFFE the entry of U+0000 (DEFAULT) is used.
    EXPECT_EQ(tokenizer.tokenize("😀"), (std::vector<TokenizerWord>{{"😀", "", "", 0, true}}));
    // Category 12 has no name: its unknown words are DEFAULT's.
    EXPECT_EQ(tokenizer.tokenize("☃"), (std::vector<TokenizerWord>{{"☃", "", "", 12, true}}));

    // A category without unknown entries leaves the end unreachable.
    fixture.unknown.erase(fixture.unknown.begin());
    const auto withoutDefault = tokenizerFor(fixture);
    EXPECT_TRUE(withoutDefault.tokenize("☃").empty());
    EXPECT_TRUE(withoutDefault.tokenize("くる☃").empty());
    EXPECT_EQ(surfaces(withoutDefault.tokenize("くる")), (std::vector<std::string>{"くる"}));
}

TEST(JapaneseTokenizerTest, RefusesALatticeOverItsNodeLimit) {
    // くるまで makes four nodes besides the beginning.
    EXPECT_EQ(tokenizerFor(standardFixture(), 5).tokenize("くるまで").size(), 2u);
    try {
        tokenizerFor(standardFixture(), 4).tokenize("くるまで");
        ADD_FAILURE() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_STREQ(error.what(),
                     "RoveruZed input processing failed: Japanese tokenizer: the text needs more than 4 lattice nodes");
    }
}

}  // namespace
}  // namespace ossavin
