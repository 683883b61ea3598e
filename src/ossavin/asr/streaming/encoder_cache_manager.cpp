#include "ossavin/asr/streaming/encoder_cache_manager.h"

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
    auto read = [&](const std::string& key) -> std::optional<mlrt::MultiArray> {
        auto value = output.featureValue(key);
        if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
        return value->multiArrayValue();
    };
    return {read(channelKey), read(timeKey), read(lenKey)};
}

}  // namespace ossavin
