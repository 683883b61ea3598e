/*
 * Builds model programs as text, one operation per appended string, and saves them as loadable
 * model folders. Values pass between operations by name: bandMaxima reads "frames" and defines a
 * two-column level tensor, toneProbabilities turns such a tensor into speaker columns, and the two
 * write functions put the streaming or whole-window inputs and outputs around them. Both helpers
 * also define fixed internal names, so each fits only once in a program. The streaming writer
 * keeps larger matrices in a weight blob and quotes their offsets in the text, so program and blob
 * must be saved together.
 */
#include "sortformer_model_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include "ossavin/diarizer/sortformer/sortformer_types.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

// dims({1, 4, 512}) gives "[1, 4, 512]". The text serves both as the shape inside a type and, in
// ints(), as the list of literal values.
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
std::string i32(std::initializer_list<std::int64_t> list) { return "tensor<int32, " + dims(list) + ">"; }

// ints({0, 0, 64}) gives "tensor<int32, [3]>([0, 0, 64])"; taking the length from the list keeps
// the declared shape and the values in step.
std::string ints(std::initializer_list<std::int64_t> list) {
    return "tensor<int32, [" + std::to_string(list.size()) + "]>(" + dims(list) + ")";
}

std::string scalar(double value) { return "fp32(" + mlrt::testing::hexFloat(value) + ")"; }

// `out` [1, rows, 2]: the loudest value of "frames" [1, rows, 8, bands] in the low
// bands (below about 570 Hz) and in the upper bands (above about 1.7 kHz).
std::string bandMaxima(std::int64_t rows, std::int64_t bands, const std::string& out) {
    // Bands 24 to 63 count for neither level, which keeps the two tones apart. `bands` must be
    // above 64, or the upper slice has no columns; 128 bands leave it 64.
    const std::int64_t lowEnd = 24, highBegin = 64;
    std::string body;
    // Axis 2 holds the 8 mel frames of an output row. It is dropped here, so the slices below take
    // three coordinates instead of four.
    body +=
        fp32({1, rows, bands}) + " loud = reduce_max(axes = " + ints({2}) + ", keep_dims = bool(false), x = frames);\n";
    body += fp32({1, rows, lowEnd}) + " lowBands = slice_by_index(begin = " + ints({0, 0, 0}) +
            ", end = " + ints({1, rows, lowEnd}) + ", x = loud);\n";
    body += fp32({1, rows, bands - highBegin}) + " highBands = slice_by_index(begin = " + ints({0, 0, highBegin}) +
            ", end = " + ints({1, rows, bands}) + ", x = loud);\n";
    // Keeping the reduced axis at size 1 lets concat join the two maxima along axis 2. The low
    // level comes first, and toneProbabilities relies on that column order.
    body += fp32({1, rows, 1}) + " g0 = reduce_max(axes = " + ints({2}) + ", keep_dims = bool(true), x = lowBands);\n";
    body += fp32({1, rows, 1}) + " g1 = reduce_max(axes = " + ints({2}) + ", keep_dims = bool(true), x = highBands);\n";
    body +=
        fp32({1, rows, 2}) + " " + out + " = concat(axis = int32(2), interleave = bool(false), values = (g0, g1));\n";
    return body;
}

// `name` [1, rows, speakers]: the two tone speakers' probabilities from `in` [1, rows, 2].
std::string toneProbabilities(std::int64_t rows, std::int64_t speakers, const std::string& in,
                              const std::string& name) {
    // Worked row: levels (3, -16) give voiced = (sigmoid(4), sigmoid(-5.5)) = (0.982, 0.004) and
    // which = (sigmoid(9.5), sigmoid(-9.5)), about (1, 0), so speaker 0 gets 0.98 and speaker 1
    // about 0. Silence at (-16, -16) gives 0.004 × 0.5 = 0.002 for both.
    std::string body;
    body += fp32({1, rows, 2}) + " shifted = add(x = " + in + ", y = " + scalar(5) + ");\n";
    body += fp32({1, rows, 2}) + " levelHalf = mul(x = shifted, y = " + scalar(0.5) + ");\n";
    body += fp32({1, rows, 2}) + " voiced = sigmoid(x = levelHalf);\n";
    // The row vector times this matrix gives ((g0 - g1) / 2, (g1 - g0) / 2), so the two sigmoids
    // of it add up to 1 and equal levels give 0.5 each.
    body += fp32({1, rows, 2}) + " contrast = matmul(x = " + in +
            ", y = " + mlrt::testing::tensorLiteral("fp32", {2, 2}, {0.5, -0.5, -0.5, 0.5}) + ");\n";
    body += fp32({1, rows, 2}) + " which = sigmoid(x = contrast);\n";
    body += fp32({1, rows, 2}) + " two = mul(x = voiced, y = which);\n";
    // A row-major 2 × speakers matrix with ones at (0, 0) and (1, 1): it copies the two columns
    // and pads the other speakers with zeros. It needs at least two speakers.
    std::vector<double> map(static_cast<std::size_t>(2 * speakers), 0.0);
    map[0] = 1.0;
    map[static_cast<std::size_t>(speakers) + 1] = 1.0;
    body += fp32({1, rows, speakers}) + " " + name +
            " = matmul(x = two, y = " + mlrt::testing::tensorLiteral("fp32", {2, speakers}, map) + ");\n";
    return body;
}

}  // namespace

std::vector<float> sound(std::initializer_list<std::pair<double, double>> parts, int rate) {
    std::vector<float> out;
    for (auto [seconds, hz] : parts) {
        // The sample count is cut down to a whole number, and the fade is 320 samples at 16 kHz. A
        // part shorter than two fades (40 ms) never reaches full level.
        const auto n = static_cast<std::size_t>(seconds * rate);
        const double fade = 0.02 * rate;
        for (std::size_t i = 0; i < n; ++i) {
            // The nearer end of the part decides: edge rises from 0 over the first fade, stays at
            // 1, then falls again. The sine's phase restarts with each part, and the near-zero
            // gain at the joins hides the jump.
            const double edge = std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(n - i) / fade});
            const double gain = 0.5 - 0.5 * std::cos(M_PI * edge);
            out.push_back(hz > 0
                              ? static_cast<float>(0.5 * gain * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate))
                              : 0.0f);
        }
    }
    return out;
}

// Passes no variant, so a caller that needs one sets it afterwards. In writeSortformerModel these
// sizes give M = 32 mel frames, F = 4 chunk rows and N = 16 + 4 + 4 = 24 rows in all.
SortformerConfig tinySortformerConfig() {
    return SortformerSettings::make(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 2, 1, 1, 4, 16, 2);
}

std::filesystem::path writeSortformerModel(const std::filesystem::path& folder, const SortformerConfig& c,
                                           const SortformerModelOptions& options) {
    const std::int64_t M = SortformerSettings::chunkMelFrames(c), B = c.melFeatures, D = c.preEncoderDims;
    // F is the chunk's row count after subsampling, and N the room for a full cache, a full FIFO
    // and the chunk together.
    const std::int64_t F = M / c.subsamplingFactor, L = c.spkcacheLen, Q = c.fifoLen, N = L + Q + F;
    const std::int64_t S = c.numSpeakers;
    const std::string params = fp32({1, M, B}) + " chunk, " + i32({1}) + " chunk_lengths, " + fp32({1, L, D}) +
                               " spkcache, " + i32({1}) + " spkcache_lengths, " + fp32({1, Q, D}) + " fifo, " +
                               i32({1}) + " fifo_lengths";
    mlrt::testing::WeightBlobWriter weights;
    std::string body;
    // The 8 is fixed, so the element counts match only when M = 8 × F, that is, with a subsampling
    // factor of 8.
    body += fp32({1, F, 8, B}) + " frames = reshape(shape = " + ints({1, F, 8, B}) + ", x = chunk);\n";
    body += bandMaxima(F, B, "g");
    // A row-major 2 × D matrix with ones at (0, 0) and (1, 1) puts g0 and g1 into the first two
    // embedding values and zeros into the rest.
    std::vector<float> place(static_cast<std::size_t>(2 * D), 0.0f);
    place[0] = 1.0f;
    place[static_cast<std::size_t>(D) + 1] = 1.0f;
    const auto placeOffset = weights.addFloat32(place);
    body += fp32({1, F, D}) + " embs = matmul(x = g, y = " + mlrt::testing::blobTensor("fp32", {2, D}, placeOffset) +
            ");\n";
    // The output's name changes with its type, so a reader of the model can meet either an fp16 or
    // an fp32 embedding output.
    const std::string embsOut = options.halfEmbeddings ? "chunk_pre_encoder_embs_out" : "chunk_pre_encoder_embs";
    if (options.halfEmbeddings)
        body += "tensor<fp16, " + dims({1, F, D}) + "> " + embsOut + " = cast(dtype = string(\"fp16\"), x = embs);\n";
    else
        body += fp32({1, F, D}) + " " + embsOut + " = identity(x = embs);\n";
    // Ceiling division done in floating point: (length + factor - 1) / factor, rounded down. A
    // length of 30 with factor 8 gives 37 / 8 = 4.625, so 4 rows.
    body += fp32({1}) + " lengthF = cast(dtype = string(\"fp32\"), x = chunk_lengths);\n";
    body += fp32({1}) + " lengthUp = add(x = lengthF, y = " + scalar(c.subsamplingFactor - 1) + ");\n";
    body += fp32({1}) + " lengthDiv = mul(x = lengthUp, y = " + scalar(1.0 / c.subsamplingFactor) + ");\n";
    body += fp32({1}) + " lengthFloor = floor(x = lengthDiv);\n";
    body += i32({1}) + " chunk_pre_encoder_lengths_out = cast(dtype = string(\"int32\"), x = lengthFloor);\n";

    // In this tensor the cache starts at row 0, the FIFO at row L and the chunk at row L + Q,
    // however many of their rows are valid. The index built below closes the gaps.
    body += fp32({1, N, D}) +
            " all = concat(axis = int32(1), interleave = bool(false), values = (spkcache, fifo, embs));\n";
    // For each output row p, the source row is p within the valid cache rows, p - cache + L within
    // the valid FIFO rows, and p - cache - fifo + L + Q after that. With L = 16, Q = 4, one cache
    // row and no FIFO rows, output rows 0, 1 and 2 read source rows 0, 20 and 21.
    body += i32({N}) + " p = range_1d(start = int32(0), end = int32(" + std::to_string(N) + "), step = int32(1));\n";
    body += i32({1}) + " cf = add(x = spkcache_lengths, y = fifo_lengths);\n";
    body += "tensor<bool, " + dims({N}) + "> inCache = less(x = p, y = spkcache_lengths);\n";
    body += "tensor<bool, " + dims({N}) + "> inFifo = less(x = p, y = cf);\n";
    body += i32({N}) + " fromCache = identity(x = p);\n";
    body += i32({N}) + " pc = sub(x = p, y = spkcache_lengths);\n";
    body += i32({N}) + " fromFifo = add(x = pc, y = int32(" + std::to_string(L) + "));\n";
    body += i32({N}) + " pcf = sub(x = p, y = cf);\n";
    body += i32({N}) + " fromChunk = add(x = pcf, y = int32(" + std::to_string(L + Q) + "));\n";
    body += i32({N}) + " rest = select(cond = inFifo, a = fromFifo, b = fromChunk);\n";
    body += i32({N}) + " picked = select(cond = inCache, a = fromCache, b = rest);\n";
    // Output rows past the last chunk row would point beyond the tensor; they are held at N - 1
    // and repeat that row. In the example above, row 5 would ask for 24 and gets 23.
    body += i32({N}) + " index = minimum(x = picked, y = int32(" + std::to_string(N - 1) + "));\n";
    body += fp32({1, N, D}) + " compact = gather(axis = int32(1), indices = index, x = all);\n";
    body += fp32({1, N, 2}) + " gg = slice_by_index(begin = " + ints({0, 0, 0}) + ", end = " + ints({1, N, 2}) +
            ", x = compact);\n";
    std::string probs = "probs";
    body += toneProbabilities(N, S, "gg", "probs");
    // Multiplying by zero makes the output depend on the extra network without changing the
    // probabilities, as long as that network's results are finite: zero times infinity is NaN.
    if (options.encoderWork) {
        body += options.encoderWork(weights, {"chunk", M, B, "compact", N, D, S}, "encoderWork");
        body += fp32({1, N, S}) + " encoderZero = mul(x = encoderWork, y = " + scalar(0) + ");\n";
        body += fp32({1, N, S}) + " withEncoder = add(x = " + probs + ", y = encoderZero);\n";
        probs = "withEncoder";
    }
    if (options.hiddenLayers > 0) {
        std::string in = "compact";
        // Each layer reads the previous one's output by name, starting from the compacted rows,
        // and has its own D × D weights in the blob. The tanh keeps values between -1 and 1, so
        // scaling by zero later gives zero.
        for (int l = 0; l < options.hiddenLayers; ++l) {
            const auto w = weights.addFloat32(
                mlrt::testing::randomWeights(static_cast<std::size_t>(D * D), 7 + l, 1.0f / static_cast<float>(D)));
            const std::string out = "h" + std::to_string(l);
            body += fp32({1, N, D}) + " p" + out + " = matmul(x = " + in +
                    ", y = " + mlrt::testing::blobTensor("fp32", {D, D}, w) + ");\n";
            body += fp32({1, N, D}) + " " + out + " = tanh(x = p" + out + ");\n";
            in = out;
        }
        // Only the first S of the D columns are kept, to match the shape of the probabilities;
        // this needs D to be at least S.
        body += fp32({1, N, S}) + " hs = slice_by_index(begin = " + ints({0, 0, 0}) + ", end = " + ints({1, N, S}) +
                ", x = " + in + ");\n";
        body += fp32({1, N, S}) + " hz = mul(x = hs, y = " + scalar(0) + ");\n";
        body += fp32({1, N, S}) + " withWork = add(x = probs, y = hz);\n";
        probs = "withWork";
    }
    body += fp32({1, N, S}) + " speaker_preds_out = identity(x = " + probs + ");\n";
    const std::string mil =
        mlrt::testing::program(params, body, "speaker_preds_out, chunk_pre_encoder_lengths_out, " + embsOut);
    // The numbers are written as quoted strings, the form the geometry test also uses. A given
    // metadataJson replaces the whole object, so it can leave out keys or hold malformed values.
    const std::string geometry = options.metadataJson.value_or(
        R"({"chunk_len": ")" + std::to_string(c.chunkLen) + R"(", "chunk_left_context": ")" +
        std::to_string(c.chunkLeftContext) + R"(", "chunk_right_context": ")" + std::to_string(c.chunkRightContext) +
        R"(", "fifo_len": ")" + std::to_string(c.fifoLen) + R"(", "spkcache_len": ")" + std::to_string(c.spkcacheLen) +
        R"("})");
    // By now the blob holds each matrix whose offset the program text quotes.
    mlrt::testing::writeModelFolder(folder, mil, &weights, "[{\"userDefinedMetadata\": " + geometry + "}]");
    // Compiled folders carry this file beside the program; the hub's cache check looks for it.
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
    return folder;
}

std::filesystem::path writeOfflineSortformerModel(const std::filesystem::path& folder, const OfflineSortformerConfig& c,
                                                  bool arrivalOrder) {
    const std::int64_t W = c.windowMelFrames(), B = c.melFeatures, O = c.windowOutputFrames, S = c.numSpeakers;
    const std::string params = fp32({1, B, W}) + " mel, " + i32({1}) + " mel_length";
    std::string body;
    // The input has bands before time. It is turned to time before bands so that the reshape
    // groups 8 successive mel frames per output row, which needs W = 8 × O.
    body += fp32({1, W, B}) + " rows = transpose(perm = " + ints({0, 2, 1}) + ", x = mel);\n";
    body += fp32({1, O, 8, B}) + " frames = reshape(shape = " + ints({1, O, 8, B}) + ", x = rows);\n";
    body += bandMaxima(O, B, "gg");
    if (!arrivalOrder) {
        body += toneProbabilities(O, S, "gg", "speaker_preds");
    } else {
        body += toneProbabilities(O, S, "gg", "tones");
        // Weights 1, 0.8, 0.64 and so on favour early activity. A high tone in rows 0 to 2 scores
        // 2.44, against 2.02 for a low tone in rows 3 to 9, so the high tone leads although it is
        // shorter.
        std::vector<double> decay(static_cast<std::size_t>(O));
        for (std::int64_t t = 0; t < O; ++t) decay[static_cast<std::size_t>(t)] = std::pow(0.8, static_cast<double>(t));
        body += fp32({1, O, S}) +
                " early = mul(x = tones, y = " + mlrt::testing::tensorLiteral("fp32", {1, O, 1}, decay) + ");\n";
        body += fp32({1, 1, S}) + " onset = reduce_sum(axes = " + ints({1}) + ", keep_dims = bool(true), x = early);\n";
        // The product is the high tone's score minus the low tone's. Only a positive result swaps,
        // so a tie leaves the low tone in slot 0.
        std::vector<double> highMinusLow(static_cast<std::size_t>(S), 0.0);
        highMinusLow[0] = -1.0;
        highMinusLow[1] = 1.0;
        body += fp32({1, 1, 1}) +
                " lead = matmul(x = onset, y = " + mlrt::testing::tensorLiteral("fp32", {S, 1}, highMinusLow) + ");\n";
        body += "tensor<bool, [1, 1, 1]> highFirst = greater(x = lead, y = " + scalar(0) + ");\n";
        // A permutation matrix that exchanges columns 0 and 1 and keeps the others: for k = 0, 1,
        // 2, 3 the target columns are 1, 0, 2, 3.
        std::vector<double> swap(static_cast<std::size_t>(S * S), 0.0);
        for (std::int64_t k = 0; k < S; ++k) {
            const std::int64_t to = k == 0 ? 1 : k == 1 ? 0 : k;
            swap[static_cast<std::size_t>(k * S + to)] = 1.0;
        }
        body += fp32({1, O, S}) +
                " swapped = matmul(x = tones, y = " + mlrt::testing::tensorLiteral("fp32", {S, S}, swap) + ");\n";
        // The single condition is broadcast over the window, so the slots are swapped for all its
        // rows or for none.
        body += fp32({1, O, S}) + " speaker_preds = select(cond = highFirst, a = swapped, b = tones);\n";
    }
    const std::string mil = mlrt::testing::program(params, body, "speaker_preds");
    mlrt::testing::writeModelFolder(folder, mil);
    // An ofstream creates a file but no directories, so this follows the call that writes the
    // folder.
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
    return folder;
}

}  // namespace ossavin::testing
