/*
 * Hands weight rows to the panel kernels as float panels. The constructor settles the source:
 * panels already held for this family, plain floats, or another packed form that floats() decodes
 * before laying it out.
 */
#include "mlrt/ops/weight_panels.h"

#include <algorithm>

#include "mlrt/ops/packed_matrix.h"
#include "mlrt/ops/panel_gemm.h"

namespace mlrt {

// Keeps a reference to w, so the tensor must outlive this object. groupRows_ is whole panels:
// 12-row panels would give 128 / 12 = 10 panels, 120 rows.
WeightPanels::WeightPanels(const Tensor& w, MatrixKernels family)
    : w_(w),
      P_(panelRows(family)),
      K_(w.shape.empty() || w.shape[0] == 0 ? 0 : w.count() / w.shape[0]),
      groupRows_(std::max<std::int64_t>(1, 128 / P_) * P_) {
    const bool held = w.packed && w.packed->panelFamily() == family;
    if (held) {
        ready_ = w.packed->panelData();
        halves_ = w.packed->panelHalves();
    } else if (!w.packed) {
        plain_ = floatData(w, converted_);
    }
}

const float* WeightPanels::floats(std::int64_t r0, std::int64_t r1, Scratch& scratch) const {
    if (ready_) return ready_ + r0 * K_;
    // Sized once for a full group and reused, so the next call with this scratch overwrites the
    // panels returned.
    if (!scratch.packed) scratch.packed = FloatScratch(static_cast<std::size_t>(groupRows_ * K_));
    const float* rows = plain_ ? plain_ + r0 * K_ : nullptr;
    if (!rows) {
        if (!scratch.rows) scratch.rows = FloatScratch(static_cast<std::size_t>(groupRows_ * K_));
        w_.packed->decodeRows(r0, r1, scratch.rows.get());
        rows = scratch.rows.get();
    }
    packPanels(rows, K_, r1 - r0, K_, P_, scratch.packed.get());
    return scratch.packed.get();
}

}  // namespace mlrt
