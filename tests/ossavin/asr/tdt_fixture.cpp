/*
 * Builds small ML programs as text and writes them out as model folders, so a TDT decoder can be
 * run against answers a test has scripted. The prediction network turns the last token into a
 * one-hot slot, and the joint network multiplies that slot with tables it cuts out of the encoder
 * frame, so each frame carries its own answers. ScriptedEncoder fills those tables, and its layout
 * has to match the slices in the joint program number for number. writeModelSet adds a front end
 * and an encoder that mixes a blank script and a speech script by loudness. Constants stored in a
 * weight blob are added first, because the program text quotes the offsets they receive.
 */
#include "tdt_fixture.h"

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;
using mlrt::testing::tensorLiteral;

std::string i32(int v) { return "int32(" + std::to_string(v) + ")"; }
// Spells a vector as a rank-1 tensor literal, so ints({1, 64}) gives "tensor<int32, [2]>([1,
// 64])". The length in the type comes from the vector, which keeps shapes, begins and sizes
// consistent with their contents.
std::string ints(const std::vector<int>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// Writes a model folder as compiled folders come: with a coremldata.bin
// beside the program (its content is not read here).
void writeCompiled(const std::filesystem::path& folder, const std::string& mil,
                   const mlrt::testing::WeightBlobWriter* weights = nullptr) {
    mlrt::testing::writeModelFolder(folder, mil, weights);
    // Comes second because an ofstream creates no directories: the folder has to exist by now.
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

}  // namespace

void writePredictionNetwork(const std::filesystem::path& modelFolder, const TdtFixtureOptions& o) {
    const int V = static_cast<int>(o.tokenIds.size());
    // The one-hot output is 640 wide, so a compact index of 640 or more would have no position to
    // light up.
    if (V > 640) throw std::invalid_argument("too many tokens");
    const std::string L = std::to_string(o.decoderLayers);
    mlrt::testing::WeightBlobWriter weights;
    // Lookup from real id to compact index, with one entry for each id from 0 to blankId. Ids the
    // fixture doesn't list keep the default V - 1, so they act like the blank. With tokenIds {10,
    // 11, 8192}, entry 11 holds 1 and entry 500 holds 2.
    std::vector<std::int32_t> slotTable(static_cast<std::size_t>(o.blankId) + 1, V - 1);
    // at() makes an id that is negative or above blankId throw instead of writing outside the
    // table.
    for (int i = 0; i < V; ++i) slotTable.at(static_cast<std::size_t>(o.tokenIds[static_cast<std::size_t>(i)])) = i;
    auto slotOffset = weights.addInt32(slotTable);
    // The slot has shape [1, 1] and is compared with the range 0 to 639 by broadcasting, which
    // leaves a single true element at the compact index. The cast turns that into 1.0 among zeros.
    std::string decoderBody =
        "tensor<int32, [" + std::to_string(slotTable.size()) + "]> slots = const()[name = string(\"slots\"), val = " +
        mlrt::testing::blobTensor("int32", {static_cast<std::int64_t>(slotTable.size())}, slotOffset) + "];\n" +
        "tensor<int32, [1, 1]> slot = gather(x = slots, indices = targets, axis = int32(0));\n"
        "tensor<int32, [640]> r = range_1d(start = int32(0), end = int32(640), step = int32(1));\n"
        "tensor<bool, [1, 640]> eq = equal(x = r, y = slot);\n"
        "tensor<fp32, [1, 640]> oh = cast(x = eq, dtype = string(\"fp32\"));\n";
    // In this branch the decoder output depends on the target alone and the state is a pure
    // counter. Starting from zeros, three calls leave 3 in every element of h and 6 in every
    // element of c, so a test can tell how often the state was carried forward.
    if (!o.lstm) {
        decoderBody +=
            "tensor<fp32, [1, 640, 1]> decoder = reshape(x = oh, shape = tensor<int32, [3]>([1, 640, 1]));\n"
            "tensor<fp32, [" +
            L +
            ", 1, 640]> h_out = add(x = h_in, y = fp32(1.0));\n"
            "tensor<fp32, [" +
            L + ", 1, 640]> c_out = add(x = c_in, y = fp32(2.0));\n";
    } else {
        // With the forget gate near 0 and the input gate near 1, the new cell is about tanh(20 ×
        // x), which is close to 1 for the hot element and 0 elsewhere. The output is tanh of that
        // cell, about 0.76. A second layer sees 0.76, and tanh(15.2) is again close to 1, so the
        // value doesn't shrink with depth.
        constexpr int Hd = 640;
        // Gate blocks [input, forget, output, cell]: input and output gates
        // open, forget gate shut, cell input 20 × x.
        std::vector<float> wih(static_cast<std::size_t>(4 * Hd) * Hd, 0.0f);
        // Row-major [2560, 640]: the cell block starts at row 3 × 640, and its diagonal feeds each
        // input element to the cell of the same index.
        for (int k = 0; k < Hd; ++k)
            wih[static_cast<std::size_t>(3 * Hd + k) * Hd + static_cast<std::size_t>(k)] = 20.0f;
        std::vector<float> bias(static_cast<std::size_t>(4 * Hd), 0.0f);
        // A bias of 20 puts a sigmoid gate near 1 and -20 puts it near 0. The cell block keeps a
        // zero bias, so elements outside the slot stay near 0.
        for (int k = 0; k < Hd; ++k) {
            bias[static_cast<std::size_t>(k)] = 20.0f;
            bias[static_cast<std::size_t>(Hd + k)] = -20.0f;
            bias[static_cast<std::size_t>(2 * Hd + k)] = 20.0f;
        }
        // The input weights and the bias are stored once and used by every layer. Only the
        // recurrent weights differ from layer to layer.
        auto wihOffset = weights.addFloat32(wih);
        auto biasOffset = weights.addFloat32(bias);
        // Name of the tensor that feeds the next layer: x0 at first, then the output of the layer
        // just written.
        std::string y = "x0";
        decoderBody +=
            "tensor<fp32, [1, 1, 640]> x0 = reshape(x = oh, shape = tensor<int32, [3]>([1, 1, 640]));\n"
            "tensor<fp32, [2560, 640]> wih = const()[name = string(\"wih\"), val = " +
            mlrt::testing::blobTensor("fp32", {4 * Hd, Hd}, wihOffset) + "];\n" +
            "tensor<fp32, [2560]> bias = const()[name = string(\"bias\"), val = " +
            mlrt::testing::blobTensor("fp32", {4 * Hd}, biasOffset) + "];\n";
        // Comma-separated names of the layers' final states, in layer order, for the concat
        // statements after the loop.
        std::string hs, cs;
        for (int layer = 0; layer < o.decoderLayers; ++layer) {
            const std::string l = std::to_string(layer);
            // The seed depends on the layer alone, so repeated runs produce the same weights.
            auto whhOffset = weights.addFloat32(mlrt::testing::randomWeights(
                static_cast<std::size_t>(4 * Hd) * Hd, static_cast<unsigned>(100 + layer), 0.02f));
            // Row `layer` of h_in and c_in is this layer's state. It is cut out as [1, 1, 640] and
            // reshaped to the [1, 640] passed as the initial state.
            decoderBody +=
                "tensor<fp32, [2560, 640]> whh" + l + " = const()[name = string(\"whh" + l +
                "\"), val = " + mlrt::testing::blobTensor("fp32", {4 * Hd, Hd}, whhOffset) + "];\n" +
                "tensor<fp32, [1, 1, 640]> hr" + l + " = slice_by_size(x = h_in, begin = tensor<int32, [3]>([" + l +
                ", 0, 0]), size = tensor<int32, [3]>([1, 1, 640]));\n" + "tensor<fp32, [1, 1, 640]> cr" + l +
                " = slice_by_size(x = c_in, begin = tensor<int32, [3]>([" + l +
                ", 0, 0]), size = tensor<int32, [3]>([1, 1, 640]));\n" + "tensor<fp32, [1, 640]> h" + l +
                " = reshape(x = hr" + l + ", shape = tensor<int32, [2]>([1, 640]));\n" + "tensor<fp32, [1, 640]> c" +
                l + " = reshape(x = cr" + l + ", shape = tensor<int32, [2]>([1, 640]));\n" +
                "tensor<fp32, [1, 1, 640]> y" + l + ", tensor<fp32, [1, 640]> hn" + l + ", tensor<fp32, [1, 640]> cn" +
                l + " = lstm(bias = bias, direction = string(\"forward\"), initial_c = c" + l + ", initial_h = h" + l +
                ", output_sequence = bool(true), weight_hh = whh" + l + ", weight_ih = wih, x = " + y + ");\n";
            y = "y" + l;
            hs += (layer ? ", " : "") + std::string("hn") + l;
            cs += (layer ? ", " : "") + std::string("cn") + l;
        }
        // The states are joined along axis 0 in layer order, giving [layers, 640], and the middle
        // axis is put back. The result has the shape of h_in and c_in, so it can be fed straight
        // into the next call.
        decoderBody += "tensor<fp32, [1, 640, 1]> decoder = reshape(x = " + y +
                       ", shape = tensor<int32, [3]>([1, 640, 1]));\n"
                       "tensor<fp32, [" +
                       L + ", 640]> hcat = concat(axis = int32(0), values = (" + hs +
                       "));\n"
                       "tensor<fp32, [" +
                       L + ", 640]> ccat = concat(axis = int32(0), values = (" + cs +
                       "));\n"
                       "tensor<fp32, [" +
                       L + ", 1, 640]> h_out = reshape(x = hcat, shape = tensor<int32, [3]>([" + L +
                       ", 1, 640]));\n"
                       "tensor<fp32, [" +
                       L + ", 1, 640]> c_out = reshape(x = ccat, shape = tensor<int32, [3]>([" + L + ", 1, 640]));\n";
    }
    std::string decoderParams = "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [" + L +
                                ", 1, 640]> h_in, tensor<fp32, [" + L + ", 1, 640]> c_in";
    // The blob must travel with this program, since its text refers to offsets inside it.
    writeCompiled(modelFolder, program(decoderParams, decoderBody, "decoder, h_out, c_out"), &weights);
}

void writeTdtModels(const std::filesystem::path& folder, const TdtFixtureOptions& o, const std::string& decoderName,
                    const std::string& jointName) {
    const int V = static_cast<int>(o.tokenIds.size());
    // Each token, the blank included, can be the previous one, so there are as many slots as
    // tokens.
    const int P = V;
    const int D = ScriptedEncoder::durationClasses;
    const int H = o.encoderHidden;
    // Both tables must fit into one encoder frame. With the default 64 hidden values, 5 tokens
    // need 25 + 25 = 50 and fit, while 6 need 36 + 30 = 66 and are refused. The check comes before
    // anything is written.
    if (P * V + P * D > H) throw std::invalid_argument("encoder hidden size too small for the script tables");
    if (V > 640) throw std::invalid_argument("too many tokens");

    writePredictionNetwork(folder / decoderName, o);

    // Joint network.
    const std::string sH = std::to_string(H), sP = std::to_string(P), sV = std::to_string(V),
                      sPV = std::to_string(P * V), sPD = std::to_string(P * D), sD = std::to_string(D);
    // Multiplying the one-hot slot with a [slots, n] table picks out the row of the previous
    // token, for the token logits and the duration logits alike. The argmax is a compact index, so
    // idmap turns it back into a real id. The duration is the class index itself, not a frame
    // count looked up elsewhere. No blob is needed here, as the constants are written inline.
    std::string body =
        "tensor<int32, [" + sV + "]> idmap = const()[name = string(\"idmap\"), val = " + ints(o.tokenIds) + "];\n" +
        "tensor<fp32, [1, " + sH + "]> enc = reshape(x = encoder_step, shape = " + ints({1, H}) + ");\n" +
        "tensor<fp32, [1, " + sPV + "]> tokFlat = slice_by_size(x = enc, begin = " + ints({0, 0}) +
        ", size = " + ints({1, P * V}) + ");\n" + "tensor<fp32, [" + sP + ", " + sV +
        "]> tokTable = reshape(x = tokFlat, shape = " + ints({P, V}) + ");\n" + "tensor<fp32, [1, " + sPD +
        "]> durFlat = slice_by_size(x = enc, begin = " + ints({0, P * V}) + ", size = " + ints({1, P * D}) + ");\n" +
        "tensor<fp32, [" + sP + ", " + sD + "]> durTable = reshape(x = durFlat, shape = " + ints({P, D}) + ");\n" +
        "tensor<fp32, [1, 640]> dec = reshape(x = decoder_step, shape = " + ints({1, 640}) + ");\n" +
        "tensor<fp32, [1, " + sP + "]> slot = slice_by_size(x = dec, begin = " + ints({0, 0}) +
        ", size = " + ints({1, P}) + ");\n" + "tensor<fp32, [1, " + sV +
        "]> logits = matmul(x = slot, y = tokTable, transpose_x = bool(false), transpose_y = bool(false));\n" +
        "tensor<fp32, [1, " + sD +
        "]> dlogits = matmul(x = slot, y = durTable, transpose_x = bool(false), transpose_y = bool(false));\n" +
        "tensor<int32, [1]> idx = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false));\n" +
        "tensor<int32, [1]> tid = gather(x = idmap, indices = idx, axis = int32(0));\n" +
        "tensor<int32, [1, 1, 1]> token_id = reshape(x = tid, shape = " + ints({1, 1, 1}) + ");\n" +
        "tensor<fp32, [1, " + sV + "]> probs = softmax(x = logits, axis = int32(-1));\n" +
        "tensor<fp32, [1]> pmax = reduce_max(x = probs, axes = " + ints({-1}) + ", keep_dims = bool(false));\n" +
        "tensor<fp32, [1, 1, 1]> token_prob = reshape(x = pmax, shape = " + ints({1, 1, 1}) + ");\n" +
        "tensor<int32, [1]> didx = reduce_argmax(x = dlogits, axis = int32(-1), keep_dims = bool(false));\n" +
        "tensor<int32, [1, 1, 1]> duration = reshape(x = didx, shape = " + ints({1, 1, 1}) + ");\n";
    std::string outputs = "token_id, token_prob, duration";
    // The two extra outputs follow the three fixed ones. The ids are mapped back to real ids,
    // while the logits are the raw values from before the softmax.
    if (o.topK > 0) {
        std::string sK = std::to_string(o.topK);
        body += "tensor<fp32, [1, " + sK + "]> top_k_logits, tensor<int32, [1, " + sK +
                "]> tki = topk(x = logits, k = " + i32(o.topK) + ", axis = int32(-1));\n" + "tensor<int32, [1, " + sK +
                "]> top_k_ids = gather(x = idmap, indices = tki, axis = int32(0));\n";
        outputs += ", top_k_ids, top_k_logits";
    }
    std::string params = "tensor<fp32, [1, " + sH + ", 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step";
    writeCompiled(folder / jointName, program(params, body, outputs));
}

// Filling every frame with the blank goes through compact(), so construction throws if blankId is
// missing from tokenIds. Hidden values beyond the two tables stay 0.
ScriptedEncoder::ScriptedEncoder(const TdtFixtureOptions& options, int frames, int blankDuration)
    : options_(options),
      frames_(frames),
      values_(static_cast<std::size_t>(frames) * static_cast<std::size_t>(options.encoderHidden), 0.0f) {
    for (int t = 0; t < frames; ++t) setAll(t, options.blankId, blankDuration);
}

// Takes the first match, while the slot table of the prediction network keeps the last one, so the
// ids in tokenIds have to be distinct for both to agree.
int ScriptedEncoder::compact(int tokenId) const {
    for (std::size_t i = 0; i < options_.tokenIds.size(); ++i)
        if (options_.tokenIds[i] == tokenId) return static_cast<int>(i);
    throw std::invalid_argument("unknown token " + std::to_string(tokenId));
}

// Frames lie one after another: with 64 hidden values, index 3 of frame 2 is element 131.
float& ScriptedEncoder::at(int frame, int index) {
    return values_.at(static_cast<std::size_t>(frame) * static_cast<std::size_t>(options_.encoderHidden) +
                      static_cast<std::size_t>(index));
}

// Replaces the whole row of `previousId`, both token and duration logits, so the last call for a
// frame and previous token wins. Fewer logits than tokens throw, and surplus ones are ignored.
ScriptedEncoder& ScriptedEncoder::setLogits(int frame, int previousId, const std::vector<float>& logits,
                                            int durationClass) {
    const int V = static_cast<int>(options_.tokenIds.size());
    int p = compact(previousId);
    for (int v = 0; v < V; ++v) at(frame, p * V + v) = logits.at(static_cast<std::size_t>(v));
    // Duration rows start after the V × V token logits. With 3 tokens and p = 1, the token row is
    // at 3 to 5 and the duration row at 9 + 5 = 14 to 18. The chosen class gets 10 against 0 for
    // the rest, so a class outside 0 to 4 would leave no winner.
    for (int d = 0; d < durationClasses; ++d)
        at(frame, V * V + p * durationClasses + d) = d == durationClass ? 10.0f : 0.0f;
    return *this;
}

ScriptedEncoder& ScriptedEncoder::set(int frame, int previousId, int tokenId, int durationClass, float logit) {
    std::vector<float> logits(options_.tokenIds.size(), 0.0f);
    logits[static_cast<std::size_t>(compact(tokenId))] = logit;
    return setLogits(frame, previousId, logits, durationClass);
}

ScriptedEncoder& ScriptedEncoder::setAll(int frame, int tokenId, int durationClass, float logit) {
    for (int id : options_.tokenIds) set(frame, id, tokenId, durationClass, logit);
    return *this;
}

// Softmax with one scripted logit: each other token has logit 0 and adds exp(0) = 1 to the sum.
// With 5 tokens and logit 8 this is about 2981 / 2985 = 0.9987. It assumes a slot of exactly 1;
// the LSTM network's 0.76 scales the logits down and gives a lower probability.
float ScriptedEncoder::probabilityOf(float logit) const {
    float others = static_cast<float>(options_.tokenIds.size() - 1);
    return std::exp(logit) / (std::exp(logit) + others);
}

mlrt::MultiArray ScriptedEncoder::array() const {
    const int H = options_.encoderHidden;
    mlrt::MultiArray out({1, H, frames_}, mlrt::MultiArrayDataType::Float32);
    float* data = out.dataAs<float>();
    // Transposes from [frames][hidden] to [hidden][frames], treating the new array as densely
    // packed.
    for (int t = 0; t < frames_; ++t)
        for (int h = 0; h < H; ++h)
            data[static_cast<std::size_t>(h) * static_cast<std::size_t>(frames_) + static_cast<std::size_t>(t)] =
                values_[static_cast<std::size_t>(t) * static_cast<std::size_t>(H) + static_cast<std::size_t>(h)];
    return out;
}

// Returns a copy. `t` must lie between 0 and the frame count minus 1, as the iterators aren't
// range checked.
std::vector<float> ScriptedEncoder::frame(int t) const {
    auto begin = values_.begin() + static_cast<std::ptrdiff_t>(t) * options_.encoderHidden;
    return std::vector<float>(begin, begin + options_.encoderHidden);
}

// Array positions are the ids, so every id below blankId needs an entry. The blank gets none, and
// pieces at or above it are left out. Pieces are inserted unescaped and must not contain quotes or
// backslashes.
void writeVocabulary(const std::filesystem::path& file, int blankId, const std::map<int, std::string>& pieces) {
    std::string json = "[";
    for (int id = 0; id < blankId; ++id) {
        auto it = pieces.find(id);
        std::string piece = it != pieces.end() ? it->second : "t" + std::to_string(id);
        json += (id ? "," : "") + std::string("\"") + piece + "\"";
    }
    json += "]";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << json;
}

void writeModelSet(const std::filesystem::path& folder, const TdtFixtureOptions& options, const ScriptedEncoder& speech,
                   const std::map<int, std::string>& pieces, const ModelSetFiles& files, int encoderLengthDivisor) {
    // A window of 240000 samples padded by 640 is 240640, which is exactly 188 frames of 1280.
    // `speech` needs at least this many frames and the same hidden size as `options`.
    constexpr int kFrames = 188;
    const int H = options.encoderHidden;
    const std::string sH = std::to_string(H);
    writeTdtModels(folder, options, files.decoder, files.joint);
    writeVocabulary(folder / files.vocabulary, options.blankId, pieces);

    // Encoder tables: blank everywhere, plus the speech script's difference.
    ScriptedEncoder silence(options, kFrames);
    std::vector<float> base, delta;
    base.reserve(static_cast<std::size_t>(H) * kFrames);
    delta.reserve(static_cast<std::size_t>(H) * kFrames);
    // The hidden index runs outermost because the constants are declared as [1, hidden, 188].
    for (int h = 0; h < H; ++h)
        for (int t = 0; t < kFrames; ++t) {
            float b = silence.frame(t)[static_cast<std::size_t>(h)];
            base.push_back(b);
            delta.push_back(speech.frame(t)[static_cast<std::size_t>(h)] - b);
        }
    mlrt::testing::WeightBlobWriter weights;
    auto baseOffset = weights.addFloat32(base);
    auto deltaOffset = weights.addFloat32(delta);
    const std::string table = "tensor<fp32, [1, " + sH + ", 188]>";

    // The padding pairs are before and after for each axis, so the 640 zeros go to the end of the
    // samples. The small constant added to the energy keeps the logarithm finite for digital
    // silence. The length is rounded up: 1280 samples give 1 frame and 1281 give 2.
    const std::string frontEnd =
        "tensor<fp32, [1, 240000]> sq = mul(x = audio_signal, y = audio_signal);\n"
        "tensor<fp32, [1, 240640]> padded = pad(x = sq, pad = " +
        ints({0, 0, 0, 640}) +
        ", mode = string(\"constant\"), constant_val = fp32(0.0));\n"
        "tensor<fp32, [1, 188, 1280]> frames = reshape(x = padded, shape = " +
        ints({1, 188, 1280}) +
        ");\n"
        "tensor<fp32, [1, 188]> energy = reduce_mean(x = frames, axes = " +
        ints({-1}) +
        ", keep_dims = bool(false));\n"
        "tensor<fp32, [1, 188]> floored = add(x = energy, y = fp32(0.000001));\n"
        "tensor<fp32, [1, 188]> logEnergy = log(x = floored);\n"
        "tensor<fp32, [1, 1, 188]> mel = reshape(x = logEnergy, shape = " +
        ints({1, 1, 188}) +
        ");\n"
        "tensor<int32, [1]> lengthUp = add(x = audio_length, y = int32(1279));\n"
        "tensor<int32, [1]> mel_length = floor_div(x = lengthUp, y = int32(1280));\n";
    // The output is base + gate × delta, so a gate near 0 gives the blank script and one near 1
    // gives the speech script. Digital silence has log energy -13.8, which scales to -17.3 and
    // shuts the gate. A tone of amplitude 0.1 has mean square 0.005 and log energy -5.3, which
    // scales to 16.8 and opens it. The divisor shortens only the reported length, so 2 turns 188
    // into 94. encoderWork may add to the blob here, before it is written.
    const std::string encoderBody =
        "tensor<fp32, [1, 1, 188]> centered = sub(x = mel, y = fp32(-9.5));\n"
        "tensor<fp32, [1, 1, 188]> scaled = mul(x = centered, y = fp32(4.0));\n"
        "tensor<fp32, [1, 1, 188]> gate = sigmoid(x = scaled);\n" +
        table + " base = const()[name = string(\"base\"), val = " +
        mlrt::testing::blobTensor("fp32", {1, H, kFrames}, baseOffset) + "];\n" + table +
        " delta = const()[name = string(\"delta\"), val = " +
        mlrt::testing::blobTensor("fp32", {1, H, kFrames}, deltaOffset) + "];\n" + table +
        " gated = mul(x = delta, y = gate);\n" + table + (files.encoderWork ? " scripted" : " encoder") +
        " = add(x = base, y = gated);\n" + (files.encoderWork ? files.encoderWork(weights) : std::string()) +
        "tensor<int32, [1]> encoder_length = floor_div(x = mel_length, y = int32(" +
        std::to_string(encoderLengthDivisor) + "));\n";
    const std::string audioParams = "tensor<fp32, [1, 240000]> audio_signal, tensor<int32, [1]> audio_length";
    // The encoder statements read `mel` and `mel_length` by name. In the fused program these are
    // results of the front end, and in the split one they are inputs of the encoder, so the same
    // text serves both. The blob goes with whichever program holds the encoder.
    if (files.encoder.empty()) {
        writeCompiled(folder / files.preprocessor,
                      program(audioParams, frontEnd + encoderBody, "encoder, encoder_length"), &weights);
    } else {
        writeCompiled(folder / files.preprocessor, program(audioParams, frontEnd, "mel, mel_length"));
        writeCompiled(folder / files.encoder,
                      program("tensor<fp32, [1, 1, 188]> mel, tensor<int32, [1]> mel_length", encoderBody,
                              "encoder, encoder_length"),
                      &weights);
    }
}

// The map is a function-local static, so the returned reference stays valid between calls.
const std::map<int, std::string>& helloWorldPieces() {
    static const std::map<int, std::string> pieces{
        {kTdtHello, "\u2581hello"}, {kTdtWorld, "\u2581world"}, {kTdtAgain, "\u2581again"}, {kTdtDot, "."}};
    return pieces;
}

std::vector<float> toneThenSilence(std::size_t speechSamples, std::size_t total, float amplitude) {
    std::vector<float> samples(total, 0.0f);
    // The second bound allows speechSamples to exceed `total`, in which case the whole buffer is
    // tone.
    for (std::size_t i = 0; i < speechSamples && i < total; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

}  // namespace ossavin::testing
