// Eligibility, resource gate and unit planning of the meeting review.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core {
namespace {

namespace Policy = MeetingQualityPassPolicy;
using Reason = MeetingQualitySkipReason;
using Thermal = DiagnosticThermalState;

// This is 2^34 bytes, the least physical memory the eligibility table accepts; one byte less is
// refused.
constexpr std::uint64_t k16GiB = std::uint64_t{1} << 34;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds a result with at most one word. The eligibility check takes the length from
// `metrics.audioDuration`, so a 60 s or 600 s recording needs no matching words, and `withWords`
// alone decides whether word timings are present.
TranscriptionResult primary(const SpeechModelID& model, double duration, bool withWords) {
    TranscriptionMetrics metrics;
    metrics.audioDuration = duration;
    std::vector<TranscriptWord> words;
    if (withWords) words.push_back({.text = "hola", .startTime = 1, .endTime = 1.4, .sourceModelID = model});
    return TranscriptionResult("hola", std::nullopt, model, {}, {}, words, metrics);
}

// Sets just the two values the resource gate depends on and leaves the rest at their defaults; the
// gate's own test fills in other fields itself.
DiagnosticSystemState state(std::int64_t freeMB, Thermal thermal) {
    DiagnosticSystemState s;
    s.freeMemoryMB = freeMB;
    s.thermal = thermal;
    return s;
}

// The checks run in a fixed order: model, duration, word timings, physical memory, then the
// sampled system state. The first row fails the first three at once and must report the model,
// which pins that order. A refusal that comes before the last step must leave the sampler
// uncalled.
TEST(MeetingQualityEligibility, FirstFailingTestDecidesAndTheStateIsSampledOnlyWhenNeeded) {
    const auto& spanish = VantorilModels::parakeetTDTSpanishBatch;
    const SpeechModelID other{"local.parakeet-tdt-v3"};
    struct Case {
        const char* name;
        TranscriptionResult result;
        std::uint64_t memory;
        DiagnosticSystemState sample;
        std::optional<Reason> expected;
        bool sampled;
    };
    // Limits are inclusive on the passing side: 60 s, 2^34 bytes and 2048 MB free pass, while
    // 59.99 s, 2^34 - 1 bytes and 2047 MB do not. The NaN row matters because a plain `duration <
    // 60` is false for NaN and would let it through.
    const Case cases[] = {
        {"other model, also short and wordless", primary(other, 10, false), k16GiB, state(9000, Thermal::nominal),
         Reason::unsupportedPrimary, false},
        {"59.99 s", primary(spanish, 59.99, true), k16GiB, state(9000, Thermal::nominal), Reason::shortAudio, false},
        {"NaN duration", primary(spanish, kNaN, true), k16GiB, state(9000, Thermal::nominal), Reason::shortAudio,
         false},
        {"no words", primary(spanish, 60, false), k16GiB, state(9000, Thermal::nominal), Reason::missingTimings, false},
        {"2^34 - 1 bytes", primary(spanish, 60, true), k16GiB - 1, state(9000, Thermal::nominal),
         Reason::insufficientMemory, false},
        {"exactly 60 s and 2^34 bytes", primary(spanish, 60, true), k16GiB, state(2048, Thermal::unknown), std::nullopt,
         true},
        {"2047 MB free", primary(spanish, 600, true), k16GiB, state(2047, Thermal::nominal), Reason::insufficientMemory,
         true},
        {"serious", primary(spanish, 600, true), k16GiB, state(9000, Thermal::serious), Reason::insufficientMemory,
         true},
        {"critical", primary(spanish, 600, true), k16GiB, state(9000, Thermal::critical), Reason::insufficientMemory,
         true},
        {"fair", primary(spanish, 600, true), k16GiB, state(9000, Thermal::fair), std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The counter restarts for each row and the lambda captures it by reference, so the check
        // below catches a needless sample as well as a second one.
        int calls = 0;
        const auto reason = Policy::skipReason(c.result, c.memory, [&] {
            ++calls;
            return c.sample;
        });
        EXPECT_EQ(reason, c.expected) << c.name;
        EXPECT_EQ(calls, c.sampled ? 1 : 0) << c.name;
    }
}

// Free memory must reach 2048 MB, so a negative reading such as -1 also fails. Of the thermal
// states, serious and critical refuse; an unknown state passes like nominal and fair.
TEST(MeetingQualityEligibility, ResourceGateReadsOnlyFreeMemoryAndThermalState) {
    struct Case {
        std::int64_t freeMB;
        Thermal thermal;
        bool passes;
    };
    const Case cases[] = {
        {2048, Thermal::nominal, true}, {2047, Thermal::nominal, false}, {2048, Thermal::fair, true},
        {2048, Thermal::unknown, true}, {9000, Thermal::serious, false}, {9000, Thermal::critical, false},
        {-1, Thermal::nominal, false},
    };
    for (const auto& c : cases) {
        auto s = state(c.freeMB, c.thermal);
        // Low power mode, a full disk and heavy swap are set on all rows, including those expected
        // to pass. If the gate began to read one of them as a reason to refuse, the passing rows
        // would fail.
        s.lowPowerMode = true;
        s.freeDiskGB = 0;
        s.swapUsedMB = 100000;
        EXPECT_EQ(Policy::hasSufficientResources(s), c.passes) << c.freeMB << " " << static_cast<int>(c.thermal);
    }
}

// `start` and `end` are the stretch a unit owns; the decode bounds reach 2 s further on both sides
// but stop at the recording's ends. In a 100 s recording the second unit owns 60 to 100 and
// decodes 58 to 100.
struct Bounds {
    double start, end, decodeStart, decodeEnd;
};

void expectUnits(const std::vector<MeetingQualityUnit>& units, const std::vector<Bounds>& expected, const char* name) {
    // A size mismatch returns from this helper, so the loop never indexes past the shorter list.
    // The calling test still goes on to its next case.
    ASSERT_EQ(units.size(), expected.size()) << name;
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].index, static_cast<std::int64_t>(i)) << name;
        EXPECT_DOUBLE_EQ(units[i].startTime, expected[i].start) << name << " unit " << i;
        EXPECT_DOUBLE_EQ(units[i].endTime, expected[i].end) << name << " unit " << i;
        EXPECT_DOUBLE_EQ(units[i].decodeStartTime, expected[i].decodeStart) << name << " unit " << i;
        EXPECT_DOUBLE_EQ(units[i].decodeEndTime, expected[i].decodeEnd) << name << " unit " << i;
    }
}

// A remainder of up to 75 s stays one unit, so 75 s is not cut. At 150.5 s, cutting at 60 leaves
// 90.5 s, which is cut again at 120, and the last unit is just 30.5 s long. Durations that are
// zero, negative or not finite give no units.
TEST(MeetingQualityPlan, WithoutAnEnvelopeCutsFallEverySixtySeconds) {
    struct Case {
        const char* name;
        double duration;
        std::vector<Bounds> units;
    };
    const Case cases[] = {
        {"zero", 0, {}},
        {"negative", -5, {}},
        {"NaN", kNaN, {}},
        {"infinite", kInfinity, {}},
        {"short", 20, {{0, 20, 0, 20}}},
        {"75 s", 75, {{0, 75, 0, 75}}},
        {"100 s", 100, {{0, 60, 0, 62}, {60, 100, 58, 100}}},
        {"150.5 s", 150.5, {{0, 60, 0, 62}, {60, 120, 58, 122}, {120, 150.5, 118, 150.5}}},
    };
    for (const auto& c : cases) expectUnits(Policy::plan(c.duration, {}, 0.25), c.units, c.name);
    // An unusable frame length means no search either.
    for (const double f : {0.0, -0.25, kNaN, kInfinity}) {
        expectUnits(Policy::plan(100, std::vector<float>(400, 1.0f), f), {{0, 60, 0, 62}, {60, 100, 58, 100}},
                    "unusable frame length");
    }
}

// A loud envelope of 0.25 s frames over `seconds`, quiet at the given times.
std::vector<float> envelope(double seconds, std::initializer_list<double> quietAt) {
    // The slot is the time divided by 0.25, so 200 s gives 800 frames and quiet at 50 s lands on
    // frame 200. Nothing checks the index: a quiet time must lie below `seconds`.
    std::vector<float> energy(static_cast<std::size_t>(seconds / 0.25), 1.0f);
    for (const double t : quietAt) energy[static_cast<std::size_t>(t / 0.25)] = 0.0f;
    return energy;
}

TEST(MeetingQualityPlan, CutsFallOnTheQuietestFrameNearestSixtySeconds) {
    struct Case {
        const char* name;
        std::vector<float> energy;
        double firstCut;
    };
    // The search covers 45 to 75 s after the unit's start, both ends included. Equal energies are
    // settled by distance from 60 s: 65 beats 50 (5 against 10), while 55 and 65 tie and the
    // earlier wins. A 52 s envelope has 208 frames, all equally loud, so its last one, at 51.75 s,
    // is nearest. With no frame in the window the cut falls back to 60.
    const Case cases[] = {
        {"quiet at 50 s", envelope(200, {50}), 50},
        {"equal at 50 and 65 s: nearer 60 wins", envelope(200, {50, 65}), 65},
        {"equal at 55 and 65 s: earlier wins", envelope(200, {55, 65}), 55},
        {"quiet at 44 s is before the window", envelope(200, {44}), 60},
        {"quiet at 76 s is after the window", envelope(200, {76}), 60},
        {"quiet at 45 s is the window's first frame", envelope(200, {45}), 45},
        {"quiet at 75 s is its last", envelope(200, {75}), 75},
        {"envelope ends at 52 s, search there only", envelope(52, {}), 51.75},
        {"envelope ends before 45 s", envelope(40, {}), 60},
    };
    for (const auto& c : cases) {
        const auto units = Policy::plan(200, c.energy, 0.25);
        ASSERT_GE(units.size(), 2u) << c.name;
        EXPECT_DOUBLE_EQ(units[0].endTime, c.firstCut) << c.name;
        // Units tile the recording with no gap and every one but the last is 45 to 75 s.
        for (std::size_t i = 1; i < units.size(); ++i) {
            // Compared exactly, since neighbouring units must share the same double: a word is
            // assigned by its midpoint, and a tiny gap or overlap could lose it or count it twice.
            EXPECT_EQ(units[i].startTime, units[i - 1].endTime) << c.name;
            EXPECT_GE(units[i - 1].endTime - units[i - 1].startTime, 45) << c.name;
            EXPECT_LE(units[i - 1].endTime - units[i - 1].startTime, 75) << c.name;
        }
        EXPECT_EQ(units.back().endTime, 200) << c.name;
    }
}

TEST(MeetingQualityPlan, RefusesDurationsAndFrameLengthsThatWouldOverflow) {
    // A frame length so small that the frame index of the recording's end
    // does not fit: no plan rather than wrapped indices.
    EXPECT_TRUE(Policy::plan(3600, {1.0f, 0.0f}, 1e-300).empty());
    // Here 3600 divided by the smallest positive double is itself too large for a double and
    // becomes infinity, whereas the case above gives a finite value of about 3.6e303 that no
    // integer index can hold.
    EXPECT_TRUE(Policy::plan(3600, {1.0f, 0.0f}, std::numeric_limits<double>::denorm_min()).empty());
    // A duration beyond the longest planned recording: no unbounded plan.
    EXPECT_TRUE(Policy::plan(Policy::maximumPlannedDuration + 1, {}, 0.25).empty());
    // This duration is finite, so a test for finiteness would not stop it; the upper limit has to.
    EXPECT_TRUE(Policy::plan(1e300, {}, 0.25).empty());
    // The longest planned recording still plans, a unit a minute.
    EXPECT_EQ(Policy::plan(Policy::maximumPlannedDuration, {}, 0.25).size(), 48u * 60u);
}

}  // namespace
}  // namespace vantoril::core
