#pragma once
// Matrix products through OpenBLAS (row-major single precision), split over
// the model's thread pool. OpenBLAS runs single-threaded inside each part.

#include <cstdint>
#include <functional>

#include "mlrt/ops/thread_pool.h"

namespace mlrt {

// C[M×N] = alpha · op(A) · op(B) + beta · C, row-major with leading dimensions.
// A product with a single row or column (M == 1 or N == 1) runs as a
// matrix-vector product: sgemm would first pack the whole matrix operand,
// which costs more than the product itself when the other side is a vector.
// Large products are cut into column (or row) blocks run on `pool`; small
// ones, or a null pool, run on the calling thread.
// `finish`, when given, is called as finish(rowBegin, rowEnd, columnBegin,
// columnEnd) on the thread that computed each block of C, right after it,
// while the block is still in cache (bias and activation of a layer).
using BlockFinish = std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>;
void gemm(ThreadPool* pool, bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
          const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc,
          const BlockFinish* finish = nullptr);

// The OpenBLAS build and kernel family in use, e.g. "OpenBLAS 0.3.21 ... Haswell".
const char* blasDescription();

}  // namespace mlrt
