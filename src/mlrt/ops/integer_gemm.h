#pragma once
// Linear layers over 8-bit integer weights multiplied in integers: each row
// of the activations is quantised to 8 bits over its own range (a scale and
// a zero point; zero stays exact), the products are summed exactly in
// 32-bit integers with AVX-512 VNNI, and the sums are scaled back to floats.
// Only the activation quantisation differs from the float product of the
// expanded weights: each output is off by at most about 0.4% of the sum of
// the magnitudes of its terms, half that for inputs of one sign. Activations a caller already holds as 8-bit
// codes (an explicitly quantised input) are taken as they are, so the
// product is exact up to the final scaling.
//
// The sums are computed with AVX-512 VNNI where the CPU has it and with AVX2
// otherwise (or when the model asks for the AVX2 family); both give the
// same integer sums, so results are the same to the bit.
//
// Weights are held in panels of 16 rows, [ceil(K / 4)][16][4] bytes per
// panel (rows and columns past the end are zero), so one 64-byte load feeds
// sixteen outputs four columns deep.

#include <cstdint>

#include "mlrt/ops/blas.h"
#include "mlrt/ops/matrix_kernels.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

class PackedMatrix;

inline constexpr int kIntegerPanelRows = 16;
// The longest row an integer product sums: 32-bit sums cannot overflow.
inline constexpr std::int64_t kIntegerProductMaxDepth = 65536;

enum class IntegerKernels { none, avx512vnni, avx2 };

// Whether this CPU runs integer products (AVX-512 with VNNI, or AVX2).
bool integerProductsSupported() noexcept;
// The integer kernels a model whose matrix family is `family` runs: AVX2
// when it asks for avx2 or the CPU lacks AVX-512 VNNI, none without AVX2.
IntegerKernels integerKernelsFor(MatrixKernels family) noexcept;

// Activations already quantised: element k of A is scale · (codes[k] − zero).
struct IntegerCodes {
    const std::int32_t* codes = nullptr;
    std::int32_t zero = 0;
    float scale = 1;
};

// Byte offset of weight element (r, c) inside the panels of a K-column matrix.
inline std::size_t integerPanelOffset(std::int64_t r, std::int64_t c, std::int64_t K) noexcept {
    std::int64_t groups = (K + 3) / 4;
    return static_cast<std::size_t>(
        ((r / kIntegerPanelRows * groups + c / 4) * kIntegerPanelRows + r % kIntegerPanelRows) * 4 + c % 4);
}
inline std::size_t integerPanelBytes(std::int64_t rows, std::int64_t K) noexcept {
    return static_cast<std::size_t>((rows + kIntegerPanelRows - 1) / kIntegerPanelRows * kIntegerPanelRows *
                                    ((K + 3) / 4) * 4);
}

// C[M × N] (leading dimension ldc) = A[M × K] · Wᵀ for W held for integer
// products (PackedMatrix::hasIntegerPanels). `finish` is called per block of
// C as gemm does. With `given`, A is not read and the given codes are
// multiplied as they are. Returns false, computing nothing, when A holds a
// value that is not finite, the given codes do not all fit one 8-bit type
// (int8 or uint8) or the CPU has no integer kernels (the caller then runs the
// float product).
bool integerLinear(ThreadPool* pool, MatrixKernels family, const float* A, std::int64_t M, std::int64_t K,
                   const PackedMatrix& W, float* C, std::int64_t ldc, const BlockFinish* finish,
                   const IntegerCodes* given = nullptr);

}  // namespace mlrt
