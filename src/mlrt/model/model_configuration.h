#pragma once
// How a model is loaded. Compute units and the low-precision flag are
// recorded for callers that read them back; every prediction runs on the CPU,
// on at most `maximumThreads` threads.

#include <cstdint>
#include <optional>
#include <string>

#include "mlrt/ops/matrix_kernels.h"

namespace mlrt {

enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

const char* toString(ComputeUnits units) noexcept;

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multifunction program to run; the default one when empty.
    std::optional<std::string> functionName;
    // The most threads one prediction of this model uses, the calling thread
    // included; 0 (or more than the cores) means one per core. Small ops
    // always run on the calling thread alone, so a small model costs the
    // same on any setting.
    int maximumThreads = 0;
    // Limits of loading, which reads files from outside: the size of the
    // program text (model.mil), and the bytes that constants computed while
    // loading (ops whose inputs are all constants, other than weight
    // decompression) may hold in total. Passing either is an invalidModel
    // error that names the limit.
    std::uint64_t maximumProgramBytes = std::uint64_t(256) << 20;
    std::int64_t maximumFoldedConstantBytes = std::int64_t(512) << 20;
    // The most turns one while_loop of the program may take in a prediction;
    // a loop still running then fails the prediction with a generic error
    // that names this limit (a loop whose condition never turns false).
    std::int64_t maximumLoopIterations = 1'000'000;
    // The matrix-product kernels linear layers and convolutions run: by
    // default our AVX-512 kernels on CPUs that have them, else the portable
    // path (OpenBLAS); our AVX2 kernels run when asked for. A family the CPU
    // lacks falls back to the best one below it, so any setting is safe on
    // any machine; results of the families differ by rounding only.
    MatrixKernels matrixKernels = MatrixKernels::automatic;
    // Off by default: every product is the float product the program asks
    // for (8-bit weights are decoded once at load into the float panels of
    // the matrix kernels, four bytes per weight instead of one).
    // On, linear layers whose weights are stored as 8-bit integers with one
    // scale per output row multiply in integers instead (AVX-512 VNNI, else
    // AVX2; the avx2 family above forces AVX2, with the same results): each
    // input row is quantised to 8 bits with its own scale, which moves each
    // output by up to about 0.4% of the sum of its terms' magnitudes. That
    // approximation is the caller's to choose: on one core it is about 2.7
    // times as fast, and those weights stay at one byte each. CPUs without
    // AVX2 and other weights always run the float product. Inputs the
    // program quantised itself (dequantize of 8-bit codes with one scale)
    // multiply their codes in integers whatever this says: that product is
    // exact.
    bool integerProducts = false;

    bool operator==(const ModelConfiguration&) const = default;
};

}  // namespace mlrt
