#pragma once
// Turns literal values of a program (inline tensors, strings, BLOBFILE
// references) into tensors. Weight files are opened once per path and every
// BLOBFILE path must resolve inside the model folder.

#include <filesystem>
#include <map>
#include <memory>

#include "mlrt/format/mil_program.h"
#include "mlrt/format/weight_file.h"
#include "mlrt/ops/tensor.h"

namespace mlrt {

class ConstantLoader {
public:
    explicit ConstantLoader(std::filesystem::path modelDir) : modelDir_(std::move(modelDir)) {}

    // Throws ModelError (invalidModel / io) for missing files, bad offsets,
    // mismatched types or sizes.
    Tensor load(const mil::Value& value);

private:
    const WeightFile& weightFile(const std::string& blobPath);
    std::filesystem::path modelDir_;
    std::map<std::string, std::shared_ptr<const WeightFile>> files_;
};

}  // namespace mlrt
