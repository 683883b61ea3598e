/*
 * Generates tiny Nemotron 3 models as program text, with weights simple enough to work out by
 * hand. The small helpers at the top spell tensor types and integer lists; the tiny* functions
 * supply the geometry and the weight values, which tests can call again for their expectations.
 * writeNemotron3Model() collects inputs and operations in strings, adds optional extra computation
 * that leaves the predictions unchanged, and writes the model folder. Raw float files go beside it
 * for the weights that are read outside the graph.
 */
#include "nemotron3_model_writer.h"

#include <cmath>
#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

// {1, 3, 4} becomes "[1, 3, 4]", and an empty list becomes "[]".
std::string dimsText(const std::vector<std::int64_t>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + std::to_string(list[i]);
    return text + "]";
}

// Gives a type only: "fp32" with {1, 3, 4} becomes "tensor<fp32, [1, 3, 4]>".
std::string tensor(const char* type, const std::vector<std::int64_t>& list) {
    return std::string("tensor<") + type + ", " + dimsText(list) + ">";
}

// Gives a typed constant whose declared length is the size of the list: {1, 3, 8} becomes
// "tensor<int32, [3]>([1, 3, 8])".
std::string intList(const std::vector<std::int64_t>& list) {
    return "tensor<int32, [" + std::to_string(list.size()) + "]>(" + dimsText(list) + ")";
}

// Going from float to double is exact, so literals start from the same values the tests compare
// with.
std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

}  // namespace

Nemotron3Config tinyNemotron3Config(bool split) {
    // The split flag changes the file name and the kind of graph, not the geometry, so both
    // variants can share expectations.
    Nemotron3Config c(2, 0, 1, 3, 4, 3, split ? "Tiny_split.mlmodelc" : "Tiny.mlmodelc", split);
    c.numSpeakers = 2;
    c.preEncoderDims = 4;
    c.subsamplingFactor = 2;
    c.melFeatures = 4;
    c.upsampleFactor = 2;
    return c;
}

// Row-major, one row of D values per stacked mel input. The values run from -0.5 to 0.5 in steps
// of 0.25, which floats hold exactly: row 3, column 0 gives 0.25 × (3 - 2) = 0.25.
std::vector<float> tinyProjection(const Nemotron3Config& c) {
    const int rows = c.subsamplingFactor * c.melFeatures, cols = c.preEncoderDims;
    std::vector<float> w(static_cast<std::size_t>(rows * cols));
    for (int k = 0; k < rows; ++k)
        for (int j = 0; j < cols; ++j) w[k * cols + j] = 0.25f * static_cast<float>(((k + 2 * j) % 5) - 2);
    return w;
}

// Dimension d speaks for speaker d % S with weight 1 and against the others with -0.5. For D = 4
// and S = 2 the rows are (1, -0.5), (-0.5, 1), (1, -0.5), (-0.5, 1).
std::vector<float> tinySpeakerMap(const Nemotron3Config& c) {
    std::vector<float> v(static_cast<std::size_t>(c.preEncoderDims * c.numSpeakers), 0.0f);
    for (int d = 0; d < c.preEncoderDims; ++d)
        for (int s = 0; s < c.numSpeakers; ++s) v[d * c.numSpeakers + s] = (d % c.numSpeakers == s) ? 1.0f : -0.5f;
    return v;
}

// For D = 4 this is -1, -2, -3, -4; distinct values make a reordering visible. Through the speaker
// map the logits become -1 and -4, so silence predicts about 0.27 and 0.02, below one half for
// both speakers.
std::vector<float> tinySilenceEmbedding(const Nemotron3Config& c) {
    std::vector<float> e(static_cast<std::size_t>(c.preEncoderDims));
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = -1.0f - static_cast<float>(i);
    return e;
}

// Writes the floats as raw bytes in the machine's own order, without a header. A non-zero
// `extraBytes` makes a file of the wrong size: four floats with -2 give 14 bytes, and with 1 they
// give 17, padded with 0x01.
void writeFloats(const std::filesystem::path& path, const std::vector<float>& values, int extraBytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::streamsize bytes = static_cast<std::streamsize>(values.size() * sizeof(float)) + extraBytes;
    std::string data(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    // Cutting off more bytes than there are leaves an empty file rather than a negative size.
    data.resize(static_cast<std::size_t>(std::max<std::streamsize>(bytes, 0)), '\x01');
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::filesystem::path writeNemotron3Model(const std::filesystem::path& folder, const Nemotron3Config& c,
                                          bool withWeightFiles, int hiddenLayers, const std::string& metadataJson,
                                          const EncoderWork& encoderWork) {
    // The shapes in the text rely on T = spkcacheLen + fifoLen + C. In the tiny geometry that is 4
    // + 3 + 3 = 10, where C counts the right context as well.
    const std::int64_t C = c.chunkEncFrames(), T = c.packedFrames(), D = c.preEncoderDims, S = c.numSpeakers;
    const std::int64_t F = c.subsamplingFactor, M = c.melFeatures, U = c.upsampleFactor;
    const std::string V = mlrt::testing::tensorLiteral("fp32", {D, S}, widened(tinySpeakerMap(c)));
    std::string params, body, sequence;
    if (c.splitGraph) {
        params = tensor("fp32", {1, T, D}) + " packed, " + tensor("fp32", {1, 1, 1, T}) + " attn_bias, " +
                 tensor("fp32", {1, T, 1}) + " output_mask";
        sequence = "packed";
    } else {
        params = tensor("fp32", {1, C * F, M}) + " chunk, tensor<int32, [1]> chunk_lengths, " +
                 tensor("fp32", {1, c.spkcacheLen, D}) + " spkcache, tensor<int32, [1]> spkcache_lengths, " +
                 tensor("fp32", {1, c.fifoLen, D}) + " fifo, tensor<int32, [1]> fifo_lengths";
        // Lays F consecutive mel frames side by side in one row: the tiny chunk of 6 × 4 becomes 3
        // × 8, ready for the 8 × 4 projection that turns it into 3 × 4.
        body +=
            tensor("fp32", {1, C, F * M}) + " stacked = reshape(shape = " + intList({1, C, F * M}) + ", x = chunk);\n";
        body += tensor("fp32", {1, C, D}) + " embs = matmul(x = stacked, y = " +
                mlrt::testing::tensorLiteral("fp32", {F * M, D}, widened(tinyProjection(c))) + ");\n";
        // The half-precision copy is an output only. The sequence below takes the full-precision
        // rows, so this rounding does not reach the logits.
        body += tensor("fp16", {1, C, D}) + " chunk_pre_encode_embs = cast(dtype = string(\"fp16\"), x = embs);\n";
        body += tensor("fp32", {1, T, D}) +
                " sequence = concat(axis = int32(1), interleave = bool(false), values = (spkcache, fifo, embs));\n";
        sequence = "sequence";
    }
    // One logit per row and speaker: 10 × 4 times 4 × 2 gives 10 × 2.
    body += tensor("fp32", {1, T, S}) + " logits = matmul(x = " + sequence + ", y = " + V + ");\n";
    mlrt::testing::WeightBlobWriter weights;
    std::string logits = "logits";
    if (encoderWork && !c.splitGraph) {
        // The callback returns program text that must define a value named "encoderWork" of shape
        // 1 × T × S, because the next operations read it by that name.
        body += encoderWork(weights, {"chunk", C * F, M, sequence, T, D, S}, "encoderWork");
        // Multiplying by zero keeps the work in the graph without changing the logits. This holds
        // for finite values only: infinity or NaN times zero would turn the predictions into NaN.
        body += tensor("fp32", {1, T, S}) + " encoderZero = mul(x = encoderWork, y = fp32(" +
                mlrt::testing::hexFloat(0) + "));\n";
        body += tensor("fp32", {1, T, S}) + " withEncoder = add(x = " + logits + ", y = encoderZero);\n";
        logits = "withEncoder";
    }
    if (hiddenLayers > 0 && !c.splitGraph) {
        std::string in = sequence;
        for (int l = 0; l < hiddenLayers; ++l) {
            // A dense D × D matrix per layer, stored in the weight blob instead of the program
            // text.
            const auto w = weights.addFloat32(mlrt::testing::randomWeights(
                static_cast<std::size_t>(D * D), 7 + static_cast<unsigned>(l), 1.0f / static_cast<float>(D)));
            const std::string out = "h" + std::to_string(l);
            body += tensor("fp32", {1, T, D}) + " p" + out + " = matmul(x = " + in +
                    ", y = " + mlrt::testing::blobTensor("fp32", {D, D}, w) + ");\n";
            // tanh keeps the layer's values between -1 and 1, so the later multiplication by zero
            // really gives zero.
            body += tensor("fp32", {1, T, D}) + " " + out + " = tanh(x = p" + out + ");\n";
            in = out;
        }
        // Takes the first S of the D columns to match the shape of the logits, which needs S to be
        // at most D.
        body += tensor("fp32", {1, T, S}) + " hs = slice_by_index(begin = " + intList({0, 0, 0}) +
                ", end = " + intList({1, T, S}) + ", x = " + in + ");\n";
        body += tensor("fp32", {1, T, S}) + " hz = mul(x = hs, y = fp32(" + mlrt::testing::hexFloat(0) + "));\n";
        body += tensor("fp32", {1, T, S}) + " logitsWork = add(x = logits, y = hz);\n";
        logits = "logitsWork";
    }
    body += tensor("fp32", {1, T, S}) + " sig = sigmoid(x = " + logits + ");\n";
    std::string preds = "sig";
    if (c.splitGraph) {
        // Rows whose mask is 0 predict 0 for every speaker, and both outputs are taken from the
        // masked values.
        body += tensor("fp32", {1, T, S}) + " masked = mul(x = sig, y = output_mask);\n";
        preds = "masked";
    }
    body += tensor("fp16", {1, T, S}) + " speaker_preds = cast(dtype = string(\"fp16\"), x = " + preds + ");\n";
    // The added axis makes the repetition go row by row. With U = 2, rows a, b become a, a, b, b;
    // tiling the sequence directly would give a, b, a, b and put predictions at the wrong time.
    body +=
        tensor("fp32", {1, T, 1, S}) + " rows = reshape(shape = " + intList({1, T, 1, S}) + ", x = " + preds + ");\n";
    body += tensor("fp32", {1, T, U, S}) + " repeated = tile(reps = " + intList({1, 1, U, 1}) + ", x = rows);\n";
    body += tensor("fp32", {1, T * U, S}) + " hires = reshape(shape = " + intList({1, T * U, S}) + ", x = repeated);\n";
    body += tensor("fp16", {1, T * U, S}) + " speaker_preds_10ms = cast(dtype = string(\"fp16\"), x = hires);\n";
    // The names must match values defined in the body, and the split graph computes no chunk
    // embeddings.
    const std::string outputs =
        c.splitGraph ? "speaker_preds, speaker_preds_10ms" : "speaker_preds, speaker_preds_10ms, chunk_pre_encode_embs";
    // The weight blob is passed on only if one of the optional parts was requested; the other
    // weights are literals in the program.
    const std::filesystem::path model =
        mlrt::testing::writeModelFolder(folder / c.modelFileName, mlrt::testing::program(params, body, outputs),
                                        hiddenLayers > 0 || encoderWork ? &weights : nullptr, metadataJson);
    if (withWeightFiles) {
        writeFloats(folder / "learnable_sil_emb.bin", tinySilenceEmbedding(c));
        // The monolithic graph carries the projection inside, so only the split variant needs it
        // as a file.
        if (c.splitGraph) writeFloats(folder / "pre_encode_proj_t.bin", tinyProjection(c));
    }
    return model;
}

}  // namespace ossavin::testing
