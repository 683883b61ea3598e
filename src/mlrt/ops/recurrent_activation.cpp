/*
 * Overwrites a row of values in place with their activation: apply checks for AVX2, then enters
 * one of two wrappers around the same switch and loops.
 */
#include "mlrt/ops/recurrent_activation.h"

#include "mlrt/array/cpu_dispatch.h"

namespace mlrt::recurrent {

namespace {

// One loop per activation, so each vectorises on its own.
template <typename F>
[[gnu::always_inline]] inline void gateApplyEach(float* v, std::int64_t n, F&& f) noexcept {
    for (std::int64_t k = 0; k < n; ++k) v[k] = f(v[k]);
}

// Forced inline so the loops are compiled inside each caller with its instruction set; a separate
// function would stay baseline code.
[[gnu::always_inline]] inline void gateApplyKind(Activation::Kind kind, float* v, std::int64_t n) noexcept {
    switch (kind) {
        case Activation::Kind::sigmoid: gateApplyEach(v, n, [](float x) { return vmath::sigmoid(x); }); break;
        case Activation::Kind::tanh: gateApplyEach(v, n, [](float x) { return vmath::tanh(x); }); break;
        // NaN fails the comparison and becomes 0, as in operator().
        case Activation::Kind::relu: gateApplyEach(v, n, [](float x) { return x > 0 ? x : 0.0f; }); break;
        case Activation::Kind::hardSigmoid:
            gateApplyEach(v, n, [](float x) { return Activation::hardSigmoid(x); });
            break;
        case Activation::Kind::linear: break;
    }
}

// Enables AVX2 but not FMA, so products and sums still round separately. Call only after the CPU
// check.
__attribute__((target("avx2"))) void gateApplyAvx2(Activation::Kind kind, float* v, std::int64_t n) noexcept {
    gateApplyKind(kind, v, n);
}

void gateApplyBaseline(Activation::Kind kind, float* v, std::int64_t n) noexcept { gateApplyKind(kind, v, n); }

bool recurrentActivationHasAvx2() noexcept {
    // Queried on the first call only; initialisation is thread-safe.
    static const bool supported = cpu::has(cpu::Feature::avx2);
    return supported;
}

}  // namespace

void Activation::apply(float* v, std::int64_t n) const noexcept {
    if (recurrentActivationHasAvx2())
        gateApplyAvx2(kind_, v, n);
    else
        gateApplyBaseline(kind_, v, n);
}

}  // namespace mlrt::recurrent
