#pragma once
// Products with a constant weight matrix read where it is held: float
// weights in place, weights kept in their stored form (fp16, integer codes,
// palettes) decoded a block of rows at a time into this thread's scratch
// right before use, so a recurrent layer's step never expands its weights
// whole. Recurrent layers call this once per step with a few rows of input.

#include <cstdint>

#include "mlrt/ops/tensor.h"

namespace mlrt {

class ThreadPool;

// C[m][r − r0] (leading dimension ldc) += Σ_k W[r][k] · A[m][k] for rows
// r in [r0, r1) of the weight tensor W seen as a matrix [rows, K] (its first
// dimension by the rest) and M rows of A (leading dimension K). Float
// weights and stored weights give the same sums to the bit for the same
// decoded values. Split over `pool` by blocks of rows when large enough.
void addWeightProduct(ThreadPool* pool, const Tensor& w, std::int64_t r0, std::int64_t r1, const float* A,
                      std::int64_t M, std::int64_t K, float* C, std::int64_t ldc);

// The least estimated work per thread for which a split of few-row
// products pays: they stream weights from memory, so every added core
// brings bandwidth, and the few wake-ups of a step cost far less than this.
// Measured on a 640-wide two-layer LSTM step with its joint (8 cores, load
// about 20): 200 µs left int8 weights on one thread (0.45 ms per step) and
// fp32 on four; 100 µs gave 0.34 ms and 0.48 ms, never slower than one
// thread; 50 µs gained nothing more.
constexpr double kRowStreamingMinimumWork = 100'000;

// Estimated nanoseconds one thread takes for `rows` rows of that product
// (M rows of input, K columns), for callers that split work containing it.
double weightProductCost(const Tensor& w, std::int64_t rows, std::int64_t M, std::int64_t K);

}  // namespace mlrt
