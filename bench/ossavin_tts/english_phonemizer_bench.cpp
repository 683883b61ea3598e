// The English phonemizer over a 10,000-word text, in words per second, with
// the fixture lexicon and the tiny G2P model (which spells a word back
// letter by letter, one decoder run per letter) for the words no lexicon
// knows. The share of such words is the benchmark's argument, in percent.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ossavin/tts/g2p_fixture.h"
#include "ossavin/tts/english_phonemizer_fixture.h"
#include "ossavin/tts/g2p/g2p_model.h"
#include "ossavin/tts/kokoro/g2p/english/roveru_zed_english_phonemizer.h"
#include "ossavin/tts/shared/english_text_normalizer.h"
#include "support/common/temp_dir.h"

namespace {

constexpr int kWords = 10'000;

// Known words with punctuation, possessives, compounds and initialisms, and
// every hundredth word unknown per point of `unknownPercent`.
std::string englishText(int unknownPercent) {
    const std::vector<std::string> known = {"The",    "quick",  "brown", "fox",           "jumps", "over",
                                            "the",    "lazy",   "dog's", "mother-in-law", "NATO,", "AI",
                                            "hello,", "world.", "cat's", "don't",         "Co-op", "us!"};
    const std::vector<std::string> unknown = {"zorp", "blick", "quagga", "vexil", "plonk"};
    std::string text;
    for (int i = 0; i < kWords; ++i) {
        const bool isUnknown = (i % 100) < unknownPercent;
        text += isUnknown ? unknown[static_cast<std::size_t>(i) % unknown.size()]
                          : known[static_cast<std::size_t>(i) % known.size()];
        text += ' ';
    }
    return text;
}

void BM_EnglishPhonemizer(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeG2PFolder(dir.path());
    ossavin::G2PModel g2p(ossavin::G2PModelOptions{.folder = dir.path()});
    g2p.loadIfNeeded();
    const ossavin::RoveruZedEnglishPhonemizer phonemizer(ossavin::testing::englishFixtureLexicons(),
                                                         ossavin::testing::englishFixtureCustomLexicon(),
                                                         ossavin::testing::englishFixturePunctuation());
    const auto fallback = [&g2p](const std::string& word) { return g2p.phonemize(word); };
    const std::string text = englishText(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize(text, fallback));
    state.counters["words/s"] = benchmark::Counter(
        static_cast<double>(kWords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnglishPhonemizer)->Arg(0)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_EnglishTextNormalizer(benchmark::State& state) {
    // 14 words a sentence.
    std::string text;
    for (int i = 0; i < kWords / 10; ++i) text += "At 3:05 pm in 1999 she sold 42 of the 1990s records, 3.14 each. ";
    for (auto _ : state) benchmark::DoNotOptimize(ossavin::EnglishTextNormalizer::normalize(text));
    state.counters["words/s"] = benchmark::Counter(
        static_cast<double>(kWords / 10 * 14) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnglishTextNormalizer)->Unit(benchmark::kMillisecond);

// "1 " repeated to the argument's length in bytes: a number every two bytes,
// the most replacements a text of that length can hold. The time should grow
// with the length, not its square; the fitted complexity says which.
void BM_EnglishTextNormalizerDenseNumbers(benchmark::State& state) {
    std::string text;
    for (std::int64_t i = 0; i < state.range(0) / 2; ++i) text += "1 ";
    for (auto _ : state) benchmark::DoNotOptimize(ossavin::EnglishTextNormalizer::normalize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * static_cast<std::int64_t>(state.iterations()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EnglishTextNormalizerDenseNumbers)
    ->RangeMultiplier(4)
    ->Range(1 << 14, 1 << 20)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
