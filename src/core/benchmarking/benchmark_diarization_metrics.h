#pragma once
// How usable one run's timed segments are for speaker attribution: timing
// validity, label coverage, distinct speakers and switches, and how far the
// detected speaker changes lie from the case's expected change times.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/models/transcript_segment.h"

namespace vantoril::core {

class BenchmarkDiarizationMetrics {
public:
    // Segments in the engine's order (never sorted). Expected change times
    // are paired greedily, in the case's order, with the nearest unused
    // detected change (the first on ties), without a distance limit.
    BenchmarkDiarizationMetrics(const std::vector<TranscriptSegment>& segments, const BenchmarkCase& benchmarkCase);

    std::int64_t segmentCount = 0;
    std::int64_t validTimestampSegmentCount = 0;
    std::int64_t invalidTimestampSegmentCount = 0;
    std::int64_t speakerLabeledSegmentCount = 0;
    double speakerLabelCoverage = 0;
    std::int64_t distinctSpeakerCount = 0;
    std::int64_t speakerSwitchCount = 0;
    std::optional<std::int64_t> expectedSpeakerCount;
    std::optional<bool> speakerCountMatchesExpectation;
    std::optional<std::int64_t> expectedSpeakerChangeCount;
    std::optional<std::int64_t> matchedSpeakerChangeCount;
    std::optional<double> speakerChangeMeanAbsoluteErrorSeconds;
    std::optional<double> speakerChangeMaxAbsoluteErrorSeconds;

    static BenchmarkDiarizationMetrics decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkDiarizationMetrics&, const BenchmarkDiarizationMetrics&) = default;

private:
    BenchmarkDiarizationMetrics() = default;
};

}  // namespace vantoril::core
