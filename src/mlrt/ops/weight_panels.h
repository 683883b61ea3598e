#pragma once
// A weight tensor [N × K] (its first dimension by the rest) as the panel
// kernels read it: panels laid out when the model loaded (floats, or
// binary16 the kernels widen as they read), or any other form (plain
// floats, fp16 row by row, integer codes, palettes) decoded and laid out a
// group of panels at a time into the calling thread's scratch, so
// compressed weights are never expanded whole and every form gives the same
// sums.

#include <cstdint>
#include <vector>

#include "mlrt/ops/buffer_arena.h"
#include "mlrt/ops/matrix_kernels.h"
#include "mlrt/ops/tensor.h"

namespace mlrt {

class WeightPanels {
public:
    // `family` is avx2 or avx512.
    WeightPanels(const Tensor& w, MatrixKernels family);

    // Weight rows laid out together: about 128, whole panels.
    std::int64_t groupRows() const noexcept { return groupRows_; }
    // Whether the weights are held in this family's panels.
    bool inPanels() const noexcept { return ready_ || halves_; }

    // One thread's scratch for floats().
    struct Scratch {
        FloatScratch rows, packed;
    };
    // The binary16 panels from row r0 on, when the weights are held so;
    // null otherwise. r0 starts a panel.
    const std::uint16_t* halves(std::int64_t r0) const noexcept { return halves_ ? halves_ + r0 * K_ : nullptr; }
    // Float panels of rows [r0, r1): those held, or laid out into `scratch`.
    // r0 starts a panel and r1 − r0 ≤ groupRows(). Not for weights held as
    // binary16 panels (see halves).
    const float* floats(std::int64_t r0, std::int64_t r1, Scratch& scratch) const;

private:
    const Tensor& w_;
    int P_;
    std::int64_t K_, groupRows_;
    const float* ready_ = nullptr;
    const std::uint16_t* halves_ = nullptr;
    const float* plain_ = nullptr;
    std::vector<float> converted_;
};

}  // namespace mlrt
