#include "mlrt/ops/layout.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/array/model_error.h"
#include "mlrt/ops/register_transpose.h"

namespace mlrt {

namespace {

constexpr std::int64_t kTile = 16;

// `group` (at most kTile) output rows of `inner` values, value j of each
// `innerStride` after value j - 1 in the input and row t + 1 right after
// row t there: d[t · inner + j] = s[t + j · innerStride]. Sixteen input
// lines are loaded and turned in registers, so every store writes sixteen
// neighbouring outputs; a scalar copy writing one value to each of sixteen
// rows a power of two apart (1024 floats is 4 KiB) ran into cache
// conflicts, eight times slower than the other direction.
__attribute__((target("avx512f"))) void copyTileRowsAvx512(const std::uint32_t* s, std::int64_t innerStride, int group,
                                                           std::int64_t inner, std::uint32_t* d) {
    const __mmask16 rows = static_cast<__mmask16>((1u << group) - 1);
    for (std::int64_t j0 = 0; j0 < inner; j0 += kTile) {
        const int cols = static_cast<int>(std::min(kTile, inner - j0));
        __m512i r[kTile];
        for (int j = 0; j < kTile; ++j)
            r[j] = j < cols ? _mm512_maskz_loadu_epi32(rows, s + (j0 + j) * innerStride) : _mm512_setzero_si512();
        transpose16x16Epi32(r);
        const __mmask16 live = static_cast<__mmask16>((1u << cols) - 1);
        for (int t = 0; t < group; ++t) _mm512_mask_storeu_epi32(d + t * inner + j0, live, r[t]);
    }
}

void copyTileRows(const std::uint32_t* s, std::int64_t innerStride, int group, std::int64_t inner, std::uint32_t* d) {
    static const bool registers = cpu::level() == cpu::Level::avx512;
    if (registers) {
        copyTileRowsAvx512(s, innerStride, group, inner, d);
        return;
    }
    for (std::int64_t j0 = 0; j0 < inner; j0 += kTile) {
        const std::int64_t j1 = std::min(inner, j0 + kTile);
        for (std::int64_t j = j0; j < j1; ++j)
            for (int t = 0; t < group; ++t) d[t * inner + j] = s[t + j * innerStride];
    }
}

}  // namespace

void copyStridedView(ThreadPool* pool, const std::uint32_t* src, std::int64_t base, const Shape& shape,
                     const Shape& strides, std::uint32_t* dst) {
    const std::size_t r = shape.size();
    const std::int64_t n = elementCount(shape);
    if (n == 0) return;
    if (r == 0) {
        dst[0] = src[base];
        return;
    }
    const std::int64_t inner = shape[r - 1], innerStride = strides[r - 1];
    const std::int64_t rows = n / inner;
    const double elementCost = innerStride == 1 ? cost::copy : cost::stridedCopy;
    // When the output's last axis is strided in the input but its second to
    // last is contiguous there (a transpose of the last two axes, as
    // [0, 2, 1]), rows are copied kTile at a time in kTile-square tiles:
    // each input line read then serves kTile outputs instead of one.
    const bool tiled = innerStride != 1 && r >= 2 && strides[r - 2] == 1;
    const auto copyRows = [&](std::int64_t row0, std::int64_t row1) {
        // Odometer over the output's leading dimensions, starting at row0.
        Shape idx(r, 0);
        std::int64_t at = base;
        for (std::int64_t rem = row0, k = static_cast<std::int64_t>(r) - 1; k-- > 0 && rem > 0;) {
            std::size_t u = static_cast<std::size_t>(k);
            idx[u] = rem % shape[u];
            rem /= shape[u];
            at += idx[u] * strides[u];
        }
        const auto nextRow = [&] {
            for (std::size_t k = r - 1; k-- > 0;) {
                if (++idx[k] < shape[k]) {
                    at += strides[k];
                    break;
                }
                at -= (shape[k] - 1) * strides[k];
                idx[k] = 0;
            }
        };
        for (std::int64_t row = row0; row < row1;) {
            const std::uint32_t* s = src + at;
            std::uint32_t* d = dst + row * inner;
            // Rows along the second to last axis, up to its end and the range's.
            const std::int64_t group = tiled ? std::min({kTile, shape[r - 2] - idx[r - 2], row1 - row}) : 1;
            if (innerStride == 1)
                std::memcpy(d, s, static_cast<std::size_t>(inner) * 4);
            else if (tiled)
                copyTileRows(s, innerStride, static_cast<int>(group), inner, d);
            else
                for (std::int64_t j = 0; j < inner; ++j) d[j] = s[j * innerStride];
            for (std::int64_t t = 0; t < group; ++t) nextRow();
            row += group;
        }
    };
    parallelRanges(pool, rows, static_cast<double>(inner) * elementCost, copyRows, kMemoryBoundMinimumWork);
}

Tensor permute(const Tensor& in, const std::vector<std::int64_t>& perm, ThreadPool* pool) {
    std::size_t r = in.rank();
    if (perm.size() != r) throw ModelError(ModelError::Kind::generic, "permutation length does not match the rank");
    std::vector<bool> seen(r, false);
    for (auto p : perm) {
        if (p < 0 || static_cast<std::size_t>(p) >= r || seen[static_cast<std::size_t>(p)])
            throw ModelError(ModelError::Kind::generic, "invalid permutation");
        seen[static_cast<std::size_t>(p)] = true;
    }
    if (in.isString()) throw ModelError(ModelError::Kind::unsupported, "cannot permute a string tensor");
    Shape outShape(r);
    for (std::size_t i = 0; i < r; ++i) outShape[i] = in.shape[static_cast<std::size_t>(perm[i])];
    Tensor out = Tensor::make(in.dtype, outShape);
    std::int64_t n = in.count();
    if (n == 0) return out;
    const std::uint32_t* src = static_cast<const std::uint32_t*>(in.storage.get());
    std::uint32_t* dst = static_cast<std::uint32_t*>(out.storage.get());
    if (isIdentity(perm) || r == 0) {
        std::memcpy(dst, src, static_cast<std::size_t>(n) * 4);
        return out;
    }
    Shape inStrides = contiguousStrides(in.shape);
    Shape st(r);
    for (std::size_t i = 0; i < r; ++i) st[i] = inStrides[static_cast<std::size_t>(perm[i])];
    copyStridedView(pool, src, 0, outShape, st, dst);
    return out;
}

std::vector<std::int64_t> axesLastPermutation(std::size_t rank, std::vector<std::int64_t> axes) {
    std::sort(axes.begin(), axes.end());
    std::vector<std::int64_t> perm;
    for (std::size_t i = 0; i < rank; ++i)
        if (!std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(i)))
            perm.push_back(static_cast<std::int64_t>(i));
    perm.insert(perm.end(), axes.begin(), axes.end());
    return perm;
}

std::vector<std::int64_t> inversePermutation(const std::vector<std::int64_t>& perm) {
    std::vector<std::int64_t> inv(perm.size());
    for (std::size_t i = 0; i < perm.size(); ++i) inv[static_cast<std::size_t>(perm[i])] = static_cast<std::int64_t>(i);
    return inv;
}

bool isIdentity(const std::vector<std::int64_t>& perm) {
    for (std::size_t i = 0; i < perm.size(); ++i)
        if (perm[i] != static_cast<std::int64_t>(i)) return false;
    return true;
}

}  // namespace mlrt
