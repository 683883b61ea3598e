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

// Estimated nanoseconds one thread takes for `rows` rows of that product
// (M rows of input, K columns), for callers that split work containing it.
double weightProductCost(const Tensor& w, std::int64_t rows, std::int64_t M, std::int64_t K);

}  // namespace mlrt
