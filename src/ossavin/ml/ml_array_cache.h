#pragma once
// A pool of model arrays by shape and data type. Operations run one at a
// time; an array is either in the cache or with exactly one caller.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "mlrt/array/multi_array.h"

namespace ossavin {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        mlrt::MultiArrayDataType dataType;
        bool operator==(const CacheKey&) const = default;
        bool operator<(const CacheKey& other) const {
            return std::tie(shape, dataType) < std::tie(other.shape, other.dataType);
        }
    };

    explicit MLArrayCache(int maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    // The most recently returned array of this shape and type, as it is, or
    // a new zero-cleared aligned array (allocation failures are thrown).
    mlrt::MultiArray getArray(const std::vector<std::int64_t>& shape, mlrt::MultiArrayDataType dataType);
    // Keeps the array when its key holds fewer than maxCacheSize / keys.
    void returnArray(const mlrt::MultiArray& array);
    // Replaces each key's list with min(5, maxCacheSize / pairs) new arrays.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, mlrt::MultiArrayDataType>>& shapes);
    // Drops every cached array.
    void clear();

    std::size_t cachedCount(const CacheKey& key) const;
    std::size_t keyCount() const;

private:
    std::map<CacheKey, std::vector<mlrt::MultiArray>> cache_;
    int maxCacheSize_;
    mutable std::mutex mutex_;
};

// The process-wide cache (budget 100), created on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace ossavin
