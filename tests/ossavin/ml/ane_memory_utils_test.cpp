/*
 * Checks how aligned arrays are laid out in memory and that the copy, view, conversion and reset
 * helpers respect that layout. The tests depend on the difference between an element's logical
 * index, which value(i) and setValue(i) take, and its place in storage, which dataAs and
 * valueAtOffset read. The two differ as soon as rows are padded, so the padding slots are read
 * directly to prove that nothing was written there.
 */
#include <gtest/gtest.h>

#include "ossavin/ml/ane_memory_utils.h"
#include "ossavin/ml/multi_array_operations.h"

namespace ossavin {
namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;
using Kind = ANEMemoryUtils::ANEMemoryError::Kind;

// Strides count elements, not bytes, and the innermost dimension is rounded up to a multiple of 16
// before the outer strides are built from it.
TEST(ANEMemoryUtils, AlignedStridesAndAllocationSizes) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> strides;
        std::size_t bytes;  // float32 allocation
    };
    // For {1, 80, 100} the 100 becomes 112, the next stride is 80 × 112 = 8960, and the allocation
    // is 8960 × 4 = 35840 bytes. A one-dimensional array is padded too: 112 × 4 = 448. A shape
    // with no dimensions or with a zero in it still gets 64 bytes.
    const std::vector<Case> cases = {
        {{1, 80, 100}, {8960, 112, 1}, 35840}, {{3, 5}, {16, 1}, 192}, {{100}, {1}, 448},
        {{2, 3, 16}, {48, 16, 1}, 384},        {{}, {}, 64},           {{4, 0}, {0, 1}, 64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
        MultiArray a = ANEMemoryUtils::createAlignedArray(c.shape, MultiArrayDataType::Float32, true);
        EXPECT_EQ(a.storageBytes(), c.bytes);
        EXPECT_EQ(a.strides(), c.strides);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
        // ASSERT stops at the first non-zero byte, where EXPECT would report each one. The padding
        // is part of the range checked.
        for (std::size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(static_cast<const unsigned char*>(a.data())[i], 0);
    }
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::Int32), 4u);
    try {
        ANEMemoryUtils::createAlignedArray({1ll << 40, 1ll << 40}, MultiArrayDataType::Float32, false);
        FAIL();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), Kind::allocationFailed);
    }
}

// The dense rows follow each other every 5 elements while the aligned ones start every 16, so
// element 5 moves from slot 5 to slot 16. Slot 5 of the aligned array is therefore padding.
TEST(ANEMemoryUtils, StrideAwareCopyMovesRowsBetweenLayouts) {
    MultiArray dense({2, 3, 5}, MultiArrayDataType::Float32);
    for (int i = 0; i < 30; ++i) dense.setValue(i, i + 1);
    MultiArray aligned = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MultiArrayDataType::Float32, true);
    ANEMemoryUtils::strideAwareCopy(dense, aligned);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(aligned.value(i), i + 1.0);
    EXPECT_EQ(aligned.dataAs<float>()[5], 0.0f);  // padding stays zero
    MultiArray again = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MultiArrayDataType::Float32, true);
    ANEMemoryUtils::strideAwareCopy(aligned, again);  // equal strides: one block
    EXPECT_EQ(again.value(29), 30.0);
    // This shape also has 30 elements, so an equal count is not enough for a copy: the dimensions
    // themselves have to match.
    MultiArray other({3, 2, 5}, MultiArrayDataType::Float32);
    ANEMemoryUtils::strideAwareCopy(dense, other);  // mismatched shapes copy nothing
    EXPECT_EQ(other.value(0), 0.0);
}

TEST(ANEMemoryUtils, ZeroCopyViewsShareStorageAndRespectItsEnd) {
    MultiArray source = ANEMemoryUtils::createAlignedArray({4, 16}, MultiArrayDataType::Float32, true);
    MultiArray view = ANEMemoryUtils::createZeroCopyView(source, 16, {3, 16});
    view.setValue({0, 0}, 7);
    EXPECT_EQ(source.value({1, 0}), 7.0);
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 48, {16}));
    // The source holds 64 elements. The first two views would end at 49 + 16 = 65 and 5 × 16 = 80.
    // The third would fit if packed, at 16 + 34 = 50, but with its rows padded to 32 the last
    // element would be at index 16 + 32 + 16 = 64, past the last valid index 63.
    for (auto [offset, shape] :
         std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{{49, {16}}, {0, {5, 16}}, {16, {2, 17}}}) {
        try {
            ANEMemoryUtils::createZeroCopyView(source, offset, shape);
            // Unlike FAIL, this lets the loop go on to the remaining views, and the offset tells
            // which one was accepted.
            ADD_FAILURE() << offset;
        } catch (const ANEMemoryUtils::ANEMemoryError& e) {
            EXPECT_EQ(e.kind(), Kind::invalidShape);
        }
    }
}

// Multiples of 0.5 up to 15.5 are exact in half precision, so the values can be compared for
// equality. An input that is already Float16 is refused and not returned as it is.
TEST(ANEMemoryUtils, ConvertToFloat16) {
    MultiArray in = ANEMemoryUtils::createAlignedArray({2, 16}, MultiArrayDataType::Float32, true);
    for (int i = 0; i < 32; ++i) in.setValue(i, i * 0.5);
    MultiArray out = ANEMemoryUtils::convertToFloat16(in);
    EXPECT_EQ(out.dataType(), MultiArrayDataType::Float16);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out.value(i), i * 0.5);
    try {
        ANEMemoryUtils::convertToFloat16(out);
        FAIL();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), Kind::unsupportedDataType);
    }
}

TEST(MultiArrayOperations, ResetCopyAndPrefetch) {
    for (auto type : {MultiArrayDataType::Float16, MultiArrayDataType::Float32, MultiArrayDataType::Float64,
                      MultiArrayDataType::Int32}) {
        MultiArray dense({2, 16}, type);
        resetData(dense, 1.5);
        // The fill value is converted to the element type, and Int32 drops the fraction of 1.5.
        EXPECT_EQ(dense.value(31), type == MultiArrayDataType::Int32 ? 1.0 : 1.5);
        resetData(dense, 0);
        EXPECT_EQ(dense.value(31), 0.0);
        // Padded storage: elements only, padding untouched.
        MultiArray padded = ANEMemoryUtils::createAlignedArray({2, 3}, type, true);
        resetData(padded, 2);
        EXPECT_EQ(padded.value({1, 2}), 2.0);
        EXPECT_EQ(padded.valueAtOffset(3), 0.0);
    }
    MultiArray a = ANEMemoryUtils::createAlignedArray({2, 3}, MultiArrayDataType::Float32, true);
    MultiArray b({2, 3}, MultiArrayDataType::Float16);
    for (int i = 0; i < 6; ++i) b.setValue(i, i);
    copyData(a, b);
    EXPECT_EQ(a.value({1, 2}), 5.0);
    MultiArray small({2}, MultiArrayDataType::Float32);
    copyData(a, small);  // a smaller source copies only what it has
    EXPECT_EQ(a.value(0), 0.0);
    EXPECT_EQ(a.value(5), 5.0);
    // The prefetch calls have no result to compare and pass by returning. The second array is
    // empty, so there is no element to touch.
    prefetchToNeuralEngine(a);
    prefetchToNeuralEngine(MultiArray({0}, MultiArrayDataType::Float32));
}

}  // namespace
}  // namespace ossavin
