#pragma once
// Moving tensor elements around: strided views, permutation (transpose) and
// the helper that brings a set of axes to the end so reductions run over
// contiguous rows.

#include <cstdint>
#include <vector>

#include "mlrt/ops/tensor.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

// Copies the view of `src` whose element at index i of `shape` is
// src[base + Σ i[d] · strides[d]] into `dst`, row-major (4-byte elements).
// Large views are moved on the pool's threads; rows whose elements are
// adjacent in `src` are copied whole.
void copyStridedView(ThreadPool* pool, const std::uint32_t* src, std::int64_t base, const Shape& shape,
                     const Shape& strides, std::uint32_t* dst);

// out.shape[i] = in.shape[perm[i]]; perm must be a valid permutation. Large
// tensors are moved on the pool's threads.
Tensor permute(const Tensor& in, const std::vector<std::int64_t>& perm, ThreadPool* pool = nullptr);

// A permutation that keeps the other axes in order and moves `axes`
// (normalised, unique) to the end in ascending order; identity when they
// already are the trailing axes.
std::vector<std::int64_t> axesLastPermutation(std::size_t rank, std::vector<std::int64_t> axes);
std::vector<std::int64_t> inversePermutation(const std::vector<std::int64_t>& perm);
bool isIdentity(const std::vector<std::int64_t>& perm);

}  // namespace mlrt
