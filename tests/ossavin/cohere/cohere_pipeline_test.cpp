// The Cohere pipeline on a tiny model set written as real ML programs:
// windowing and merging on spoken audio, windows that fill the decoder,
// load and output errors, score adjustments and text.

#include <gtest/gtest.h>

#include "../canary/canary_fixture.h"
#include "cohere_fixture.h"
#include "ossavin/asr/cohere/cohere_pipeline.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using Language = CohereAsrConfig::Language;
using Tokens = std::vector<std::int32_t>;

// Runs the Cohere pipeline on small model sets that the tests write to a temporary folder, so a
// given length of speech must yield known token ids. The suite shares one synthesised recording,
// and tests pass spans of its start instead of copies. load() writes a set shaped by fixture
// options and loads it at once, which lets a test break one property and see how loading or
// decoding reacts. Score, text and frame helpers are static and are checked without models.
const CohereDecodingOptions kPlainGreedy{108, 1.0f, 0};

class CoherePipelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech_ = new std::vector<float>(
            testing::spokenAudio("Seven silver swans swam silently across the calm northern lake at dawn", 66.0));
    }
    static void TearDownTestSuite() {
        delete speech_;
        speech_ = nullptr;
    }

    // Each call uses a new set number, so one test can load several differently shaped sets
    // without overwriting an earlier one. The files outlast the models that a test holds in local
    // variables.
    CohereLoadedModels load(const testing::CohereFixtureOptions& options = {}) {
        const fs::path root = dir.path() / ("set" + std::to_string(++sets_));
        testing::writeCohereModelSet(root, options);
        return CoherePipeline::loadModels(root / "q8", root / "q8", root, CohereDecoderVariant::v2);
    }

    static std::vector<float>* speech_;
    test_support::TempDir dir;
    int sets_ = 0;
    CoherePipeline pipeline{CohereMelSpectrogram(CohereMelSpectrogram::Config::standard())};
};

std::vector<float>* CoherePipelineTest::speech_ = nullptr;

TEST_F(CoherePipelineTest, LongSpeechDecodesInOverlappingWindowsJoinedWithoutGapsOrRepeats) {
    // The spans below are built from a raw pointer and a length with no bounds check, so a short
    // recording has to stop the test here.
    ASSERT_GE(speech_->size(), 1040001u) << "espeak-ng and sox are needed";
    const auto models = load();
    // One window; two ([0, 35 s), [30 s, end)); three, the last starting at
    // 60 s. A misplaced window shifts the slots its tokens carry.
    for (std::size_t length : {std::size_t{560000}, std::size_t{560001}, std::size_t{1000000}, std::size_t{1040001}}) {
        const std::span<const float> audio(speech_->data(), length);
        const auto result = pipeline.transcribeLong(audio, models, Language::english, kPlainGreedy);
        EXPECT_EQ(result.tokenIds, testing::cohereReferenceTokens(length)) << length << " samples";
        EXPECT_EQ(result.truncatedWindows, 0);
        // Windows hold 560000 samples and start 480000 apart. The second therefore reaches sample
        // 1040000, and one sample more calls for a third.
        EXPECT_EQ(result.decodedPieces, length <= 560000 ? 1 : length <= 1040000 ? 2 : 3) << length << " samples";
    }
    // transcribe() stops after 35 s.
    const auto first = pipeline.transcribe(*speech_, models, Language::english, kPlainGreedy);
    EXPECT_EQ(first.tokenIds, testing::cohereReferenceTokens(560000));
    EXPECT_EQ(first.text.substr(0, 8), "c16 c17 ");
}

TEST_F(CoherePipelineTest, AWindowThatFillsTheDecoderIsSplitAndDecodedAgain) {
    ASSERT_FALSE(speech_->empty());
    // 0.2 s per token: a 35 s window needs 175 tokens, the decoder holds 99.
    testing::CohereFixtureOptions dense;
    // At 160 samples a mel frame, 20 frames are 3200 samples, and 560000 / 3200 gives 175 tokens.
    dense.framesPerToken = 20;
    dense.period = 200;
    const auto models = load(dense);
    const std::span<const float> audio(speech_->data(), 560000);
    const auto result = pipeline.transcribe(audio, models, Language::english, kPlainGreedy);
    EXPECT_EQ(result.truncatedWindows, 0);
    // The window once, then each half once.
    EXPECT_EQ(result.decodedPieces, 3);
    // The halves overlap by 1 s and are joined by time: about 175 tokens,
    // the first half's in full.
    EXPECT_GE(result.tokenIds.size(), 170u);
    // Halves of about 18 s need about 90 tokens each, which fits in 99. Their plain sum is near
    // 180, so this bound fails if the shared second is kept twice, and the lower bound fails if
    // the cut-off first pass is returned.
    EXPECT_LE(result.tokenIds.size(), 178u);
    ASSERT_GE(result.tokenIds.size(), 80u);
    // These 80 tokens cover the first 16 s, which ends before the overlap, so they must run from
    // 16 to 95 without a break.
    for (int k = 0; k < 80; ++k) EXPECT_EQ(result.tokenIds[static_cast<std::size_t>(k)], 16 + k);

    // A piece too short to split that still fills the decoder is reported.
    testing::CohereFixtureOptions endless;
    endless.neverEnd = true;
    endless.period = 200;
    const auto capped = pipeline.transcribe(std::span<const float>(speech_->data(), 48000), load(endless),
                                            Language::english, kPlainGreedy);
    EXPECT_EQ(capped.truncatedWindows, 1);
    EXPECT_EQ(capped.tokenIds.size(), 99u);
    EXPECT_EQ(capped.decodedPieces, 1);
}

TEST_F(CoherePipelineTest, ShortAudioAndBrokenOutputsFail) {
    std::vector<float> tone(16000, 0.1f);
    struct Case {
        const char* name;
        testing::CohereFixtureOptions options;
        std::size_t samples;
        CohereAsrError::Kind kind;
        std::string message;
    };
    std::vector<Case> cases(3);
    cases[0] = {"100 samples", {}, 100, CohereAsrError::Kind::invalidInput, "Audio too short to extract mel features"};
    cases[1] = {
        "a cache output missing", {}, 16000, CohereAsrError::Kind::decodingFailed, "Missing updated cache for layer 3"};
    cases[1].options.droppedCacheOutput = "v_cache_3_out";
    cases[2] = {"all-NaN logits", {}, 16000, CohereAsrError::Kind::decodingFailed, "only NaN"};
    cases[2].options.nanLogits = true;
    for (const auto& c : cases) {
        // Loading stays outside the try block because these sets must load. The faults have to
        // surface during transcription.
        const auto models = load(c.options);
        try {
            pipeline.transcribe(std::span<const float>(tone.data(), c.samples), models, Language::english);
            ADD_FAILURE() << c.name;
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
    // 160 samples are one mel frame: decodable.
    EXPECT_NO_THROW(pipeline.transcribe(std::span<const float>(tone.data(), 160), load(), Language::english));
}

// The fixed text for an action that throws nothing makes the comparisons below fail with a
// readable value.
std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST_F(CoherePipelineTest, LoadingNamesWhatIsMissingOrUnusable) {
    const fs::path root = dir.path() / "load";
    testing::writeCohereModelSet(root);
    EXPECT_EQ(errorText([&] { CoherePipeline::loadModels(root / "q8", root / "q8", root, CohereDecoderVariant::v1); }),
              "Model not found: Decoder not found at " +
                  (root / "q8" / "cohere_decoder_cache_external.mlmodelc").string() + " (variant: v1).");
    // A decoder present only as a package gets a different message from an absent one. The cases
    // further down are unaffected, since load() writes sets of its own.
    fs::rename(root / "q8" / "cohere_decoder_cache_external_v2.mlmodelc",
               root / "q8" / "cohere_decoder_cache_external_v2.mlpackage");
    EXPECT_NE(errorText([&] {
                  CoherePipeline::loadModels(root / "q8", root / "q8", root, CohereDecoderVariant::v2);
              }).find("compiled model required; packages cannot be compiled on this system"),
              std::string::npos);

    testing::CohereFixtureOptions notCacheExternal;
    notCacheExternal.cacheExternal = false;
    EXPECT_NE(errorText([&] { load(notCacheExternal); }).find("is not cache-external (missing k_cache_0)."),
              std::string::npos);
    testing::CohereFixtureOptions badVocabulary;
    // A value that is not a string rejects the whole vocabulary, whereas the non-numeric key
    // further down is merely skipped, leaving one entry.
    badVocabulary.vocabularyJson = R"({"5": 7})";
    EXPECT_EQ(errorText([&] { load(badVocabulary); }), "Model not found: Invalid vocab.json format");
    testing::CohereFixtureOptions letterKeys;
    letterKeys.vocabularyJson = R"({"abc": "x", "20": "\u2581ok"})";
    EXPECT_EQ(load(letterKeys).vocabulary->size(), 1u);
}

TEST(CohereScores, RepetitionPenaltyAndNgramBan) {
    std::vector<float> scores{2.0f, -2.0f, 4.0f, 1.0f};
    // Positive scores are divided and negative ones multiplied, so both drop: 2 becomes 1 and -2
    // becomes -4. Token 0 occurs twice but is penalised once, or it would end at 0.5, and token 9
    // lies outside the scores and is ignored.
    CoherePipeline::applyRepetitionPenalty(scores, Tokens{0, 1, 0, 9}, 2.0f);
    EXPECT_EQ(scores, (std::vector<float>{1.0f, -4.0f, 4.0f, 1.0f}));
    CoherePipeline::applyRepetitionPenalty(scores, Tokens{0, 1}, 1.0f);
    EXPECT_EQ(scores, (std::vector<float>{1.0f, -4.0f, 4.0f, 1.0f}));

    struct Case {
        Tokens history;
        int n;
        std::vector<bool> banned;
    };
    // The last n - 1 tokens are looked up earlier in the history, and whatever followed them there
    // is banned. With n = 1 that prefix is empty, so each token already seen is banned. With n =
    // 0, or a history too short to hold a match, nothing is.
    const Case cases[] = {
        {{1, 2, 3, 1, 2}, 3, {false, false, false, true, false}},  // (1, 2) was followed by 3
        {{1, 2, 3, 1, 2}, 2, {false, false, false, true, false}},  // 2 was followed by 3
        {{1, 3}, 1, {false, true, false, true, false}},
        {{1, 2}, 0, {false, false, false, false, false}},
        {{1}, 3, {false, false, false, false, false}},
        {{4, 4, 4}, 2, {false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        std::vector<float> s(5, 0.5f);
        CoherePipeline::applyNoRepeatNgram(s, c.history, c.n);
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i] == -1e9f, c.banned[i]) << c.n << " token " << i;
    }
}

TEST(CohereText, PiecesBytesAndControlTokens) {
    const std::unordered_map<std::int64_t, std::string> vocabulary{
        {4, "\u2581start"}, {20, "\u2581caf"}, {21, "<0xC3>"}, {22, "<0xa9>"}, {23, "<0xFF>"},
        {24, "<|en|>"},     {25, "\u2581ok"},  {26, ""},       {27, "<0xZZ>"}};
    struct Case {
        Tokens tokens;
        std::string text;
    };
    // Byte pieces are collected before decoding, so C3 and A9 join into one letter, while a lone
    // FF or an unfinished C3 becomes the replacement character. Token 4 and the <|en|> piece leave
    // no text, nor do the empty piece and the unknown id 99. <0xZZ> is not valid hex and stays
    // literal.
    const Case cases[] = {
        {{}, ""},
        {{4, 20, 21, 22, 24, 25}, "caf\u00e9 ok"},
        {{23, 25}, "\uFFFD ok"},
        {{21, 25}, "\uFFFD ok"},
        {{26, 27, 99}, "<0xZZ>"},
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.tokens, vocabulary), c.text);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    // 562 * 438 / 3500 is about 70.3 and rounds up to 71. The result is also kept to at least 1
    // and at most the frames the encoder returned, as the next two lines check.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(562, 438, 3500, 438), 71);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 100, 3500, 438), 100);
}

}  // namespace
}  // namespace ossavin
