#pragma once
// How a model is loaded. Compute units and the low-precision flag are
// recorded for callers that read them back; every prediction runs on the CPU.

#include <optional>
#include <string>

namespace mlrt {

enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

const char* toString(ComputeUnits units) noexcept;

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multifunction program to run; the default one when empty.
    std::optional<std::string> functionName;

    bool operator==(const ModelConfiguration&) const = default;
};

}  // namespace mlrt
