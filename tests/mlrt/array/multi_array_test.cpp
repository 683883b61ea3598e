#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "mlrt/array/half.h"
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

// Between single and half floats the copy goes a row at a time: strided
// rows of the source and of the destination, more elements than one pass
// of rows takes, half floats rounded to nearest even as setValue rounds.
TEST(MultiArray, CopyFromBetweenFloatsHonoursStridesAndRounding) {
    const std::int64_t rows = 300, cols = 70;
    MultiArray src({rows, cols}, MultiArrayDataType::Float32, {cols + 3, 1});
    for (std::int64_t i = 0; i < rows * cols; ++i) src.setValue(i, 1.0 + static_cast<double>(i) / 4096.0);
    MultiArray half({rows, cols}, MultiArrayDataType::Float16);
    half.copyFrom(src);
    MultiArray back({rows, cols}, MultiArrayDataType::Float32, {1, rows});
    back.copyFrom(half);
    for (std::int64_t i = 0; i < rows * cols; i += 997) {
        MultiArray one({1}, MultiArrayDataType::Float16);
        one.setValue(0, src.value(i));
        SCOPED_TRACE(i);
        EXPECT_EQ(half.value(i), one.value(0));
        EXPECT_EQ(back.value(i), one.value(0));
    }
    EXPECT_EQ(half.value(rows * cols - 1), back.value(rows * cols - 1));
}

TEST(MultiArray, WrappedStorageMustCoverTheStrides) {
    auto buffer = std::shared_ptr<void>(new float[8], [](void* p) { delete[] static_cast<float*>(p); });
    EXPECT_NO_THROW(MultiArray::wrap(buffer, 32, {2, 4}, MultiArrayDataType::Float32, {4, 1}));
    EXPECT_THROW(MultiArray::wrap(buffer, 32, {2, 4}, MultiArrayDataType::Float32, {5, 1}), ModelError);
    EXPECT_THROW(MultiArray({-1}, MultiArrayDataType::Float32), ModelError);
}

// Reading and writing runs of floats gives the values value() and
// setValue() give and take, bit for bit, whatever the type, the strides
// (padded rows, a gap between middle rows, a strided last dimension, a
// dimension of one with an odd stride) and the range, including its ends.
TEST(MultiArray, RunsOfFloatsMatchTheElementAccessors) {
    struct Case {
        const char* name;
        Shape shape, strides;  // empty strides: row-major
    };
    const std::vector<Case> cases = {
        {"row-major", {3, 5, 19}, {}},
        {"padded rows", {4, 37}, {40, 1}},
        {"broken middle", {2, 3, 9}, {64, 10, 1}},
        {"strided last", {5, 6}, {14, 2}},
        {"size-one dimension", {3, 1, 11}, {11, 7, 1}},
        {"scalar", {}, {}},
    };
    const MultiArrayDataType types[] = {MultiArrayDataType::Float16, MultiArrayDataType::Float32,
                                        MultiArrayDataType::Float64, MultiArrayDataType::Int32};
    std::mt19937 random(17);
    std::uniform_real_distribution<float> value(-70000.0f, 70000.0f);
    for (const auto& c : cases)
        for (auto type : types) {
            SCOPED_TRACE(std::string(c.name) + " " + toString(type));
            MultiArray a = c.strides.empty() ? MultiArray(c.shape, type) : MultiArray(c.shape, type, c.strides);
            MultiArray b = c.strides.empty() ? MultiArray(c.shape, type) : MultiArray(c.shape, type, c.strides);
            const std::int64_t n = a.count();
            std::vector<float> in(static_cast<std::size_t>(n));
            for (auto& v : in) v = value(random) * (random() % 3 == 0 ? 1e-9f : 1.0f);  // subnormal halves too
            if (n > 2) in[1] = NAN;
            if (n > 3) in[2] = -INFINITY;
            a.writeFloats(0, n, in.data());
            for (std::int64_t k = 0; k < n; ++k) b.setValue(k, in[static_cast<std::size_t>(k)]);
            for (std::int64_t k = 0; k < n; ++k) {
                const double got = a.value(k), want = b.value(k);
                ASSERT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << "element " << k;
            }
            // Every sub-range, read back, against value().
            for (std::int64_t first = 0; first <= n; first += std::max<std::int64_t>(1, n / 7))
                for (std::int64_t count : {std::int64_t{0}, std::int64_t{1}, n - first}) {
                    if (first + count > n) continue;
                    std::vector<float> out(static_cast<std::size_t>(count) + 1, 42.0f);
                    a.readFloats(first, count, out.data());
                    for (std::int64_t k = 0; k < count; ++k)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[static_cast<std::size_t>(k)]),
                                  std::bit_cast<std::uint32_t>(static_cast<float>(b.value(first + k))))
                            << "from " << first << ", element " << k;
                    EXPECT_EQ(out.back(), 42.0f);  // nothing past the range
                }
            EXPECT_THROW(a.readFloats(n, 1, in.data()), ModelError);
            EXPECT_THROW(a.writeFloats(-1, 1, in.data()), ModelError);
        }
}

}  // namespace
}  // namespace mlrt
