// The jieba tables (reading, refusals, round trip) and Viterbi cutting; the
// custom lexicon; the BERT tokenizer.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "mandarin_fixture.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_custom_lexicon.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2pw_model.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_jieba_hmm.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using Syllable = MandarinPinyinNormalizer::Syllable;

// Set against scores of 0, a penalty of 100 makes a state lose whenever another path avoids it. It
// is finite, so no path is ruled out altogether.
constexpr float kNo = -100.0f;

// One record is the four-byte scalar followed by the row; with four scores that makes 20 bytes,
// the record size the emit table is checked against.
std::string emitRecord(char32_t scalar, std::vector<float> row) { return littleEndian32(scalar) + float32s(row); }

// Start and transitions all log 1: the emissions alone choose the states.
MandarinJiebaHmmTables tablesWith(const std::string& emit) {
    // Sixteen values are the four-by-four transitions. Log 1 is 0, so they add nothing to a path's
    // score.
    return MandarinJiebaHmmTables(float32s({0, 0, 0, 0}), float32s(std::vector<float>(16, 0.0f)), emit);
}

// Joins without a separator, so the result equals the input only if segmentation lost, added and
// reordered nothing.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) out += word;
    return out;
}

TEST(MandarinJiebaHmmTest, CutsWordsByTheBestStatePath) {
    // The four scores stand for a character that begins a word, is inside it, ends it, or is a
    // word alone. 中 begins, 民 is inside, 国 ends and 人 stands alone, hence "人中民国" is cut as 人 and
    // 中民国.
    const auto emit = emitRecord(U'中', {0, kNo, kNo, kNo}) + emitRecord(U'国', {kNo, kNo, 0, kNo}) +
                      emitRecord(U'人', {kNo, kNo, kNo, 0}) + emitRecord(U'民', {kNo, 0, kNo, kNo});
    const MandarinJiebaHmm hmm(tablesWith(emit));
    const std::pair<const char*, std::vector<std::string>> cases[] = {{"中国人", {"中国", "人"}},
                                                                      {"人中民国", {"人", "中民国"}},
                                                                      {"人", {"人"}},
                                                                      {"", {}},
                                                                      {"中国人人", {"中国", "人", "人"}}};
    for (const auto& [text, words] : cases) EXPECT_EQ(hmm.segment(text), words) << text;
}

TEST(MandarinJiebaHmmTest, ATieAtTheLastCharacterClosesAWord) {
    // 中 may begin a word or stand alone, and 国 may end one or stand alone, so four paths all total
    // 0. The expected single word fixes which of them wins, and changing the order of comparison
    // could change the cut.
    const auto emit = emitRecord(U'中', {0, kNo, kNo, 0}) + emitRecord(U'国', {kNo, kNo, 0, 0});
    const MandarinJiebaHmm hmm(tablesWith(emit));
    EXPECT_EQ(hmm.segment("中国"), (std::vector<std::string>{"中国"}));
}

TEST(MandarinJiebaHmmTest, UnknownAndDamagedScoresStillGiveTheTextBack) {
    // Each ordered comparison with NaN is false, so a search for the largest score may find no
    // winner; segment must still return the whole text.
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // The third text holds an e with a separate combining accent, which must come back unaltered
    // too.
    const std::string texts[] = {"abcdé", "中国人民", "e\u0301x", "一"};
    const MandarinJiebaHmm empty(tablesWith(""));
    const MandarinJiebaHmm damaged(MandarinJiebaHmmTables(float32s({nan, nan, nan, nan}),
                                                          float32s(std::vector<float>(16, nan)),
                                                          emitRecord(U'中', {nan, nan, nan, nan})));
    for (const auto& text : texts) {
        // Only the joined text is compared, as the place of the cuts is left open for such scores.
        EXPECT_EQ(joined(empty.segment(text)), text);
        EXPECT_EQ(joined(damaged.segment(text)), text);
    }
    // A character without a row gets this fixed score, so the lookup needs no separate failure
    // result.
    EXPECT_EQ(empty.tables().emission("中")[0], MandarinJiebaHmmTables::unknownCharLogProb);
    // The value fits in a float, but the sum of two of them does not; a double has room for long
    // sums.
    EXPECT_DOUBLE_EQ(MandarinJiebaHmmTables::unknownCharLogProb, -3.14e38);
}

TEST(MandarinJiebaHmmTest, DamagedTablesAreRefused) {
    const auto start = float32s({0, 0, 0, 0});
    const auto trans = float32s(std::vector<float>(16, 0.0f));
    struct Case {
        std::string start, trans, emit;
        const char* message;
    };
    // Each row damages one table and leaves the others whole. 19 is 16 plus "abc", and 41 is two
    // records plus one byte. U+110000 lies one past the last code point and U+D800 is a surrogate,
    // so neither is a character even though the record has its full size.
    const Case cases[] = {
        {start + "abc", trans, "", "Jieba HMM table start has size 19 bytes, expected 16"},
        {start, trans.substr(0, 60), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
        {start, trans, std::string(41, '\0'), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, emitRecord(0x110000, {0, 0, 0, 0}), "Jieba HMM table emit codepoint U+110000 is truncated"},
        {start, trans, emitRecord(0xD800, {0, 0, 0, 0}), "Jieba HMM table emit codepoint U+D800 is truncated"},
    };
    for (const auto& c : cases) {
        try {
            MandarinJiebaHmmTables tables(c.start, c.trans, c.emit);
            ADD_FAILURE() << c.message;
        } catch (const MandarinAssetError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    MandarinAssetLimits limits;
    limits.maximumRecords = 1;
    EXPECT_THROW(MandarinJiebaHmmTables(start, trans, emitRecord(1, {}) + emitRecord(2, {}), limits),
                 MandarinAssetError);
    // Member-wise tables of the wrong shape are never stored.
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0}, std::vector<std::vector<double>>(4, {0, 0, 0, 0}), {}),
                 MandarinAssetError);
    // Here the start row is right and one transition row is missing, so each table's shape has to
    // be checked for itself.
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, std::vector<std::vector<double>>(3, {0, 0, 0, 0}), {}),
                 MandarinAssetError);
    // The start and transition tables are whole; the row for 中 has two scores in place of four.
    EXPECT_THROW(
        MandarinJiebaHmmTables({0, 0, 0, 0}, std::vector<std::vector<double>>(4, {0, 0, 0, 0}), {{"中", {0, 0}}}),
        MandarinAssetError);
}

TEST(MandarinJiebaHmmTest, EncodedTablesReadBackAndLaterRecordsWin) {
    // 国 comes twice and out of code point order, which lets the encoded form show both replacement
    // and sorting.
    const auto emit =
        emitRecord(U'国', {1, 2, 3, 4}) + emitRecord(U'中', {-1, -2, -3, -4}) + emitRecord(U'国', {5, 6, 7, 8});
    const MandarinJiebaHmmTables tables(float32s({-1, -2, -3, -4}), float32s(std::vector<float>(16, -0.5f)), emit);
    EXPECT_EQ(tables.emit().at(U'国'), (MandarinJiebaHmmTables::Row{5, 6, 7, 8}));
    const auto [start, trans, written] = tables.encoded();
    // One record per character is written, in ascending order: 中 is U+4E2D and 国 is U+56FD.
    EXPECT_EQ(written, emitRecord(U'中', {-1, -2, -3, -4}) + emitRecord(U'国', {5, 6, 7, 8}));
    test_support::TempDir dir;
    // load is given only the directory, so these three file names are part of the format.
    std::ofstream(dir.path() / "jieba_hmm_start.bin", std::ios::binary) << start;
    std::ofstream(dir.path() / "jieba_hmm_trans.bin", std::ios::binary) << trans;
    std::ofstream(dir.path() / "jieba_hmm_emit.bin", std::ios::binary) << written;
    const auto loaded = MandarinJiebaHmmTables::load(dir.path());
    // The comparison can be exact because the small whole numbers and -0.5 have exact 32-bit float
    // forms.
    EXPECT_EQ(loaded.start(), tables.start());
    EXPECT_EQ(loaded.trans(), tables.trans());
    EXPECT_EQ(loaded.emit(), tables.emit());
}

std::string lexiconError(const std::string& text) {
    try {
        MandarinCustomLexicon::parse(text);
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::inputProcessingFailed);
        return error.what();
    }
    // This text matches none of the expected messages, so a line that is wrongly accepted shows up
    // as a mismatch in the caller.
    return "(accepted)";
}

TEST(MandarinCustomLexiconTest, ParsesWordsAndTheirTokens) {
    const auto lexicon = MandarinCustomLexicon::parse("重庆 chong2 qing4");
    const MandarinCustomLexicon::Entries expected{{"重庆", {Syllable{"chong", 2, false}, Syllable{"qing", 4, false}}}};
    EXPECT_EQ(lexicon.entries(), expected);
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2u);
    // Comments, blank lines, tabs and runs of spaces leave no trace in the entries.
    EXPECT_EQ(MandarinCustomLexicon::parse("\n# note\n\t重庆\tchong2   qing4  \n"), lexicon);
    // Pinyin tokens are lowered and ü becomes v. A token after @ is kept as bopomofo just as
    // written, here with its digit and comma, and loses only the @.
    const auto mixed = MandarinCustomLexicon::parse("行 ZI4 lü4 @ㄒ应2, xing2");
    const std::vector<MandarinCustomLexicon::Token> tokens{Syllable{"zi", 4, false}, Syllable{"lv", 4, false},
                                                           MandarinCustomLexicon::Bopomofo{"ㄒ应2,"},
                                                           Syllable{"xing", 2, false}};
    EXPECT_EQ(mixed.entries().at("行"), tokens);
    EXPECT_TRUE(MandarinCustomLexicon::parse("# only\n\n").isEmpty());
}

TEST(MandarinCustomLexiconTest, RefusesBadLinesAndTokens) {
    // Line numbers count blank and comment lines, and a duplicate is reported where it comes
    // again. "yo1" is a good digit form but has no bopomofo encoding, so it is refused when the
    // lexicon is read. A carriage return is not trimmed here: it stays in the token and is shown
    // as U+FFFD, as control characters in a word are.
    const std::pair<const char*, const char*> cases[] = {
        {"\n# c\n重庆", "line 3 has no tokens: '重庆'"},
        {"a zi4\n重 zhong4\n\n\n重 chong2", "duplicate word '重' on line 5"},
        {"重 zi0", "'重' has invalid pinyin token 'zi0' (expected base+tone-digit, e.g. 'zi4')"},
        {"重 zi6", "'重' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"重 zi", "'重' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"重 4", "'重' has invalid pinyin token '4' (expected base+tone-digit, e.g. 'zi4')"},
        {"重 zī", "'重' has invalid pinyin token 'zī' (expected base+tone-digit, e.g. 'zi4')"},
        {"重 yo1", "'重' token 'yo1' parsed but MandarinBopomofoMap can't encode it"},
        {"重 @", "'重' has a bare '@' token"},
        {"重 @abc", "'重' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        {"重 zi4\r\n", "'重' has invalid pinyin token 'zi4\xEF\xBF\xBD' (expected base+tone-digit, e.g. 'zi4')"},
        {"重\x01\x02 zi0",
         "'重\xEF\xBF\xBD\xEF\xBF\xBD' has invalid pinyin token 'zi0' (expected base+tone-digit, e.g. 'zi4')"},
    };
    for (const auto& [text, detail] : cases)
        EXPECT_EQ(lexiconError(text),
                  std::string("RoveruZed input processing failed: MandarinCustomLexicon: ") + detail)
            << text;
    // Entries built from ready-made lists follow the same rules as parsed lines: no empty word, no
    // empty token list and no empty token.
    EXPECT_THROW(MandarinCustomLexicon::fromTexts({{"", {"zi4"}}}), RoveruZedError);
    EXPECT_THROW(MandarinCustomLexicon::fromTexts({{"重", {}}}), RoveruZedError);
    EXPECT_THROW(MandarinCustomLexicon::fromTexts({{"重", {""}}}), RoveruZedError);
}

TEST(MandarinCustomLexiconTest, LoadsMergesAndMatchesLongestFirst) {
    test_support::TempDir dir;
    std::ofstream(dir.path() / "lexicon.txt") << "重 zhong4\n重庆 chong2 qing4\n";
    // The byte FF cannot occur in UTF-8, so the file is refused although its line has the right
    // shape.
    std::ofstream(dir.path() / "bad.txt", std::ios::binary) << "\xFF zi4\n";
    const auto lexicon = MandarinCustomLexicon::load(dir.path() / "lexicon.txt");
    EXPECT_THROW(MandarinCustomLexicon::load(dir.path() / "bad.txt"), RoveruZedError);
    MandarinAssetLimits limits;
    // The first line alone takes 11 bytes, so eight is too small for the file.
    limits.maximumFileBytes = 8;
    EXPECT_ANY_THROW(MandarinCustomLexicon::load(dir.path() / "lexicon.txt", limits));

    const std::vector<std::string> text{"重", "庆", "市"};
    // Both 重 and 重庆 match at position 0 and the longer wins; first is the number of characters
    // used, by which a caller can move on.
    EXPECT_EQ(lexicon.longestMatch(text, 0)->first, 2u);
    EXPECT_EQ(lexicon.longestMatch({"重", "市"}, 0)->first, 1u);
    EXPECT_FALSE(lexicon.longestMatch(text, 2));
    // A start at or past the end of the text gives no match rather than an out-of-range read.
    EXPECT_FALSE(lexicon.longestMatch(text, 3));
    EXPECT_FALSE(lexicon.longestMatch(text, 99));
    EXPECT_FALSE(MandarinCustomLexicon().longestMatch(text, 0));

    const auto other = MandarinCustomLexicon::parse("重 chong2\n市 shi4");
    const auto merged = lexicon.merged(other);
    // 重, 重庆 and 市 make three, as 重 is in both lexicons. The argument's reading replaces the one in
    // the lexicon merged is called on.
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_EQ(merged.entries().at("重"), other.entries().at("重"));
    EXPECT_EQ(merged.maxKeyCharCount(), 2u);
}

MandarinBertTokenizer tokenizerFrom(const std::string& text) {
    test_support::TempDir dir;
    // Binary mode keeps LF and CRLF as given, which the line-ending comparison depends on.
    std::ofstream(dir.path() / "vocab.txt", std::ios::binary) << text;
    return MandarinBertTokenizer::load(dir.path() / "vocab.txt");
}

TEST(MandarinBertTokenizerTest, ReadsLineNumbersAsIds) {
    const auto lf = tokenizerFrom("[PAD]\n[UNK]\n[CLS]\n[SEP]\n中\n\n国\n中\n");
    const auto crlf = tokenizerFrom("[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n中\r\n\r\n国\r\n中\r\n");
    EXPECT_EQ(lf.vocab(), crlf.vocab());
    // Ids count from 0, so the first 中 is 4 and the second 7, and the later one wins.
    EXPECT_EQ(lf.vocab().at("中"), 7);
    // A blank line uses up an id and is stored as the empty token. Skipping it would move 国 and
    // all ids after it, and they would no longer fit the model.
    EXPECT_EQ(lf.vocab().at(""), 5);
    // Eight lines with 中 twice give seven entries; the final newline adds none.
    EXPECT_EQ(lf.vocab().size(), 7u);
    EXPECT_EQ((std::vector<int>{lf.padId(), lf.unkId(), lf.clsId(), lf.sepId()}), (std::vector<int>{0, 1, 2, 3}));
}

TEST(MandarinBertTokenizerTest, RefusesVocabulariesWithoutTheSpecialTokens) {
    try {
        // Both [PAD] and [UNK] are absent, and the message names [PAD].
        tokenizerFrom("[CLS]\n[SEP]\n中\n");
        ADD_FAILURE();
    } catch (const MandarinAssetError& error) {
        EXPECT_EQ(std::string(error.what()), "BERT vocab is missing required special token '[PAD]'");
    }
    try {
        // An empty file has its own label, apart from a vocabulary that lacks a special token.
        tokenizerFrom("");
        ADD_FAILURE();
    } catch (const MandarinAssetError& error) {
        EXPECT_EQ(error.caseLabel(), "emptyVocab");
    }
    EXPECT_THROW(tokenizerFrom("\n\n\n"), MandarinAssetError);
}

TEST(MandarinBertTokenizerTest, EncodesOneTokenPerCharacterWithinTheBudget) {
    const auto tokenizer = tokenizerFrom(bertVocabulary({"中", "国"}));
    std::vector<std::string> long600(600, "中");
    // Index 509 is the last character that fits, since [CLS] and [SEP] take two of the 512 places.
    long600[509] = "国";
    const auto full = tokenizer.encode(long600, 512);
    EXPECT_EQ(full.inputIds.size(), 512u);
    EXPECT_EQ(full.inputIds.front(), 2);
    // Character 509 lands at token 510 because [CLS] shifts each character by one, and 5 is the id
    // of 国.
    EXPECT_EQ(full.inputIds[510], 5);
    EXPECT_EQ(full.inputIds.back(), 3);
    EXPECT_EQ(full.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(full.tokenPositionForChar.front(), 1u);
    EXPECT_EQ(full.tokenPositionForChar.back(), 510u);
    EXPECT_EQ(full.attentionMask, std::vector<std::int32_t>(512, 1));

    const auto empty = tokenizer.encode({}, 512);
    EXPECT_EQ(std::vector<std::int32_t>(empty.inputIds.begin(), empty.inputIds.begin() + 3),
              (std::vector<std::int32_t>{2, 3, 0}));
    // [SEP] counts as real input in the mask, and padding starts right after it.
    EXPECT_EQ(empty.attentionMask[1], 1);
    EXPECT_EQ(empty.attentionMask[2], 0);
    EXPECT_TRUE(empty.tokenPositionForChar.empty());
    EXPECT_EQ(empty.tokenTypeIds, std::vector<std::int32_t>(512, 0));

    // The e with its combining accent is one character and takes one [UNK] token, so 国 keeps
    // position 2. The two zeros fill up to the budget of 6.
    const auto unknown = tokenizer.encode({"e\u0301", "国"}, 6);
    EXPECT_EQ(unknown.inputIds, (std::vector<std::int32_t>{2, 1, 5, 3, 0, 0}));
    EXPECT_EQ(unknown.tokenPositionForChar, (std::vector<std::size_t>{1, 2}));

    // A budget of 2 holds just [CLS] and [SEP], so the character is dropped without an error.
    // Anything smaller cannot hold both and is refused.
    EXPECT_EQ(tokenizer.encode({"中"}, 2).inputIds, (std::vector<std::int32_t>{2, 3}));
    for (const std::size_t tooShort : {0u, 1u}) EXPECT_THROW(tokenizer.encode({"中"}, tooShort), MandarinAssetError);
}

}  // namespace
}  // namespace ossavin
