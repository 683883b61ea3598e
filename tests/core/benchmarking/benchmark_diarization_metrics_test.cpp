// Speaker metrics of a run's segments against a case's expectations.

#include "core/benchmarking/benchmark_diarization_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/json.h"

namespace vantoril::core {
namespace {

// The text is the same throughout because these tests look only at times and speakers.
TranscriptSegment segment(std::optional<double> start, std::optional<double> end, std::optional<std::string> speaker) {
    TranscriptSegment s;
    s.text = "x";
    s.startTime = start;
    s.endTime = end;
    s.speaker = std::move(speaker);
    return s;
}

// The two expectations are independent; nullopt means the case doesn't state one, which is
// different from zero speakers or an empty list.
BenchmarkCase expecting(std::optional<std::int64_t> speakers, std::optional<std::vector<double>> changes) {
    BenchmarkCase c;
    c.id = "c";
    c.expectedSpeakerCount = speakers;
    c.expectedSpeakerChangeTimes = std::move(changes);
    return c;
}

// Labels are trimmed, blank ones count as none, and Unicode spellings of the same letter are one
// speaker, but case separates "A" from "a". Timing and labels are judged separately: B has an
// invalid time range and still counts as a speaker and in the switches.
TEST(BenchmarkDiarizationMetricsTest, CountsTimingLabelsSpeakersAndSwitches) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<TranscriptSegment> segments = {
        segment(0, 1, " A "),             // valid, labelled
        segment(2, 1, "B"),               // end before start
        segment(-0.5, 1, "A"),            // negative start
        segment(3, std::nullopt, "   "),  // no end; blank label
        segment(3, 3, "a"),               // zero length is valid; case matters
        segment(nan, 4, std::nullopt),
        segment(4, 5, "A\u030a"),  // decomposed Å
        segment(5, 6, "\u00c5"),   // composed Å: the same speaker
    };
    // The expected count of 4 equals the distinct speakers, so the match below is true.
    const BenchmarkDiarizationMetrics m(segments, expecting(4, std::nullopt));
    EXPECT_EQ(m.segmentCount, 8);
    // Valid segments need both times, a start that isn't negative and an end not before it: 0-1,
    // 3-3, 4-5 and 5-6.
    EXPECT_EQ(m.validTimestampSegmentCount, 4);
    EXPECT_EQ(m.invalidTimestampSegmentCount, 4);
    EXPECT_EQ(m.speakerLabeledSegmentCount, 6);
    EXPECT_DOUBLE_EQ(m.speakerLabelCoverage, 6.0 / 8.0);
    // Segments without a usable label are skipped, so the blank one between "A" and "a" adds no
    // extra switch.
    EXPECT_EQ(m.distinctSpeakerCount, 4);  // A, B, a, Å
    // A→B, B→A, A→a, a→Å
    EXPECT_EQ(m.speakerSwitchCount, 4);
    EXPECT_EQ(m.speakerCountMatchesExpectation, true);
    // The case states no change times, so there is nothing to compare and the figures stay absent
    // instead of zero.
    EXPECT_FALSE(m.expectedSpeakerChangeCount);
    EXPECT_FALSE(m.speakerChangeMeanAbsoluteErrorSeconds);
}

// A detected change lies at the start of the segment where the speaker switches. Expected times
// are taken in order, and a detected change is used up once paired. In the first row the errors
// are 9 and 20, so the mean is 14.5 and the maximum 20.
TEST(BenchmarkDiarizationMetricsTest, PairsExpectedChangesGreedilyWithTheNearestDetectedOne) {
    const struct {
        std::vector<TranscriptSegment> segments;
        std::vector<double> expected;
        std::int64_t matched;
        std::optional<double> mean;
        std::optional<double> max;
    } cases[] = {
        // Detected changes at 19 and 40: 10 takes 19, 20 takes 40.
        {{segment(0, 1, "A"), segment(19, 20, "B"), segment(40, 41, "A")}, {10, 20}, 2, 14.5, 20},
        // 8 and 12 are equally near 10: the first detected wins, leaving 12
        // for 13.
        {{segment(0, 1, "A"), segment(8, 9, "B"), segment(12, 13, "A")}, {10, 13}, 2, 1.5, 2},
        // A switch onto a segment without a start adds no detected change.
        {{segment(0, 1, "A"), segment(std::nullopt, 9, "B")}, {10}, 0, std::nullopt, std::nullopt},
        // No segments at all.
        {{}, {1, 2}, 0, std::nullopt, std::nullopt},
        {{segment(0, 1, "A"), segment(5, 6, "B")}, {}, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const BenchmarkDiarizationMetrics m(c.segments, expecting(std::nullopt, c.expected));
        // An empty list still gives a count of 0, since the case did state its expectation.
        EXPECT_EQ(m.expectedSpeakerChangeCount, static_cast<std::int64_t>(c.expected.size()));
        EXPECT_EQ(m.matchedSpeakerChangeCount, c.matched);
        // Exact comparison works because 14.5 and 1.5 have exact binary forms. With no pairs the
        // mean is absent, not 0, which would look like a perfect result.
        EXPECT_EQ(m.speakerChangeMeanAbsoluteErrorSeconds, c.mean);
        EXPECT_EQ(m.speakerChangeMaxAbsoluteErrorSeconds, c.max);
    }
}

// Coverage is 0 here and not a division by zero segments. An expected count alone adds no keys
// about speaker changes to the JSON.
TEST(BenchmarkDiarizationMetricsTest, WithoutSegmentsTheCountMatchesOnlyAnExpectationOfZero) {
    EXPECT_EQ(BenchmarkDiarizationMetrics({}, expecting(0, std::nullopt)).speakerCountMatchesExpectation, true);
    const BenchmarkDiarizationMetrics two({}, expecting(2, std::nullopt));
    EXPECT_EQ(two.speakerCountMatchesExpectation, false);
    EXPECT_EQ(base::json::encode(two, {.sortedKeys = true}),
              R"({"distinctSpeakerCount":0,"expectedSpeakerCount":2,"invalidTimestampSegmentCount":0,)"
              R"("segmentCount":0,"speakerCountMatchesExpectation":false,"speakerLabelCoverage":0,)"
              R"("speakerLabeledSegmentCount":0,"speakerSwitchCount":0,"validTimestampSegmentCount":0})");
    EXPECT_EQ(base::json::decode<BenchmarkDiarizationMetrics>(base::json::encode(two)), two);
}

}  // namespace
}  // namespace vantoril::core
