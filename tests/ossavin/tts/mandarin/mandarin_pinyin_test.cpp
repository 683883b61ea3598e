// The pinyin syllable forms, the pinyin dictionary files (every refusal of
// a damaged table) and the polyphone catalogue.

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_pinyin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mandarin_fixture.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_polyphone_catalog.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using namespace ossavin::testing;

// The expected Syllable holds the base, the tone number and a flag that stays false here. The mark
// leaves the base and ü is written v, so "lǜ" gives "lv" with tone 4. Without a mark the tone is
// 5, even for empty text, and letter case is kept.
TEST(MandarinPinyinNormalizerTest, ToneMarksBecomeAToneNumber) {
    const std::pair<const char*, Syllable> cases[] = {
        {"zhōng", {"zhong", 1, false}},
        {"ma", {"ma", 5, false}},
        {"lǜ", {"lv", 4, false}},
        {"nü", {"nv", 5, false}},
        {"", {"", 5, false}},
        {"Mā", {"Ma", 1, false}},
        {"ḿ", {"m", 2, false}},
        {"hǎo", {"hao", 3, false}},
        {"zho\u0304ng", {"zhong", 1, false}},  // a combining macron matches its precomposed key
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(text), expected) << text;
}

// Unlike normalize, parseDigitForm lowers the letters ("ZHONG1" gives "zhong") and can refuse its
// input.
TEST(MandarinPinyinNormalizerTest, DigitFormNeedsLettersAndAToneOneToFive) {
    const std::pair<const char*, Syllable> accepted[] = {{"zi4", {"zi", 4, false}},
                                                         {"ZHONG1", {"zhong", 1, false}},
                                                         {"lü3", {"lv", 3, false}},
                                                         {"ma5", {"ma", 5, false}}};
    for (const auto& [text, expected] : accepted)
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(text), expected) << text;
    // Each row breaks one rule: nothing at all, a tone outside 1 to 5, no tone, no letters, a
    // hyphen, or a tone mark beside the digit.
    for (const char* text : {"", "ma0", "ma6", "ma", "4", "ni-3", "nǐ3"})
        EXPECT_FALSE(MandarinPinyinNormalizer::parseDigitForm(text)) << text;
}

TEST(MandarinPinyinDictTest, ReadsRecordsAndLaterRecordsReplaceEarlierOnes) {
    // U+597D has two records, so three records leave two entries, and the empty reading in the
    // later one is kept as it stands.
    const auto singles =
        MandarinPinyinDict::parseSingles(singlesRecord(0x4E2D, {"zhōng", "zhòng"}) + singlesRecord(0x597D, {"hǎo"}) +
                                         singlesRecord(0x597D, {"hào", ""}));
    ASSERT_EQ(singles.size(), 2u);
    EXPECT_EQ(singles.at(0x4E2D), (std::vector<std::string>{"zhōng", "zhòng"}));
    EXPECT_EQ(singles.at(0x597D), (std::vector<std::string>{"hào", ""}));

    const auto phrases = MandarinPinyinDict::parsePhrases(phrasesRecord("你好", {"nǐ", "hǎo"}) +
                                                          phrasesRecord("中华人民", {"zhōng", "huá", "rén", "mín"}));
    const MandarinPinyinDict dict(phrases, singles);
    EXPECT_EQ(dict.phrases().at("你好"), (std::vector<std::string>{"nǐ", "hǎo"}));
    // The length counts characters, not bytes: "中华人民" is 4, though it takes 12 bytes in UTF-8.
    EXPECT_EQ(dict.maxPhraseCharCount(), 4);
    // With no phrases the longest length is 1 rather than 0.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
}

TEST(MandarinPinyinDictTest, DamagedTablesAreRefusedWithThePartThatEndedEarly) {
    const auto good = singlesRecord(0x4E2D, {"zhōng"});
    const auto phrase = phrasesRecord("你好", {"nǐ", "hǎo"});
    struct Case {
        bool singles;
        std::string data;
        const char* message;
    };
    // A singles record is a four-byte code point, a count, then readings that each carry a length
    // byte. A phrase record starts with a two-byte length and the text instead. Length 9 before
    // "ab" therefore ends in the payload, and count 2 with one reading ends in the pinyin. Strings
    // with a zero byte are given an explicit size, as a plain literal would stop at that byte.
    const Case cases[] = {
        {true, good + std::string("\x2D\x4E\x00", 3), "Mandarin G2P dict singles is truncated"},
        {true, singlesRecord(0x4E2D, {}).substr(0, 4) + "\x02" + "\x01" + "a",
         "Mandarin G2P dict singles pinyin is truncated"},
        {true, littleEndian32(0x4E2D) + "\x01" + "\x09" + "ab",
         "Mandarin G2P dict singles pinyin payload is truncated"},
        {true, littleEndian32(0x4E2D) + "\x01" + "\x02" + "\xC3\x28",
         "Mandarin G2P dict singles pinyin utf8 is truncated"},
        {false, phrase + "\x05", "Mandarin G2P dict phrases is truncated"},
        {false, std::string("\x09\x00", 2) + "abc", "Mandarin G2P dict phrases payload is truncated"},
        {false, std::string("\x02\x00", 2) + "\xFF\xFE" + std::string(1, '\0'),
         "Mandarin G2P dict phrases utf8 is truncated"},
        {false, phrase.substr(0, phrase.size() - 1), "Mandarin G2P dict phrases pinyin payload is truncated"},
        {false, std::string("\x01\x00", 2) + "a" + "\x02" + "\x01" + "x",
         "Mandarin G2P dict phrases pinyin is truncated"},
        {false, std::string("\x01\x00", 2) + "a" + "\x01" + "\x01" + "\xFF",
         "Mandarin G2P dict phrases pinyin utf8 is truncated"},
    };
    for (const auto& c : cases) {
        try {
            if (c.singles) {
                MandarinPinyinDict::parseSingles(c.data);
            } else {
                MandarinPinyinDict::parsePhrases(c.data);
            }
            // Reached only when the parser accepts the damaged bytes. The failure is not fatal, so
            // the remaining rows still run.
            ADD_FAILURE() << c.message;
        } catch (const MandarinAssetError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            // Bytes that are not valid UTF-8 share this label with real shortage; only the message
            // tells them apart.
            EXPECT_EQ(error.caseLabel(), "truncated");
        }
    }
}

TEST(MandarinPinyinDictTest, TablesOverTheirLimitsAreRefused) {
    MandarinAssetLimits limits;
    limits.maximumRecords = 1;
    const auto two = singlesRecord(1, {"a"}) + singlesRecord(2, {"b"});
    EXPECT_THROW(MandarinPinyinDict::parseSingles(two, limits), MandarinAssetError);
    // The limit is inclusive: one record passes where the maximum is one.
    EXPECT_NO_THROW(MandarinPinyinDict::parseSingles(singlesRecord(1, {"a"}), limits));

    test_support::TempDir dir;
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before load opens it.
    std::ofstream(dir.path() / "s.bin", std::ios::binary) << two;
    std::ofstream(dir.path() / "p.bin", std::ios::binary) << phrasesRecord("你好", {"nǐ", "hǎo"});
    EXPECT_EQ(MandarinPinyinDict::load(dir.path() / "s.bin", dir.path() / "p.bin").singles().size(), 2u);
    // Resetting the limits lifts the one-record cap, which leaves the four-byte file size as the
    // only bound that can refuse these files.
    limits = {};
    limits.maximumFileBytes = 4;
    EXPECT_ANY_THROW(MandarinPinyinDict::load(dir.path() / "s.bin", dir.path() / "p.bin", limits));
    EXPECT_ANY_THROW(MandarinPinyinDict::load(dir.path() / "missing.bin", dir.path() / "p.bin"));
}

TEST(MandarinPolyphoneCatalogTest, LabelsAreSortedAndCandidatesKeepFileOrder) {
    // Tabs and spaces both separate the columns, and CRLF endings, comments and blank lines are
    // passed over. The first 中 line comes again at the end and adds no second candidate.
    const MandarinPolyphoneCatalog catalog(
        "# comment\r\n\r\n中\tㄓㄨㄥˋ\r\n中  ㄓㄨㄥ\n行 ㄒㄧㄥˊ\n行\tㄏㄤˊ\n中\tㄓㄨㄥˋ\n  \n");
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"中", "行"}));
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄨㄥ", "ㄓㄨㄥˋ"}));
    // Candidates are indexes into the sorted labels. The file gives ㄓㄨㄥˋ (3) before ㄓㄨㄥ (2), so
    // the result is {3, 2}.
    EXPECT_EQ(*catalog.candidates("中"), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<std::size_t>{1, 0}));
    // An unlisted character gives a null pointer, so a caller must check before dereferencing.
    EXPECT_EQ(catalog.candidates("好"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("行"), 1u);
    EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄓㄨㄥ4");
    // Four labels make 0 to 3 the valid indexes; one step outside on either side gives no value.
    EXPECT_FALSE(catalog.bopomofo(-1));
    EXPECT_FALSE(catalog.bopomofo(4));

    const MandarinPolyphoneCatalog empty("# only\n\n");
    EXPECT_TRUE(empty.chars().empty() && empty.labels().empty() && empty.candidatesByChar().empty());
}

TEST(MandarinPolyphoneCatalogTest, MalformedLinesAreRefused) {
    // A control character in the quoted text is shown as U+FFFD, which is the byte run EF BF BD.
    const std::pair<const char*, const char*> cases[] = {
        {"中国 ㄓㄨㄥ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '中国'"},
        {"中\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '中'"},
        {"中\x01x ㄓ\n",
         "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got "
         "'中\xEF\xBF\xBDx'"},
    };
    for (const auto& [text, message] : cases) {
        try {
            MandarinPolyphoneCatalog catalog(text);
            ADD_FAILURE() << message;
        } catch (const MandarinAssetError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST(MandarinPolyphoneCatalogTest, ToneMarksBecomeDigits) {
    // Only a mark at the end counts: ˙ gives 5, while the leading ˙ in "˙ㄉㄜ" stays and the reading
    // takes 1 as unmarked. Empty text gets no digit.
    const std::pair<const char*, const char*> cases[] = {
        {"ㄉㄜ˙", "ㄉㄜ5"},     {"ㄓㄨㄥ", "ㄓㄨㄥ1"},  {"", ""},           {"ㄏㄠˇ", "ㄏㄠ3"},
        {"ㄒㄧㄥˊ", "ㄒㄧㄥ2"}, {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"˙ㄉㄜ", "˙ㄉㄜ1"}};
    for (const auto& [reading, expected] : cases)
        EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(reading), expected) << reading;
}

}  // namespace
}  // namespace ossavin
