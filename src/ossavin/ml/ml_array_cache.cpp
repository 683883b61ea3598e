/*
 * Recycles model arrays through one list per shape and type, guarded by a single mutex. getArray
 * takes from the end of a list and returnArray appends to it, so the latest return is reused
 * first.
 */
#include "ossavin/ml/ml_array_cache.h"

#include "ossavin/ml/ane_memory_utils.h"

namespace ossavin {

using mlrt::MultiArray;

// The lock covers only the lookup; a miss allocates after releasing it. A reused array keeps its
// old contents, and only a new one is zeroed.
MultiArray MLArrayCache::getArray(const std::vector<std::int64_t>& shape, mlrt::MultiArrayDataType dataType) {
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(CacheKey{shape, dataType});
        if (it != cache_.end() && !it->second.empty()) {
            MultiArray a = it->second.back();
            it->second.pop_back();  // an emptied list stays under its key
            return a;
        }
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MultiArray& array) {
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    // Counted before this array's key is added, and keys with empty lists count too. With a budget
    // of 100 and 3 keys, each list may hold 33.
    std::size_t keys = cache_.empty() ? 1 : cache_.size();
    std::size_t limit = static_cast<std::size_t>(maxCacheSize_) / keys;
    auto& list = cache_[key];
    if (list.size() < limit) list.push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, mlrt::MultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    // Thirty pairs with a budget of 100 get 3 arrays each; twenty or fewer get 5.
    std::size_t perKey = std::min<std::size_t>(5, static_cast<std::size_t>(maxCacheSize_) / shapes.size());
    for (auto& [shape, type] : shapes) {
        std::vector<MultiArray> made;
        try {
            for (std::size_t i = 0; i < perKey; ++i)
                made.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
        } catch (const std::exception&) {
            continue;  // this key keeps what it had
        }
        // Locked only for the swap, so allocation does not block other callers.
        std::lock_guard lock(mutex_);
        cache_[CacheKey{shape, type}] = std::move(made);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const CacheKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache(100);
    return cache;
}

}  // namespace ossavin
