#pragma once
// The geometry shared by the synthesis engines whose language model runs as
// a prefill followed by a stateful decode.

#include <cstdint>

namespace ossavin {

// The sizes of a language model run once over a fixed prefill window and
// then one token at a time against a key/value state of maxContext
// positions, one buffer pair ("kv_k_<l>", "kv_v_<l>") per layer. Each engine
// names its published sizes as a constant of this type.
struct StatefulDecoderGeometry {
    int prefillLength = 0;
    int maxContext = 0;
    int layerCount = 0;
    int kvHeads = 0;
    int headDim = 0;

    // Values of one sequence's key (or value) cache in one layer: heads x
    // context x head size.
    std::int64_t sequenceElements() const noexcept { return std::int64_t{kvHeads} * maxContext * headDim; }
};

}  // namespace ossavin
