#pragma once
// Which family of matrix-product kernels a model runs: our own register-
// tiled kernels for AVX-512 or for AVX2 with FMA, or the portable path
// (OpenBLAS) that every CPU runs.

namespace mlrt {

enum class MatrixKernels { automatic, avx512, avx2, portable };

const char* toString(MatrixKernels family) noexcept;

// The family that runs for a request on this CPU: the requested one when the
// CPU has its instructions, else the best one below it. `automatic` is
// avx512 on CPUs that have it and portable on all others (OpenBLAS picks its
// own AVX2 kernels there, which are faster than ours). Never `automatic`.
MatrixKernels resolveMatrixKernels(MatrixKernels requested) noexcept;

}  // namespace mlrt
