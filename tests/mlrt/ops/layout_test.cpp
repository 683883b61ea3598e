#include "mlrt/ops/layout.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace mlrt {
namespace {

// in[index] read through the permutation, one element at a time. Kept out
// of line: inlined into the table loop, GCC 12 reports a false
// free-nonheap-object on its index vector.
[[gnu::noinline]] std::vector<float> naivePermute(const std::vector<float>& in, const Shape& shape,
                                                  const std::vector<std::int64_t>& perm) {
    const std::size_t r = shape.size();
    Shape strides(r, 1), outShape(r);
    for (std::size_t i = r; i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    for (std::size_t i = 0; i < r; ++i) outShape[i] = shape[static_cast<std::size_t>(perm[i])];
    std::vector<float> out(in.size());
    Shape idx(r, 0);
    for (std::size_t o = 0; o < out.size(); ++o) {
        std::int64_t at = 0;
        for (std::size_t i = 0; i < r; ++i) at += idx[i] * strides[static_cast<std::size_t>(perm[i])];
        out[o] = in[static_cast<std::size_t>(at)];
        for (std::size_t k = r; k-- > 0;) {
            if (++idx[k] < outShape[k]) break;
            idx[k] = 0;
        }
    }
    return out;
}

struct PermuteCase {
    Shape shape;
    std::vector<std::int64_t> perm;
};

// Transposes whose rows are copied in tiles (the last two axes swapped,
// or the input's last axis landing second to last) at sizes that end
// mid-tile, beside contiguous-row and fully strided moves; each on one
// thread and split over a pool into ranges that start and end mid-tile.
TEST(Permute, MatchesTheElementByElementMove) {
    const PermuteCase cases[] = {
        {{1, 188, 1024}, {0, 2, 1}},    {{1, 1024, 188}, {0, 2, 1}},
        {{3, 37, 21}, {0, 2, 1}},       {{17, 33}, {1, 0}},
        {{5, 1, 16}, {0, 2, 1}},        {{4, 7, 19}, {1, 2, 0}},
        {{2, 5, 33, 17}, {0, 3, 1, 2}}, {{4, 7, 19}, {2, 1, 0}},
        {{1, 9, 8, 13}, {0, 2, 1, 3}},
    };
    ThreadPool pool(4, 1.0);
    for (const auto& c : cases) {
        Tensor in = Tensor::make(DType::F32, c.shape);
        std::iota(in.f(), in.f() + in.count(), 0.0f);
        const std::vector<float> values(in.f(), in.f() + in.count());
        const auto expected = naivePermute(values, c.shape, c.perm);
        for (ThreadPool* threads : {static_cast<ThreadPool*>(nullptr), &pool}) {
            const Tensor out = permute(in, c.perm, threads);
            ASSERT_EQ(out.count(), in.count());
            EXPECT_EQ(std::vector<float>(out.f(), out.f() + out.count()), expected)
                << "shape " << shapeText(c.shape) << (threads ? " on the pool" : " on one thread");
        }
    }
}

}  // namespace
}  // namespace mlrt
