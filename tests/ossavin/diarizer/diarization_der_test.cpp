// The frame-based diarization error rate: mapping, components, the collar,
// frame rounding and refused arguments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ossavin/diarizer/der_frame_grid.h"
#include "ossavin/diarizer/diarization_der.h"

namespace ossavin {
namespace {

using Turns = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

TEST(DiarizationDERTest, ScoresHypothesesAgainstTheReference) {
    const Turns alternating{{"A", 0, 10}, {"B", 10, 20}};
    const struct {
        const char* name;
        Turns ref, hyp;
        double step, collar;
        double der, confusion, falseAlarm, miss, total;
        Mapping mapping;
    } cases[] = {
        {"perfect", alternating, {{"x", 0, 10}, {"y", 10, 20}}, 0.01, 0, 0, 0, 0, 0, 20, {{"x", "A"}, {"y", "B"}}},
        {"labels are independent texts",
         alternating,
         {{"B", 0, 10}, {"A", 10, 20}},
         0.01,
         0,
         0,
         0,
         0,
         0,
         20,
         {{"B", "A"}, {"A", "B"}}},
        // Equal overlap with both: the lower reference index wins.
        {"one speaker for two", alternating, {{"x", 0, 20}}, 0.01, 0, 0.5, 10, 0, 0, 20, {{"x", "A"}}},
        {"empty hypothesis", alternating, {}, 0.01, 0, 1.0, 0, 0, 20, 20, {}},
        {"empty reference", {}, {{"x", 0, 5}}, 0.01, 0, 0, 0, 5, 0, 0, {}},
        {"both empty", {}, {}, 0.01, 0, 0, 0, 0, 0, 0, {}},
        {"two hypotheses over one",
         {{"A", 0, 10}},
         {{"x", 0, 10}, {"y", 0, 10}},
         0.01,
         0,
         1.0,
         0,
         10,
         0,
         10,
         {{"x", "A"}}},
        // Turns given out of order, one speaker in two turns.
        {"turns in any order",
         {{"B", 10, 20}, {"A", 0, 10}},
         {{"y", 10, 20}, {"x", 0, 5}, {"x", 5, 10}},
         0.01,
         0,
         0,
         0,
         0,
         0,
         20,
         {{"x", "A"}, {"y", "B"}}},
        // Overlapping reference speakers each count.
        {"overlapped speech",
         {{"A", 0, 10}, {"B", 5, 10}},
         {{"x", 0, 10}},
         0.01,
         0,
         5.0 / 15,
         0,
         0,
         5,
         15,
         {{"x", "A"}}},
        // F = 3, frames 0 and 1 active.
        {"coarse grid", {{"A", 0, 1}}, {{"x", 0, 1}}, 0.5, 0, 0, 0, 0, 0, 1.0, {{"x", "A"}}},
        // 0.5 rounds down to frame 0 and 1.5 down to frame 1: one frame.
        {"halves round down", {{"A", 0.25, 0.75}}, {{"x", 0.25, 0.75}}, 0.5, 0, 0, 0, 0, 0, 0.5, {{"x", "A"}}},
        // The reference's halves round down onto the hypothesis's whole
        // frame 0; rounded up, they would miss it by a frame on each side.
        {"halves meet whole frames", {{"A", 0.25, 0.75}}, {{"x", 0, 0.5}}, 0.5, 0, 0, 0, 0, 0, 0.5, {{"x", "A"}}},
        // The collar unscores 0-24, 975-1024 and 1975-2000.
        {"collar", alternating, {{"x", 0, 10}, {"y", 10, 20}}, 0.01, 0.5, 0, 0, 0, 0, 19.0, {{"x", "A"}, {"y", "B"}}},
        // Hypothesis boundaries never move the mask: the late start of y is
        // outside the collar and counts as missed speech.
        {"hypothesis boundaries are scored",
         alternating,
         {{"x", 0, 10}, {"y", 11, 20}},
         0.01,
         0.5,
         0.75 / 19,
         0,
         0,
         0.75,
         19.0,
         {{"x", "A"}, {"y", "B"}}},
        // A turn of no length registers its label, nothing else.
        {"empty turn", {{"A", 0, 10}, {"C", 5, 5}}, {{"x", 0, 10}}, 0.01, 0.5, 0, 0, 0, 0, 9.5, {{"x", "A"}}},
        // Negative ends do not shrink the extent.
        {"negative times", {{"A", -3, -1}, {"B", 0, 1}}, {{"x", 0, 1}}, 0.01, 0, 0, 0, 0, 0, 1, {{"x", "B"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar);
        EXPECT_NEAR(r.der, c.der, 1e-9);
        EXPECT_NEAR(r.confusion, c.confusion, 1e-9);
        EXPECT_NEAR(r.falseAlarm, c.falseAlarm, 1e-9);
        EXPECT_NEAR(r.miss, c.miss, 1e-9);
        EXPECT_NEAR(r.totalRefSpeech, c.total, 1e-9);
        EXPECT_EQ(r.mapping, c.mapping);
    }
}

TEST(DiarizationDERTest, AHypothesisSpeakerWithoutOverlapStaysUnmapped) {
    // y never overlaps B: the solver pairs them, the overlap rule drops it.
    const auto r = DiarizationDER::compute({{"A", 0, 10}, {"B", 10, 20}}, {{"x", 0, 20}, {"y", 25, 30}}, 0.01, 0);
    EXPECT_EQ(r.mapping, (Mapping{{"x", "A"}}));
    EXPECT_NEAR(r.falseAlarm, 5, 1e-9);
    EXPECT_NEAR(r.confusion, 10, 1e-9);
}

// `count` labels, each talking over the whole of [0, seconds).
Turns crowd(const std::string& prefix, int count, double seconds) {
    Turns turns;
    for (int i = 0; i < count; ++i) turns.push_back({prefix + std::to_string(i), 0, seconds});
    return turns;
}

TEST(DiarizationDERTest, RefusesBrokenArgumentsAndUnboundedGrids) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const Turns ref{{"A", 0, 10}};
    const struct {
        const char* name;
        Turns ref;
        double step, collar;
        Turns hyp = {};
    } cases[] = {
        {"zero step", ref, 0, 0},
        {"negative step", ref, -0.01, 0},
        {"not-a-number step", ref, nan, 0},
        {"negative collar", ref, 0.01, -1},
        {"infinite collar", ref, 0.01, inf},
        {"not-a-number time", {{"A", 0, nan}}, 0.01, 0},
        {"infinite time", {{"A", 0, inf}}, 0.01, 0},
        // A billion seconds at 10 ms: far beyond the grid the scorer builds.
        {"grid too large", {{"A", 0, 1e9}}, 0.01, 0},
        {"step too small", ref, 1e-300, 0},
        // A small grid, but the speaker mapping grows with the cube of the
        // labels.
        {"too many labels", crowd("r", 501, 0.1), 0.01, 0},
        {"too many hypothesis labels", ref, 0.01, 0, crowd("h", 501, 0.1)},
        // 20,001 frames of 400 × 400 speakers all talking at once.
        {"too many pairs talking at once", crowd("r", 400, 200), 0.01, 0, crowd("h", 400, 200)},
    };
    for (const auto& c : cases)
        EXPECT_THROW(DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar), std::invalid_argument) << c.name;
    // The largest label count still scores.
    EXPECT_EQ(DiarizationDER::compute(crowd("r", 500, 0.1), crowd("h", 1, 0.1), 0.01, 0).mapping.size(), 1u);
}

// The grid as it was first computed: every turn marks each frame it covers,
// every reference edge clears each frame of its collar.
std::vector<std::uint8_t> markedFrames(const Turns& turns, const std::vector<std::size_t>& labelOfTurn,
                                       std::size_t labelCount, std::int64_t frames, double step) {
    std::vector<std::uint8_t> active(static_cast<std::size_t>(frames) * labelCount, 0);
    for (std::size_t t = 0; t < turns.size(); ++t) {
        if (!(turns[t].start < turns[t].end)) continue;
        const auto first = der_grid::clampFrame(der_grid::frameIndex(turns[t].start, step), frames);
        const auto last = der_grid::clampFrame(der_grid::frameIndex(turns[t].end, step), frames);
        for (auto f = first; f < last; ++f) active[static_cast<std::size_t>(f) * labelCount + labelOfTurn[t]] = 1;
    }
    return active;
}

std::vector<std::uint8_t> clearedFrames(const Turns& ref, std::int64_t frames, double step, double collar) {
    std::vector<std::uint8_t> scored(static_cast<std::size_t>(frames), 1);
    if (collar == 0) return scored;
    for (const auto& turn : ref) {
        if (!(turn.start < turn.end)) continue;
        for (const double t : {turn.start, turn.end}) {
            const auto first = der_grid::clampFrame(std::floor((t - collar / 2) / step), frames);
            const auto last = der_grid::clampFrame(std::ceil((t + collar / 2) / step), frames);
            std::fill(scored.begin() + first, scored.begin() + last, 0);
        }
    }
    return scored;
}

// Random turns of a few labels: overlapping, nested, touching, empty,
// reversed, before 0 and past the grid, on and off the frame halves.
TEST(DiarizationDERTest, TheFrameGridMatchesMarkingEveryFrameOfEveryTurn) {
    std::mt19937 random(79);
    const auto time = [&](std::int64_t frames, double step) {
        switch (random() % 4) {
            case 0: return (static_cast<double>(random() % (2 * frames + 8)) - 4) * step / 2;  // whole and half frames
            case 1: return std::uniform_real_distribution<double>(-2 * step, (frames + 2) * step)(random);
            case 2: return static_cast<double>(random() % 3) * step;                // crowding the start
            default: return static_cast<double>(frames - 1 - random() % 3) * step;  // and the end
        }
    };
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        const double step = trial % 3 == 0 ? 0.5 : trial % 3 == 1 ? 0.01 : 0.3;
        const auto frames = static_cast<std::int64_t>(1 + random() % 60);
        const std::size_t labels = 1 + random() % 4;
        Turns turns;
        std::vector<std::size_t> labelOfTurn;
        const std::size_t count = random() % 12;
        for (std::size_t t = 0; t < count; ++t) {
            labelOfTurn.push_back(random() % labels);
            const double a = time(frames, step), b = time(frames, step);
            turns.push_back({"s" + std::to_string(labelOfTurn.back()), random() % 5 == 0 ? b : std::min(a, b),
                             random() % 5 == 0 ? a : std::max(a, b)});
        }
        EXPECT_EQ(der_grid::activeFrames(turns, labelOfTurn, labels, frames, step),
                  markedFrames(turns, labelOfTurn, labels, frames, step));
        for (const double collar : {0.0, step / 3, step, 2.5 * step, 1000.0})
            EXPECT_EQ(der_grid::scoredFrames(turns, frames, step, collar), clearedFrames(turns, frames, step, collar))
                << "collar " << collar;
    }
}

}  // namespace
}  // namespace ossavin
