#include <gtest/gtest.h>

#include "mlrt/array/model_error.h"
#include "mlrt/array/multi_array.h"

namespace mlrt {
namespace {

TEST(MultiArray, OwnedArraysAreZeroedAlignedAndRowMajor) {
    MultiArray a({2, 3, 4}, MultiArrayDataType::Float16);
    EXPECT_EQ(a.strides(), (Shape{12, 4, 1}));
    EXPECT_EQ(a.count(), 24);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
    EXPECT_TRUE(a.isContiguous());
    for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a.value(i), 0.0);
    a.setValue({1, 2, 3}, 1.5);
    EXPECT_EQ(a.value(23), 1.5);
    EXPECT_EQ(a.description(), "MultiArray (Float16 2 \u00d7 3 \u00d7 4)");
    EXPECT_THROW(a.value({2, 0, 0}), ModelError);
    EXPECT_THROW(a.value(24), ModelError);
    MultiArray shared = a;  // a handle: same storage
    shared.setValue(0, 7);
    EXPECT_EQ(a.value(0), 7.0);
}

TEST(MultiArray, ViewsStayInsideTheirSourceAndKeepItAlive) {
    MultiArray view;
    {
        MultiArray source({4, 16}, MultiArrayDataType::Float32);
        source.setValue({3, 15}, 9);
        view = MultiArray::view(source, 16, {3, 4}, {16, 1});
        EXPECT_THROW(MultiArray::view(source, 16, {4, 16}), ModelError);  // one row too many
        EXPECT_THROW(MultiArray::view(source, 61, {4}), ModelError);      // past the end
        EXPECT_THROW(MultiArray::view(source, -1, {4}), ModelError);
        EXPECT_NO_THROW(MultiArray::view(source, 60, {4}));
        MultiArray last = MultiArray::view(source, 63, {1});
        EXPECT_EQ(last.value(0), 9.0);
    }
    view.setValue({2, 3}, 5);  // the source handle is gone, the storage is not
    EXPECT_EQ(view.value({2, 3}), 5.0);
    EXPECT_FALSE(view.isContiguous());
}

TEST(MultiArray, CopyFromConvertsTypesAndHonoursStrides) {
    MultiArray src({2, 3}, MultiArrayDataType::Float64);
    for (int i = 0; i < 6; ++i) src.setValue(i, i * 1.5);
    MultiArray dst({2, 3}, MultiArrayDataType::Int32, {8, 1});
    dst.copyFrom(src);
    EXPECT_EQ(dst.value({1, 2}), 7.0);  // 7.5 truncated
    EXPECT_EQ(dst.dataAs<std::int32_t>()[8], 4);
    EXPECT_EQ(dst.dataAs<std::int32_t>()[3], 0);  // padding untouched
    MultiArray wrong({3, 2}, MultiArrayDataType::Float32);
    EXPECT_THROW(wrong.copyFrom(src), ModelError);
}

TEST(MultiArray, WrappedStorageMustCoverTheStrides) {
    auto buffer = std::shared_ptr<void>(new float[8], [](void* p) { delete[] static_cast<float*>(p); });
    EXPECT_NO_THROW(MultiArray::wrap(buffer, 32, {2, 4}, MultiArrayDataType::Float32, {4, 1}));
    EXPECT_THROW(MultiArray::wrap(buffer, 32, {2, 4}, MultiArrayDataType::Float32, {5, 1}), ModelError);
    EXPECT_THROW(MultiArray({-1}, MultiArrayDataType::Float32), ModelError);
}

}  // namespace
}  // namespace mlrt
