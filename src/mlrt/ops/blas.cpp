#include "mlrt/ops/blas.h"

#include <cblas.h>

namespace mlrt {

namespace {

blasint toBlas(std::int64_t v) { return static_cast<blasint>(v); }

// y[n · incy] = alpha · op(A) · x + beta · y for a row-major A of rows × cols.
// beta == 0 never reads y (its buffer may hold anything, NaN included).
void gemv(bool trans, std::int64_t rows, std::int64_t cols, float alpha, const float* A, std::int64_t lda,
          const float* x, std::int64_t incx, float beta, float* y, std::int64_t incy) {
    if (beta == 0.0f) {
        std::int64_t n = trans ? cols : rows;
        for (std::int64_t i = 0; i < n; ++i) y[i * incy] = 0.0f;
    }
    cblas_sgemv(CblasRowMajor, trans ? CblasTrans : CblasNoTrans, toBlas(rows), toBlas(cols), alpha, A, toBlas(lda), x,
                toBlas(incx), beta, y, toBlas(incy));
}

}  // namespace

void gemm(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
          std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::int64_t i = 0; i < M; ++i)
            for (std::int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
        return;
    }
    if (M == 1) {
        // The row of C is op(B)ᵀ · a, where a is A's single row (a column with stride lda when transposed).
        std::int64_t incA = transA ? lda : 1;
        if (transB)
            gemv(false, N, K, alpha, B, ldb, A, incA, beta, C, 1);  // B is N × K
        else
            gemv(true, K, N, alpha, B, ldb, A, incA, beta, C, 1);  // B is K × N
        return;
    }
    if (N == 1) {
        // The column of C is op(A) · b, where b is op(B)'s single column.
        std::int64_t incB = transB ? 1 : ldb;
        if (transA)
            gemv(true, K, M, alpha, A, lda, B, incB, beta, C, ldc);  // A is K × M
        else
            gemv(false, M, K, alpha, A, lda, B, incB, beta, C, ldc);  // A is M × K
        return;
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, toBlas(M),
                toBlas(N), toBlas(K), alpha, A, toBlas(lda), B, toBlas(ldb), beta, C, toBlas(ldc));
}

}  // namespace mlrt
