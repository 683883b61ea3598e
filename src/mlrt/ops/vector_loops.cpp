/*
 * Applies activations, a shifted exponential, a maximum and an addition to float arrays. Each
 * dispatched loop is written once as a body, and the macro line after it makes the public function
 * that picks a CPU build of that body. applyActivation works in place on top of them: it sends
 * sigmoid and silu to the dispatched loops and runs relu and the gelu forms as plain loops here.
 */
#include "mlrt/ops/vector_loops.h"

#include <limits>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/ops/activation.h"
#include "mlrt/ops/vector_math.h"

namespace mlrt {

namespace loops {

MLRT_CPU_BODY void sigmoidBody(const float* in, float* out, std::int64_t n) noexcept {
    for (std::int64_t k = 0; k < n; ++k) out[k] = vmath::sigmoid(in[k]);
}

MLRT_CPU_DISPATCH(void, sigmoid, (const float* in, float* out, std::int64_t n), (in, out, n))

MLRT_CPU_BODY void siluBody(const float* in, float* out, std::int64_t n) noexcept {
    for (std::int64_t k = 0; k < n; ++k) out[k] = vmath::silu(in[k]);
}

MLRT_CPU_DISPATCH(void, silu, (const float* in, float* out, std::int64_t n), (in, out, n))

MLRT_CPU_BODY void expShiftedBody(const float* in, float* out, std::int64_t n, float shift) noexcept {
    // With shift at the maximum of finite inputs no exponent is above 0, so nothing overflows and
    // the largest result is exp(0) = 1.
    for (std::int64_t k = 0; k < n; ++k) out[k] = vmath::exp(in[k] - shift);
}

MLRT_CPU_DISPATCH(void, expShifted, (const float* in, float* out, std::int64_t n, float shift), (in, out, n, shift))

MLRT_CPU_BODY float maximumBody(const float* v, std::int64_t n) noexcept {
    // Sixteen running maxima; a comparison with a NaN is false, so NaNs never enter.
    float m[16];
    for (float& x : m) x = -std::numeric_limits<float>::infinity();
    std::int64_t k = 0;
    for (; k + 16 <= n; k += 16)
        for (int j = 0; j < 16; ++j) m[j] = v[k + j] > m[j] ? v[k + j] : m[j];
    // With n = 35 the blocks cover 0 to 31 and the last three values go to lane 0. For n = 0 the
    // lanes keep −inf, which is returned.
    for (; k < n; ++k) m[0] = v[k] > m[0] ? v[k] : m[0];
    float best = m[0];
    for (int j = 1; j < 16; ++j) best = m[j] > best ? m[j] : best;
    return best;
}

MLRT_CPU_DISPATCH(float, maximum, (const float* v, std::int64_t n), (v, n))

MLRT_CPU_BODY void addInPlaceBody(float* v, const float* add, std::int64_t n) noexcept {
    for (std::int64_t k = 0; k < n; ++k) v[k] += add[k];
}

MLRT_CPU_DISPATCH(void, addInPlace, (float* v, const float* add, std::int64_t n), (v, add, n))

}  // namespace loops

void applyActivation(Activation activation, float* v, std::int64_t n) noexcept {
    switch (activation) {
        case Activation::none: return;
        case Activation::relu:
            for (std::int64_t k = 0; k < n; ++k) v[k] = act::relu(v[k]);
            return;
        // v is both input and output, which works because element k is read before it is written.
        case Activation::sigmoid: loops::sigmoid(v, v, n); return;
        case Activation::silu: loops::silu(v, v, n); return;
        case Activation::geluExact:
            for (std::int64_t k = 0; k < n; ++k) v[k] = act::geluExact(v[k]);
            return;
        case Activation::geluTanh:
            for (std::int64_t k = 0; k < n; ++k) v[k] = act::geluTanh(v[k]);
            return;
        case Activation::geluSigmoid:
            for (std::int64_t k = 0; k < n; ++k) v[k] = act::geluSigmoid(v[k]);
            return;
    }
}

}  // namespace mlrt
