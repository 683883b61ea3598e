#pragma once
// Products of a row-major activation matrix A [M × K] with a weight matrix
// W [N × K] held in panels, C = A · Wᵀ. A panel holds P consecutive rows of
// W interleaved, [K][P] (rows past the end of W are zero), so the kernel
// streams it contiguously while each row of A is broadcast from memory.
// Each element of C is summed in the same order whatever the threads,
// panels or storage of W, so results do not depend on how the work is cut.

#include <cstdint>

#include "mlrt/ops/matrix_kernels.h"

namespace mlrt {

class ThreadPool;

// Rows of W per panel for a family (0 for the portable path, which has none).
int panelRows(MatrixKernels family) noexcept;
// Whether a weight matrix of `rows` rows is held in a family's panels from
// load on: not when its last panel would be mostly padding (nor for the
// portable path).
bool heldInPanels(std::int64_t rows, MatrixKernels family) noexcept;

// Lays `rows` rows of a row-major W (leading dimension ldw, K columns) into
// ceil(rows / P) panels at `out`.
void packPanels(const float* W, std::int64_t ldw, std::int64_t rows, std::int64_t K, int P, float* out) noexcept;

// Lays A[M × K] (leading dimension lda) out as the family's kernels read it:
// M · K floats at `out`. One layout serves every panel of W, so a product
// split by panels lays A out once. Split over `pool` by tiles of rows (null:
// this thread).
void packActivations(ThreadPool* pool, MatrixKernels family, const float* A, std::int64_t lda, std::int64_t M,
                     std::int64_t K, float* out);

// packActivations for A given by its transpose At[K × M] (leading dimension
// ldat, A[m][k] = At[k · ldat + m]), in the same layout: each tile's rows
// of one column are contiguous in At, so they are copied, not gathered.
void packTransposedActivations(ThreadPool* pool, MatrixKernels family, const float* At, std::int64_t ldat,
                               std::int64_t M, std::int64_t K, float* out);

// Rows of A per tile of the kernels (0 for the portable family). A product
// whose rows are cut at multiples of this into separately laid-out parts
// sums every element exactly as the uncut product does.
int activationTileRows(MatrixKernels family) noexcept;

// Rows [begin, end) of a product's A and C; begin a multiple of
// activationTileRows, end past M meaning M.
struct RowRange {
    std::int64_t begin = 0, end = 0;
};

// panelProduct over A already laid out by packActivations, for the rows of
// A and C in `rows` only (C still points at row 0), with panels of floats
// or of binary16 (widened exactly as the kernels read them, so the sums are
// those of the same values as floats; AVX2 needs F16C too). Each element is
// summed the same way whatever the rows asked for, so a product cut into
// ranges of rows gives the bits of the whole one.
void packedPanelProduct(MatrixKernels family, const float* packedA, std::int64_t M, std::int64_t K, RowRange rows,
                        const float* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept;
void packedPanelProduct(MatrixKernels family, const float* packedA, std::int64_t M, std::int64_t K, RowRange rows,
                        const std::uint16_t* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept;

// C[M × n] (leading dimension ldc) = A[M × K] (lda) · Wᵀ, where `panels`
// holds ceil(n / P) panels of W in the family's layout and n ≤ panels · P.
// `family` is avx2 or avx512 and the CPU must have it.
void panelProduct(MatrixKernels family, const float* A, std::int64_t lda, std::int64_t M, std::int64_t K,
                  const float* panels, std::int64_t n, float* C, std::int64_t ldc) noexcept;

// C[M × N] (row-major, leading dimension N) = alpha · op(A) · op(B) for
// plain row-major operands: op(B) is laid out in panels for this call (from
// rows of B when transB, else from strips of its columns), op(A) copied
// row-major when transA. Split over `pool` by panels (null: this thread).
// `family` is avx2 or avx512 and the CPU must have it; K > 0.
void panelMatmul(ThreadPool* pool, MatrixKernels family, bool transA, bool transB, std::int64_t M, std::int64_t N,
                 std::int64_t K, float alpha, const float* A, std::int64_t lda, const float* B, std::int64_t ldb,
                 float* C);
// The same with B given as binary16 (a state's values), laid out in binary16
// panels the kernels widen as they read them: the sums of the float product
// over the same values. AVX2 needs F16C too.
void panelMatmul(ThreadPool* pool, MatrixKernels family, bool transA, bool transB, std::int64_t M, std::int64_t N,
                 std::int64_t K, float alpha, const float* A, std::int64_t lda, const std::uint16_t* B,
                 std::int64_t ldb, float* C);

}  // namespace mlrt
