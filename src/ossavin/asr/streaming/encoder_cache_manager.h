#pragma once
// Zero-filled encoder caches for the start of a stream, and the updated
// caches read back out of a cache-aware encoder's output. Stateless; safe
// from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"

namespace ossavin {

struct EncoderCacheManager {
    struct CacheConfig {
        std::vector<std::int64_t> channelShape;  // attention left context, float
        std::vector<std::int64_t> timeShape;     // convolution context, float
        std::vector<std::int64_t> lenShape;      // cache length, int32
        bool operator==(const CacheConfig&) const = default;
    };

    struct Caches {
        mlrt::MultiArray channel;
        mlrt::MultiArray time;
        mlrt::MultiArray len;
    };

    struct OptionalCaches {
        std::optional<mlrt::MultiArray> channel;
        std::optional<mlrt::MultiArray> time;
        std::optional<mlrt::MultiArray> len;
    };

    // An array of the shape and type with every element 0. Throws the
    // runtime's error for an impossible shape (negative or overflowing).
    static mlrt::MultiArray createZeroArray(const std::vector<std::int64_t>& shape, mlrt::MultiArrayDataType type);
    // Channel, time (float) and length (int32) caches, all zero, created in
    // that order.
    static Caches createInitialCaches(const CacheConfig& config);
    // The cache to feed the next chunk: the produced one when it has the
    // previous cache's shape, the previous one when nothing was produced.
    // Another shape would be fed back as garbage, so it is
    // ASRError::processingFailed "Encoder output <name> has shape <s>,
    // expected <previous shape>".
    static mlrt::MultiArray checkedCacheOutput(const std::optional<mlrt::MultiArray>& produced,
                                               const mlrt::MultiArray& previous, const std::string& name);
    // Each named output's array, absent when the output lacks it.
    static OptionalCaches extractCachesFromOutput(const mlrt::FeatureProvider& output, const std::string& channelKey,
                                                  const std::string& timeKey, const std::string& lenKey);
};

}  // namespace ossavin
