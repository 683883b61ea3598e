#pragma once
// A tiny Cohere model set written as real ML programs with the family's
// tensor names and shapes: the encoder returns [1, 438, 4] states holding
// the mel feature length; the cache-external decoder counts its calls in
// key cache 0 (so tokens come out right only when the updated caches are
// fed back), checks that the self-attention mask opens exactly the
// positions up to the step, and emits, for the k-th token,
//   16 + (k mod period)
// while k × framesPerToken mel frames lie inside the feature length, then
// the end token 3. With 50 mel frames (0.5 s) per token and a period of 60,
// windows starting 30 s apart give every frame the same token.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ossavin::testing {

struct CohereFixtureOptions {
    int framesPerToken = 50;
    int period = 60;
    bool neverEnd = false;      // never emits the end token
    bool cacheExternal = true;  // declares k_cache_0
    bool nanLogits = false;
    std::string droppedCacheOutput;  // an "_out" cache left out
    std::string vocabularyJson;      // replaces the generated vocab.json
};

// Writes <root>/vocab.json and <root>/q8/{encoder, v2 decoder}.
void writeCohereModelSet(const std::filesystem::path& root, const CohereFixtureOptions& options = {});

// The tokens the tiny models give for `samples` samples of audio.
std::vector<std::int32_t> cohereReferenceTokens(std::size_t samples, const CohereFixtureOptions& options = {});

}  // namespace ossavin::testing
