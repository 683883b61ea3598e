#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <optional>

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "base/fs/environment.h"
#include "chatterbox_fixture.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_nano_synthesizer.h"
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

TEST_F(NanoSynthesis, TextsOverTheWindowAndFirstStopsFail) {
    build({ChatterboxNanoConstants::stopSpeechToken});
    EXPECT_EQ(errorKind([&] { synthesizer().synthesize(std::string(30, 'x') + " y z w v u t s r q p o n m", {}, 1); }),
              ChatterboxError::Kind::textTooLong);
    // A text far over the window is refused once the window is passed: the
    // count reported is one past what fits, not the whole text's.
    try {
        synthesizer().synthesize(std::string(64 * 1024, 'x'), {}, 1);
        FAIL() << "synthesized";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.kind(), ChatterboxError::Kind::textTooLong);
        EXPECT_EQ(error.tokens(), error.max() + 1);
    }
    EXPECT_EQ(errorKind([&] { synthesizer().synthesize("Hi there", {}, 1); }), ChatterboxError::Kind::processingFailed);
}

}  // namespace
}  // namespace ossavin
