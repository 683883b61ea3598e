/*
 * Builds the encoder's operations as text, chained by tensor name from scripted through frames,
 * blocks and channels to encoder, while the block generator is handed the weight writer.
 */
#include "support/vantoril_desktop/encoder_work.h"

#include "fastconformer_blocks.h"
#include "support/mlrt/model_folder.h"

namespace vantoril::e2e {

std::string fastConformerEncoderWork(mlrt::testing::WeightBlobWriter& weights) {
    return fastConformerEncoderWork(weights, ossavin::bench::FastConformerSize{}.blocks);
}

std::string fastConformerEncoderWork(mlrt::testing::WeightBlobWriter& weights, int blocks) {
    ossavin::bench::FastConformerSize size;
    size.blocks = blocks;
    std::string body =
        "tensor<fp32, [1, 188, 1024]> frames = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = scripted);\n";
    body += ossavin::bench::fastConformerBlocks("frames", "blocks", 188, weights, size);
    // The blocks work on [1, 188, 1024], so their result is turned back to scripted's [1, 1024,
    // 188] before the sum.
    body +=
        "tensor<fp32, [1, 1024, 188]> channels = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = blocks);\n"
        "tensor<fp32, [1, 1024, 188]> nothing = mul(x = channels, y = fp32(0.0));\n"
        "tensor<fp32, [1, 1024, 188]> encoder = add(x = scripted, y = nothing);\n";
    return body;
}

}  // namespace vantoril::e2e
