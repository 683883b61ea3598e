// Keyword spotting over one minute of companion-model output: 750 frames of
// 1025 classes (1024 tokens and the blank), 200 vocabulary terms of 1 to 8
// tokens. Reports the time per term, and the time per table cell of the
// dynamic programme (frames × (2 × tokens + 1)), which should stay flat as
// terms and audio grow.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "ossavin/custom_vocabulary/ctc_dp_algorithm.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"

namespace {

using namespace ossavin;

constexpr int classes = 1025;
constexpr int blank = 1024;

// Log-softmaxed random logits with a strong blank, like speech with pauses.
std::vector<std::vector<float>> logProbs(int frames, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<std::vector<float>> raw(static_cast<std::size_t>(frames), std::vector<float>(classes));
    for (auto& row : raw) {
        for (float& v : row) v = logit(random);
        row[blank] += 6.0f;
    }
    return CtcKeywordSpotter::applyLogSoftmax(raw, blank, 1.0f, 0.0f);
}

CustomVocabularyContext vocabulary(int terms, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(1, 8), token(0, blank - 1);
    CustomVocabularyContext context;
    for (int i = 0; i < terms; ++i) {
        std::vector<int> ids(static_cast<std::size_t>(length(random)));
        for (int& id : ids) id = token(random);
        context.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, ids,
                                   std::nullopt);
    }
    return context;
}

// The whole vocabulary over one minute, with the time per term.
void BM_Spot200TermsOverOneMinute(benchmark::State& state) {
    const auto frames = logProbs(750, 1);
    const auto terms = vocabulary(200, 2);
    const CtcKeywordSpotter spotter(CtcModels{}, blank);
    for (auto _ : state) {
        auto result = spotter.spotKeywordsFromLogProbs(frames, 0.08, terms, -10.0f);
        benchmark::DoNotOptimize(result.detections.data());
    }
    state.SetItemsProcessed(state.iterations() * 200);
    state.counters["per_term"] = benchmark::Counter(static_cast<double>(state.iterations()) * 200,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Spot200TermsOverOneMinute)->Unit(benchmark::kMillisecond);

// One term of N tokens over T frames, with the time per table cell.
void BM_DynamicProgrammeCell(benchmark::State& state) {
    const int T = static_cast<int>(state.range(0));
    const int N = static_cast<int>(state.range(1));
    const auto frames = logProbs(T, 3);
    std::vector<int> tokens;
    for (int i = 0; i < N; ++i) tokens.push_back((i * 97) % blank);
    for (auto _ : state) {
        auto spots = CtcDPAlgorithm::ctcWordSpotMultiple(frames, tokens, -10.0f, true, blank);
        benchmark::DoNotOptimize(spots.data());
    }
    const double cells = static_cast<double>(T) * (2 * N + 1);
    state.counters["per_cell"] = benchmark::Counter(static_cast<double>(state.iterations()) * cells,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DynamicProgrammeCell)
    ->Args({750, 1})
    ->Args({750, 4})
    ->Args({750, 16})
    ->Args({3000, 4})
    ->Args({12000, 4})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
