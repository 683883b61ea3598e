// Character error rate of long transcripts: a whole meeting (100,000 scored
// characters) through the bit-parallel distance, and the plain row-by-row
// table it replaced on the same interned characters at shorter lengths; and
// the word alignment of two long transcripts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/scoring/edit_distance.h"
#include "core/scoring/transcript_scorer.h"

namespace {

using namespace vantoril::core;

// Spanish and English meeting-like text of about `characters` scored
// characters, and a hypothesis with roughly one word in twelve changed.
std::pair<std::string, std::string> meeting(std::size_t characters) {
    static const char* words[] = {"mañana",     "vamos", "a",       "revisar", "el",  "informe", "del",
                                  "proyecto",   "then",  "we",      "ship",    "the", "release", "después",
                                  "enviaremos", "un",    "resumen", "claro",   "al",  "equipo",  "build"};
    std::mt19937 random(7);
    std::string reference;
    std::string hypothesis;
    std::size_t scored = 0;
    while (scored < characters) {
        const std::string word = words[random() % 21];
        reference += word + " ";
        scored += word.size();
        switch (random() % 12) {
            case 0: break;                                                         // deleted
            case 1: hypothesis += std::string(words[random() % 21]) + " "; break;  // substituted
            default: hypothesis += word + " "; break;
        }
    }
    return {reference, hypothesis};
}

void BM_CharacterErrorRate(benchmark::State& state) {
    const auto [reference, hypothesis] = meeting(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptScorer::characterErrorRate(reference, hypothesis));
    state.SetLabel(std::to_string(TranscriptScorer::normalizedCharacters(reference).size()) + " characters");
}
BENCHMARK(BM_CharacterErrorRate)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The distance alone on interned characters, fast and plain.
void distances(benchmark::State& state, bool plain) {
    const auto [reference, hypothesis] = meeting(static_cast<std::size_t>(state.range(0)));
    const auto symbols = TranscriptScorer::intern(TranscriptScorer::normalizedCharacters(reference),
                                                  TranscriptScorer::normalizedCharacters(hypothesis));
    for (auto _ : state) {
        if (plain)
            benchmark::DoNotOptimize(TranscriptScorer::plainEditDistance(symbols.first, symbols.second));
        else
            benchmark::DoNotOptimize(
                TranscriptScorer::editDistance(symbols.first, symbols.second, symbols.alphabetSize));
    }
}
void BM_BitParallelDistance(benchmark::State& state) { distances(state, false); }
void BM_PlainTableDistance(benchmark::State& state) { distances(state, true); }
BENCHMARK(BM_BitParallelDistance)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTableDistance)->Arg(10'000)->Arg(30'000)->Unit(benchmark::kMillisecond);

// The word alignment of the strict scorer over two meeting transcripts of
// the given number of words each: its cost per word pair sets the word-pair
// limit of the score command.
void BM_WordAlignment(benchmark::State& state) {
    const auto words = static_cast<std::size_t>(state.range(0));
    // About six scored characters a word.
    const auto [reference, hypothesis] = meeting(words * 6);
    auto referenceWords = TranscriptScorer::normalize(reference);
    auto hypothesisWords = TranscriptScorer::normalize(hypothesis);
    referenceWords.resize(std::min(words, referenceWords.size()));
    hypothesisWords.resize(std::min(words, hypothesisWords.size()));
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptScorer::align(referenceWords, hypothesisWords));
    const double pairs = static_cast<double>(referenceWords.size()) * static_cast<double>(hypothesisWords.size());
    state.counters["time_per_pair"] = benchmark::Counter(pairs * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WordAlignment)->Arg(2'000)->Arg(14'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
