/*
 * Checks the values and contracts around speech engines: the error texts and codes, the
 * preparation progress and its stage names, the lookup of an engine by model, and one pass through
 * the engine interface. That pass finds an engine through the registry, is refused while the model
 * is unprepared, prepares it, transcribes a file and then streams samples. The engine behind it is
 * a test double whose results are computed from its input, so texts and durations can be predicted
 * exactly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/engines/speech_engine_registry.h"
#include "core/engines/test_engine.h"

namespace vantoril::core {
namespace {

using testing_support::descriptorFor;
using testing_support::TestEngine;

TEST(SpeechEngineError, UserTextsAndCases) {
    const SpeechModelID model("local.parakeet-unified-en-batch");
    struct Row {
        SpeechEngineError error;
        SpeechEngineError::Kind kind;
        const char* label;
        std::string text;
    };
    // Two payloads are empty on purpose. Invalid audio keeps its prefix and ends in "Invalid
    // audio: ", while unavailable has no prefix, so its text is the payload alone and may be
    // empty.
    const Row rows[] = {
        {SpeechEngineError::unsupportedModel(model), SpeechEngineError::Kind::unsupportedModel, "unsupportedModel",
         "Unsupported model: local.parakeet-unified-en-batch"},
        {SpeechEngineError::modelNotPrepared(model), SpeechEngineError::Kind::modelNotPrepared, "modelNotPrepared",
         "Model is not prepared: local.parakeet-unified-en-batch"},
        {SpeechEngineError::unsupportedStreaming(model), SpeechEngineError::Kind::unsupportedStreaming,
         "unsupportedStreaming", "Model does not support streaming: local.parakeet-unified-en-batch"},
        {SpeechEngineError::invalidAudio("too short"), SpeechEngineError::Kind::invalidAudio, "invalidAudio",
         "Invalid audio: too short"},
        {SpeechEngineError::invalidAudio(""), SpeechEngineError::Kind::invalidAudio, "invalidAudio", "Invalid audio: "},
        {SpeechEngineError::unavailable("Sign in first."), SpeechEngineError::Kind::unavailable, "unavailable",
         "Sign in first."},
        {SpeechEngineError::unavailable(""), SpeechEngineError::Kind::unavailable, "unavailable", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(std::string(row.error.what()), row.text);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.caseLabel(), row.label);
        EXPECT_EQ(row.error.domain(), "VantorilCore.SpeechEngineError");
        // The code is the numeric value of the enumerator, so reordering the enumerators would
        // change the codes that are reported.
        EXPECT_EQ(row.error.code(), static_cast<int>(row.kind));
    }
    // The payload is the bare model ID, without the sentence that what() builds around it.
    EXPECT_EQ(SpeechEngineError::unsupportedModel(model).payload(), model.rawValue);
}

TEST(ModelPreparationProgress, ClampsTheFraction) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double given, stored;
    };
    // Values outside 0 to 1 go to the nearer end: -0.5 becomes 0 and 1.7 or infinity becomes 1.
    // NaN has no nearer end, since its comparisons are false, and is stored as 0.
    for (Row row : {Row{-0.5, 0.0}, Row{0.0, 0.0}, Row{0.25, 0.25}, Row{1.0, 1.0}, Row{1.7, 1.0}, Row{nan, 0.0},
                    Row{std::numeric_limits<double>::infinity(), 1.0}}) {
        ModelPreparationProgress progress("local.m", row.given, "Loading", ModelPreparationStage::load);
        EXPECT_EQ(progress.fractionCompleted, row.stored) << row.given;
    }
    EXPECT_EQ(fromString<ModelPreparationStage>("warmup"), ModelPreparationStage::warmup);
    // Names must match exactly, including case and punctuation. A plain lookup answers an unknown
    // name with nullopt, whereas JSON decoding, tested below, throws.
    EXPECT_EQ(fromString<ModelPreparationStage>("warm-up"), std::nullopt);
    EXPECT_EQ(fromString<ModelPreparationStage>("Warmup"), std::nullopt);
    const auto stages = allCases<ModelPreparationStage>();
    EXPECT_EQ(stages.size(), 4u);
    // The order of the cases matters as well as their names: install comes first and ready last.
    EXPECT_EQ(toString(stages[0]), "install");
    EXPECT_EQ(toString(stages[3]), "ready");
    EXPECT_EQ(base::json::encode(ModelPreparationStage::warmup), "\"warmup\"");
    EXPECT_EQ(base::json::decode<ModelPreparationStage>("\"load\""), ModelPreparationStage::load);
    EXPECT_THROW((void)base::json::decode<ModelPreparationStage>("\"Warmup\""), base::json::DecodingError);
}

TEST(SpeechEngineRegistry, FirstEngineThatListsAnIdKeepsIt) {
    auto first = std::make_shared<TestEngine>("first", std::vector{descriptorFor("A"), descriptorFor("B")});
    // Lists B, which the first engine has already taken, and C twice; neither duplicate is an
    // error.
    auto second =
        std::make_shared<TestEngine>("second", std::vector{descriptorFor("B"), descriptorFor("C"), descriptorFor("C")});
    SpeechEngineRegistry registry({first, second});
    EXPECT_EQ(registry.engine("A"), first);
    EXPECT_EQ(registry.engine("B"), first);
    EXPECT_EQ(registry.engine("C"), second);
    EXPECT_EQ(registry.engine("D"), nullptr);
    // A registry without engines answers null as it does for an unknown ID, so callers have to
    // check the pointer before they use it.
    EXPECT_EQ(SpeechEngineRegistry().engine("A"), nullptr);
}

TEST(SpeechEngine, AnEngineOverTheContractPreparesTranscribesAndStreams) {
    // The batch model is described without streaming and the other one with it, so one engine can
    // show both the refusal and a working session.
    auto engine = std::make_shared<TestEngine>(
        "test", std::vector{descriptorFor(VantorilModels::parakeetUnifiedEnglishBatch.rawValue, false),
                            descriptorFor(VantorilModels::parakeetUnifiedEnglish1120.rawValue)});
    SpeechEngineRegistry registry({engine});
    std::shared_ptr<SpeechEngine> found = registry.engine(VantorilModels::parakeetUnifiedEnglishBatch);
    ASSERT_EQ(found, engine);
    EXPECT_EQ(found->engineID(), "test");
    EXPECT_EQ(found->installedSizeBytes(VantorilModels::parakeetUnifiedEnglishBatch), std::nullopt)
        << "the shared default answers nothing";

    const TranscriptionRequest request("/recordings/clip.wav", VantorilModels::parakeetUnifiedEnglishBatch, {},
                                       TranscriptionMode::dictation);
    // Caught by hand instead of with EXPECT_THROW, because the kind has to be checked too: an
    // unsupported model would raise the same exception type.
    try {
        (void)found->transcribe(request);
        FAIL() << "an unprepared model must not transcribe";
    } catch (const SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), SpeechEngineError::Kind::modelNotPrepared);
    }

    std::vector<ModelPreparationProgress> reports;
    found->prepare(VantorilModels::parakeetUnifiedEnglishBatch,
                   [&](const ModelPreparationProgress& p) { reports.push_back(p); });
    // One report when loading starts and one when the model is ready. The handler has run for both
    // by the time prepare returns, so the list can be read directly.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().stage, ModelPreparationStage::ready);
    EXPECT_TRUE(found->isPrepared(VantorilModels::parakeetUnifiedEnglishBatch));
    const TranscriptionResult result = found->transcribe(request);
    // The test engine answers with the file name of the requested path, so the clip need not
    // exist.
    EXPECT_EQ(result.text, "clip.wav");
    // The request was given no languages, and the engine passes its language list on to the
    // result, which reports automatic.
    EXPECT_EQ(result.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::automatic});

    const StreamingSessionConfiguration batchOnly(VantorilModels::parakeetUnifiedEnglishBatch, {},
                                                  TranscriptionMode::dictation);
    // The refusal comes from the model's capabilities, not from preparation: this model was
    // prepared above and still can't stream.
    EXPECT_THROW((void)found->makeStreamingSession(batchOnly, nullptr), SpeechEngineError);

    std::vector<std::string> partials;
    auto session = found->makeStreamingSession(
        StreamingSessionConfiguration(VantorilModels::parakeetUnifiedEnglish1120, {}, TranscriptionMode::dictation),
        [&](const std::string& text) { partials.push_back(text); });
    // Partial texts carry the running total: 1600 samples, then 1600 + 800 = 2400.
    session->append(std::vector<float>(1600, 0.f));
    session->append(std::vector<float>(800, 0.f));
    const TranscriptionResult final = session->finish();
    EXPECT_EQ(partials, (std::vector<std::string>{"1600 samples", "2400 samples"})) << "whole partial text each time";
    // 2400 samples at 16000 per second make 0.15 seconds.
    EXPECT_DOUBLE_EQ(final.metrics.audioDuration, 0.15);
}

}  // namespace
}  // namespace vantoril::core
