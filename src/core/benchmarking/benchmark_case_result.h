#pragma once
// One run of one benchmark case on one model: the transcript, its scores,
// the engine's timings, the process's resources, the timed segments with
// their speaker metrics, the vocabulary score and the alias view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_diarization_metrics.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"
#include "core/models/transcription_metrics.h"
#include "core/scoring/benchmark_vocabulary_term.h"
#include "core/scoring/transcript_score.h"
#include "core/scoring/vocabulary_score.h"
#include "core/vocabulary/transcript_alias.h"

namespace vantoril::core {

// Resources of the process during one run. CPU seconds and energy are absent
// when the sampler had no snapshot from before the run; the platform may
// also not measure energy at all.
struct BenchmarkResourceMetrics {
    std::optional<double> userCPUSeconds;
    std::optional<double> systemCPUSeconds;
    std::optional<std::uint64_t> energyNanojoules;
    std::optional<std::uint64_t> peakResidentMemoryBytes;
    // "nominal", "fair", "serious", "critical" or "unknown".
    std::string thermalStateBefore;
    std::string thermalStateAfter;

    static BenchmarkResourceMetrics decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkResourceMetrics&, const BenchmarkResourceMetrics&) = default;
};

// How the run would score had the heard-as forms of the case's vocabulary
// been rewritten into their terms.
struct BenchmarkAliasedResult {
    std::string transcript;
    TranscriptScore score;
    std::optional<VocabularyScore> vocabularyScore;

    BenchmarkAliasedResult(std::string transcript, TranscriptScore score,
                           std::optional<VocabularyScore> vocabularyScore);
    // Rewrites the engine transcript with the aliases alone (the vocabulary is
    // only scored), then scores the rewrite against the reference.
    BenchmarkAliasedResult(std::string_view reference, std::string_view engineTranscript,
                           const std::vector<TranscriptAlias>& aliases,
                           const std::vector<BenchmarkVocabularyTerm>& vocabulary);

    static BenchmarkAliasedResult decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkAliasedResult&, const BenchmarkAliasedResult&) = default;
};

struct BenchmarkCaseResult {
    std::string caseID;
    SpeechModelID modelID;
    std::int64_t iteration = 1;
    // Empty when the run failed.
    std::string transcript;
    TranscriptScore score;
    std::optional<TranscriptScore> productScore;
    double characterErrorRate = 0;
    TranscriptionMetrics metrics;
    std::optional<double> wallTime;
    BenchmarkResourceMetrics resources;
    std::optional<std::vector<TranscriptSegment>> segments;
    std::optional<BenchmarkDiarizationMetrics> diarization;
    std::optional<VocabularyScore> vocabularyScore;
    std::optional<BenchmarkAliasedResult> aliased;
    // Present only for a failed run.
    std::optional<std::string> error;

    bool failed() const noexcept { return error.has_value(); }

    static BenchmarkCaseResult decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkCaseResult&, const BenchmarkCaseResult&) = default;
};

}  // namespace vantoril::core
