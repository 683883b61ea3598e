#pragma once
// The application's one gateway to the speech engines, as the central store
// and the meeting quality service see it. Every operation is a coroutine:
// the caller awaits it on its own executor (the GUI thread in the
// application) and the engine work runs on threads of its own, so the caller
// never blocks. Cancelling the awaiting coroutine cancels the engine work.
//
// Callbacks (partial text, preparation progress, the drift observer) are
// called on engine threads; callers hop to their own thread themselves.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/concurrency/coroutine.h"
#include "cloud/openai/configuration.h"
#include "core/diagnostics/diagnostic_payloads.h"
#include "core/engines/speech_engine.h"
#include "core/models/meeting_quality_state.h"
#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::app {

using DriftFallbackObserver = std::function<void(const core::diagnostic_events::TranscriptionFallback&)>;
using MeetingQualityPassPreparation =
    std::pair<std::optional<core::MeetingQualityPreparation>, core::MeetingQualitySkipReason>;

class TranscriptionCoordinating {
public:
    virtual ~TranscriptionCoordinating() = default;

    // Replaces the receiver of drift-fallback decisions (empty: none).
    virtual base::Async<void> setDriftFallbackObserver(DriftFallbackObserver observer) = 0;
    // Rebuilds the cloud engine when the values change. Throws
    // SpeechEngineError::unavailable("Cloud settings cannot change during an
    // active session") while a live session is held or starting.
    virtual base::Async<void> configureCloud(cloud::RealtimeDelay realtimeDelay, double maximumAudioDuration) = 0;
    virtual base::Async<void> validateCloudCredentials() = 0;
    // False / nothing for unknown and research-only models; never throw.
    virtual base::Async<bool> isInstalled(core::SpeechModelID model) = 0;
    virtual base::Async<std::optional<std::int64_t>> installedSizeBytes(core::SpeechModelID model) = 0;
    virtual base::Async<void> prepare(core::SpeechModelID model, core::PreparationProgressHandler progress) = 0;
    virtual base::Async<void> remove(core::SpeechModelID model) = 0;
    // Opens the one live session. onPartial receives each partial text.
    virtual base::Async<void> startStreaming(core::StreamingSessionConfiguration configuration,
                                             core::PartialTextHandler onPartial) = 0;
    virtual base::Async<void> append(std::vector<float> samples) = 0;
    virtual base::Async<core::TranscriptionResult> finishStreaming() = 0;
    // Never throws; does nothing without a session.
    virtual base::Async<void> cancelStreaming() = 0;
    virtual base::Async<core::TranscriptionResult> transcribeFile(core::TranscriptionRequest request) = 0;
    // On-device models only.
    virtual base::Async<core::TranscriptionResult> transcribeSamples(
        std::vector<float> samples, core::StreamingSessionConfiguration configuration) = 0;

    // Meeting review: prepare (never throws; a skip reason instead), review
    // units (throws core::MeetingReviewDeferral when foreground work has priority),
    // release (never throws).
    virtual base::Async<MeetingQualityPassPreparation> prepareMeetingQualityPass(
        std::filesystem::path audio, core::TranscriptionResult primary,
        std::vector<core::SpeechLanguage> languages) = 0;
    virtual base::Async<core::MeetingQualityUnitReview> reviewMeetingQualityUnit(
        std::filesystem::path audio, core::MeetingQualityUnit unit, std::vector<core::TranscriptWord> primaryWords,
        std::vector<core::SpeechLanguage> languages, core::SpeechModelID secondaryModel) = 0;
    virtual base::Async<void> releaseMeetingQualityPass(std::filesystem::path audio) = 0;
};

}  // namespace vantoril::app
