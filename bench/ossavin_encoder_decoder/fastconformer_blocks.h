#pragma once
// MIL text for a stack of encoder blocks of the size of a FastConformer
// encoder of about one billion parameters: width 1024, 8 attention heads,
// two feed-forward halves of 4096, a gated pointwise stage of 2048, 24
// blocks. All blocks share one set of seeded random weights, so the
// benchmark does the arithmetic of the full encoder while holding the
// weights of one block.

#include <cstdint>
#include <string>

#include "support/mlrt/model_folder.h"

namespace ossavin::bench {

struct FastConformerSize {
    std::int64_t width = 1024;
    std::int64_t heads = 8;
    std::int64_t feedForward = 4096;
    int blocks = 24;
};

// Statements that read `input` ([1, frames, width]) and define `output`
// (the same shape); weights are added to `weights`.
std::string fastConformerBlocks(const std::string& input, const std::string& output, std::int64_t frames,
                                mlrt::testing::WeightBlobWriter& weights, const FastConformerSize& size = {});

}  // namespace ossavin::bench
