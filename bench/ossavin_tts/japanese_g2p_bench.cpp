// The Japanese front end over 10,000 words, in words per second (the text
// is repeated sentences until the tokenizer cuts at least 10,000 words; the
// counter counts 10,000): normalisation and number reading, the lattice over
// a small written MeCab dictionary with unknown katakana, Latin and kanji
// runs, grouping by the word list, the kana rules and punctuation spacing.
// The argument 0 times the tokenizer alone, 1 the whole phonemizer.
//
// BM_JapaneseG2PParentheses reads texts of one opening parenthesis after
// another, from 128 KiB to the 1 MiB the front end accepts; each becomes a
// quotation mark, so the passes over the output meet as many marks as the
// text has bytes. The argument 0 reads each as a word of its own (the
// tokenizer's lattice then takes most of the time), 1 reads the run as one
// word, as the usual character table groups symbols (the passes after the
// tokenizer then take most of it). The fitted complexity should be N (time
// per byte flat across the sizes), not N^2.
#include <benchmark/benchmark.h>

#include <string>

#include "ossavin/tts/japanese/japanese_fixture.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_g2p.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_text_normalizer.h"
#include "support/common/temp_dir.h"

namespace {

constexpr std::size_t kWords = 10'000;

ossavin::testing::MecabFixture benchFixture() {
    auto fixture = ossavin::testing::standardFixture();
    for (const auto& [surface, reading] :
         std::initializer_list<std::pair<const char*, const char*>>{{"へ", "エ"},
                                                                    {"の", "ノ"},
                                                                    {"に", "ニ"},
                                                                    {"は", "ワ"},
                                                                    {"を", "オ"},
                                                                    {"行く", "イク"},
                                                                    {"今日", "キョー"},
                                                                    {"学生", "ガクセー"},
                                                                    {"さんぽ", "サンポ"},
                                                                    {"しゅっぱつ", "シュッパツ"}})
        fixture.system.push_back({surface, 1, 2, 200, std::string("x,") + reading + "," + reading});
    fixture.costs = {{1, 1, 50}, {2, 2, 80}, {2, 1, -20}};
    fixture.wordList = "くるまで\nさんぽに\n";
    return fixture;
}

std::string japaneseText(const ossavin::JapaneseTokenizer& tokenizer) {
    const std::string sentence =
        "今日は「がっこう」へくるまで行く。東京のテレビに12時、学生はさんぽをしゅっぱつ！ Tokyo（ｶﾞｯｺｰ）3～5漢字。";
    const auto perSentence = tokenizer.tokenize(ossavin::japanese_cutlet::normalize(sentence)).size();
    std::string text;
    for (std::size_t words = 0; words < kWords; words += perSentence) text += sentence;
    return text;
}

void BM_JapaneseG2P(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeMecabFolder(dir.path(), benchFixture());
    ossavin::JapaneseG2P g2p(dir.path());
    const ossavin::JapaneseTokenizer tokenizer(std::make_shared<const ossavin::JapaneseMecabDictionary>(dir.path()));
    const auto text = japaneseText(tokenizer);
    const auto normalized = ossavin::japanese_cutlet::normalize(text);
    for (auto _ : state) {
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(tokenizer.tokenize(normalized));
        else
            benchmark::DoNotOptimize(g2p.phonemize(text));
    }
    state.counters["words/s"] = benchmark::Counter(
        static_cast<double>(kWords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_JapaneseG2PParentheses(benchmark::State& state) {
    test_support::TempDir dir;
    ossavin::testing::writeMecabFolder(dir.path(), state.range(1) == 0
                                                       ? ossavin::testing::standardFixture()
                                                       : ossavin::testing::fixtureGroupingParentheses());
    ossavin::JapaneseG2P g2p(dir.path());
    const std::string text(static_cast<std::size_t>(state.range(0)), '(');
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * static_cast<std::int64_t>(state.iterations()));
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_JapaneseG2P)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JapaneseG2PParentheses)
    ->RangeMultiplier(2)
    ->Ranges({{1 << 17, ossavin::JapaneseG2P::kMaximumInputBytes}, {0, 0}})
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JapaneseG2PParentheses)
    ->RangeMultiplier(2)
    ->Ranges({{1 << 17, ossavin::JapaneseG2P::kMaximumInputBytes}, {1, 1}})
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
