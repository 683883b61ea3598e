// A function split over several threads computes what it computes on one.
// The plan below runs on pools whose minimum work per thread is tiny, so
// that a small program makes every kernel that divides its work split it:
// products cut by rows and by columns, matrix-vector products, batched
// products, batched and depthwise convolutions, attention heads, norms,
// softmax, broadcasting elementwise ops, transposes and an lstm step split
// by blocks of hidden units, splits and concatenations by outer rows.

#include <gtest/gtest.h>

#include <cmath>

#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

std::string weight(WeightBlobWriter& w, const std::string& name, const std::vector<std::int64_t>& dims, unsigned seed) {
    std::int64_t n = 1;
    std::string text;
    for (auto d : dims) {
        n *= d;
        text += (text.empty() ? "" : ", ") + std::to_string(d);
    }
    auto off = w.addFloat32(randomWeights(static_cast<std::size_t>(n), seed, 0.3f));
    return "tensor<fp32, [" + text + "]> " + name + " = const()[val = " + blobTensor("fp32", dims, off) + "];\n";
}

Tensor randomTensor(const Shape& shape, unsigned seed) {
    Tensor t = Tensor::make(DType::F32, shape);
    auto v = randomWeights(static_cast<std::size_t>(t.count()), seed, 2.0f);
    std::copy(v.begin(), v.end(), t.f());
    return t;
}

// Outputs of the program, with whether they may differ in the last bits:
// OpenBLAS's AVX2 kernels may round a product cut into blocks differently
// (its AVX-512 ones do not), so results that pass through a product are
// compared against the output's scale, where a wrong block offset or a lost
// block shows up as errors of the values' own size. Ops of our own give the
// same bits on any number of threads.
struct Output {
    const char* name;
    bool exact;
};
const std::vector<Output> kOutputs = {
    {"a", true},   {"s", true},   {"ln", true},   {"t", true},   {"bnp", true},  {"sm0", true},
    {"l", false},  {"lr", false}, {"sm", false},  {"mm", false}, {"att", false}, {"cv", false},
    {"gv", false}, {"ct", false}, {"cv1", false}, {"lh", true},  {"cc", true},   {"ci", true},
};

TEST(SplitWork, ResultsOnManyThreadsMatchOneThread) {
    WeightBlobWriter w;
    std::string body = weight(w, "bias", {64}, 1) + weight(w, "wl", {48, 64}, 2) + weight(w, "wr", {16, 64}, 3) +
                       weight(w, "wc", {8, 64, 3}, 4) + weight(w, "wd", {64, 1, 5}, 5) + weight(w, "wv", {256, 64}, 6) +
                       weight(w, "mean", {64}, 7) + weight(w, "var", {64}, 8) + weight(w, "wt", {8, 4, 3}, 9) +
                       weight(w, "lih", {160, 64}, 10) + weight(w, "lhh", {160, 40}, 11) + weight(w, "l0", {1, 40}, 12);
    body +=
        "tensor<fp32, [2, 24, 64]> a = add(x = x, y = bias);\n"
        "tensor<fp32, [2, 24, 64]> s = silu(x = a);\n"
        "tensor<fp32, [2, 24, 64]> ln = layer_norm(axes = tensor<int32, [1]>([-1]), x = s);\n"
        "tensor<fp32, [2, 24, 64]> sm0 = softmax(axis = int32(1), x = s);\n"
        "tensor<fp32, [2, 24, 20]> sp0, tensor<fp32, [2, 24, 20]> sp1, tensor<fp32, [2, 24, 24]> sp2 = split(axis = "
        "int32(-1), split_sizes = tensor<int32, [3]>([20, 20, 24]), x = s);\n"
        "tensor<fp32, [2, 24, 64]> cc = concat(axis = int32(-1), values = (sp2, sp0, sp1));\n"
        "tensor<fp32, [2, 48, 20]> ci = concat(axis = int32(1), interleave = bool(true), values = (sp0, sp1));\n"
        "tensor<fp32, [2, 24, 48]> l = linear(weight = wl, x = ln);\n"
        "tensor<fp32, [2, 24, 16]> lr = linear(weight = wr, x = ln);\n"
        "tensor<fp32, [2, 24, 48]> sm = softmax(axis = int32(-1), x = l);\n"
        "tensor<fp32, [2, 24, 24]> mm = matmul(transpose_x = bool(false), transpose_y = bool(true), x = l, y = sm);\n"
        "tensor<fp32, [2, 24, 48]> att = scaled_dot_product_attention(key = l, query = sm, value = l);\n"
        "tensor<fp32, [2, 64, 24]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = s);\n"
        "tensor<fp32, [2, 8, 24]> cv = conv(pad_type = string(\"same\"), weight = wc, x = t);\n"
        "tensor<fp32, [1, 64, 24]> t1 = slice_by_size(begin = tensor<int32, [3]>([1, 0, 0]), size = "
        "tensor<int32, [3]>([1, 64, 24]), x = t);\n"
        "tensor<fp32, [1, 8, 24]> cv1 = conv(pad_type = string(\"same\"), weight = wc, x = t1);\n"
        "tensor<fp32, [2, 64, 24]> dw = conv(bias = mean, groups = int32(64), pad_type = string(\"same\"), "
        "weight = wd, x = t);\n"
        "tensor<fp32, [64]> va = abs(x = var);\n"
        "tensor<fp32, [2, 64, 24]> bn = batch_norm(mean = mean, variance = va, x = dw);\n"
        "tensor<fp32, [2, 64, 24]> bnp = abs(x = bn);\n"
        "tensor<fp32, [1, 256]> gv = linear(weight = wv, x = v);\n"
        "tensor<fp32, [2, 4, 26]> ct = conv_transpose(weight = wt, x = cv);\n"
        "tensor<fp32, [1, 1, 64]> v3 = reshape(shape = tensor<int32, [3]>([1, 1, 64]), x = v);\n"
        "tensor<fp32, [1, 1, 40]> ly, tensor<fp32, [1, 40]> lh, tensor<fp32, [1, 40]> lc = lstm(initial_c = l0, "
        "initial_h = l0, weight_hh = lhh, weight_ih = lih, x = v3);\n";
    std::string outputs;
    for (auto& o : kOutputs) outputs += (outputs.empty() ? "" : ", ") + std::string(o.name);
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "split.mlmodelc",
                                   program("tensor<fp32, [2, 24, 64]> x, tensor<fp32, [1, 64]> v", body, outputs), &w);
    mil::Program parsed =
        mil::parseProgram(program("tensor<fp32, [2, 24, 64]> x, tensor<fp32, [1, 64]> v", body, outputs));
    ConstantLoader constants(folder);
    FunctionPlan plan(parsed.functions.at(0), constants);
    std::vector<Tensor> inputs = {randomTensor({2, 24, 64}, 11), randomTensor({1, 64}, 12)};

    auto one = plan.run(inputs, nullptr, nullptr);
    for (int threads : {2, 3, 8}) {
        ThreadPool pool(threads, 1.0);  // split everything that has more than one part
        auto many = plan.run(inputs, nullptr, &pool);
        for (std::size_t k = 0; k < kOutputs.size(); ++k) {
            const Output& o = kOutputs[k];
            ASSERT_EQ(one[k].shape, many[k].shape) << o.name;
            const float* a = one[k].f();
            const float* b = many[k].f();
            std::int64_t n = one[k].count();
            double scale = 0;
            for (std::int64_t i = 0; i < n; ++i) scale = std::max(scale, double(std::abs(a[i])));
            ASSERT_GT(scale, 0) << o.name;
            double tolerance = o.exact ? 0.0 : 1e-6 * scale;
            std::int64_t worst = 0;
            for (std::int64_t i = 0; i < n; ++i)
                if (!(std::abs(a[i] - b[i]) <= std::abs(a[worst] - b[worst]))) worst = i;
            EXPECT_LE(std::abs(a[worst] - b[worst]), tolerance) << o.name << " on " << threads << " threads, element "
                                                                << worst << ": " << a[worst] << " vs " << b[worst];
        }
    }
}

TEST(ModelThreads, NegativeMaximumIsRejected) {
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "m.mlmodelc",
                                   program("tensor<fp32, [2]> x", "tensor<fp32, [2]> y = relu(x = x);", "y"));
    ModelConfiguration config;
    config.maximumThreads = -1;
    EXPECT_THROW(Model::load(folder, config), ModelError);
}

}  // namespace
}  // namespace mlrt::testing
