/*
 * Generates small MIL programs that stand in for the StyleTTS2 stages and writes them as compiled
 * model folders, along with a small lexicon in JSON. Each program keeps the tensor names and
 * shapes the pipeline passes on, but replaces the network with arithmetic that can be worked out
 * by hand. Token ids travel through the text encoding, the BERT features and the durations, while
 * the spectrogram's mean and the noise travel through the style; the two decoder programs add them
 * up into audio. A change to any formula here must be matched in the sample values and counts the
 * pipeline tests expect. The script argument bends chosen outputs so that shape checks can be
 * exercised.
 */
#include "styletts2_stage_programs.h"

#include <fstream>
#include <vector>

#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

namespace fs = std::filesystem;
using mlrt::testing::program;
using mlrt::testing::tensorLiteral;

namespace {

// The extra coremldata.bin goes inside the model folder just written, so the folder must exist
// first.
void write(const fs::path& folder, const std::string& name, const std::string& mil) {
    const fs::path model = mlrt::testing::writeModelFolder(folder / name, mil);
    std::ofstream(model / "coremldata.bin") << "compiled";
}

// Gives two rows per token, the id and half of it, so a decoder averaging the rows sees 0.75 x id:
// id 3 gives 3 and 1.5, mean 2.25. The mask input has no effect on the result.
std::string textEncoder() {
    return program("tensor<int32, [1, ?]> tokens, tensor<int32, [1]> input_lengths, tensor<fp32, [1, ?]> text_mask",
                   "tensor<fp32, [1, ?]> tf = cast(dtype = string(\"fp32\"), x = tokens);\n"
                   "tensor<fp32, [1, 1, ?]> t3 = expand_dims(axes = tensor<int32, [1]>([1]), x = tf);\n"
                   "tensor<fp32, [1, 1, ?]> half = mul(x = t3, y = fp32(0x1p-1));\n"
                   "tensor<fp32, [1, 2, ?]> both = concat(axis = int32(1), values = (t3, half));\n"
                   // The output keeps as many columns as input_lengths says:
                   // its size follows an input's value, not only its shape.
                   "tensor<int32, [3]> size = concat(axis = int32(0), values = (tensor<int32, [2]>([1, 2]), "
                   "input_lengths));\n"
                   "tensor<fp32, [1, 2, ?]> t_en = slice_by_size(begin = tensor<int32, [3]>([0, 0, 0]), size = size, "
                   "x = both);",
                   "t_en");
}

// The width `t` is fixed in the program, so callers must pad ids and mask to it. `bert_dur` holds
// the id and mask of each token, and `d_en` holds three rows: id, twice the id, and the mask, with
// masked ids set to zero. `shortBy` drops that many columns from the end of `d_en` alone; 0 keeps
// them all.
std::string bert(int t, int shortBy) {
    const std::string T = std::to_string(t);
    // For t = 64 and shortBy = 1 this is 63, which no longer matches the width of `bert_dur`.
    const std::string cut = std::to_string(t - shortBy);
    return program("tensor<int32, [1, " + T + "]> tokens, tensor<int32, [1, " + T + "]> attention_mask",
                   "tensor<fp32, [1, " + T +
                       "]> tf = cast(dtype = string(\"fp32\"), x = tokens);\n"
                       "tensor<fp32, [1, " +
                       T +
                       "]> mf = cast(dtype = string(\"fp32\"), x = attention_mask);\n"
                       "tensor<fp32, [1, " +
                       T +
                       "]> masked = mul(x = tf, y = mf);\n"
                       "tensor<fp32, [1, " +
                       T +
                       ", 1]> te = expand_dims(axes = tensor<int32, [1]>([2]), x = tf);\n"
                       "tensor<fp32, [1, " +
                       T +
                       ", 1]> me = expand_dims(axes = tensor<int32, [1]>([2]), x = mf);\n"
                       "tensor<fp32, [1, " +
                       T +
                       ", 2]> bert_dur = concat(axis = int32(2), values = (te, me));\n"
                       "tensor<fp32, [1, 1, " +
                       T +
                       "]> x1 = expand_dims(axes = tensor<int32, [1]>([1]), x = masked);\n"
                       "tensor<fp32, [1, 1, " +
                       T +
                       "]> x2 = mul(x = x1, y = fp32(0x1p+1));\n"
                       "tensor<fp32, [1, 1, " +
                       T +
                       "]> m1 = expand_dims(axes = tensor<int32, [1]>([1]), x = mf);\n"
                       "tensor<fp32, [1, 3, " +
                       T +
                       "]> full = concat(axis = int32(1), values = (x1, x2, m1));\n"
                       "tensor<fp32, [1, 3, " +
                       cut +
                       "]> d_en = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), "
                       "end = tensor<int32, [3]>([1, 3, " +
                       cut + "]), x = full);",
                   "bert_dur, d_en");
}

// Reduces the whole spectrogram to its mean and scales it by a ramp, so each of the 256 style
// values is different and a wrong slice of the style can be noticed. A mean of 0.5 gives 0.5 at
// index 0 and 0.75 at index 128.
std::string refEncoder() {
    std::vector<double> ramp(256);
    // Runs from 1.0 up to 1 + 255 / 256. These steps are exact in binary, so the literal adds no
    // rounding.
    for (int i = 0; i < 256; ++i) ramp[i] = 1.0 + i / 256.0;
    return program("tensor<fp32, [1, 1, 80, ?]> mel",
                   "tensor<fp32, [1, 1]> m = reduce_mean(axes = tensor<int32, [2]>([2, 3]), keep_dims = bool(false), "
                   "x = mel);\n"
                   "tensor<fp32, [1, 1]> m2 = reshape(shape = tensor<int32, [2]>([1, 1]), x = m);\n"
                   "tensor<fp32, [1, 256]> ref_s = mul(x = m2, y = " +
                       tensorLiteral("fp32", {1, 256}, ramp) + ");",
                   "ref_s");
}

// Returns the reference style plus a tenth of the initial noise plus a thousandth of the
// embedding's sum. The sum runs over all `t` positions, so padding that isn't zero would shift the
// style. For ids 1, 2, 3 with their mask it is 9, adding 0.009. `noises_aux` is accepted but
// doesn't affect the output, and the embedding's width ties this program to the BERT of the same
// size.
std::string sampler(int t) {
    const std::string T = std::to_string(t);
    return program(
        "tensor<fp32, [1, 1, 256]> noise_init, tensor<fp32, [4, 1, 1, 256]> noises_aux, "
        "tensor<fp32, [1, " +
            T + ", 2]> embedding, tensor<fp32, [1, 256]> features",
        "tensor<fp32, [1, 256]> n = reshape(shape = tensor<int32, [2]>([1, 256]), x = noise_init);\n"
        "tensor<fp32, [1, 256]> nscaled = mul(x = n, y = fp32(0x1.99999ap-4));\n"
        "tensor<fp32, [1, 1]> es = reduce_sum(axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(false), "
        "x = embedding);\n"
        "tensor<fp32, [1, 1]> esr = reshape(shape = tensor<int32, [2]>([1, 1]), x = es);\n"
        "tensor<fp32, [1, 1]> escaled = mul(x = esr, y = fp32(0x1.0624dep-10));\n"
        "tensor<fp32, [1, 256]> a = add(x = features, y = nscaled);\n"
        "tensor<fp32, [1, 256]> s_pred = add(x = a, y = escaled);",
        "s_pred");
}

// Encodes each token's duration in its id. The id is read back from the first row of `d_en`, then
// 0.5, 1.5, 2.5 and 3.5 are subtracted and the differences are multiplied by 100. Id 2 gives 150,
// 50, -50, -150, whose sigmoids are practically 1, 1, 0, 0 and sum to 2. Ids of 4 and above
// saturate at 4, and id 0 sums to practically nothing, leaving the one-frame minimum to the
// caller.
std::string durationPredictor(const StyleTTS2StageScript& script) {
    std::string body =
        "tensor<fp32, [1, ?, 3]> d = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = d_en);\n"
        "tensor<fp32, [1, ?, 1]> ids = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), "
        "end = tensor<int32, [3]>([1, 0, 1]), end_mask = tensor<bool, [3]>([false, true, false]), x = d);\n"
        "tensor<fp32, [1, ?, 4]> shifted = sub(x = ids, y = tensor<fp32, [1, 1, 4]>([[[0x1p-1, 0x1.8p+0, "
        "0x1.4p+1, 0x1.cp+1]]]));\n"
        "tensor<fp32, [1, ?, 4]> logits3 = mul(x = shifted, y = fp32(0x1.9p+6));\n";
    // This list must name exactly the tensors the body defines, so each optional tensor below is
    // added in both places.
    std::string outputs = "d, duration_logits";
    if (script.durationLogitsRank3) {
        body += "tensor<fp32, [1, ?, 4]> duration_logits = identity(x = logits3);";
    } else {
        // Drops the batch axis, so two tokens give [2, 4] where the pipeline expects rank 3.
        body += "tensor<fp32, [?, 4]> duration_logits = squeeze(axes = tensor<int32, [1]>([0]), x = logits3);";
    }
    // The value 3 is the one that adds an output; others leave the usual two.
    if (script.durationOutputs == 3) {
        body += "\ntensor<fp32, [1, ?, 3]> extra = identity(x = d);";
        outputs += ", extra";
    }
    return program("tensor<fp32, [1, 3, ?]> d_en, tensor<fp32, [1, 128]> s, tensor<fp32, [1, ?]> text_mask", body,
                   outputs);
}

// Averages the three feature rows of each frame: for id 2 that is (2 + 4 + 1) / 3 = 2.3333. The f0
// and noise curves come out at two values per frame and the harmonic source at 300, all by
// repeating the whole sequence, so six frames give 12, 12 and 1800 values. The style input is
// ignored.
std::string f0nHarSource() {
    return program("tensor<fp32, [1, 3, ?]> en, tensor<fp32, [1, 128]> s",
                   "tensor<fp32, [1, 1, ?]> e = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), "
                   "x = en);\n"
                   "tensor<fp32, [1, ?]> e2 = squeeze(axes = tensor<int32, [1]>([1]), x = e);\n"
                   "tensor<fp32, [1, ?]> a_f0 = tile(reps = tensor<int32, [2]>([1, 2]), x = e2);\n"
                   "tensor<fp32, [1, ?]> b_n = mul(x = a_f0, y = fp32(0x1p-1));\n"
                   "tensor<fp32, [1, 1, ?]> c_har = tile(reps = tensor<int32, [3]>([1, 1, 300]), x = e);",
                   "a_f0, b_n, c_har");
}

// Adds the frame's text encoding to the means of the style and the f0 curve, then copies the
// result over 512 equal channels and twice along time. The noise curve is taken but not used, so
// an error in it wouldn't show in the audio.
std::string decoderPre() {
    return program(
        "tensor<fp32, [1, 2, ?]> asr, tensor<fp32, [1, ?]> f0_pred, tensor<fp32, [1, ?]> n_pred, "
        "tensor<fp32, [1, 128]> ref",
        "tensor<fp32, [1, 1, ?]> a = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), "
        "x = asr);\n"
        "tensor<fp32, [1, 1]> r = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), "
        "x = ref);\n"
        "tensor<fp32, [1, 1]> f = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), "
        "x = f0_pred);\n"
        "tensor<fp32, [1, 1]> rf = add(x = r, y = f);\n"
        "tensor<fp32, [1, 1, 1]> rf3 = expand_dims(axes = tensor<int32, [1]>([1]), x = rf);\n"
        "tensor<fp32, [1, 1, ?]> sum = add(x = a, y = rf3);\n"
        "tensor<fp32, [1, 512, ?]> x_pre = tile(reps = tensor<int32, [3]>([1, 512, 2]), x = sum);",
        "x_pre");
}

// Averaging the 512 equal channels recovers the value per step. Repeating it 150 times brings 2
// steps per frame to 300 samples per frame, the length of the harmonic source, which the final
// addition requires. The source is scaled by a thousandth, small but still above the tests'
// tolerance.
std::string decoderUpsample() {
    return program("tensor<fp32, [1, 512, ?]> x_pre, tensor<fp32, [1, 128]> ref, tensor<fp32, [1, 1, ?]> har_source",
                   "tensor<fp32, [1, 1, ?]> m = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), "
                   "x = x_pre);\n"
                   "tensor<fp32, [1, 1, ?]> wave = tile(reps = tensor<int32, [3]>([1, 1, 150]), x = m);\n"
                   "tensor<fp32, [1, 1, ?]> h = mul(x = har_source, y = fp32(0x1.0624dep-10));\n"
                   "tensor<fp32, [1, 1, ?]> audio = add(x = wave, y = h);",
                   "audio");
}

}  // namespace

// Writes the eight stages under the file names the store looks up. BERT and the sampler are built
// for 57 tokens here, and the two must agree because one's `bert_dur` is the other's `embedding`.
void writeStyleTTS2Stages(const fs::path& folder, const StyleTTS2StageScript& script) {
    write(folder, "text_encoder_fp16.mlmodelc", textEncoder());
    write(folder, "bert_fp16.mlmodelc", bert(57, script.bertDEnShortBy));
    write(folder, "ref_encoder_fp16.mlmodelc", refEncoder());
    write(folder, "fused_diffusion_sampler_fp16.mlmodelc", sampler(57));
    write(folder, "duration_predictor_fp16.mlmodelc", durationPredictor(script));
    write(folder, "fused_f0n_har_source.mlmodelc", f0nHarSource());
    write(folder, "decoder_pre_fp16.mlmodelc", decoderPre());
    write(folder, "decoder_upsample_fp16.mlmodelc", decoderUpsample());
    // Stopping here leaves a folder with the default models alone, without the wider BERT and
    // sampler pairs.
    if (!script.buckets) return;
    // Buckets come in pairs of equal width, and the script's shortened `d_en` applies to them too,
    // so that fault can be tested at any token count.
    for (int t : {64, 128, 256}) {
        write(folder, "bert_fp16_t" + std::to_string(t) + ".mlmodelc", bert(t, script.bertDEnShortBy));
        write(folder, "fused_diffusion_sampler_fp16_t" + std::to_string(t) + ".mlmodelc", sampler(t));
    }
}

// Phonemes are stored one symbol per entry and joined when a word is looked up, so "world" becomes
// "wˈɜːld". "hello" ends in the single symbol "O", which the manager test expects to be spoken as
// "oʊ". "x" has an entry with no phonemes, a different case from a word that is missing
// altogether.
std::string styleTTS2LexiconJson() {
    return R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ː", "l", "d"],
               "ai": ["ˈ", "A"], "cat": ["k", "æ", "t"], "x": []},
               "caseSensitive": {"A": ["ˈ", "A"], "I": ["ˈ", "I"], "N": ["ˈ", "ɛ", "n"], "S": ["ˈ", "ɛ", "s"],
               "F": ["ˈ", "ɛ", "f"], "Bob": ["b", "ˈ", "ɑ", "b"]}})";
}

}  // namespace ossavin::testing
