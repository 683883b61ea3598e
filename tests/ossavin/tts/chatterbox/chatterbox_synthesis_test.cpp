#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <optional>

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "base/fs/environment.h"
#include "chatterbox_fixture.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_ml_support.h"
#include "ossavin/tts/chatterbox/chatterbox_nano_synthesizer.h"
#include "ossavin/tts/chatterbox/chatterbox_render.h"
#include "ossavin/tts/chatterbox/chatterbox_sampling.h"
#include "ossavin/tts/chatterbox/chatterbox_synthesizer.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using chatterbox_test::kPromptTokens;
namespace fs = std::filesystem;

DownloadContext offlineContext(const fs::path& root) {
    DownloadContext context = DownloadContext::fromEnvironment(base::fs::Environment::process());
    context.offline = true;
    context.speechCacheRoot = root;
    context.modelsRoot = root / "hub";
    context.temporaryDirectory = root;
    return context;
}

std::vector<int> speechScript(int count, int stop) {
    std::vector<int> script;
    for (int i = 0; i < count; ++i) script.push_back(100 + 37 * i);
    script.push_back(stop);
    return script;
}

template <class E>
ChatterboxError::Kind errorKind(E&& run) {
    try {
        run();
    } catch (const ChatterboxError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "expected a ChatterboxError";
    return ChatterboxError::Kind::downloadFailed;
}

// Shared checks of a finished synthesis: 40 ms per speech token, 20 ms of
// silence, then the fade-in from 0.
void expectRendered(const ChatterboxSynthesizer::Result& result, int speechTokens) {
    EXPECT_EQ(result.speechTokenCount, speechTokens);
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(960 * speechTokens));
    for (int i = 0; i < 481; ++i) ASSERT_EQ(result.samples[static_cast<std::size_t>(i)], 0.0f) << i;
    EXPECT_NE(result.samples[959], 0.0f);
}

// Row r of a table, added into `out`.
void addRow(std::vector<float>& out, std::size_t at, const ChatterboxTables::Table& table, std::int64_t r) {
    for (std::int64_t j = 0; j < table.cols; ++j) out[at + static_cast<std::size_t>(j)] += table.row(r)[j];
}

// The tokens the echo programs draw, given the prefill window the engine
// must build: the prefill's fingerprint first, then one per decode step
// until `stopAt`. `stepInput(t, token)` is the step embedding the engine must
// pass after drawing `token` at step t.
std::vector<int> echoedTokens(const std::vector<float>& window, int length, int stopAt,
                              const std::function<std::vector<float>(int, int)>& stepInput) {
    std::vector<int> tokens{chatterbox_test::fingerprint(window, length)};
    for (int t = 0; length + t < stopAt; ++t)
        tokens.push_back(chatterbox_test::fingerprint(stepInput(t, tokens.back()), length + t));
    return tokens;
}

// What the echo vocoder received on mel bin 0: the speech tokens the flow
// echo put on the frames after the voice's prompt, then zeros.
std::vector<float> vocoderBinZero(const std::vector<float>& samples, int frames) {
    return {samples.begin() + chatterbox_test::kEchoStart, samples.begin() + chatterbox_test::kEchoStart + frames};
}

std::vector<float> binZeroOf(const std::vector<int>& speechTokens, int melBucket) {
    std::vector<float> expected(static_cast<std::size_t>(melBucket), 0.0f);
    std::copy(speechTokens.begin(), speechTokens.end(), expected.begin());
    return expected;
}

class MultilingualSynthesis : public ::testing::Test {
protected:
    void build(const std::vector<int>& script, const std::string& text = "hi there",
               std::optional<float> unguided = std::nullopt) {
        start_ = chatterbox_test::writeMultilingualRepo(dir_.path() / "models" / "chatterbox-multilingual", geometry_,
                                                        text, script, unguided);
        models_ = std::make_shared<ChatterboxModels>(
            ChatterboxModels::load(offlineContext(dir_.path()), dir_.path() / "models", geometry_));
    }
    ChatterboxSynthesizer synthesizer() const { return ChatterboxSynthesizer(models_, geometry_); }

    test_support::TempDir dir_;
    ChatterboxGeometry geometry_ = chatterbox_test::tinyGeometry();
    std::shared_ptr<ChatterboxModels> models_;
    int start_ = 0;
};

TEST_F(MultilingualSynthesis, FollowsTheScriptToTheStopTokenAndRendersEveryKeptToken) {
    build(speechScript(12, ChatterboxConstants::stopSpeechToken));
    const auto result = synthesizer().synthesize("hi there", "EN", {}, 42);
    expectRendered(result, 12);
    EXPECT_EQ(result.sampledTokenCount, 13);
    // The same seed gives the same samples; another seed other noise.
    EXPECT_EQ(synthesizer().synthesize("hi there", "en", {}, 42).samples, result.samples);
    EXPECT_NE(synthesizer().synthesize("hi there", "en", {}, 43).samples, result.samples);
}

TEST_F(MultilingualSynthesis, RefusesUnsupportedLanguagesLongTextsAndEmptyOrOversizedGenerations) {
    std::vector<int> tooMany = speechScript(19, ChatterboxConstants::stopSpeechToken);
    build(tooMany);
    const auto s = synthesizer();
    EXPECT_EQ(errorKind([&] { s.synthesize("hi there", "zh", {}, 1); }), ChatterboxError::Kind::unsupportedLanguage);
    EXPECT_EQ(errorKind([&] { s.synthesize(std::string(40, 'a') + " b c d e f g h", "en", {}, 1); }),
              ChatterboxError::Kind::textTooLong);
    // 2 prompt tokens + 19 speech tokens overflow the flow bucket of 20.
    try {
        s.synthesize("hi there", "en", {}, 1);
        FAIL();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::generationTooLong);
        EXPECT_EQ(error.tokens(), 19);
        EXPECT_EQ(error.max(), geometry_.flowTokenBucket - kPromptTokens);
    }
}

TEST_F(MultilingualSynthesis, ACancelledTaskStopsTheCall) {
    build(speechScript(3, ChatterboxConstants::stopSpeechToken));
    std::stop_source source;
    source.request_stop();
    base::StopTokenScope scope(source.get_token());
    EXPECT_THROW(synthesizer().synthesize("hi there", "en", {}, 1), base::CancellationError);
}

TEST_F(MultilingualSynthesis, AStopTokenFirstGeneratesNothing) {
    // Short text: the analyzer never suppresses the stop token (fewer than 6 text positions).
    build({ChatterboxConstants::stopSpeechToken}, "a");
    EXPECT_EQ(errorKind([&] { synthesizer().synthesize("a", "en", {}, 1); }), ChatterboxError::Kind::processingFailed);
}

TEST_F(MultilingualSynthesis, AGuidanceWeightOfZeroSamplesFromTheConditionedRowAlone) {
    // Every score of the unconditioned row is NaN: a weight of 0 must not
    // read it at all, any other weight mixes it in and the call fails.
    build(speechScript(12, ChatterboxConstants::stopSpeechToken), "hi there", std::numeric_limits<float>::quiet_NaN());
    ChatterboxSynthesizer::Settings unguided;
    unguided.cfgWeight = 0;
    const auto result = synthesizer().synthesize("hi there", "en", unguided, 42);
    expectRendered(result, 12);
    EXPECT_EQ(result.sampledTokenCount, 13);
    EXPECT_EQ(errorKind([&] { synthesizer().synthesize("hi there", "en", {}, 42); }),
              ChatterboxError::Kind::processingFailed);
}

TEST_F(MultilingualSynthesis, ModelOutputsSmallerThanTheGeometryFailTheCall) {
    build(speechScript(3, ChatterboxConstants::stopSpeechToken));
    // The same programs read with a larger layer geometry: the prefill's key
    // and value outputs no longer hold every layer.
    ChatterboxGeometry larger = geometry_;
    larger.layerCount = 3;
    try {
        ChatterboxSynthesizer(models_, larger).synthesize("hi there", "en", {}, 1);
        FAIL();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::processingFailed);
        EXPECT_THAT(error.what(), ::testing::HasSubstr("the decode state needs"));
    }
    // A context longer than the model's attention maps.
    ChatterboxGeometry wider = geometry_;
    wider.maxContext = 64;
    EXPECT_EQ(errorKind([&] { ChatterboxSynthesizer(models_, wider).synthesize("hi there", "en", {}, 1); }),
              ChatterboxError::Kind::processingFailed);
}

// The echo programs show what the engine passed: the prefill window (voice
// rows, text rows with their positions, token embeddings in the conditioned
// row only, two speech-start rows), each step's input (the drawn token's
// embedding at speech position t + 1, in both rows), guidance applied as
// conditioned + w x (conditioned - unconditioned), and the speech tokens
// from after the voice's prompt frames on to the vocoder.
TEST_F(MultilingualSynthesis, TheProgramsReceiveTheWindowTheStepsAndTheSpeechTokens) {
    build({ChatterboxConstants::stopSpeechToken});
    const int speechTokens = 6;
    const int stopAt = start_ + speechTokens - 1;
    chatterbox_test::writeMultilingualEchoPrograms(dir_.path() / "models" / "chatterbox-multilingual", geometry_,
                                                   stopAt);
    models_ = std::make_shared<ChatterboxModels>(
        ChatterboxModels::load(offlineContext(dir_.path()), dir_.path() / "models", geometry_));
    const ChatterboxTables::Multilingual& tables = *models_->tables;
    const ChatterboxTables::Voice& voice = *models_->voice;
    const std::size_t H = static_cast<std::size_t>(geometry_.hiddenSize);
    const std::size_t W = static_cast<std::size_t>(geometry_.prefillLength);

    std::vector<int> ids = models_->tokenizer->encode(ChatterboxTokenizer::puncNorm("hi there"), "en");
    ids.insert(ids.begin(), ChatterboxConstants::startTextToken);
    ids.push_back(ChatterboxConstants::stopTextToken);
    std::vector<float> window(2 * W * H, 0.0f);
    for (std::size_t b = 0; b < 2; ++b) {
        std::size_t at = b * W * H;
        std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), window.begin() + at);
        at += voice.condEmb.values.size();
        for (std::size_t k = 0; k < ids.size(); ++k, at += H) {
            if (b == 0) addRow(window, at, tables.textEmb, ids[k]);
            addRow(window, at, tables.textPos, static_cast<std::int64_t>(k));
        }
        for (int s = 0; s < 2; ++s, at += H) {
            addRow(window, at, tables.speechEmb, ChatterboxConstants::startSpeechToken);
            addRow(window, at, tables.speechPos, 0);
        }
    }
    const auto expected = echoedTokens(window, start_, stopAt, [&](int t, int token) {
        std::vector<float> step(2 * H, 0.0f);
        for (std::size_t b = 0; b < 2; ++b) {
            addRow(step, b * H, tables.speechEmb, token);
            addRow(step, b * H, tables.speechPos, t + 1);
        }
        return step;
    });
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(speechTokens));

    for (const float weight : {0.5f, 0.0f}) {
        SCOPED_TRACE(weight);
        ChatterboxSynthesizer::Settings settings;
        settings.cfgWeight = weight;
        const auto result = synthesizer().synthesize("hi there", "en", settings, 42);
        EXPECT_EQ(result.sampledTokenCount, speechTokens + 1);
        EXPECT_EQ(vocoderBinZero(result.samples, geometry_.melFrameBucket),
                  binZeroOf(expected, geometry_.melFrameBucket));
    }
}

// The flow's inputs in full: the voice's prompt tokens then the speech tokens
// (zeros after them), both lengths, the voice's speaker embedding and its
// prompt features.
TEST_F(MultilingualSynthesis, TheFlowReceivesTheTokensTheirLengthsAndTheVoice) {
    build({ChatterboxConstants::stopSpeechToken});
    chatterbox_test::writeMultilingualRenderPrograms(dir_.path() / "models" / "chatterbox-multilingual", geometry_,
                                                     true);
    models_ = std::make_shared<ChatterboxModels>(
        ChatterboxModels::load(offlineContext(dir_.path()), dir_.path() / "models", geometry_));
    const ChatterboxTables::Voice& voice = *models_->voice;
    SplitMix64 rng(1);
    const mlrt::MultiArray mel = ChatterboxRender::runFlow(*models_->flow, voice, {5, 6, 7},
                                                           {geometry_.flowTokenBucket, geometry_.melFrameBucket}, rng);
    std::vector<float> echoed(static_cast<std::size_t>(mel.count()));
    ChatterboxMLSupport::readFloats(mel, 0, echoed);

    std::vector<float> expected(kPromptTokens, 0.0f);
    expected.insert(expected.end(), voice.promptTokens.begin(), voice.promptTokens.end());
    expected.insert(expected.end(), {5, 6, 7});
    expected.resize(kPromptTokens + static_cast<std::size_t>(geometry_.flowTokenBucket), 0.0f);
    expected.insert(expected.end(), {kPromptTokens + 3, kPromptTokens});
    expected.insert(expected.end(), voice.embedding.begin(), voice.embedding.end());
    expected.insert(expected.end(), voice.promptFeat.values.begin(), voice.promptFeat.values.end());
    ASSERT_LT(expected.size(), echoed.size());
    EXPECT_EQ(std::vector<float>(echoed.begin(), echoed.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
}

// The flow's noise "z": for each of the 80 bins in turn, one Gaussian draw
// per frame of the first 2 (P + S) frames, zeros after. The scripted flow
// hands back z + 1.
TEST_F(MultilingualSynthesis, TheFlowNoiseFillsTwoFramesPerTokenOfEveryBinInDrawOrder) {
    build({ChatterboxConstants::stopSpeechToken});
    const int M = geometry_.melFrameBucket;
    const ChatterboxTables::Voice& voice = *models_->voice;
    const std::vector<int> speech{5, 6, 7};
    const int frames = 2 * (static_cast<int>(voice.promptTokens.size()) + static_cast<int>(speech.size()));
    SplitMix64 rng(11);
    const mlrt::MultiArray mel =
        ChatterboxRender::runFlow(*models_->flow, voice, speech, {geometry_.flowTokenBucket, M}, rng);
    std::vector<float> zPlusOne(static_cast<std::size_t>(mel.count()));
    ChatterboxMLSupport::readFloats(mel, 0, zPlusOne);

    SplitMix64 reference(11);
    std::vector<float> expected(static_cast<std::size_t>(80 * M), 1.0f);
    for (int bin = 0; bin < 80; ++bin)
        for (int frame = 0; frame < frames; ++frame)
            expected[static_cast<std::size_t>(bin * M + frame)] += ChatterboxSampling::gaussian(reference);
    EXPECT_EQ(zPlusOne, expected);
    // The flow took exactly its draws: the generator goes on where the reference does.
    EXPECT_EQ(rng.next(), reference.next());
}

TEST_F(MultilingualSynthesis, TheStepLimitEndsTheLoopWithoutDrawingFromTheLastScores) {
    // The limit is min(context - 1 - contextLen, 1000) draws. The script keeps
    // the loop going on two tokens that are not speech tokens (alternating,
    // so that no repetition ends it) and puts a speech token right after the
    // limit, which must not be drawn.
    build({100});
    const int limit = geometry_.maxContext - 1 - start_;
    std::vector<int> script(static_cast<std::size_t>(limit) + 3);
    for (std::size_t i = 0; i < script.size(); ++i)
        script[i] = i % 2 ? ChatterboxConstants::startSpeechToken : ChatterboxConstants::startSpeechToken + 2;
    script[0] = 100;
    script[1] = 137;
    script[static_cast<std::size_t>(limit)] = 174;
    fs::remove_all(dir_.path() / "models");
    build(script);
    const auto result = synthesizer().synthesize("hi there", "en", {}, 7);
    EXPECT_EQ(result.sampledTokenCount, limit);
    expectRendered(result, 2);
}

TEST(ChatterboxGeometry, AContextWithoutRoomForADecodeStepIsRefused) {
    // A prefill window one position short of the context leaves a step limit
    // of 0; one more position leaves one step.
    auto multilingual = chatterbox_test::tinyGeometry();
    auto nano = chatterbox_test::tinyNanoGeometry();
    multilingual.maxContext = multilingual.prefillLength + 1;
    nano.maxContext = nano.prefillLength + 1;
    EXPECT_EQ(errorKind([&] { ChatterboxSynthesizer(nullptr, multilingual); }),
              ChatterboxError::Kind::processingFailed);
    EXPECT_EQ(errorKind([&] { ChatterboxNanoSynthesizer(nullptr, nano); }), ChatterboxError::Kind::processingFailed);
    multilingual.maxContext = multilingual.prefillLength + 2;
    nano.maxContext = nano.prefillLength + 2;
    EXPECT_NO_THROW(ChatterboxSynthesizer(nullptr, multilingual));
    EXPECT_NO_THROW(ChatterboxNanoSynthesizer(nullptr, nano));
}

class NanoSynthesis : public ::testing::Test {
protected:
    void build(const std::vector<int>& script, const std::string& text = "Hi there") {
        start_ = chatterbox_test::writeNanoRepo(dir_.path() / "models" / "chatterbox-nano", geometry_, text, script);
        models_ = std::make_shared<ChatterboxNanoModels>(ChatterboxNanoModels::load(
            offlineContext(dir_.path()), dir_.path() / "models", ChatterboxNanoOutputCapacity::standard, geometry_));
    }
    ChatterboxNanoSynthesizer synthesizer() const { return ChatterboxNanoSynthesizer(models_, geometry_); }

    test_support::TempDir dir_;
    ChatterboxNanoGeometry geometry_ = chatterbox_test::tinyNanoGeometry();
    std::shared_ptr<ChatterboxNanoModels> models_;
    int start_ = 0;
};

TEST_F(NanoSynthesis, FollowsTheScriptAndAppendsThreeSilenceTokens) {
    build(speechScript(5, ChatterboxNanoConstants::stopSpeechToken));
    const auto result = synthesizer().synthesize("Hi there", {}, 7);
    expectRendered(result, 5 + 3);
    EXPECT_EQ(result.sampledTokenCount, 6);
    EXPECT_EQ(synthesizer().synthesize("Hi there", {}, 7).samples, result.samples);
}

TEST_F(NanoSynthesis, ACancelledTaskStopsTheCall) {
    build(speechScript(5, ChatterboxNanoConstants::stopSpeechToken));
    std::stop_source source;
    source.request_stop();
    base::StopTokenScope scope(source.get_token());
    EXPECT_THROW(synthesizer().synthesize("Hi there", {}, 7), base::CancellationError);
}

TEST_F(NanoSynthesis, TheBudgetStopsTheLoopBeforeTheTokenIsFedBack) {
    // Budget: 20 - 2 prompt - 3 silence = 15.
    build(speechScript(16, ChatterboxNanoConstants::stopSpeechToken));
    try {
        synthesizer().synthesize("Hi there", {}, 7);
        FAIL();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::generationTooLong);
        EXPECT_EQ(error.tokens(), 16);
        EXPECT_EQ(error.max(), 15);
    }
}

TEST_F(NanoSynthesis, TheStepLimitEndsTheLoopWithoutDrawingFromTheLastScores) {
    // The limit is min(context - 1 - L, 1000). The script keeps the loop going
    // on 6561 (fed back, never a speech token) and puts a speech token right
    // after the limit, which must not be drawn.
    struct Case {
        const char* name;
        int maxContext;
        int expectedLimit;  // -1: context - 1 - L
    };
    build({100});  // for L, the script's start
    const int L = start_;
    for (const Case c : {Case{"context", 40, -1}, Case{"at most 1000 tokens", 1100, 1000}}) {
        SCOPED_TRACE(c.name);
        geometry_.maxContext = c.maxContext;
        const int limit = c.expectedLimit > 0 ? c.expectedLimit : c.maxContext - 1 - L;
        std::vector<int> script(static_cast<std::size_t>(limit) + 3, ChatterboxNanoConstants::startSpeechToken);
        script[0] = 100;
        script[1] = 137;
        script[static_cast<std::size_t>(limit)] = 174;
        fs::remove_all(dir_.path() / "models");
        build(script);
        const auto result = synthesizer().synthesize("Hi there", {}, 7);
        EXPECT_EQ(result.sampledTokenCount, limit);
        expectRendered(result, 2 + 3);
    }
}

// The Nano prefill window: voice rows, the text's token embeddings, the
// speech-start row right after them, zeros; each step's input is the drawn
// token's embedding; three silence tokens follow the speech tokens.
TEST_F(NanoSynthesis, TheProgramsReceiveTheWindowTheStepsAndTheSpeechTokens) {
    build({ChatterboxNanoConstants::stopSpeechToken});
    const int speechTokens = 5;
    const int stopAt = start_ + speechTokens - 1;
    chatterbox_test::writeNanoEchoPrograms(dir_.path() / "models" / "chatterbox-nano", geometry_, stopAt);
    models_ = std::make_shared<ChatterboxNanoModels>(ChatterboxNanoModels::load(
        offlineContext(dir_.path()), dir_.path() / "models", ChatterboxNanoOutputCapacity::standard, geometry_));
    const ChatterboxTables::Nano& tables = *models_->tables;
    const ChatterboxTables::Voice& voice = *models_->voice;
    const std::size_t H = static_cast<std::size_t>(geometry_.hiddenSize);

    std::vector<float> window(static_cast<std::size_t>(geometry_.prefillLength) * H, 0.0f);
    std::size_t at = voice.condEmb.values.size();
    std::copy(voice.condEmb.values.begin(), voice.condEmb.values.end(), window.begin());
    for (int id : models_->tokenizer->encode(ChatterboxNanoTokenizer::puncNorm("Hi there"))) {
        addRow(window, at, tables.textEmb, id);
        at += H;
    }
    addRow(window, at, tables.speechEmb, ChatterboxNanoConstants::startSpeechToken);
    auto expected = echoedTokens(window, start_, stopAt, [&](int, int token) {
        std::vector<float> step(H, 0.0f);
        addRow(step, 0, tables.speechEmb, token);
        return step;
    });
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(speechTokens));
    expected.insert(expected.end(), ChatterboxNanoConstants::silenceTokenCount, ChatterboxNanoConstants::silenceToken);

    const auto result = synthesizer().synthesize("Hi there", {}, 7);
    EXPECT_EQ(result.sampledTokenCount, speechTokens + 1);
    EXPECT_EQ(vocoderBinZero(result.samples, geometry_.melFrameBucket), binZeroOf(expected, geometry_.melFrameBucket));
}

TEST_F(NanoSynthesis, TextsOverTheWindowAndFirstStopsFail) {
    build({ChatterboxNanoConstants::stopSpeechToken});
    EXPECT_EQ(errorKind([&] { synthesizer().synthesize(std::string(30, 'x') + " y z w v u t s r q p o n m", {}, 1); }),
              ChatterboxError::Kind::textTooLong);
    // A text far over the window is refused once the window is passed: its
    // whole count is never known, so the message names none.
    try {
        synthesizer().synthesize(std::string(64 * 1024, 'x'), {}, 1);
        FAIL() << "synthesized";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::textTooLong);
        EXPECT_EQ(error.tokens(), error.max() + 1);
        const std::string budget = std::to_string(error.max());
        EXPECT_THAT(error.what(), ::testing::StartsWith("Text tokenizes to more than " + budget +
                                                        " BPE tokens but the usable budget is " + budget + " "));
    }
    EXPECT_EQ(errorKind([&] { synthesizer().synthesize("Hi there", {}, 1); }), ChatterboxError::Kind::processingFailed);
}

}  // namespace
}  // namespace ossavin
