// The French and Spanish front ends over a 10,000-word text each, in words
// per second: number spelling, then the phonemizer. French reads its words
// from a small lexicon and sends the others to the multilingual model (the
// echo program of the tests, which spells a word back one decoder run per
// byte); the fallback cache is warm after the first run, so the figure is
// the rules' cost. The argument is the share of words the lexicon lacks, in
// percent. Spanish runs its rules with an empty lexicon.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ossavin/tts/g2p/multilingual_g2p_model.h"
#include "ossavin/tts/kokoro/g2p/french/french_g2p.h"
#include "ossavin/tts/kokoro/g2p/romance_number_normalizer.h"
#include "ossavin/tts/kokoro/g2p/spanish/spanish_g2p.h"
#include "ossavin/tts/romance/multilingual_g2p_fixture.h"
#include "support/common/temp_dir.h"

namespace {

constexpr int kWords = 10'000;

std::string textOf(const std::vector<std::string>& words) {
    std::string text;
    for (int i = 0; i < kWords; ++i) text += words[static_cast<std::size_t>(i) % words.size()] + ' ';
    return text;
}

ossavin::RoveruZedLexicon frenchLexicon() {
    ossavin::RoveruZedLexicon lexicon;
    lexicon.lower = {{"les", "le"},     {"amis", "ami"},   {"de", "də"},         {"mon", "mɔ̃"},    {"petit", "pəti"},
                     {"frère", "fʁɛʁ"}, {"sont", "sɔ̃"},    {"arrivés", "aʁive"}, {"à", "a"},       {"heures", "œʁ"},
                     {"et", "e"},       {"demie", "dəmi"}, {"ami", "ami"},       {"héros", "eʁo"}, {"vingt", "vɛ̃"}};
    lexicon.hAspireWords = {"héros"};
    return lexicon;
}

void BM_FrenchFrontEnd(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeMultilingualG2PFolder(dir.path());
    ossavin::MultilingualG2PModel model({.folder = dir.path()});
    model.ensureModelsAvailable();
    ossavin::FrenchG2P g2p(frenchLexicon(), [&model](const std::string& word) -> std::optional<std::string> {
        const auto symbols = model.phonemize(word, ossavin::MultilingualG2PLanguage::french);
        if (!symbols) return std::nullopt;
        std::string joined;
        for (const auto& symbol : *symbols) joined += symbol;
        return joined;
    });
    // Twenty words a round: known words, elisions, liaison, an acronym, a
    // compound, numbers, and `unknown` of them for the model.
    const auto unknown = static_cast<std::size_t>(state.range(0)) / 5;
    std::vector<std::string> words = {"Les",     "amis",   "de",  "mon",    "petit", "frère",  "sont",
                                      "arrivés", "à",      "21",  "heures", "et",    "demie,", "l'ami",
                                      "SNCF",    "dis-le", "les", "héros",  "vingt", "ans."};
    const std::vector<std::string> strange = {"zorglub", "bidule", "truc", "machin"};
    for (std::size_t i = 0; i < unknown && i < words.size(); ++i) words[i] = strange[i % strange.size()];
    const auto text = textOf(words);
    using Language = ossavin::RomanceNumberNormalizer::Language;
    for (auto _ : state)
        benchmark::DoNotOptimize(g2p.phonemize(ossavin::RomanceNumberNormalizer::normalize(text, Language::french)));
    state.counters["words/s"] = benchmark::Counter(
        static_cast<double>(kWords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrenchFrontEnd)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_SpanishFrontEnd(benchmark::State& state) {
    const auto text = textOf({"¿Qué", "tal?",        "Un",     "beso",      "para",      "la",     "universidad",
                              "en",   "Granada,",    "con",    "25",        "pingüinos", "y",      "el",
                              "PSOE", "rápidamente", "verdad", "absoluta.", "Hoy",       "llueve."});
    using Language = ossavin::RomanceNumberNormalizer::Language;
    for (auto _ : state)
        benchmark::DoNotOptimize(ossavin::SpanishG2P::phonemize(
            ossavin::RomanceNumberNormalizer::normalize(text, Language::spanish), ossavin::RoveruZedLexicon::empty()));
    state.counters["words/s"] = benchmark::Counter(
        static_cast<double>(kWords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpanishFrontEnd)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
