// Costs of the text services on a dictation-sized text (about 2 KB, mixed
// scripts and emoji), per call.
#include <benchmark/benchmark.h>

#include <string>

#include "base/text/text.h"

namespace {

std::string dictation() {
    std::string text;
    for (int i = 0; i < 20; ++i)
        text +=
            "Um, so I think the caf\u00E9 meeting at 10:30 went well \U0001F44D\U0001F3FD, "
            "uh, Stra\u00DFe na\u0308ive \uFF21\uFF22 ";
    return text;
}

void BM_GraphemeCount(benchmark::State& state) {
    const std::string text = dictation();
    for (auto _ : state) benchmark::DoNotOptimize(base::text::graphemeCount(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GraphemeCount);

void BM_FoldAll(benchmark::State& state) {
    const std::string text = dictation();
    for (auto _ : state)
        benchmark::DoNotOptimize(base::text::folded(
            text, {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true}));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FoldAll);

void BM_RegexMatches(benchmark::State& state) {
    const std::string text = dictation();
    const base::text::Regex filler(
        "(?i)(?<![\\p{L}\\p{M}\\p{N}_'\u2019\\-\u2010\u2011])(?:ummm|uhhh|umm|uhh|uhm|erm|ehm|um|uh)"
        "(?![\\p{L}\\p{M}\\p{N}_'\u2019\\-\u2010\u2011])");
    for (auto _ : state) benchmark::DoNotOptimize(filler.matches(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RegexMatches);

void BM_CaseInsensitiveContains(benchmark::State& state) {
    const std::string text = dictation();
    for (auto _ : state)
        benchmark::DoNotOptimize(base::text::localizedCaseInsensitiveContains(text, "WENT WELL", "en_US"));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CaseInsensitiveContains);

void BM_StandardCompare(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(base::text::localizedStandardCompare("USB Mic 10", "usb mic 9", "en_US"));
}
BENCHMARK(BM_StandardCompare);

void BM_SpellOut(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(base::text::spellOut(1234567));
}
BENCHMARK(BM_SpellOut);

}  // namespace

BENCHMARK_MAIN();
