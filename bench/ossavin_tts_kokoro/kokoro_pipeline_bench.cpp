// Real-time factor of the seven-stage Kokoro pipeline over stage programs
// of the published model's sizes with seeded random weights: a 24-layer
// text encoder of width 768 (12 heads, feed-forward 2048, one set of layer
// weights shared by all layers as the published encoder does), duration and
// alignment features of widths 640 and 512, and a vocoder that upsamples
// x2, x10 and x6 from the 40 Hz frame rate with 512, 256 and 128 channels
// and a x5 tail to 24 kHz (600 samples a frame).
//
// One utterance: 100 tokens of 4 frames each, 400 frames, 10 s of audio.
// Run with one thread per prediction and with one per core; the counters
// give the real-time factor (seconds of compute per second of audio) and
// the process's peak resident memory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ossavin/tts/kokoro/engine/roveru_zed_synthesizer.h"
#include "ossavin/tts/kokoro/kokoro_fixture.h"
#include "platform/process/resource_snapshot.h"
#include "support/common/temp_dir.h"
#include "support/mlrt/model_folder.h"

namespace {

namespace fs = std::filesystem;
using mlrt::testing::blobTensor;
using mlrt::testing::WeightBlobWriter;

// The id vector built in the benchmark has two more entries than this, one 0 at each end, so it
// holds 102 ids.
constexpr int kTokens = 100;
constexpr int kWidth = 768;
// The head width, 768 / 12 = 64, is spelled out in the program text, as are 768, 2048 and 12 in
// the tensor types. Changing this constant, kWidth or kFeedForward therefore means changing those
// literals too.
constexpr int kHeads = 12;
constexpr int kFeedForward = 2048;
constexpr int kLayers = 24;
constexpr int kVocabulary = 178;

// program() attaches this one attribute to the main function of each stage. The stages' own
// dimensions stand in their parameter lists, where ? marks a length that varies from call to call.
constexpr const char* kFlexible =
    " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>("
    "((\"DefaultShapes\", {{\"x\", [1, 1]}})))]";

// Weights of a stage, fp16, drawn from one seed per tensor.
class Weights {
public:
    // Each tensor written takes the next seed, so a stage starting at 300 with five tensors uses
    // 300 to 304. The stages' starting seeds lie far enough apart that no two tensors share one.
    explicit Weights(unsigned seed) : seed_(seed) {}
    // "tensor<fp16, [dims]> name = const()[...];"
    std::string add(const std::string& name, const std::vector<std::int64_t>& dims, float scale) {
        // The element count is the product of the dimensions: {512, 640, 3} gives 983,040 values.
        // The product starts at 1, so an empty list would count as a single value.
        std::size_t n = 1;
        for (auto d : dims) n *= static_cast<std::size_t>(d);
        // The data goes into the blob first because the declaration has to quote the offset at
        // which it landed.
        const auto offset = writer_.addFloat16(mlrt::testing::randomWeights(n, seed_++, scale));
        return declare(name, dims, offset);
    }
    // Another name for weights already written (shared layers).
    static std::string declare(const std::string& name, const std::vector<std::int64_t>& dims, std::uint64_t offset) {
        // Only text is produced here and the blob is left alone, so several names may quote one
        // offset. The dimensions must multiply to the number of values stored there.
        return "tensor<fp16, " + shape(dims) + "> " + name + " = const()[name = string(\"" + name +
               "\"), val = " + blobTensor("fp16", dims, offset) + "];\n";
    }
    // Stores values without declaring a name, for data that declare() will name later. The caller
    // keeps the offset and must pass an n equal to the product of the dimensions declared then.
    std::uint64_t addRaw(std::size_t n, float scale) {
        return writer_.addFloat16(mlrt::testing::randomWeights(n, seed_++, scale));
    }
    static std::string shape(const std::vector<std::int64_t>& dims) {
        // Gives the bracketed form used in the program text, for example "[512, 640, 3]". The
        // separator is added before each entry but the first, so an empty list becomes "[]".
        std::string s = "[";
        for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
        return s + "]";
    }
    const WeightBlobWriter& writer() const { return writer_; }

private:
    WeightBlobWriter writer_;
    unsigned seed_;
};

// Wraps a stage's statements in a complete one-function program. The body must end in a newline,
// and outputs is a comma-separated list of names that the body has defined.
std::string program(const std::string& params, const std::string& body, const std::string& outputs) {
    return "program(1.3)\n{\n    func main<ios18>(" + params + ")" + kFlexible + " {\n" + body + "    } -> (" +
           outputs + ");\n}\n";
}

// Call this after the last add or addRaw of the stage: the text already quotes blob offsets, and
// the writer passed here must hold the data behind them.
void write(const fs::path& folder, const std::string& mil, const Weights& w) {
    mlrt::testing::writeModelFolder(folder, mil, &w.writer());
}

// Builds the encoder as text: token ids pick 128-wide embedding rows, a projection widens them to
// 768, and the layers follow, each reading the previous one's output by name. The layers normalise
// after each residual addition, and attention is given no mask, so each position attends to the
// whole sequence.
void writeAlbert(const fs::path& folder) {
    Weights w(1);
    // Linear weights are laid out as {outputs, inputs}, so project maps 128 to 768. The embedding
    // is indexed by id along its first axis, which limits ids to 0 through 177.
    std::string body = w.add("embedding", {kVocabulary, 128}, 0.5f) + w.add("project", {kWidth, 128}, 0.08f);
    const std::vector<std::int64_t> square{kWidth, kWidth}, up{kFeedForward, kWidth}, down{kWidth, kFeedForward};
    // The six matrices of a layer are stored once: 4 x 768 x 768 plus 2 x 2048 x 768 is 5,505,024
    // values, about 10.5 MiB in fp16. Only their offsets are kept, for the loop to declare again
    // in each layer.
    const auto q = w.addRaw(kWidth * kWidth, 0.03f), k = w.addRaw(kWidth * kWidth, 0.03f),
               v = w.addRaw(kWidth * kWidth, 0.03f), o = w.addRaw(kWidth * kWidth, 0.03f),
               f1 = w.addRaw(kFeedForward * kWidth, 0.03f), f2 = w.addRaw(kWidth * kFeedForward, 0.02f);
    body +=
        "tensor<fp16, [1, ?, 128]> e = gather(x = embedding, indices = input_ids, axis = int32(0));\n"
        "tensor<fp16, [1, ?, 768]> h0 = linear(weight = project, x = e);\n"
        "tensor<int32, [1, ?]> m = mul(x = attention_mask, y = int32(1));\n";
    const std::string seq = "[1, ?, 768]";
    // Layer l reads h<l> and defines h<l+1>, so the chain starts at the projected embedding h0 and
    // ends at h24.
    for (int l = 0; l < kLayers; ++l) {
        // The prefix keeps each layer's names apart, such as l0_q and l1_q, even though both point
        // at the same stored matrix.
        const std::string p = "l" + std::to_string(l) + "_";
        const std::string in = "h" + std::to_string(l), out = "h" + std::to_string(l + 1);
        body += Weights::declare(p + "q", square, q) + Weights::declare(p + "k", square, k) +
                Weights::declare(p + "v", square, v) + Weights::declare(p + "o", square, o) +
                Weights::declare(p + "f1", up, f1) + Weights::declare(p + "f2", down, f2);
        // Splits one projection into heads. For "q" in layer 0 it reads l0_qx and defines l0_qr
        // and l0_qh; with 102 positions the shape goes from [1, 102, 768] through [1, 102, 12, 64]
        // to [1, 12, 102, 64]. The result must be named <name>h, as the attention call refers to
        // it that way.
        const auto heads = [&](const std::string& name) {
            return "tensor<fp16, [1, ?, 12, 64]> " + p + name + "r = reshape(shape = tensor<int32, [4]>([1, -1, " +
                   std::to_string(kHeads) + ", 64]), x = " + p + name + "x);\n" + "tensor<fp16, [1, 12, ?, 64]> " + p +
                   name + "h = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + p + name + "r);\n";
        };
        // After attention the same permutation swaps heads and positions back, so the reshape to
        // 768 joins the 12 slices of one position rather than mixing positions. The second
        // residual adds to n1, the normalised sum, not to the layer's input.
        body += "tensor<fp16, " + seq + "> " + p + "qx = linear(weight = " + p + "q, x = " + in + ");\n" +
                "tensor<fp16, " + seq + "> " + p + "kx = linear(weight = " + p + "k, x = " + in + ");\n" +
                "tensor<fp16, " + seq + "> " + p + "vx = linear(weight = " + p + "v, x = " + in + ");\n" + heads("q") +
                heads("k") + heads("v") + "tensor<fp16, [1, 12, ?, 64]> " + p +
                "att = scaled_dot_product_attention(key = " + p + "kh, query = " + p + "qh, value = " + p + "vh);\n" +
                "tensor<fp16, [1, ?, 12, 64]> " + p +
                "at = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + p + "att);\n" + "tensor<fp16, " + seq +
                "> " + p + "am = reshape(shape = tensor<int32, [3]>([1, -1, 768]), x = " + p + "at);\n" +
                "tensor<fp16, " + seq + "> " + p + "ao = linear(weight = " + p + "o, x = " + p + "am);\n" +
                "tensor<fp16, " + seq + "> " + p + "r1 = add(x = " + in + ", y = " + p + "ao);\n" + "tensor<fp16, " +
                seq + "> " + p + "n1 = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + p + "r1);\n" +
                "tensor<fp16, [1, ?, 2048]> " + p + "u = linear(weight = " + p + "f1, x = " + p + "n1);\n" +
                "tensor<fp16, [1, ?, 2048]> " + p + "g = gelu(x = " + p + "u);\n" + "tensor<fp16, " + seq + "> " + p +
                "dn = linear(weight = " + p + "f2, x = " + p + "g);\n" + "tensor<fp16, " + seq + "> " + p +
                "r2 = add(x = " + p + "n1, y = " + p + "dn);\n" + "tensor<fp16, " + seq + "> " + out +
                " = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + p + "r2);\n";
    }
    // The identity gives the last layer's result the fixed output name, so the output list stays
    // the same if kLayers changes.
    body += "tensor<fp16, [1, ?, 768]> bert_dur = identity(x = h" + std::to_string(kLayers) + ");\n";
    write(folder, program("tensor<int32, [1, ?]> input_ids, tensor<int32, [1, ?]> attention_mask", body, "bert_dur"),
          w);
}

// Turns the encoder output into per-token durations and two feature sequences: d, shifted by the
// mean of the style vector, and t_en, projected directly from the encoder output.
void writePostAlbert(const fs::path& folder) {
    Weights w(100);
    std::string body =
        w.add("wd", {640, kWidth}, 0.03f) + w.add("wt", {512, kWidth}, 0.03f) + w.add("wp", {64, 640}, 0.03f);
    // The durations do not depend on the random weights: the projected mean s is computed,
    // multiplied by 0 and raised by 4 before the division by speed. Speed 1 gives 4 frames per
    // token and speed 2 gives 2, which keeps the length of the audio predictable while the
    // projections still run.
    body +=
        "tensor<fp16, [1, 1]> ms = reduce_mean(x = style_s, axes = tensor<int32, [1]>([1]), keep_dims = bool(true));\n"
        "tensor<fp16, [1, ?, 640]> d0 = linear(weight = wd, x = bert_dur);\n"
        "tensor<fp16, [1, 1, 1]> ms3 = expand_dims(x = ms, axes = tensor<int32, [1]>([2]));\n"
        "tensor<fp16, [1, ?, 640]> d = add(x = d0, y = ms3);\n"
        "tensor<fp16, [1, ?, 512]> t_en = linear(weight = wt, x = bert_dur);\n"
        "tensor<fp16, [1, ?, 64]> p = linear(weight = wp, x = d);\n"
        "tensor<fp16, [1, ?]> s = reduce_mean(x = p, axes = tensor<int32, [1]>([2]), keep_dims = bool(false));\n"
        "tensor<fp16, [1, ?]> z = mul(x = s, y = fp16(0x0p+0));\n"
        "tensor<fp16, [1, ?]> base = add(x = z, y = fp16(0x1p+2));\n"
        "tensor<fp16, [1, ?]> scaled = real_div(x = base, y = speed);\n"
        "tensor<fp32, [1, ?]> duration = cast(x = scaled, dtype = string(\"fp32\"));\n"
        "tensor<int32, [1, ?]> m = mul(x = attention_mask, y = input_ids);\n";
    write(
        folder,
        program("tensor<fp16, [1, ?, 768]> bert_dur, tensor<int32, [1, ?]> input_ids, tensor<fp16, [1, 128]> style_s, "
                "tensor<fp16, [1]> speed, tensor<int32, [1, ?]> attention_mask",
                body, "duration, d, t_en"),
        w);
}

// Expands token features to frame features: gather copies the row of d and t_en named by each
// entry of token, so the output is as long as that index list. The fixture's text has to define
// token. The transposes then put channels before time, the layout the convolutions of later stages
// take.
void writeAlignment(const fs::path& folder) {
    // No tensor is added, so this stage's writer stays empty; it exists because write() needs one.
    Weights w(200);
    const std::string body =
        ossavin::testing::frameTokenIndexMil() +
        "tensor<fp16, [1, ?, 640]> enT = gather(x = d, indices = token, axis = int32(1));\n"
        "tensor<fp16, [1, ?, 512]> asrT = gather(x = t_en, indices = token, axis = int32(1));\n"
        "tensor<fp16, [1, 640, ?]> en = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = enT);\n"
        "tensor<fp16, [1, 512, ?]> asr = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = asrT);\n";
    write(folder,
          program("tensor<int32, [1, ?]> pred_dur, tensor<fp16, [1, ?, 640]> d, tensor<fp16, [1, ?, 512]> t_en", body,
                  "en, asr"),
          w);
}

// Two padded convolutions keep the frame count, then a transposed convolution doubles it, so F0
// and N carry two values per frame: 400 frames give 800 values each.
void writeProsody(const fs::path& folder) {
    Weights w(300);
    // Convolution weights are {outputs, inputs, kernel}, but the transposed convolution's are
    // {inputs, outputs, kernel}: up takes 512 channels to 256. Its kernel equals its stride of 2,
    // so the output is exactly twice as long, (T - 1) x 2 + 2 = 2T.
    std::string body = w.add("c1", {512, 640, 3}, 0.02f) + w.add("c2", {512, 512, 3}, 0.02f) +
                       w.add("up", {512, 256, 2}, 0.03f) + w.add("cf", {1, 256, 3}, 0.03f) +
                       w.add("cn", {1, 256, 3}, 0.03f);
    body +=
        "tensor<fp16, [1, 640, ?]> e = identity(x = en);\n"
        "tensor<fp16, [1, 128]> s = mul(x = style_s, y = fp16(0x1p+0));\n"
        "tensor<fp16, [1, 512, ?]> a = conv(pad_type = string(\"same\"), weight = c1, x = e);\n"
        "tensor<fp16, [1, 512, ?]> ar = relu(x = a);\n"
        "tensor<fp16, [1, 512, ?]> b = conv(pad_type = string(\"same\"), weight = c2, x = ar);\n"
        "tensor<fp16, [1, 512, ?]> br = relu(x = b);\n"
        "tensor<fp16, [1, 256, ?]> u = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([2]), weight = up, x = br);\n"
        "tensor<fp16, [1, 1, ?]> f = conv(pad_type = string(\"same\"), weight = cf, x = u);\n"
        "tensor<fp16, [1, 1, ?]> n = conv(pad_type = string(\"same\"), weight = cn, x = u);\n"
        "tensor<fp16, [1, ?]> F0 = reshape(shape = tensor<int32, [2]>([1, -1]), x = f);\n"
        "tensor<fp16, [1, ?]> N = reshape(shape = tensor<int32, [2]>([1, -1]), x = n);\n";
    write(folder, program("tensor<fp16, [1, 640, ?]> en, tensor<fp16, [1, 128]> style_s", body, "F0, N"), w);
}

// Makes the two signals that the vocoder adds after its own upsampling steps, so strides and
// channels must match there. From 800 pitch values, stride 10 gives 8,000 steps of 256 channels
// and stride 6 then gives 48,000 steps of 128.
void writeNoise(const fs::path& folder) {
    Weights w(400);
    std::string body = w.add("u1", {1, 256, 10}, 0.5f) + w.add("u2", {256, 128, 6}, 0.05f);
    body +=
        "tensor<fp16, [1, ?]> f16 = cast(x = F0_curve, dtype = string(\"fp16\"));\n"
        "tensor<fp16, [1, 128]> t16 = cast(x = style_timbre, dtype = string(\"fp16\"));\n"
        "tensor<fp16, [1, 1, ?]> f = expand_dims(x = f16, axes = tensor<int32, [1]>([1]));\n"
        "tensor<fp16, [1, 256, ?]> a = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([10]), weight = u1, x = f);\n"
        "tensor<fp16, [1, 256, ?]> s0 = sin(x = a);\n"
        "tensor<fp16, [1, 128, ?]> s1 = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([6]), weight = u2, x = s0);\n"
        "tensor<fp32, [1, 256, ?]> x_source_0 = cast(x = s0, dtype = string(\"fp32\"));\n"
        "tensor<fp32, [1, 128, ?]> x_source_1 = cast(x = s1, dtype = string(\"fp32\"));\n";
    write(folder,
          program("tensor<fp32, [1, ?]> F0_curve, tensor<fp32, [1, 128]> style_timbre", body, "x_source_0, x_source_1"),
          w);
}

// Doubles the frame features to the rate of F0_curve and N_pred, joins all three, then upsamples
// twice; after each upsampling it adds the matching source signal and runs a two-convolution
// residual block. The additions need equal lengths: 400 frames become 800, 8,000 and 48,000 steps.
void writeVocoder(const fs::path& folder) {
    Weights w(500);
    // ci takes 514 input channels: 512 from the upsampled features plus one each for F0_curve and
    // N_pred. In up1 and up2 the kernel equals the stride, which makes the lengths exact
    // multiples.
    std::string body =
        w.add("a2", {512, 512, 2}, 0.03f) + w.add("ci", {512, 514, 3}, 0.02f) + w.add("up1", {512, 256, 10}, 0.02f) +
        w.add("r1a", {256, 256, 3}, 0.03f) + w.add("r1b", {256, 256, 3}, 0.03f) + w.add("up2", {256, 128, 6}, 0.03f) +
        w.add("r2a", {128, 128, 3}, 0.04f) + w.add("r2b", {128, 128, 3}, 0.04f) + w.add("post", {22, 128, 7}, 0.04f);
    // The leaky slope 0x1.99p-4 is 1.59765625 / 16, about 0.0999. Padding of type same keeps the
    // length through each plain convolution, so the residual sums b1 and b2 line up.
    body +=
        "tensor<fp16, [1, 128]> t = mul(x = style_timbre, y = fp16(0x1p+0));\n"
        "tensor<fp16, [1, 512, ?]> a = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([2]), weight = a2, x = asr);\n"
        "tensor<fp16, [1, 1, ?]> f = expand_dims(x = F0_curve, axes = tensor<int32, [1]>([1]));\n"
        "tensor<fp16, [1, 1, ?]> n = expand_dims(x = N_pred, axes = tensor<int32, [1]>([1]));\n"
        "tensor<fp16, [1, 514, ?]> c = concat(axis = int32(1), interleave = bool(false), values = (a, f, n));\n"
        "tensor<fp16, [1, 512, ?]> x0 = conv(pad_type = string(\"same\"), weight = ci, x = c);\n"
        "tensor<fp16, [1, 256, ?]> u1 = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([10]), weight = up1, x = x0);\n"
        "tensor<fp16, [1, 256, ?]> s1 = add(x = u1, y = x_source_0);\n"
        "tensor<fp16, [1, 256, ?]> l1 = leaky_relu(alpha = fp16(0x1.99p-4), x = s1);\n"
        "tensor<fp16, [1, 256, ?]> c1 = conv(pad_type = string(\"same\"), weight = r1a, x = l1);\n"
        "tensor<fp16, [1, 256, ?]> l2 = leaky_relu(alpha = fp16(0x1.99p-4), x = c1);\n"
        "tensor<fp16, [1, 256, ?]> c2 = conv(pad_type = string(\"same\"), weight = r1b, x = l2);\n"
        "tensor<fp16, [1, 256, ?]> b1 = add(x = s1, y = c2);\n"
        "tensor<fp16, [1, 128, ?]> u2 = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([6]), weight = up2, x = b1);\n"
        "tensor<fp16, [1, 128, ?]> s2 = add(x = u2, y = x_source_1);\n"
        "tensor<fp16, [1, 128, ?]> l3 = leaky_relu(alpha = fp16(0x1.99p-4), x = s2);\n"
        "tensor<fp16, [1, 128, ?]> c3 = conv(pad_type = string(\"same\"), weight = r2a, x = l3);\n"
        "tensor<fp16, [1, 128, ?]> l4 = leaky_relu(alpha = fp16(0x1.99p-4), x = c3);\n"
        "tensor<fp16, [1, 128, ?]> c4 = conv(pad_type = string(\"same\"), weight = r2b, x = l4);\n"
        "tensor<fp16, [1, 128, ?]> b2 = add(x = s2, y = c4);\n"
        "tensor<fp16, [1, 22, ?]> x_pre = conv(pad_type = string(\"same\"), weight = post, x = b2);\n";
    write(folder,
          program("tensor<fp16, [1, 512, ?]> asr, tensor<fp16, [1, ?]> F0_curve, tensor<fp16, [1, ?]> N_pred, "
                  "tensor<fp16, [1, 256, ?]> x_source_0, tensor<fp16, [1, 128, ?]> x_source_1, "
                  "tensor<fp16, [1, 128]> style_timbre",
                  body, "x_pre"),
          w);
}

// Turns the 22 channels into samples with one transposed convolution. Kernel and stride are both
// 5, so neighbouring steps do not overlap and 48,000 steps give 240,000 samples, 10 s at 24 kHz.
void writeTail(const fs::path& folder) {
    Weights w(600);
    std::string body = w.add("istft", {22, 1, 5}, 0.1f);
    body +=
        "tensor<fp16, [1, 22, ?]> x = cast(x = x_pre, dtype = string(\"fp16\"));\n"
        "tensor<fp16, [1, 1, ?]> y = conv_transpose(pad_type = string(\"valid\"), strides = tensor<int32, "
        "[1]>([5]), weight = istft, x = x);\n"
        "tensor<fp16, [1, ?]> y2 = reshape(shape = tensor<int32, [2]>([1, -1]), x = y);\n"
        "tensor<fp32, [1, ?]> audio = cast(x = y2, dtype = string(\"fp32\"));\n";
    write(folder, program("tensor<fp32, [1, 22, ?]> x_pre", body, "audio"), w);
}

// Owns the folder of generated models and the store opened on it. Members are destroyed in reverse
// order, so this holder lets go of the store before dir; keep dir declared first.
struct PublishedSizeStore {
    test_support::TempDir dir;
    std::shared_ptr<ossavin::RoveruZedModelStore> store;

    explicit PublishedSizeStore(int threads) {
        // The store is given the Models folder, while the files go into the repository path
        // beneath it, so both levels have to agree with where the store looks.
        const fs::path models = dir.path() / "Models";
        const fs::path repo = models / "kokoro-82m-coreml" / "ANE";
        writeAlbert(repo / "KokoroAlbert.mlmodelc");
        writePostAlbert(repo / "KokoroPostAlbert.mlmodelc");
        writeAlignment(repo / "KokoroAlignment.mlmodelc");
        writeProsody(repo / "KokoroProsody.mlmodelc");
        writeNoise(repo / "KokoroNoise_v2.mlmodelc");
        writeVocoder(repo / "KokoroVocoder.mlmodelc");
        writeTail(repo / "KokoroTail_v2.mlmodelc");
        // This must follow the stage writers: an ofstream creates files but not folders, and it
        // fails without an exception by default. The folder names above therefore have to equal
        // bundleName() for each stage.
        for (const auto stage : ossavin::allRoveruZedStages)
            std::ofstream(repo / ossavin::bundleName(stage) / "coremldata.bin") << "description";
        std::ofstream(repo / "vocab.json") << "{\"a\": 1}";
        std::ofstream(repo / "af_heart.bin", std::ios::binary)
            << std::string(ossavin::RoveruZedConstants::voicePackBytes, '\0');
        ossavin::RoveruZedModelStoreOptions options;
        options.directory = models;
        options.context.offline = true;
        options.maximumThreads = threads;
        // Each stage is set to the CPU alone, so the two benchmark cases differ only in the thread
        // limit.
        options.computeUnits = ossavin::RoveruZedComputeUnits::uniform(mlrt::ComputeUnits::cpuOnly);
        store = std::make_shared<ossavin::RoveruZedModelStore>(std::move(options));
        // Loading here, in the constructor, keeps it out of the measured loop.
        store->loadIfNeeded();
    }
};

// Times whole utterances from ids to samples. The fixture is built before the loop, so generating
// weights and loading models count towards peak memory but not towards the real-time factor.
void BM_KokoroPipelineTenSeconds(benchmark::State& state) {
    PublishedSizeStore models(static_cast<int>(state.range(0)));
    // Any id below the vocabulary size of 178 would do for the embedding lookup; 7 fills the
    // middle and the next line sets both ends to 0.
    std::vector<std::int32_t> ids(kTokens + 2, 7);
    ids.front() = ids.back() = 0;
    const std::vector<float> styleS(128, 0.1f), styleTimbre(128, -0.1f);
    double audioSeconds = 0;
    double computeSeconds = 0;
    ossavin::RoveruZedStageTimings timings;
    for (auto _ : state) {
        // The loop keeps its own clock because the real-time factor needs the summed seconds,
        // which are used after the loop.
        const auto started = std::chrono::steady_clock::now();
        const auto result = ossavin::RoveruZedSynthesizer::synthesize(ids, styleS, styleTimbre, 1.0f, *models.store);
        computeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Length and stage timings are overwritten in each pass while compute time is summed. The
        // stage counters below therefore describe the last pass, whereas rtf is a mean.
        audioSeconds = result.durationSeconds();
        timings = result.timings;
        benchmark::DoNotOptimize(result.samples.data());
    }
    VantorilResourceRecord record{};
    // The peak covers the life of the process, so the second case also includes whatever the first
    // one reached and cannot report less.
    vantoril_resource_snapshot(&record);
    state.counters["audio_s"] = audioSeconds;
    // Mean compute time per pass over the audio length of one pass: 6 s in total over 3 passes of
    // 10 s audio gives 0.2, and a value below 1 is faster than real time.
    state.counters["rtf"] = computeSeconds / static_cast<double>(state.iterations()) / audioSeconds;
    state.counters["encoder_ms"] = timings.albert;
    state.counters["vocoder_ms"] = timings.vocoder;
    state.counters["peak_MiB"] = static_cast<double>(record.lifetimePeakPhysicalFootprintBytes) / (1 << 20);
}
// 1: one thread per prediction; 0: one per core.
BENCHMARK(BM_KokoroPipelineTenSeconds)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
