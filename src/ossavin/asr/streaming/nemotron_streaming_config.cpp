/*
 * Builds a model's geometry from metadata.json and rejects values outside fixed bounds. fromFile()
 * starts from fallback values, overwrites those the file supplies with the right type, and
 * validates the finished result once. A missing key or wrong type is thus tolerated, while a
 * well-typed value out of range is an error.
 */
#include "ossavin/asr/streaming/nemotron_streaming_config.h"

#include <limits>
#include <string>

#include "ossavin/asr/streaming/metadata_values.h"
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// Accepts a shape only if its rank, each dimension and the product of all dimensions are within
// bounds.
void checkShape(std::string_view key, const std::vector<std::int64_t>& shape) {
    if (shape.empty() || shape.size() > NemotronStreamingConfig::maximumShapeRank)
        metadata::outOfRange(
            key, "must have 1 to " + std::to_string(NemotronStreamingConfig::maximumShapeRank) + " dimensions");
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 1) metadata::outOfRange(key, "has a dimension below 1: " + std::to_string(d));
        // Dividing the limit instead of multiplying first keeps `count` from overflowing. For
        // {65536, 8192} the limit 2^28 / 8192 is 32768, below the count of 65536, so the shape is
        // refused before the product is formed.
        if (d > NemotronStreamingConfig::maximumCacheElements ||
            count > NemotronStreamingConfig::maximumCacheElements / d)
            metadata::outOfRange(
                key, "holds more than " + std::to_string(NemotronStreamingConfig::maximumCacheElements) + " elements");
        count *= d;
    }
}

}  // namespace

void NemotronStreamingConfig::validate() const {
    metadata::checkRange("sample_rate", sampleRate, 1, 384'000);
    metadata::checkRange("mel_features", melFeatures, 1, maximumMelFeatures);
    metadata::checkRange("chunk_mel_frames", chunkMelFrames, 1, maximumChunkMelFrames);
    metadata::checkRange("chunk_ms", chunkMs, 1, maximumChunkMelFrames * 10);
    // Checked before total_mel_frames, whose lower bound adds 1 to this value. With a cache of 9
    // the total must be at least 10.
    metadata::checkRange("pre_encode_cache", preEncodeCache, 0, maximumChunkMelFrames);
    // The encoder input holds the carried frames and at least one new one.
    metadata::checkRange("total_mel_frames", totalMelFrames, preEncodeCache + 1, 2 * maximumChunkMelFrames);
    metadata::checkRange("vocab_size", vocabSize, 1, 1'000'000);
    // The upper bound is the 32-bit maximum and isn't tied to vocab_size; by default both are
    // 1024, one past the last vocabulary id.
    metadata::checkRange("blank_idx", blankIdx, 0, std::numeric_limits<std::int32_t>::max());
    metadata::checkRange("encoder_dim", encoderDim, 1, 65'536);
    metadata::checkRange("decoder_hidden", decoderHidden, 1, 65'536);
    metadata::checkRange("decoder_layers", decoderLayers, 1, 64);
    checkShape("cache_channel_shape", cacheChannelShape);
    checkShape("cache_time_shape", cacheTimeShape);
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const fs::path& url) {
    const base::json::Value root = metadata::readFile(url, maximumFileBytes);
    if (!root.isObject()) throw ASRError::processingFailed("Invalid metadata.json format");

    // Fallbacks: the 1120 ms model.
    NemotronStreamingConfig config;
    // These three belong together: 112 new frames of 10 ms make 1120 ms, and with the 9 carried
    // frames the total is 121. The remaining fields keep their member defaults.
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    // A key that is absent or doesn't convert to an integer leaves the field as it was.
    auto scalar = [&](std::string_view key, std::int64_t& field) {
        if (const auto* v = root.find(key))
            if (auto i = metadata::integer(*v)) field = *i;
    };
    auto shape = [&](std::string_view key, std::vector<std::int64_t>& field) {
        if (const auto* v = root.find(key))
            if (auto a = metadata::integerArray(*v, maximumShapeRank)) field = std::move(*a);
    };
    scalar("sample_rate", config.sampleRate);
    scalar("mel_features", config.melFeatures);
    scalar("chunk_mel_frames", config.chunkMelFrames);
    scalar("chunk_ms", config.chunkMs);
    scalar("pre_encode_cache", config.preEncodeCache);
    scalar("total_mel_frames", config.totalMelFrames);
    scalar("vocab_size", config.vocabSize);
    scalar("blank_idx", config.blankIdx);
    scalar("encoder_dim", config.encoderDim);
    scalar("decoder_hidden", config.decoderHidden);
    scalar("decoder_layers", config.decoderLayers);
    shape("cache_channel_shape", config.cacheChannelShape);
    shape("cache_time_shape", config.cacheTimeShape);
    // Runs after all keys are read, so the total is compared with the cache size finally in
    // effect, whichever of the two the file supplied.
    config.validate();
    return config;
}

}  // namespace ossavin
