/*
 * Writes tiny model folders whose networks behave like a speech recogniser with fully predictable
 * output, and synthesises audio to drive them. The encoder turns mel loudness into one speech flag
 * per frame and hands the last flag to the next window through a cache or state; the decoder only
 * reports which token came last; the joint network combines both into a word start, a word end, a
 * tag or blank. Each network is text joined from fragments that refer to each other's value names,
 * so their order and names must agree. Fused networks use another word-start id, which shows which
 * network ran.
 */
#include "streaming_fixture.h"

#include <cmath>
#include <fstream>
#include <numbers>

#include "../shared/test_support.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

using mlrt::testing::hexFloat;
using mlrt::testing::program;

// Formats a one-dimensional int32 constant: {0, 0, 9} becomes "tensor<int32, [3]>([0, 0, 9])". The
// length in the type comes from the same vector as the values, so the two cannot disagree.
std::string ints(const std::vector<std::int64_t>& v) {
    std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "])";
}

// Formats a type only, without a value: "fp32" with {1, 128, 56} becomes "tensor<fp32, [1, 128,
// 56]>". Callers put it before a name to declare a result or a parameter.
std::string tensor(const std::string& type, const std::vector<std::int64_t>& dims) {
    std::string s = "tensor<" + type + ", [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]>";
}

// Writes the program, with its weight blob if there is one, and adds coremldata.bin. The model
// folder has to be written first: ofstream does not create directories, and a failed open would
// pass unnoticed here.
void writeCompiled(const std::filesystem::path& folder, const std::string& mil,
                   const mlrt::testing::WeightBlobWriter* weights = nullptr) {
    mlrt::testing::writeModelFolder(folder, mil, weights);
    std::ofstream(folder / "coremldata.bin", std::ios::binary) << "compiled";
}

// Speech flags [1, T] of `input` ([1, 128, *]): frames from `from`, `k` mel
// frames per encoder frame; then the one-frame delay behind `prev` ([1, 1]),
// stacked with its complement as "<out>" [1, 2, T].
std::string speechBody(const std::string& input, std::int64_t from, std::int64_t T, std::int64_t k, float threshold) {
    // Expects "prev" to be declared already and leaves "speech" and "stacked" for the fragments
    // after it. Each group of k mel frames is averaged per band, and the loudest band is compared
    // with the threshold. With T = 4, speech 0 1 1 0 and prev 1, "delayed" is 1 0 1 1 and "silent"
    // 0 1 0 0. The last flag of speech is not in "stacked", so it is lost unless it is carried to
    // the next window. T must be at least 2, or "head" would be empty, and the input needs at
    // least from + T * k frames.
    return tensor("fp32", {1, 128, T * k}) + " used = slice_by_size(x = " + input + ", begin = " + ints({0, 0, from}) +
           ", size = " + ints({1, 128, T * k}) + ");\n" + tensor("fp32", {1, 128, T, k}) +
           " grouped = reshape(x = used, shape = " + ints({1, 128, T, k}) + ");\n" + tensor("fp32", {1, 128, T}) +
           " avg = reduce_mean(x = grouped, axes = " + ints({3}) + ", keep_dims = bool(false));\n" +
           tensor("fp32", {1, T}) + " score = reduce_max(x = avg, axes = " + ints({1}) +
           ", keep_dims = bool(false));\n" + tensor("bool", {1, T}) + " loudB = greater(x = score, y = fp32(" +
           hexFloat(threshold) + "));\n" + tensor("fp32", {1, T}) +
           " speech = cast(x = loudB, dtype = string(\"fp32\"));\n" + tensor("fp32", {1, T - 1}) +
           " head = slice_by_size(x = speech, begin = " + ints({0, 0}) + ", size = " + ints({1, T - 1}) + ");\n" +
           tensor("fp32", {1, T}) + " delayed = concat(axis = int32(1), values = (prev, head));\n" +
           tensor("fp32", {1, T}) + " silent = sub(x = fp32(1.0), y = delayed);\n" + tensor("fp32", {1, 2, T}) +
           " stacked = stack(values = (delayed, silent), axis = int32(1));\n";
}

// The speech flag at `index` of `speech`, broadcast over a cache of `shape`.
std::string carryFlag(const std::string& cache, const std::vector<std::int64_t>& shape, std::int64_t index,
                      const std::string& out) {
    // One dimension of size 1 per cache dimension lets the single flag broadcast over a cache of
    // the same rank.
    std::vector<std::int64_t> ones(shape.size(), 1);
    // Fills the whole cache with the flag, so the next window can read it from the first element.
    // Multiplying the old cache by zero keeps its shape but drops its content; otherwise the flags
    // of successive windows would add up. This must follow speechBody, which declares "speech".
    // The index must name the last frame that the next window does not cover again, or the delayed
    // flags would repeat or skip a frame.
    return tensor("fp32", {1, 1}) + " lastFlag = slice_by_size(x = speech, begin = " + ints({0, index}) +
           ", size = " + ints({1, 1}) + ");\n" + tensor("fp32", ones) +
           " lastFlagN = reshape(x = lastFlag, shape = " + ints(ones) + ");\n" + tensor("fp32", shape) +
           " cacheZero = mul(x = " + cache + ", y = fp32(0.0));\n" + tensor("fp32", shape) + " " + out +
           " = add(x = cacheZero, y = lastFlagN);\n";
}

// [inWord, notInWord] of the last token as "<out>" [1, 2, 1].
std::string inWordBody(const std::string& token, int startId, const std::string& out) {
    // Gives [1, 0] if the last token is startId and [0, 1] otherwise. A word is thus open only
    // directly after its start token; after the end token or blank a new one may begin. The names
    // declared here are fixed, so the fragment can be used only once per program.
    return "tensor<bool, [1, 1]> isStartB = equal(x = " + token + ", y = int32(" + std::to_string(startId) +
           "));\n"
           "tensor<fp32, [1, 1]> inWordD = cast(x = isStartB, dtype = string(\"fp32\"));\n"
           "tensor<fp32, [1, 1]> notInWordD = sub(x = fp32(1.0), y = inWordD);\n"
           "tensor<fp32, [1, 2]> wordFlags = concat(axis = int32(1), values = (inWordD, notInWordD));\n"
           "tensor<fp32, [1, 2, 1]> " +
           out + " = reshape(x = wordFlags, shape = " + ints({1, 2, 1}) + ");\n";
}

// Scores five ids from an encoder frame [speech, silent] and the decoder flags [inWord,
// notInWord]. Blank has a constant 5; a word start on speech outside a word and a word end on
// silence inside one score 10 and beat it. For word start 1, speech after blank gives 0, 10, 0, 0,
// 5 and picks 1. The same frame after token 1 gives 0, 0, 0, 0, 5 and picks blank, which lets a
// greedy decoder move on.
std::string nemotronLogits(const std::string& encoder, const std::string& decoder, int startId, bool neverBlank) {
    std::string body = "tensor<fp32, [1, 2]> e = reshape(x = " + encoder + ", shape = " + ints({1, 2}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> sp = slice_by_size(x = e, begin = " +
                       ints({0, 0}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> si = slice_by_size(x = e, begin = " +
                       ints({0, 1}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 2]> d = reshape(x = " +
                       decoder + ", shape = " + ints({1, 2}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> inWord = slice_by_size(x = d, begin = " +
                       ints({0, 0}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> notInWord = slice_by_size(x = d, begin = " +
                       ints({0, 1}) + ", size = " + ints({1, 1}) +
                       ");\n"
                       "tensor<fp32, [1, 1]> startGate = mul(x = sp, y = notInWord);\n"
                       "tensor<fp32, [1, 1]> lStart = mul(x = startGate, y = fp32(10.0));\n"
                       "tensor<fp32, [1, 1]> endGate = mul(x = si, y = inWord);\n"
                       "tensor<fp32, [1, 1]> lEnd = mul(x = endGate, y = fp32(10.0));\n"
                       "tensor<fp32, [1, 1]> zero = mul(x = sp, y = fp32(0.0));\n"
                       "tensor<fp32, [1, 1]> lBlank = add(x = zero, y = fp32(5.0));\n";
    // With neverBlank the other word id scores 20 in each frame, above the 10 of a word and the 5
    // of blank, so blank can never win.
    body +=
        std::string("tensor<fp32, [1, 1]> lOther = add(x = zero, y = fp32(") + (neverBlank ? "20.0" : "0.0") + "));\n";
    // The position in this list is the token id. The two layouts swap ids 1 and 3, so a fused
    // network given the other start id emits different tokens for the same audio while the end and
    // blank ids stay put.
    const std::string slots =
        startId == kNemoWordStart ? "zero, lStart, lEnd, lOther, lBlank" : "zero, lOther, lEnd, lStart, lBlank";
    // Concatenation needs equal shapes, which is why the constant scores are built from "zero",
    // itself made from the [1, 1] speech flag.
    body += "tensor<fp32, [1, 5]> flat = concat(axis = int32(1), values = (" + slots +
            "));\n"
            "tensor<fp32, [1, 1, 1, 5]> logits = reshape(x = flat, shape = " +
            ints({1, 1, 1, 5}) + ");\n";
    return body;
}

// Turns the states into run counters: h grows by 1 and c by 2 with each run. The different steps
// make it visible if a caller swaps the two states or feeds back an old one. The writer of the
// multilingual set replaces the text " h_out = " in this fragment, so that spelling must stay.
std::string lstmCounters(const std::vector<std::int64_t>& shape) {
    return tensor("fp32", shape) + " h_out = add(x = h_in, y = fp32(1.0));\n" + tensor("fp32", shape) +
           " c_out = add(x = c_in, y = fp32(2.0));\n";
}

// Computes the token id itself instead of scores. The gates a, b and c exclude each other, because
// a needs speech while b and c need silence after different tokens, so at most one is 1 and "none"
// is 1 only if all are 0. The id is the sum of gate times id: speech outside a word gives startId,
// silence after startId gives 2, silence after 2 gives 1024, and the rest gives 1026. For example,
// silence after 2 sums to 0 + 0 + 1024 + 0.
std::string eouTokenBody(const std::string& encoder, const std::string& decoder, int startId) {
    return "tensor<fp32, [1, 2]> e = reshape(x = " + encoder + ", shape = " + ints({1, 2}) +
           ");\n"
           "tensor<fp32, [1, 1]> sp = slice_by_size(x = e, begin = " +
           ints({0, 0}) + ", size = " + ints({1, 1}) +
           ");\n"
           "tensor<fp32, [1, 1]> si = slice_by_size(x = e, begin = " +
           ints({0, 1}) + ", size = " + ints({1, 1}) +
           ");\n"
           "tensor<fp32, [1, 2]> d = reshape(x = " +
           decoder + ", shape = " + ints({1, 2}) +
           ");\n"
           "tensor<fp32, [1, 1]> isStart = slice_by_size(x = d, begin = " +
           ints({0, 0}) + ", size = " + ints({1, 1}) +
           ");\n"
           "tensor<fp32, [1, 1]> isEnd = slice_by_size(x = d, begin = " +
           ints({0, 1}) + ", size = " + ints({1, 1}) +
           ");\n"
           "tensor<fp32, [1, 1]> notStart = sub(x = fp32(1.0), y = isStart);\n"
           "tensor<fp32, [1, 1]> a = mul(x = sp, y = notStart);\n"
           "tensor<fp32, [1, 1]> b = mul(x = si, y = isStart);\n"
           "tensor<fp32, [1, 1]> c = mul(x = si, y = isEnd);\n"
           "tensor<fp32, [1, 1]> ab = add(x = a, y = b);\n"
           "tensor<fp32, [1, 1]> abc = add(x = ab, y = c);\n"
           "tensor<fp32, [1, 1]> none = sub(x = fp32(1.0), y = abc);\n"
           "tensor<fp32, [1, 1]> ia = mul(x = a, y = fp32(" +
           std::to_string(startId) +
           ".0));\n"
           "tensor<fp32, [1, 1]> ib = mul(x = b, y = fp32(2.0));\n"
           "tensor<fp32, [1, 1]> ic = mul(x = c, y = fp32(1024.0));\n"
           "tensor<fp32, [1, 1]> in = mul(x = none, y = fp32(1026.0));\n"
           "tensor<fp32, [1, 1]> s1 = add(x = ia, y = ib);\n"
           "tensor<fp32, [1, 1]> s2 = add(x = s1, y = ic);\n"
           "tensor<fp32, [1, 1]> s3 = add(x = s2, y = in);\n"
           "tensor<int32, [1, 1]> tid = cast(x = s3, dtype = string(\"int32\"));\n"
           "tensor<int32, [1, 1, 1]> token_id = reshape(x = tid, shape = " +
           ints({1, 1, 1}) + ");\n";
}

// Gives [last is startId, last is 2]. Unlike inWordBody, both flags can be 0, as after blank; this
// is how silence before the first word differs from silence after a finished one, and only the
// latter yields 1024. The output is named "decoder", a name the fused program passes on to
// eouTokenBody.
std::string eouDecoderFlags(const std::string& token, int startId) {
    return "tensor<bool, [1, 1]> startB = equal(x = " + token + ", y = int32(" + std::to_string(startId) +
           "));\n"
           "tensor<fp32, [1, 1]> startF = cast(x = startB, dtype = string(\"fp32\"));\n"
           "tensor<bool, [1, 1]> endB = equal(x = " +
           token +
           ", y = int32(2));\n"
           "tensor<fp32, [1, 1]> endF = cast(x = endB, dtype = string(\"fp32\"));\n"
           "tensor<fp32, [1, 2]> flags = concat(axis = int32(1), values = (startF, endF));\n"
           "tensor<fp32, [1, 2, 1]> decoder = reshape(x = flags, shape = " +
           ints({1, 2, 1}) + ");\n";
}

}  // namespace

// Describes the shapes that writeNemotronModelSet builds into its networks. The cache shapes, the
// layer count and the hidden size repeat constants from there and must change together with them.
// A mel frame counts as 10 ms, so a chunk of 56 frames is 560 ms. Blank is id 4, right after the 4
// vocabulary entries.
std::string nemotronMetadataJson(const NemotronFixtureOptions& o) {
    const std::int64_t total = o.preEncodeCache + o.chunkMelFrames;
    return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + std::to_string(o.chunkMelFrames) +
           ", \"chunk_ms\": " + std::to_string(o.chunkMelFrames * 10) +
           ", \"pre_encode_cache\": " + std::to_string(o.preEncodeCache) +
           ", \"total_mel_frames\": " + std::to_string(total) +
           ", \"vocab_size\": 4, \"blank_idx\": 4, \"encoder_dim\": 2, \"decoder_hidden\": 4, \"decoder_layers\": 2, "
           "\"cache_channel_shape\": [1, 2, 4, 8], \"cache_time_shape\": [1, 2, 8, 2]}";
}

// Writes the encoder, decoder and joint network, and the fused network, tokenizer and metadata if
// asked. The other options spoil one property each, such as a shape or the speed, while the
// remaining networks still fit together.
void writeNemotronModelSet(const std::filesystem::path& folder, const NemotronFixtureOptions& o) {
    std::filesystem::create_directories(folder);
    const std::int64_t F = o.chunkMelFrames;
    const std::int64_t P = o.preEncodeCache;
    // The encoder sees the P cached frames of the previous chunk followed by the F new ones.
    const std::int64_t N = P + F;
    // One encoder frame per 8 mel frames. The division drops a remainder, so a chunk length that
    // is not a multiple of 8 would leave its last mel frames unused.
    const std::int64_t T = F / 8;
    const std::vector<std::int64_t> channel{1, 2, 4, 8}, time{1, 2, 8, 2}, lstm{2, 1, 4};

    // "prev" comes first because speechBody needs it; with a cache of zeros a stream starts as
    // silent. Flags are taken from mel frame P on, since the cached frames before it already gave
    // theirs in the previous chunk. As chunks do not overlap in new frames, the flag carried on is
    // the last one, T - 1. With zeroEncoder both rows of the output become 0, so neither gate of
    // the joint network can open, yet the caches still advance. cache_time and cache_len grow by 1
    // per chunk, which shows whether they were fed back.
    std::string encoder =
        tensor("fp32", {1, 1, 1, 1}) + " prev4 = slice_by_size(x = cache_channel, begin = " + ints({0, 0, 0, 0}) +
        ", size = " + ints({1, 1, 1, 1}) + ");\n" + tensor("fp32", {1, 1}) +
        " prev = reshape(x = prev4, shape = " + ints({1, 1}) + ");\n" + speechBody("mel", P, T, 8, o.speechThreshold) +
        (o.zeroEncoder ? tensor("fp32", {1, 2, T}) + " encoded = mul(x = stacked, y = fp32(0.0));\n"
                       : tensor("fp32", {1, 2, T}) + " encoded = identity(x = stacked);\n") +
        carryFlag("cache_channel", channel, T - 1, "cache_channel_out") + tensor("fp32", time) +
        " cacheTimeNext = add(x = cache_time, y = fp32(1.0));\n" +
        (o.wrongCacheLenShape
             ? "tensor<int32, [1]> lenNext = add(x = cache_len, y = int32(1));\n"
               "tensor<int32, [2]> cache_len_out = concat(axis = int32(0), values = (lenNext, lenNext));\n"
             : "tensor<int32, [1]> cache_len_out = add(x = cache_len, y = int32(1));\n");
    // Declared outside the branch because the blob has to live until the encoder is written below.
    mlrt::testing::WeightBlobWriter weights;
    if (o.slowEncoder) {
        // Products over the mel input, one after another, whose sums, times
        // zero, join the channel cache output: tens of milliseconds of work
        // even for a runtime that uses every core well.
        constexpr std::int64_t kColumns = 65536;
        constexpr int kBusyProducts = 16;
        // A fixed seed makes the weights the same in each run.
        auto offset = weights.addFloat32(mlrt::testing::randomWeights(128 * kColumns, 7, 0.01f));
        // Views the mel input as a [128, N] matrix, so that its transpose times busyW gives N rows
        // of 65536 columns. busySum0 is the zero the chain of sums starts from.
        encoder += tensor("fp32", {128, kColumns}) + " busyW = const()[name = string(\"busyW\"), val = " +
                   mlrt::testing::blobTensor("fp32", {128, kColumns}, offset) + "];\n" + tensor("fp32", {128, N}) +
                   " melFlat = reshape(x = mel, shape = " + ints({128, N}) + ");\n" + tensor("fp32", {1}) +
                   " busySum0 = const()[val = tensor<fp32, [1]>([0x0p+0])];\n";
        // Each round takes the previous sum as input, so all products lead into the one final sum.
        // The round number in the names keeps them distinct within the program.
        for (int k = 1; k <= kBusyProducts; ++k) {
            const std::string n = std::to_string(k), previous = std::to_string(k - 1);
            encoder += tensor("fp32", {N, kColumns}) + " busy" + n +
                       " = matmul(x = melFlat, y = busyW, transpose_x = bool(true), transpose_y = bool(false));\n" +
                       tensor("fp32", {1}) + " busyPart" + n + " = reduce_sum(x = busy" + n +
                       ", axes = " + ints({0, 1}) + ", keep_dims = bool(false));\n" + tensor("fp32", {1}) + " busySum" +
                       n + " = add(x = busySum" + previous + ", y = busyPart" + n + ");\n";
        }
        // The sum times zero is added to cache_time_out: its value stays that of the fast encoder,
        // but the output now depends on all the products.
        encoder += tensor("fp32", {1}) + " nothing = mul(x = busySum" + std::to_string(kBusyProducts) +
                   ", y = fp32(0.0));\n" + tensor("fp32", time) +
                   " cache_time_out = add(x = cacheTimeNext, y = nothing);\n";
    } else {
        encoder += tensor("fp32", time) + " cache_time_out = identity(x = cacheTimeNext);\n";
    }
    // The parameter and output names are the interface to the caller. The weight blob goes along
    // only for the slow encoder, the one program that refers to it.
    writeCompiled(
        folder / "encoder" / "encoder_int8.mlmodelc",
        program(tensor("fp32", {1, 128, N}) + " mel, tensor<int32, [1]> mel_length, " + tensor("fp32", channel) +
                    " cache_channel, " + tensor("fp32", time) + " cache_time, tensor<int32, [1]> cache_len",
                encoder, "encoded, cache_channel_out, cache_time_out, cache_len_out"),
        o.slowEncoder ? &weights : nullptr);

    // Shared by the decoder and the fused network, which take the same token and state inputs.
    const std::string stateParams = "tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " +
                                    tensor("fp32", lstm) + " h_in, " + tensor("fp32", lstm) + " c_in";
    writeCompiled(folder / "decoder.mlmodelc",
                  program(stateParams, inWordBody("token", kNemoWordStart, "decoder_out") + lstmCounters(lstm),
                          "decoder_out, h_out, c_out"));
    // Uses the same start id as the decoder above. The joint network itself does not see the last
    // token, only the two flags, so the pair has to agree on the id.
    std::string jointBody = nemotronLogits("encoder", "decoder", kNemoWordStart, o.neverBlank);
    if (o.shortLogits) {
        // Four scores: the blank (id 4) has none.
        const std::string full = " logits = reshape(";
        // Renames the full score tensor so that "logits" can be declared again as its first four
        // values. This relies on the exact text in nemotronLogits; if it changed, find would
        // return npos and replace would throw.
        jointBody.replace(jointBody.find(full), full.size(), " fullLogits = reshape(");
        jointBody += tensor("fp32", {1, 1, 1, 4}) +
                     " logits = slice_by_size(x = fullLogits, begin = " + ints({0, 0, 0, 0}) +
                     ", size = " + ints({1, 1, 1, 4}) + ");\n";
    }
    writeCompiled(folder / "joint.mlmodelc",
                  program("tensor<fp32, [1, 2, 1]> encoder, tensor<fp32, [1, 2, 1]> decoder", jointBody, "logits"));
    // Decoder and joint network in one program, with kNemoOther as word start in both halves.
    // "dOut" is internal and not an output. The same audio thus decodes to words beginning with
    // the piece of id 3 instead of id 1.
    if (o.fused)
        writeCompiled(folder / "decoder_joint.mlmodelc",
                      program(stateParams + ", tensor<fp32, [1, 2, 1]> encoder",
                              inWordBody("token", kNemoOther, "dOut") + lstmCounters(lstm) +
                                  nemotronLogits("encoder", "dOut", kNemoOther, o.neverBlank),
                              "logits, h_out, c_out"));
    // The pieces match the score slots: 1 starts a word, 2 ends it, 3 is the start used by the
    // fused network. Blank, id 4, has no piece.
    if (o.writeTokenizer)
        std::ofstream(folder / "tokenizer.json") << "{\"0\": \"<unk>\", \"1\": \"\u2581w\", \"2\": \"ord\", \"3\": "
                                                    "\"\u2581x\"}";
    if (o.writeMetadata) std::ofstream(folder / "metadata.json") << nemotronMetadataJson(o);
}

namespace {

// [inWord, notInWord, lastIsBlank] of the last token as "<out>" [1, 3, 1].
std::string multiDecoderFlags(const std::string& token, int startId, const std::string& out) {
    // Flags for the multilingual joint network. After blank the result is [0, 1, 1], after the
    // word start [1, 0, 0], and after a tag or a word end [0, 1, 0]. The third flag is what allows
    // a language tag, so a tag is not followed by another one, and a second word directly after a
    // first needs none.
    return "tensor<bool, [1, 1]> isStartB = equal(x = " + token + ", y = int32(" + std::to_string(startId) +
           "));\n"
           "tensor<fp32, [1, 1]> inWordD = cast(x = isStartB, dtype = string(\"fp32\"));\n"
           "tensor<fp32, [1, 1]> notInWordD = sub(x = fp32(1.0), y = inWordD);\n"
           "tensor<bool, [1, 1]> isBlankB = equal(x = " +
           token + ", y = int32(" + std::to_string(kMultiBlank) +
           "));\n"
           "tensor<fp32, [1, 1]> isBlankD = cast(x = isBlankB, dtype = string(\"fp32\"));\n"
           "tensor<fp32, [1, 3]> wordFlags = concat(axis = int32(1), values = (inWordD, notInWordD, isBlankD));\n"
           "tensor<fp32, [1, 3, 1]> " +
           out + " = reshape(x = wordFlags, shape = " + ints({1, 3, 1}) + ");\n";
}

// Logits [1, 1, 1, 7] from an encoder frame [1, 3, 1] and decoder flags.
std::string multiLogits(const std::string& encoder, const std::string& decoder, int startId, bool neverBlank = false) {
    // Cuts one value out of a [1, 3] row as [1, 1], ready for the products below.
    auto column = [&](const std::string& name, const std::string& from, int index) {
        return "tensor<fp32, [1, 1]> " + name + " = slice_by_size(x = " + from + ", begin = " + ints({0, index}) +
               ", size = " + ints({1, 1}) + ");\n";
    };
    // The third encoder value is the prompt id, which decides the tag when speech follows blank.
    // Tag es scores 45 - 20 * prompt and tag en 25 * prompt - 25: prompt 0 gives 45 and -25,
    // prompt 1 gives 25 and 0, prompt 2 gives 5 and 25. So prompts 0 and 1 pick es and prompt 2
    // picks en, each above the 10 of a word start. Once the tag is the last token its gate closes,
    // and the same speech frame can start the word.
    std::string body = "tensor<fp32, [1, 3]> e = reshape(x = " + encoder + ", shape = " + ints({1, 3}) + ");\n" +
                       column("sp", "e", 0) + column("si", "e", 1) + column("prompt", "e", 2) +
                       "tensor<fp32, [1, 3]> d = reshape(x = " + decoder + ", shape = " + ints({1, 3}) + ");\n" +
                       column("inWord", "d", 0) + column("notInWord", "d", 1) + column("lastBlank", "d", 2) +
                       "tensor<fp32, [1, 1]> startGate = mul(x = sp, y = notInWord);\n"
                       "tensor<fp32, [1, 1]> lStart = mul(x = startGate, y = fp32(10.0));\n"
                       "tensor<fp32, [1, 1]> endGate = mul(x = si, y = inWord);\n"
                       "tensor<fp32, [1, 1]> lEnd = mul(x = endGate, y = fp32(10.0));\n"
                       "tensor<fp32, [1, 1]> tagGate = mul(x = sp, y = lastBlank);\n"
                       "tensor<fp32, [1, 1]> esA = mul(x = prompt, y = fp32(-20.0));\n"
                       "tensor<fp32, [1, 1]> esB = add(x = esA, y = fp32(45.0));\n"
                       "tensor<fp32, [1, 1]> lEs = mul(x = tagGate, y = esB);\n"
                       "tensor<fp32, [1, 1]> enA = mul(x = prompt, y = fp32(25.0));\n"
                       "tensor<fp32, [1, 1]> enB = add(x = enA, y = fp32(-25.0));\n"
                       "tensor<fp32, [1, 1]> lEn = mul(x = tagGate, y = enB);\n"
                       "tensor<fp32, [1, 1]> zero = mul(x = sp, y = fp32(0.0));\n"
                       "tensor<fp32, [1, 1]> lBlank = add(x = zero, y = fp32(5.0));\n"
                       "tensor<fp32, [1, 1]> lAlways = add(x = zero, y = fp32(" +
                       std::string(neverBlank ? "20.0" : "0.0") + "));\n";
    // The position is the token id. In the second layout the word start moves from 1 to 5 and
    // takes the place of lAlways, so neverBlank has an effect only with kMultiWordStart.
    const std::string slots = startId == kMultiWordStart ? "zero, lStart, lEnd, lEs, lEn, lAlways, lBlank"
                                                         : "zero, zero, lEnd, lEs, lEn, lStart, lBlank";
    body += "tensor<fp32, [1, 7]> flat = concat(axis = int32(1), values = (" + slots +
            "));\n"
            "tensor<fp32, [1, 1, 1, 7]> logits = reshape(x = flat, shape = " +
            ints({1, 1, 1, 7}) + ");\n";
    return body;
}

// The bare joint over K projection rows at once: logits [1, K, 1, 7],
// row i scoring frame i (the first three projection values are the encoder
// frame) against one decoder output [1, 3, 1]. Zero rows score blank.
std::string multiBatchedLogits(std::int64_t K) {
    // Reads one projection value for all K rows at once. The slice keeps three dimensions, so a
    // reshape to [1, K] follows, and the suffix 3 on the first name keeps both names distinct.
    auto column = [&](const std::string& name, int index) {
        return tensor("fp32", {1, K, 1}) + " " + name +
               "3 = slice_by_size(x = encoder_proj, begin = " + ints({0, 0, index}) + ", size = " + ints({1, K, 1}) +
               ");\n" + tensor("fp32", {1, K}) + " " + name + " = reshape(x = " + name + "3, shape = " + ints({1, K}) +
               ");\n";
    };
    // The decoder flags stay [1, 1] and broadcast over the K rows, so all rows are scored against
    // the same last token. A row's scores are therefore only right until an earlier row emits a
    // token.
    auto flag = [&](const std::string& name, int index) {
        return "tensor<fp32, [1, 1]> " + name + " = slice_by_size(x = d, begin = " + ints({0, index}) +
               ", size = " + ints({1, 1}) + ");\n";
    };
    const std::string row = tensor("fp32", {1, K});
    // Repeats the formulas of multiLogits row by row and must change with them, or the batched
    // network would pick other tokens than the single one. A zero row closes all gates and leaves
    // blank with 5 as the highest score. The word start is in slot 1, so this network has to be
    // paired with a decoder written for kMultiWordStart.
    return column("sp", 0) + column("si", 1) + column("prompt", 2) +
           "tensor<fp32, [1, 3]> d = reshape(x = decoder, shape = " + ints({1, 3}) + ");\n" + flag("inWord", 0) +
           flag("notInWord", 1) + flag("lastBlank", 2) + row + " startGate = mul(x = sp, y = notInWord);\n" + row +
           " lStart = mul(x = startGate, y = fp32(10.0));\n" + row + " endGate = mul(x = si, y = inWord);\n" + row +
           " lEnd = mul(x = endGate, y = fp32(10.0));\n" + row + " tagGate = mul(x = sp, y = lastBlank);\n" + row +
           " esA = mul(x = prompt, y = fp32(-20.0));\n" + row + " esB = add(x = esA, y = fp32(45.0));\n" + row +
           " lEs = mul(x = tagGate, y = esB);\n" + row + " enA = mul(x = prompt, y = fp32(25.0));\n" + row +
           " enB = add(x = enA, y = fp32(-25.0));\n" + row + " lEn = mul(x = tagGate, y = enB);\n" + row +
           " zero = mul(x = sp, y = fp32(0.0));\n" + row + " lBlank = add(x = zero, y = fp32(5.0));\n" +
           tensor("fp32", {1, K, 7}) +
           " flat = stack(values = (zero, lStart, lEnd, lEs, lEn, zero, lBlank), axis = int32(2));\n" +
           tensor("fp32", {1, K, 1, 7}) + " logits = reshape(x = flat, shape = " + ints({1, K, 1, 7}) + ");\n";
}

}  // namespace

// The values repeat constants from the writer below: 9 cached mel frames, the cache and state
// shapes, and the tag ids 3 and 4. The prompt numbers are not free either, since multiLogits
// computes the tag scores from them. The vocabulary has 6 entries, ids 0 to 5, and blank takes the
// score slot after them.
std::string multilingualMetadataJson(const MultilingualFixtureOptions& o) {
    return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + std::to_string(o.chunkMelFrames) +
           ", \"pre_encode_cache\": 9, \"vocab_size\": 6, \"encoder_dim\": 3, "
           "\"decoder_hidden\": 4, \"decoder_layers\": 2, \"cache_channel_shape\": [1, 2, 4, 8], "
           "\"cache_time_shape\": [1, 2, 8, 2], \"num_prompts\": 3, \"default_prompt_id\": 0, "
           "\"prompt_dictionary\": {\"auto\": 0, \"es\": 1, \"en\": 2}, \"lang_tag_token_ids\": [3, 4]}";
}

// Writes an encoder and whichever decoder variants the options ask for, so a test can set up a
// folder with just the networks it wants to see chosen. The variants share their input names and
// state shapes, and differ in where the encoder frame comes from and whether scores or an id come
// out.
void writeMultilingualModelSet(const std::filesystem::path& folder, const MultilingualFixtureOptions& o) {
    std::filesystem::create_directories(folder);
    const std::int64_t F = o.chunkMelFrames;
    const std::int64_t P = 9;
    const std::int64_t N = P + F;
    const std::int64_t T = F / 8;
    const std::vector<std::int64_t> channel{1, 2, 4, 8}, time{1, 2, 8, 2}, lstm{2, 1, 4};
    const std::string suffix = o.packagesOnly ? ".mlpackage" : ".mlmodelc";
    // With packagesOnly the program text is ignored: the folder gets the package suffix and a bare
    // manifest, so the set looks present but holds no compiled model.
    auto write = [&](const std::string& stem, const std::string& mil) {
        const auto path = folder / (stem + suffix);
        if (o.packagesOnly) {
            std::filesystem::create_directories(path);
            std::ofstream(path / "Manifest.json") << "{}";
        } else {
            writeCompiled(path, mil);
        }
    };

    // The stateful encoder keeps the handed-over flag in a model state
    // instead of "cache_channel".
    const std::string carryIn = o.statefulEncoder
                                    ? "tensor<fp16, [1, 1]> prev16 = read_state(input = carry);\n"
                                      "tensor<fp32, [1, 1]> prev = cast(x = prev16, dtype = string(\"fp32\"));\n"
                                    : tensor("fp32", {1, 1, 1, 1}) +
                                          " prev4 = slice_by_size(x = cache_channel, begin = " + ints({0, 0, 0, 0}) +
                                          ", size = " + ints({1, 1, 1, 1}) + ");\n" + tensor("fp32", {1, 1}) +
                                          " prev = reshape(x = prev4, shape = " + ints({1, 1}) + ");\n";
    // The counterpart of carryIn and in the same form: either a write to the state or full cache
    // outputs. It is placed after speechBody, so the old flag is read before the new one replaces
    // it. The state holds fp16, hence the casts on both sides; 0 and 1 survive them exactly.
    const std::string carryOut =
        o.statefulEncoder ? "tensor<fp32, [1, 1]> lastFlag = slice_by_size(x = speech, begin = " + ints({0, T - 1}) +
                                ", size = " + ints({1, 1}) +
                                ");\n"
                                "tensor<fp16, [1, 1]> last16 = cast(x = lastFlag, dtype = string(\"fp16\"));\n"
                                "write_state(data = last16, input = carry);\n"
                          : carryFlag("cache_channel", channel, T - 1, "cache_channel_out") + tensor("fp32", time) +
                                " cache_time_out = add(x = cache_time, y = fp32(1.0));\n";
    // Stacks a third row under the speech and silence rows that repeats the prompt id in each
    // frame, giving [1, 3, T]; this is how the prompt reaches the joint network. "zr" only
    // supplies a zero row of the right length for the broadcast. shortEncoded drops the leading
    // dimension, but "encoded3" keeps it for the projection below. In the failing variant the
    // index is 1000 with cache_len 2 and an inherited speech flag, and 0 in other chunks.
    std::string encoder =
        carryIn + speechBody("mel", P, T, 8, -6.0f) + tensor("fp32", {1, 1, T}) +
        " zrow = slice_by_size(x = stacked, begin = " + ints({0, 0, 0}) + ", size = " + ints({1, 1, T}) + ");\n" +
        tensor("fp32", {1, 1, T}) +
        " zr = mul(x = zrow, y = fp32(0.0));\n"
        "tensor<fp32, [1]> promptF = cast(x = prompt_id, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1, 1, 1]> promptR = reshape(x = promptF, shape = " +
        ints({1, 1, 1}) + ");\n" + tensor("fp32", {1, 1, T}) + " promptRow = add(x = zr, y = promptR);\n" +
        tensor("fp32", {1, 3, T}) + " encoded3 = concat(axis = int32(1), values = (stacked, promptRow));\n" +
        (o.shortEncoded ? tensor("fp32", {3, T}) + " encoded = reshape(x = encoded3, shape = " + ints({3, T}) + ");\n"
                        : tensor("fp32", {1, 3, T}) + " encoded = identity(x = encoded3);\n") +
        carryOut +
        (o.failingAfterSpeechAtFirstChunkEnd
             // An index far past the end of a one-element tensor when the
             // second chunk (cache_len 2: a fresh stream's is 1) inherits
             // a speech flag: the
             // gather fails, and its zero otherwise leaves the count alone.
             ? "tensor<fp32, [1]> lenF = cast(x = cache_len, dtype = string(\"fp32\"));\n"
               "tensor<bool, [1]> secondB = equal(x = lenF, y = fp32(2.0));\n"
               "tensor<fp32, [1]> secondF = cast(x = secondB, dtype = string(\"fp32\"));\n"
               "tensor<fp32, [1]> prevFlat = reshape(x = prev, shape = " +
                   ints({1}) +
                   ");\n"
                   "tensor<fp32, [1]> trapF = mul(x = secondF, y = prevFlat);\n"
                   "tensor<fp32, [1]> trapFar = mul(x = trapF, y = fp32(1000.0));\n"
                   "tensor<int32, [1]> trapAt = cast(x = trapFar, dtype = string(\"int32\"));\n"
                   "tensor<int32, [1]> lenZero = mul(x = cache_len, y = int32(0));\n"
                   "tensor<int32, [1]> trap = gather(x = lenZero, indices = trapAt, axis = int32(0));\n"
                   "tensor<int32, [1]> lenNext = add(x = cache_len, y = int32(1));\n"
                   "tensor<int32, [1]> cache_len_out = add(x = lenNext, y = trap);\n"
             : std::string("tensor<int32, [1]> cache_len_out = add(x = cache_len, y = int32(1));\n"));
    // The stateful encoder declares no cache outputs, so they must not be listed for it.
    std::string outputs =
        o.statefulEncoder ? "encoded, cache_len_out" : "encoded, cache_channel_out, cache_time_out, cache_len_out";
    // Turns [1, 3, T] into one row of 640 values per frame: the three encoder values first, then
    // 637 zeros. The networks that read encoder_proj look only at those first three, so they
    // decode the same frames as the ones fed from "encoded".
    if (o.projection) {
        encoder += tensor("fp32", {1, T, 3}) + " encT = transpose(x = encoded3, perm = " + ints({0, 2, 1}) + ");\n" +
                   tensor("fp32", {1, T, 637}) + " projPad = fill(shape = " + ints({1, T, 637}) +
                   ", value = fp32(0.0));\n" + tensor("fp32", {1, T, 640}) +
                   " encoder_proj = concat(axis = int32(2), values = (encT, projPad));\n";
        outputs += ", encoder_proj";
    }
    // Has to match carryIn and carryOut: the state parameter for one form, the two cache inputs
    // for the other.
    const std::string cacheParams =
        o.statefulEncoder ? "state<tensor<fp16, [1, 1]>> carry, "
                          : tensor("fp32", channel) + " cache_channel, " + tensor("fp32", time) + " cache_time, ";
    write("encoder", program(tensor("fp32", {1, 128, N}) + " mel, tensor<int32, [1]> mel_length, " + cacheParams +
                                 "tensor<int32, [1]> cache_len, tensor<int32, [1]> prompt_id",
                             encoder, outputs));

    const std::string stateParams = "tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " +
                                    tensor("fp32", lstm) + " h_in, " + tensor("fp32", lstm) + " c_in";
    // bareDecoderOnly writes the decoder without the joint network, so a folder can hold the
    // decoder alone or beside the batched joint network.
    if (o.bare || o.bareDecoderOnly) {
        std::string flags = multiDecoderFlags("token", kMultiWordStart, "decoder_out");
        if (o.deafAfterTokens > 0) {
            // Every run that emitted a token added 1 to h; from the limit on
            // the flags that let a word or a tag start are zero.
            flags = multiDecoderFlags("token", kMultiWordStart, "heard") + tensor("fp32", {1, 1, 1}) +
                    " runs = slice_by_size(x = h_in, begin = " + ints({0, 0, 0}) + ", size = " + ints({1, 1, 1}) +
                    ");\n" + tensor("bool", {1, 1, 1}) + " freshB = less(x = runs, y = fp32(" +
                    std::to_string(o.deafAfterTokens) + ".0));\n" + tensor("fp32", {1, 1, 1}) +
                    " fresh = cast(x = freshB, dtype = string(\"fp32\"));\n" + tensor("fp32", {1, 1, 1}) +
                    " freshZero = mul(x = fresh, y = fp32(0.0));\n" + tensor("fp32", {1, 1, 1}) +
                    " keep = add(x = freshZero, y = fp32(1.0));\n" + tensor("fp32", {1, 3, 1}) +
                    " mask = concat(axis = int32(1), values = (keep, fresh, fresh));\n" + tensor("fp32", {1, 3, 1}) +
                    " decoder_out = mul(x = heard, y = mask);\n";
        }
        std::string counters = lstmCounters(lstm);
        if (o.failingSeed) {
            // A tag (3 or 4) with a fresh count in h: the gather's index
            // lies far past its one element; otherwise it adds a zero.
            const std::string counted = " h_counted = ";
            // Renames the counter so that h_out can be declared again at the end of the fragment,
            // with the trap added to it. The 9 is the length of the text searched for.
            counters.replace(counters.find(" h_out = "), 9, counted);
            // The index is isTag * seedFresh * 1000. Feeding tag 3 while h is 0 gives 1000 and the
            // lookup fails; the same tag with h at 1, or another token, gives index 0 and adds 0.
            // So only a decoder run that begins a fresh state with a tag breaks, while a tag
            // decoded after an earlier run does not.
            counters += "tensor<bool, [1, 1]> isEsB = equal(x = token, y = int32(" + std::to_string(kMultiTagEs) +
                        "));\n"
                        "tensor<bool, [1, 1]> isEnB = equal(x = token, y = int32(" +
                        std::to_string(kMultiTagEn) +
                        "));\n"
                        "tensor<fp32, [1, 1]> isEsF = cast(x = isEsB, dtype = string(\"fp32\"));\n"
                        "tensor<fp32, [1, 1]> isEnF = cast(x = isEnB, dtype = string(\"fp32\"));\n"
                        "tensor<fp32, [1, 1]> isTag = add(x = isEsF, y = isEnF);\n" +
                        tensor("fp32", {1, 1, 1}) + " seedRuns = slice_by_size(x = h_in, begin = " + ints({0, 0, 0}) +
                        ", size = " + ints({1, 1, 1}) + ");\n" + tensor("fp32", {1, 1}) +
                        " seedRunsFlat = reshape(x = seedRuns, shape = " + ints({1, 1}) +
                        ");\n"
                        "tensor<bool, [1, 1]> seedFreshB = less(x = seedRunsFlat, y = fp32(0.5));\n"
                        "tensor<fp32, [1, 1]> seedFresh = cast(x = seedFreshB, dtype = string(\"fp32\"));\n"
                        "tensor<fp32, [1, 1]> seedTrapF = mul(x = isTag, y = seedFresh);\n"
                        "tensor<fp32, [1, 1]> seedTrapFar = mul(x = seedTrapF, y = fp32(1000.0));\n"
                        "tensor<fp32, [1]> seedTrapFlat = reshape(x = seedTrapFar, shape = " +
                        ints({1}) +
                        ");\n"
                        "tensor<int32, [1]> seedTrapAt = cast(x = seedTrapFlat, dtype = string(\"int32\"));\n"
                        "tensor<int32, [1]> seedZero = mul(x = token_length, y = int32(0));\n"
                        "tensor<int32, [1]> seedTrap = gather(x = seedZero, indices = seedTrapAt, axis = int32(0));\n"
                        "tensor<fp32, [1]> seedTrapValue = cast(x = seedTrap, dtype = string(\"fp32\"));\n" +
                        tensor("fp32", lstm) + " h_out = add(x = h_counted, y = seedTrapValue);\n";
        }
        write("decoder", program(stateParams, flags + counters, "decoder_out, h_out, c_out"));
    }
    // The only network to which neverBlank is passed.
    if (o.bare)
        write("joint", program("tensor<fp32, [1, 3, 1]> encoder, tensor<fp32, [1, 3, 1]> decoder",
                               multiLogits("encoder", "decoder", kMultiWordStart, o.neverBlank), "logits"));
    // Shared by the plain fused network and the argmax one, so both emit the same tokens. It
    // starts words with kMultiOther, which tells them apart from the separate decoder and joint
    // network.
    const std::string fusedBody = multiDecoderFlags("token", kMultiOther, "dOut") + lstmCounters(lstm) +
                                  multiLogits("encoder", "dOut", kMultiOther);
    if (o.fused)
        write("decoder_joint",
              program(stateParams + ", tensor<fp32, [1, 3, 1]> encoder", fusedBody, "logits, h_out, c_out"));
    // The argmax variant returns the id instead of the scores: the highest of the 7 along the last
    // axis, as [1, 1, 1]. emptyTokenId cuts the flattened result down to length 0, so the output
    // exists under its name but holds no value.
    if (o.argmax) {
        const std::string tokenId =
            o.emptyTokenId ? "tensor<int32, [1, 1, 1]> ids = reduce_argmax(x = logits, axis = int32(3), keep_dims = "
                             "bool(false));\n"
                             "tensor<int32, [1]> flatIds = reshape(x = ids, shape = " +
                                 ints({1}) +
                                 ");\n"
                                 "tensor<int32, [0]> token_id = slice_by_size(x = flatIds, begin = " +
                                 ints({0}) + ", size = " + ints({0}) + ");\n"
                           : "tensor<int32, [1, 1, 1]> token_id = reduce_argmax(x = logits, axis = int32(3), keep_dims "
                             "= bool(false));\n";
        // Writes the folder first and then replaces its program with text that does not parse. The
        // model is thus found on disk and fails only when loaded.
        if (o.corruptArgmax) {
            write("decoder_joint_argmax", "");
            std::ofstream(folder / "decoder_joint_argmax.mlmodelc" / "model.mil") << "program(1.3) { broken";
        } else {
            write("decoder_joint_argmax", program(stateParams + ", tensor<fp32, [1, 3, 1]> encoder",
                                                  fusedBody + tokenId, "token_id, h_out, c_out"));
        }
    }
    // Takes one row of encoder_proj instead of the encoder frame. The first three of the 640
    // values are reshaped to [1, 3, 1] and scored as usual, so the tokens equal those of the plain
    // fused network.
    if (o.noEncProj)
        write("decoder_joint_noencproj",
              program(stateParams + ", tensor<fp32, [1, 1, 640]> encoder_proj",
                      "tensor<fp32, [1, 1, 3]> projHead = slice_by_size(x = encoder_proj, begin = " + ints({0, 0, 0}) +
                          ", size = " + ints({1, 1, 3}) + ");\n" +
                          "tensor<fp32, [1, 3, 1]> projFrame = reshape(x = projHead, shape = " + ints({1, 3, 1}) +
                          ");\n" + multiDecoderFlags("token", kMultiOther, "dOut") + lstmCounters(lstm) +
                          multiLogits("projFrame", "dOut", kMultiOther),
                      "logits, h_out, c_out"));
    // K is part of the input shape, so the caller has to hand over exactly that many rows; unused
    // ones can be zero, which scores as blank.
    if (o.batched) {
        const std::int64_t K = o.batchedK;
        write("joint_noencproj_batched",
              program(tensor("fp32", {1, K, 640}) + " encoder_proj, " + tensor("fp32", {1, 3, 1}) + " decoder",
                      multiBatchedLogits(K), "logits"));
    }
    // Ids 3 and 4 are the language tags and 5 is the word start of the fused networks. Blank, id
    // 6, has no piece.
    if (o.writeTokenizer)
        std::ofstream(folder / "tokenizer.json")
            << "{\"0\": \"<unk>\", \"1\": \"\u2581w\", \"2\": \"ord\", \"3\": \"<es>\", \"4\": \"<en>\", "
               "\"5\": \"\u2581x\"}";
    if (o.writeMetadata) std::ofstream(folder / "metadata.json") << multilingualMetadataJson(o);
}

// Writes the end-of-utterance set with shapes taken from the options. T * framesPerOutput and
// preCacheSize must each fit into melFrames, or the slices in the encoder would reach outside its
// input.
void writeEouModelSet(const std::filesystem::path& folder, const EouFixtureOptions& o) {
    std::filesystem::create_directories(folder);
    const std::int64_t W = o.melFrames;
    const std::int64_t T = o.encoderFrames;
    const std::vector<std::int64_t> channel{17, 1, 70, 512}, time{17, 1, 512, 8}, lstm{1, 1, 640};
    // Here the flag travels in cache_last_time, and flags are taken from mel frame 0 on. Windows
    // overlap, so the flag carried on is that of the last valid frame, not of the last one. With 3
    // frames of 4 mel frames and 2 valid ones, the next window begins 8 mel frames later, where
    // frame 2 of this one was, and needs the flag of frame 1. new_pre_cache is simply the end of
    // the mel input, and the channel cache and its length count windows.
    std::string encoder =
        tensor("fp32", {1, 1, 1, 1}) + " prev4 = slice_by_size(x = cache_last_time, begin = " + ints({0, 0, 0, 0}) +
        ", size = " + ints({1, 1, 1, 1}) + ");\n" + tensor("fp32", {1, 1}) +
        " prev = reshape(x = prev4, shape = " + ints({1, 1}) + ");\n" +
        speechBody("audio_signal", 0, T, o.framesPerOutput, o.speechThreshold) + tensor("fp32", {1, 2, T}) +
        " encoded_output = identity(x = stacked);\n" +
        carryFlag("cache_last_time", time, o.validOutputLen - 1, "new_cache_last_time") +
        tensor("fp32", {1, 128, o.preCacheSize}) +
        " new_pre_cache = slice_by_size(x = audio_signal, begin = " + ints({0, 0, W - o.preCacheSize}) +
        ", size = " + ints({1, 128, o.preCacheSize}) + ");\n" + tensor("fp32", channel) +
        " channelNext = add(x = cache_last_channel, y = fp32(1.0));\n" +
        "tensor<int32, [1]> new_cache_last_channel_len = add(x = cache_last_channel_len, y = int32(1));\n";
    mlrt::testing::WeightBlobWriter weights;
    if (o.slowEncoder) {
        // A product over the channel cache whose sum, times zero, joins the
        // next channel cache.
        auto offset = weights.addFloat32(mlrt::testing::randomWeights(512 * 4096, 7, 0.01f));
        // Flattens the channel cache to 17 * 70 = 1190 rows of 512 and multiplies them by a 512 by
        // 4096 matrix. The added zero leaves the values of the fast encoder unchanged while making
        // the cache output depend on the product.
        encoder +=
            tensor("fp32", {512, 4096}) + " busyW = const()[name = string(\"busyW\"), val = " +
            mlrt::testing::blobTensor("fp32", {512, 4096}, offset) + "];\n" + tensor("fp32", {1190, 512}) +
            " channelFlat = reshape(x = cache_last_channel, shape = " + ints({1190, 512}) + ");\n" +
            tensor("fp32", {1190, 4096}) +
            " busy = matmul(x = channelFlat, y = busyW, transpose_x = bool(false), transpose_y = bool(false));\n" +
            tensor("fp32", {1}) + " busySum = reduce_sum(x = busy, axes = " + ints({0, 1}) +
            ", keep_dims = bool(false));\n" + tensor("fp32", {1}) + " nothing = mul(x = busySum, y = fp32(0.0));\n" +
            tensor("fp32", channel) + " new_cache_last_channel = add(x = channelNext, y = nothing);\n";
    } else {
        encoder += tensor("fp32", channel) + " new_cache_last_channel = identity(x = channelNext);\n";
    }
    writeCompiled(folder / "streaming_encoder.mlmodelc",
                  program(tensor("fp32", {1, 128, W}) + " audio_signal, tensor<int32, [1]> audio_length, " +
                              tensor("fp32", {1, 128, o.preCacheSize}) + " pre_cache, " + tensor("fp32", channel) +
                              " cache_last_channel, " + tensor("fp32", time) +
                              " cache_last_time, tensor<int32, [1]> cache_last_channel_len",
                          encoder,
                          "encoded_output, new_pre_cache, new_cache_last_channel, new_cache_last_time, "
                          "new_cache_last_channel_len"),
                  o.slowEncoder ? &weights : nullptr);
    const std::string stateParams = tensor("fp32", lstm) + " h_in, " + tensor("fp32", lstm) + " c_in";
    // h counts the runs and c passes through unchanged, so a test can read from h how many tokens
    // were fed. target_length is accepted but does not enter the result.
    writeCompiled(folder / "decoder.mlmodelc",
                  program("tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, " + stateParams,
                          eouDecoderFlags("targets", kEouWordStart) + tensor("fp32", lstm) +
                              " h_out = add(x = h_in, y = fp32(1.0));\n" + tensor("fp32", lstm) +
                              " c_out = identity(x = c_in);\n",
                          "decoder, h_out, c_out"));
    // Receives the flags of the decoder above as decoder_step, so both must be written for the
    // same start id.
    writeCompiled(folder / "joint_decision.mlmodelc",
                  program("tensor<fp32, [1, 2, 1]> encoder_step, tensor<fp32, [1, 2, 1]> decoder_step",
                          eouTokenBody("encoder_step", "decoder_step", kEouWordStart), "token_id"));
    // Has no target_length input, unlike the separate decoder. The flags and the token rule both
    // use kEouUnmapped, so a word still ends properly although its start differs.
    if (o.fused)
        writeCompiled(
            folder / "decoder_joint_decision_fused.mlmodelc",
            program("tensor<int32, [1, 1]> targets, " + stateParams + ", tensor<fp32, [1, 2, 1]> encoder_step",
                    eouDecoderFlags("targets", kEouUnmapped) + tensor("fp32", lstm) +
                        " h_out = add(x = h_in, y = fp32(1.0));\n" + tensor("fp32", lstm) +
                        " c_out = identity(x = c_in);\n" + eouTokenBody("encoder_step", "decoder", kEouUnmapped),
                    "token_id, h_out, c_out"));
    // Lists only ids 0 to 2. The start id of the fused network is left out on purpose of the
    // lookup: its tokens have no piece, which the tests use to recognise them.
    std::ofstream(folder / "vocab.json") << "{\"0\": \"<unk>\", \"1\": \"\u2581w\", \"2\": \"ord\"}";
}

// Sets the five sizes that depend on the chunk size and leaves the other options at their
// defaults. All five have the same type, so the compiler will not notice swapped arguments.
EouFixtureOptions eouOptions(std::int64_t melFrames, std::int64_t encoderFrames, std::int64_t framesPerOutput,
                             std::int64_t preCacheSize, std::int64_t validOutputLen) {
    EouFixtureOptions o;
    o.melFrames = melFrames;
    o.encoderFrames = encoderFrames;
    o.framesPerOutput = framesPerOutput;
    o.preCacheSize = preCacheSize;
    o.validOutputLen = validOutputLen;
    return o;
}

// Builds 16 kHz audio from a silent lead followed by pairs of tone and gap, all in seconds. A lead
// of 0.2 with {0.3, 0.5} gives 3200 + 4800 + 8000 = 16000 samples, one second. Fractions of a
// sample are cut off.
std::vector<float> toneBursts(double lead, const std::vector<std::pair<double, double>>& toneAndGap) {
    std::vector<float> out(static_cast<std::size_t>(lead * 16000), 0.0f);
    for (const auto& [tone, gap] : toneAndGap) {
        const auto n = static_cast<std::size_t>(tone * 16000);
        // Each burst starts at phase zero, so equal bursts have equal samples wherever they stand.
        // A 440 Hz sine at 0.3 is what the test encoders are meant to hear as speech against the
        // zeros around it.
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0)));
        out.insert(out.end(), static_cast<std::size_t>(gap * 16000), 0.0f);
    }
    return out;
}

}  // namespace ossavin::testing
