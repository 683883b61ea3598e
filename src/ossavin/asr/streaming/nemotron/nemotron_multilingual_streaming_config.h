#pragma once
// Geometry, prompt table and language-tag ids of a multilingual Nemotron
// variant, read from its folder's metadata.json. Keys missing from the file,
// or holding another type, take the built-in values; three of those follow
// earlier keys (chunk_ms and total_mel_frames from chunk_mel_frames,
// blank_idx from vocab_size).
//
// Every value is range-checked before anything is sized from it: a chunk of
// 0 frames would never fill, a negative or huge count or shape would drive
// allocations without bound, a carried-over mel cache as long as the
// encoder window leaves no room for new frames, and blank and prompt ids
// must fit the 32-bit model inputs. A value out of range is an error naming
// its key.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ossavin/asr/streaming/nemotron_streaming_config.h"

namespace ossavin {

struct NemotronMultilingualStreamingConfig {
    static constexpr std::size_t maximumPrompts = 10'000;
    static constexpr std::size_t maximumLanguageTags = 10'000;

    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
    std::set<std::int64_t> langTagTokenIds;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;

    // Reads metadata.json. Read errors and JSON errors pass through; a top
    // level that is not an object is ASRError::processingFailed("Invalid
    // multilingual metadata.json format"); a file over the size bound or a
    // value out of range is ASRError::processingFailed naming the key.
    static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& url);

    // Throws ASRError::processingFailed naming the first key out of range.
    void validate() const;

    std::int64_t chunkSamples() const noexcept { return chunkMelFrames * 160; }

    // The prompt for a language code: exact, then with "_" as "-", then
    // "xx-YY" casing, then the lower-cased primary subtag; the default
    // prompt for an absent, empty or unknown code.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    // The chunk geometry in the form the shared streaming helpers take (mel
    // cache, encoder caches, prediction-network state).
    NemotronStreamingConfig geometry() const;
};

}  // namespace ossavin
