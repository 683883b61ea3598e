#pragma once
// Activation functions shared by their own ops and by products that apply
// them in their output loop (a linear layer followed by its activation runs
// as one step), so a fused result has exactly the bits of the two ops run
// one after the other.

#include <cmath>
#include <optional>
#include <string_view>

#include "mlrt/array/half.h"
#include "mlrt/ops/vector_math.h"

namespace mlrt {

enum class Activation { none, relu, sigmoid, silu, geluExact, geluTanh, geluSigmoid };

namespace act {
inline float relu(float v) noexcept { return v > 0 ? v : 0.0f; }
inline float geluExact(float v) noexcept { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }
inline float geluTanh(float v) noexcept {
    return 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
}
inline float geluSigmoid(float v) noexcept { return v * vmath::sigmoid(1.702f * v); }
}  // namespace act

// The activation an op type stands for (gelu with its mode argument), or
// nothing when the op is not an activation that products can take over.
std::optional<Activation> activationOf(std::string_view opType, std::string_view geluMode = "EXACT");

// Applies `activation` to n values in place (sigmoid and silu on the
// vector loops of vector_loops.h).
void applyActivation(Activation activation, float* v, std::int64_t n) noexcept;

// What a product does to each of its results before storing them: add a
// bias (per output column), round to fp16 when the product's own result is
// fp16 (as it would be stored between the two ops), then the activation,
// then a constant scale (a float product only: an fp16 program would round
// between the activation and the scale).
struct Epilogue {
    Activation activation = Activation::none;
    bool roundToHalfFirst = false;
    std::optional<float> scale;

    // Applies the activation, then the scale, to n values in place.
    void apply(float* v, std::int64_t n) const noexcept {
        if (roundToHalfFirst) roundToHalfInPlace(v, static_cast<std::size_t>(n));
        applyActivation(activation, v, n);
        if (scale)
            for (std::int64_t i = 0; i < n; ++i) v[i] *= *scale;
    }
};

}  // namespace mlrt
