#pragma once
// MIL text and compiled model folders shared by the detectors' test models.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

// An inline int32 vector literal, `tensor<int32, [n]>([...])`.
inline std::string int32List(const std::vector<std::int64_t>& values) {
    const std::vector<double> numbers(values.begin(), values.end());
    return mlrt::testing::tensorLiteral("int32", {static_cast<std::int64_t>(values.size())}, numbers);
}

// A compiled model folder as the hub serves it: model.mil, the weights and
// coremldata.bin, which a download checks for.
inline std::filesystem::path writeCompiledModel(const std::filesystem::path& folder, const std::string& mil,
                                                const mlrt::testing::WeightBlobWriter* weights = nullptr) {
    mlrt::testing::writeModelFolder(folder, mil, weights);
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
    return folder;
}

}  // namespace ossavin::testing
