// The drift fallback against the real on-device engine: its multilingual
// recognisers are not installed in a fresh model root, so the pass asks the
// engine, reports that the fallback is missing and keeps the primary result.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/time/manual_clock.h"
#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/drift_fallback_pass.h"
#include "local_engine/engine/ossavin_speech_engine.h"

namespace vantoril::core {
namespace {

namespace fs = std::filesystem;

TEST(LocalEngineDriftFallback, MissingMultilingualModelKeepsThePrimary) {
    // The process id keeps test processes running at the same time out of each other's
    // directories. The folder is cleared before use because an earlier process with the same id
    // may have left one behind.
    const fs::path root = fs::temp_directory_path() / ("drift-fallback-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ossavin::DownloadContext context;
    context.offline = true;
    context.modelsRoot = root / "Models";
    context.temporaryDirectory = root / "tmp";
    local::OssavinSpeechEngine engine(context);

    // Nine seconds, confidence 0.6 and an English majority pass the gates, so the result is kept
    // because of the engine's answer and not because the pass declined to start.
    TranscriptionMetrics metrics;
    metrics.audioDuration = 9;
    metrics.modelConfidence = 0.6;
    const TranscriptionResult primary("the dog and the cat were in the house", std::nullopt,
                                      VantorilModels::parakeetTDTSpanishBatch, {SpeechLanguage::english}, {}, {},
                                      metrics);
    // The audio file need not exist, since a missing model ends the pass before anything is
    // decoded.
    const TranscriptionRequest request("/nonexistent/dictation.wav", primary.modelID, {SpeechLanguage::spanish},
                                       TranscriptionMode::dictation);
    std::vector<DriftFallbackPass::Report> reports;
    int notResident = 0;
    auto hooks = DriftFallbackPass::engineHooks(
        engine, request, [&](const SpeechModelID&) { ++notResident; },
        [&](const DriftFallbackPass::Report& report) { reports.push_back(report); });
    base::ManualClock clock;

    EXPECT_EQ(DriftFallbackPass::apply(primary, request.languages, hooks, clock), primary);
    ASSERT_EQ(reports.size(), 1u);
    // The duration is exactly 0 because nobody advances the manual clock, however long the engine
    // takes to answer.
    EXPECT_EQ(reports[0], (DriftFallbackPass::Report{primary.modelID, VantorilModels::nemotronLatin2240,
                                                     DiagnosticFallbackAction::skippedNotInstalled, 0}));
    // The callback is meant for a model that is installed but not loaded, so a missing one must
    // not trigger it.
    EXPECT_EQ(notResident, 0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace vantoril::core
