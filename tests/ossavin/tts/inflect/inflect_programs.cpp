#include "inflect_programs.h"

#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace fs = std::filesystem;
using mlrt::testing::program;

namespace {

// The marker file is part of a complete bundle: the downloader fetches a variant again when
// coremldata.bin is missing from one of its models.
void write(const fs::path& folder, const std::string& name, const std::string& mil) {
    const fs::path model = mlrt::testing::writeModelFolder(folder / name, mil);
    std::ofstream(model / "coremldata.bin") << "compiled";
}

// m_p is the token id times about 0.01, repeated over the channels, and logs_p is zero. Before
// scaling, logw is log(id + 1) - 0.001 under the mask. For id 4 its exponential is about 4.995,
// just below 5, so rounding up gives 5 even with a small float error. logwScale is pasted in as a
// MIL literal, and logwValues cuts logw short and may be at most 512.
std::string encoder(int channels, const InflectScript& script) {
    const std::string c = std::to_string(channels);
    const std::string v = std::to_string(script.logwValues);
    return program("tensor<int32, [1, 512]> tokens, tensor<fp32, [1, 1, 512]> x_mask",
                   "tensor<fp32, [1, 512]> tf = cast(dtype = string(\"fp32\"), x = tokens);\n"
                   "tensor<fp32, [1, 1, 512]> t3 = expand_dims(axes = tensor<int32, [1]>([1]), x = tf);\n"
                   "tensor<fp32, [1, 1, 512]> scaled = mul(x = t3, y = fp32(0x1.47ae14p-7));\n"
                   "tensor<fp32, [1, " +
                       c + ", 512]> m_p = tile(reps = tensor<int32, [3]>([1, " + c +
                       ", 1]), x = scaled);\n"
                       "tensor<fp32, [1, " +
                       c +
                       ", 512]> logs_p = mul(x = m_p, y = fp32(0x0p+0));\n"
                       "tensor<fp32, [1, 1, 512]> plus1 = add(x = t3, y = fp32(0x1p+0));\n"
                       "tensor<fp32, [1, 1, 512]> lg = log(x = plus1);\n"
                       "tensor<fp32, [1, 1, 512]> adj = add(x = lg, y = fp32(-0x1.0624dep-10));\n"
                       "tensor<fp32, [1, 1, 512]> masked = mul(x = adj, y = x_mask);\n"
                       "tensor<fp32, [1, 1, 512]> full = mul(x = masked, y = fp32(" +
                       script.logwScale +
                       "));\n"
                       "tensor<fp32, [1, 1, " +
                       v +
                       "]> logw = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), "
                       "end = tensor<int32, [3]>([1, 1, " +
                       v + "]), x = full);",
                   "m_p, logs_p, logw");
}

// Averages the channels of each frame, zeroes the masked frames and tiles the result to 256
// samples per frame. Tiling repeats the whole row, not each frame, so sample n is the value of
// frame n % bucket. A bucket of 896 gives 229376 samples.
std::string synthesizer(int channels, int bucket) {
    const std::string c = std::to_string(channels);
    const std::string b = std::to_string(bucket);
    return program("tensor<fp32, [1, " + c + ", " + b + "]> z_p, tensor<fp32, [1, 1, " + b + "]> y_mask",
                   "tensor<fp32, [1, 1, " + b +
                       "]> m = reduce_mean(axes = tensor<int32, [1]>([1]), "
                       "keep_dims = bool(true), x = z_p);\n"
                       "tensor<fp32, [1, 1, " +
                       b +
                       "]> masked = mul(x = m, y = y_mask);\n"
                       "tensor<fp32, [1, 1, " +
                       std::to_string(bucket * 256) +
                       "]> audio = tile(reps = tensor<int32, [3]>([1, 1, 256]), x = masked);",
                   "audio");
}

}  // namespace

void writeInflectModels(const fs::path& folder, InflectVariant variant, const InflectScript& script) {
    const int channels = InflectConstants::interChannels(variant);
    write(folder, "encoder.mlmodelc", encoder(channels, script));
    // One fixed-size synthesizer per bucket, with the frame count in the folder name, as in
    // synthesizer_f896.mlmodelc.
    for (int bucket : InflectConstants::frameBuckets) {
        write(folder, "synthesizer_f" + std::to_string(bucket) + ".mlmodelc", synthesizer(channels, bucket));
    }
}

}  // namespace ossavin::testing
