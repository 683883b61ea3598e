#pragma once
// A tiny forms decision model written as a real ML program with the
// model's tensor names and shapes: logits[i] = 0.01 × the sum of option i's
// byte ids; probabilities = the softmax over the present options (padded
// ones pushed to 0 by a large negative shift).

#include <filesystem>
#include <fstream>
#include <string>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

struct ModelOptions {
    std::string maskType = "int32";
    bool maskPadding = true;  // false: padded options get probability mass
    bool extraOutput = false;
};

inline void writeFormsModel(const std::filesystem::path& folder, const ModelOptions& options = {}) {
    const std::string maskCast =
        options.maskType == "int32" ? "tensor<fp32, [1, 32]> maskF = cast(dtype = string(\"fp32\"), x = option_mask);\n"
                                    : "tensor<fp32, [1, 32]> maskF = identity(x = option_mask);\n";
    std::string body =
        "tensor<int32, [1, 32]> sums = reduce_sum(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = "
        "option_ids);\n"
        "tensor<fp32, [1, 32]> sumsF = cast(dtype = string(\"fp32\"), x = sums);\n"
        "tensor<fp32, [1, 32]> logits = mul(x = sumsF, y = fp32(0.01));\n" +
        maskCast +
        "tensor<fp32, [1, 32]> absent = sub(x = maskF, y = fp32(1.0));\n"
        "tensor<fp32, [1, 32]> shift = mul(x = absent, y = fp32(10000.0));\n";
    body += options.maskPadding ? "tensor<fp32, [1, 32]> shifted = add(x = logits, y = shift);\n"
                                : "tensor<fp32, [1, 32]> shifted = identity(x = logits);\n";
    body += "tensor<fp32, [1, 32]> probabilities = softmax(axis = int32(1), x = shifted);\n";
    std::string outputs = "logits, probabilities";
    if (options.extraOutput) {
        body += "tensor<fp32, [1, 224]> echo = cast(dtype = string(\"fp32\"), x = context_ids);\n";
        outputs += ", echo";
    }
    mlrt::testing::writeModelFolder(
        folder,
        mlrt::testing::program("tensor<int32, [1, 224]> context_ids, tensor<int32, [1, 32, 96]> option_ids, tensor<" +
                                   options.maskType + ", [1, 32]> option_mask",
                               body, outputs));
    std::ofstream(folder / "coremldata.bin") << "compiled";
}

}  // namespace ossavin::testing
