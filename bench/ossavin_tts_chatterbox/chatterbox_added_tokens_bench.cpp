// Cutting added tokens out of a hostile text: 64 KiB of "[", each one a
// place where the 2,001 added tokens of a multilingual-sized tokenizer
// ("[SPACE]" and 2,000 tags "[t0000]" .. "[t1999]") may start. The
// tokenizers' trie matcher against the plain rule that compares every token
// at every place, in the same run; the ratio of their times is what counts.
// Arg: 1 for the multilingual tokenizer (tokens only at "["), 0 for Nano
// (tokens anywhere). Not run in CI.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/ossavin/tts/chatterbox/added_tokens_reference.h"
#include "ossavin/tts/chatterbox/chatterbox_added_tokens.h"

namespace {

using ossavin::chatterbox_text::AddedToken;

std::vector<AddedToken> tokens() {
    std::vector<AddedToken> out{{"[SPACE]", 0}};
    char tag[16];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(tag, sizeof tag, "[t%04d]", i);
        out.push_back({tag, i + 1});
    }
    return out;
}

const std::string& hostileText() {
    static const std::string text(64 * 1024, '[');
    return text;
}

void BM_AddedTokensTrie(benchmark::State& state) {
    const ossavin::chatterbox_text::AddedTokenSet set(tokens());
    for (auto _ : state)
        benchmark::DoNotOptimize(ossavin::chatterbox_text::splitAddedTokens(hostileText(), set, state.range(0) != 0));
}
BENCHMARK(BM_AddedTokensTrie)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_AddedTokensOneByOneReference(benchmark::State& state) {
    const auto all = tokens();
    for (auto _ : state)
        benchmark::DoNotOptimize(chatterbox_test::splitAddedTokensOneByOne(hostileText(), all, state.range(0) != 0));
}
BENCHMARK(BM_AddedTokensOneByOneReference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The worst a tokenizer file can make it: one token of the longest length
// allowed that every place of the text starts but none finishes.
void BM_AddedTokensLongestTokenTrie(benchmark::State& state) {
    const std::string longest = std::string(ossavin::chatterbox_text::kMaximumAddedTokenBytes - 1, '[') + "x";
    const ossavin::chatterbox_text::AddedTokenSet set({{longest, 1}});
    for (auto _ : state) benchmark::DoNotOptimize(ossavin::chatterbox_text::splitAddedTokens(hostileText(), set, true));
}
BENCHMARK(BM_AddedTokensLongestTokenTrie)->Unit(benchmark::kMillisecond);

void BM_AddedTokensLongestTokenOneByOneReference(benchmark::State& state) {
    const std::vector<AddedToken> all{
        {std::string(ossavin::chatterbox_text::kMaximumAddedTokenBytes - 1, '[') + "x", 1}};
    for (auto _ : state) benchmark::DoNotOptimize(chatterbox_test::splitAddedTokensOneByOne(hostileText(), all, true));
}
BENCHMARK(BM_AddedTokensLongestTokenOneByOneReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
