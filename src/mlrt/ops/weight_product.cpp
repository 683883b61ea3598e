#include "mlrt/ops/weight_product.h"

#include <immintrin.h>

#include <algorithm>
#include <memory>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/array/half.h"
#include "mlrt/ops/blas.h"
#include "mlrt/ops/packed_matrix.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

namespace {

// Rows decoded together: a block stays in the core's own caches while the
// product reads it.
constexpr std::int64_t kRowBlock = 32;
// Rows of input at most that the row kernels below take (a recurrent step
// has one per batch item); more run as matrix products.
constexpr std::int64_t kRowKernelMaxRows = 4;

bool rowKernelsSupported() noexcept {
    static const bool supported =
        cpu::has(cpu::Feature::avx2) && cpu::has(cpu::Feature::fma) && cpu::has(cpu::Feature::f16c);
    return supported;
}

#define MLRT_ROW_TARGET __attribute__((target("avx2,fma,f16c")))

// Weight rows as the kernel reads them: eight values at a time, and one at
// a time for the last columns, equal to what decodeRows gives.
// kRows: rows the kernel sums at once. Eight keep more weight streams in
// flight; decoding bytes needs two more registers per row, so code rows
// stay at four (eight measured slower there).
struct FloatRows {
    static constexpr int kRows = 8;
    const float* w;
    std::int64_t K;
    MLRT_ROW_TARGET __m256 eight(std::int64_t r, std::int64_t k) const { return _mm256_loadu_ps(w + r * K + k); }
    float one(std::int64_t r, std::int64_t k) const { return w[r * K + k]; }
};

struct HalfRows {
    static constexpr int kRows = 8;
    const std::uint16_t* w;
    std::int64_t K;
    MLRT_ROW_TARGET __m256 eight(std::int64_t r, std::int64_t k) const {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + r * K + k)));
    }
    float one(std::int64_t r, std::int64_t k) const { return halfToFloat(w[r * K + k]); }
};

template <bool Signed>
struct CodeRows {
    static constexpr int kRows = 4;
    const std::uint8_t* w;
    const float* scale;
    const float* offset;
    std::int64_t K;
    float off(std::int64_t r) const { return offset ? offset[r] : 0.0f; }
    // scale · (code − offset), the expression decodeRows uses.
    MLRT_ROW_TARGET __m256 eight(std::int64_t r, std::int64_t k) const {
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + r * K + k));
        __m256 q = _mm256_cvtepi32_ps(Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
        return _mm256_mul_ps(_mm256_set1_ps(scale[r]), _mm256_sub_ps(q, _mm256_set1_ps(off(r))));
    }
    float one(std::int64_t r, std::int64_t k) const {
        std::uint8_t b = w[r * K + k];
        float q = Signed ? static_cast<float>(static_cast<std::int8_t>(b)) : static_cast<float>(b);
        return scale[r] * (q - off(r));
    }
};

MLRT_ROW_TARGET float horizontalSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// C[m·ldc + r − r0] += row r · A[m] for rows [r0, r1): Rows::kRows rows at
// a time (independent sums), every sum in the same order whatever the rows'
// storage or how many are summed together, so stored and float weights give
// the same bits.
template <typename Rows>
MLRT_ROW_TARGET void rowProducts(const Rows& w, std::int64_t r0, std::int64_t r1, const float* A, std::int64_t M,
                                 std::int64_t K, float* C, std::int64_t ldc) {
    constexpr int kRows = Rows::kRows;
    const std::int64_t K8 = K / 8 * 8;
    for (std::int64_t r = r0; r < r1; r += kRows) {
        // Rows past the end repeat the last one; their sums are dropped.
        std::int64_t rows[kRows];
        for (int i = 0; i < kRows; ++i) rows[i] = std::min(r + i, r1 - 1);
        for (std::int64_t m = 0; m < M; ++m) {
            const float* a = A + m * K;
            __m256 acc[kRows];
            for (int i = 0; i < kRows; ++i) acc[i] = _mm256_setzero_ps();
            for (std::int64_t k = 0; k < K8; k += 8) {
                __m256 av = _mm256_loadu_ps(a + k);
                for (int i = 0; i < kRows; ++i) acc[i] = _mm256_fmadd_ps(w.eight(rows[i], k), av, acc[i]);
            }
            if (K8 < K) {
                alignas(32) float at[8] = {}, wt[8];
                for (std::int64_t k = K8; k < K; ++k) at[k - K8] = a[k];
                for (int i = 0; i < kRows; ++i) {
                    for (std::int64_t k = 0; k < 8; ++k) wt[k] = K8 + k < K ? w.one(rows[i], K8 + k) : 0.0f;
                    acc[i] = _mm256_fmadd_ps(_mm256_load_ps(wt), _mm256_load_ps(at), acc[i]);
                }
            }
            for (int i = 0; i < kRows && r + i < r1; ++i) C[m * ldc + r + i - r0] += horizontalSum(acc[i]);
        }
    }
}

// Streaming cost of `rows` weight rows through the row kernels; rows
// decoded into scratch cost about as much as fp32 rows.
double rowKernelCost(const PackedMatrix::RowForm& form, std::int64_t rows, std::int64_t M, std::int64_t K) {
    const double bytes = form.kind == PackedMatrix::RowForm::halves  ? 2
                         : form.kind == PackedMatrix::RowForm::bytes ? 1
                                                                     : 4;
    return static_cast<double>(rows * K) * cost::streamedByte * bytes * static_cast<double>(M);
}

// The rows [r0, r1) of a few-row product through the row kernels, in blocks
// of rows split over the pool.
void fewRowProduct(ThreadPool* pool, const Tensor& w, const float* values, std::int64_t r0, std::int64_t r1,
                   const float* A, std::int64_t M, std::int64_t K, float* C, std::int64_t ldc) {
    const PackedMatrix::RowForm form = w.packed ? w.packed->rowForm() : PackedMatrix::RowForm{};
    const std::int64_t blocks = (r1 - r0 + kRowBlock - 1) / kRowBlock;
    const double blockCost = rowKernelCost(form, kRowBlock, M, K);
    parallelRanges(pool, blocks, blockCost, [&](std::int64_t b0, std::int64_t b1) {
        std::unique_ptr<float[]> decoded;
        for (std::int64_t b = b0; b < b1; ++b) {
            const std::int64_t j0 = r0 + b * kRowBlock, j1 = std::min(r1, j0 + kRowBlock);
            float* out = C + (j0 - r0);
            if (values) {
                rowProducts(FloatRows{values, K}, j0, j1, A, M, K, out, ldc);
            } else if (form.kind == PackedMatrix::RowForm::halves) {
                rowProducts(HalfRows{form.half, K}, j0, j1, A, M, K, out, ldc);
            } else if (form.kind == PackedMatrix::RowForm::bytes) {
                if (form.signedCodes)
                    rowProducts(CodeRows<true>{form.codes, form.scale, form.offset, K}, j0, j1, A, M, K, out, ldc);
                else
                    rowProducts(CodeRows<false>{form.codes, form.scale, form.offset, K}, j0, j1, A, M, K, out, ldc);
            } else {
                if (!decoded) decoded.reset(new float[static_cast<std::size_t>(kRowBlock * K)]);
                w.packed->decodeRows(j0, j1, decoded.get());
                rowProducts(FloatRows{decoded.get(), K}, 0, j1 - j0, A, M, K, out, ldc);
            }
        }
    });
}

#undef MLRT_ROW_TARGET

}  // namespace

double weightProductCost(const Tensor& w, std::int64_t rows, std::int64_t M, std::int64_t K) {
    if (M <= kRowKernelMaxRows && rowKernelsSupported())
        return rowKernelCost(w.packed ? w.packed->rowForm() : PackedMatrix::RowForm{}, rows, M, K);
    return static_cast<double>(rows * K) * (cost::multiplyAdd * static_cast<double>(M) + (w.packed ? cost::copy : 0.0));
}

void addWeightProduct(ThreadPool* pool, const Tensor& w, std::int64_t r0, std::int64_t r1, const float* A,
                      std::int64_t M, std::int64_t K, float* C, std::int64_t ldc) {
    if (r1 <= r0 || M <= 0) return;
    Tensor converted;
    const float* values = nullptr;
    if (!w.packed) values = w.floatStorage() ? w.f() : (converted = convertTensor(w, DType::F32)).f();
    if (M <= kRowKernelMaxRows && K > 0 && rowKernelsSupported()) {
        fewRowProduct(pool, w, values, r0, r1, A, M, K, C, ldc);
        return;
    }
    if (values) {
        gemm(pool, false, true, M, r1 - r0, K, 1.0f, A, K, values + r0 * K, K, 1.0f, C, ldc);
        return;
    }
    const PackedMatrix& packed = *w.packed;
    const std::int64_t blocks = (r1 - r0 + kRowBlock - 1) / kRowBlock;
    const double blockCost =
        static_cast<double>(kRowBlock * K) * (cost::multiplyAdd * static_cast<double>(M) + cost::copy);
    parallelRanges(pool, blocks, blockCost, [&](std::int64_t b0, std::int64_t b1) {
        std::unique_ptr<float[]> rows(new float[static_cast<std::size_t>(kRowBlock * K)]);
        for (std::int64_t b = b0; b < b1; ++b) {
            const std::int64_t j0 = r0 + b * kRowBlock, j1 = std::min(r1, j0 + kRowBlock);
            packed.decodeRows(j0, j1, rows.get());
            gemm(nullptr, false, true, M, j1 - j0, K, 1.0f, A, K, rows.get(), K, 1.0f, C + (j0 - r0), ldc);
        }
    });
}

}  // namespace mlrt
