/*
 * Creates the zeroed caches a stream starts with and reads their successors out of an encoder's
 * output. A caller keeps the caches between chunks and passes each new output through
 * checkedCacheOutput before feeding it back, so a cache keeps the shape it was created with.
 */
#include "ossavin/asr/streaming/encoder_cache_manager.h"

#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

mlrt::MultiArray EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                      mlrt::MultiArrayDataType type) {
    // New arrays of the runtime start zero-filled.
    return mlrt::MultiArray(shape, type);
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, mlrt::MultiArrayDataType::Float32);
    caches.time = createZeroArray(config.timeShape, mlrt::MultiArrayDataType::Float32);
    caches.len = createZeroArray(config.lenShape, mlrt::MultiArrayDataType::Int32);
    return caches;
}

EncoderCacheManager::OptionalCaches EncoderCacheManager::extractCachesFromOutput(const mlrt::FeatureProvider& output,
                                                                                 const std::string& channelKey,
                                                                                 const std::string& timeKey,
                                                                                 const std::string& lenKey) {
    // The three lookups are independent: a missing output leaves only its own field empty.
    return {findArrayOutput(output, channelKey), findArrayOutput(output, timeKey), findArrayOutput(output, lenKey)};
}

mlrt::MultiArray EncoderCacheManager::checkedCacheOutput(const std::optional<mlrt::MultiArray>& produced,
                                                         const mlrt::MultiArray& previous, const std::string& name) {
    // An absent output is not an error: the old cache goes round again. The shape test must come
    // after this, as it reads the produced array.
    if (!produced) return previous;
    if (produced->shape() != previous.shape())
        throw ASRError::processingFailed("Encoder output " + name + " has shape " + shapeText(produced->shape()) +
                                         ", expected " + shapeText(previous.shape()));
    return *produced;
}

}  // namespace ossavin
