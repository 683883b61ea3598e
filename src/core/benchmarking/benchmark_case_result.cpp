/*
 * Holds the JSON reading and writing of a single benchmark run's result and of the resource and
 * aliased parts nested in it, and computes the aliased part. That part can be made in two ways:
 * from an engine transcript, by applying aliases and scoring the outcome, or from finished values.
 * Decoding uses the second way, so stored scores come back as they were written and are not worked
 * out again under newer scoring rules. Each type's reading and writing functions form a pair that
 * must agree on key names.
 */
#include "core/benchmarking/benchmark_case_result.h"

#include "core/presentation/transcript_presentation.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {

// Designated initializers must follow the order in which the members are declared, and they are
// evaluated in that order. Moving a member in the struct therefore means moving its line here as
// well. The measurements are optional, while both thermal states have to be present.
BenchmarkResourceMetrics BenchmarkResourceMetrics::decode(const base::json::ObjectReader& r) {
    return {
        .userCPUSeconds = r.optional<double>("userCPUSeconds"),
        .systemCPUSeconds = r.optional<double>("systemCPUSeconds"),
        .energyNanojoules = r.optional<std::uint64_t>("energyNanojoules"),
        .peakResidentMemoryBytes = r.optional<std::uint64_t>("peakResidentMemoryBytes"),
        .thermalStateBefore = r.required<std::string>("thermalStateBefore"),
        .thermalStateAfter = r.required<std::string>("thermalStateAfter"),
    };
}

void BenchmarkResourceMetrics::encode(base::json::ObjectWriter& w) const {
    w.encode("userCPUSeconds", userCPUSeconds);
    w.encode("systemCPUSeconds", systemCPUSeconds);
    w.encode("energyNanojoules", energyNanojoules);
    w.encode("peakResidentMemoryBytes", peakResidentMemoryBytes);
    w.encode("thermalStateBefore", thermalStateBefore);
    w.encode("thermalStateAfter", thermalStateAfter);
}

// Stores finished values without scoring anything. Inside the initializers' parentheses the names
// mean the parameters, not the members they initialize.
BenchmarkAliasedResult::BenchmarkAliasedResult(std::string transcript, TranscriptScore score,
                                               std::optional<VocabularyScore> vocabularyScore)
    : transcript(std::move(transcript)), score(score), vocabularyScore(std::move(vocabularyScore)) {}

// Here transcript is not a parameter, so both scorers read the member that the first initializer
// has just filled. Members are initialized in the order of their declaration, whatever order is
// written here, so the class must declare transcript before the two scores; otherwise they would
// read a string that does not exist yet. Only the text of the alias pass is kept, not its report
// of matches.
BenchmarkAliasedResult::BenchmarkAliasedResult(std::string_view reference, std::string_view engineTranscript,
                                               const std::vector<TranscriptAlias>& aliases,
                                               const std::vector<BenchmarkVocabularyTerm>& vocabulary)
    : transcript(TranscriptPresentation::applyAliasesReportingMatches(engineTranscript, aliases).text),
      score(TranscriptScorer::score(reference, transcript)),
      vocabularyScore(TranscriptScorer::vocabularyScore(reference, transcript, vocabulary)) {}

BenchmarkAliasedResult BenchmarkAliasedResult::decode(const base::json::ObjectReader& r) {
    // The braces pick the constructor that takes finished values, and they evaluate their items
    // from left to right, so the keys are read in the order written.
    return {r.required<std::string>("transcript"), r.required<TranscriptScore>("score"),
            r.optional<VocabularyScore>("vocabularyScore")};
}

void BenchmarkAliasedResult::encode(base::json::ObjectWriter& w) const {
    w.encode("transcript", transcript);
    w.encode("score", score);
    w.encode("vocabularyScore", vocabularyScore);
}

// Takes each value as stored and does not check the parts against each other, for example a score
// against the transcript. Nested types are read through their own decoding. As above, the order of
// the initializers is tied to the declaration order of the members.
BenchmarkCaseResult BenchmarkCaseResult::decode(const base::json::ObjectReader& r) {
    return {
        .caseID = r.required<std::string>("caseID"),
        .modelID = r.required<SpeechModelID>("modelID"),
        .iteration = r.required<std::int64_t>("iteration"),
        .transcript = r.required<std::string>("transcript"),
        .score = r.required<TranscriptScore>("score"),
        .productScore = r.optional<TranscriptScore>("productScore"),
        .characterErrorRate = r.required<double>("characterErrorRate"),
        .metrics = r.required<TranscriptionMetrics>("metrics"),
        .wallTime = r.optional<double>("wallTime"),
        .resources = r.required<BenchmarkResourceMetrics>("resources"),
        .segments = r.optional<std::vector<TranscriptSegment>>("segments"),
        .diarization = r.optional<BenchmarkDiarizationMetrics>("diarization"),
        .vocabularyScore = r.optional<VocabularyScore>("vocabularyScore"),
        .aliased = r.optional<BenchmarkAliasedResult>("aliased"),
        .error = r.optional<std::string>("error"),
    };
}

// Optional members are handed to the writer as they are, with no test for absence here. decode()
// reads the same members with optional(), so a member that becomes optional has to change there
// too.
void BenchmarkCaseResult::encode(base::json::ObjectWriter& w) const {
    w.encode("caseID", caseID);
    w.encode("modelID", modelID);
    w.encode("iteration", iteration);
    w.encode("transcript", transcript);
    w.encode("score", score);
    w.encode("productScore", productScore);
    w.encode("characterErrorRate", characterErrorRate);
    w.encode("metrics", metrics);
    w.encode("wallTime", wallTime);
    w.encode("resources", resources);
    w.encode("segments", segments);
    w.encode("diarization", diarization);
    w.encode("vocabularyScore", vocabularyScore);
    w.encode("aliased", aliased);
    w.encode("error", error);
}

}  // namespace vantoril::core
