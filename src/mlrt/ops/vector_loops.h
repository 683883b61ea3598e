#pragma once
// The element loops that large models spend their time in outside matrix
// products (activations, softmax), built for AVX-512, AVX2 and the baseline
// instruction set and chosen for the CPU when the program starts. Each build
// runs the same IEEE operations in the same order (no contraction), so the
// results have the same bits on every machine.

#include <cstdint>

namespace mlrt::loops {

// out[k] = sigmoid(in[k]) or silu(in[k]) (vector_math.h); in may equal out.
void sigmoid(const float* in, float* out, std::int64_t n) noexcept;
void silu(const float* in, float* out, std::int64_t n) noexcept;

// out[k] = exp(in[k] − shift); in may equal out.
void expShifted(const float* in, float* out, std::int64_t n, float shift) noexcept;

// The largest value, NaNs ignored; −inf when there is none.
float maximum(const float* v, std::int64_t n) noexcept;

// v[k] += add[k].
void addInPlace(float* v, const float* add, std::int64_t n) noexcept;

}  // namespace mlrt::loops
