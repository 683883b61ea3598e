// The MeCab dictionary files: each damaged form refused with its text,
// the context check, the downloader's asset check, and the lookups on a
// written dictionary (prefix search, token runs, features, the character
// table) with their bounds.

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "japanese_fixture.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_mecab_dictionary.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using Dictionary = JapaneseMecabDictionary;

std::string refusal(const std::string& detail) {
    return "RoveruZed model '" + detail + "' not loaded. Call initialize() first.";
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The message of the RoveruZedError.modelNotLoaded that `check` throws, or
// "no error".
template <class Check>
std::string refusalOf(Check&& check) {
    // Another exception type, such as FileError, passes through and fails the test, so those cases
    // use EXPECT_THROW instead.
    try {
        check();
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::modelNotLoaded);
        return error.what();
    }
    return "no error";
}

// Small but whole sections: two 8-byte trie units, one 16-byte token and 5 bytes of features,
// which with the 72-byte header make 109 bytes.
const std::string kTrie = std::string(16, '\0');
const std::string kTokens = std::string(16, '\0');
const std::string kFeatures = "a,b,c";

TEST(JapaneseMecabDictionaryTest, RefusesDamagedLexiconsWithTheirTexts) {
    const auto sound = mecabLexiconOf(102, 1, 3, 3, kTrie, kTokens, kFeatures);
    // 71 bytes is one short of the header. The version row has empty sections and still gets the
    // version text, so the version is checked before the sections. The next six rows set one count
    // or section to zero each. In the last two rows only the file's length is off.
    const std::vector<std::pair<std::string, std::string>> cases{
        {sound.substr(0, 71), "MeCab dictionary sys.dic is truncated"},
        {mecabLexiconOf(101, 1, 3, 3, "", "", "").substr(0, 72),
         "MeCab dictionary sys.dic has version 101, expected 102"},
        {mecabLexiconOf(102, 0, 3, 3, kTrie, kTokens, kFeatures), "MeCab dictionary sys.dic has an empty section"},
        {mecabLexiconOf(102, 1, 0, 3, kTrie, kTokens, kFeatures), "MeCab dictionary sys.dic has an empty section"},
        {mecabLexiconOf(102, 1, 3, 0, kTrie, kTokens, kFeatures), "MeCab dictionary sys.dic has an empty section"},
        {mecabLexiconOf(102, 1, 3, 3, "", kTokens, kFeatures), "MeCab dictionary sys.dic has an empty section"},
        {mecabLexiconOf(102, 1, 3, 3, kTrie, "", kFeatures), "MeCab dictionary sys.dic has an empty section"},
        {mecabLexiconOf(102, 1, 3, 3, kTrie, kTokens, ""), "MeCab dictionary sys.dic has an empty section"},
        // No section is empty, but the trie is no whole number of units,
        // and the tokens no whole number of records.
        {mecabLexiconOf(102, 1, 3, 3, std::string(12, '\0'), kTokens, kFeatures),
         "MeCab dictionary sys.dic has an empty section"},
        {mecabLexiconOf(102, 1, 3, 3, kTrie, std::string(20, '\0'), kFeatures),
         "MeCab dictionary sys.dic has an empty section"},
        {sound + "x", "MeCab dictionary sys.dic is 110 bytes, header implies 109"},
        {sound.substr(0, sound.size() - 1), "MeCab dictionary sys.dic is 108 bytes, header implies 109"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(refusalOf([&] { Dictionary::validateLexicon(bytes, "sys.dic"); }), refusal(text)) << text;
    EXPECT_EQ(refusalOf([&] { Dictionary::validateLexicon(sound, "sys.dic"); }), "no error");
}

TEST(JapaneseMecabDictionaryTest, RefusesDamagedCategoryTablesAndMatrices) {
    const auto table = charTable({"DEFAULT"}, [](char32_t) { return 0u; });
    // With no category the implied length is 4 + 65535 × 4 = 262144 bytes, so this table is
    // refused for its count alone. One category adds a 32-byte name, hence 262176 for the sound
    // table and 262177 with one byte more.
    std::string noCategories(262144, '\0');
    const std::vector<std::pair<std::string, std::string>> charCases{
        {"abc", "MeCab char.bin is truncated"},
        {noCategories, "MeCab char.bin is 262144 bytes with 0 categories"},
        {table + "x", "MeCab char.bin is 262177 bytes with 1 categories"},
        {table.substr(0, table.size() - 4), "MeCab char.bin is 262172 bytes with 1 categories"},
    };
    for (const auto& [bytes, text] : charCases)
        EXPECT_EQ(refusalOf([&] { Dictionary::validateCharCategories(bytes); }), refusal(text)) << text;
    EXPECT_EQ(refusalOf([&] { Dictionary::validateCharCategories(table); }), "no error");

    const auto matrix = connectionMatrix(3, 4);
    ASSERT_EQ(matrix.size(), 28u);
    // The two matrices with a zero side have exactly the length their header implies, 4 bytes, so
    // a length check alone would accept them; a side without contexts is refused as well.
    const std::vector<std::pair<std::string, std::string>> matrixCases{
        {"abc", "MeCab matrix.bin is truncated"},
        {matrix.substr(0, 27), "MeCab matrix.bin is 27 bytes for 3\u00D74 contexts"},
        {matrix + "x", "MeCab matrix.bin is 29 bytes for 3\u00D74 contexts"},
        {connectionMatrix(0, 4), "MeCab matrix.bin is 4 bytes for 0\u00D74 contexts"},
        {connectionMatrix(3, 0), "MeCab matrix.bin is 4 bytes for 3\u00D70 contexts"},
    };
    for (const auto& [bytes, text] : matrixCases)
        EXPECT_EQ(refusalOf([&] { Dictionary::validateConnectionMatrix(bytes); }), refusal(text)) << text;
    EXPECT_EQ(refusalOf([&] { Dictionary::validateConnectionMatrix(matrix); }), "no error");
}

TEST(JapaneseMecabDictionaryTest, LexiconContextsMustMatchTheMatrix) {
    test_support::TempDir dir;
    auto fixture = standardFixture();
    writeMecabFolder(dir.path(), fixture);
    EXPECT_EQ(refusalOf([&] { Dictionary{dir.path()}; }), "no error");

    // unk.dic keeps the fixture's equal counts, which cannot match 3×5 either. The text names 3×4,
    // so the system lexicon is compared first.
    write(dir.path() / "matrix.bin", connectionMatrix(3, 5));
    write(dir.path() / "sys.dic", mecabLexicon(fixture.system, 3, 4));
    EXPECT_EQ(refusalOf([&] { Dictionary{dir.path()}; }),
              refusal("MeCab dictionary contexts 3\u00D74 do not match matrix.bin 3\u00D75"));

    // Only the unknown lexicon differs: its counts are named.
    write(dir.path() / "sys.dic", mecabLexicon(fixture.system, 3, 5));
    write(dir.path() / "unk.dic", mecabLexicon(fixture.unknown, 2, 5));
    EXPECT_EQ(refusalOf([&] { Dictionary{dir.path()}; }),
              refusal("MeCab dictionary contexts 2\u00D75 do not match matrix.bin 3\u00D75"));
}

TEST(JapaneseMecabDictionaryTest, LoadsInOrderAndStopsAtTheFirstDamagedFile) {
    test_support::TempDir dir;
    writeMecabFolder(dir.path(), standardFixture());
    // Two files are damaged at once; the text names unk.dic, so it is checked before matrix.bin.
    write(dir.path() / "unk.dic", "short");
    write(dir.path() / "matrix.bin", "x");
    EXPECT_EQ(refusalOf([&] { Dictionary{dir.path()}; }), refusal("MeCab dictionary unk.dic is truncated"));

    // The file error comes before the refusal of the still damaged unk.dic, so sys.dic is read
    // first. A missing file is a FileError, not a modelNotLoaded.
    std::filesystem::remove(dir.path() / "sys.dic");
    EXPECT_THROW(Dictionary{dir.path()}, base::fs::FileError);
}

TEST(JapaneseMecabDictionaryTest, DoesNotFollowALinkInPlaceOfAFileNorMapAnOversizedOne) {
    test_support::TempDir dir;
    test_support::TempDir elsewhere;
    writeMecabFolder(elsewhere.path(), standardFixture());
    writeMecabFolder(dir.path(), standardFixture());
    std::filesystem::remove(dir.path() / "char.bin");
    // The link points to an intact char.bin, so the link itself is the one reason to refuse.
    std::filesystem::create_symlink(elsewhere.path() / "char.bin", dir.path() / "char.bin");
    EXPECT_THROW(Dictionary{dir.path()}, base::fs::FileError);

    JapaneseDictionaryLimits limits;
    // This folder is whole, and its sys.dic has more than 72 + 7 × 16 = 184 bytes, so the limit of
    // 100 is what fails.
    limits.maximumFileBytes = 100;
    EXPECT_THROW((Dictionary{elsewhere.path(), limits}), base::fs::FileTooLargeError);
}

TEST(JapaneseMecabDictionaryTest, ValidatesOneAssetByItsName) {
    test_support::TempDir dir;
    writeMecabFolder(dir.path(), standardFixture());
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"})
        EXPECT_EQ(refusalOf([&] { Dictionary::validateAsset(name, dir.path() / name); }), "no error") << name;

    write(dir.path() / "empty", "");
    EXPECT_EQ(refusalOf([&] { Dictionary::validateAsset("ja_words.txt", dir.path() / "empty"); }),
              refusal("Japanese G2P asset ja_words.txt is empty"));
    // Checked by the name it is given, not the file's own name.
    EXPECT_EQ(refusalOf([&] { Dictionary::validateAsset("unk.dic", dir.path() / "ja_words.txt"); }),
              refusal("MeCab dictionary unk.dic is truncated"));
    // char.bin starts with its category count 8 as a 32-bit value; read as two 16-bit counts, low
    // half first, it gives 8×0. Its length is 4 + 8 × 32 + 65535 × 4 = 262400.
    EXPECT_EQ(refusalOf([&] { Dictionary::validateAsset("matrix.bin", dir.path() / "char.bin"); }),
              refusal("MeCab matrix.bin is 262400 bytes for 8\u00D70 contexts"));
    EXPECT_THROW(Dictionary::validateAsset("sys.dic", dir.path() / "missing"), base::fs::FileError);
}

class JapaneseMecabLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fixture = standardFixture();
        // Keys made for the lookups: A is a prefix of AB, AB has two tokens so that one key names
        // a run, and the feature texts have one, three and four fields. The cost of -7 checks that
        // 16 bits are read back signed.
        fixture.system.push_back({"A", 1, 2, -7, "A,*,B,C"});
        fixture.system.push_back({"S", 1, 1, 0, "single"});
        fixture.system.push_back({"AB", 2, 1, 5, "x,y,z"});
        fixture.system.push_back({"AB", 1, 1, 6, "p,q,r"});
        writeMecabFolder(dir.path(), fixture);
        dictionary = std::make_shared<Dictionary>(dir.path());
    }
    test_support::TempDir dir;
    std::shared_ptr<Dictionary> dictionary;
};

TEST_F(JapaneseMecabLookupTest, FindsEveryPrefixKeyWithItsTokensInTableOrder) {
    const auto& system = dictionary->system();
    const std::string text = "xABC";
    // The second argument is a byte offset. From there the shorter key comes first, then the two
    // tokens of AB in the order they were added.
    const auto entries = system.entries(text, 1);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].byteLength, 1);
    EXPECT_EQ(entries[0].cost, -7);
    EXPECT_EQ(entries[0].rightID, 2);
    EXPECT_EQ(entries[1].byteLength, 2);
    EXPECT_EQ(entries[1].cost, 5);
    EXPECT_EQ(entries[1].leftID, 2);
    EXPECT_EQ(entries[2].byteLength, 2);
    EXPECT_EQ(entries[2].cost, 6);
    EXPECT_EQ(system.feature(entries[2].featureOffset), (Dictionary::Feature{"p", "q", "r"}));

    EXPECT_TRUE(system.entries(text, 0).empty());
    EXPECT_TRUE(system.entries(text, 3).empty());
    // At the end of the text only the empty key could match; there is none.
    EXPECT_TRUE(system.commonPrefixSearch(text, text.size()).empty());
    // Without an offset the whole string must be a key. AB gives its two tokens but not the one of
    // A, ABC gives none although two of its prefixes are keys, and くるま does not bring in くる.
    EXPECT_EQ(system.entries(std::string("AB")).size(), 2u);
    EXPECT_TRUE(system.entries(std::string("ABC")).empty());
    EXPECT_EQ(system.entries(std::string("くるま")).size(), 1u);
}

TEST_F(JapaneseMecabLookupTest, ReadsFeatureFieldsAndBoundsTheOffset) {
    const auto& system = dictionary->system();
    const auto a = system.entries(std::string("A"));
    ASSERT_EQ(a.size(), 1u);
    // A feature keeps three fields: the star is read as empty and the fourth field, C, is dropped.
    EXPECT_EQ(system.feature(a[0].featureOffset), (Dictionary::Feature{"A", "", "B"}));
    const auto single = system.entries(std::string("S"));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(system.feature(single[0].featureOffset), (Dictionary::Feature{"single", "", ""}));
    // The section's length is the first offset outside it; that one and a negative one give the
    // empty feature instead of a read.
    EXPECT_EQ(system.feature(system.featuresLength()), Dictionary::Feature{});
    EXPECT_EQ(system.feature(-1), Dictionary::Feature{});
    // An offset inside a text reads from there to its end.
    const auto ab = system.entries(std::string("AB"));
    ASSERT_EQ(ab.size(), 2u);
    // Two bytes into p,q,r the remaining text is q,r, so the fields shift and the last one is
    // empty.
    EXPECT_EQ(system.feature(ab[1].featureOffset + 2), (Dictionary::Feature{"q", "r", ""}));
}

TEST_F(JapaneseMecabLookupTest, CharacterTableEntriesAndTheirFallback) {
    EXPECT_EQ(dictionary->categoryNames().size(), 8u);
    EXPECT_EQ(dictionary->categoryNames()[7], "KATAKANA");
    // The fields follow the order of the written entry: category mask, default category, length,
    // group and invoke. カ is U+30AB, in the range the fixture gives to category 7.
    EXPECT_EQ(dictionary->charInfo(U'カ'), (Dictionary::CharInfo{1u << 7, 7, 2, true, true}));
    EXPECT_EQ(dictionary->charInfo(U'漢'), (Dictionary::CharInfo{1u << 2, 2, 0, false, false}));
    // Entry 0 is the one DEFAULT entry of the fixture with length 1, so a fallback to it can be
    // told from an ordinary DEFAULT character. The table ends at U+FFFE, so U+FFFF already falls
    // back.
    const auto zero = dictionary->charInfo(0);
    EXPECT_EQ(zero, (Dictionary::CharInfo{1u, 0, 1, false, true}));
    EXPECT_EQ(dictionary->charInfo(0xFFFF), zero);
    EXPECT_EQ(dictionary->charInfo(U'😀'), zero);
    // Not the entry of the low 16 bits of the scalar.
    EXPECT_NE(dictionary->charInfo(0xF600), zero);
}

TEST(JapaneseMecabTrieTest, SkipsTokensPastTheTableAndFindsTheEmptyKeyAtTheEnd) {
    test_support::TempDir dir;
    // Key "k" names three tokens from index 0, but the table holds one;
    // the empty key names the first token as well.
    const auto trie = doubleArrayTrie({{"k", (0 << 8) | 3}, {"", (0 << 8) | 1}});
    // The length is passed because the bytes contain NULs. They hold left and right id 1, and the
    // cost 9 at bytes 6 and 7.
    const std::string token("\x01\x00\x01\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
    // The header claims three tokens while the section has one 16-byte record, so the bytes
    // present must bound the run, not the claimed count.
    write(dir.path() / "sys.dic", mecabLexiconOf(102, 3, 3, 3, trie, token, "f,g,h"));
    const Dictionary::Lexicon lexicon(dir.path() / "sys.dic");
    const auto entries = lexicon.entries(std::string("k"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cost, 9);

    const std::string text = "k";
    const auto atEnd = lexicon.commonPrefixSearch(text, 1);
    ASSERT_EQ(atEnd.size(), 1u);
    // Pairs are trie value and key length: the empty key has value 1 and length 0. From the start
    // of the text it matches too, ahead of k with value 3 and length 1.
    EXPECT_EQ(atEnd[0], (std::pair<std::int64_t, std::int64_t>{1, 0}));
    const auto fromStart = lexicon.commonPrefixSearch(text, 0);
    ASSERT_EQ(fromStart.size(), 2u);
    EXPECT_EQ(fromStart[1], (std::pair<std::int64_t, std::int64_t>{3, 1}));
}

TEST(JapaneseMecabTrieTest, FollowsKeysUpToTheKeyLimitOnly) {
    test_support::TempDir dir;
    const auto limit = Dictionary::Lexicon::kMaximumKeyBytes;
    const std::string atLimit(limit, 'a');
    const std::string pastLimit(limit + 1, 'a');
    const auto trie = doubleArrayTrie({{"a", 1}, {atLimit, 1}, {pastLimit, 1}});
    write(dir.path() / "sys.dic", mecabLexiconOf(102, 1, 3, 3, trie, std::string(16, '\0'), "x"));
    const Dictionary::Lexicon lexicon(dir.path() / "sys.dic");
    // The text has all three keys as prefixes, so the absence of the longest shows that the walk
    // stops at the limit.
    const auto found = lexicon.commonPrefixSearch(pastLimit + "b", 0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].second, 1);
    EXPECT_EQ(found[1].second, static_cast<std::int64_t>(limit));
}

TEST(JapaneseMecabTrieTest, ADamagedTrieEndsTheSearchInsteadOfReadingPastIt) {
    test_support::TempDir dir;
    // Unit 0 sends the root to base 1000, far past the two units; unit 1
    // would be a terminal of node 1 with a huge negative base.
    std::string trie;
    const auto unit = [&](std::int32_t base, std::uint32_t check) {
        for (int shift = 0; shift < 32; shift += 8)
            trie += static_cast<char>((static_cast<std::uint32_t>(base) >> shift) & 0xFF);
        for (int shift = 0; shift < 32; shift += 8) trie += static_cast<char>((check >> shift) & 0xFF);
    };
    // From base 1000 the byte a (97) leads to unit 1098, and the root's own value would be at unit
    // 1000, while the table has units 0 and 1. The search must end at this bound.
    unit(1000, 0);
    unit(-2147483647, 1);
    write(dir.path() / "unk.dic", mecabLexiconOf(102, 1, 3, 3, trie, std::string(16, '\0'), "x"));
    const Dictionary::Lexicon lexicon(dir.path() / "unk.dic");
    EXPECT_TRUE(lexicon.commonPrefixSearch("abc", 0).empty());
    EXPECT_TRUE(lexicon.entries(std::string("abc")).empty());
}

}  // namespace
}  // namespace ossavin
