/*
 * Measures how well one run's segments support speaker attribution. A single pass over the
 * segments counts valid timings and collects the usable labels; the labelled entries then yield
 * the distinct speakers, the switches and the times at which those switches occur. Where the case
 * states expectations, the speaker count is compared and the switch times are paired with the
 * expected ones to give error figures. Fields that depend on an expectation stay absent without
 * it.
 */
#include "core/benchmarking/benchmark_diarization_metrics.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/text/character_set.h"
#include "base/text/normalization.h"

namespace vantoril::core {

namespace {

bool hasValidTiming(const TranscriptSegment& segment) {
    if (!segment.startTime || !segment.endTime) return false;
    const double start = *segment.startTime;
    const double end = *segment.endTime;
    // A zero-length segment passes. Finiteness is tested explicitly because an infinite end would
    // satisfy the ordering checks.
    return std::isfinite(start) && std::isfinite(end) && start >= 0 && end >= start;
}

struct Labelled {
    // Canonically composed, so canonically equivalent labels compare equal.
    std::string label;
    // Kept as the engine gave it, even when the segment's timing counts as invalid.
    std::optional<double> startTime;
};

}  // namespace

BenchmarkDiarizationMetrics::BenchmarkDiarizationMetrics(const std::vector<TranscriptSegment>& segments,
                                                         const BenchmarkCase& benchmarkCase) {
    segmentCount = static_cast<std::int64_t>(segments.size());
    std::vector<Labelled> labelled;
    for (const auto& segment : segments) {
        // Timing is counted before the label checks, so an unlabelled segment still contributes to
        // the valid and invalid totals.
        if (hasValidTiming(segment)) ++validTimestampSegmentCount;
        if (!segment.speaker) continue;
        std::string label = base::text::trimmed(*segment.speaker);
        // A label made only of whitespace is empty after trimming and counts as no label.
        if (label.empty()) continue;
        labelled.push_back({base::text::normalized(label, base::text::NormalizationForm::nfc), segment.startTime});
    }
    invalidTimestampSegmentCount = segmentCount - validTimestampSegmentCount;
    speakerLabeledSegmentCount = static_cast<std::int64_t>(labelled.size());
    // The guard avoids 0 / 0, which would give NaN. Three labelled segments out of four give 0.75.
    speakerLabelCoverage =
        segmentCount == 0 ? 0.0 : static_cast<double>(speakerLabeledSegmentCount) / static_cast<double>(segmentCount);

    std::set<std::string> distinct;
    for (const auto& entry : labelled) distinct.insert(entry.label);
    distinctSpeakerCount = static_cast<std::int64_t>(distinct.size());

    std::vector<double> detected;
    // Neighbours are compared within the labelled entries, so unlabelled segments in between are
    // ignored: A, none, B is one switch, and A, none, A is none.
    for (std::size_t i = 1; i < labelled.size(); ++i) {
        if (labelled[i].label == labelled[i - 1].label) continue;
        ++speakerSwitchCount;
        // A switch without a finite start is still counted but offers no time to match, so there
        // can be fewer detected times than switches.
        if (labelled[i].startTime && std::isfinite(*labelled[i].startTime)) detected.push_back(*labelled[i].startTime);
    }

    expectedSpeakerCount = benchmarkCase.expectedSpeakerCount;
    if (expectedSpeakerCount) speakerCountMatchesExpectation = *expectedSpeakerCount == distinctSpeakerCount;

    // Without a list the change fields stay absent. An empty list is different: both counts become
    // 0 and only the errors stay absent.
    if (!benchmarkCase.expectedSpeakerChangeTimes) return;
    const auto& expected = *benchmarkCase.expectedSpeakerChangeTimes;
    expectedSpeakerChangeCount = static_cast<std::int64_t>(expected.size());
    std::vector<double> errors;
    // With expected times 10 and 12 and detected times 11 and 15, 10 takes 11 (error 1), which
    // leaves 15 for 12 (error 3): mean 2, maximum 3. Expected times left over once the detected
    // ones run out go unmatched.
    for (const double time : expected) {
        if (detected.empty()) break;
        auto nearest = detected.begin();
        // The strict comparison keeps the earlier entry when two are equally near.
        for (auto it = detected.begin(); it != detected.end(); ++it)
            if (std::fabs(*it - time) < std::fabs(*nearest - time)) nearest = it;
        // The error must be taken before the erase, which invalidates the iterator. Erasing keeps
        // a detected change from being matched twice.
        errors.push_back(std::fabs(*nearest - time));
        detected.erase(nearest);
    }
    matchedSpeakerChangeCount = static_cast<std::int64_t>(errors.size());
    // No match means no mean to divide and no maximum to dereference.
    if (errors.empty()) return;
    double sum = 0;
    for (const double error : errors) sum += error;
    speakerChangeMeanAbsoluteErrorSeconds = sum / static_cast<double>(errors.size());
    speakerChangeMaxAbsoluteErrorSeconds = *std::max_element(errors.begin(), errors.end());
}

// Takes the counts as stored, without checking that valid and invalid add up to the segment count.
BenchmarkDiarizationMetrics BenchmarkDiarizationMetrics::decode(const base::json::ObjectReader& r) {
    BenchmarkDiarizationMetrics m;
    m.segmentCount = r.required<std::int64_t>("segmentCount");
    m.validTimestampSegmentCount = r.required<std::int64_t>("validTimestampSegmentCount");
    m.invalidTimestampSegmentCount = r.required<std::int64_t>("invalidTimestampSegmentCount");
    m.speakerLabeledSegmentCount = r.required<std::int64_t>("speakerLabeledSegmentCount");
    m.speakerLabelCoverage = r.required<double>("speakerLabelCoverage");
    m.distinctSpeakerCount = r.required<std::int64_t>("distinctSpeakerCount");
    m.speakerSwitchCount = r.required<std::int64_t>("speakerSwitchCount");
    m.expectedSpeakerCount = r.optional<std::int64_t>("expectedSpeakerCount");
    m.speakerCountMatchesExpectation = r.optional<bool>("speakerCountMatchesExpectation");
    m.expectedSpeakerChangeCount = r.optional<std::int64_t>("expectedSpeakerChangeCount");
    m.matchedSpeakerChangeCount = r.optional<std::int64_t>("matchedSpeakerChangeCount");
    m.speakerChangeMeanAbsoluteErrorSeconds = r.optional<double>("speakerChangeMeanAbsoluteErrorSeconds");
    m.speakerChangeMaxAbsoluteErrorSeconds = r.optional<double>("speakerChangeMaxAbsoluteErrorSeconds");
    return m;
}

// Writes each field under the key that decode reads; rename a key in both places.
void BenchmarkDiarizationMetrics::encode(base::json::ObjectWriter& w) const {
    w.encode("segmentCount", segmentCount);
    w.encode("validTimestampSegmentCount", validTimestampSegmentCount);
    w.encode("invalidTimestampSegmentCount", invalidTimestampSegmentCount);
    w.encode("speakerLabeledSegmentCount", speakerLabeledSegmentCount);
    w.encode("speakerLabelCoverage", speakerLabelCoverage);
    w.encode("distinctSpeakerCount", distinctSpeakerCount);
    w.encode("speakerSwitchCount", speakerSwitchCount);
    w.encode("expectedSpeakerCount", expectedSpeakerCount);
    w.encode("speakerCountMatchesExpectation", speakerCountMatchesExpectation);
    w.encode("expectedSpeakerChangeCount", expectedSpeakerChangeCount);
    w.encode("matchedSpeakerChangeCount", matchedSpeakerChangeCount);
    w.encode("speakerChangeMeanAbsoluteErrorSeconds", speakerChangeMeanAbsoluteErrorSeconds);
    w.encode("speakerChangeMaxAbsoluteErrorSeconds", speakerChangeMaxAbsoluteErrorSeconds);
}

}  // namespace vantoril::core
