// A model split over several threads computes exactly what it computes on
// one: the program below gives every kernel that divides its work (products
// split by rows and by columns, matrix-vector products, batched and
// depthwise convolutions, attention heads, norms, softmax, broadcasting
// elementwise ops, transposes) enough work to be split.

#include <gtest/gtest.h>

#include <cmath>

#include "mlrt/array/model_error.h"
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
    auto off = w.addFloat32(randomWeights(static_cast<std::size_t>(n), seed, 0.1f));
    return "tensor<fp32, [" + text + "]> " + name + " = const()[val = " + blobTensor("fp32", dims, off) + "];\n";
}

class SplitWork : public ::testing::Test {
protected:
    void SetUp() override {
        std::string body = weight(w_, "bias", {512}, 1) + weight(w_, "wl", {256, 512}, 2) +
                           weight(w_, "wc", {64, 512, 3}, 3) + weight(w_, "wd", {512, 1, 5}, 4) +
                           weight(w_, "wv", {2048, 512}, 5) + weight(w_, "mean", {512}, 6) +
                           weight(w_, "wt", {64, 32, 3}, 7) + weight(w_, "var", {512}, 8);
        body +=
            "tensor<fp32, [4, 128, 512]> a = add(x = x, y = bias);\n"
            "tensor<fp32, [4, 128, 512]> s = silu(x = a);\n"
            "tensor<fp32, [4, 128, 512]> ln = layer_norm(axes = tensor<int32, [1]>([-1]), x = s);\n"
            "tensor<fp32, [4, 128, 256]> l = linear(weight = wl, x = ln);\n"
            "tensor<fp32, [4, 128, 256]> sm = softmax(axis = int32(-1), x = l);\n"
            "tensor<fp32, [4, 128, 128]> mm = matmul(transpose_x = bool(false), transpose_y = bool(true), x = l, "
            "y = sm);\n"
            "tensor<fp32, [4, 128, 256]> att = scaled_dot_product_attention(key = l, query = sm, value = l);\n"
            "tensor<fp32, [4, 512, 128]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = s);\n"
            "tensor<fp32, [4, 64, 128]> cv = conv(pad_type = string(\"same\"), weight = wc, x = t);\n"
            "tensor<fp32, [4, 512, 128]> dw = conv(bias = mean, groups = int32(512), pad_type = string(\"same\"), "
            "weight = wd, x = t);\n"
            "tensor<fp32, [512]> va = abs(x = var);\n"
            "tensor<fp32, [4, 512, 128]> bn = batch_norm(mean = mean, variance = va, x = dw);\n";
        body +=
            "tensor<fp32, [4, 512, 128]> bnp = abs(x = bn);\n"
            "tensor<fp32, [1, 2048]> gv = linear(weight = wv, x = v);\n"
            "tensor<fp32, [4, 32, 130]> ct = conv_transpose(weight = wt, x = cv);\n";
        mil_ = program("tensor<fp32, [4, 128, 512]> x, tensor<fp32, [1, 512]> v", body,
                       "a, s, ln, l, sm, mm, att, t, cv, bnp, gv, ct");
        folder_ = writeModelFolder(dir_.path() / "split.mlmodelc", mil_, &w_);
        auto xv = randomWeights(4 * 128 * 512, 11, 2.0f);
        auto vv = randomWeights(512, 12, 1.0f);
        in_.set("x", makeArray({4, 128, 512}, std::vector<double>(xv.begin(), xv.end())));
        in_.set("v", makeArray({1, 512}, std::vector<double>(vv.begin(), vv.end())));
    }

    std::shared_ptr<DictionaryFeatureProvider> predict(int threads) {
        ModelConfiguration config;
        config.maximumThreads = threads;
        return Model::load(folder_, config)->prediction(in_);
    }

    TempDir dir_;
    WeightBlobWriter w_;
    std::string mil_;
    std::filesystem::path folder_;
    DictionaryFeatureProvider in_;
};

// Ops of our own give the same bits on any number of threads. OpenBLAS's
// kernels may round a product cut into blocks differently in the last bit
// (its AVX2 kernels do, its AVX-512 ones do not), so results that pass
// through a product are compared against the output's scale instead: a wrong
// block offset or a lost block shows up as errors of the values' own size.
TEST_F(SplitWork, ResultsOnManyThreadsMatchOneThread) {
    struct Output {
        const char* name;
        bool exact;
    };
    const std::vector<Output> outputs = {{"a", true},    {"s", true},   {"ln", true},  {"t", true},
                                         {"bnp", true},  {"l", false},  {"sm", false}, {"mm", false},
                                         {"att", false}, {"cv", false}, {"gv", false}, {"ct", false}};
    auto one = predict(1);
    for (int threads : {2, 3, 8}) {
        auto many = predict(threads);
        for (auto& o : outputs) {
            auto a = values(one->multiArray(o.name)), b = values(many->multiArray(o.name));
            ASSERT_EQ(a.size(), b.size()) << o.name;
            double scale = 0;
            for (double v : a) scale = std::max(scale, std::abs(v));
            ASSERT_GT(scale, 0) << o.name;
            double tolerance = o.exact ? 0.0 : 1e-6 * scale;
            std::size_t worst = 0;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (std::abs(a[i] - b[i]) > std::abs(a[worst] - b[worst])) worst = i;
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
