/*
 * Builds whole model repositories on disk out of generated text and seeded numbers. Tensors are
 * serialised into safetensors bytes, and program bodies are assembled as text whose constants
 * point by offset into a weight blob written to the same folder. A ScoreStatements callable
 * supplies the part that differs between scripted and echo language programs, while the cache and
 * alignment outputs around it are shared. The repository writers put the auxiliary files down
 * first, because the tokenizer loaded from them determines the script's start position. One
 * geometry has to be used throughout, since shapes derive from it.
 */
#include "chatterbox_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "mlrt/array/half.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/chatterbox/chatterbox_nano_tokenizer.h"
#include "ossavin/tts/chatterbox/chatterbox_tokenizer.h"
#include "support/mlrt/input_echo.h"
#include "support/mlrt/model_folder.h"

namespace chatterbox_test {

namespace fs = std::filesystem;
using namespace ossavin;
using mlrt::testing::blobTensor;
using mlrt::testing::WeightBlobWriter;

namespace {

// Unfavoured scores are 0, so in a plain softmax the favoured token outweighs each other token by
// e^30, about 1e13.
constexpr float kFavoured = 30.0f;

// The same text serves program types and the JSON header: {2, 3} gives "[2, 3]" and an empty shape
// gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string type(const std::string& dtype, const std::vector<std::int64_t>& shape) {
    return "tensor<" + dtype + ", " + shapeText(shape) + ">";
}

// Seeded values in steps of 1/8: sums of a few of them, times small whole
// weights, stay exact in any order, so a test recomputes the programs'
// fingerprints bit for bit.
std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::vector<float> values = mlrt::testing::randomWeights(n, seed, 0.5f);
    // For example 0.3 becomes round(2.4) / 8 = 0.25.
    for (float& v : values) v = std::round(v * 8.0f) / 8.0f;
    return values;
}

// Emits two statements, a const called name_c and an identity that gives it the plain name, so
// that a later statement or the output list can refer to the name. The offset must come from the
// WeightBlobWriter that is written with this program.
std::string constant(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                     std::uint64_t offset) {
    return type(dtype, shape) + " " + name + "_c = const()[name = string(\"" + name +
           "_c\"), val = " + blobTensor(dtype, shape, offset) + "];\n" + type(dtype == "fp16" ? "fp16" : dtype, shape) +
           " " + name + " = identity(x = " + name + "_c);\n";
}

// The body must define each name listed in outputs. The blob goes into the same folder as the
// program, which is what makes the offsets in the body resolve.
void writeProgram(const fs::path& folder, const std::string& params, const std::string& body,
                  const std::string& outputs, const WeightBlobWriter& weights) {
    mlrt::testing::writeModelFolder(folder, mlrt::testing::program(params, body, outputs), &weights);
    writeFile(folder / "coremldata.bin", "description");
}

// Score rows: row r favours token favoured[r]; `width` scores per row, `copies` rows per position. With
// `unguided`, every score of the second copy (the unconditioned guidance row) is that value instead.
std::vector<float> scriptedScores(const std::vector<int>& favoured, int width, int copies,
                                  std::optional<float> unguided = std::nullopt) {
    std::vector<float> values(favoured.size() * static_cast<std::size_t>(width * copies), 0.0f);
    for (std::size_t r = 0; r < favoured.size(); ++r)
        for (int c = 0; c < copies; ++c) {
            // Copies of one position lie next to each other: with 2 copies and width 3, position 1
            // copy 1 is row 3 and starts at value 9.
            float* row = values.data() + (r * copies + c) * width;
            // Only copy 1 is overwritten, so with a single copy per position the unguided value
            // has no effect.
            if (c == 1 && unguided) {
                std::fill(row, row + width, *unguided);
                continue;
            }
            // The token indexes the row directly, so it must lie in 0 to width - 1.
            row[favoured[r]] = kFavoured;
        }
    return values;
}

// Each row rises from 0.001 to 0.001 * length, so its maximum sits at the last position whatever
// was fed in; for length 40 that is 0.040.
std::vector<float> ramp(int maps, int rows, int length) {
    std::vector<float> values;
    for (int m = 0; m < maps * rows; ++m)
        for (int j = 0; j < length; ++j) values.push_back(0.001f * static_cast<float>(j + 1));
    return values;
}

// The sizes of one set's language programs.
struct LanguageShape {
    int rows;  // 2 (conditioned and unconditioned) for the multilingual set, 1 for Nano
    int window;
    int context;
    int width;
    int layers;
    std::int64_t layerElements;
    // Shape of one layer's key or value state in the decode program: rows, heads, context, head
    // dimension.
    std::vector<std::int64_t> stateShape;
    int vocab;
    bool withAlignment;

    // The vocabulary size tells the two sets apart; a size other than the multilingual one gets
    // the Nano stop token.
    int stop() const {
        return vocab == ChatterboxConstants::outputVocabSize ? ChatterboxConstants::stopSpeechToken
                                                             : ChatterboxNanoConstants::stopSpeechToken;
    }
};

// Statements defining "logits" ([rows, vocab]) of the prefill (prefill = true,
// embeddings "inputs_embeds", length "input_len") or the decode step
// (position "cur_len").
using ScoreStatements = std::function<std::string(WeightBlobWriter&, bool prefill)>;

// Writes the two programs that have to agree with each other: the prefill returns the caches as
// flat [layers, layerElements] outputs, and the decode step declares one key and one value state
// per layer. The cache contents are constants and the decode body never reads its states, so the
// scores come from the score statements alone.
void writeLanguagePrograms(const fs::path& prefillFolder, const fs::path& decodeFolder, const LanguageShape& s,
                           const ScoreStatements& scores) {
    const int context = s.context;
    // Prefill.
    {
        WeightBlobWriter w;
        // Different seeds keep keys and values distinct, so exchanging the two would show in the
        // seeded state.
        const auto kvK = w.addFloat32(seeded(static_cast<std::size_t>(s.layers * s.layerElements), 11));
        const auto kvV = w.addFloat32(seeded(static_cast<std::size_t>(s.layers * s.layerElements), 12));
        std::string body = scores(w, true) + constant("kv_k", "fp32", {s.layers, s.layerElements}, kvK) +
                           constant("kv_v", "fp32", {s.layers, s.layerElements}, kvV);
        std::string outputs = "logits, kv_k, kv_v";
        if (s.withAlignment) {
            // The prefill's maps carry a guidance row dimension, [3, rows, context], while the
            // decode step's below are [3, context].
            body += constant("align_attn", "fp32", {3, s.rows, context}, w.addFloat32(ramp(3, s.rows, context)));
            outputs += ", align_attn";
        }
        writeProgram(prefillFolder,
                     type("fp32", {s.rows, s.window, s.width}) + " inputs_embeds, tensor<int32, [1]> input_len", body,
                     outputs, w);
    }
    // Decode.
    {
        // A fresh writer, because offsets count within one folder's blob and the prefill's offsets
        // mean nothing here.
        WeightBlobWriter w;
        std::string params = type("fp32", {s.rows, 1, s.width}) + " inputs_embeds, tensor<int32, [1]> cur_len";
        // Declares the states as kv_k_0, kv_v_0, kv_k_1, kv_v_1 and so on. They are half floats,
        // whereas the prefill returns its caches as fp32.
        for (int l = 0; l < s.layers; ++l)
            for (const char* kind : {"kv_k_", "kv_v_"})
                params += ", state<" + type("fp16", s.stateShape) + "> " + kind + std::to_string(l);
        std::string body = scores(w, false);
        std::string outputs = "logits";
        if (s.withAlignment) {
            body += constant("align_attn", "fp32", {3, context}, w.addFloat32(ramp(3, 1, context)));
            outputs += ", align_attn";
        }
        writeProgram(decodeFolder, params, body, outputs, w);
    }
}

// The prefill favours script[0]; the decode step at position start + t
// favours script[t + 1] (row p of a table), the stop token after the script.
ScoreStatements scriptedScores(const LanguageShape& s, const std::vector<int>& script, int start,
                               std::optional<float> unguided) {
    // Captures by value, so the returned callable keeps its own copy of the shape and the script
    // and does not depend on the arguments staying alive.
    return [=](WeightBlobWriter& w, bool prefill) {
        const int rows = s.rows;
        const int vocab = s.vocab;
        // The prefill produces a single position, so its scores are a plain constant. An empty
        // script makes it favour the stop token at once.
        if (prefill)
            return constant(
                "logits", "fp32", {rows, vocab},
                w.addFloat32(scriptedScores({script.empty() ? s.stop() : script[0]}, vocab, rows, unguided)));
        // One entry per context position, all stop tokens at first. Positions before the start and
        // after the script therefore favour stopping.
        std::vector<int> favoured(static_cast<std::size_t>(s.context), s.stop());
        // With start 7 and script {5, 6, 8}, the prefill has 5, position 7 gets 6, position 8 gets
        // 8, and position 9 onwards keeps the stop token. Entries that would fall beyond the
        // context are dropped.
        for (std::size_t t = 1; t < script.size(); ++t)
            if (start + static_cast<int>(t) - 1 < s.context)
                favoured[static_cast<std::size_t>(start) + t - 1] = script[t];
        const auto table = w.addFloat16(scriptedScores(favoured, vocab, rows, unguided));
        // All guidance rows of a position are flattened into one table row, so a single gather by
        // cur_len fetches them together.
        std::string body = constant("table", "fp16", {s.context, rows * vocab}, table);
        body += type("fp16", {1, rows * vocab}) + " row16 = gather(axis = int32(0), indices = cur_len, x = table);\n";
        // The table is stored as halves to keep it small, and 30 is exact in a half; the cast
        // gives the logits the same type as the prefill's.
        body += type("fp32", {1, rows * vocab}) + " row32 = cast(dtype = string(\"fp32\"), x = row16);\n";
        // Splits the flat row back into [rows, vocab], which works because the copies were laid
        // out one after the other.
        body += type("fp32", {rows, vocab}) + " logits = reshape(shape = tensor<int32, [2]>([" + std::to_string(rows) +
                ", " + std::to_string(vocab) + "]), x = row32);\n";
        return body;
    };
}

// Both programs favour fingerprint(inputs_embeds, position), the decode step
// the stop token from position stopAt on. A second row favours the
// fingerprint + 1 by a wider margin.
ScoreStatements echoScores(const LanguageShape& s, int stopAt) {
    return [=](WeightBlobWriter&, bool prefill) {
        // The prefill sums over the whole window, padding positions included, and over both
        // guidance rows, so a test must pass fingerprint() the same full buffer.
        const std::vector<std::int64_t> embeds{s.rows, prefill ? s.window : 1, s.width};
        const std::string position = prefill ? "input_len" : "cur_len";
        std::string body =
            mlrt::testing::weightedSum("fp_sum", {"inputs_embeds", "fp32", embeds},
                                       fingerprintWeights(static_cast<std::size_t>(embeds[0] * embeds[1] * embeds[2])));
        // These statements repeat fingerprint() inside the program: 100 + (round(8 * sum + 13 *
        // position) mod 6000). Here the position is added before rounding, there after it; the two
        // agree when 8 * sum is whole, as it is for values in steps of 1/8.
        body += "tensor<fp32, [1]> fp_position = cast(dtype = string(\"fp32\"), x = " + position + ");\n";
        body += "tensor<fp32, [1]> fp_sum8 = mul(x = fp_sum, y = fp32(8));\n";
        body += "tensor<fp32, [1]> fp_position13 = mul(x = fp_position, y = fp32(13));\n";
        body += "tensor<fp32, [1]> fp_raw = add(x = fp_sum8, y = fp_position13);\n";
        body += "tensor<fp32, [1]> fp_whole = round(x = fp_raw);\n";
        body += "tensor<fp32, [1]> fp_mod = mod(x = fp_whole, y = fp32(6000));\n";
        body += "tensor<fp32, [1]> fp_token = add(x = fp_mod, y = fp32(100));\n";
        std::string token = "fp_token";
        if (!prefill) {
            // Only the decode step can stop. From cur_len = stopAt on, the select replaces the
            // fingerprint with the stop token.
            body += "tensor<bool, [1]> done = greater_equal(x = cur_len, y = int32(" + std::to_string(stopAt) + "));\n";
            body += "tensor<fp32, [1]> chosen = select(a = fp32(" + std::to_string(s.stop()) +
                    "), b = fp_token, cond = done);\n";
            token = "chosen";
        }
        // A single row needs no guidance counterpart, so its scores are the logits themselves.
        if (s.rows == 1)
            return body + mlrt::testing::scoresFavouring("logits", {1, s.vocab}, s.vocab, token, kFavoured);
        // The conditioned row scores 30 at the token and the unconditioned row 40 at the token
        // after it, which makes the two rows distinguishable by both place and height.
        body += mlrt::testing::scoresFavouring("conditioned", {1, s.vocab}, s.vocab, token, kFavoured);
        body += "tensor<fp32, [1]> next_token = add(x = " + token + ", y = fp32(1));\n";
        body += mlrt::testing::scoresFavouring("unconditioned", {1, s.vocab}, s.vocab, "next_token", kFavoured + 10.0f);
        // The conditioned row comes first, matching scriptedScores, where copy 1 is the
        // unconditioned one.
        return body + type("fp32", {2, s.vocab}) +
               " logits = concat(axis = int32(0), values = (conditioned, unconditioned));\n";
    };
}

// F is the number of flow tokens and M the number of mel frames. Both programs are built from the
// same M, so the flow's mel output fits the vocoder's mel input.
void writeRenderPrograms(const fs::path& flowFolder, const fs::path& vocoderFolder, int F, int M, bool echo) {
    using mlrt::testing::echoValues;
    // Neither program refers to stored weights, so one empty writer serves both.
    WeightBlobWriter none;
    // Each mel frame stands for 480 samples, so 40 frames give 19200.
    const std::int64_t samples = std::int64_t{480} * M;
    // The order here fixes both the parameter list and the order in which the echo program
    // receives the values, so a change moves what tests find in the mel.
    const std::vector<mlrt::testing::ProgramValue> flowInputs{
        {"tokens", "int32", {1, F}},     {"token_len", "int32", {1}},         {"prompt_len", "int32", {1}},
        {"embedding", "fp32", {1, 192}}, {"prompt_feat", "fp32", {1, M, 80}}, {"z", "fp32", {1, 80, M}}};
    std::string flowParams;
    for (const auto& input : flowInputs)
        flowParams += (flowParams.empty() ? "" : ", ") + type(input.dtype, input.shape) + " " + input.name;
    // Without echo the mel is z + 1 (0x1p+0 is 1.0), which depends on the noise input alone.
    writeProgram(flowFolder, flowParams,
                 echo ? echoValues("mel", {1, 80, M}, flowInputs, kPromptTokens)
                      : type("fp32", {1, 80, M}) + " mel = add(x = z, y = fp32(0x1p+0));\n",
                 "mel", none);
    const std::vector<mlrt::testing::ProgramValue> vocoderInputs{
        {"mel", "fp32", {1, 80, M}}, {"phase_vec", "fp32", {1, 9, 1}}, {"noise", "fp32", {1, 9, samples}}};
    // Without echo the audio is the first of the nine noise rows, reshaped from [1, 1, samples] to
    // [1, samples]; the mel and the phase vector do not influence it.
    writeProgram(vocoderFolder,
                 type("fp32", {1, 80, M}) + " mel, " + type("fp32", {1, 9, 1}) + " phase_vec, " +
                     type("fp32", {1, 9, samples}) + " noise",
                 echo ? echoValues("audio", {1, samples}, vocoderInputs, kEchoStart)
                      : type("fp32", {1, 1, samples}) +
                            " first = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = "
                            "tensor<int32, [3]>([1, 1, " +
                            std::to_string(samples) + "]), x = noise);\n" + type("fp32", {1, samples}) +
                            " audio = reshape(shape = tensor<int32, [2]>([1, " + std::to_string(samples) +
                            "]), x = first);\n",
                 "audio", none);
}

// The width must equal the hidden size of the geometry, because the conditioning rows share the
// language model's embedding width.
std::string voiceFile(int width) {
    // Two mel frames of 80 values per prompt token: 2 tokens give 4 frames, 320 values.
    std::vector<float> feat(static_cast<std::size_t>(2 * kPromptTokens * 80));
    // Cycles through 0 to 1.5 in steps of 0.25, for example index 9 gives 2 * 0.25 = 0.5. The
    // period of 7 does not divide 80, so neighbouring frames differ.
    for (std::size_t i = 0; i < feat.size(); ++i) feat[i] = static_cast<float>(i % 7) * 0.25f;
    return safetensorsBytes({{"t3_cond_emb", f32({1, kConditioningRows, width}, seeded(kConditioningRows * width, 3))},
                             {"prompt_feat", f32({2 * kPromptTokens, 80}, feat)},
                             {"prompt_token", i32({kPromptTokens}, {17, 23})},
                             {"embedding", f32({1, 192}, seeded(192, 4))}});
}

}  // namespace

namespace {

// Copies the values in the host's byte order, so T must be trivially copyable.
template <class T>
std::string rawBytes(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

// The shape is stored as given and not checked against the number of values; callers keep the two
// consistent.
Tensor f32(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    return {"F32", std::move(shape), rawBytes(values)};
}

// Converts to half precision before taking the bytes, so the tensor holds two bytes per value and
// a value that a half cannot represent is rounded.
Tensor f16(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    std::vector<std::uint16_t> halves(values.size());
    mlrt::floatToHalf(values.data(), halves.data(), values.size());
    return {"F16", std::move(shape), rawBytes(halves)};
}

Tensor i32(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values) {
    return {"I32", std::move(shape), rawBytes(values)};
}

std::string safetensorsWithHeader(const std::string& header, const std::string& data) {
    std::string out(8, '\0');
    std::uint64_t n = header.size();
    // Writes the length least significant byte first: a header of 300 bytes gives 0x2c, 0x01 and
    // six zeros.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + header + data;
}

std::string safetensorsBytes(const std::map<std::string, Tensor>& tensors) {
    // The metadata entry comes first so that each tensor can start with a comma, and the header
    // stays valid JSON with no tensors.
    std::string header = "{\"__metadata__\": {\"format\": \"pt\"}";
    std::string data;
    for (const auto& [name, tensor] : tensors) {
        // Offsets count from the start of the data section and the end is exclusive. The map
        // orders tensors by name, so in a voice file of width 4 embedding takes [0, 768] and
        // prompt_feat [768, 2048]. Names go in unescaped and must not contain quotes or
        // backslashes.
        header += ", \"" + name + "\": {\"dtype\": \"" + tensor.dtype + "\", \"shape\": " + shapeText(tensor.shape) +
                  ", \"data_offsets\": [" + std::to_string(data.size()) + ", " +
                  std::to_string(data.size() + tensor.bytes.size()) + "]}";
        // Appended after the header entry, which uses the size before this tensor as its start
        // offset.
        data += tensor.bytes;
    }
    return safetensorsWithHeader(header + "}", data);
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // Lets callers name files in nested folders that do not exist yet.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file can be read back
    // as soon as the function returns. Earlier contents are replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

namespace {

// Width 4, context 40, 2 layers of 1 head of 2, flow 20, mel 40.
template <class Geometry>
Geometry tiny(int window) {
    // Fields not assigned below keep what the geometry type gives them. The template works for
    // both sets because their field names match.
    Geometry g;
    g.prefillLength = window;
    g.maxContext = 40;
    g.hiddenSize = 4;
    g.layerCount = 2;
    g.kvHeads = 1;
    g.headDim = 2;
    g.flowTokenBucket = 20;
    // Two mel frames per flow token, the same ratio as the voice's prompt features.
    g.melFrameBucket = 40;
    return g;
}

}  // namespace

ChatterboxGeometry tinyGeometry() { return tiny<ChatterboxGeometry>(24); }

ChatterboxNanoGeometry tinyNanoGeometry() { return tiny<ChatterboxNanoGeometry>(20); }

// The table heights follow their index: the embeddings have a row per token, text_pos_emb a row
// per prefill position and speech_pos_emb a row per context position. Each table has its own seed,
// so reading the wrong one changes the values.
std::map<std::string, std::string> multilingualAuxFiles(const ChatterboxGeometry& g) {
    const int H = g.hiddenSize;
    // A vocabulary just large enough for merges to matter: "the" is built from t and h, then th
    // and e, and ends as the single id 42.
    std::string tokenizer = R"({"model": {"vocab": {"[UNK]": 1, "[SPACE]": 2, "[en]": 3, "[fr]": 4, "hi": 40, "th": 41,
        "the": 42, ".": 50, ",": 51)";
    // Letters take ids 10 (a) to 35 (z), clear of the special tokens below and the merged tokens
    // from 40 on.
    for (char c = 'a'; c <= 'z'; ++c) tokenizer += ", \"" + std::string(1, c) + "\": " + std::to_string(10 + (c - 'a'));
    // The merges mix the two accepted spellings, a string with a space and a pair of strings, so
    // loading covers both.
    tokenizer += R"(}, "merges": ["h i", ["t", "h"], "th e"]},
        "added_tokens": [{"content": "[SPACE]", "id": 2}, {"content": "[en]", "id": 3}, {"content": "[fr]", "id": 4}]})";
    return {{"tables/tables.safetensors",
             safetensorsBytes({{"text_emb", f32({ChatterboxConstants::textVocabSize, H},
                                                seeded(std::size_t(ChatterboxConstants::textVocabSize) * H, 5))},
                               {"speech_emb", f16({ChatterboxConstants::outputVocabSize, H},
                                                  seeded(std::size_t(ChatterboxConstants::outputVocabSize) * H, 6))},
                               {"text_pos_emb", f32({g.prefillLength, H}, seeded(std::size_t(g.prefillLength) * H, 7))},
                               {"speech_pos_emb", f32({g.maxContext, H}, seeded(std::size_t(g.maxContext) * H, 8))}})},
            {"tables/voice-default.safetensors", voiceFile(H)},
            {"tokenizer/grapheme_mtl_merged_expanded_v1.json", tokenizer}};
}

std::map<std::string, std::string> nanoAuxFiles(const ChatterboxNanoGeometry& g) {
    const int H = g.hiddenSize;
    // U+0120 is how byte-level BPE vocabularies write a leading space. Here it is a JSON escape,
    // while merges.txt below holds the same character as its UTF-8 bytes C4 A0.
    std::string vocab = "{\"\\u0120\": 100, \".\": 101, \"\\u0120t\": 102, \"hi\": 103";
    // Lower case takes ids 10 to 35 and upper case 40 to 65, so the ranges do not meet each other
    // or the ids from 100 on.
    for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(10 + (c - 'a'));
    for (char c = 'A'; c <= 'Z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(40 + (c - 'A'));
    vocab += "}";
    // Here text_emb is stored as halves and speech_emb as floats, the reverse of the multilingual
    // tables, so between them the sets exercise both types for both tables. There are no position
    // tables.
    return {{"tables/tables.safetensors",
             safetensorsBytes(
                 {{"text_emb", f16({ChatterboxNanoConstants::textVocabSize, H},
                                   seeded(std::size_t(ChatterboxNanoConstants::textVocabSize) * H, 9))},
                  {"speech_emb", f32({ChatterboxNanoConstants::outputVocabSize, H},
                                     seeded(std::size_t(ChatterboxNanoConstants::outputVocabSize) * H, 10))}})},
            {"tables/voice-default.safetensors", voiceFile(H)},
            {"tokenizer/vocab.json", vocab},
            {"tokenizer/merges.txt", "#version: 0.2\nh i\n\xC4\xA0 t\n"},
            {"tokenizer/added_tokens.json", "{}"}};
}

namespace {

// `rows` sequences of `vocab` scores; the multilingual set (two guidance rows) also returns attention maps.
template <class Geometry>
LanguageShape languageShape(const Geometry& g, int rows, int vocab) {
    // Initialises by position, so this order must follow the fields of LanguageShape. Two rows
    // also switch the alignment output on.
    return {rows,
            g.prefillLength,
            g.maxContext,
            g.hiddenSize,
            g.layerCount,
            g.layerElements(),
            {rows, g.kvHeads, g.maxContext, g.headDim},
            vocab,
            rows == 2};
}

LanguageShape multilingualShape(const ChatterboxGeometry& g) {
    return languageShape(g, 2, ChatterboxConstants::outputVocabSize);
}

LanguageShape nanoShape(const ChatterboxNanoGeometry& g) {
    return languageShape(g, 1, ChatterboxNanoConstants::outputVocabSize);
}

void writeMultilingualLanguage(const fs::path& repoDir, const ChatterboxGeometry& g, const ScoreStatements& scores) {
    namespace names = ModelNames::Chatterbox;
    writeLanguagePrograms(repoDir / names::prefillFile, repoDir / names::decodeFile, multilingualShape(g), scores);
}

void writeNanoLanguage(const fs::path& repoDir, const ChatterboxNanoGeometry& g, const ScoreStatements& scores) {
    namespace names = ModelNames::ChatterboxNano;
    writeLanguagePrograms(repoDir / names::prefillFile, repoDir / names::decodeFile, nanoShape(g), scores);
}

void writeNanoRender(const fs::path& repoDir, const ChatterboxNanoGeometry& g, ChatterboxNanoOutputCapacity capacity,
                     bool echo) {
    namespace names = ModelNames::ChatterboxNano;
    // Capacity selects only the folder names; the program sizes come from the geometry in either
    // case.
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    writeRenderPrograms(repoDir / (extended ? names::flowFileExtended : names::flowFile),
                        repoDir / (extended ? names::vocoderFileExtended : names::vocoderFile), g.flowTokenBucket,
                        g.melFrameBucket, echo);
}

}  // namespace

// The weights repeat 4, 2, 7, 5, 3, 1, 6. Two values less than seven places apart never share a
// weight, so swapping them changes the sum unless they are equal.
std::vector<float> fingerprintWeights(std::size_t n) {
    std::vector<float> weights(n);
    for (std::size_t i = 0; i < n; ++i) weights[i] = static_cast<float>(1 + (5 * i + 3) % 7);
    return weights;
}

// The C++ counterpart of the statements in echoScores; the constants 8, 13, 6000 and 100 must stay
// equal in both. Results lie in 100 to 6099.
int fingerprint(std::span<const float> values, int position) {
    const std::vector<float> weights = fingerprintWeights(values.size());
    double sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) sum += double(weights[i]) * values[i];
    // With sum 2.5 and position 3 this is 20 + 39 = 59, giving token 159.
    const long long whole = std::llround(8 * sum) + 13LL * position;
    // The remainder of a negative number is negative in C++, so 6000 is added and the remainder
    // taken again: -27 becomes 5973 and the token 6073.
    return 100 + static_cast<int>(((whole % 6000) + 6000) % 6000);
}

void writeMultilingualRenderPrograms(const fs::path& repoDir, const ChatterboxGeometry& g, bool echo) {
    writeRenderPrograms(repoDir / ModelNames::Chatterbox::flowFile, repoDir / ModelNames::Chatterbox::vocoderFile,
                        g.flowTokenBucket, g.melFrameBucket, echo);
}

void writeMultilingualPrograms(const fs::path& repoDir, const ChatterboxGeometry& g, const std::vector<int>& script,
                               int start, std::optional<float> unguided) {
    writeMultilingualLanguage(repoDir, g, scriptedScores(multilingualShape(g), script, start, unguided));
    writeMultilingualRenderPrograms(repoDir, g);
}

void writeNanoPrograms(const fs::path& repoDir, const ChatterboxNanoGeometry& g, const std::vector<int>& script,
                       int start, ChatterboxNanoOutputCapacity capacity) {
    // Nano has one row per position and so no unconditioned row to override.
    writeNanoLanguage(repoDir, g, scriptedScores(nanoShape(g), script, start, std::nullopt));
    writeNanoRender(repoDir, g, capacity, false);
}

void writeMultilingualEchoPrograms(const fs::path& repoDir, const ChatterboxGeometry& g, int stopAt) {
    writeMultilingualLanguage(repoDir, g, echoScores(multilingualShape(g), stopAt));
    writeMultilingualRenderPrograms(repoDir, g, true);
}

void writeNanoEchoPrograms(const fs::path& repoDir, const ChatterboxNanoGeometry& g, int stopAt) {
    writeNanoLanguage(repoDir, g, echoScores(nanoShape(g), stopAt));
    writeNanoRender(repoDir, g, ChatterboxNanoOutputCapacity::standard, true);
}

int writeMultilingualRepo(const fs::path& repoDir, const ChatterboxGeometry& g, const std::string& text,
                          const std::vector<int>& script, std::optional<float> unguided) {
    // Must come before the tokenizer is constructed, which reads its file from this folder.
    for (const auto& [path, bytes] : multilingualAuxFiles(g)) writeFile(repoDir / path, bytes);
    const ChatterboxTokenizer tokenizer(repoDir / ModelNames::Chatterbox::tokenizerFile);
    const int n = static_cast<int>(tokenizer.encode(ChatterboxTokenizer::puncNorm(text), "en").size()) + 2;
    // Two conditioning rows, the encoded text plus two, then two more positions. A text of 3
    // tokens gives n = 5 and start = 9, so the decode step at position 9 favours script[1].
    const int start = kConditioningRows + n + 2;
    writeMultilingualPrograms(repoDir, g, script, start, unguided);
    return start;
}

int writeNanoRepo(const fs::path& repoDir, const ChatterboxNanoGeometry& g, const std::string& text,
                  const std::vector<int>& script, ChatterboxNanoOutputCapacity capacity) {
    namespace names = ModelNames::ChatterboxNano;
    for (const auto& [path, bytes] : nanoAuxFiles(g)) writeFile(repoDir / path, bytes);
    const ChatterboxNanoTokenizer tokenizer(repoDir / names::vocabFile, repoDir / names::mergesFile,
                                            repoDir / names::addedTokensFile);
    // The Nano prompt adds just one position to the conditioning rows and the text: 3 tokens give
    // 2 + 3 + 1 = 6.
    const int start =
        kConditioningRows + static_cast<int>(tokenizer.encode(ChatterboxNanoTokenizer::puncNorm(text)).size()) + 1;
    writeNanoPrograms(repoDir, g, script, start, capacity);
    return start;
}

}  // namespace chatterbox_test
