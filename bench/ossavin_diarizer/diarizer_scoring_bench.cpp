// The diarization error rate of one hour against one hour at 10 ms frames,
// of many turns that each last the hour (against the ordinary hour: the
// cost follows frames and labels, not turns × frames), and the Hungarian
// assignment of 64 × 64 costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ossavin/diarizer/diarization_der.h"
#include "ossavin/diarizer/hungarian_assignment.h"

namespace {

// Turns of 2 to 12 s over `seconds`, four speakers, a little overlap.
std::vector<ossavin::DERSpeakerSegment> hourOfTurns(std::uint32_t seed, const char* prefix, double seconds) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> length(2, 12);
    std::uniform_int_distribution<int> speaker(0, 3);
    std::vector<ossavin::DERSpeakerSegment> turns;
    for (double t = 0; t < seconds;) {
        const double end = t + length(random);
        turns.push_back({prefix + std::to_string(speaker(random)), t, end});
        t = end - 0.3;
    }
    return turns;
}

void BM_DerOneHour(benchmark::State& state) {
    const auto ref = hourOfTurns(1, "ref", 3600);
    const auto hyp = hourOfTurns(2, "hyp", 3600);
    for (auto _ : state) benchmark::DoNotOptimize(ossavin::DiarizationDER::compute(ref, hyp, 0.01, 0.25));
}
BENCHMARK(BM_DerOneHour)->Unit(benchmark::kMillisecond);

// state.range(0) turns a side, each from a moment near the start to the end of the hour.
void BM_DerHourLongTurns(benchmark::State& state) {
    std::vector<ossavin::DERSpeakerSegment> ref, hyp;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        ref.push_back({i % 2 ? "A" : "B", 0.001 * static_cast<double>(i), 3600});
        hyp.push_back({i % 3 ? "x" : "y", 0.001 * static_cast<double>(i), 3600});
    }
    for (auto _ : state) benchmark::DoNotOptimize(ossavin::DiarizationDER::compute(ref, hyp, 0.01, 0.25));
}
BENCHMARK(BM_DerHourLongTurns)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Hungarian64(benchmark::State& state) {
    std::mt19937 random(3);
    std::uniform_int_distribution<std::int64_t> cost(0, 1'000'000);
    std::vector<std::int64_t> costs(64 * 64);
    for (auto& c : costs) c = cost(random);
    for (auto _ : state) benchmark::DoNotOptimize(ossavin::HungarianAssignment::solve(costs, 64));
}
BENCHMARK(BM_Hungarian64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
