/*
 * Generates a small LS-EEND model as MIL program text, one statement at a time, and stores it with
 * its metadata and optional weights as a model folder. The helpers format types and constants, and
 * writeLSEENDModel joins them into a graph with two strands: mel features to probabilities, and
 * incoming state to outgoing state. Optional extra work and the optional failure are hooked into
 * the second strand, so they leave the probabilities' formula alone.
 */
#include "ls_eend_model_writer.h"

#include <vector>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

// Formats a shape or list the way MIL writes it: {1, 4, 8} becomes "[1, 4, 8]", and an empty list
// becomes "[]".
std::string dims(std::initializer_list<std::int64_t> list) {
    std::string text = "[";
    bool first = true;
    for (std::int64_t d : list) {
        text += (first ? "" : ", ") + std::to_string(d);
        first = false;
    }
    return text + "]";
}

std::string fp32(std::initializer_list<std::int64_t> list) { return "tensor<fp32, " + dims(list) + ">"; }

// An integer vector constant carries its own length as its type, so {0, 0, 0} becomes
// "tensor<int32, [3]>([0, 0, 0])".
std::string ints(std::initializer_list<std::int64_t> list) {
    return "tensor<int32, [" + std::to_string(list.size()) + "]>(" + dims(list) + ")";
}

std::string scalar(double value) { return "fp32(" + mlrt::testing::hexFloat(value) + ")"; }

// Needed because the configuration is JSON stored as a string inside other JSON: {"a": 1} must
// appear as {\"a\": 1}. Only quotes and backslashes are handled, so the text must not contain raw
// line breaks.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// The tests' expected numbers follow from these sizes: 51 mel frames, 51 × 8 = 408 feature values,
// 4 mask entries and 4 × 2 = 8 probabilities. Changing a field here means recomputing them.
LSEENDMetadata tinyLSEENDMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 4;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 2;
    m.sampleRate = 8000;
    m.maxNspks = 3;
    m.hopLength = 80;
    m.winLength = 200;
    m.nMels = 8;
    m.contextSize = 10;
    m.subsampling = 10;
    m.convDelay = 1;
    m.nUnits = 4;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

// The tensor shapes come from the metadata argument alone. A replacement configJson changes only
// the stored text, so a test can pair a sound program with a configuration that does not describe
// it.
std::filesystem::path writeLSEENDModel(const std::filesystem::path& folder, const LSEENDMetadata& m, int hiddenLayers,
                                       int failFromChunk, const std::string& configJson, bool omitConfig) {
    const std::int64_t T = m.chunkSize, K = m.nMels, S = m.maxSpeakers, U = m.nUnits, H = m.nHeads;
    const std::int64_t D = m.headDim(), sub = m.subsampling, M = m.melFrames();
    const std::string params = fp32({1, M, K}) + " features, " + fp32({m.encNLayers, 1, H, D, D}) + " enc_kv, " +
                               fp32({m.encNLayers, 1}) + " enc_scale, " + fp32({m.encNLayers, 1, m.convKernelSize, U}) +
                               " enc_conv_cache, " + fp32({1, U, 2 * std::int64_t{m.convDelay}}) + " cnn_window, " +
                               fp32({m.decNLayers, m.maxNspks, H, D, D}) + " dec_kv, " + fp32({m.decNLayers, 1}) +
                               " dec_scale, " + fp32({T}) + " valid_mask";

    mlrt::testing::WeightBlobWriter weights;
    std::vector<double> bandMeans(static_cast<std::size_t>(K * 2), 0.0);
    const std::int64_t low = K / 2;
    // Row k of this K × 2 matrix puts the band's weight into the column of its half, so
    // multiplying by it yields both means at once. With 8 bands each weight is 1/4; with 23 the
    // halves have 11 and 12 bands. A single band goes to the upper half, and 1.0 / low is then
    // never evaluated.
    for (std::int64_t k = 0; k < K; ++k) bandMeans[k * 2 + (k < low ? 0 : 1)] = k < low ? 1.0 / low : 1.0 / (K - low);
    std::vector<double> speakerMap(static_cast<std::size_t>(2 * S), 0.0);
    speakerMap[0] = 1.0;
    // The map has 2 rows of S columns, so S + 1 is row 1, column 1. With one speaker that index
    // would lie past the 2 elements, hence the check.
    if (S > 1) speakerMap[S + 1] = 1.0;

    std::string body;
    // Takes the first T × sub mel frames, 40 of the tiny model's 51, and groups them by output
    // frame so that the mean over axis 2 averages ten frames into one.
    body += fp32({1, T * sub, K}) + " chunk = slice_by_index(begin = " + ints({0, 0, 0}) +
            ", end = " + ints({1, T * sub, K}) + ", x = features);\n";
    body += fp32({1, T, sub, K}) + " frames = reshape(shape = " + ints({1, T, sub, K}) + ", x = chunk);\n";
    body += fp32({1, T, K}) + " bands = reduce_mean(axes = " + ints({2}) + ", keep_dims = bool(false), x = frames);\n";
    body += fp32({1, T, 2}) + " g = matmul(x = bands, y = " + mlrt::testing::tensorLiteral("fp32", {K, 2}, bandMeans) +
            ");\n";
    // The first matrix puts g0 + g1 into both columns, the second g0 - g1 and g1 - g0. For g0 =
    // 0.5 and g1 = 0, both scaled sums are 2 and the scaled differences are 2 and -2, giving about
    // 0.78 for speaker 0 and 0.10 for speaker 1.
    body += fp32({1, T, 2}) +
            " level = matmul(x = g, y = " + mlrt::testing::tensorLiteral("fp32", {2, 2}, {1, 1, 1, 1}) + ");\n";
    body += fp32({1, T, 2}) +
            " contrast = matmul(x = g, y = " + mlrt::testing::tensorLiteral("fp32", {2, 2}, {1, -1, -1, 1}) + ");\n";
    body += fp32({1, T, 2}) + " level4 = mul(x = level, y = " + scalar(4) + ");\n";
    body += fp32({1, T, 2}) + " contrast4 = mul(x = contrast, y = " + scalar(4) + ");\n";
    body += fp32({1, T, 2}) + " voiced = sigmoid(x = level4);\n";
    body += fp32({1, T, 2}) + " which = sigmoid(x = contrast4);\n";
    body += fp32({1, T, 2}) + " two = mul(x = voiced, y = which);\n";
    body += fp32({1, T, S}) +
            " probs = matmul(x = two, y = " + mlrt::testing::tensorLiteral("fp32", {2, S}, speakerMap) + ");\n";

    // Names the latest value in the counter's chain. Each optional block adds a zero to that value
    // and puts its own result's name here, which ties the block to an output without changing the
    // count.
    std::string counter = "counted";
    body += fp32({m.encNLayers, 1}) + " counted = add(x = enc_scale, y = " + scalar(1) + ");\n";
    if (hiddenLayers > 0) {
        const auto w1 = weights.addFloat32(mlrt::testing::randomWeights(static_cast<std::size_t>(K * U), 1, 0.3f));
        body += fp32({1, M, U}) + " h0 = matmul(x = features, y = " + mlrt::testing::blobTensor("fp32", {K, U}, w1) +
                ");\n";
        // Layer l reads h<l> and writes h<l+1>, so the final name is h<hiddenLayers>. The tanh
        // keeps values within -1 and 1 however many layers are stacked, so the later product with
        // zero is a plain zero and not NaN from an infinity.
        for (int l = 0; l < hiddenLayers; ++l) {
            const auto w = weights.addFloat32(
                mlrt::testing::randomWeights(static_cast<std::size_t>(U * U), 2 + l, 1.0f / static_cast<float>(U)));
            const std::string in = "h" + std::to_string(l);
            const std::string out = "h" + std::to_string(l + 1);
            body += fp32({1, M, U}) + " p" + out + " = matmul(x = " + in +
                    ", y = " + mlrt::testing::blobTensor("fp32", {U, U}, w) + ");\n";
            body += fp32({1, M, U}) + " " + out + " = tanh(x = p" + out + ");\n";
        }
        body += fp32({1, 1, 1}) + " hm = reduce_mean(axes = " + ints({1, 2}) + ", keep_dims = bool(true), x = h" +
                std::to_string(hiddenLayers) + ");\n";
        body += fp32({1, 1}) + " hm2 = reshape(shape = " + ints({1, 1}) + ", x = hm);\n";
        body += fp32({1, 1}) + " hz = mul(x = hm2, y = " + scalar(0) + ");\n";
        body += fp32({m.encNLayers, 1}) + " withWork = add(x = counted, y = hz);\n";
        counter = "withWork";
    }
    if (failFromChunk > 0) {
        // Looks at the incoming counter, not the increased one. With failFromChunk 2 the table has
        // indices 0 and 1, so the first two predictions from a fresh state pass and the third
        // fails.
        body += fp32({1, 1}) + " first = slice_by_index(begin = " + ints({0, 0}) + ", end = " + ints({1, 1}) +
                ", x = enc_scale);\n";
        body += "tensor<int32, [1, 1]> index = cast(dtype = string(\"int32\"), x = first);\n";
        body += fp32({1, 1}) + " looked = gather(axis = int32(0), indices = index, x = " +
                mlrt::testing::tensorLiteral("fp32", {failFromChunk}, std::vector<double>(failFromChunk, 1.0)) + ");\n";
        body += fp32({1, 1}) + " lookedZero = mul(x = looked, y = " + scalar(0) + ");\n";
        body += fp32({m.encNLayers, 1}) + " guarded = add(x = " + counter + ", y = lookedZero);\n";
        counter = "guarded";
    }
    // Outputs need names of their own, so even states that pass through unchanged go through an
    // identity.
    body += fp32({m.encNLayers, 1}) + " enc_scale_new = identity(x = " + counter + ");\n";
    body += fp32({m.encNLayers, 1, H, D, D}) + " enc_kv_new = identity(x = enc_kv);\n";
    body += fp32({m.encNLayers, 1, m.convKernelSize, U}) + " enc_conv_cache_new = identity(x = enc_conv_cache);\n";
    body += fp32({1, U, 2 * std::int64_t{m.convDelay}}) + " cnn_window_new = identity(x = cnn_window);\n";
    body += fp32({m.decNLayers, m.maxNspks, H, D, D}) + " dec_kv_new = identity(x = dec_kv);\n";
    body += fp32({m.decNLayers, 1}) + " dec_scale_new = identity(x = dec_scale);\n";

    const std::string mil = mlrt::testing::program(
        params, body,
        "probs, enc_kv_new, enc_scale_new, enc_conv_cache_new, cnn_window_new, dec_kv_new, dec_scale_new");
    std::string metadataJson;
    if (omitConfig) {
        // Keeps another entry in the metadata, so config is the only thing absent. This choice
        // takes precedence over configJson.
        metadataJson = R"([{"userDefinedMetadata": {"author": "tests"}}])";
    } else {
        const std::string config = configJson.empty() ? m.encode() : configJson;
        metadataJson = R"([{"userDefinedMetadata": {"config": ")" + escaped(config) + R"("}}])";
    }
    // Only the hidden layers refer to the weight blob, so a model without them is written with no
    // weights at all.
    return mlrt::testing::writeModelFolder(folder, mil, hiddenLayers > 0 ? &weights : nullptr, metadataJson);
}

}  // namespace ossavin::testing
