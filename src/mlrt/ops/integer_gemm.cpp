#include "mlrt/ops/integer_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/ops/packed_matrix.h"
#include "mlrt/ops/vector_math.h"

namespace mlrt {

bool integerProductsSupported() noexcept { return integerKernelsFor(MatrixKernels::automatic) != IntegerKernels::none; }

IntegerKernels integerKernelsFor(MatrixKernels family) noexcept {
    static const bool vnni =
        cpu::has(cpu::Feature::avx512f) && cpu::has(cpu::Feature::avx512bw) && cpu::has(cpu::Feature::avx512vnni);
    static const bool avx2 = cpu::has(cpu::Feature::avx2);
    if (family != MatrixKernels::avx2 && vnni) return IntegerKernels::avx512vnni;
    return avx2 ? IntegerKernels::avx2 : IntegerKernels::none;
}

namespace {

// Rows of A per tile: 2 panels × MR accumulators stay in registers.
constexpr int kTileRows = 6;

// Activations as the kernels read them: one row of K4 codes c per row of A
// (padding zero), with c = a + shift for the activation codes a that the
// sums stand for, so Σ a·w = Σ c·w − shift·Σw. The codes are bytes for the
// AVX-512 kernel and 16-bit words for the AVX2 kernel, with the same values:
// unsigned (0..255) against signed weights, signed (-128..127) against
// unsigned ones, so both kernels stay within the same bounds. `shift`,
// `scale` and `sum` (Σ a) are per row.
struct QuantisedRows {
    std::int64_t K4 = 0;
    std::vector<std::int32_t> shift;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int16_t> words;
    std::vector<float> scale;
    std::vector<std::int32_t> sum;
};

void allocateCodes(QuantisedRows& q, IntegerKernels kernels, std::int64_t M, std::int64_t K) {
    q.K4 = (K + 3) / 4 * 4;
    // Padding holds c = 0, whose weights are zero too.
    if (kernels == IntegerKernels::avx2)
        q.words.assign(static_cast<std::size_t>(M * q.K4), 0);
    else
        q.bytes.assign(static_cast<std::size_t>(M * q.K4), 0);
    q.shift.resize(static_cast<std::size_t>(M));
    q.scale.resize(static_cast<std::size_t>(M));
    q.sum.resize(static_cast<std::size_t>(M));
}

// Row m's codes from code(k) = a_k, stored as a_k + q.shift[m].
template <typename Code>
void storeCodeRow(QuantisedRows& q, IntegerKernels kernels, std::int64_t m, std::int64_t K, const Code& code) {
    std::int32_t sum = 0;
    for (std::int64_t k = 0; k < K; ++k) {
        const std::int32_t a = code(k), c = a + q.shift[static_cast<std::size_t>(m)];
        sum += a;
        if (kernels == IntegerKernels::avx2)
            q.words[static_cast<std::size_t>(m * q.K4 + k)] = static_cast<std::int16_t>(c);
        else
            q.bytes[static_cast<std::size_t>(m * q.K4 + k)] = static_cast<std::uint8_t>(c);
    }
    q.sum[static_cast<std::size_t>(m)] = sum;
}

// Row m of A quantised over its range: with lo and hi its smallest and
// largest values (zero included), s = (hi − lo) / 254 and the zero point
// z = round(−lo / s), each x becomes q = round(x / s) + z in [0, 254], so
// x ≈ s · a with a = q − z and 0 stays exact. One level is spare so that no
// code is ever clamped: every x is within s / 2 of its code, which is at
// most the row's largest magnitude / 254, and half that for a row of one
// sign (the output of most activations). Stored as q + base; `shift` gets
// z + base. Written as plain loops over the row so they vectorise. False
// when the row holds a value that is not finite, or values so small that
// 1 / s overflows.
template <typename Stored>
bool quantiseRow(const float* a, std::int64_t K, std::int32_t base, Stored* codes, float& scale, std::int32_t& shift,
                 std::int32_t& sum) {
    float lo = 0, hi = 0;
    bool finite = true;
    for (std::int64_t k = 0; k < K; ++k) {
        const float v = a[k];
        finite &= std::fabs(v) <= std::numeric_limits<float>::max();
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    if (!finite) return false;
    // The range in double: hi − lo of two large floats may not fit a float.
    const double range = static_cast<double>(hi) - static_cast<double>(lo);
    const float s = range > 0 ? static_cast<float>(range / 254) : 1.0f, inverse = 1.0f / s;
    if (!(inverse <= std::numeric_limits<float>::max()) || !(s <= std::numeric_limits<float>::max())) return false;
    // Every x / s lies within ±254, well inside roundHalfEven's range.
    const float zero = std::clamp(vmath::roundHalfEven(-lo * inverse), 0.0f, 254.0f);
    std::int32_t total = 0;
    for (std::int64_t k = 0; k < K; ++k) {
        const float code = std::clamp(vmath::roundHalfEven(a[k] * inverse) + zero, 0.0f, 254.0f);
        const auto q = static_cast<std::int32_t>(code);
        total += q;
        codes[k] = static_cast<Stored>(q + base);
    }
    const auto z = static_cast<std::int32_t>(zero);
    scale = s;
    shift = z + base;
    sum = total - z * static_cast<std::int32_t>(K);
    return true;
}

// Every row of A quantised, split over the pool by rows. Codes are stored
// unsigned (0..254) against signed weights and moved down by 128 against
// unsigned ones.
bool quantise(ThreadPool* pool, const float* A, std::int64_t M, std::int64_t K, IntegerKernels kernels,
              bool signedWeights, QuantisedRows& q) {
    allocateCodes(q, kernels, M, K);
    const std::int32_t base = signedWeights ? 0 : -128;
    std::atomic<bool> finite{true};
    parallelRanges(pool, M, static_cast<double>(K) * cost::arithmetic, [&](std::int64_t m0, std::int64_t m1) {
        for (std::int64_t m = m0; m < m1; ++m) {
            const auto at = static_cast<std::size_t>(m);
            const bool ok =
                kernels == IntegerKernels::avx2
                    ? quantiseRow(A + m * K, K, base, q.words.data() + m * q.K4, q.scale[at], q.shift[at], q.sum[at])
                    : quantiseRow(A + m * K, K, base, q.bytes.data() + m * q.K4, q.scale[at], q.shift[at], q.sum[at]);
            if (!ok) finite.store(false, std::memory_order_relaxed);
        }
    });
    return finite.load();
}

// Codes given by the caller: a = code − zero. The stored form moves the
// given codes by 0 or ±128 into the range the weights' sign asks for.
bool takeCodes(const IntegerCodes& given, std::int64_t M, std::int64_t K, IntegerKernels kernels, bool signedWeights,
               QuantisedRows& q) {
    std::int32_t lowest = 0, highest = 0;
    for (std::int64_t k = 0; k < M * K; ++k) {
        lowest = std::min(lowest, given.codes[k]);
        highest = std::max(highest, given.codes[k]);
    }
    // Raw codes moved to [0, 255] against signed weights, [-128, 127] against unsigned ones.
    const std::int32_t move = signedWeights ? (lowest < 0 ? 128 : 0) : (highest > 127 ? -128 : 0);
    const std::int32_t low = signedWeights ? 0 : -128;
    if (lowest + move < low || highest + move > low + 255) return false;
    allocateCodes(q, kernels, M, K);
    std::fill(q.shift.begin(), q.shift.end(), given.zero + move);
    for (std::int64_t m = 0; m < M; ++m) {
        const std::int32_t* row = given.codes + m * K;
        storeCodeRow(q, kernels, m, K, [&](std::int64_t k) { return row[k] - given.zero; });
        q.scale[static_cast<std::size_t>(m)] = given.scale;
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

// The same sums with AVX2 alone: weights widened to 16 bits, products summed
// in pairs (vpmaddwd), which is exact for every code (no saturation), so the
// sums equal the AVX-512 ones. One panel of 16 weight rows and MR rows of A
// at a time: lane l of acc[r][j] holds row 4j + l / 2's sum over columns
// 4g + 2(l % 2) and the next one.
template <int MR, bool SignedWeights>
__attribute__((target("avx2"))) void integerPanelAvx2(const std::int16_t* A, std::int64_t K4, const std::uint8_t* W,
                                                      std::int32_t (*sums)[32], int column) {
    __m256i acc[MR][4];
    for (int r = 0; r < MR; ++r)
        for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_setzero_si256();
    const std::int64_t groups = K4 / 4;
    for (std::int64_t g = 0; g < groups; ++g) {
        __m256i w[4];
        for (int j = 0; j < 4; ++j) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(W + g * 64 + j * 16));
            w[j] = SignedWeights ? _mm256_cvtepi8_epi16(bytes) : _mm256_cvtepu8_epi16(bytes);
        }
        for (int r = 0; r < MR; ++r) {
            long long four;
            __builtin_memcpy(&four, A + r * K4 + g * 4, 8);
            __m256i a = _mm256_set1_epi64x(four);
            for (int j = 0; j < 4; ++j) acc[r][j] = _mm256_add_epi32(acc[r][j], _mm256_madd_epi16(w[j], a));
        }
    }
    for (int r = 0; r < MR; ++r)
        for (int j = 0; j < 4; ++j) {
            alignas(32) std::int32_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[r][j]);
            for (int i = 0; i < 4; ++i) sums[r][column + 4 * j + i] = lanes[2 * i] + lanes[2 * i + 1];
        }
}

void integerTileRowsAvx2(int rows, const std::int16_t* A, std::int64_t K4, const std::uint8_t* W,
                         std::int64_t panelStride, int panels, bool signedWeights, std::int32_t (*sums)[32]) {
    for (int p = 0; p < panels; ++p)
        for (int r = 0; r < rows; r += 2) {
            const std::int16_t* a = A + r * K4;
            const std::uint8_t* w = W + p * panelStride;
            const int column = 16 * p;
            if (rows - r >= 2)
                signedWeights ? integerPanelAvx2<2, true>(a, K4, w, sums + r, column)
                              : integerPanelAvx2<2, false>(a, K4, w, sums + r, column);
            else
                signedWeights ? integerPanelAvx2<1, true>(a, K4, w, sums + r, column)
                              : integerPanelAvx2<1, false>(a, K4, w, sums + r, column);
        }
}

}  // namespace

bool integerLinear(ThreadPool* pool, MatrixKernels family, const float* A, std::int64_t M, std::int64_t K,
                   const PackedMatrix& W, float* C, std::int64_t ldc, const BlockFinish* finish,
                   const IntegerCodes* given) {
    const IntegerKernels kernels = integerKernelsFor(family);
    if (kernels == IntegerKernels::none || !W.hasIntegerPanels() || K != W.cols() || K > kIntegerProductMaxDepth)
        return false;
    const bool signedWeights = W.codesSigned();
    QuantisedRows q;
    if (given ? !takeCodes(*given, M, K, kernels, signedWeights, q)
              : !quantise(pool, A, M, K, kernels, signedWeights, q))
        return false;
    const std::int64_t N = W.rows();
    const std::int64_t panelStride = q.K4 * kIntegerPanelRows;
    const std::int64_t pairs = (N + 2 * kIntegerPanelRows - 1) / (2 * kIntegerPanelRows);
    const float* scale = W.rowScales();
    const float* offset = W.rowOffsets();
    const std::int32_t* codeSums = W.rowCodeSums();
    const std::uint8_t* panels = W.integerPanels();
    double pairCost = static_cast<double>(2 * kIntegerPanelRows * q.K4) * static_cast<double>(M) *
                      (kernels == IntegerKernels::avx2 ? 0.12 : 0.03);
    parallelRanges(pool, pairs, pairCost, [&](std::int64_t p0, std::int64_t p1) {
        alignas(64) std::int32_t sums[kTileRows][32];
        for (std::int64_t p = p0; p < p1; ++p) {
            const std::int64_t n0 = p * 2 * kIntegerPanelRows, n1 = std::min(N, n0 + 2 * kIntegerPanelRows);
            const int count = n1 - n0 > kIntegerPanelRows ? 2 : 1;
            const std::uint8_t* w = panels + (n0 / kIntegerPanelRows) * panelStride;
            for (std::int64_t m0 = 0; m0 < M; m0 += kTileRows) {
                const int rows = static_cast<int>(std::min<std::int64_t>(kTileRows, M - m0));
                if (kernels == IntegerKernels::avx2)
                    integerTileRowsAvx2(rows, q.words.data() + m0 * q.K4, q.K4, w, panelStride, count, signedWeights,
                                        sums);
                else
                    tile(rows, q.bytes.data() + m0 * q.K4, q.K4, w, panelStride, count, signedWeights, sums);
                for (int r = 0; r < rows; ++r) {
                    const auto m = static_cast<std::size_t>(m0 + r);
                    float* out = C + (m0 + r) * ldc;
                    for (std::int64_t n = n0; n < n1; ++n) {
                        // Σ a·w = Σ c·w − shift·Σw.
                        const std::int64_t dot = sums[r][n - n0] - static_cast<std::int64_t>(q.shift[m]) * codeSums[n];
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
