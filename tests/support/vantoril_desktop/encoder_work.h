#pragma once
// Encoder work for the tiny model set (see VantorilOnDesktop): the scripted
// answer passed through 24 FastConformer-sized blocks (width 1024, 8 heads,
// feed-forward 4096) whose result is multiplied by zero, so the transcript
// stays the tiny set's while loading and running the encoder costs what a
// real one of that size costs.

#include <string>

namespace mlrt::testing {
class WeightBlobWriter;
}

namespace vantoril::e2e {

std::string fastConformerEncoderWork(mlrt::testing::WeightBlobWriter& weights);
// The same with `blocks` blocks in place of 24: a model that takes seconds
// to load (its weights are laid out once per block) and little to run.
std::string fastConformerEncoderWork(mlrt::testing::WeightBlobWriter& weights, int blocks);

}  // namespace vantoril::e2e
