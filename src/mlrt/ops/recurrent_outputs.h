#pragma once
// What a one-direction recurrent layer (gru, rnn) writes once its last step
// has run.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "mlrt/ops/op_context.h"

namespace mlrt::recurrent {

// Output 0 holds every step's state ([steps, batch, hidden], filled while the
// layer ran) or, when the program asked for no sequence, only `last`, which
// this writes; output 1, when the program takes it, is `last` ([batch, hidden]).
inline void setLayerOutputs(OpContext& c, Tensor states, bool sequence, const std::vector<float>& last,
                            std::int64_t batch, std::int64_t hidden) {
    const auto bytes = static_cast<std::size_t>(batch * hidden) * sizeof(float);
    if (!sequence) std::memcpy(states.f(), last.data(), bytes);
    c.setOutput(0, std::move(states));
    if (c.outputCount() > 1) {
        Tensor lastOut = c.makeOutput(1, {batch, hidden});
        std::memcpy(lastOut.f(), last.data(), bytes);
        c.setOutput(1, std::move(lastOut));
    }
}

}  // namespace mlrt::recurrent
