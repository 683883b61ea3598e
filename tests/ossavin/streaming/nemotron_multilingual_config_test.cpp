// The multilingual variant's metadata.json (defaults that follow earlier
// keys, lenient types, range checks naming the key), its prompt lookup, and
// the tokenizer that keeps language tags out of the text.

#include <gtest/gtest.h>

#include <fstream>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using Config = NemotronMultilingualStreamingConfig;

// Checks three pieces that work on language: the config loaded from metadata.json, the lookup from
// a language code to a prompt id, and the tokenizer that splits decoded ids into text and a
// detected language. The config tests go through read() and errorOf(), which write the JSON to a
// temporary folder and load it back, an empty error meaning success. The prompt lookup needs no
// file, as its dictionary is set directly. The tokenizer tests have their own fixture, whose
// SetUp() must write the vocabulary before make() can load it.
class MultilingualConfig : public ::testing::Test {
protected:
    Config read(const std::string& json) {
        std::ofstream(dir_.path() / "metadata.json") << json;
        return Config::fromFile(dir_.path() / "metadata.json");
    }
    std::string errorOf(const std::string& json) {
        try {
            read(json);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    mlrt::testing::TempDir dir_;
};

TEST_F(MultilingualConfig, DefaultsAndValuesThatFollowEarlierKeys) {
    EXPECT_EQ(read("{}"), Config{});
    EXPECT_EQ(Config{}.chunkSamples(), 17920);

    // The missing keys are derived from the 224 frames: 224 * 10 = 2240 ms, 224 + 9 = 233 total
    // frames and 224 * 160 = 35840 samples.
    auto longChunk = read("{\"chunk_mel_frames\": 224}");
    EXPECT_EQ(longChunk.chunkMs, 2240);
    EXPECT_EQ(longChunk.totalMelFrames, 233);
    EXPECT_EQ(longChunk.chunkSamples(), 35840);

    // 56 + 9 = 65; adding the file's own cache of 4 would give 60.
    auto shortCache = read("{\"chunk_mel_frames\": 56, \"pre_encode_cache\": 4}");
    EXPECT_EQ(shortCache.totalMelFrames, 65) << "the constant 9, not the file's cache";
    EXPECT_EQ(shortCache.preEncodeCache, 4);

    EXPECT_EQ(read("{\"vocab_size\": 4000}").blankIdx, 4000);
    // An explicit 0 is a real id and must win over vocab_size, so zero cannot be used to mean that
    // the key is absent.
    EXPECT_EQ(read("{\"vocab_size\": 4000, \"blank_idx\": 0}").blankIdx, 0);
    EXPECT_EQ(read("{\"blank_idx\": \"x\"}").blankIdx, 13087);
    EXPECT_EQ(read("{\"mel_features\": 80.5}").melFeatures, 128);
    EXPECT_EQ(read("{\"mel_features\": 80.0}").melFeatures, 80);
    // One value of the wrong type discards the whole dictionary, so "en" is lost along with "es"
    // and the default entry returns.
    EXPECT_EQ(read("{\"prompt_dictionary\": {\"en\": 3, \"es\": \"5\"}}").promptDictionary,
              (std::map<std::string, std::int64_t>{{"auto", 101}}));
    // A valid dictionary replaces the default instead of merging with it, so "auto" is gone unless
    // the file lists it.
    EXPECT_EQ(read("{\"prompt_dictionary\": {\"en\": 3, \"es\": 5}}").promptDictionary,
              (std::map<std::string, std::int64_t>{{"en", 3}, {"es", 5}}));
    EXPECT_EQ(read("{\"lang_tag_token_ids\": [5, 5, 7]}").langTagTokenIds, (std::set<std::int64_t>{5, 7}));
    EXPECT_TRUE(read("{\"lang_tag_token_ids\": [5, \"7\"]}").langTagTokenIds.empty());
}

TEST_F(MultilingualConfig, MalformedFilesAreErrors) {
    EXPECT_EQ(errorOf("[1, 2]"), "ASR processing failed: Invalid multilingual metadata.json format");
    EXPECT_FALSE(errorOf("{\"chunk_ms\": ").empty());
    EXPECT_ANY_THROW(Config::fromFile(dir_.path() / "missing.json"));
    // The file has its own name and 2 MiB of filler in valid JSON; the message check below then
    // proves that size, not syntax, stopped it.
    std::ofstream(dir_.path() / "big.json") << "{\"x\": \"" << std::string(2 << 20, 'a') << "\"}";
    try {
        Config::fromFile(dir_.path() / "big.json");
        FAIL() << "an oversized file was read";
    } catch (const ASRError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos);
    }
}

TEST_F(MultilingualConfig, ValuesOutOfRangeAreErrorsNamingTheKey) {
    // Each row breaks one limit. A pre_encode_cache of 121 is reported under total_mel_frames
    // because the total stays at its default 121 and the cache uses all of it. 100000^3 is 10^15,
    // which fits in 64 bits, so the shape limit has to be a real bound and not just an overflow
    // check.
    struct Case {
        std::string json;
        std::string key;
    } cases[] = {
        {"{\"chunk_mel_frames\": 0}", "chunk_mel_frames"},  // would never fill a chunk
        {"{\"chunk_mel_frames\": -3}", "chunk_mel_frames"},
        {"{\"chunk_mel_frames\": 9223372036854775807}", "chunk_mel_frames"},
        {"{\"chunk_mel_frames\": 18446744073709551615}", "chunk_mel_frames"},
        {"{\"mel_features\": 0}", "mel_features"},
        {"{\"mel_features\": 100000000000}", "mel_features"},
        {"{\"pre_encode_cache\": 121}", "total_mel_frames"},  // no room for new frames
        {"{\"blank_idx\": 4294967296}", "blank_idx"},
        {"{\"decoder_layers\": -1}", "decoder_layers"},
        {"{\"cache_channel_shape\": [1, 0, 4]}", "cache_channel_shape"},
        {"{\"cache_time_shape\": [100000, 100000, 100000]}", "cache_time_shape"},
        {"{\"cache_time_shape\": [1, 1, 1, 1, 1, 1, 1, 1, 1]}", "cache_time_shape"},
        {"{\"num_prompts\": 0}", "num_prompts"},
        {"{\"default_prompt_id\": 2147483648}", "default_prompt_id"},
        {"{\"prompt_dictionary\": {\"en\": -1}}", "prompt_dictionary"},
        {"{\"lang_tag_token_ids\": [3, -2]}", "lang_tag_token_ids"},
    };
    for (const auto& c : cases) {
        const std::string error = errorOf(c.json);
        EXPECT_NE(error.find("\"" + c.key + "\""), std::string::npos) << c.json << " → " << error;
    }
    std::string manyTags = "{\"lang_tag_token_ids\": [";
    // The inclusive bound makes 10,001 ids, all distinct and non-negative, so only their number
    // can be at fault.
    for (int i = 0; i <= 10'000; ++i) manyTags += (i ? "," : "") + std::to_string(i);
    EXPECT_NE(errorOf(manyTags + "]}").find("\"lang_tag_token_ids\""), std::string::npos);
}

TEST(MultilingualPromptLookup, CodesFindTheirPrompt) {
    Config config;
    config.promptDictionary = {{"auto", 101}, {"en", 3}, {"es", 5}, {"es-ES", 7}};
    // An exact match comes first, ignoring case and treating "_" as "-": "es_es" gives 7, not the
    // 5 of "es". Otherwise the language part decides, so "es-MX" gives 5, and a stray hyphen at
    // either end does no harm. Unknown, empty and absent codes end at 101.
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {"es-ES", 7}, {"es_es", 7}, {"es-MX", 5},        {"EN", 3},  {"auto", 101},
        {"xx", 101},  {"", 101},    {std::nullopt, 101}, {"-es", 5}, {"es-", 5},
    };
    for (const auto& [code, id] : cases) EXPECT_EQ(config.promptId(code), id) << code.value_or("(absent)");
}

// Ids 0, 1, 7 and 8 are tags with a piece, 99 is a tag id without one, and 42 is in neither set.
// U+2581 marks a word start and becomes a space in decoded text.
class MultilingualTokenizer : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "tokenizer.json")
            << "{\"0\": \"<es>\", \"1\": \"<en>\", \"2\": \"\u2581Hola\", \"3\": \"\u2581mundo\", \"4\": \"\u2581a\", "
               "\"5\": \"\u2581\u2581\", \"6\": \"\u2581b\", \"7\": \"<fr>\", \"8\": \"<>\", \"9\": \"x\\n\", "
               "\"10\": \"\u2581\"}";
    }
    NemotronMultilingualTokenizer make(std::set<std::int64_t> tags = {0, 1, 7, 8, 99}) {
        return NemotronMultilingualTokenizer(dir_.path() / "tokenizer.json", std::move(tags));
    }
    mlrt::testing::TempDir dir_;
};

TEST_F(MultilingualTokenizer, TagsStayOutOfTheTextAndTheFirstKnownTagIsTheLanguage) {
    auto tokenizer = make();
    using Ids = std::vector<std::int64_t>;
    // In {0, 2, 1, 3} the later "<en>" is still removed from the text but cannot replace "es". The
    // piece "<>" gives an empty language, which differs from none. In {4, 10, 10, 10, 6} four
    // spaces meet between the words, so replacing pairs once would leave two; the run must shrink
    // to one.
    const std::pair<Ids, NemotronMultilingualDecoded> cases[] = {
        {{}, {"", std::nullopt}},
        {{0, 2, 3}, {"Hola mundo", "es"}},
        {{0, 2, 1, 3}, {"Hola mundo", "es"}},
        {{99, 7, 2}, {"Hola", "fr"}},  // a tag without a piece leaves detection open
        {{4, 5, 6}, {"a b", std::nullopt}},
        {{4, 10, 10, 10, 6}, {"a b", std::nullopt}},
        {{8, 4}, {"a", ""}},
        {{4, 9}, {"ax\n", std::nullopt}},  // only spaces and tabs are trimmed
        {{42, 4}, {"a", std::nullopt}},    // an unknown id adds nothing
    };
    for (const auto& [ids, expected] : cases)
        EXPECT_EQ(tokenizer.decode(ids), expected) << ::testing::PrintToString(ids);
    EXPECT_EQ(make({}).decode(Ids{0, 2}).text, "<es> Hola") << "without tag ids a tag is an ordinary piece";
}

TEST_F(MultilingualTokenizer, LookupsAndBrackets) {
    auto tokenizer = make();
    EXPECT_EQ(tokenizer.langTagTokenId("es"), 0);
    // Tag lookup is exact, unlike promptId(): neither case nor a region suffix is forgiven.
    EXPECT_EQ(tokenizer.langTagTokenId("ES"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("es-ES"), std::nullopt);
    // "<es>" is still in the vocabulary here, but a piece counts as a tag only when its id was
    // passed in.
    EXPECT_EQ(make({}).langTagTokenId("es"), std::nullopt);
    EXPECT_EQ(tokenizer.rawToken(2), "\u2581Hola");
    EXPECT_EQ(tokenizer.rawToken(42), std::nullopt);
    // A lone "<" must survive: brackets come off only as a pair, which takes at least two
    // characters.
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<"), "<");
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<>"), "");
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<es>"), "es");
    EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("es>"), "es>");
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(dir_.path() / "missing.json", {}));
}

}  // namespace
}  // namespace ossavin
