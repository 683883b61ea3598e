#pragma once
// The activations recurrent ops name by string (lstm, gru, rnn).

#include <cmath>
#include <string>

#include "mlrt/ops/op_context.h"

namespace mlrt::recurrent {

using Activation = float (*)(float);

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
inline float tanh(float v) { return std::tanh(v); }
inline float relu(float v) { return v > 0 ? v : 0.0f; }
inline float linear(float v) { return v; }
inline float hardSigmoid(float v) { return std::fmin(std::fmax(0.2f * v + 0.5f, 0.0f), 1.0f); }

// The op's string argument `name` (default `fallback`) as a function; an
// unknown name fails through the context.
inline Activation activation(const OpContext& c, const char* name, const char* fallback) {
    std::string a = c.stringArg(name, fallback);
    if (a == "sigmoid") return sigmoid;
    if (a == "tanh" || a == "scaled_tanh") return tanh;
    if (a == "relu") return relu;
    if (a == "linear") return linear;
    if (a == "hard_sigmoid") return hardSigmoid;
    c.fail("unknown activation '" + a + "'");
}

}  // namespace mlrt::recurrent
