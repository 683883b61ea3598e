#pragma once
// The activations recurrent ops name by string (lstm, gru, rnn). Each is
// applied to a whole row of gates at once: the loops are compiled twice,
// for AVX2 and for the baseline, and the AVX2 copy is chosen at run time.
// Both copies do the same IEEE operations in the same order (no contraction,
// no library calls), so results are the same bits on every machine; one
// value at a time (operator()) gives those bits too.

#include <cstdint>
#include <string>

#include "mlrt/ops/op_context.h"
#include "mlrt/ops/vector_math.h"

namespace mlrt::recurrent {

class Activation {
public:
    enum class Kind { sigmoid, tanh, relu, linear, hardSigmoid };

    constexpr Activation(Kind kind = Kind::linear) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    float operator()(float v) const noexcept {
        switch (kind_) {
            case Kind::sigmoid: return vmath::sigmoid(v);
            case Kind::tanh: return vmath::tanh(v);
            case Kind::relu: return v > 0 ? v : 0.0f;
            case Kind::hardSigmoid: return hardSigmoid(v);
            case Kind::linear: break;
        }
        return v;
    }

    // v[k] = f(v[k]) for k in [0, n).
    void apply(float* v, std::int64_t n) const noexcept;

    static float hardSigmoid(float v) noexcept {
        float s = 0.2f * v + 0.5f;
        s = s > 0.0f ? s : 0.0f;
        return s < 1.0f ? s : 1.0f;
    }

private:
    Kind kind_;
};

// The op's string argument `name` (default `fallback`) as an activation; an
// unknown name fails through the context.
inline Activation activation(const OpContext& c, const char* name, const char* fallback) {
    std::string a = c.stringArg(name, fallback);
    if (a == "sigmoid") return Activation::Kind::sigmoid;
    // scaled_tanh's alpha and beta default to 1, and recurrent ops take no values for them.
    if (a == "tanh" || a == "scaled_tanh") return Activation::Kind::tanh;
    if (a == "relu") return Activation::Kind::relu;
    if (a == "linear") return Activation::Kind::linear;
    if (a == "hard_sigmoid") return Activation::Kind::hardSigmoid;
    c.fail("unknown activation '" + a + "'");
}

}  // namespace mlrt::recurrent
