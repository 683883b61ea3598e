/*
 * Writes a tiny speech model set to disk as generated program text, simple enough that its answers
 * can be worked out by hand. The encoder marks where speech starts and stops, the joint network
 * turns those marks and the last token into the next token id, and the vocabulary maps ids to
 * text. writeUnifiedModelSet puts these and a prediction network into one folder. The joint
 * network and the prediction network share one compact token order, so a change to it has to be
 * made in both.
 */
#include "unified_fixture.h"

#include <fstream>

#include "../asr/tdt_fixture.h"
#include "../shared/test_support.h"
#include "ossavin/download/model_names.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::program;

// A constant list in program text; ints({1, 4}) gives tensor<int32, [2]>([1, 4]). The element
// count in the type is taken from v, so the two cannot disagree.
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

void writeCompiled(const std::filesystem::path& folder, const std::string& mil,
                   const mlrt::testing::WeightBlobWriter* weights = nullptr) {
    mlrt::testing::writeModelFolder(folder, mil, weights);
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

std::string tensor(const std::string& type, const std::vector<std::int64_t>& dims) {
    std::string s = "tensor<" + type + ", [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]>";
}

// Scores four compact slots per step and keeps the best. A slot of decoder_step above 0.38 tells
// which token came last, and that opens or shuts the gates. With emitUnmapped false, an onset
// outside a word gives (10, 0, 0, 5), so slot 0 wins and id 7 comes out. Asked again on the same
// frame, the start gate is shut, (0, 0, 0, 5) remains and blank wins, which lets decoding move on.
// An offset inside a word gives (0, 10, 0, 5) and id 8.
void writeJoint(const std::filesystem::path& modelFolder, bool emitUnmapped) {
    // Compact token order of the prediction network: word start, word end,
    // unmapped, blank.
    std::string body = "tensor<int32, [4]> idmap = const()[name = string(\"idmap\"), val = " +
                       ints({kWordStartId, kWordEndId, kUnmappedId, 1024}) +
                       "];\n"
                       "tensor<fp32, [1, 4]> e = reshape(x = encoder_step, shape = " +
                       ints({1, 4}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> onset = slice_by_size(x = e, begin = " +
                       ints({0, 0}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> offset = slice_by_size(x = e, begin = " +
                       ints({0, 1}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 640]> d = reshape(x = decoder_step, shape = " +
                       ints({1, 640}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> slotStart = slice_by_size(x = d, begin = " +
                       ints({0, 0}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> slotUnmapped = slice_by_size(x = d, begin = " +
                       ints({0, 2}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<bool, [1, 1]> afterStartB = greater(x = slotStart, y = fp32(0.38));\n"
                       "tensor<fp32, [1, 1]> afterStart = cast(x = afterStartB, dtype = string(\"fp32\"));\n"
                       "tensor<bool, [1, 1]> afterUnmappedB = greater(x = slotUnmapped, y = fp32(0.38));\n"
                       "tensor<fp32, [1, 1]> afterUnmapped = cast(x = afterUnmappedB, dtype = string(\"fp32\"));\n"
                       "tensor<fp32, [1, 1]> inWord = add(x = afterStart, y = afterUnmapped);\n"
                       "tensor<fp32, [1, 1]> notInWord = sub(x = fp32(1.0), y = inWord);\n"
                       "tensor<fp32, [1, 1]> startGate = mul(x = onset, y = notInWord);\n"
                       "tensor<fp32, [1, 1]> lStart = mul(x = startGate, y = fp32(10.0));\n"
                       "tensor<fp32, [1, 1]> endGate = mul(x = offset, y = inWord);\n"
                       "tensor<fp32, [1, 1]> lEnd = mul(x = endGate, y = fp32(10.0));\n";
    if (emitUnmapped)
        body +=
            "tensor<fp32, [1, 1]> unmappedGate = mul(x = onset, y = afterStart);\n"
            "tensor<fp32, [1, 1]> lUnmapped = mul(x = unmappedGate, y = fp32(10.0));\n";
    else
        body += "tensor<fp32, [1, 1]> lUnmapped = mul(x = onset, y = fp32(0.0));\n";
    // idx is a compact slot, so idmap has to translate it to the real id: slot 3 becomes 1024.
    // token_prob is the softmax value of the winner, about 0.993 for (10, 0, 0, 5).
    body +=
        "tensor<fp32, [1, 1]> lBlank = add(x = lUnmapped, y = fp32(5.0));\n"
        "tensor<fp32, [1, 4]> logits = concat(axis = int32(1), values = (lStart, lEnd, lUnmapped, lBlank));\n"
        "tensor<int32, [1]> idx = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false));\n"
        "tensor<int32, [1]> tid = gather(x = idmap, indices = idx, axis = int32(0));\n"
        "tensor<int32, [1, 1, 1]> token_id = reshape(x = tid, shape = " +
        ints({1, 1, 1}) +
        ");\n"
        "tensor<fp32, [1, 4]> probs = softmax(x = logits, axis = int32(-1));\n"
        "tensor<fp32, [1]> pmax = reduce_max(x = probs, axes = " +
        ints({-1}) +
        ", keep_dims = bool(false));\n"
        "tensor<fp32, [1, 1, 1]> token_prob = reshape(x = pmax, shape = " +
        ints({1, 1, 1}) + ");\n";
    writeCompiled(modelFolder, program("tensor<fp32, [1, 4, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
                                       body, "token_id, token_prob"));
}

void writeVocabularyObject(const std::filesystem::path& file) {
    // Ids written out of order, as real files may; no piece for the blank or
    // for the unmapped id.
    std::string json = "{";
    for (int id = 1023; id >= 0; --id) {
        if (id == kUnmappedId) continue;
        std::string piece = id == kWordStartId ? "\u2581w" : id == kWordEndId ? "ord" : "t" + std::to_string(id);
        // The comma goes in front of each entry but the first. That holds because the first id,
        // 1023, is not the skipped one.
        json += (id == 1023 ? "" : ",") + std::string("\"") + std::to_string(id) + "\":\"" + piece + "\"";
    }
    std::ofstream(file) << json << "}";
}

}  // namespace

// Needs T ≥ 8 × F, because only the first 8 × F mel frames are cut out and grouped by eight; with
// T = 593 and F = 74 that is 592 frames, and the last one is ignored. F must be at least 2, since
// the shift below slices F − 1 frames. The score of an encoder frame is the largest of the 128 bin
// averages, so one loud bin is enough.
std::string unifiedEncoderProgram(std::int64_t T, std::int64_t F, float speechThreshold, const std::string& extraWork) {
    const std::string fF = std::to_string(F);
    const std::string thr = mlrt::testing::hexFloat(speechThreshold);
    std::string body = tensor("fp32", {1, 128, 8 * F}) + " m8 = slice_by_size(x = mel, begin = " + ints({0, 0, 0}) +
                       ", size = " + ints({1, 128, 8 * F}) + ");\n" + tensor("fp32", {1, 128, F, 8}) +
                       " grouped = reshape(x = m8, shape = " + ints({1, 128, F, 8}) + ");\n" +
                       tensor("fp32", {1, 128, F}) + " avg = reduce_mean(x = grouped, axes = " + ints({3}) +
                       ", keep_dims = bool(false));\n" + tensor("fp32", {1, F}) +
                       " rawScore = reduce_max(x = avg, axes = " + ints({1}) + ", keep_dims = bool(false));\n";
    // Both branches define the name score, which the threshold below reads.
    if (!extraWork.empty())
        body += extraWork + tensor("fp32", {1, F}) + " score = add(x = rawScore, y = nothing);\n";
    else
        body += tensor("fp32", {1, F}) + " score = identity(x = rawScore);\n";
    // previous is speech moved one frame later with frame 0 repeated, so frame 0 can be neither
    // onset nor offset: speech 0 1 1 0 gives previous 0 0 1 1, onset 0 1 0 0 and offset 0 0 0 1. A
    // window that opens in the middle of a word therefore reports no onset for it. Frames at or
    // past encoder_length count as quiet, so a word cut off there gets its offset on the first
    // masked frame, if the window has one.
    body += "tensor<int32, [1]> encoder_length = floor_div(x = mel_length, y = int32(8));\n" + tensor("int32", {F}) +
            " idx = range_1d(start = int32(0), end = int32(" + fF + "), step = int32(1));\n" + tensor("bool", {F}) +
            " validB = less(x = idx, y = encoder_length);\n" + tensor("fp32", {F}) +
            " validF = cast(x = validB, dtype = string(\"fp32\"));\n" + tensor("fp32", {1, F}) +
            " valid = reshape(x = validF, shape = " + ints({1, F}) + ");\n" + tensor("bool", {1, F}) +
            " loudB = greater(x = score, y = fp32(" + thr + "));\n" + tensor("fp32", {1, F}) +
            " loud = cast(x = loudB, dtype = string(\"fp32\"));\n" + tensor("fp32", {1, F}) +
            " speech = mul(x = loud, y = valid);\n" + tensor("fp32", {1, 1}) +
            " first = slice_by_size(x = speech, begin = " + ints({0, 0}) + ", size = " + ints({1, 1}) + ");\n" +
            tensor("fp32", {1, F - 1}) + " head = slice_by_size(x = speech, begin = " + ints({0, 0}) +
            ", size = " + ints({1, F - 1}) + ");\n" + tensor("fp32", {1, F}) +
            " previous = concat(axis = int32(1), values = (first, head));\n" + tensor("fp32", {1, F}) +
            " quietBefore = sub(x = fp32(1.0), y = previous);\n" + tensor("fp32", {1, F}) +
            " quietNow = sub(x = fp32(1.0), y = speech);\n" + tensor("fp32", {1, F}) +
            " onset = mul(x = speech, y = quietBefore);\n" + tensor("fp32", {1, F}) +
            " offset = mul(x = previous, y = quietNow);\n" + tensor("fp32", {1, 4, F}) +
            " stacked = stack(values = (onset, offset, speech, valid), axis = int32(1));\n" +
            tensor("fp32", {1, 4, F}) + " encoder = identity(x = stacked);\n";
    return program("tensor<fp32, [1, 128, " + std::to_string(T) + "]> mel, tensor<int32, [1]> mel_length", body,
                   "encoder, encoder_length");
}

void writeUnifiedEncoder(const std::filesystem::path& modelFolder, std::int64_t T, std::int64_t F,
                         float speechThreshold, bool slow) {
    // Declared out here because writeCompiled takes a pointer to it after the slow branch has
    // ended.
    mlrt::testing::WeightBlobWriter weights;
    std::string work;
    if (slow) {
        // A product over the features whose sum, times zero, joins the score.
        auto offset = weights.addFloat32(mlrt::testing::randomWeights(128 * 16384, 7, 0.01f));
        // transpose_x turns the [128, T] features into [T, 128], so the product is [T, 16384]. The
        // one-element result is added to each of the F scores by broadcasting.
        work = tensor("fp32", {128, 16384}) + " busyW = const()[name = string(\"busyW\"), val = " +
               mlrt::testing::blobTensor("fp32", {128, 16384}, offset) + "];\n" + tensor("fp32", {128, T}) +
               " melFlat = reshape(x = mel, shape = " + ints({128, T}) + ");\n" + tensor("fp32", {T, 16384}) +
               " busy = matmul(x = melFlat, y = busyW, transpose_x = bool(true), transpose_y = bool(false));\n" +
               tensor("fp32", {1}) + " busySum = reduce_sum(x = busy, axes = " + ints({0, 1}) +
               ", keep_dims = bool(false));\n" + tensor("fp32", {1}) + " nothing = mul(x = busySum, y = fp32(0.0));\n";
    }
    writeCompiled(modelFolder, unifiedEncoderProgram(T, F, speechThreshold, work), slow ? &weights : nullptr);
}

void writeUnifiedModelSet(const std::filesystem::path& folder, const UnifiedFixtureOptions& options) {
    namespace U = ModelNames::ParakeetUnified;
    std::filesystem::create_directories(folder);
    for (const auto& g : options.geometries) {
        // A 94720-sample window gives T = 94720 / 160 + 1 = 593, and 70 + 2 + 2 = 74 frames for F.
        const std::int64_t T = g.windowSamples() / 160 + 1;
        const std::int64_t F = g.leftFrames + g.chunkFrames + g.rightFrames;
        // Both precision names get the same program, so a test may pick either and expect the same
        // answers.
        for (auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16})
            writeUnifiedEncoder(folder / U::streamingEncoderFile(precision, g.contextSuffix()), T, F,
                                options.speechThreshold, options.slowEncoder);
    }
    // 1501 is 240000 / 160 + 1; the 187 encoder frames use the first 1496 and leave five over.
    // slowEncoder has no effect on these two.
    if (options.offlineEncoder) {
        // 15 s window: 1501 mel frames, 187 encoder frames.
        writeUnifiedEncoder(folder / U::offlineEncoderInt8File, 1501, 187, options.speechThreshold);
        writeUnifiedEncoder(folder / U::offlineEncoderFp16File, 1501, 187, options.speechThreshold);
    }
    TdtFixtureOptions decoder;
    // The order must match idmap in writeJoint, which reads slot 0 as the word start and slot 2 as
    // the unmapped id. Listing the ids differently would make the joint network take one token for
    // another.
    decoder.tokenIds = {kWordStartId, kWordEndId, kUnmappedId, 1024};
    decoder.blankId = 1024;
    decoder.decoderLayers = 2;
    decoder.lstm = true;
    writePredictionNetwork(folder / U::decoderFile, decoder);
    writeJoint(folder / U::jointDecisionFile, options.emitUnmappedToken);
    writeVocabularyObject(folder / U::vocab);
    std::ofstream(folder / U::metadata) << "{\"model\":\"tiny unified test set\"}";
}

std::vector<UnifiedConfig> allStreamingGeometries() {
    return {UnifiedConfig::standard(70, 13, 13), UnifiedConfig::standard(70, 7, 7), UnifiedConfig::standard(70, 7, 1),
            UnifiedConfig::standard(70, 2, 2)};
}

}  // namespace ossavin::testing
