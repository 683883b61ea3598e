/*
 * Turns one chunk of samples into encoder frames plus the caches the following chunk has to start
 * from. Samples become mel features, the preceding chunk's mel cache is joined to them, and the
 * encoder's outputs are checked before a result is returned. The stream state is only read and new
 * caches travel in the result, so after an exception the caller still holds the old ones. The
 * prefetch route does the same for the next chunk, but continues from the current chunk's result
 * instead of the stream state.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_encoder_stage.h"

#include <chrono>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/encoder_cache_manager.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/streaming/nemotron/nemotron_model_io.h"

namespace ossavin {

namespace {

using mlrt::MultiArray;
using nemotron_io::optionsOr;
using nemotron_io::scalarInt;

// Rank is tested first because the shape reads after it need three dimensions. T has only an upper
// bound, so an encoding of zero frames passes, while D must be at least 1.
MultiArray checkedEncoded(const std::optional<MultiArray>& encoded) {
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    if (encoded->rank() != 3 || encoded->shape()[0] != 1 || encoded->shape()[1] < 1 ||
        encoded->shape()[2] > kNemotronMaxEncoderFrames)
        throw ASRError::processingFailed("Encoder output encoded is not [1, D, T] with T at most " +
                                         std::to_string(kNemotronMaxEncoderFrames));
    return *encoded;
}

// A projection that does not cover every frame is not used.
std::optional<MultiArray> usableProjection(std::optional<MultiArray> projection, std::int64_t frames) {
    // Frames are dimension 1 here but dimension 2 in encoded. For 4 encoded frames, a projection
    // with shape [1, 3, 640] is dropped and [1, 6, 640] is kept. Dropping it is no error, since
    // decoding has paths that need no projection.
    if (projection && (projection->rank() != 3 || projection->shape()[1] < frames || projection->shape()[2] < 1))
        projection.reset();
    return projection;
}

}  // namespace

// Counts from an arbitrary start, so only differences between two readings mean anything. The
// steady clock does not jump when the wall clock is set.
std::uint64_t nemotronUptimeNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Nothing here restores encoderState when a check throws after the prediction, so putting it back
// is up to the caller. The times are added to, not overwritten, and a run that throws leaves
// encNanos as it was.
NemotronMultilingualEncoding encodeNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                             const NemotronStreamState& state, std::int32_t promptId,
                                                             std::span<const float> samples, mlrt::State* encoderState,
                                                             NemotronEncoderTimes& times) {
    const NemotronStreamingConfig geometry = models.config.geometry();
    const std::uint64_t prepStart = nemotronUptimeNanos();
    const MultiArray features = models.melExtractor.melSpectrogram(samples);
    times.prepNanos += nemotronUptimeNanos() - prepStart;

    const std::uint64_t encStart = nemotronUptimeNanos();
    mlrt::DictionaryFeatureProvider input{{"mel", prependMelCache(geometry, features, state.melCache)},
                                          {"mel_length", scalarInt({1}, geometry.totalMelFrames)},
                                          {"cache_len", state.cacheLen},
                                          {"prompt_id", scalarInt({1}, promptId)}};
    // Starts from the old caches, so on the stateful route the channel and time arrays pass
    // through unchanged and the result is still complete.
    NemotronMultilingualEncoding result{MultiArray(),    std::nullopt,   state.cacheChannel,
                                        state.cacheTime, state.cacheLen, MultiArray()};
    std::shared_ptr<mlrt::DictionaryFeatureProvider> out;
    if (encoderState) {
        // The channel and time caches live inside the model's state.
        out = models.encoder->prediction(input, *encoderState, optionsOr(models.encoderPredictionOptions));
    } else {
        input.set("cache_channel", state.cacheChannel);
        input.set("cache_time", state.cacheTime);
        out = models.encoder->prediction(input, optionsOr(models.encoderPredictionOptions));
        // The cache that went in is the reference for checking the one that came out.
        result.cacheChannel = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*out, "cache_channel_out"),
                                                                      state.cacheChannel, "cache_channel_out");
        result.cacheTime = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*out, "cache_time_out"),
                                                                   state.cacheTime, "cache_time_out");
    }
    // Read on both routes, because cache_len is an explicit input even for a stateful encoder.
    result.cacheLen = EncoderCacheManager::checkedCacheOutput(findArrayOutput(*out, "cache_len_out"), state.cacheLen,
                                                              "cache_len_out");
    // Must be set before the projection is judged, which asks the result for its frame count.
    result.encoded = checkedEncoded(findArrayOutput(*out, "encoded"));
    result.projection = usableProjection(findArrayOutput(*out, "encoder_proj"), result.frames());
    times.encNanos += nemotronUptimeNanos() - encStart;
    // Taken from this chunk's own features, not from the joined input.
    result.melCache = extractMelCache(geometry, features);
    return result;
}

// Takes no model state, so it serves only an encoder whose caches are inputs and outputs. The
// result fits only a chunk with these same samples and prompt that directly follows the given
// encoding.
std::optional<NemotronMultilingualEncoding> prefetchNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                                              const NemotronMultilingualEncoding& after,
                                                                              std::int32_t promptId,
                                                                              std::span<const float> nextSamples) {
    const NemotronStreamingConfig geometry = models.config.geometry();
    const MultiArray features = models.prefetchMelExtractor.melSpectrogram(nextSamples);
    // Default options: the recogniser's own output backings belong to the
    // chunk decoding beside this run.
    mlrt::DictionaryFeatureProvider input{{"mel", prependMelCache(geometry, features, after.melCache)},
                                          {"mel_length", scalarInt({1}, geometry.totalMelFrames)},
                                          {"cache_channel", after.cacheChannel},
                                          {"cache_time", after.cacheTime},
                                          {"cache_len", after.cacheLen},
                                          {"prompt_id", scalarInt({1}, promptId)}};
    auto out = models.encoder->prediction(input);
    auto encoded = findArrayOutput(*out, "encoded");
    auto channel = findArrayOutput(*out, "cache_channel_out");
    auto time = findArrayOutput(*out, "cache_time_out");
    auto length = findArrayOutput(*out, "cache_len_out");
    // A missing output means no prefetch, while one that is present but misshapen throws in the
    // checks below.
    if (!encoded || !channel || !time || !length) return std::nullopt;
    NemotronMultilingualEncoding result{
        checkedEncoded(encoded),
        std::nullopt,
        EncoderCacheManager::checkedCacheOutput(channel, after.cacheChannel, "cache_channel_out"),
        EncoderCacheManager::checkedCacheOutput(time, after.cacheTime, "cache_time_out"),
        EncoderCacheManager::checkedCacheOutput(length, after.cacheLen, "cache_len_out"),
        extractMelCache(geometry, features)};
    result.projection = usableProjection(findArrayOutput(*out, "encoder_proj"), result.frames());
    return result;
}

}  // namespace ossavin
