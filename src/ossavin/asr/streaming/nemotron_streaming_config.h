#pragma once
// Geometry of an English Nemotron streaming model, read from the model
// folder's metadata.json. The parameterless value describes the 2240 ms
// model; keys missing from the file (or holding another type) take the
// values of the 1120 ms model.
//
// Every value the file gives is range-checked before anything is sized from
// it: a count of 0, a negative or huge count, an overflowing shape or a
// carried-over cache that leaves no room for new frames is an error naming
// the key, so a hostile file can neither hang decoding nor force a huge
// allocation.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ossavin {

struct NemotronStreamingConfig {
    // Bounds on what metadata.json may ask for.
    static constexpr std::uintmax_t maximumFileBytes = 1 << 20;
    static constexpr std::int64_t maximumMelFeatures = 512;
    static constexpr std::int64_t maximumChunkMelFrames = 12'000;  // two minutes of 10 ms frames
    static constexpr std::int64_t maximumCacheElements = std::int64_t{1} << 28;
    static constexpr std::size_t maximumShapeRank = 8;

    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 224;
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 233;
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    bool operator==(const NemotronStreamingConfig&) const = default;

    // Reads metadata.json. A file that cannot be read, is not a regular file
    // or is over maximumFileBytes throws base::FileError or ASRError; JSON
    // errors pass through; a top level that is not an object is
    // ASRError::processingFailed("Invalid metadata.json format"); a value out
    // of range is ASRError::processingFailed naming the key.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& url);

    // Throws ASRError::processingFailed naming the first key out of range.
    void validate() const;

    // One mel frame per 10 ms at 16 kHz.
    std::int64_t chunkSamples() const noexcept { return chunkMelFrames * 160; }
};

}  // namespace ossavin
