/*
 * Writes a small model repository whose answers can be worked out by hand: four kinds of model
 * program, the configuration, a code-point table and one voice. The tensors run from the text mask
 * and style through the duration and text encoder programs, then through the estimator's latent to
 * the vocoder's samples, so the input and output shapes of the programs must agree. The echo
 * switch mixes further inputs into the text encoder and estimator results, which lets a test see
 * whether the right tensors were passed along.
 */
#include "supertonic3_scripted_models.h"

#include <fstream>

#include "support/mlrt/model_folder.h"

namespace supertonic3_testing {

namespace {

// The marker file goes in second because a file stream creates no folders; writing the model makes
// the folder first.
void writeModel(const std::filesystem::path& folder, const std::string& mil) {
    mlrt::testing::writeModelFolder(folder, mil);
    std::ofstream(folder / "coremldata.bin") << "scripted";
}

// Statements defining `output` ([1]) as the mean of every value of `input`.
std::string meanOf(const std::string& output, const std::string& input, int rank) {
    // For rank 3 this gives the axes "0, 1, 2". The rank must be that of the input, or some axes
    // would not be averaged and the result would no longer be one value.
    std::string axes;
    for (int i = 0; i < rank; ++i) axes += (i ? ", " : "") + std::to_string(i);
    return "tensor<fp32, [1]> " + output + " = reduce_mean(axes = tensor<int32, [" + std::to_string(rank) + "]>([" +
           axes + "]), keep_dims = bool(false), x = " + input + ");\n";
}

std::string estimatorProgram(const std::string& length, bool echo) {
    // Both variants must define "level" and "denoised_latent", since the shared end of the program
    // uses those names. With steps 1 and 5 the plain level is 6, so unmasked columns hold 6 and
    // masked ones 0.
    std::string level = "tensor<fp32, [1]> level = add(x = current_step, y = total_step);\n";
    std::string denoised = "tensor<fp32, [1, 144, " + length +
                           "]> denoised_latent = tile(reps = tensor<int32, [3]>([1, 144, 1]), x = row);";
    if (echo) {
        level = "tensor<fp32, [1]> steps = add(x = current_step, y = total_step);\n" +
                meanOf("emb_mean", "text_emb", 3) + meanOf("ttl_mean", "style_ttl", 3) +
                meanOf("mask_mean", "text_mask", 3) +
                "tensor<fp32, [1]> seen = add(x = emb_mean, y = ttl_mean);\n"
                "tensor<fp32, [1]> seen_all = add(x = seen, y = mask_mean);\n"
                "tensor<fp32, [1]> level = add(x = steps, y = seen_all);\n";
        // Half of the incoming latent is added to the fresh row, so the result depends on the
        // earlier steps and on the starting noise. This part isn't masked: a masked column still
        // keeps half of its old value.
        denoised = "tensor<fp32, [1, 144, " + length +
                   "]> fresh = tile(reps = tensor<int32, [3]>([1, 144, 1]), x = row);\n" + "tensor<fp32, [1, 144, " +
                   length + "]> carried = mul(x = noisy_latent, y = fp32(0x1p-1));\n" + "tensor<fp32, [1, 144, " +
                   length + "]> denoised_latent = add(x = fresh, y = carried);";
    }
    // The row is computed between the two parts because it needs the level and the denoised
    // statements need the row. The length is "?" or a fixed bucket size and has to be the same in
    // each latent shape.
    return mlrt::testing::program(
        "tensor<fp32, [1, 144, " + length + "]> noisy_latent, tensor<fp32, [1, 256, 128]> text_emb, " +
            "tensor<fp32, [1, 50, 256]> style_ttl, tensor<fp32, [1, 1, " + length +
            "]> latent_mask, tensor<fp32, [1, 1, 128]> text_mask, tensor<fp32, [1]> current_step, " +
            "tensor<fp32, [1]> total_step",
        level + "tensor<fp32, [1, 1, " + length + "]> row = mul(x = latent_mask, y = level);\n" + denoised,
        "denoised_latent");
}

}  // namespace

ossavin::Supertonic3VoiceStyleData styleData(float dpValue) {
    ossavin::Supertonic3VoiceStyleData data;
    data.styleTtl.dims = {1, 50, 256};
    data.styleTtl.type = "float32";
    data.styleTtl.data.resize(1, std::vector<std::vector<float>>(50, std::vector<float>(256)));
    // Each cell holds its row-major index over 12800, so all values differ, stay below 1 and
    // reveal a wrong order when flattened.
    for (int j = 0; j < 50; ++j) {
        for (int k = 0; k < 256; ++k) data.styleTtl.data[0][j][k] = static_cast<float>(j * 256 + k) / 12800.0f;
    }
    data.styleDp.dims = {1, 8, 16};
    data.styleDp.type = "float32";
    data.styleDp.data.resize(1, std::vector<std::vector<float>>(8, std::vector<float>(16, dpValue)));
    return data;
}

void writeRepository(const std::filesystem::path& folder, bool echo) {
    // Both text programs accept the ids but compute from the mask, so their results depend on how
    // many code points there are and not on which.
    const std::string ids = "tensor<int32, [1, 128]> text_ids, tensor<fp32, [1, 1, 128]> text_mask, ";
    // The duration is the number of valid code points × 0.05 × the mean of style_dp. With 21 code
    // points and a style of 0.5 that is 0.525.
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
    // With echo the mask is multiplied by 1 + the mean of style_ttl, about 1.5 for the data above.
    // Padding stays 0 either way.
    const std::string styledMask = echo ? meanOf("ttl_mean", "style_ttl", 3) +
                                              "tensor<fp32, [1]> ttl_gain = add(x = ttl_mean, y = fp32(0x1p+0));\n"
                                              "tensor<fp32, [1, 1, 128]> styled = mul(x = text_mask, y = ttl_gain);\n"
                                        : "tensor<fp32, [1, 1, 128]> styled = identity(x = text_mask);\n";
    writeModel(
        folder / "TextEncoder.mlmodelc",
        mlrt::testing::program(ids + "tensor<fp32, [1, 50, 256]> style_ttl",
                               styledMask + "tensor<fp32, [1, 256, 128]> text_emb = tile(reps = tensor<int32, [3]>([1, "
                                            "256, 1]), x = styled);",
                               "text_emb"));
    // Each latent frame becomes 3072 equal samples, the mean of its 144 channels, so two frames
    // give 6144. The added last axis keeps the copies of a frame together; tiling without it would
    // repeat the whole sequence.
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
    writeModel(folder / "VectorEstimator.mlmodelc", estimatorProgram("?", echo));
    writeModel(folder / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", estimatorProgram("?", echo));
    // These programs have a fixed latent length, so the caller must pad to 128, 256 or 512
    // columns. Just int4 is written for the buckets and int8 for the dynamic variant.
    for (const int bucket : {128, 256, 512}) {
        writeModel(folder / ("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"),
                   estimatorProgram(std::to_string(bucket), echo));
    }
    std::ofstream(folder / "tts.json") << ossavin::Supertonic3Config::defaults().toJson();
    std::ofstream indexer(folder / "unicode_indexer.json");
    indexer << "[";
    // Code point n gets the id 1000 + n, so "A" (65) becomes 1065 and no real character shares the
    // padding id 0. Code points from 256 up have no entry.
    for (int n = 0; n < 256; ++n) indexer << (n ? "," : "") << 1000 + n;
    indexer << "]";
    // The folder must exist before the stream opens, or the voice would silently not be written.
    std::filesystem::create_directories(folder / "voice_styles");
    std::ofstream(folder / "voice_styles/M1.json") << styleData().toJson();
}

}  // namespace supertonic3_testing
