// Alias application and formatting over a long meeting transcript: the cost
// the store pays on every finished transcription and the benchmarks pay per
// case.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/presentation/transcript_presentation.h"

namespace {

using vantoril::core::TranscriptAlias;
using vantoril::core::TranscriptionMode;
using vantoril::core::TranscriptPresentation;

std::string transcript(int words) {
    // The 14 words include "git hub" and "new york", and "café" with its accent, whereas the alias
    // list spells that spoken form without one.
    static const char* vocabulary[] = {"we",     "pushed", "the", "fix",  "to",     "git",  "hub",
                                       "before", "the",    "new", "york", "review", "café", "meeting,"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        // Every 17th word starts a new line. As 17 and 14 share no factor, the break moves through
        // the phrases: at word 34 it falls between "git" and "hub".
        if (i) text += (i % 17 == 0) ? "\n" : " ";
        text += vocabulary[i % 14];
    }
    return text;
}

std::vector<TranscriptAlias> aliases(int count) {
    std::vector<TranscriptAlias> list = {{"git hub", "GitHub"}, {"new york", "New York"}, {"cafe", "Café"}};
    // These come on top of the three fixed aliases, so a count of 10 gives 13. None of the "term N
    // phrase" forms occurs in transcript(), so they add only search cost.
    for (int i = 0; i < count; ++i) list.push_back({"term " + std::to_string(i) + " phrase", "T" + std::to_string(i)});
    return list;
}

void BM_ApplyAliases(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(state.range(0)));
    const auto list = aliases(static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptPresentation::applyAliases(text, list));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The first argument is the number of words, the second the number of added aliases.
BENCHMARK(BM_ApplyAliases)->Args({200, 10})->Args({5000, 10})->Args({5000, 200});

void BM_FormatDictation(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptPresentation::format(text, TranscriptionMode::dictation));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatDictation)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
