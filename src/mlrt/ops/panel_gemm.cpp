#include "mlrt/ops/panel_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/register_transpose.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

namespace {

// Columns of A (and rows of a panel) per pass: a panel's slice of 256 rows
// (16 or 32 KiB) stays in the first-level cache while every tile of rows of
// A runs over it.
constexpr std::int64_t kDepth = 256;

// A tile of MR rows × 16 columns over `depth` columns of A, given
// interleaved ([depth][MR]). Every loop over
// the tile's rows is unrolled so the accumulators stay in registers. With `accumulate`
// the tile starts from C (an earlier pass over other columns of A), else 0.
// A panel's 16 (AVX2) or 32 (AVX-512) values of one column: floats, or
// binary16 widened exactly as they are read.
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadPanel256(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 loadPanel256(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx512f"))) inline __m512 loadPanel512(const float* p) { return _mm512_loadu_ps(p); }
__attribute__((target("avx512f"))) inline __m512 loadPanel512(const std::uint16_t* p) {
    // The zero-masked form: the plain one starts from an undefined register,
    // which the compiler reports as a read of an uninitialised value.
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

template <int MR, typename BT>
__attribute__((target("avx2,fma,f16c"))) void tileAvx2(std::int64_t depth, const float* A, const BT* B, float* C,
                                                       std::int64_t ldc, int cols, bool accumulate) {
    __m256 acc[MR][2];
    alignas(32) float start[MR][16];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        if (accumulate) {
            std::memcpy(start[r], C + r * ldc, static_cast<std::size_t>(cols) * sizeof(float));
            std::fill(start[r] + cols, start[r] + 16, 0.0f);
            acc[r][0] = _mm256_load_ps(start[r]);
            acc[r][1] = _mm256_load_ps(start[r] + 8);
        } else {
            acc[r][0] = _mm256_setzero_ps();
            acc[r][1] = _mm256_setzero_ps();
        }
    }
    std::int64_t k = 0;
    if constexpr (MR <= 2) {
        // Too few rows to hide the latency of a chain of multiply-adds:
        // four columns of A at a time into four sets of sums, added at the end.
        __m256 part[3][MR][2];
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r)
            for (int u = 0; u < 3; ++u) part[u][r][0] = part[u][r][1] = _mm256_setzero_ps();
        for (; k + 4 <= depth; k += 4) {
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                __m256 b0 = loadPanel256(B + (k + u) * 16), b1 = loadPanel256(B + (k + u) * 16 + 8);
#pragma GCC unroll 16
                for (int r = 0; r < MR; ++r) {
                    __m256 a = _mm256_broadcast_ss(A + (k + u) * MR + r);
                    __m256* sum = u == 0 ? acc[r] : part[u - 1][r];
                    sum[0] = _mm256_fmadd_ps(a, b0, sum[0]);
                    sum[1] = _mm256_fmadd_ps(a, b1, sum[1]);
                }
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r)
            for (int h = 0; h < 2; ++h)
                acc[r][h] =
                    _mm256_add_ps(_mm256_add_ps(acc[r][h], part[0][r][h]), _mm256_add_ps(part[1][r][h], part[2][r][h]));
    }
    for (; k < depth; ++k) {
        __m256 b0 = loadPanel256(B + k * 16), b1 = loadPanel256(B + k * 16 + 8);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            __m256 a = _mm256_broadcast_ss(A + k * MR + r);
            acc[r][0] = _mm256_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(a, b1, acc[r][1]);
        }
    }
// A partial tile goes through `start` so nothing past column `cols` is written.
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        float* out = cols == 16 ? C + r * ldc : start[r];
        _mm256_storeu_ps(out, acc[r][0]);
        _mm256_storeu_ps(out + 8, acc[r][1]);
        if (cols != 16) std::memcpy(C + r * ldc, start[r], static_cast<std::size_t>(cols) * sizeof(float));
    }
}

template <int MR, typename BT>
__attribute__((target("avx512f"))) void tileAvx512(std::int64_t depth, const float* A, const BT* B, float* C,
                                                   std::int64_t ldc, int cols, bool accumulate) {
    __m512 acc[MR][2];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        if (accumulate) {
            // Masked loads read only the columns that exist.
            __mmask16 m0 = static_cast<__mmask16>(cols >= 16 ? 0xFFFF : (1u << cols) - 1);
            __mmask16 m1 = static_cast<__mmask16>(cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : (1u << (cols - 16)) - 1);
            acc[r][0] = _mm512_maskz_loadu_ps(m0, C + r * ldc);
            acc[r][1] = _mm512_maskz_loadu_ps(m1, C + r * ldc + 16);
        } else {
            acc[r][0] = _mm512_setzero_ps();
            acc[r][1] = _mm512_setzero_ps();
        }
    }
    std::int64_t k = 0;
    if constexpr (MR <= 2) {
        // As for AVX2: four sets of sums when there are too few rows.
        __m512 part[3][MR][2];
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r)
            for (int u = 0; u < 3; ++u) part[u][r][0] = part[u][r][1] = _mm512_setzero_ps();
        for (; k + 4 <= depth; k += 4) {
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                __m512 b0 = loadPanel512(B + (k + u) * 32), b1 = loadPanel512(B + (k + u) * 32 + 16);
#pragma GCC unroll 16
                for (int r = 0; r < MR; ++r) {
                    __m512 a = _mm512_set1_ps(A[(k + u) * MR + r]);
                    __m512* sum = u == 0 ? acc[r] : part[u - 1][r];
                    sum[0] = _mm512_fmadd_ps(a, b0, sum[0]);
                    sum[1] = _mm512_fmadd_ps(a, b1, sum[1]);
                }
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r)
            for (int h = 0; h < 2; ++h)
                acc[r][h] =
                    _mm512_add_ps(_mm512_add_ps(acc[r][h], part[0][r][h]), _mm512_add_ps(part[1][r][h], part[2][r][h]));
    }
    for (; k < depth; ++k) {
        __m512 b0 = loadPanel512(B + k * 32), b1 = loadPanel512(B + k * 32 + 16);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            __m512 a = _mm512_set1_ps(A[k * MR + r]);
            acc[r][0] = _mm512_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(a, b1, acc[r][1]);
        }
    }
    // Masked stores write only the columns that exist.
    __mmask16 m0 = static_cast<__mmask16>(cols >= 16 ? 0xFFFF : (1u << cols) - 1);
    __mmask16 m1 = static_cast<__mmask16>(cols >= 32 ? 0xFFFF : cols <= 16 ? 0 : (1u << (cols - 16)) - 1);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
        _mm512_mask_storeu_ps(C + r * ldc, m0, acc[r][0]);
        _mm512_mask_storeu_ps(C + r * ldc + 16, m1, acc[r][1]);
    }
}

template <typename BT>
using Tile = void (*)(std::int64_t, const float*, const BT*, float*, std::int64_t, int, bool);

// Tiles for 1..MR rows: the last tile of a matrix whose rows do not divide MR.
constexpr int kRowsAvx2 = 6;     // 12 accumulators of 16 registers
constexpr int kRowsAvx512 = 12;  // 24 accumulators of 32 registers

template <typename BT>
struct TileTables {
    static constexpr Tile<BT> avx2[kRowsAvx2 + 1] = {nullptr,         tileAvx2<1, BT>, tileAvx2<2, BT>, tileAvx2<3, BT>,
                                                     tileAvx2<4, BT>, tileAvx2<5, BT>, tileAvx2<6, BT>};
    static constexpr Tile<BT> avx512[kRowsAvx512 + 1] = {nullptr,           tileAvx512<1, BT>,  tileAvx512<2, BT>,
                                                         tileAvx512<3, BT>, tileAvx512<4, BT>,  tileAvx512<5, BT>,
                                                         tileAvx512<6, BT>, tileAvx512<7, BT>,  tileAvx512<8, BT>,
                                                         tileAvx512<9, BT>, tileAvx512<10, BT>, tileAvx512<11, BT>,
                                                         tileAvx512<12, BT>};
};

// packedPanelProduct over panels of floats or of binary16.
template <typename BT>
void panelLoop(MatrixKernels family, const float* packedA, std::int64_t M, std::int64_t K, RowRange rows,
               const BT* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept {
    const std::int64_t rowEnd = std::min(M, rows.end);
    if (rows.begin >= rowEnd || n <= 0) return;
    if (K == 0) {
        for (std::int64_t i = rows.begin; i < rowEnd; ++i) std::fill(C + i * ldc, C + i * ldc + n, 0.0f);
        return;
    }
    const bool wide = family == MatrixKernels::avx512;
    const int P = wide ? 32 : 16, MR = wide ? kRowsAvx512 : kRowsAvx2;
    const Tile<BT>* tiles = wide ? TileTables<BT>::avx512 : TileTables<BT>::avx2;
    const std::int64_t count = (n + P - 1) / P;
    for (std::int64_t k0 = 0; k0 < K; k0 += kDepth) {
        const std::int64_t depth = std::min(kDepth, K - k0);
        const float* block = packedA + k0 * M;
        for (std::int64_t p = 0; p < count; ++p) {
            const BT* B = panels + p * K * P + k0 * P;
            int cols = static_cast<int>(std::min<std::int64_t>(P, n - p * P));
            float* Cp = C + p * P;
            for (std::int64_t m0 = rows.begin; m0 < rowEnd; m0 += MR) {
                const int tileRows = static_cast<int>(std::min<std::int64_t>(MR, rowEnd - m0));
                tiles[tileRows](depth, block + m0 * depth, B, Cp + m0 * ldc, ldc, cols, k0 > 0);
            }
        }
    }
}

}  // namespace

const char* toString(MatrixKernels family) noexcept {
    switch (family) {
        case MatrixKernels::automatic: return "automatic";
        case MatrixKernels::avx512: return "avx512";
        case MatrixKernels::avx2: return "avx2";
        case MatrixKernels::portable: return "portable";
    }
    return "?";
}

MatrixKernels resolveMatrixKernels(MatrixKernels requested) noexcept {
    static const bool avx2 = cpu::has(cpu::Feature::avx2) && cpu::has(cpu::Feature::fma);
    static const bool avx512 = avx2 && cpu::has(cpu::Feature::avx512f);
    // Measured here, our AVX2 kernels trail OpenBLAS's own AVX2 kernels while
    // the AVX-512 ones lead them, so by default only AVX-512 CPUs run ours.
    if (requested == MatrixKernels::automatic) return avx512 ? MatrixKernels::avx512 : MatrixKernels::portable;
    if (requested == MatrixKernels::avx512 && !avx512) requested = MatrixKernels::avx2;
    if (requested == MatrixKernels::avx2 && !avx2) requested = MatrixKernels::portable;
    return requested;
}

int panelRows(MatrixKernels family) noexcept {
    switch (family) {
        case MatrixKernels::avx512: return 32;
        case MatrixKernels::avx2: return 16;
        default: return 0;
    }
}

bool heldInPanels(std::int64_t rows, MatrixKernels family) noexcept {
    const int P = panelRows(family);
    if (P == 0 || rows <= 0) return false;
    const std::int64_t padded = (rows + P - 1) / P * P;
    return (padded - rows) * 8 <= rows;
}

namespace {

// Sixteen rows of W into panel columns j..j+15, sixteen values of each row
// at a time transposed in registers; the last columns one by one. Element
// by element, loads and stores of different strides stall each other.
__attribute__((target("avx512f"))) void transposeRowsAvx512(const float* W, std::int64_t ldw, std::int64_t K, int P,
                                                            float* panel) {
    std::int64_t k = 0;
    for (; k + 16 <= K; k += 16) {
        __m512i r[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(W + i * ldw + k);
        transpose16x16Epi32(r);
        for (int c = 0; c < 16; ++c) _mm512_storeu_si512(panel + (k + c) * P, r[c]);
    }
    for (; k < K; ++k)
        for (int j = 0; j < 16; ++j) panel[k * P + j] = W[j * ldw + k];
}

}  // namespace

void packPanels(const float* W, std::int64_t ldw, std::int64_t rows, std::int64_t K, int P, float* out) noexcept {
    static const bool transposes = cpu::has(cpu::Feature::avx512f);
    std::int64_t panels = (rows + P - 1) / P;
    for (std::int64_t p = 0; p < panels; ++p) {
        float* panel = out + p * K * P;
        std::int64_t r0 = p * P, live = std::min<std::int64_t>(P, rows - r0);
        if (live < P) std::fill(panel, panel + K * P, 0.0f);
        std::int64_t j = 0;
        if (transposes)
            for (; j + 16 <= live; j += 16) transposeRowsAvx512(W + (r0 + j) * ldw, ldw, K, P, panel + j);
        for (; j < live; ++j) {
            const float* row = W + (r0 + j) * ldw;
            for (std::int64_t k = 0; k < K; ++k) panel[k * P + j] = row[k];
        }
    }
}

namespace {

// One tile of A interleaved, out[k · rows + r] = A[r · lda + k]. Sixteen
// columns at a time, each row's 16 values are loaded whole and the block is
// transposed in registers; the last columns take one gather per column.
// Element by element this ran at about 3 ns per value here (loads and
// stores of different strides stall each other); gathers alone took about
// 40 % longer than the transposes.
__attribute__((target("avx512f"))) void interleaveTileAvx512(const float* A, std::int64_t lda, int rows,
                                                             std::int64_t depth, float* out) {
    const __mmask16 live = static_cast<__mmask16>((1u << rows) - 1);
    std::int64_t k = 0;
    for (; k + 16 <= depth; k += 16) {
        // The rows are far apart (often beyond the second-level cache): fetch
        // the next tile's lines while this one is laid out.
        for (int r = 0; r < rows; ++r)
            _mm_prefetch(reinterpret_cast<const char*>(A + (r + rows) * lda + k), _MM_HINT_T0);
        __m512i block[16];
        for (int r = 0; r < 16; ++r) block[r] = r < rows ? _mm512_loadu_si512(A + r * lda + k) : _mm512_setzero_si512();
        transpose16x16Epi32(block);
        for (int c = 0; c < 16; ++c) _mm512_mask_storeu_epi32(out + (k + c) * rows, live, block[c]);
    }
    alignas(64) std::int32_t offsets[16] = {};
    for (int r = 0; r < rows; ++r) offsets[r] = static_cast<std::int32_t>(r * lda);
    const __m512i index = _mm512_load_si512(offsets);
    for (; k < depth; ++k) {
        __m512 column = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, index, A + k, 4);
        _mm512_mask_storeu_ps(out + k * rows, live, column);
    }
}

__attribute__((target("avx2"))) void interleaveTileAvx2(const float* A, std::int64_t lda, int rows, std::int64_t depth,
                                                        float* out) {
    alignas(32) std::int32_t offsets[8] = {}, lanes[8] = {};
    for (int r = 0; r < rows; ++r) offsets[r] = static_cast<std::int32_t>(r * lda), lanes[r] = -1;
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    for (std::int64_t k = 0; k < depth; ++k) {
        __m256 column = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), A + k, index, _mm256_castsi256_ps(mask), 4);
        _mm256_maskstore_ps(out + k * rows, mask, column);
    }
}

}  // namespace

void packActivations(ThreadPool* pool, MatrixKernels family, const float* A, std::int64_t lda, std::int64_t M,
                     std::int64_t K, float* out) {
    const bool wide = family == MatrixKernels::avx512;
    const int MR = wide ? kRowsAvx512 : kRowsAvx2;
    // Gather offsets are 32-bit.
    const bool gather = lda <= (std::int64_t{1} << 31) / (MR + 1);
    // Items of one tile of rows by one block of columns, block by block as
    // the layout stores them (and as a tile prefetches the next one's rows):
    // the rows of A usually lie beyond this core's caches, so every core
    // adds bandwidth, and a deep A (4096 columns over 16 tiles of rows)
    // still splits into parts small enough to end together.
    const std::int64_t tiles = (M + MR - 1) / MR, blocks = (K + kDepth - 1) / kDepth;
    const auto layOutItems = [&](std::int64_t i0, std::int64_t i1) {
        for (std::int64_t i = i0; i < i1; ++i) {
            const std::int64_t m0 = i % tiles * MR, k0 = i / tiles * kDepth;
            const std::int64_t depth = std::min(kDepth, K - k0), rows = std::min<std::int64_t>(MR, M - m0);
            float* tile = out + k0 * M + m0 * depth;
            if (gather) {
                if (wide)
                    interleaveTileAvx512(A + m0 * lda + k0, lda, static_cast<int>(rows), depth, tile);
                else
                    interleaveTileAvx2(A + m0 * lda + k0, lda, static_cast<int>(rows), depth, tile);
                continue;
            }
            // Row by row: each row is read contiguously; the tile being
            // written (at most 12 · kDepth floats) stays in the first-level cache.
            for (std::int64_t r = 0; r < rows; ++r) {
                const float* row = A + (m0 + r) * lda + k0;
                for (std::int64_t k = 0; k < depth; ++k) tile[k * rows + r] = row[k];
            }
        }
    };
    parallelRanges(pool, tiles * blocks, cost::stridedCopy * static_cast<double>(MR * kDepth), layOutItems,
                   kMemoryBoundMinimumWork);
}

void packTransposedActivations(ThreadPool* pool, MatrixKernels family, const float* At, std::int64_t ldat,
                               std::int64_t M, std::int64_t K, float* out) {
    const std::int64_t MR = activationTileRows(family);
    const std::int64_t tiles = (M + MR - 1) / MR;
    const auto copyTiles = [&](std::int64_t t0, std::int64_t t1) {
        for (std::int64_t k0 = 0; k0 < K; k0 += kDepth) {
            const std::int64_t depth = std::min(kDepth, K - k0);
            for (std::int64_t m0 = t0 * MR; m0 < std::min(M, t1 * MR); m0 += MR) {
                const std::int64_t rows = std::min(MR, M - m0);
                float* tile = out + k0 * M + m0 * depth;
                for (std::int64_t k = 0; k < depth; ++k)
                    std::memcpy(tile + k * rows, At + (k0 + k) * ldat + m0, static_cast<std::size_t>(rows) * 4);
            }
        }
    };
    parallelRanges(pool, tiles, cost::copy * static_cast<double>(MR * K), copyTiles, kMemoryBoundMinimumWork);
}

int activationTileRows(MatrixKernels family) noexcept {
    switch (family) {
        case MatrixKernels::avx512: return kRowsAvx512;
        case MatrixKernels::avx2: return kRowsAvx2;
        default: return 0;
    }
}

void packedPanelProduct(MatrixKernels family, const float* packedA, std::int64_t M, std::int64_t K, RowRange rows,
                        const float* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept {
    panelLoop(family, packedA, M, K, rows, panels, n, C, ldc);
}

void packedPanelProduct(MatrixKernels family, const float* packedA, std::int64_t M, std::int64_t K, RowRange rows,
                        const std::uint16_t* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept {
    panelLoop(family, packedA, M, K, rows, panels, n, C, ldc);
}

void panelProduct(MatrixKernels family, const float* A, std::int64_t lda, std::int64_t M, std::int64_t K,
                  const float* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept {
    if (M <= 0 || n <= 0) return;
    FloatScratch packedA(static_cast<std::size_t>(M * K));
    packActivations(nullptr, family, A, lda, M, K, packedA.get());
    packedPanelProduct(family, packedA.get(), M, K, {0, M}, panels, n, C, ldc);
}

namespace {

// Strips of P columns of B, one panel each; columns past N are zero.
template <typename T>
void layOutColumnStrips(const T* B, std::int64_t ldb, std::int64_t N, std::int64_t K, int P, T* out) {
    for (std::int64_t n0 = 0; n0 < N; n0 += P) {
        T* panel = out + n0 * K;
        const std::int64_t live = std::min<std::int64_t>(P, N - n0);
        for (std::int64_t k = 0; k < K; ++k) {
            std::copy(B + k * ldb + n0, B + k * ldb + n0 + live, panel + k * P);
            std::fill(panel + k * P + live, panel + (k + 1) * P, T{0});
        }
    }
}

// op(B) in ceil(N / P) panels at `out`, from rows of B when it is
// transposed, else from strips of its columns.
void layOutPanels(const float* B, std::int64_t ldb, bool ty, std::int64_t N, std::int64_t K, int P, float* out) {
    if (ty)
        packPanels(B, ldb, N, K, P, out);
    else
        layOutColumnStrips(B, ldb, N, K, P, out);
}

// Sixteen pairs of binary16 values into panel rows k (the low halves) and
// k + 1 (the high ones).
__attribute__((target("avx512f"))) inline void storePair(std::uint16_t* panel, int P, std::int64_t k, __m512i pairs) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + k * P), _mm512_maskz_cvtepi32_epi16(0xffff, pairs));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(panel + (k + 1) * P),
                        _mm512_maskz_cvtepi32_epi16(0xffff, _mm512_maskz_srli_epi32(0xffff, pairs, 16)));
}

// Sixteen rows of binary16 B into panel rows. Thirty-two columns at a time,
// the rows are loaded whole and transposed in registers as 16 x 16 pairs of
// neighbouring columns, each pair split into its two panel rows; the last
// columns take one 32-bit gather per row and pair.
__attribute__((target("avx512f"))) void transposeHalvesAvx512(const std::uint16_t* B, std::int64_t ldb, std::int64_t K,
                                                              int P, std::uint16_t* panel) {
    std::int64_t k = 0;
    for (; k + 32 <= K; k += 32) {
        __m512i r[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(B + i * ldb + k);
        transpose16x16Epi32(r);
        for (int p = 0; p < 16; ++p) storePair(panel, P, k + 2 * p, r[p]);
    }
    const __m512i rows = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(static_cast<int>(ldb)));
    for (; k + 2 <= K; k += 2) {
        // The masked forms, whose other lanes are zero, not undefined.
        storePair(panel, P, k, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xffff, rows, B + k, 2));
    }
    for (; k < K; ++k)
        for (int j = 0; j < 16; ++j) panel[k * P + j] = B[j * ldb + k];
}

void layOutPanels(const std::uint16_t* B, std::int64_t ldb, bool ty, std::int64_t N, std::int64_t K, int P,
                  std::uint16_t* out) {
    if (!ty) {
        layOutColumnStrips(B, ldb, N, K, P, out);
        return;
    }
    static const bool gathers = cpu::has(cpu::Feature::avx512f);
    for (std::int64_t n0 = 0; n0 < N; n0 += P) {
        std::uint16_t* panel = out + n0 * K;
        const std::int64_t live = std::min<std::int64_t>(P, N - n0);
        if (live < P) std::fill(panel, panel + K * P, std::uint16_t{0});
        std::int64_t j = 0;
        if (gathers && 16 * ldb < (std::int64_t{1} << 30))
            for (; j + 16 <= live; j += 16) transposeHalvesAvx512(B + (n0 + j) * ldb, ldb, K, P, panel + j);
        for (; j < live; ++j)
            for (std::int64_t k = 0; k < K; ++k) panel[k * P + j] = B[(n0 + j) * ldb + k];
    }
}

void productOver(MatrixKernels family, const float* A, std::int64_t lda, std::int64_t M, std::int64_t K,
                 const float* panels, std::int64_t n, float* C, std::int64_t ldc) {
    panelProduct(family, A, lda, M, K, panels, n, C, ldc);
}

// The same sums as over float panels of the same values.
void productOver(MatrixKernels family, const float* A, std::int64_t lda, std::int64_t M, std::int64_t K,
                 const std::uint16_t* panels, std::int64_t n, float* C, std::int64_t ldc) {
    if (M <= 0 || n <= 0) return;
    FloatScratch packedA(static_cast<std::size_t>(M * K));
    packActivations(nullptr, family, A, lda, M, K, packedA.get());
    packedPanelProduct(family, packedA.get(), M, K, {0, M}, panels, n, C, ldc);
}

// One product C[M×N] = alpha · op(A) · op(B) on our own panel kernels:
// op(B) is laid out in panels for this call (from rows of B when it is
// transposed, else from column strips of B), op(A) copied row-major when it
// is transposed. Split over `pool` by panels (null: this thread).
template <typename BT>
void panelMatmulOver(ThreadPool* pool, MatrixKernels family, bool tx, bool ty, std::int64_t M, std::int64_t N,
                     std::int64_t K, float alpha, const float* A, std::int64_t lda, const BT* B, std::int64_t ldb,
                     float* C) {
    const int P = panelRows(family);
    const std::int64_t panels = (N + P - 1) / P;
    const std::int64_t elements = panels * P * K;
    FloatScratch scratch(static_cast<std::size_t>((elements * std::int64_t{sizeof(BT)} + 3) / 4));
    BT* laid = reinterpret_cast<BT*>(scratch.get());
    layOutPanels(B, ldb, ty, N, K, P, laid);
    FloatScratch rows;
    if (tx) {
        rows = FloatScratch(static_cast<std::size_t>(M * K));
        for (std::int64_t k = 0; k < K; ++k)
            for (std::int64_t i = 0; i < M; ++i) rows[static_cast<std::size_t>(i * K + k)] = A[k * lda + i];
        A = rows.get();
        lda = K;
    }
    double panelCost = cost::multiplyAdd * static_cast<double>(P * K * M);
    parallelRanges(pool, panels, panelCost, [&](std::int64_t p0, std::int64_t p1) {
        std::int64_t n0 = p0 * P, n1 = std::min(N, p1 * P);
        productOver(family, A, lda, M, K, laid + p0 * P * K, n1 - n0, C + n0, N);
        if (alpha != 1.0f)
            for (std::int64_t i = 0; i < M; ++i)
                for (std::int64_t j = n0; j < n1; ++j) C[i * N + j] *= alpha;
    });
}

}  // namespace

void panelMatmul(ThreadPool* pool, MatrixKernels family, bool tx, bool ty, std::int64_t M, std::int64_t N,
                 std::int64_t K, float alpha, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                 float* C) {
    panelMatmulOver(pool, family, tx, ty, M, N, K, alpha, A, lda, B, ldb, C);
}

void panelMatmul(ThreadPool* pool, MatrixKernels family, bool tx, bool ty, std::int64_t M, std::int64_t N,
                 std::int64_t K, float alpha, const float* A, std::int64_t lda, const std::uint16_t* B,
                 std::int64_t ldb, float* C) {
    panelMatmulOver(pool, family, tx, ty, M, N, K, alpha, A, lda, B, ldb, C);
}

}  // namespace mlrt
