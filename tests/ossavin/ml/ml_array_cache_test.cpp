/*
 * Checks a cache that keeps returned arrays in lists keyed by shape and data type and hands them
 * out again. Arrays come back uncleared, so a caller that needs zeros has to write them. A budget
 * of 100 arrays is divided by the number of keys to limit each list.
 */
#include <gtest/gtest.h>

#include "ossavin/ml/ml_array_cache.h"

namespace ossavin {
namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

TEST(MLArrayCache, ReturnedArraysComeBackAsTheyWere) {
    MLArrayCache cache;
    MultiArray fresh = cache.getArray({2, 3}, MultiArrayDataType::Float32);
    EXPECT_EQ(fresh.value(5), 0.0);
    EXPECT_EQ(fresh.strides(), (std::vector<std::int64_t>{16, 1}));
    fresh.setValue(5, 9);
    cache.returnArray(fresh);
    MultiArray again = cache.getArray({2, 3}, MultiArrayDataType::Float32);
    EXPECT_TRUE(again.sharesStorageWith(fresh));
    EXPECT_EQ(again.value(5), 9.0);
    EXPECT_EQ(cache.keyCount(), 1u);  // the emptied list stays under its key
    EXPECT_FALSE(cache.getArray({2, 3}, MultiArrayDataType::Float32).sharesStorageWith(fresh));
}

TEST(MLArrayCache, PerKeyLimitIsTheBudgetSharedByTheKeys) {
    MLArrayCache cache;
    // The four keys have to exist before the list is filled, since the limit depends on their
    // number: 100 / 4 = 25. Of the 41 arrays returned for shape {1}, 25 are kept.
    for (int k = 0; k < 4; ++k) cache.returnArray(MultiArray({k + 1}, MultiArrayDataType::Float32));
    MLArrayCache::CacheKey first{{1}, MultiArrayDataType::Float32};
    for (int i = 0; i < 40; ++i) cache.returnArray(MultiArray({1}, MultiArrayDataType::Float32));
    EXPECT_EQ(cache.cachedCount(first), 25u);
}

TEST(MLArrayCache, PrewarmMakesAtMostFivePerPair) {
    struct Case {
        int pairs;
        std::size_t each;
    };
    // The share is min(5, 100 / pairs), rounded down: 5 for one pair, 3 for 30 and 0 for 101. Even
    // then each pair gets its key.
    for (auto c : {Case{1, 5}, Case{30, 3}, Case{101, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<std::vector<std::int64_t>, MultiArrayDataType>> shapes;
        for (int i = 0; i < c.pairs; ++i) shapes.push_back({{i + 1}, MultiArrayDataType::Float16});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), static_cast<std::size_t>(c.pairs));
        EXPECT_EQ(cache.cachedCount({{1}, MultiArrayDataType::Float16}), c.each) << c.pairs;
    }
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

}  // namespace
}  // namespace ossavin
