#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "added_tokens_reference.h"
#include "allocation_meter.h"
#include "cancel_during_work.h"
#include "malformed_merge_entries.h"
#include "chatterbox_fixture.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/chatterbox/chatterbox_added_tokens.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_nano_tokenizer.h"
#include "ossavin/tts/chatterbox/chatterbox_tokenizer.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

TEST(ChatterboxAddedTokens, CutsWhatTheOneByOneRuleCutsOnRandomTexts) {
    using chatterbox_text::AddedToken;
    // Tokens that share prefixes, a duplicate, an empty one, a character
    // with a combining mark, flags (two code points each) and a half flag:
    // a token matches only where the text's own characters end with it.
    const std::vector<AddedToken> tokens{{"[a]", 1},
                                         {"[", 2},
                                         {"[ab]", 3},
                                         {"[a", 4},
                                         {"[SPACE]", 5},
                                         {"a", 6},
                                         {"e\u0301", 7},
                                         {"e", 8},
                                         {"[a]", 9},
                                         {"", 10},
                                         {"b]", 11},
                                         {"\U0001F1EB", 12},
                                         {"\U0001F1EB\U0001F1F7", 13},
                                         {"[e", 14},
                                         {"[\U0001F1EB", 15}};
    const chatterbox_text::AddedTokenSet set(tokens);
    const std::vector<std::string> pieces{"[", "]", "a", "b", "e", "\u0301", "\U0001F1EB", "\U0001F1F7", " ", "SPACE"};
    std::mt19937 random(72);
    std::uniform_int_distribution<std::size_t> length(0, 24), piece(0, pieces.size() - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n) text += pieces[piece(random)];
        for (const bool onlyAtBracket : {true, false})
            ASSERT_EQ(chatterbox_text::splitAddedTokens(text, set, onlyAtBracket),
                      chatterbox_test::splitAddedTokensOneByOne(text, tokens, onlyAtBracket))
                << text << " onlyAtBracket=" << onlyAtBracket;
    }
    // A few by hand: the longest first, the first of two equal contents,
    // none inside a character.
    using S = std::vector<chatterbox_text::Segment>;
    EXPECT_EQ(chatterbox_text::splitAddedTokens("x[ab]y[a]", set, true), (S{"x", 3, "y", 1}));
    EXPECT_EQ(chatterbox_text::splitAddedTokens("e\u0301e", set, false), (S{7, 8}));
    EXPECT_EQ(chatterbox_text::splitAddedTokens("[a]", chatterbox_text::AddedTokenSet{}, false), (S{"[a]"}));
    // A token's length bounds the walk at every place, so it has a limit.
    EXPECT_NO_THROW(chatterbox_text::AddedTokenSet({{std::string(chatterbox_text::kMaximumAddedTokenBytes, '['), 1}}));
    EXPECT_THROW(chatterbox_text::AddedTokenSet({{std::string(chatterbox_text::kMaximumAddedTokenBytes + 1, '['), 1}}),
                 ChatterboxError);
}

TEST(ChatterboxPunctuation, MultilingualAndNanoRulesDiffer) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        // text, multilingual, Nano
        {"", "You need to add some text for me to talk.", "You need to add some text for me to talk."},
        {"   ", ".", ""},
        {" hello", "hello.", "hello."},
        {"hello world...", "Hello world,", "Hello world..."},
        {"hello world", "Hello world.", "Hello world."},
        {"a - b", "A, b.", "A - b."},
        {"wait: what", "Wait, what.", "Wait, what."},
        {"x ; y", "X,  y.", "X ; y."},
        {"Wait\u2026what", "Wait, what.", "Wait, what."},
        {"Wait\u2026 what", "Wait,  what.", "Wait,  what."},
        {"Hello\u2026", "Hello,", "Hello,"},
        {"Note : this", "Note, this.", "Note, this."},
        {"A \u2014 B", "A - B.", "A - B."},
        {"\u201Chi\u201D", "\"hi\".", "\"hi\"."},
        {"it\u2019s fine!", "It's fine!", "It's fine!"},
        {"\u4F60\u597D\uFF1F", "\u4F60\u597D\uFF1F", "\u4F60\u597D\uFF1F."},
        {"\u00E9t\u00E9 \t\n chaud", "\u00C9t\u00E9 chaud.", "\u00C9t\u00E9 chaud."},
    };
    for (const auto& [text, multilingual, nano] : cases) {
        EXPECT_EQ(ChatterboxTokenizer::puncNorm(text), multilingual) << text;
        EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(text), nano) << text;
    }
}

class MultilingualTokenizerTest : public ::testing::Test {
protected:
    ChatterboxTokenizer make(const std::string& json) {
        const auto path = dir_.path() / "tokenizer.json";
        chatterbox_test::writeFile(path, json);
        return ChatterboxTokenizer(path);
    }
    ChatterboxTokenizer fixture() {
        const auto files = chatterbox_test::multilingualAuxFiles(chatterbox_test::tinyGeometry());
        return make(files.at(std::string(ModelNames::Chatterbox::tokenizerFile)));
    }
    std::string failure(const std::string& json, std::int64_t rows = 1000) {
        try {
            make(json).validate(rows);
        } catch (const ChatterboxError& error) {
            return error.detail();
        }
        return "";
    }
    test_support::TempDir dir_;
};

TEST_F(MultilingualTokenizerTest, EncodesTheLanguageTagSpacesAndMergedWords) {
    const auto tokenizer = fixture();
    // [en], hi, [SPACE], "the" + r + e
    EXPECT_EQ(tokenizer.encode("Hi there", "EN"), (std::vector<int>{3, 40, 2, 42, 27, 14}));
    // A code that is no added token is ordinary text: "[" and "]" are unknown punctuation.
    EXPECT_EQ(tokenizer.encode("hi", "de"), (std::vector<int>{1, 13, 14, 1, 40}));
    // NFKD splits the accent off; the combining mark is unknown.
    EXPECT_EQ(tokenizer.encode("\u00E9", "en"), (std::vector<int>{3, 14, 1}));
    // Tabs are left uncovered by the expression and contribute nothing.
    EXPECT_EQ(tokenizer.encode("a\tb", "en"), (std::vector<int>{3, 10, 11}));
}

TEST_F(MultilingualTokenizerTest, StopsOnePastTheTokensItMayMake) {
    const auto tokenizer = fixture();
    const auto all = tokenizer.encode("Hi there", "en");
    ASSERT_EQ(all.size(), 6u);
    for (std::size_t limit : {0u, 2u, 5u})
        EXPECT_EQ(tokenizer.encode("Hi there", "en", limit), std::vector<int>(all.begin(), all.begin() + limit + 1))
            << limit;
    EXPECT_EQ(tokenizer.encode("Hi there", "en", 6), all);
}

// A tokenizer file of `entries` vocabulary entries and as many merges, the
// shape of the real one.
std::string largeTokenizerJson(int entries) {
    std::string json = R"({"added_tokens": [{"content": "[en]", "id": 3}], "model": {"vocab": {)";
    for (int i = 0; i < entries; ++i) json += (i ? ", \"t" : "\"t") + std::to_string(i) + "\": " + std::to_string(i);
    json += R"(}, "merges": [)";
    for (int i = 0; i < entries; ++i)
        json += (i ? ", [\"t" : "[\"t") + std::to_string(i) + "\", \"u" + std::to_string(i) + "\"]";
    return json + "]}}";
}

TEST_F(MultilingualTokenizerTest, ReadsALargeFileWithinASmallMultipleOfItsSize) {
    const std::string json = largeTokenizerJson(200'000);
    const auto path = dir_.path() / "tokenizer.json";
    chatterbox_test::writeFile(path, json);
    std::size_t peak = 0;
    {
        const chatterbox_test::AllocationMeter meter;
        const ChatterboxTokenizer tokenizer(path);
        peak = meter.peakBytes();
        // Every entry was read: the largest id needs all rows.
        EXPECT_NO_THROW(tokenizer.validate(200'000));
        EXPECT_THROW(tokenizer.validate(199'999), ChatterboxError);
    }
    // The text, the vocabulary and the merge table; a tree of the whole
    // document took about 30 times the file.
    std::printf("file %zu bytes, peak %zu bytes (%.1fx)\n", json.size(), peak, double(peak) / json.size());
    EXPECT_LE(peak, 8 * json.size());
}

TEST_F(MultilingualTokenizerTest, ReadsMergesByPositionAndTheUnknownId) {
    const auto tokenizer = make(R"({"model": {"vocab": {"a": 5, "b": 6, "ab": 7, "bb": 8},
        "merges": [["x", "y"], "b b", "a b"]}})");
    // "a b" has rank 2 and "b b" rank 1: "abb" merges b b first.
    EXPECT_EQ(tokenizer.encode("abb", "q"), (std::vector<int>{1, 1, 1, 5, 8}));
    // Either spelling takes the rank of its place: here "a b" has rank 0 and
    // "b b" rank 3, so "abb" merges a b first.
    const auto ranked = make(R"({"model": {"vocab": {"a": 5, "b": 6, "ab": 7, "bb": 8},
        "merges": [["a", "b"], "x y", ["y", "z"], ["b", "b"]]}})");
    EXPECT_EQ(ranked.encode("abb", "q"), (std::vector<int>{1, 1, 1, 7, 6}));
    // Added tokens are read only when every item is an object.
    const auto ignored = make(R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[q]", "id": 9}, 1]})");
    EXPECT_EQ(ignored.encode("", "q"), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(tokenizer.unknownId(), 1);
    EXPECT_EQ(make(R"({"model": {"vocab": {"[UNK]": 9}}})").encode("z", "q").back(), 9);
}

TEST_F(MultilingualTokenizerTest, RefusesMalformedFilesAndIdsOutsideTheTable) {
    EXPECT_EQ(failure(R"({"model": {}})"), "tokenizer json missing model.vocab");
    EXPECT_EQ(failure(R"({"model": {"vocab": {"a": 1.5}}})"), "tokenizer json: non-integer id for vocab entry 'a'");
    EXPECT_EQ(failure(R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]"}]})"),
              "tokenizer json: malformed added_tokens entry");
    EXPECT_EQ(failure(R"({"model": {"vocab": {"a": 1000}}})"), "tokenizer vocab id 1000 for 'a' outside 0..<1000");
    EXPECT_EQ(failure(R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]", "id": -1}]})"),
              "tokenizer added-token id -1 for '[x]' outside 0..<1000");
    EXPECT_EQ(failure(R"({"model": {"vocab": {}}})", 1), "tokenizer [UNK] id 1 out of range");
    EXPECT_EQ(failure(R"({"model": {"vocab": {"a": [1]}}})"), "tokenizer json: non-integer id for vocab entry 'a'");
    EXPECT_EQ(failure(R"({"model": {"vocab": []}})"), "tokenizer json missing model.vocab");
    EXPECT_EQ(failure(R"([{"model": {"vocab": {}}}])"), "tokenizer json missing model.vocab");
    // The last of duplicate members wins, as in a tree of the document.
    EXPECT_EQ(failure(R"({"model": {"vocab": {}}, "model": 1})"), "tokenizer json missing model.vocab");
    EXPECT_EQ(failure(R"({"model": {"vocab": {"b": 1000}, "vocab": {"a": 1}}})"), "");
    // The parser's own text would quote the file.
    EXPECT_EQ(failure(R"({"model": {"vocab": {"secret": 1)"), "tokenizer json: not valid JSON");
    // Strings from the file reach a message only when short and printable.
    EXPECT_EQ(failure(R"({"model": {"vocab": {"a\u0007": 1.5}}})"),
              "tokenizer json: non-integer id for vocab entry '(unprintable)'");
}

class NanoTokenizerTest : public ::testing::Test {
protected:
    ChatterboxNanoTokenizer make(const std::string& vocab, const std::string& merges, const std::string& added) {
        chatterbox_test::writeFile(dir_.path() / "vocab.json", vocab);
        chatterbox_test::writeFile(dir_.path() / "merges.txt", merges);
        chatterbox_test::writeFile(dir_.path() / "added_tokens.json", added);
        return ChatterboxNanoTokenizer(dir_.path() / "vocab.json", dir_.path() / "merges.txt",
                                       dir_.path() / "added_tokens.json");
    }
    test_support::TempDir dir_;
};

TEST_F(NanoTokenizerTest, MapsBytesMergesRanksAndCutsAddedTokensAnywhere) {
    const auto table = ChatterboxNanoTokenizer::bytesToUnicode();
    EXPECT_EQ(table[32], "\u0120");
    EXPECT_EQ(table[0], "\u0100");
    EXPECT_EQ(table[173], "\u0143");
    EXPECT_EQ(table[65], "A");

    const auto files = chatterbox_test::nanoAuxFiles(chatterbox_test::tinyNanoGeometry());
    const auto fixture = make(files.at("tokenizer/vocab.json"), files.at("tokenizer/merges.txt"), "{}");
    // "Hi" (no merge for "H i"), " there" ("Ġ t" merged), "."
    EXPECT_EQ(fixture.encode("Hi there."), (std::vector<int>{47, 18, 102, 17, 14, 27, 14, 101}));
    EXPECT_TRUE(fixture.encode("").empty());

    const auto tokenizer = make(R"({"a": 1, "aa": 2, "b": 3})", "#version\na a\n", R"({"<x>": 7, "<xy>": 8})");
    // Three equal symbols: the leftmost pair merges first.
    EXPECT_EQ(tokenizer.encode("aaa"), (std::vector<int>{2, 1}));
    // Added tokens inside a word, the longer one winning; unknown symbols dropped.
    EXPECT_EQ(tokenizer.encode("b<xy>a<x>zb"), (std::vector<int>{3, 8, 1, 7, 3}));
}

TEST_F(NanoTokenizerTest, RefusesMalformedFilesAndIdsOutsideTheTable) {
    const auto failure = [&](const std::string& vocab, const std::string& added, std::int64_t rows = 10) {
        try {
            make(vocab, "", added).validate(rows);
        } catch (const ChatterboxError& error) {
            return error.detail();
        }
        return std::string();
    };
    EXPECT_EQ(failure("[]", "{}"), "vocab.json: not an object");
    EXPECT_EQ(failure(R"({"a": "1"})", "{}"), "vocab.json: non-integer id for 'a'");
    EXPECT_EQ(failure("{}", R"({"x": true})"), "added_tokens.json: non-integer id for 'x'");
    EXPECT_EQ(failure(R"({"a": 10})", "{}"), "vocab id 10 for 'a' outside 0..<10");
    EXPECT_EQ(failure("{}", R"({"<x>": 12})"), "added-token id 12 for '<x>' outside 0..<10");
    EXPECT_EQ(failure(R"({"a": {"b": 1}})", "{}"), "vocab.json: non-integer id for 'a'");
    // The parser's own text would quote the file.
    EXPECT_EQ(failure(R"({"secret\u0041": )", "{}"), "vocab.json: not valid JSON");
}

// Added tokens of the longest allowed length, none sharing more than a few
// leading bytes with another: the worst case for a tree of their bytes, which
// took about 75 times the file. `object` gives the Nano file's form (content
// to id), else the multilingual tokenizer's list of objects.
std::string longAddedTokens(int count, bool object) {
    std::string json = object ? "{" : R"({"model": {"vocab": {}}, "added_tokens": [)";
    for (int i = 0; i < count; ++i) {
        std::string content = std::to_string(i);
        content.resize(chatterbox_text::kMaximumAddedTokenBytes, static_cast<char>('a' + i % 26));
        json += i ? ", " : "";
        json += object ? "\"" + content + "\": " + std::to_string(i)
                       : R"({"content": ")" + content + R"(", "id": )" + std::to_string(i) + "}";
    }
    return json + (object ? "}" : "]}");
}

TEST(ChatterboxAddedTokens, ManyLongTokensStayWithinASmallMultipleOfTheirFile) {
    test_support::TempDir dir;
    for (const bool nano : {false, true}) {
        SCOPED_TRACE(nano ? "Nano" : "multilingual");
        const std::string json = longAddedTokens(4000, nano);
        chatterbox_test::writeFile(dir.path() / "tokenizer.json", json);
        chatterbox_test::writeFile(dir.path() / "vocab.json", "{}");
        chatterbox_test::writeFile(dir.path() / "merges.txt", "");
        std::size_t peak = 0;
        std::vector<int> ids;
        {
            const chatterbox_test::AllocationMeter meter;
            if (nano) {
                const ChatterboxNanoTokenizer tokenizer(dir.path() / "vocab.json", dir.path() / "merges.txt",
                                                        dir.path() / "tokenizer.json");
                peak = meter.peakBytes();
                std::string text = "17";
                text.resize(chatterbox_text::kMaximumAddedTokenBytes, 'a' + 17);
                ids = tokenizer.encode(text);
            } else {
                const ChatterboxTokenizer tokenizer(dir.path() / "tokenizer.json");
                peak = meter.peakBytes();
            }
        }
        std::printf("file %zu bytes, peak %zu bytes (%.1fx)\n", json.size(), peak, double(peak) / json.size());
        EXPECT_LE(peak, 4 * json.size());
        if (nano) EXPECT_EQ(ids, std::vector<int>{17});
    }
}

// A million empty items: the list is refused as malformed, and no item was
// kept on the way (each took about 50 bytes, 16 times its text).
TEST_F(MultilingualTokenizerTest, EmptyAddedTokenItemsAreRefusedWithoutBeingKept) {
    std::string json = R"({"model": {"vocab": {}}, "added_tokens": [{})";
    for (int i = 1; i < 1'000'000; ++i) json += ",{}";
    json += "]}";
    std::size_t peak = 0;
    {
        const chatterbox_test::AllocationMeter meter;
        EXPECT_EQ(failure(json), "tokenizer json: malformed added_tokens entry");
        peak = meter.peakBytes();
    }
    std::printf("file %zu bytes, peak %zu bytes (%.1fx)\n", json.size(), peak, double(peak) / json.size());
    EXPECT_LE(peak, 4 * json.size());
}

// A merge is a string or a list of two strings. Any other entry is refused
// at the first event that shows it, so a list of a million strings is not
// kept while it is read.
TEST_F(MultilingualTokenizerTest, RefusesMergesThatAreNoPair) {
    const auto file = [](const std::string& merges) {
        return R"({"model": {"vocab": {"a": 5, "b": 6}, "merges": [["a", "b"], )" + merges + "]}}";
    };
    for (const std::string& entry : ossavin::testing::malformedMergeEntries()) {
        const std::string json = file(entry);
        std::size_t peak = 0;
        {
            const chatterbox_test::AllocationMeter meter;
            EXPECT_EQ(failure(json),
                      "tokenizer json: model.merges entry 1 is neither a string nor a list of two strings")
                << entry.substr(0, 20);
            peak = meter.peakBytes();
        }
        EXPECT_LE(peak, 3 * json.size() + 65536) << entry.substr(0, 20);
    }
    EXPECT_EQ(failure(file(R"("b a", ["b", "b"])")), "");
}

// A caller's long text, as the synthesizers take it: the punctuation folds
// and the encoding stop soon after a cancel that comes while they run.
std::string repeatedTo(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += piece;
    return text;
}

TEST_F(MultilingualTokenizerTest, StopsSoonAfterACancelOnALongText) {
    const auto tokenizer = fixture();
    // Spaces that become [SPACE] tokens between a quarter of a million words,
    // a mebibyte of words of one symbol that no merge looks at, and dashes,
    // each folded, that make one word of a third of a million marks.
    for (const auto& [piece, bytes] :
         {std::pair<std::string_view, std::size_t>{"a ", 1u << 19}, {"a-", 1u << 20}, {"\u2014", 1u << 20}}) {
        const std::string text = repeatedTo(piece, bytes);
        SCOPED_TRACE(piece);
        testing::expectStopsSoonAfterACancel(
            [&] { (void)tokenizer.encode(ChatterboxTokenizer::puncNorm(text), "en", text.size()); });
    }
}

TEST_F(NanoTokenizerTest, StopsSoonAfterACancelOnALongText) {
    const auto files = chatterbox_test::nanoAuxFiles(chatterbox_test::tinyNanoGeometry());
    const auto tokenizer = make(files.at("tokenizer/vocab.json"), files.at("tokenizer/merges.txt"), "{}");
    // Words, half a mebibyte of words of one symbol that no merge looks at,
    // and one word of half a million marks.
    for (const auto& [piece, bytes] :
         {std::pair<std::string_view, std::size_t>{" there", 1u << 20}, {"a-", 1u << 19}, {"...", 1u << 19}}) {
        const std::string text = repeatedTo(piece, bytes);
        SCOPED_TRACE(piece);
        testing::expectStopsSoonAfterACancel(
            [&] { (void)tokenizer.encode(ChatterboxNanoTokenizer::puncNorm(text), text.size()); });
    }
}

}  // namespace
}  // namespace ossavin
