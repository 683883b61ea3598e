// Vocabulary rescoring of one minute of speech: 150 transcript words over 750
// frames of 1025 classes, against a growing vocabulary of made-up terms (a
// few of them near-misspelt in the transcript, so the CTC comparison runs
// too). Reports the time per call for the term-centric pass (the default)
// and the word-centric pass with and without the BK-tree; the complexity fit
// shows how each grows with the number of terms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"

namespace {

using namespace ossavin;

constexpr int classes = 1025;
constexpr int blank = 1024;
constexpr int frames = 750;
constexpr int words = 150;
constexpr double frameSeconds = 0.08;

// Pieces "▁" and a to z: ids 1 to 27.
std::shared_ptr<const CtcTokenizer> lettersTokenizer() {
    const auto folder = std::filesystem::temp_directory_path() / ("rescoring-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string vocab = R"("<unk>": 0, "▁": 1)";
    for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 2);
    std::ofstream(folder / "tokenizer.json")
        << R"({"model": {"type": "BPE", "vocab": {)" << vocab << R"(}, "merges": []}, "added_tokens": []})";
    auto tokenizer = CtcTokenizer::load(folder);
    std::filesystem::remove_all(folder);
    return tokenizer;
}

std::string madeUpWord(std::mt19937& random, int minLength, int maxLength) {
    std::uniform_int_distribution<int> length(minLength, maxLength), letter('a', 'z');
    std::string word(static_cast<std::size_t>(length(random)), 'a');
    for (char& c : word) c = static_cast<char>(letter(random));
    return word;
}

std::vector<std::vector<float>> logProbs(std::mt19937& random) {
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<std::vector<float>> out(frames, std::vector<float>(classes));
    for (auto& row : out) {
        for (float& v : row) v = logit(random);
        row[blank] += 6.0f;
        float m = *std::max_element(row.begin(), row.end()), sum = 0;
        for (const float v : row) sum += std::exp(v - m);
        for (float& v : row) v -= m + std::log(sum);
    }
    return out;
}

enum class Pass { termCentric, wordCentricLinear, wordCentricTree };

void rescoreOneMinute(benchmark::State& state, Pass pass) {
    const auto termCount = static_cast<int>(state.range(0));
    std::mt19937 random(7);
    const auto tokenizer = lettersTokenizer();
    CustomVocabularyContext vocabulary;
    for (int i = 0; i < termCount; ++i) {
        auto text = madeUpWord(random, 5, 10);
        vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text),
                                      std::nullopt);
    }
    // Everyday-length words, every tenth a term with one letter changed.
    std::vector<TokenTiming> tokens;
    std::string transcript;
    const double wordSeconds = frames * frameSeconds / words;
    for (int i = 0; i < words; ++i) {
        auto word = madeUpWord(random, 2, 8);
        if (i % 10 == 0) {
            word = vocabulary.terms[static_cast<std::size_t>(i / 10) % vocabulary.terms.size()].text;
            word[1] = word[1] == 'e' ? 'a' : 'e';
        }
        tokens.push_back({"\u2581" + word, 0, i * wordSeconds, (i + 1) * wordSeconds, 1});
        transcript += (i ? " " : "") + word;
    }
    const auto probabilities = logProbs(random);
    VocabularyRescorer rescorer(std::make_shared<CtcKeywordSpotter>(CtcModels{}, blank), vocabulary, tokenizer,
                                RescorerConfig{});
    rescorer.useBKTree = pass != Pass::termCentric;
    if (pass == Pass::wordCentricTree) rescorer.bkTree = std::make_shared<BKTree>(vocabulary.terms);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rescorer.ctcTokenRescore(transcript, tokens, probabilities, frameSeconds, 4.5f, 0.5, 0.52f));
    state.SetComplexityN(termCount);
}

// The pass every rescorer runs by default.
void BM_RescoreOneMinute(benchmark::State& state) { rescoreOneMinute(state, Pass::termCentric); }
// The word-centric pass, comparing each word with every term or only with
// the terms the BK-tree finds near it.
void BM_RescoreOneMinuteWordCentric(benchmark::State& state) { rescoreOneMinute(state, Pass::wordCentricLinear); }
void BM_RescoreOneMinuteWordCentricTree(benchmark::State& state) { rescoreOneMinute(state, Pass::wordCentricTree); }

BENCHMARK(BM_RescoreOneMinute)
    ->Arg(50)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_RescoreOneMinuteWordCentric)->Arg(50)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RescoreOneMinuteWordCentricTree)
    ->Arg(50)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
