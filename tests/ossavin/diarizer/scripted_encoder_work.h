#pragma once
// A stand-in for the work of a real diarizer encoder inside a scripted
// model: statements that read the chunk's mel features and the sequence the
// model sees (speaker cache, FIFO and chunk rows) and define a tensor of one
// value per row and speaker. The model writers add it, multiplied by zero,
// to their scripted logits or probabilities, so the diarization stays the
// scripted one while every prediction does the encoder's arithmetic.
// Benchmarks pass a network of the real encoder's architecture and size.

#include <cstdint>
#include <functional>
#include <string>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

struct EncoderWorkInputs {
    std::string chunk;  // [1, melFrames, bands] fp32
    std::int64_t melFrames = 0;
    std::int64_t bands = 0;
    std::string sequence;  // [1, rows, width] fp32
    std::int64_t rows = 0;
    std::int64_t width = 0;
    std::int64_t speakers = 0;
};

// Returns statements defining `output` [1, rows, speakers] fp32; weights go
// into `blob`, the model's own weight file.
using EncoderWork = std::function<std::string(mlrt::testing::WeightBlobWriter& blob, const EncoderWorkInputs& inputs,
                                              const std::string& output)>;

}  // namespace ossavin::testing
