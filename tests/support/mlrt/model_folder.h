#pragma once
// Test helpers for the model runtime: a weight blob writer that lays out
// weights/weight.bin exactly as compiled models do, a writer for model
// folders, text helpers for MIL literals, and array helpers.
//
//   mlrt::testing::WeightBlobWriter w;
//   auto off = w.addFloat32({1, 2, 3, 4});
//   std::string mil = "... " + mlrt::testing::blobTensor("fp32", {2, 2}, off) + " ...";
//   mlrt::testing::TempDir dir;
//   auto folder = mlrt::testing::writeModelFolder(dir.path() / "m.mlmodelc", mil, &w);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mlrt/model/model.h"
#include "support/common/temp_dir.h"

namespace mlrt::testing {

// The common private temporary folder of the tests.
using TempDir = test_support::TempDir;

// Builds a weight file: 64-byte header (count, version 2), then per blob a
// 64-byte record (0xDEADBEEF, dtype code, size, absolute data offset,
// padding bits) followed by its data, every record 64-byte aligned. Each add
// returns the record offset that a BLOBFILE literal names.
class WeightBlobWriter {
public:
    std::uint64_t addFloat32(const std::vector<float>& values);
    std::uint64_t addFloat16(const std::vector<float>& values);
    std::uint64_t addInt8(const std::vector<std::int8_t>& values);
    std::uint64_t addUInt8(const std::vector<std::uint8_t>& values);
    std::uint64_t addInt32(const std::vector<std::int32_t>& values);
    // Sub-byte types packed LSB first: "int4", "uint1", "uint2", "uint3", "uint4", "uint6".
    std::uint64_t addPacked(const std::string& dtype, const std::vector<int>& values);
    // Any record: dtype code, raw data bytes, padding bits.
    std::uint64_t addRaw(std::uint32_t dtypeCode, const std::vector<std::uint8_t>& data, std::uint64_t paddingBits = 0);

    std::vector<std::uint8_t> bytes() const;

private:
    struct Blob {
        std::uint32_t code;
        std::vector<std::uint8_t> data;
        std::uint64_t padding;
        std::uint64_t recordOffset;
    };
    std::vector<Blob> blobs_;
    std::uint64_t next_ = 64;
};

// `tensor<DTYPE, [dims]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(N)))`
std::string blobTensor(const std::string& dtype, const std::vector<std::int64_t>& dims, std::uint64_t offset);
// An inline literal `tensor<DTYPE, [dims]>([...])` with values in hex-float
// (float types) or decimal (integer types) form, nested per dimension.
std::string tensorLiteral(const std::string& dtype, const std::vector<std::int64_t>& dims,
                          const std::vector<double>& values);
// A C99 hex float, exact for every float.
std::string hexFloat(double value);

// Writes model.mil, weights/weight.bin (when `weights` is given) and
// metadata.json (when not empty) into `folder`, creating it. Returns folder.
std::filesystem::path writeModelFolder(const std::filesystem::path& folder, const std::string& mil,
                                       const WeightBlobWriter* weights = nullptr, const std::string& metadataJson = {});

// Wraps a function body in `program(1.3) { func main<OPSET>(PARAMS) { BODY } -> (OUTPUTS); }`.
std::string program(const std::string& params, const std::string& body, const std::string& outputs,
                    const std::string& opset = "ios18");

// Arrays.
// n seeded weights drawn uniformly from [-scale, scale]: the same values for
// the same seed, so test and benchmark models are reproducible.
std::vector<float> randomWeights(std::size_t n, unsigned seed, float scale);
MultiArray makeArray(const std::vector<std::int64_t>& shape, const std::vector<double>& values,
                     MultiArrayDataType type = MultiArrayDataType::Float32);
std::vector<double> values(const MultiArray& array);

// Loads `mil` (with optional weights) from a fresh temporary folder and runs
// one prediction; returns the outputs.
class ProgramRunner {
public:
    explicit ProgramRunner(const std::string& mil, const WeightBlobWriter* weights = nullptr,
                           const std::string& metadataJson = {}, const ModelConfiguration& configuration = {});
    std::shared_ptr<DictionaryFeatureProvider> run(const DictionaryFeatureProvider& inputs) const;
    const std::shared_ptr<Model>& model() const noexcept { return model_; }

private:
    TempDir dir_;
    std::shared_ptr<Model> model_;
};

}  // namespace mlrt::testing
