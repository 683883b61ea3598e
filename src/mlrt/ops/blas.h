#pragma once
// Matrix products through OpenBLAS (row-major single precision).

#include <cstdint>

namespace mlrt {

// C[M×N] = alpha · op(A) · op(B) + beta · C, row-major with leading dimensions.
// A product with a single row or column (M == 1 or N == 1) runs as a
// matrix-vector product: sgemm would first pack the whole matrix operand,
// which costs more than the product itself when the other side is a vector.
void gemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
          std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc);

}  // namespace mlrt
