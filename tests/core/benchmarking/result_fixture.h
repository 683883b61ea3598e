/*
 * Builds small benchmark records with known numbers, so that a test can work out by hand what its
 * summary or score should be. The scores from words go into result, and everything here is inline
 * so that several test sources can include it.
 */
#pragma once
// Small case results for the benchmark record tests: only the fields a test
// sets differ from an all-zero successful run.

#include <optional>
#include <string>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_case_result.h"

namespace vantoril::core::test {

// JSON as the records compare it: sorted keys, slashes unescaped.
inline constexpr base::json::EncodeOptions kSorted{.sortedKeys = true, .withoutEscapingSlashes = true};

// The second field is the length of the transcript, derived from the edits: a deletion shortens
// it, an insertion lengthens it and a substitution leaves it alone. For example, words(10, 0, 2,
// 1) gives 10 - 2 + 1 = 9.
inline TranscriptScore words(std::int64_t reference, std::int64_t substitutions = 0, std::int64_t deletions = 0,
                             std::int64_t insertions = 0) {
    return {reference, reference - deletions + insertions, substitutions, deletions, insertions};
}

inline BenchmarkCaseResult result(TranscriptScore score = {}, double audio = 0, double processing = 0,
                                  std::optional<double> wallTime = std::nullopt,
                                  std::optional<std::string> error = std::nullopt) {
    // Each result has the same case id, model and iteration, so two of them differ only through
    // the arguments. Leaving the error unset is what makes the run count as successful.
    BenchmarkCaseResult r;
    r.caseID = "case";
    r.modelID = SpeechModelID("local.test");
    r.iteration = 1;
    r.score = score;
    r.metrics.audioDuration = audio;
    r.metrics.processingTime = processing;
    r.wallTime = wallTime;
    r.resources.thermalStateBefore = "nominal";
    r.resources.thermalStateAfter = "nominal";
    r.error = std::move(error);
    return r;
}

// The letter in front keeps the names of the three groups apart. vocabulary(2, 1, 1) gives r0 and
// r1, expected and found, then e0, expected but not found, and f0, found but not expected.
inline VocabularyScore vocabulary(int expectedAndRecovered, int expectedOnly, int falseFires) {
    std::vector<VocabularyTermScore> terms;
    for (int i = 0; i < expectedAndRecovered; ++i) terms.emplace_back("r" + std::to_string(i), 1, 1, 0);
    for (int i = 0; i < expectedOnly; ++i) terms.emplace_back("e" + std::to_string(i), 1, 0, 0);
    for (int i = 0; i < falseFires; ++i) terms.emplace_back("f" + std::to_string(i), 0, 1, 0);
    return VocabularyScore(std::move(terms));
}

}  // namespace vantoril::core::test
