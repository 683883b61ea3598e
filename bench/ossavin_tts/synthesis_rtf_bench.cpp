// Real-time factor of the StyleTTS2 and Inflect pipelines (seconds of
// compute per second of audio; below 1 is faster than real time) over stage
// programs of about the published models' sizes, with seeded random fp16
// weights, on one core and on all cores.
//
// StyleTTS2 (about 95 million weights in all):
//   text encoder   embedding 178 × 512, three 512-wide k5 convolutions and a
//                  1024-wide pointwise pair in place of the BiLSTM
//   BERT           embedding 178 × 768, 12 layers sharing one set of weights
//                  (768 → 2304 → 768 projections, 768 → 3072 → 768 feed-forward),
//                  768 → 512 for d_en
//   ref encoder    two 80 → 256 → 512 → 512 → 512 convolution stacks (stride 2),
//                  pooled, 512 → 128 each
//   sampler        five steps over two 1024-wide blocks with a 4096 feed-forward
//   duration       three 640-wide blocks (640 → 1920 → 640) and 640 → 50 logits
//   F0 / noise     a shared 640 → 512 k3 convolution, two 512 → 512 → 256 → 1
//                  branches at twice the frame rate, a sine source at 24 kHz
//   decoder front  514 → 1024 and four 1024-wide k3 convolutions, 1024 → 512,
//                  twice the frame rate
//   decoder back   transposed convolutions ×10, ×5, ×3 (512 → 256 → 128 → 64)
//                  with two k3 convolutions after each, 64 → 1 k7, tanh
// Inflect (micro 192 / nano 128 latent channels): a six-layer encoder at the
// latent width over 512 symbols, and a generator C → 256 k7, transposed ×8,
// ×8, ×4 (256 → 128 → 64 → 32) with two k3 convolutions after each, 32 → 1.
//
// The StyleTTS2 utterance has 60 tokens (the 64-token bucket) and speaks
// about 5 frames per token; the Inflect chunk has 120 symbols.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ossavin/tts/inflect/inflect_synthesizer.h"
#include "ossavin/tts/styletts2/styletts2_synthesizer.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
using mlrt::testing::blobTensor;
using mlrt::testing::program;

// Writes one program's layers: every weight a seeded fp16 blob.
class Layers {
public:
    // The seed fixes every weight, so two runs of the benchmark compute on the same numbers.
    explicit Layers(unsigned seed) : seed_(seed) {}

    // Appends a stored fp16 constant and a cast to fp32, and returns the name of the cast, so the
    // file holds half-precision weights while the layers compute in fp32. The seed advances on
    // each call, which gives tensors of one program different values. A caller that wants shared
    // weights must call this once and reuse the name.
    std::string weight(const std::vector<std::int64_t>& dims, float scale) {
        std::size_t n = 1;
        for (auto d : dims) n *= static_cast<std::size_t>(d);
        const auto offset = blobs_.addFloat16(mlrt::testing::randomWeights(n, seed_++, scale));
        const std::string name = "w" + std::to_string(count_++);
        body_ += "tensor<fp16, " + dimsText(dims) + "> " + name + "_h = const()[name = string(\"" + name +
                 "_h\"), val = " + blobTensor("fp16", dims, offset) + "];\n";
        body_ +=
            "tensor<fp32, " + dimsText(dims) + "> " + name + " = cast(dtype = string(\"fp32\"), x = " + name + "_h);\n";
        return name;
    }
    // y = leaky_relu(conv(x)), "same" padding.
    std::string conv(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t k, const std::string& len,
                     bool activate = true, std::int64_t stride = 1) {
        // The weight order is output, input, kernel. The scale is one over the root of the fan-in,
        // about 0.02 for 512 channels and kernel 5 (1/√2560), which keeps the signal's size steady
        // through deep stacks instead of letting it blow up or fade out. The len argument only
        // goes into the declared type: it must be the output length, or "?" when that is known
        // only at run time.
        const std::string w = weight({out, in, k}, 1.0f / std::sqrt(static_cast<float>(in * k)));
        const std::string y = next();
        body_ += "tensor<fp32, [1, " + std::to_string(out) + ", " + len + "]> " + y +
                 " = conv(pad_type = string(\"same\"), strides = tensor<int32, [1]>([" + std::to_string(stride) +
                 "]), weight = " + w + ", x = " + x + ");\n";
        return activate ? act(y, "[1, " + std::to_string(out) + ", " + len + "]") : y;
    }
    std::string convTranspose(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t stride) {
        // Here the input channels come first in the weight, the reverse of conv. A kernel of twice
        // the stride makes two taps per input channel overlap on each output sample, so the fan-in
        // is in × 2 whatever the stride: for stride 10, 20 taps spread over steps of 10. With
        // "same" padding the length grows by exactly the stride.
        const std::string w = weight({in, out, 2 * stride}, 1.0f / std::sqrt(static_cast<float>(in * 2)));
        const std::string y = next();
        body_ += "tensor<fp32, [1, " + std::to_string(out) + ", ?]> " + y +
                 " = conv_transpose(pad_type = string(\"same\"), strides = tensor<int32, [1]>([" +
                 std::to_string(stride) + "]), weight = " + w + ", x = " + x + ");\n";
        return act(y, "[1, " + std::to_string(out) + ", ?]");
    }
    // y = x·Wᵀ (+ b) over the last axis.
    std::string linear(const std::string& x, std::int64_t in, std::int64_t out, const std::string& shapeOut,
                       bool activate = true, float bias = 0.0f) {
        // The weight is output by input, and the bias is written out in full as a literal of `out`
        // equal values. shapeOut is copied into the declared type unchecked, so its last dimension
        // has to equal out.
        const std::string w = weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        const std::string y = next();
        body_ += "tensor<fp32, " + shapeOut + "> " + y + " = linear(bias = tensor<fp32, [" + std::to_string(out) +
                 "]>(" + fill(out, bias) + "), weight = " + w + ", x = " + x + ");\n";
        return activate ? act(y, shapeOut) : y;
    }
    std::string act(const std::string& x, const std::string& shape) {
        const std::string y = next();
        body_ += "tensor<fp32, " + shape + "> " + y + " = leaky_relu(alpha = fp32(0x1.99999ap-4), x = " + x + ");\n";
        return y;
    }
    // Shares its counter with weight, so v and w names never reuse a number, and a name taken
    // early stays unique however many layers follow. Fixed names given through line must not take
    // either form.
    std::string next() { return "v" + std::to_string(count_++); }
    void line(const std::string& text) { body_ += text + "\n"; }

    // Call this last, since it wraps the body collected so far. The names in outputs must be
    // defined in that body, which is why the stages end with an identity or another operation that
    // gives a generated value its fixed name. The marker file comes second because an ofstream
    // creates no folder and would fail silently without one.
    void write(const fs::path& folder, const std::string& params, const std::string& outputs) {
        mlrt::testing::writeModelFolder(folder, program(params, body_, outputs), &blobs_);
        std::ofstream(folder / "coremldata.bin") << "compiled";
    }

private:
    static std::string dimsText(const std::vector<std::int64_t>& dims) {
        std::string t = "[";
        for (std::size_t i = 0; i < dims.size(); ++i) t += (i ? ", " : "") + std::to_string(dims[i]);
        return t + "]";
    }
    static std::string fill(std::int64_t n, float value) {
        std::string t = "[";
        const std::string v = mlrt::testing::hexFloat(value);
        for (std::int64_t i = 0; i < n; ++i) t += (i ? ", " : "") + v;
        return t + "]";
    }
    unsigned seed_;
    int count_ = 0;
    std::string body_;
    mlrt::testing::WeightBlobWriter blobs_;
};

// Turns token ids into channels-first features. The table has 178 rows, so ids have to lie in 0 to
// 177. The gather yields [1, length, 512], and the transpose moves the 512 to the channel axis
// that conv expects.
void textEncoder(const fs::path& folder) {
    Layers l(1);
    const std::string table = l.weight({178, 512}, 0.1f);
    l.line("tensor<fp32, [1, ?, 512]> e = gather(axis = int32(0), indices = tokens, x = " + table + ");");
    l.line("tensor<fp32, [1, 512, ?]> x0 = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = e);");
    std::string x = "x0";
    for (int i = 0; i < 3; ++i) x = l.conv(x, 512, 512, 5, "?");
    x = l.conv(x, 512, 1024, 1, "?");
    x = l.conv(x, 1024, 512, 1, "?", false);
    l.line("tensor<fp32, [1, 512, ?]> t_en = identity(x = " + x + ");");
    l.write(folder, "tensor<int32, [1, ?]> tokens, tensor<int32, [1]> input_lengths, tensor<fp32, [1, ?]> text_mask",
            "t_en");
}

// The token count t is written into the shapes, so one program serves one length only, and
// writeStyleTTS2 writes one program per bucket. The seed also depends on t, so the buckets hold
// different weights.
void bert(const fs::path& folder, int t) {
    Layers l(100 + static_cast<unsigned>(t));
    const std::string T = std::to_string(t), row = "[1, " + T + ", ";
    const std::string table = l.weight({178, 768}, 0.1f);
    l.line("tensor<fp32, [1, " + T + ", 768]> e = gather(axis = int32(0), indices = tokens, x = " + table + ");");
    // One shared layer applied twelve times, as ALBERT shares its weights.
    const std::string qkv = l.weight({2304, 768}, 0.036f), out = l.weight({768, 2304}, 0.02f),
                      up = l.weight({3072, 768}, 0.036f), down = l.weight({768, 3072}, 0.018f);
    std::string x = "e";
    for (int i = 0; i < 12; ++i) {
        const std::string a = l.next(), b = l.next(), c = l.next(), d = l.next(), s = l.next();
        l.line("tensor<fp32, " + row + "2304]> " + a + " = linear(weight = " + qkv + ", x = " + x + ");");
        l.line("tensor<fp32, " + row + "768]> " + b + " = linear(weight = " + out + ", x = " + a + ");");
        l.line("tensor<fp32, " + row + "3072]> " + c + " = linear(weight = " + up + ", x = " + b + ");");
        const std::string g = l.act(c, row + "3072]");
        l.line("tensor<fp32, " + row + "768]> " + d + " = linear(weight = " + down + ", x = " + g + ");");
        // Bounds the values to between -1 and 1 after each pass, so repeating the same weights
        // twelve times cannot make them grow without limit.
        l.line("tensor<fp32, " + row + "768]> " + s + " = tanh(x = " + d + ");");
        x = s;
    }
    l.line("tensor<fp32, " + row + "768]> bert_dur = identity(x = " + x + ");");
    const std::string p = l.linear(x, 768, 512, row + "512]", false);
    // From [1, t, 512] to [1, 512, t], the channels-first layout in which the duration predictor
    // declares its d_en input.
    l.line("tensor<fp32, [1, 512, " + T + "]> d_en = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + p + ");");
    l.write(folder, "tensor<int32, [1, " + T + "]> tokens, tensor<int32, [1, " + T + "]> attention_mask",
            "bert_dur, d_en");
}

void refEncoder(const fs::path& folder) {
    Layers l(2);
    l.line("tensor<fp32, [1, 80, ?]> m = squeeze(axes = tensor<int32, [1]>([1]), x = mel);");
    std::vector<std::string> halves;
    // Both stacks read the same mel but draw their own weights. Three strides of 2 shrink the time
    // axis about eightfold: 241 frames become 121, 61, then 31. The mean over axis 2 then removes
    // time altogether, so a reference of any length ends as 128 values per stack, 256 once joined.
    for (int e = 0; e < 2; ++e) {
        std::string x = l.conv("m", 80, 256, 3, "?");
        x = l.conv(x, 256, 512, 3, "?", true, 2);
        x = l.conv(x, 512, 512, 3, "?", true, 2);
        x = l.conv(x, 512, 512, 3, "?", true, 2);
        const std::string pooled = l.next();
        l.line("tensor<fp32, [1, 512]> " + pooled +
               " = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = "
               "bool(false), x = " +
               x + ");");
        halves.push_back(l.linear(pooled, 512, 128, "[1, 128]", false));
    }
    l.line("tensor<fp32, [1, 256]> ref_s = concat(axis = int32(1), values = (" + halves[0] + ", " + halves[1] + "));");
    l.write(folder, "tensor<fp32, [1, 1, 80, ?]> mel", "ref_s");
}

// The five steps are unrolled into the program, while the weights are drawn once, above the loops,
// so more steps add compute but no weight data. Each step feeds its 256-value result to the next
// through s.
void sampler(const fs::path& folder, int t) {
    Layers l(200 + static_cast<unsigned>(t));
    const std::string T = std::to_string(t);
    const std::string inW = l.weight({1024, 768}, 0.036f), styleW = l.weight({1024, 256}, 0.06f),
                      outW = l.weight({256, 1024}, 0.03f);
    std::vector<std::string> blocks;
    for (int b = 0; b < 2; ++b) {
        // Three weights per block, read below as 3b, 3b + 1 and 3b + 2: for the second block,
        // entries 3, 4 and 5. A layer added here changes that stride in the three lookups too.
        blocks.push_back(l.weight({1024, 1024}, 0.03f));
        blocks.push_back(l.weight({4096, 1024}, 0.03f));
        blocks.push_back(l.weight({1024, 4096}, 0.015f));
    }
    l.line("tensor<fp32, [1, " + T + ", 1024]> h0 = linear(weight = " + inW + ", x = embedding);");
    l.line("tensor<fp32, [1, 256]> s0 = reshape(shape = tensor<int32, [2]>([1, 256]), x = noise_init);");
    std::string s = "s0";
    for (int step = 0; step < 5; ++step) {
        const std::string st = l.next(), st3 = l.next(), h = l.next();
        l.line("tensor<fp32, [1, 1024]> " + st + " = linear(weight = " + styleW + ", x = " + s + ");");
        // The extra axis of length 1 lets the add spread one style vector over all token
        // positions. h0 does not depend on the step, so it is computed once.
        l.line("tensor<fp32, [1, 1, 1024]> " + st3 + " = expand_dims(axes = tensor<int32, [1]>([1]), x = " + st + ");");
        l.line("tensor<fp32, [1, " + T + ", 1024]> " + h + " = add(x = h0, y = " + st3 + ");");
        std::string x = h;
        for (int b = 0; b < 2; ++b) {
            const std::string a = l.next(), u = l.next(), d = l.next();
            l.line("tensor<fp32, [1, " + T + ", 1024]> " + a + " = linear(weight = " + blocks[3 * b] + ", x = " + x +
                   ");");
            l.line("tensor<fp32, [1, " + T + ", 4096]> " + u + " = linear(weight = " + blocks[3 * b + 1] +
                   ", x = " + a + ");");
            const std::string g = l.act(u, "[1, " + T + ", 4096]");
            l.line("tensor<fp32, [1, " + T + ", 1024]> " + d + " = linear(weight = " + blocks[3 * b + 2] +
                   ", x = " + g + ");");
            x = d;
        }
        const std::string pooled = l.next(), o = l.next(), ns = l.next();
        // Averages over the tokens, which brings the state back to one vector. The tanh that
        // follows keeps it within -1 and 1 before the next step reads it.
        l.line("tensor<fp32, [1, 1024]> " + pooled +
               " = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = " + x + ");");
        l.line("tensor<fp32, [1, 256]> " + o + " = linear(weight = " + outW + ", x = " + pooled + ");");
        l.line("tensor<fp32, [1, 256]> " + ns + " = tanh(x = " + o + ");");
        s = ns;
    }
    l.line("tensor<fp32, [1, 256]> s_pred = add(x = " + s + ", y = features);");
    l.write(folder,
            "tensor<fp32, [1, 1, 256]> noise_init, tensor<fp32, [4, 1, 1, 256]> noises_aux, tensor<fp32, [1, " + T +
                ", 768]> embedding, tensor<fp32, [1, 256]> features",
            "s_pred");
}

void durationPredictor(const fs::path& folder) {
    Layers l(3);
    l.line("tensor<fp32, [1, 128, 1]> s3 = expand_dims(axes = tensor<int32, [1]>([2]), x = s);");
    // The style vector has no time axis, and the token count is known only at run time, so the
    // program reads it from d_en. For 60 tokens shp is [1, 512, 60], len is [60] and ones is [1,
    // 1, 60]; multiplying by ones stretches the style to [1, 128, 60]. Joined with the 512
    // channels of d_en, it gives the 640 of x0.
    l.line("tensor<int32, [3]> shp = shape(x = d_en);");
    l.line(
        "tensor<int32, [1]> len = slice_by_index(begin = tensor<int32, [1]>([2]), end = tensor<int32, [1]>([3]), x = "
        "shp);");
    l.line("tensor<int32, [3]> onesShape = concat(axis = int32(0), values = (tensor<int32, [2]>([1, 1]), len));");
    l.line("tensor<fp32, [1, 1, ?]> ones = fill(shape = onesShape, value = fp32(0x1p+0));");
    l.line("tensor<fp32, [1, 128, ?]> sx = mul(x = s3, y = ones);");
    l.line("tensor<fp32, [1, 640, ?]> x0 = concat(axis = int32(1), values = (d_en, sx));");
    l.line("tensor<fp32, [1, ?, 640]> t0 = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x0);");
    std::string x = "t0";
    for (int i = 0; i < 3; ++i) {
        const std::string up = l.linear(x, 640, 1920, "[1, ?, 1920]");
        x = l.linear(up, 1920, 640, "[1, ?, 640]", false);
    }
    l.line("tensor<fp32, [1, ?, 640]> d = identity(x = " + x + ");");
    // The bias sets the speaking rate. The sigmoid of -2.2 is about 0.1, and summed over 50 logits
    // that makes about 5 frames per token. A change here alters the length of the audio, and with
    // it the work of the later stages.
    const std::string logits = l.linear(x, 640, 50, "[1, ?, 50]", false, -2.2f);
    l.line("tensor<fp32, [1, ?, 50]> duration_logits = identity(x = " + logits + ");");
    l.write(folder, "tensor<fp32, [1, 512, ?]> d_en, tensor<fp32, [1, 128]> s, tensor<fp32, [1, ?]> text_mask",
            "d, duration_logits");
}

// Doubles the frame rate before the branches, so both curves have two values per input frame. The
// height factor stays 1 because only time is stretched. Each branch ends without activation, in a
// single channel that the squeeze removes.
void f0nHarSource(const fs::path& folder) {
    Layers l(4);
    const std::string shared = l.conv("en", 640, 512, 3, "?");
    l.line(
        "tensor<fp32, [1, 512, ?]> up = upsample_nearest_neighbor(scale_factor_height = fp32(0x1p+0), "
        "scale_factor_width = fp32(0x1p+1), x = " +
        shared + ");");
    std::vector<std::string> curves;
    for (int b = 0; b < 2; ++b) {
        std::string x = l.conv("up", 512, 512, 3, "?");
        x = l.conv(x, 512, 256, 3, "?");
        x = l.conv(x, 256, 1, 1, "?", false);
        const std::string c = l.next();
        l.line("tensor<fp32, [1, ?]> " + c + " = squeeze(axes = tensor<int32, [1]>([1]), x = " + x + ");");
        curves.push_back(c);
    }
    l.line("tensor<fp32, [1, ?]> a_f0 = identity(x = " + curves[0] + ");");
    l.line("tensor<fp32, [1, ?]> b_n = identity(x = " + curves[1] + ");");
    // The harmonic source: the F0 curve held for 150 samples a step, as a sine.
    l.line("tensor<fp32, [1, ?, 1]> f3 = expand_dims(axes = tensor<int32, [1]>([2]), x = a_f0);");
    // The copies go on a new last axis, and the reshape reads that axis first, so each curve value
    // fills 150 samples in a row. Tiling along time instead would repeat the whole curve. Two
    // values per frame make 300 samples a frame.
    l.line("tensor<fp32, [1, ?, 150]> held = tile(reps = tensor<int32, [3]>([1, 1, 150]), x = f3);");
    l.line("tensor<fp32, [1, 1, ?]> flat = reshape(shape = tensor<int32, [3]>([1, 1, -1]), x = held);");
    // The factor is π, so a held value f contributes sin(πf), constant over its 150 samples.
    l.line("tensor<fp32, [1, 1, ?]> phase = mul(x = flat, y = fp32(0x1.921fb6p+1));");
    l.line("tensor<fp32, [1, 1, ?]> c_har = sin(x = phase);");
    l.write(folder, "tensor<fp32, [1, 640, ?]> en, tensor<fp32, [1, 128]> s", "a_f0, b_n, c_har");
}

void decoderPre(const fs::path& folder) {
    Layers l(5);
    l.line("tensor<fp32, [1, 1, ?]> f3 = expand_dims(axes = tensor<int32, [1]>([1]), x = f0_pred);");
    l.line("tensor<fp32, [1, 1, ?]> n3 = expand_dims(axes = tensor<int32, [1]>([1]), x = n_pred);");
    // The curves run at twice the frame rate of asr. Stride 2 halves them, so that all three
    // inputs of the concat have equal length; their channels add up to 512 + 1 + 1 = 514.
    const std::string fd = l.conv("f3", 1, 1, 3, "?", false, 2);
    const std::string nd = l.conv("n3", 1, 1, 3, "?", false, 2);
    l.line("tensor<fp32, [1, 514, ?]> x0 = concat(axis = int32(1), values = (asr, " + fd + ", " + nd + "));");
    std::string x = l.conv("x0", 514, 1024, 3, "?");
    for (int i = 0; i < 4; ++i) x = l.conv(x, 1024, 1024, 3, "?");
    x = l.conv(x, 1024, 512, 3, "?");
    l.line(
        "tensor<fp32, [1, 512, ?]> x_pre = upsample_nearest_neighbor(scale_factor_height = fp32(0x1p+0), "
        "scale_factor_width = fp32(0x1p+1), x = " +
        x + ");");
    l.write(folder,
            "tensor<fp32, [1, 512, ?]> asr, tensor<fp32, [1, ?]> f0_pred, tensor<fp32, [1, ?]> n_pred, "
            "tensor<fp32, [1, 128]> ref",
            "x_pre");
}

// Each stride multiplies the length and halves the channels, so channels must be divisible by two
// once per stride. The result is always named audio, whichever branch defines it. A harmonic must
// already have the final length, because it is added sample by sample.
void generator(Layers& l, std::string x, std::int64_t channels, const std::vector<std::int64_t>& strides,
               const std::string& harmonic) {
    for (auto stride : strides) {
        x = l.convTranspose(x, channels, channels / 2, stride);
        channels /= 2;
        for (int i = 0; i < 2; ++i) x = l.conv(x, channels, channels, 3, "?");
    }
    x = l.conv(x, channels, 1, 7, "?", false);
    const std::string wave = l.next();
    l.line("tensor<fp32, [1, 1, ?]> " + wave + " = tanh(x = " + x + ");");
    if (harmonic.empty()) {
        l.line("tensor<fp32, [1, 1, ?]> audio = identity(x = " + wave + ");");
    } else {
        l.line("tensor<fp32, [1, 1, ?]> audio = add(x = " + wave + ", y = " + harmonic + ");");
    }
}

void decoderUpsample(const fs::path& folder) {
    Layers l(6);
    l.line("tensor<fp32, [1, 1, ?]> h = mul(x = har_source, y = fp32(0x1.99999ap-4));");
    // The strides multiply to 150, and the front end has already doubled the rate, so a frame
    // becomes 300 samples, the same as in har_source. For 60 tokens of 5 frames that is 90,000
    // samples, or 3.75 s at 24 kHz. Changing a stride here means changing the 150 in f0nHarSource
    // as well.
    generator(l, "x_pre", 512, {10, 5, 3}, "h");
    l.write(folder, "tensor<fp32, [1, 512, ?]> x_pre, tensor<fp32, [1, 128]> ref, tensor<fp32, [1, 1, ?]> har_source",
            "audio");
}

// The two stages with fixed token counts are written for 57 and 64 tokens, the larger one with a
// suffix; the others take any length and need one program each.
void writeStyleTTS2(const fs::path& folder) {
    textEncoder(folder / "text_encoder_fp16.mlmodelc");
    bert(folder / "bert_fp16.mlmodelc", 57);
    bert(folder / "bert_fp16_t64.mlmodelc", 64);
    refEncoder(folder / "ref_encoder_fp16.mlmodelc");
    sampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    sampler(folder / "fused_diffusion_sampler_fp16_t64.mlmodelc", 64);
    durationPredictor(folder / "duration_predictor_fp16.mlmodelc");
    f0nHarSource(folder / "fused_f0n_har_source.mlmodelc");
    decoderPre(folder / "decoder_pre_fp16.mlmodelc");
    decoderUpsample(folder / "decoder_upsample_fp16.mlmodelc");
}

void inflectEncoder(const fs::path& folder, int c) {
    Layers l(7);
    const std::string C = std::to_string(c);
    const std::string table = l.weight({178, c}, 0.1f);
    l.line("tensor<fp32, [1, 512, " + C + "]> e = gather(axis = int32(0), indices = tokens, x = " + table + ");");
    std::string x = "e";
    // Unlike in bert, each of the six layers draws its own weights. For 192 channels the widths go
    // 192, 576, 192, 768, 192.
    for (int i = 0; i < 6; ++i) {
        const std::string a = l.linear(x, c, 3 * c, "[1, 512, " + std::to_string(3 * c) + "]");
        const std::string b = l.linear(a, 3 * c, c, "[1, 512, " + C + "]", false);
        const std::string u = l.linear(b, c, 4 * c, "[1, 512, " + std::to_string(4 * c) + "]");
        x = l.linear(u, 4 * c, c, "[1, 512, " + C + "]", false);
    }
    l.line("tensor<fp32, [1, " + C + ", 512]> h = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = " + x + ");");
    // One pointwise convolution yields both statistics, and the slices below split its channels:
    // for c = 192, 0 to 191 become the mean m_p and 192 to 383 the log scale. The factor of about
    // 0.1 keeps the log scales small, so their exponentials stay near 1.
    const std::string stats = l.conv("h", c, 2 * c, 1, "512", false);
    l.line("tensor<fp32, [1, " + C +
           ", 512]> m_p = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = "
           "tensor<int32, [3]>([1, " +
           C + ", 512]), x = " + stats + ");");
    l.line("tensor<fp32, [1, " + C + ", 512]> ls = slice_by_index(begin = tensor<int32, [3]>([0, " + C +
           ", 0]), end = "
           "tensor<int32, [3]>([1, " +
           std::to_string(2 * c) + ", 512]), x = " + stats + ");");
    l.line("tensor<fp32, [1, " + C + ", 512]> logs_p = mul(x = ls, y = fp32(0x1.99999ap-4));");
    const std::string w = l.conv("h", c, 1, 1, "512", false);
    // About 2 frames a symbol.
    l.line("tensor<fp32, [1, 1, 512]> ws = mul(x = " + w + ", y = fp32(0x1.99999ap-4));");
    // The added constant is ln 2, and the random part is first scaled by about 0.1, so exp(logw)
    // stays around 2.
    l.line("tensor<fp32, [1, 1, 512]> logw = add(x = ws, y = fp32(0x1.62e43p-1));");
    l.write(folder, "tensor<int32, [1, 512]> tokens, tensor<fp32, [1, 1, 512]> x_mask", "m_p, logs_p, logw");
}

// The frame count is part of the input shape, hence one program per bucket. The strides multiply
// to 256, so the audio has 256 samples for each frame of the bucket.
void inflectSynthesizer(const fs::path& folder, int c, int bucket) {
    Layers l(8);
    const std::string x = l.conv("z_p", c, 256, 7, std::to_string(bucket));
    generator(l, x, 256, {8, 8, 4}, "");
    l.write(folder,
            "tensor<fp32, [1, " + std::to_string(c) + ", " + std::to_string(bucket) + "]> z_p, tensor<fp32, [1, 1, " +
                std::to_string(bucket) + "]> y_mask",
            "audio");
}

struct Fixture {
    test_support::TempDir dir;
    Fixture() {
        writeStyleTTS2(dir.path() / "styletts2");
        // The channel counts and buckets come from the library's own constants, so the programs
        // follow if those change. The weights depend only on the seeds and shapes.
        for (auto variant : {ossavin::InflectVariant::micro, ossavin::InflectVariant::nano}) {
            const int c = ossavin::InflectConstants::interChannels(variant);
            const fs::path folder = dir.path() / "inflect-v2-coreml" / std::string(ossavin::rawValue(variant));
            inflectEncoder(folder / "encoder.mlmodelc", c);
            for (int bucket : ossavin::InflectConstants::frameBuckets)
                inflectSynthesizer(folder / ("synthesizer_f" + std::to_string(bucket) + ".mlmodelc"), c, bucket);
        }
    }
    // Points at the common root above both model folders, so the StyleTTS2 and Inflect stores
    // share it. With offline set, they are to work from the folders written above.
    ossavin::TtsModelLocation location() const {
        ossavin::TtsModelLocation l;
        l.directory = dir.path();
        l.context.offline = true;
        return l;
    }
};

// Built on the first call and kept until the program ends, so the large weight files are written
// once for all benchmark cases. Both benchmarks call it during setup, outside the timed loop.
const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

// range(0): threads per prediction (1, or 0 for every core).
void BM_StyleTTS2RealTimeFactor(benchmark::State& state) {
    auto store = std::make_shared<ossavin::StyleTTS2ModelStore>(ossavin::StyleTTS2StoreOptions{
        fixture().location(), mlrt::ComputeUnits::cpuOnly, static_cast<int>(state.range(0))});
    store->loadIfNeeded();
    const ossavin::StyleTTS2Synthesizer synthesizer(store);
    std::vector<std::int32_t> ids(60);
    // The ids stay between 43 and 142, inside the 178-row embedding tables. Since 7 and 100 share
    // no factor, all 60 ids differ.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(43 + (i * 7) % 100);
    const int frames = 3 * 24000 / 300 + 1;  // a 3 s reference
    // 80 mel bins by 241 frames, all at one constant level. The stage programs do the same
    // arithmetic whatever the values.
    std::vector<float> mel(80 * static_cast<std::size_t>(frames), -1.0f);
    // One call first: the runtime lays weights out on a model's first prediction.
    synthesizer.synthesize(ids, mel, frames, 0.3f, 0.7f, 1);
    double compute = 0, audio = 0;
    for (auto _ : state) {
        // Wall time is summed here rather than taken from the benchmark, because the factor needs
        // compute and audio over the same calls. With several threads it counts elapsed time, not
        // the sum over cores. For example, 1.5 s spent on 3.75 s of audio gives 0.4.
        const auto start = std::chrono::steady_clock::now();
        const auto samples = synthesizer.synthesize(ids, mel, frames, 0.3f, 0.7f, 1);
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(samples.size()) / 24000.0;
    }
    state.counters["rtf"] = compute / audio;
    // Average length of one utterance. It shows whether two runs made the same amount of audio,
    // without which their factors are hard to compare.
    state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
}
// A single iteration takes long, so the minimum time asks for enough of them to steady the
// average.
BENCHMARK(BM_StyleTTS2RealTimeFactor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// range(0): threads; range(1): 0 micro, 1 nano.
void BM_InflectRealTimeFactor(benchmark::State& state) {
    const auto variant = state.range(1) == 0 ? ossavin::InflectVariant::micro : ossavin::InflectVariant::nano;
    auto store = std::make_shared<ossavin::InflectModelStore>(ossavin::InflectStoreOptions{
        variant, fixture().location(), mlrt::ComputeUnits::cpuOnly, static_cast<int>(state.range(0))});
    store->loadIfNeeded();
    const ossavin::InflectSynthesizer synthesizer(store, variant);
    std::vector<std::int32_t> symbols(60);
    for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<std::int32_t>(43 + (i * 7) % 100);
    // Interspersing about doubles the 60 ids, which still leaves them well within the 512
    // positions of the encoder.
    const auto ids = ossavin::InflectSymbols::intersperse(symbols);
    // The same arguments as in the timed calls, so this warms the programs that the loop will use.
    synthesizer.synthesize(ids, 0.667f, 1.0f, 1);
    double compute = 0, audio = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto samples = synthesizer.synthesize(ids, 0.667f, 1.0f, 1);
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(samples.size()) / 24000.0;
    }
    state.counters["rtf"] = compute / audio;
    state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
}
// Each pair is threads, then variant: {0, 1} runs nano on every core.
BENCHMARK(BM_InflectRealTimeFactor)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
