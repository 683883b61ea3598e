#include "mlrt/ops/integer_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "mlrt/ops/packed_matrix.h"

namespace mlrt {

bool integerProductsSupported() noexcept {
    static const bool supported =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
    return supported;
}

namespace {

// Rows of A per tile: 2 panels × MR accumulators stay in registers.
constexpr int kTileRows = 6;

// Quantised activations: one row of K4 bytes per row of A (padding zero)
// with its scale and the sum of its signed codes.
struct QuantisedRows {
    std::int64_t K4 = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<float> scale;
    std::vector<std::int32_t> sum;
};

// Signed codes q = round(a / s) in [-127, 127]; stored as q + 128 when the
// weights are signed (the unsigned operand of the product), else as q.
bool quantise(const float* A, std::int64_t M, std::int64_t K, bool shift, QuantisedRows& q) {
    q.K4 = (K + 3) / 4 * 4;
    q.bytes.assign(static_cast<std::size_t>(M * q.K4), shift ? 128 : 0);
    q.scale.resize(static_cast<std::size_t>(M));
    q.sum.resize(static_cast<std::size_t>(M));
    for (std::int64_t m = 0; m < M; ++m) {
        const float* a = A + m * K;
        float largest = 0;
        for (std::int64_t k = 0; k < K; ++k) {
            if (!std::isfinite(a[k])) return false;
            largest = std::max(largest, std::fabs(a[k]));
        }
        float s = largest > 0 ? largest / 127.0f : 1.0f;
        float inverse = 1.0f / s;
        std::uint8_t* out = q.bytes.data() + m * q.K4;
        std::int32_t sum = 0;
        for (std::int64_t k = 0; k < K; ++k) {
            auto v = static_cast<std::int32_t>(std::nearbyint(a[k] * inverse));
            v = std::clamp(v, -127, 127);
            sum += v;
            out[k] = static_cast<std::uint8_t>(shift ? v + 128 : v);
        }
        q.scale[static_cast<std::size_t>(m)] = s;
        q.sum[static_cast<std::size_t>(m)] = sum;
    }
    return true;
}

// Integer sums of MR rows of quantised A against `panels` (1 or 2) panels:
// sums[r][16·p + j]. With `signedWeights` A is the unsigned operand.
template <int MR>
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void integerTile(const std::uint8_t* A, std::int64_t K4,
                                                                        const std::uint8_t* W, std::int64_t panelStride,
                                                                        int panels, bool signedWeights,
                                                                        std::int32_t (*sums)[32]) {
    __m512i acc[MR][2];
    for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
    const std::int64_t groups = K4 / 4;
    if (panels == 2) {
        for (std::int64_t g = 0; g < groups; ++g) {
            __m512i w0 = _mm512_loadu_si512(W + g * 64), w1 = _mm512_loadu_si512(W + panelStride + g * 64);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                std::int32_t word;
                __builtin_memcpy(&word, A + r * K4 + g * 4, 4);
                __m512i a = _mm512_set1_epi32(word);
                if (signedWeights) {
                    acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], a, w0);
                    acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], a, w1);
                } else {
                    acc[r][0] = _mm512_dpbusd_epi32(acc[r][0], w0, a);
                    acc[r][1] = _mm512_dpbusd_epi32(acc[r][1], w1, a);
                }
            }
        }
    } else {
        for (std::int64_t g = 0; g < groups; ++g) {
            __m512i w0 = _mm512_loadu_si512(W + g * 64);
#pragma GCC unroll 8
            for (int r = 0; r < MR; ++r) {
                std::int32_t word;
                __builtin_memcpy(&word, A + r * K4 + g * 4, 4);
                __m512i a = _mm512_set1_epi32(word);
                acc[r][0] =
                    signedWeights ? _mm512_dpbusd_epi32(acc[r][0], a, w0) : _mm512_dpbusd_epi32(acc[r][0], w0, a);
            }
        }
    }
    for (int r = 0; r < MR; ++r) {
        _mm512_storeu_si512(sums[r], acc[r][0]);
        if (panels == 2) _mm512_storeu_si512(sums[r] + 16, acc[r][1]);
    }
}

void tile(int rows, const std::uint8_t* A, std::int64_t K4, const std::uint8_t* W, std::int64_t panelStride, int panels,
          bool signedWeights, std::int32_t (*sums)[32]) {
    switch (rows) {
        case 1: integerTile<1>(A, K4, W, panelStride, panels, signedWeights, sums); break;
        case 2: integerTile<2>(A, K4, W, panelStride, panels, signedWeights, sums); break;
        case 3: integerTile<3>(A, K4, W, panelStride, panels, signedWeights, sums); break;
        case 4: integerTile<4>(A, K4, W, panelStride, panels, signedWeights, sums); break;
        case 5: integerTile<5>(A, K4, W, panelStride, panels, signedWeights, sums); break;
        default: integerTile<6>(A, K4, W, panelStride, panels, signedWeights, sums); break;
    }
}

}  // namespace

bool integerLinear(ThreadPool* pool, const float* A, std::int64_t M, std::int64_t K, const PackedMatrix& W, float* C,
                   std::int64_t ldc, const BlockFinish* finish) {
    if (!W.hasIntegerPanels() || K != W.cols() || K > kIntegerProductMaxDepth) return false;
    const bool signedWeights = W.codesSigned();
    QuantisedRows q;
    if (!quantise(A, M, K, signedWeights, q)) return false;
    const std::int64_t N = W.rows();
    const std::int64_t panelStride = q.K4 * kIntegerPanelRows;
    const std::int64_t pairs = (N + 2 * kIntegerPanelRows - 1) / (2 * kIntegerPanelRows);
    const float* scale = W.rowScales();
    const float* offset = W.rowOffsets();
    const std::int32_t* codeSums = W.rowCodeSums();
    const std::uint8_t* panels = W.integerPanels();
    double pairCost = static_cast<double>(2 * kIntegerPanelRows * q.K4) * static_cast<double>(M) * 0.03;
    parallelRanges(pool, pairs, pairCost, [&](std::int64_t p0, std::int64_t p1) {
        alignas(64) std::int32_t sums[kTileRows][32];
        for (std::int64_t p = p0; p < p1; ++p) {
            const std::int64_t n0 = p * 2 * kIntegerPanelRows, n1 = std::min(N, n0 + 2 * kIntegerPanelRows);
            const int count = n1 - n0 > kIntegerPanelRows ? 2 : 1;
            const std::uint8_t* w = panels + (n0 / kIntegerPanelRows) * panelStride;
            for (std::int64_t m0 = 0; m0 < M; m0 += kTileRows) {
                const int rows = static_cast<int>(std::min<std::int64_t>(kTileRows, M - m0));
                tile(rows, q.bytes.data() + m0 * q.K4, q.K4, w, panelStride, count, signedWeights, sums);
                for (int r = 0; r < rows; ++r) {
                    const auto m = static_cast<std::size_t>(m0 + r);
                    float* out = C + (m0 + r) * ldc;
                    for (std::int64_t n = n0; n < n1; ++n) {
                        // Σ q·w: shifted activations added 128·Σw.
                        std::int64_t dot = sums[r][n - n0];
                        if (signedWeights) dot -= 128 * static_cast<std::int64_t>(codeSums[n]);
                        float off = offset ? offset[n] : 0.0f;
                        out[n] = q.scale[m] * scale[n] * (static_cast<float>(dot) - off * static_cast<float>(q.sum[m]));
                    }
                }
            }
            if (finish) (*finish)(0, M, n0, n1);
        }
    });
    return true;
}

}  // namespace mlrt
