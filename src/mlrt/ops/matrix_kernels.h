#pragma once
// Which family of matrix-product kernels a model runs: our own register-
// tiled kernels for AVX-512 or for AVX2 with FMA, or the portable path
// (OpenBLAS) that every CPU runs.

namespace mlrt {

enum class MatrixKernels { automatic, avx512, avx2, portable };

const char* toString(MatrixKernels family) noexcept;

// The family that runs for a request on this CPU: the requested one when the
// CPU has its instructions, else the best one below it; `automatic` is the
// best the CPU has. Never `automatic` itself.
MatrixKernels resolveMatrixKernels(MatrixKernels requested) noexcept;

}  // namespace mlrt
