// The pass driven through an engine of the contract: a small engine written
// here answers the installation and loading checks and transcribes by
// returning a scripted result or failing, so every outcome can be forced.

#include <gtest/gtest.h>

#include <unordered_map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/time/manual_clock.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/second_opinion/drift_fallback_pass.h"

namespace vantoril::core {
namespace {

using Lang = SpeechLanguage;

// The installed and prepared sets are independent: prepare does not install, and remove leaves a
// model prepared. A test must fill both to get a model past the two checks. transcribe looks at
// neither set, only at the scripted answers.
class ScriptedEngine : public SpeechEngine {
public:
    std::unordered_set<SpeechModelID> installed;
    std::unordered_set<SpeechModelID> prepared;
    std::unordered_map<SpeechModelID, TranscriptionResult> answers;  // a model without an answer fails
    std::vector<TranscriptionRequest> requests;

    const std::string& engineID() const noexcept override { return id_; }
    const std::vector<SpeechModelDescriptor>& modelDescriptors() const noexcept override { return descriptors_; }
    bool isInstalled(const SpeechModelID& model) override { return installed.contains(model); }
    bool isPrepared(const SpeechModelID& model) override { return prepared.contains(model); }
    void prepare(const SpeechModelID& model, const PreparationProgressHandler&) override { prepared.insert(model); }
    void remove(const SpeechModelID& model) override { installed.erase(model); }
    TranscriptionResult transcribe(const TranscriptionRequest& request) override {
        // Recorded before the answer is looked up, so a request that ends in a throw is counted as
        // well.
        requests.push_back(request);
        auto found = answers.find(request.modelID);
        if (found == answers.end()) throw SpeechEngineError::modelNotPrepared(request.modelID);
        return found->second;
    }
    std::shared_ptr<StreamingTranscriptionSession> makeStreamingSession(const StreamingSessionConfiguration& c,
                                                                        const PartialTextHandler&) override {
        throw SpeechEngineError::unsupportedStreaming(c.modelID);
    }

private:
    std::string id_ = "scripted";
    std::vector<SpeechModelDescriptor> descriptors_;
};

// Twelve seconds is within the durations the pass accepts, so whether a primary built here
// qualifies depends on the text and confidence given.
TranscriptionResult resultOf(std::string text, SpeechModelID model, std::optional<double> confidence,
                             std::vector<Lang> detected) {
    TranscriptionMetrics metrics;
    metrics.audioDuration = 12;
    metrics.modelConfidence = confidence;
    return TranscriptionResult(std::move(text), std::nullopt, std::move(model), std::move(detected), {}, {}, metrics);
}

// GoogleTest builds a new fixture for each TEST_F, so engine answers and logs do not leak between
// tests. Within one test they add up over several calls of run.
class EngineHooksTest : public ::testing::Test {
protected:
    ScriptedEngine engine;
    base::ManualClock clock;
    // Declared before request and primary because their initializers read it, and members are
    // initialized in declaration order.
    const SpeechModelID primaryModel = VantorilModels::parakeetTDTSpanishBatch;
    const SpeechModelID full = VantorilModels::nemotronFull1120;
    TranscriptionRequest request{"/tmp/dictation.wav",         primaryModel,         {Lang::automatic},
                                 TranscriptionMode::dictation, base::UUID::random(), std::nullopt,
                                 std::string("Vantoril")};
    // Nine words with an English majority and confidence 0.4, so the pass goes on to ask the
    // engine. The Spanish answer in the swap test has nine words too.
    TranscriptionResult primary = resultOf("the dog and the cat were in the house", primaryModel, 0.4, {Lang::english});
    std::vector<SpeechModelID> notResident;
    std::vector<DriftFallbackPass::Report> reports;

    // Takes the path of a real caller: engineHooks turns the engine and the request into hooks,
    // and apply gets the languages from that same request. The two callbacks only write to the
    // fixture's vectors.
    TranscriptionResult run() {
        auto hooks = DriftFallbackPass::engineHooks(
            engine, request, [this](const SpeechModelID& m) { notResident.push_back(m); },
            [this](const DriftFallbackPass::Report& r) { reports.push_back(r); });
        return DriftFallbackPass::apply(primary, request.languages, hooks, clock);
    }
};

TEST_F(EngineHooksTest, RerunDecodesTheSameAudioWithTheFallbackModelAndSwaps) {
    engine.installed = {full};
    engine.prepared = {full};
    // The request asks for automatic, so the Spanish text alone would not be enough: the detected
    // language has to confirm it. The missing confidence does not prevent the swap.
    const auto spanish = resultOf("el perro y el gato estaban en la casa", full, std::nullopt, {Lang::spanish});
    engine.answers[full] = spanish;

    EXPECT_EQ(run(), spanish);
    // Exactly one request shows that only the fallback decodes; the primary is not transcribed
    // again.
    ASSERT_EQ(engine.requests.size(), 1u);
    const auto& rerun = engine.requests[0];
    EXPECT_EQ(rerun.modelID, full);
    EXPECT_EQ(rerun.audioURL, request.audioURL);
    EXPECT_EQ(rerun.languages, request.languages);
    EXPECT_EQ(rerun.prompt, request.prompt);
    // The primary's resumable progress is not the fallback model's.
    EXPECT_FALSE(rerun.resumeID.has_value());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].action, DiagnosticFallbackAction::swapped);
}

// The answers map stays empty in this test, so the row that gets as far as transcribe ends in a
// throw, which the pass turns into a failed report and the unchanged primary.
TEST_F(EngineHooksTest, EngineAnswersDecideTheSkipsAndFailures) {
    struct Row {
        const char* label;
        bool installed;
        bool prepared;
        DiagnosticFallbackAction action;
        std::size_t notResidentCalls;
    };
    const Row rows[] = {
        {"missing files", false, false, DiagnosticFallbackAction::skippedNotInstalled, 0},
        {"installed, not loaded", true, false, DiagnosticFallbackAction::skippedNotResident, 1},
        {"loaded, engine throws", true, true, DiagnosticFallbackAction::failed, 0},
    };
    for (const auto& row : rows) {
        // The rows share one fixture, so sets and logs are emptied first; otherwise a model
        // installed by one row would change the outcome of the next.
        engine.installed.clear();
        engine.prepared.clear();
        engine.requests.clear();
        notResident.clear();
        reports.clear();
        if (row.installed) engine.installed.insert(full);
        if (row.prepared) engine.prepared.insert(full);

        EXPECT_EQ(run(), primary) << row.label;
        ASSERT_EQ(reports.size(), 1u) << row.label;
        EXPECT_EQ(reports[0].action, row.action) << row.label;
        EXPECT_EQ(notResident.size(), row.notResidentCalls) << row.label;
        // Only the loaded row reaches the engine's transcribe. Skipped rows must not cost a
        // decoding.
        EXPECT_EQ(engine.requests.size(), row.prepared ? 1u : 0u) << row.label;
    }
}

}  // namespace
}  // namespace vantoril::core
