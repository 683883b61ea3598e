/*
 * Generates a miniature speech pipeline as program texts whose arithmetic is simple enough to
 * predict the audio in closed form. writeKokoroRepository runs writeKokoroStages first, which
 * takes one text from each stage builder and writes it as a bundle, then adds the vocabulary and a
 * voice pack. Outputs of one stage feed later ones, at times under another name or element type:
 * prosody's F0 is fp32, the vocoder's F0_curve fp16. timbreOf and styleOf feed both pack forms and
 * expectedFrameValue, so data and expectation move together, while a changed stage formula needs a
 * matching change in expectedFrameValue.
 */
#include "kokoro_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace {

namespace fs = std::filesystem;
using mlrt::testing::tensorLiteral;

// The leading space lets this text follow the closing parenthesis of the parameter list directly.
// The range fixes the first dimension at 1 and lets the length run from 2 to 512, which is what
// encoding 0 to 510 characters yields once an id is added at each end.
constexpr const char* kFlexibleIds =
    " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
    "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"input_ids\", [1, 8]}}), "
    "(\"RangeDims\", {{\"input_ids\", [[1, 1], [2, 512]]}})))]";

// A stage program; current programs carry the flexible-shape attribute.
std::string stageProgram(const std::string& params, const std::string& body, const std::string& outputs, bool legacy) {
    // The body has to bring its own indentation-free lines with newlines, and `outputs` may list
    // only names which the body defines.
    return "program(1.3)\n{\n    func main<ios18>(" + params + ")" + (legacy ? "" : kFlexibleIds) + " {\n" + body +
           "    } -> (" + outputs + ");\n}\n";
}

// Averages over the 128 elements of a [1, 128] style vector; with keep_dims the result is [1, 1]
// and broadcasts over any number of tokens or frames.
const std::string kMeanAxes = "tensor<int32, [1]>([1])";

std::string albert(bool legacy) {
    // With a mask of 1, id 3 becomes 3.5; a mask of 0 would leave 3, so a wrongly filled mask
    // changes the audio. The ids are cast first because the half added to them is fp32.
    return stageProgram("tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask",
                        "tensor<fp32, [1, ?]> ids = cast(x = input_ids, dtype = string(\"fp32\"));\n"
                        "tensor<fp32, [1, ?]> m = cast(x = attention_mask, dtype = string(\"fp32\"));\n"
                        "tensor<fp32, [1, ?]> half = mul(x = m, y = fp32(0x1p-1));\n"
                        "tensor<fp32, [1, ?]> bert_dur = add(x = ids, y = half);\n",
                        "bert_dur", legacy);
}

// Looks up one duration per token by using the id as an index into a constant table, then divides
// by speed: 2 frames at speed 0.5 become 4. The division is not rounded here, although the
// alignment stage takes int32 durations.
std::string postAlbert(const std::vector<float>& durations, bool legacy) {
    // The table is declared with kKokoroVocabularySize entries, so `durations` must hold exactly
    // that many. Widening float to double loses nothing.
    const std::vector<double> table(durations.begin(), durations.end());
    return stageProgram(
        "tensor<fp16, [1, ?]> bert_dur, tensor<int32, [1, ?]> input_ids, tensor<fp16, [1, 128]> style_s, "
        "tensor<fp16, [1]> speed, tensor<int32, [1, ?]> attention_mask",
        "tensor<fp32, [" + std::to_string(kKokoroVocabularySize) +
            "]> table = const()[name = string(\"table\"), val = " +
            tensorLiteral("fp32", {kKokoroVocabularySize}, table) +
            "];\n"
            "tensor<fp32, [1, ?]> raw = gather(x = table, indices = input_ids, axis = int32(0));\n"
            "tensor<fp32, [1]> speed32 = cast(x = speed, dtype = string(\"fp32\"));\n"
            "tensor<fp32, [1, ?]> duration = real_div(x = raw, y = speed32);\n"
            "tensor<fp16, [1, 1]> ms = reduce_mean(x = style_s, axes = " +
            kMeanAxes +
            ", keep_dims = bool(true));\n"
            "tensor<fp16, [1, ?]> d = add(x = bert_dur, y = ms);\n"
            "tensor<fp16, [1, ?]> twice = mul(x = bert_dur, y = fp16(0x1p+1));\n"
            "tensor<fp32, [1, ?]> t_en = cast(x = twice, dtype = string(\"fp32\"));\n"
            "tensor<int32, [1, ?]> unused = mul(x = attention_mask, y = int32(1));\n",
        "duration, d, t_en", legacy);
}

// Gathering columns by `token` repeats each one for its frames: durations 2 and 1 give the indices
// 0, 0, 1. Without `withAsr` the asr tensor is still computed but not returned, so a caller meets
// a stage that lacks that output.
std::string alignment(bool withAsr, bool legacy) {
    return stageProgram("tensor<int32, [1, ?]> pred_dur, tensor<fp16, [1, ?]> d, tensor<fp16, [1, ?]> t_en",
                        frameTokenIndexMil() +
                            "tensor<fp16, [1, ?]> en = gather(x = t_en, indices = token, axis = int32(1));\n"
                            "tensor<fp16, [1, ?]> asr = gather(x = d, indices = token, axis = int32(1));\n",
                        withAsr ? "en, asr" : "en", legacy);
}

// F0 is summed in fp16 and only then widened, so it already carries half-precision rounding. For
// token value 3.5, en is 7, N is 3.5 and F0 is 7 plus twice the style mean.
std::string prosody(bool legacy) {
    return stageProgram("tensor<fp16, [1, ?]> en, tensor<fp16, [1, 128]> style_s",
                        "tensor<fp16, [1, 1]> ms = reduce_mean(x = style_s, axes = " + kMeanAxes +
                            ", keep_dims = bool(true));\n"
                            "tensor<fp16, [1, 1]> ms2 = mul(x = ms, y = fp16(0x1p+1));\n"
                            "tensor<fp16, [1, ?]> f = add(x = en, y = ms2);\n"
                            "tensor<fp32, [1, ?]> F0 = cast(x = f, dtype = string(\"fp32\"));\n"
                            "tensor<fp16, [1, ?]> N = mul(x = en, y = fp16(0x1p-1));\n",
                        "F0, N", legacy);
}

// The second source is the negated F0, which cancels the F0 inside the first one when the vocoder
// adds them up; what remains of the pair is the timbre mean.
std::string noise(bool legacy) {
    return stageProgram("tensor<fp32, [1, ?]> F0_curve, tensor<fp32, [1, 128]> style_timbre",
                        "tensor<fp32, [1, 1]> mt = reduce_mean(x = style_timbre, axes = " + kMeanAxes +
                            ", keep_dims = bool(true));\n"
                            "tensor<fp32, [1, ?]> x_source_0 = add(x = F0_curve, y = mt);\n"
                            "tensor<fp32, [1, ?]> x_source_1 = mul(x = F0_curve, y = fp32(-0x1p+0));\n",
                        "x_source_0, x_source_1", legacy);
}

// The extra last axis keeps copies of a frame side by side: [1, F] becomes [1, F, 1], is tiled to
// [1, F, S] and flattened to [1, F x S]. Tiling the frame axis itself would repeat the whole
// sequence instead.
std::string vocoder(int samplesPerFrame, bool legacy) {
    return stageProgram(
        "tensor<fp16, [1, ?]> asr, tensor<fp16, [1, ?]> F0_curve, tensor<fp16, [1, ?]> N_pred, "
        "tensor<fp16, [1, ?]> x_source_0, tensor<fp16, [1, ?]> x_source_1, tensor<fp16, [1, 128]> style_timbre",
        "tensor<fp16, [1, 1]> mt = reduce_mean(x = style_timbre, axes = " + kMeanAxes +
            ", keep_dims = bool(true));\n"
            "tensor<fp16, [1, ?]> s1 = add(x = asr, y = F0_curve);\n"
            "tensor<fp16, [1, ?]> s2 = add(x = s1, y = N_pred);\n"
            "tensor<fp16, [1, ?]> s3 = add(x = s2, y = x_source_0);\n"
            "tensor<fp16, [1, ?]> s4 = add(x = s3, y = x_source_1);\n"
            "tensor<fp16, [1, ?]> s5 = add(x = s4, y = mt);\n"
            "tensor<fp16, [1, ?, 1]> s6 = expand_dims(x = s5, axes = tensor<int32, [1]>([2]));\n"
            "tensor<fp16, [1, ?, ?]> s7 = tile(x = s6, reps = tensor<int32, [3]>([1, 1, " +
            std::to_string(samplesPerFrame) +
            "]));\n"
            "tensor<fp16, [1, ?]> x_pre = reshape(x = s7, shape = tensor<int32, [2]>([1, -1]));\n",
        "x_pre", legacy);
}

std::string tail(float scale, bool legacy) {
    return stageProgram(
        "tensor<fp32, [1, ?]> x_pre",
        "tensor<fp32, [1, ?]> audio = mul(x = x_pre, y = fp32(" + mlrt::testing::hexFloat(scale) + "));\n", "audio",
        legacy);
}

}  // namespace

// Counts, for each frame, how many tokens have already ended. Durations 2, 0, 1 give ends 2, 2, 3
// and frames 0 to 2; frames 0 and 1 have passed no end and belong to token 0, frame 2 has passed
// two and belongs to token 2. A token of zero frames is thus skipped. The column of frames is [F,
// 1] so that it compares against every end by broadcasting.
std::string frameTokenIndexMil() {
    return "tensor<int32, [1, ?]> ends = cumsum(x = pred_dur, axis = int32(1));\n"
           "tensor<int32, []> total = reduce_sum(x = pred_dur, axes = tensor<int32, [2]>([0, 1]), keep_dims = "
           "bool(false));\n"
           "tensor<int32, [?]> frames = range_1d(start = int32(0), end = total, step = int32(1));\n"
           "tensor<int32, [?, 1]> column = expand_dims(x = frames, axes = tensor<int32, [1]>([1]));\n"
           "tensor<bool, [?, ?]> past = greater_equal(x = column, y = ends);\n"
           "tensor<int32, [?, ?]> pastI = cast(x = past, dtype = string(\"int32\"));\n"
           "tensor<int32, [?]> token = reduce_sum(x = pastI, axes = tensor<int32, [1]>([1]), keep_dims = "
           "bool(false));\n";
}

DownloadContext offlineContext(const fs::path& dir, std::shared_ptr<base::LogSink> log) {
    DownloadContext context;
    context.offline = true;
    context.baseURL = "http://127.0.0.1:9";  // never reached
    context.speechCacheRoot = dir / "cache";
    context.temporaryDirectory = dir / "tmp";
    context.logSink = std::move(log);
    // Only the temporary folder is created here; the cache folder is just named.
    fs::create_directories(context.temporaryDirectory);
    return context;
}

DownloadContext loopbackContext(const std::string& baseUrl, const fs::path& dir, std::shared_ptr<base::LogSink> log) {
    // Starts from the offline context so that the two differ in nothing but the flag and the base
    // URL.
    DownloadContext context = offlineContext(dir, std::move(log));
    context.offline = false;
    context.baseURL = baseUrl;
    return context;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing. Stream-buffer iterators keep whitespace, which formatted reading would
// drop.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each row has its own value, and within the 510 rows timbre and style never coincide (the lines
// would meet at row 750), so a wrong row or swapped halves show up in the audio.
float timbreOf(std::size_t row) { return 0.25f + 0.001f * static_cast<float>(row); }

float styleOf(std::size_t row) { return -0.5f + 0.002f * static_cast<float>(row); }

// Assumes an attention mask of 1. Id 1 with row 0 and scale 0.01 gives (6 - 1.5 + 0.5) x 0.01 =
// 0.05. The stages compute partly in fp16, so compare with a tolerance.
float expectedFrameValue(int id, std::size_t styleRow, float audioScale) {
    const float b = static_cast<float>(id) + 0.5f;
    return (4.0f * b + 3.0f * styleOf(styleRow) + 2.0f * timbreOf(styleRow)) * audioScale;
}

// The last three members have a two-character key, a fractional id and a textual id; a reader has
// to pass over them and keep twelve.
std::string kokoroVocabularyJson() {
    return "{\"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4, \"e\": 5, \"f\": 6, \"g\": 7, \"h\": 8, \"\u0259\": 9, "
           "\" \": 10, \".\": 11, \",\": 12, \"ab\": 13, \"x\": 1.5, \"y\": \"14\"}";
}

std::vector<std::uint8_t> voicePackBytes() {
    std::vector<float> values;
    values.reserve(510 * 256);
    for (std::size_t r = 0; r < 510; ++r) {
        // The timbre half comes first in a row, the prosody half second; readers slice by this
        // order.
        values.insert(values.end(), 128, timbreOf(r));
        values.insert(values.end(), 128, styleOf(r));
    }
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    // Copies the floats in the byte order of the host, 522240 bytes in all.
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::string voicePackJson() {
    // A member that is no row opens the object, so every row can start with a comma.
    std::string json = "{\"note\": \"ignored\"";
    for (std::size_t r = 0; r < 510; ++r) {
        json += ", \"" + std::to_string(r + 1) + "\": [";
        for (std::size_t c = 0; c < 256; ++c) {
            char number[32];
            // Nine significant digits are enough to restore a float exactly, which lets the tests
            // compare both pack forms byte for byte. Keys count from 1, so row 0 is written as
            // "1".
            std::snprintf(number, sizeof number, "%.9g", static_cast<double>(c < 128 ? timbreOf(r) : styleOf(r)));
            json += (c ? "," : "") + std::string(number);
        }
        json += "]";
    }
    return json + "}";
}

void writeKokoroStages(const fs::path& folder, const KokoroScript& script) {
    const bool legacy = script.legacy;
    const std::pair<const char*, std::string> stages[] = {
        {"KokoroAlbert.mlmodelc", albert(legacy)},
        {"KokoroPostAlbert.mlmodelc", postAlbert(script.durations, legacy)},
        {"KokoroAlignment.mlmodelc", alignment(!script.alignmentWithoutAsr, legacy)},
        {"KokoroProsody.mlmodelc", prosody(legacy)},
        {"KokoroNoise_v2.mlmodelc", noise(legacy)},
        {"KokoroVocoder.mlmodelc", vocoder(script.samplesPerFrame, legacy)},
        {"KokoroTail_v2.mlmodelc", tail(script.audioScale, legacy)},
    };
    for (const auto& [name, mil] : stages) {
        // Matches the full bundle name, extension included.
        if (script.withoutStages.count(name)) continue;
        mlrt::testing::writeModelFolder(folder / name, mil);
        // An output stream creates no folders, so this has to follow the writing of the bundle.
        if (script.coremldata) std::ofstream(folder / name / "coremldata.bin") << "description";
    }
}

void writeKokoroRepository(const fs::path& folder, const KokoroScript& script) {
    // Writing the bundles first also brings `folder` into being for the files below. If a script
    // withholds all seven stages, the caller must have created it.
    writeKokoroStages(folder, script);
    std::ofstream(folder / "vocab.json") << kokoroVocabularyJson();
    const auto pack = voicePackBytes();
    std::ofstream(folder / "af_heart.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
}

}  // namespace ossavin::testing
