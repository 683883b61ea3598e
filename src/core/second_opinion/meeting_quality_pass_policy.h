#pragma once
// The rules of the meeting review, shared by the application's background
// service and the command-line review so both judge a meeting identically:
// whether a pass may run (eligibility and the resource gate), how the
// recording is cut into units of about a minute at quiet moments, how one
// unit's spans are judged against its second readings, and how the accepted
// repairs are spliced into the transcript. Pure functions without state,
// safe to call from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostics/diagnostic_system_records.h"
#include "core/models/meeting_quality_state.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_result.h"
#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::core::MeetingQualityPassPolicy {

// Checkpoints record the version their units were planned under.
inline constexpr std::int64_t version = 2;
inline constexpr double minimumAudioDuration = 60;
inline constexpr double targetUnitDuration = 60;
inline constexpr double minimumUnitDuration = 45;
inline constexpr double maximumUnitDuration = 75;
inline constexpr double contextDuration = 2;
inline constexpr std::uint64_t minimumPhysicalMemoryBytes = std::uint64_t{1} << 34;
inline constexpr std::int64_t minimumAvailableMemoryMB = 2048;
// Longest recording that is planned at all (48 h, about 2900 units); longer
// or non-finite durations give an empty plan instead of an unbounded one.
inline constexpr double maximumPlannedDuration = 48 * 3600;

// ---- Eligibility, gate and plan ----

// Why the pass may not run, or nothing when it may. The first failing test
// decides: a primary other than the Spanish batch model, under 60 s of audio
// (NaN included), no words, under 16 GiB installed memory, and only then the
// current state from `systemState` (called at most once): under 2048 MB free
// or a serious or critical thermal state.
std::optional<MeetingQualitySkipReason> skipReason(const TranscriptionResult& primary, std::uint64_t physicalMemory,
                                                   const std::function<DiagnosticSystemState()>& systemState);

// The machine can go on reviewing now: at least 2048 MB free and a nominal,
// fair or unknown thermal state.
bool hasSufficientResources(const DiagnosticSystemState& state) noexcept;

// Units tiling [0, audioDuration] in time order. Each cut falls on the
// quietest frame 45 to 75 s into its unit, pulled towards 60 s by one
// millionth per frame (the earliest among equals); without a usable envelope
// the cuts fall every 60 s. A remainder of up to 75 s is the last unit.
// Non-finite or non-positive durations, durations over
// maximumPlannedDuration, and frame lengths whose frame count would not fit
// a 64-bit index give no units.
std::vector<MeetingQualityUnit> plan(double audioDuration, const std::vector<float>& energy,
                                     double energyFrameDuration);

// ---- Unit review ----

// A stretch of continuous speech, closed interval in recording seconds.
struct Span {
    double lower = 0;
    double upper = 0;
    friend bool operator==(const Span&, const Span&) = default;
};

// Cuts words (sorted stably by start) into spans: a gap of 0.7 s or more, or
// a word ending more than 12 s after the span's start, opens a new span.
// Words that end before they start are treated as ending at their start.
std::vector<Span> spans(std::vector<TranscriptWord> words);

// Case- and accent-folded alphanumeric scalars of a text, so "don't",
// "Dont" and "dónt" compare equal.
std::string normalize(std::string_view text);

// Share of `reference`'s normalised tokens that `candidate` repeats in the
// same order (longest common subsequence over the reference's token count);
// 0 when the reference has no tokens.
double lcsRatio(const std::vector<TranscriptWord>& candidate, const std::vector<TranscriptWord>& reference);

// Judges every span of the unit's primary words against the shifted reading
// and, when given, the language candidate.
MeetingQualityUnitReview review(const MeetingQualityUnit& unit, const std::vector<TranscriptWord>& primaryWords,
                                const MeetingQualityCandidate& shifted,
                                const std::optional<MeetingQualityCandidate>& language,
                                const std::vector<SpeechLanguage>& requestedLanguages, double processingTime);

// Whether the unit's primary words look like the wrong language was heard,
// so a language candidate is worth decoding.
bool needsLanguageCandidate(const std::vector<TranscriptWord>& unitPrimaryWords,
                            const std::vector<TranscriptWord>& shiftedWords,
                            const std::vector<SpeechLanguage>& languages);

// The model that reads language candidates for these languages.
std::optional<SpeechModelID> fallbackModel(const std::vector<SpeechLanguage>& languages);

// Where a word sits in time: halfway between its start and end.
double wordMidpoint(const TranscriptWord& word);

// The words' texts joined by single spaces.
std::string joinedText(const std::vector<TranscriptWord>& words);

// Primary words whose midpoint lies in [unit.startTime, unit.endTime), in
// input order.
std::vector<TranscriptWord> unitWords(const MeetingQualityUnit& unit, const std::vector<TranscriptWord>& words);

// ---- Composition ----

// Splices the repairs of the stable reviews into the primary transcript and
// counts what happened. Fails closed: when more than half the reviews are
// unstable, or the splice would lose more than a tenth of the words, the
// primary comes back unchanged with the reason unstable.
std::pair<TranscriptionResult, MeetingQualityReport> compose(const TranscriptionResult& primary,
                                                             std::vector<MeetingQualityUnitReview> reviews);

}  // namespace vantoril::core::MeetingQualityPassPolicy
