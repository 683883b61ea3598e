#include "supertonic3_scripted_models.h"

#include <fstream>

#include "support/mlrt/model_folder.h"

namespace supertonic3_testing {

namespace {

void writeModel(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    std::ofstream(folder / "coremldata.bin") << "scripted";
}

std::string estimatorProgram(const std::string& length) {
    return mlrt::testing::program(
        "tensor<fp32, [1, 144, " + length + "]> noisy_latent, tensor<fp32, [1, 256, 128]> text_emb, " +
            "tensor<fp32, [1, 50, 256]> style_ttl, tensor<fp32, [1, 1, " + length +
            "]> latent_mask, tensor<fp32, [1, 1, 128]> text_mask, tensor<fp32, [1]> current_step, " +
            "tensor<fp32, [1]> total_step",
        "tensor<fp32, [1]> level = add(x = current_step, y = total_step);\n"
        "tensor<fp32, [1, 1, " +
            length +
            "]> row = mul(x = latent_mask, y = level);\n"
            "tensor<fp32, [1, 144, " +
            length + "]> denoised_latent = tile(reps = tensor<int32, [3]>([1, 144, 1]), x = row);",
        "denoised_latent");
}

}  // namespace

ossavin::Supertonic3VoiceStyleData styleData(float dpValue) {
    ossavin::Supertonic3VoiceStyleData data;
    data.styleTtl.dims = {1, 50, 256};
    data.styleTtl.type = "float32";
    data.styleTtl.data.resize(1, std::vector<std::vector<float>>(50, std::vector<float>(256)));
    for (int j = 0; j < 50; ++j) {
        for (int k = 0; k < 256; ++k) data.styleTtl.data[0][j][k] = static_cast<float>(j * 256 + k) / 12800.0f;
    }
    data.styleDp.dims = {1, 8, 16};
    data.styleDp.type = "float32";
    data.styleDp.data.resize(1, std::vector<std::vector<float>>(8, std::vector<float>(16, dpValue)));
    return data;
}

void writeRepository(const std::filesystem::path& folder) {
    const std::string ids = "tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask, ";
    writeModel(folder / "DurationPredictor.mlmodelc",
               mlrt::testing::program(
                   ids + "tensor<fp32, [1, 8, 16]> style_dp",
                   "tensor<fp32, [1]> valid = reduce_sum(axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(false), "
                   "x = text_mask);\n"
                   "tensor<fp32, [1]> scale = reduce_mean(axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(false), "
                   "x = style_dp);\n"
                   "tensor<fp32, [1]> seconds = mul(x = valid, y = fp32(" +
                       mlrt::testing::hexFloat(0.05f) +
                       "));\n"
                       "tensor<fp32, [1]> duration = mul(x = seconds, y = scale);",
                   "duration"));
    writeModel(folder / "TextEncoder.mlmodelc",
               mlrt::testing::program(ids + "tensor<fp32, [1, 50, 256]> style_ttl",
                                      "tensor<fp32, [1, 256, 128]> text_emb = tile(reps = tensor<int32, [3]>([1, 256, "
                                      "1]), x = text_mask);",
                                      "text_emb"));
    writeModel(
        folder / "Vocoder.mlmodelc",
        mlrt::testing::program("tensor<fp32, [1, 144, ?]> latent",
                               "tensor<fp32, [1, ?]> m = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = "
                               "bool(false), x = latent);\n"
                               "tensor<fp32, [1, ?, 1]> e = expand_dims(axes = tensor<int32, [1]>([2]), x = m);\n"
                               "tensor<fp32, [1, ?, 3072]> t = tile(reps = tensor<int32, [3]>([1, 1, 3072]), x = "
                               "e);\n"
                               "tensor<fp32, [1, ?]> wav = reshape(shape = tensor<int32, [2]>([1, -1]), x = t);",
                               "wav"));
    writeModel(folder / "VectorEstimator.mlmodelc", estimatorProgram("?"));
    writeModel(folder / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", estimatorProgram("?"));
    for (const int bucket : {128, 256, 512}) {
        writeModel(folder / ("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"),
                   estimatorProgram(std::to_string(bucket)));
    }
    std::ofstream(folder / "tts.json") << ossavin::Supertonic3Config::defaults().toJson();
    std::ofstream indexer(folder / "unicode_indexer.json");
    indexer << "[";
    for (int n = 0; n < 256; ++n) indexer << (n ? "," : "") << 1000 + n;
    indexer << "]";
    std::filesystem::create_directories(folder / "voice_styles");
    std::ofstream(folder / "voice_styles/M1.json") << styleData().toJson();
}

}  // namespace supertonic3_testing
