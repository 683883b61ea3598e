/*
 * Checks the value types and pure mappings behind the store: which models stream, when two states
 * count as equal, what a stalled capture tells the user, and how a recording phase translates for
 * the menu bar and for diagnostics. No store or engine is set up; each test builds values and
 * compares results. The equality cases pin down that a different start time, model or missing
 * number is a different state.
 */
#include "app/store/store_records.h"

#include <gtest/gtest.h>

#include "core/catalog/vantoril_models.h"

namespace {

namespace app = vantoril::app;
namespace core = vantoril::core;
using app::RecordingPhase;

// Batch is always present and streaming is added on request, so the two variants differ in that
// one capability. Location and the rest keep the descriptor's defaults.
core::SpeechModelDescriptor localModel(bool streaming) {
    core::SpeechModelDescriptor model;
    model.id = core::SpeechModelID("local.test");
    model.capabilities = {core::ModelCapability::batch};
    if (streaming) model.capabilities.insert(core::ModelCapability::streaming);
    return model;
}

TEST(CaptureExecutionPolicyTest, StreamsOnlyLiveStreamingModelsAndAlwaysTheRealtimeCloudModel) {
    auto realtime = localModel(false);
    // The id alone makes this model stream: its capabilities are batch only and its case uses
    // afterRecording, so a policy that looked just at capability and timing would answer false.
    realtime.id = core::VantorilModels::openAILiveTranscribe;
    struct Case {
        core::SpeechModelDescriptor model;
        core::TranscriptionTiming timing;
        bool streams;
    } cases[] = {
        {realtime, core::TranscriptionTiming::afterRecording, true},
        {localModel(true), core::TranscriptionTiming::afterRecording, false},
        {localModel(false), core::TranscriptionTiming::live, false},
        {localModel(true), core::TranscriptionTiming::live, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::CaptureExecutionPolicy::usesStreaming(c.model, c.timing), c.streams) << c.model.id.rawValue;
    }
}

TEST(StoreRecordsTest, EqualityFollowsPayloadsAndCanonicalText) {
    const base::Date t0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
    const base::Date t1 = t0 + std::chrono::seconds(1);
    // Re-entering recording with a new start time is a change.
    EXPECT_NE(RecordingPhase::recording(t0), RecordingPhase::recording(t1));
    EXPECT_EQ(RecordingPhase::recording(t0), RecordingPhase::recording(t0));
    // Canonical equivalence joins composed and decomposed letters, not upper and lower case.
    EXPECT_NE(RecordingPhase::failed("Model failed"), RecordingPhase::failed("model failed"));
    // Precomposed and decomposed é are the same text.
    EXPECT_EQ(RecordingPhase::failed("caf\u00e9"), RecordingPhase::failed("cafe\u0301"));
    EXPECT_NE(RecordingPhase::idle(), RecordingPhase::failed(""));

    EXPECT_NE(app::EngineReadiness::preparing("local.a", t0), app::EngineReadiness::preparing("local.a", t1));
    EXPECT_NE(app::EngineReadiness::ready("local.a"), app::EngineReadiness::failed("local.a"));
    EXPECT_NE(app::EngineReadiness::ready("local.a"), app::EngineReadiness::ready("local.b"));

    using Status = app::ModelRuntimeState::Status;
    // A missing value and a known 0 are different states, so a comparison must not fold nullopt
    // into 0.
    app::ModelRuntimeState absent{"local.a", Status::of(Status::Kind::ready), std::nullopt};
    app::ModelRuntimeState zero{"local.a", Status::of(Status::Kind::ready), 0};
    EXPECT_NE(absent, zero);
    EXPECT_EQ(Status::downloading(0.5, "Downloading"), Status::downloading(0.5, "Downloading"));
    EXPECT_NE(Status::downloading(0.5, "Downloading"), Status::downloading(0.25, "Downloading"));

    EXPECT_EQ(app::OpenAICredentialState::invalid("caf\u00e9"), app::OpenAICredentialState::invalid("cafe\u0301"));
    EXPECT_NE(app::OpenAICredentialState::invalid("Bad key"), app::OpenAICredentialState::invalid("bad key"));

    app::CaptureStall stall{core::DiagnosticStallCause::modelPrepare, t0, std::nullopt};
    app::CaptureStall withModel = stall;
    withModel.modelID = core::SpeechModelID("local.a");
    EXPECT_NE(stall, withModel);
    EXPECT_EQ(stall, (app::CaptureStall{core::DiagnosticStallCause::modelPrepare, t0, std::nullopt}));
}

TEST(StoreRecordsTest, StalledCaptureNoticeAppendsTheRetentionSuffix) {
    using Outcome = app::RecordingRetentionOutcome;
    // The subject passes through unchanged and the outcome picks the suffix. An empty subject
    // still gets the separator, so "" with discarded gives "; recording discarded".
    struct Case {
        Outcome outcome;
        std::string subject;
        std::string text;
    } cases[] = {
        {Outcome::discarded, "Transcription took too long", "Transcription took too long; recording discarded"},
        {Outcome::preservedHistoryFailed, "X", "X; audio preserved; History save failed"},
        {Outcome::savedToHistory, "The model took too long to load",
         "The model took too long to load; audio saved to History"},
        {Outcome::discarded, "", "; recording discarded"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::stalledCaptureNotice(c.outcome, c.subject), c.text);
}

TEST(StoreRecordsTest, PhasesMapToMenuBarAndDiagnosticPhases) {
    using Diagnostic = core::DiagnosticCapturePhase;
    using Menu = app::MenuBarStatus;
    // The two mappings don't run in parallel: preparing already shows as recording in the menu
    // bar, while transcribingFile shows as processing but reports the diagnostic phase preparing.
    // A failure leaves the menu bar idle and stays distinct only in diagnostics.
    struct Case {
        RecordingPhase phase;
        Menu menu;
        Diagnostic diagnostic;
    } cases[] = {
        {RecordingPhase::recording({}), Menu::recording, Diagnostic::recording},
        {RecordingPhase::preparing(), Menu::recording, Diagnostic::preparing},
        {RecordingPhase::finalizing(), Menu::processing, Diagnostic::finalizing},
        {RecordingPhase::transcribingFile(), Menu::processing, Diagnostic::preparing},
        {RecordingPhase::failed("x"), Menu::idle, Diagnostic::failed},
        {RecordingPhase::idle(), Menu::idle, Diagnostic::idle},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::menuBarStatus(c.phase), c.menu);
        EXPECT_EQ(app::diagnosticPhase(c.phase), c.diagnostic);
    }
}

}  // namespace
