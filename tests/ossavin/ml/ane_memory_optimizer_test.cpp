/*
 * Checks a keyed pool of aligned arrays and the static helpers that copy values into an array or
 * make a view of part of one. Reuse is judged by shared storage and not by equal contents, because
 * two separate arrays could hold the same numbers. A request that can't be met has to raise a
 * DiarizerError, and both its kind and its exact text are compared.
 */
#include <gtest/gtest.h>

#include <list>
#include <thread>

#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/diarizer/diarizer_error.h"

namespace ossavin {
namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

// The successful requests all use the key "k", so a new shape or type replaces the entry instead
// of adding one, and the count at the end is 1. A reused buffer is not cleared: the 5 written
// through a is read back through same.
TEST(ANEMemoryOptimizer, PooledBuffersAreReusedUntilTheShapeOrTypeChanges) {
    ANEMemoryOptimizer o;
    MultiArray a = o.getPooledBuffer("k", {2, 16}, MultiArrayDataType::Float32);
    a.setValue(0, 5);
    MultiArray same = o.getPooledBuffer("k", {2, 16}, MultiArrayDataType::Float32);
    EXPECT_TRUE(same.sharesStorageWith(a));
    EXPECT_EQ(same.value(0), 5.0);
    MultiArray other = o.getPooledBuffer("k", {3, 16}, MultiArrayDataType::Float32);
    EXPECT_FALSE(other.sharesStorageWith(a));
    EXPECT_FALSE(o.getPooledBuffer("k", {3, 16}, MultiArrayDataType::Float16).sharesStorageWith(other));
    MultiArray fresh = o.initializePooledBuffer("k", {3, 16}, MultiArrayDataType::Float16);
    EXPECT_TRUE(o.getPooledBuffer("k", {3, 16}, MultiArrayDataType::Float16).sharesStorageWith(fresh));
    try {
        // The element count would be 2^40 × 2^40 = 2^80, which 64 bits can't hold, so the request
        // has to fail and not wrap round to a small size.
        o.getPooledBuffer("huge", {1ll << 40, 1ll << 40}, MultiArrayDataType::Float32);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::memoryAllocationFailed);
        EXPECT_STREQ(e.what(), "Failed to allocate aligned memory.");
    }
    EXPECT_EQ(o.pooledBufferCount(), 1u);  // a failed creation leaves the pool unchanged
    o.clearBufferPool();
    EXPECT_EQ(o.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, ConcurrentUsersOfOneKeyShareOneArray) {
    ANEMemoryOptimizer o;
    std::vector<MultiArray> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of seen, which has its full size before the threads
    // start, so the test needs no lock. The joins come before the first read.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { seen[t] = o.getPooledBuffer("shared", {4, 16}, MultiArrayDataType::Float32); });
    for (auto& th : threads) th.join();
    for (auto& a : seen) EXPECT_TRUE(a.sharesStorageWith(seen[0]));
}

TEST(ANEMemoryOptimizer, OptimizedCopyFillsStorageSlots) {
    std::vector<float> values(10);
    for (int i = 0; i < 10; ++i) values[i] = i + 1.0f;
    MultiArray dst({16}, MultiArrayDataType::Float32);
    for (int i = 0; i < 16; ++i) dst.setValue(i, -1);
    ANEMemoryOptimizer::optimizedCopy(values, dst, 8, true);  // 8 values fit, nothing left to zero
    EXPECT_EQ(dst.value(8), 1.0);
    EXPECT_EQ(dst.value(15), 8.0);
    EXPECT_EQ(dst.value(7), -1.0);
    ANEMemoryOptimizer::optimizedCopy(values, dst, 2, true);  // 10 values, slots 12..15 zeroed
    EXPECT_EQ(dst.value(11), 10.0);
    for (int i = 12; i < 16; ++i) EXPECT_EQ(dst.value(i), 0.0);
    std::list<double> listed = {9, 8};  // any collection, element by element
    // Offset 0 puts 9 and 8 in slots 0 and 1. With the last argument false the slots after them
    // are kept, so slot 2 still holds the 1 from the copy before.
    ANEMemoryOptimizer::optimizedCopy(listed, dst, 0, false);
    EXPECT_EQ(dst.value(1), 8.0);
    EXPECT_EQ(dst.value(2), 1.0);
    MultiArray ints({4}, MultiArrayDataType::Int32);
    ANEMemoryOptimizer::optimizedCopy(values, ints, 0, true);  // not float32: untouched
    EXPECT_EQ(ints.value(0), 0.0);
    ANEMemoryOptimizer::optimizedCopy(values, dst, 17, true);  // past the end: untouched
}

TEST(ANEMemoryOptimizer, ViewsBeyondTheSourceAreRefused) {
    ANEMemoryOptimizer o;
    MultiArray source = o.createAlignedArray({2, 16}, MultiArrayDataType::Float32);
    // Rows of 16 need no padding, so offset 16 is the start of row 1 and the view's element 0 is
    // the source's element {1, 0}.
    MultiArray view = ANEMemoryOptimizer::createZeroCopyView(source, {16}, 16);
    view.setValue(0, 3);
    EXPECT_EQ(source.value({1, 0}), 3.0);
    try {
        // The view would end at 1 + 2 × 16 = 33 elements, one more than the source's 32.
        ANEMemoryOptimizer::createZeroCopyView(source, {2, 16}, 1);
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    }
}

}  // namespace
}  // namespace ossavin
