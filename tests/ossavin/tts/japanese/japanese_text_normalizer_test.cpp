// Number reading, the romaniser's normalisation and half-width folding.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ossavin/tts/cancel_during_work.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_text_normalizer.h"

namespace ossavin {
namespace {

TEST(JapaneseNumberReaderTest, ReadsDigitStringsAsJapaneseNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"0", "ゼロ"},
        {"007", "なな"},
        {"0000", "ゼロ"},
        {"10", "じゅう"},
        {"11", "じゅういち"},
        {"20", "にじゅう"},
        {"35", "さんじゅうご"},
        {"100", "ひゃく"},
        {"105", "ひゃくご"},
        {"110", "ひゃくじゅう"},
        {"300", "さんびゃく"},
        {"600", "ろっぴゃく"},
        {"850", "はっぴゃくごじゅう"},
        {"1000", "せん"},
        {"1,000", "せん"},
        {"2034", "にせんさんじゅうよん"},
        {"3000", "さんぜん"},
        {"8008", "はっせんはち"},
        {"1200", "せんにひゃく"},
        {"11000", "いちまんいっせん"},
        {"20000", "にまん"},
        {"100000", "じゅうまん"},
        {"10001000", "いっせんまんいっせん"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        {"", ""},
        {",", ""},
    };
    for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
}

TEST(JapaneseCutletNormalizeTest, ReadsRangesDigitRunsAndCompatibilityForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"３〜５", " さんから ご"},
        {"３～５", " さんから ご"},
        {"〜あ", "〜あ"},
        // A comma before three digits groups thousands; any other comma
        // ends the number.
        {"１，０００円", " せん円"},
        {"1,234,567", " ひゃくにじゅうさんまんよんせんごひゃくろくじゅうなな"},
        {"1,00", " いち, ゼロ"},
        {"1,0000", " いち, ゼロ"},
        {"1,000,", " せん,"},
        {",000", ", ゼロ"},
        {"12時", " じゅうに時"},
        {"ㇰㇿ", "クロ"},
        {"ｶﾞｯｺｰ", "ガッコー"},
        {"ＡＢＣ（テスト）", "ABC(テスト)"},
        {"がっこう", "がっこう"},
        {"１２３４５６７８９０", " いちにさんよんごろくななはちきゅうゼロ"},
        {"", ""},
    };
    for (const auto& [text, normalized] : cases) EXPECT_EQ(japanese_cutlet::normalize(text), normalized) << text;
}

// One run of a quarter of a million digits, read digit by digit, and text
// of ranges, small katakana and digits, each character looked at in turn:
// normalising stops soon after a cancel that comes while it runs.
TEST(JapaneseCutletNormalizeTest, StopsSoonAfterACancelOnALongText) {
    for (const auto& [piece, bytes] :
         {std::pair<std::string_view, std::size_t>{"1", 1u << 18}, {"\u301C5\u31F0\u3042", 1u << 20}}) {
        std::string text;
        while (text.size() < bytes) text += piece;
        SCOPED_TRACE(piece);
        testing::expectStopsSoonAfterACancel([&] { (void)japanese_cutlet::normalize(text); });
    }
}

TEST(JapaneseCutletFoldingTest, FoldsOnlyHalfWidthRunsAndRangeTildes) {
    const std::pair<const char*, const char*> cases[] = {
        {"ｶﾞ", "ガ"},
        {"ｱ", "ア"},
        {"ﾊﾟｰﾃｨｰ｡", "パーティー。"},
        {"ｶﾞ漢字ｶﾞ", "ガ漢字ガ"},
        {"～5", "\u301C5"},
        {"～５", "\u301C５"},
        {"5～", "5～"},
        {"～あ", "～あ"},
        // Outside the half-width runs nothing changes, not even forms
        // NFKC would fold.
        {"ＡＢＣ①㍻", "ＡＢＣ①㍻"},
        {"がっこう", "がっこう"},
        {"", ""},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(japanese_cutlet::foldingHalfWidthForms(text), folded) << text;
}

TEST(JapaneseCutletFoldingTest, DecimalDigitsOfAnyScriptAreOneScalar) {
    for (const char* digit : {"5", "５", "٣", "৭"}) EXPECT_TRUE(japanese_cutlet::isDecimalDigit(digit)) << digit;
    for (const char* other : {"", "a", "五", "①", "55", "5\u0301"})
        EXPECT_FALSE(japanese_cutlet::isDecimalDigit(other)) << other;
}

}  // namespace
}  // namespace ossavin
