#include "mlrt/ops/blas.h"

#include <string>

#include "mlrt/ops/blas_library.h"

namespace mlrt {

namespace {

blasint toBlas(std::int64_t v) { return static_cast<blasint>(v); }

// What a matrix-vector product costs per matrix element when deciding
// whether to split it. Streaming a matrix is bound by memory bandwidth,
// which extra threads share, so this counts well below the measured one-
// thread time (about 0.12 ns): a per-frame joint network (8198 × 640) stays
// on the calling thread, where a busy machine measured it faster than split.
constexpr double kGemvCostPerElement = 0.03;
// Column blocks of a split product are multiples of this width, so every
// part keeps whole register tiles of OpenBLAS's kernels.
constexpr std::int64_t kBlock = 16;

// y[n · incy] = alpha · op(A) · x + beta · y for a row-major A of rows × cols.
// beta == 0 never reads y (its buffer may hold anything, NaN included).
void gemvSerial(bool trans, std::int64_t rows, std::int64_t cols, float alpha, const float* A, std::int64_t lda,
                const float* x, std::int64_t incx, float beta, float* y, std::int64_t incy) {
    if (beta == 0.0f) {
        std::int64_t n = trans ? cols : rows;
        for (std::int64_t i = 0; i < n; ++i) y[i * incy] = 0.0f;
    }
    cblas_sgemv(CblasRowMajor, trans ? CblasTrans : CblasNoTrans, toBlas(rows), toBlas(cols), alpha, A, toBlas(lda), x,
                toBlas(incx), beta, y, toBlas(incy));
}

// The same, with the outputs split over the pool.
// `finish` gets the range of outputs each part computed.
void gemv(ThreadPool* pool, bool trans, std::int64_t rows, std::int64_t cols, float alpha, const float* A,
          std::int64_t lda, const float* x, std::int64_t incx, float beta, float* y, std::int64_t incy,
          const std::function<void(std::int64_t, std::int64_t)>& finish) {
    std::int64_t outputs = trans ? cols : rows;
    std::int64_t blocks = (outputs + kBlock - 1) / kBlock;
    double blockCost = kGemvCostPerElement * static_cast<double>(kBlock) * static_cast<double>(trans ? rows : cols);
    parallelRanges(pool, blocks, blockCost, [&](std::int64_t b0, std::int64_t b1) {
        std::int64_t o0 = b0 * kBlock, o1 = std::min(outputs, b1 * kBlock);
        if (trans)
            gemvSerial(true, rows, o1 - o0, alpha, A + o0, lda, x, incx, beta, y + o0 * incy, incy);
        else
            gemvSerial(false, o1 - o0, cols, alpha, A + o0 * lda, lda, x, incx, beta, y + o0 * incy, incy);
        if (finish) finish(o0, o1);
    });
}

void gemmSerial(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
                std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, toBlas(M),
                toBlas(N), toBlas(K), alpha, A, toBlas(lda), B, toBlas(ldb), beta, C, toBlas(ldc));
}

}  // namespace

void gemm(ThreadPool* pool, bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
          const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc,
          const BlockFinish* finish) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
        for (std::int64_t i = 0; i < M; ++i)
            for (std::int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
        if (finish) (*finish)(0, M, 0, N);
        return;
    }
    if (M == 1) {
        // The row of C is op(B)ᵀ · a, where a is A's single row (a column with stride lda when transposed).
        std::int64_t incA = transA ? lda : 1;
        std::function<void(std::int64_t, std::int64_t)> columns;
        if (finish) columns = [&](std::int64_t c0, std::int64_t c1) { (*finish)(0, 1, c0, c1); };
        if (transB)
            gemv(pool, false, N, K, alpha, B, ldb, A, incA, beta, C, 1, columns);  // B is N × K
        else
            gemv(pool, true, K, N, alpha, B, ldb, A, incA, beta, C, 1, columns);  // B is K × N
        return;
    }
    if (N == 1) {
        // The column of C is op(A) · b, where b is op(B)'s single column.
        std::int64_t incB = transB ? 1 : ldb;
        std::function<void(std::int64_t, std::int64_t)> rows;
        if (finish) rows = [&](std::int64_t r0, std::int64_t r1) { (*finish)(r0, r1, 0, 1); };
        if (transA)
            gemv(pool, true, K, M, alpha, A, lda, B, incB, beta, C, ldc, rows);  // A is K × M
        else
            gemv(pool, false, M, K, alpha, A, lda, B, incB, beta, C, ldc, rows);  // A is M × K
        return;
    }
    // Split the longer side of C into blocks: a column block reads its own
    // part of op(B) (usually the weights) and all of op(A), a row block the
    // reverse.
    bool byColumns = N >= M;
    std::int64_t side = byColumns ? N : M;
    std::int64_t blocks = (side + kBlock - 1) / kBlock;
    double blockCost = cost::multiplyAdd * static_cast<double>(kBlock) * static_cast<double>(byColumns ? M : N) *
                       static_cast<double>(K);
    parallelRanges(pool, blocks, blockCost, [&](std::int64_t b0, std::int64_t b1) {
        std::int64_t s0 = b0 * kBlock, s1 = std::min(side, b1 * kBlock);
        if (byColumns) {
            const float* Bp = transB ? B + s0 * ldb : B + s0;
            gemmSerial(transA, transB, M, s1 - s0, K, alpha, A, lda, Bp, ldb, beta, C + s0, ldc);
            if (finish) (*finish)(0, M, s0, s1);
        } else {
            const float* Ap = transA ? A + s0 : A + s0 * lda;
            gemmSerial(transA, transB, s1 - s0, N, K, alpha, Ap, lda, B, ldb, beta, C + s0 * ldc, ldc);
            if (finish) (*finish)(s0, s1, 0, N);
        }
    });
}

const char* blasDescription() {
    static const std::string text = [] {
        std::string s = openblas_get_config();
        s += " (kernels: ";
        s += openblas_get_corename();
        s += ")";
        return s;
    }();
    return text.c_str();
}

}  // namespace mlrt
