#pragma once
// Records of a microphone QA session: the session file ("session.json") with
// its device and recordings, the one-pass digest of a benchmark summary with
// its printed line, and the outcome the command prints.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "capture/analysis/audio_signal_inspector.h"
#include "cli/runners/live_capture_summary.h"
#include "core/benchmarking/benchmark_summary.h"
#include "core/models/raw_enum.h"

namespace vantoril::cli {

// How a benchmark uses a case's vocabulary.
enum class VocabularyApplyMode { bias, alias, both, none };

bool sendsBiasTerms(VocabularyApplyMode mode) noexcept;
bool appliesAliases(VocabularyApplyMode mode) noexcept;

struct HumanMicrophoneQADevice {
    std::string uid;
    std::string name;
    bool wasSystemDefault = false;

    static HumanMicrophoneQADevice decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
    friend bool operator==(const HumanMicrophoneQADevice&, const HumanMicrophoneQADevice&) = default;
};

struct HumanMicrophoneQARecording {
    std::string caseID;
    // Relative to the session folder: "audio/<case>.wav".
    std::string audioPath;
    // "references/<case>.txt"; absent without a reference text.
    std::optional<std::string> referencePath;
    // Digest text, or "unavailable".
    std::string audioSHA256;
    std::optional<std::string> referenceSHA256;
    LiveCaptureSummary capture;
    capture::AudioFileSignalInspection signal;

    static HumanMicrophoneQARecording decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
    friend bool operator==(const HumanMicrophoneQARecording&, const HumanMicrophoneQARecording&) = default;
};

struct HumanMicrophoneQAAggregate {
    std::string vocabularyApply;
    // "aliased" or "engine".
    std::string view;
    // "live" or "derived-from-<pass>".
    std::string source;
    std::string artifactsPath;
    std::int64_t runCount = 0;
    std::int64_t failureCount = 0;
    double weightedWordErrorRate = 0;
    std::optional<double> vocabularyTermRecall;
    std::optional<double> vocabularyTermPrecision;
    std::optional<std::int64_t> vocabularyFalseFireCount;
    std::optional<std::int64_t> expectedFalseFireCount;
    std::optional<std::string> vocabularyCompanionState;

    HumanMicrophoneQAAggregate() = default;
    // The figures of the summary's alias view when the mode applies aliases
    // and the summary has one, else of the engine view; provenance and the
    // expected false fires from the summary's settings.
    HumanMicrophoneQAAggregate(VocabularyApplyMode mode, std::string artifactsPath,
                               const core::BenchmarkSummary& summary);

    // Tab-separated: the mode, view, source, counts, "WER=%.4f", recall,
    // precision and false fires ("n/a" when absent), the expected false fires
    // and companion state when present, and the artifacts path last.
    std::string summaryLine() const;

    static HumanMicrophoneQAAggregate decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
    friend bool operator==(const HumanMicrophoneQAAggregate&, const HumanMicrophoneQAAggregate&) = default;
};

struct HumanMicrophoneQASession {
    std::int64_t schemaVersion = 1;
    std::string suiteID;
    std::string createdAt;
    std::optional<std::string> completedAt;
    // "capturing", "captured", "benchmarking", "complete", "benchmark-failed"
    // or "failed".
    std::string status = "capturing";
    std::string hardware;
    std::string operatingSystem;
    std::string ossavinRevision;
    std::string executableSHA256;
    bool liveHumanAttested = true;
    HumanMicrophoneQADevice inputDevice;
    std::optional<std::string> requestedModelID;
    std::int64_t benchmarkRuns = 0;
    std::string benchmarkExecution;
    std::string streamingReplay;
    bool cloudUploadApproved = false;
    std::optional<std::string> vocabularyCompanionState;
    std::vector<HumanMicrophoneQARecording> recordings;
    std::optional<std::string> benchmarkArtifactsPath;
    std::optional<std::vector<HumanMicrophoneQAAggregate>> vocabularyAggregates;
    std::optional<std::string> failureCaseID;
    std::optional<std::string> failure;

    static HumanMicrophoneQASession decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
    friend bool operator==(const HumanMicrophoneQASession&, const HumanMicrophoneQASession&) = default;
};

struct HumanMicrophoneQAOutcome {
    std::string sessionDirectory;
    std::string manifestPath;
    std::optional<std::string> benchmarkArtifactsPath;
    std::optional<std::vector<HumanMicrophoneQAAggregate>> vocabularyAggregates;

    static HumanMicrophoneQAOutcome decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
    friend bool operator==(const HumanMicrophoneQAOutcome&, const HumanMicrophoneQAOutcome&) = default;
};

}  // namespace vantoril::cli

template <>
struct vantoril::core::RawEnum<vantoril::cli::VocabularyApplyMode> {
    static constexpr std::string_view typeName = "VocabularyApplyMode";
    static constexpr std::array<std::string_view, 4> rawValues = {"bias", "alias", "both", "none"};
};
