// NeuTTS front end: the byte-level BPE tokenizer, the prompt and the speech
// codes, and the top-k sampler with its seeded generator.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cancel_during_work.h"
#include "malformed_merge_entries.h"
#include "chatterbox/allocation_meter.h"
#include "neutts_scripted_models.h"
#include "ossavin/tts/neutts/neutts_prompt.h"
#include "ossavin/tts/neutts/neutts_synthesizer.h"
#include "ossavin/tts/neutts/neutts_tokenizer.h"
#include "support/mlrt/model_folder.h"

namespace {

using namespace ossavin;
using Kind = NeuTtsError::Kind;

std::pair<Kind, std::string> failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const NeuTtsError& error) {
        return {error.kind(), error.what()};
    }
    ADD_FAILURE() << "no error";
    return {Kind::noTokenCandidate, "none"};
}

std::string tokenizerWith(const std::string& merges, const std::string& extra = "") {
    return R"({"model": {"vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "x": "7", "0": 5, "1": 6, "Ġ": 8, "Ġa": 9}, "merges": )" +
           merges + "}" + extra + "}";
}

TEST(NeuTtsTokenizerTest, MergesByRankInEitherSpelling) {
    const auto strings = NeuTtsBpeTokenizer::fromJson(tokenizerWith(R"(["a b", "ab c", "Ġ a"])"));
    const auto pairs = NeuTtsBpeTokenizer::fromJson(tokenizerWith(R"([["a", "b"], ["ab", "c"], ["Ġ", "a"]])"));
    EXPECT_EQ(strings.encode("abc"), (std::vector<int>{4}));
    EXPECT_EQ(pairs.encode("abc"), (std::vector<int>{4}));
    // The space stays with the word as the symbol for byte 32; digits are
    // pieces of their own; unknown symbols and special texts are plain text.
    EXPECT_EQ(strings.encode("c ab 10"), (std::vector<int>{2, 8, 3, 8, 6, 5}));
    EXPECT_EQ(strings.encode(""), std::vector<int>{});
    EXPECT_EQ(strings.encode("x"), std::vector<int>{});
    EXPECT_EQ(strings.pattern(), NeuTtsBpeTokenizer::kDefaultPattern);
}

// A merge is a string or a list of two strings. Any other entry is refused
// at the first event that shows it, so a list of a million strings is not
// kept while it is read.
TEST(NeuTtsTokenizerTest, RefusesMergesThatAreNoPair) {
    for (const std::string& entry : ossavin::testing::malformedMergeEntries()) {
        const std::string json = tokenizerWith(R"(["a b", )" + entry + R"(, "ab c"])");
        std::size_t peak = 0;
        {
            const chatterbox_test::AllocationMeter meter;
            EXPECT_EQ(failure([&] { NeuTtsBpeTokenizer::fromJson(json); }),
                      std::pair(Kind::malformedTokenizerJson,
                                std::string("Malformed tokenizer.json: model.merges entry 1 is neither a string nor "
                                            "a list of two strings")))
                << entry.substr(0, 20);
            peak = meter.peakBytes();
        }
        EXPECT_LE(peak, json.size() + 65536) << entry.substr(0, 20);
    }
}

// Two mebibytes of words (the encoding took them all from the expression
// before its first word), two of digits, each a word of one symbol
// that no merge looks at, and one word of a million letters merged pair by
// pair: the encoding stops soon after a cancel that comes while it runs.
TEST(NeuTtsTokenizerTest, StopsSoonAfterACancelOnALongText) {
    const auto tokenizer = NeuTtsBpeTokenizer::fromJson(tokenizerWith(R"(["a b", "ab c", "Ġ a"])"));
    for (const auto& [piece, bytes] :
         {std::pair<std::string_view, std::size_t>{"ab c ", 2u << 20}, {"7", 2u << 20}, {"ab", 1u << 20}}) {
        std::string text;
        while (text.size() < bytes) text += piece;
        SCOPED_TRACE(piece);
        ossavin::testing::expectStopsSoonAfterACancel([&] { (void)tokenizer.encode(text); });
    }
}

TEST(NeuTtsTokenizerTest, ReadsPatternsAddedTokensAndRefusesBrokenFiles) {
    const auto sequence = NeuTtsBpeTokenizer::fromJson(tokenizerWith(
        "[]",
        R"(, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"}, {"type": "Split", "pattern": {"Regex": "[a-z]"}}]},
        "added_tokens": [{"content": "<|x|>", "id": 40}, {"content": "a", "id": 41}, {"id": 3}])"));
    EXPECT_EQ(sequence.pattern(), "[a-z]");
    EXPECT_EQ(sequence.specialId("<|x|>"), 40);
    EXPECT_EQ(sequence.specialId("a"), 41);  // added tokens win over the vocabulary
    EXPECT_EQ(sequence.specialId("b"), 1);
    EXPECT_EQ(sequence.specialId("<|y|>"), std::nullopt);
    // A Split pre-tokenizer of its own; a pattern that is no Split is not
    // taken; the last of duplicate members wins, as in a tree of the file.
    const std::pair<std::string, std::string> patterns[] = {
        {R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "[0-9]"}})", "[0-9]"},
        {R"(, "pre_tokenizer": {"type": "Other", "pattern": {"Regex": "[0-9]"}})",
         std::string(NeuTtsBpeTokenizer::kDefaultPattern)},
        {R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "[0-9]"}}, "pre_tokenizer": 1)",
         std::string(NeuTtsBpeTokenizer::kDefaultPattern)},
        {R"(, "pre_tokenizer": {"pretokenizers": [{"type": "Split", "pattern": {"Regex": "a", "Regex": "b"}}]})", "b"},
    };
    for (const auto& [extra, pattern] : patterns)
        EXPECT_EQ(NeuTtsBpeTokenizer::fromJson(tokenizerWith("[]", extra)).pattern(), pattern) << extra;
    const auto duplicates = NeuTtsBpeTokenizer::fromJson(
        R"({"model": {"vocab": {"a": 0, "b": 1, "a": "x"}, "merges": ["a b"], "merges": []}})");
    EXPECT_FALSE(duplicates.vocab().contains("a"));
    EXPECT_EQ(duplicates.vocab().at("b"), 1);

    const std::pair<std::string, std::string> broken[] = {
        {"[1, 2]", "root is not an object"},
        {R"({"model": {"merges": []}})", "missing model.vocab"},
        {R"({"vocab": {}, "merges": []})", "missing model.vocab"},
        {R"({"model": {"vocab": {}, "merges": {}}})", "missing model.merges"},
        // The parser's own text would quote the file.
        {R"({"model": {"vocab": {"secret": 1)", "not valid JSON"},
    };
    for (const auto& [json, detail] : broken) {
        EXPECT_EQ(failure([&] { NeuTtsBpeTokenizer::fromJson(json); }),
                  std::make_pair(Kind::malformedTokenizerJson, "Malformed tokenizer.json: " + detail));
    }
}

class NeuTtsPromptTest : public ::testing::Test {
protected:
    NeuTtsBpeTokenizer tokenizer_ = NeuTtsBpeTokenizer::fromJson(neutts_testing::tokenizerJson());
};

TEST_F(NeuTtsPromptTest, BuildsTextThenReferenceCodes) {
    const NeuTtsPrompt::SpeakerReference reference{{1, 2}, "ok"};
    const std::vector<int> neutral{100, 78, 74, 94, 39, 72, 13, 101, 102, 111, 112};
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer_, "Hi.", reference, "neutral", 768), neutral);
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer_, "Hi.", reference, "happy", 768),
              (std::vector<int>{100, 78, 74, 104, 39, 72, 13, 101, 102, 111, 112}));
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer_, "Hi.", {{}, "ok"}, "neutral", 768).back(), 102);
    // Curly quotes and compatibility forms read like their plain spellings.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer_, "\u201CHi\u2019", reference, "neutral", 768),
              NeuTtsPrompt::buildIds(tokenizer_, "\"Hi'", reference, "neutral", 768));
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer_, "\uFF28i.", reference, "neutral", 768), neutral);

    EXPECT_EQ(failure([&] { NeuTtsPrompt::buildIds(tokenizer_, "Hi.", reference, "neutral", 10); }),
              std::make_pair(Kind::promptTooLong,
                             std::string("Prompt is 11 tokens; prefill window is 10. Use shorter text.")));
    EXPECT_EQ(failure([&] { NeuTtsPrompt::buildIds(tokenizer_, "Hi.", reference, "Happy", 768); }).first,
              Kind::unknownEmotion);
    EXPECT_EQ(failure([&] { NeuTtsPrompt::buildIds(tokenizer_, "Hi.", reference, "sad", 768); }),
              std::make_pair(Kind::missingSpecialToken,
                             std::string("Special token <|SAD|> missing from tokenizer vocabulary")));
    EXPECT_EQ(
        failure([&] { NeuTtsPrompt::buildIds(tokenizer_, std::string(9000, 'a'), reference, "neutral", 768); }).first,
        Kind::textTooLong);
}

// A reference code outside the codec's range would become a text token or
// an id past the vocabulary; it is refused before anything is looked up.
TEST_F(NeuTtsPromptTest, RefusesReferenceCodesOutsideTheCodec) {
    const auto bare = NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {}, "merges": []}})");
    for (const std::int64_t code : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{1} << 40}) {
        const NeuTtsPrompt::SpeakerReference reference{{3, code}, "ok"};
        EXPECT_EQ(failure([&] { NeuTtsPrompt::buildIds(bare, "Hi.", reference, "neutral", 768); }).first,
                  Kind::referenceCodeOutOfRange)
            << code;
    }
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer_, "Hi.", {{0, 65535}, "ok"}, "neutral", 768).back(), 110 + 65535);
}

TEST_F(NeuTtsPromptTest, ExtractsSpeechCodes) {
    EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer_, {103, 115, 40, 110 + 65535, 109, 110 + 65536}),
              (std::vector<int>{5, 65535}));
    const auto bare = NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {}, "merges": []}})");
    EXPECT_EQ(failure([&] { NeuTtsPrompt::extractCodes(bare, {1}); }).first, Kind::missingSpecialToken);
}

TEST(NeuTtsSamplerTest, KeepsTheTopKAndDrawsWithTheSeed) {
    struct Case {
        std::vector<float> logits;
        int k;
        std::optional<int> excluding;
        int expected;
    } cases[] = {
        {{1, 5, 5, 2}, 1, std::nullopt, 1},  // the lower index keeps a tie
        {{1, 5, 5, 2}, 1, 1, 2},             // the excluded index is skipped
        {{9, 0, 0, 0}, 2, std::nullopt, 0},  // a sharp temperature takes the largest
        {{0, 0, 0, 9}, 4, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SplitMix64 draw(7);
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(c.logits, c.k, 0.0f, c.excluding, draw), c.expected);
    }
    // Weights that sum to nothing give the first slot; the generator stays.
    SplitMix64 still(3);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(std::vector<float>{1, inf, 2}, 2, 1.0f, std::nullopt, still), 2);
    EXPECT_EQ(still.state(), 3u);
    // Equal seeds draw equally; the spread follows the weights.
    std::vector<int> counts(3, 0);
    SplitMix64 a(42), b(42);
    for (int i = 0; i < 3000; ++i) {
        const int token =
            NeuTtsSynthesizer::sampleTopK(std::vector<float>{0, std::log(2.0f), -50}, 2, 1.0f, std::nullopt, a);
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(std::vector<float>{0, std::log(2.0f), -50}, 2, 1.0f, std::nullopt, b),
                  token);
        ++counts[token];
    }
    EXPECT_EQ(counts[2], 0);
    EXPECT_NEAR(counts[1] / 3000.0, 2.0 / 3.0, 0.04);
}

// With nothing to keep (every logit not a number, or the only one
// excluded) the call fails instead of handing back an id of -1.
TEST(NeuTtsSamplerTest, NoCandidateFailsTheCall) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SplitMix64 rng(1);
    EXPECT_EQ(failure([&] {
                  NeuTtsSynthesizer::sampleTopK(std::vector<float>{nan, nan}, 2, 1.0f, std::nullopt, rng);
              }).first,
              Kind::noTokenCandidate);
    EXPECT_EQ(failure([&] { NeuTtsSynthesizer::sampleTopK(std::vector<float>{4}, 1, 1.0f, 0, rng); }).first,
              Kind::noTokenCandidate);
    EXPECT_EQ(failure([&] { NeuTtsSynthesizer::sampleTopK({}, 3, 1.0f, std::nullopt, rng); }).first,
              Kind::noTokenCandidate);
    // Fewer candidates than slots: only filled slots are ever drawn.
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        SplitMix64 draw(seed);
        EXPECT_GE(NeuTtsSynthesizer::sampleTopK(std::vector<float>{nan, 3, nan}, 4, 1.0f, std::nullopt, draw), 1);
    }
}

TEST(NeuTtsSamplerTest, ReadsHalfAndSingleFloatOutputsAlike) {
    const std::vector<double> values{0.5, -2.0, 1024.0};
    for (const auto type : {mlrt::MultiArrayDataType::Float16, mlrt::MultiArrayDataType::Float32}) {
        EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(mlrt::testing::makeArray({1, 3}, values, type)),
                  (std::vector<float>{0.5f, -2.0f, 1024.0f}));
    }
    EXPECT_EQ(
        failure([&] {
            NeuTtsSynthesizer::floatBuffer(mlrt::testing::makeArray({3}, values, mlrt::MultiArrayDataType::Float64));
        }),
        std::make_pair(Kind::missingOutput,
                       std::string("Model output 'unexpected dataType 65600' missing or has unexpected type")));
}

}  // namespace
