// Costs of the text services on a dictation-sized text (about 2 KB, mixed
// scripts and emoji), per call, and of a replacement over a long text.
#include <benchmark/benchmark.h>

#include <string>

#include "base/text/ascii.h"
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

// A caller's whole text with a match every other character (a speech front
// end's punctuation fold on a mebibyte of dashes): one pass, not one move of
// the tail per match.
void BM_ReplacingAllInAMebibyte(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20)) text += "a\u2014";
    for (auto _ : state) benchmark::DoNotOptimize(base::text::replacingAll(text, "\u2014", "-"));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReplacingAllInAMebibyte);

}  // namespace

BENCHMARK_MAIN();
