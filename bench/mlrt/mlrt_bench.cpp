// Throughput of the runtime on a 1024-wide linear layer and a conformer-sized
// block (feed-forward, attention, convolution module at width 1024 over 188
// frames), with fp32 and int8 weights, against OpenBLAS sgemm alone on the
// same matrix shapes. Counters report GFLOP/s (matrix-product FLOPs only).

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>

#include "support/mlrt/model_folder.h"

namespace {

using namespace mlrt;
using namespace mlrt::testing;

constexpr int kFrames = 188;
constexpr int kWidth = 1024;

std::vector<float> randomFloats(std::size_t n, unsigned seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// Declares a weight constant: fp32 in the blob, or int8 with per-row scales
// decoded at load time.
class Weights {
public:
    explicit Weights(bool int8) : int8_(int8) {}
    std::string add(const std::string& name, std::int64_t rows, std::int64_t cols) {
        auto v = randomFloats(static_cast<std::size_t>(rows * cols), seed_++, 1.0f / std::sqrt(float(cols)));
        std::string shape = "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
        if (!int8_) {
            auto off = w_.addFloat32(v);
            return "tensor<fp32, " + shape + "> " + name + " = const()[val = " + blobTensor("fp32", {rows, cols}, off) + "];\n";
        }
        std::vector<std::int8_t> q(v.size());
        std::vector<float> scales(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            float m = 1e-12f;
            for (std::int64_t c = 0; c < cols; ++c) m = std::max(m, std::abs(v[r * cols + c]));
            scales[r] = m / 127.0f;
            for (std::int64_t c = 0; c < cols; ++c) q[r * cols + c] = static_cast<std::int8_t>(std::lround(v[r * cols + c] / scales[r]));
        }
        auto qo = w_.addInt8(q);
        auto so = w_.addFloat32(scales);
        return "tensor<fp32, " + shape + "> " + name + " = constexpr_blockwise_shift_scale(data = " + blobTensor("int8", {rows, cols}, qo) +
               ", scale = " + blobTensor("fp32", {rows, 1}, so) + ");\n";
    }
    std::string vector(const std::string& name, std::int64_t n, float value) {
        std::vector<float> v(static_cast<std::size_t>(n), value);
        auto off = w_.addFloat32(v);
        return "tensor<fp32, [" + std::to_string(n) + "]> " + name + " = const()[val = " + blobTensor("fp32", {n}, off) + "];\n";
    }
    const WeightBlobWriter& writer() const { return w_; }

private:
    bool int8_;
    unsigned seed_ = 1;
    WeightBlobWriter w_;
};

struct LoadedModel {
    TempDir dir;
    std::shared_ptr<Model> model;
    double flops = 0;
};

std::unique_ptr<LoadedModel> linearModel(bool int8) {
    auto m = std::make_unique<LoadedModel>();
    Weights w(int8);
    std::string body = w.add("w", kWidth, kWidth) + w.vector("b", kWidth, 0.1f) +
                       "tensor<fp32, [188, 1024]> y = linear(bias = b, weight = w, x = x);";
    m->model = Model::load(writeModelFolder(m->dir.path() / "linear.mlmodelc", program("tensor<fp32, [188, 1024]> x", body, "y"), &w.writer()));
    m->flops = 2.0 * kFrames * kWidth * kWidth;
    return m;
}

std::string ffn(Weights& w, const std::string& p, const std::string& in, const std::string& out) {
    return w.add(p + "w1", 4 * kWidth, kWidth) + w.add(p + "w2", kWidth, 4 * kWidth) +
           "tensor<fp32, [1, 188, 1024]> " + p + "n = layer_norm(axes = tensor<int32, [1]>([-1]), x = " + in + ");\n"
           "tensor<fp32, [1, 188, 4096]> " + p + "h = linear(weight = " + p + "w1, x = " + p + "n);\n"
           "tensor<fp32, [1, 188, 4096]> " + p + "a = silu(x = " + p + "h);\n"
           "tensor<fp32, [1, 188, 1024]> " + p + "o = linear(weight = " + p + "w2, x = " + p + "a);\n"
           "tensor<fp32, [1, 188, 1024]> " + p + "s = mul(x = " + p + "o, y = fp32(0x1p-1));\n"
           "tensor<fp32, [1, 188, 1024]> " + out + " = add(x = " + in + ", y = " + p + "s);\n";
}

std::unique_ptr<LoadedModel> conformerModel(bool int8) {
    auto m = std::make_unique<LoadedModel>();
    Weights w(int8);
    std::string b;
    b += ffn(w, "f1", "x", "r1");
    // Multi-head self-attention, 8 heads of 128.
    b += w.add("wq", kWidth, kWidth) + w.add("wk", kWidth, kWidth) + w.add("wv", kWidth, kWidth) + w.add("wo", kWidth, kWidth);
    b += "tensor<fp32, [1, 188, 1024]> an = layer_norm(axes = tensor<int32, [1]>([-1]), x = r1);\n"
         "tensor<fp32, [1, 188, 1024]> q = linear(weight = wq, x = an);\n"
         "tensor<fp32, [1, 188, 1024]> k = linear(weight = wk, x = an);\n"
         "tensor<fp32, [1, 188, 1024]> v = linear(weight = wv, x = an);\n"
         "tensor<int32, [4]> hs = const()[val = tensor<int32, [4]>([1, 188, 8, 128])];\n"
         "tensor<int32, [4]> perm = const()[val = tensor<int32, [4]>([0, 2, 1, 3])];\n"
         "tensor<fp32, [1, 188, 8, 128]> q4 = reshape(shape = hs, x = q);\n"
         "tensor<fp32, [1, 188, 8, 128]> k4 = reshape(shape = hs, x = k);\n"
         "tensor<fp32, [1, 188, 8, 128]> v4 = reshape(shape = hs, x = v);\n"
         "tensor<fp32, [1, 8, 188, 128]> qh = transpose(perm = perm, x = q4);\n"
         "tensor<fp32, [1, 8, 188, 128]> kh = transpose(perm = perm, x = k4);\n"
         "tensor<fp32, [1, 8, 188, 128]> vh = transpose(perm = perm, x = v4);\n"
         "tensor<fp32, [1, 8, 188, 128]> att = scaled_dot_product_attention(key = kh, query = qh, value = vh);\n"
         "tensor<fp32, [1, 188, 8, 128]> ab = transpose(perm = perm, x = att);\n"
         "tensor<fp32, [1, 188, 1024]> am = reshape(shape = tensor<int32, [3]>([1, 188, 1024]), x = ab);\n"
         "tensor<fp32, [1, 188, 1024]> ao = linear(weight = wo, x = am);\n"
         "tensor<fp32, [1, 188, 1024]> r2 = add(x = r1, y = ao);\n";
    // Convolution module: pointwise (GLU), depthwise k = 31, batch norm, SiLU, pointwise.
    b += w.add("pw1", 2 * kWidth, kWidth) + w.add("pw2", kWidth, kWidth) + w.add("dw", kWidth, 31) + w.vector("bm", kWidth, 0.0f) +
         w.vector("bv", kWidth, 1.0f);
    b += "tensor<fp32, [1, 188, 1024]> cn = layer_norm(axes = tensor<int32, [1]>([-1]), x = r2);\n"
         "tensor<fp32, [1, 188, 2048]> c1 = linear(weight = pw1, x = cn);\n"
         "tensor<fp32, [1, 188, 1024]> ga, tensor<fp32, [1, 188, 1024]> gb = split(axis = int32(-1), num_splits = int32(2), x = c1);\n"
         "tensor<fp32, [1, 188, 1024]> gs = sigmoid(x = gb);\n"
         "tensor<fp32, [1, 188, 1024]> glu = mul(x = ga, y = gs);\n"
         "tensor<fp32, [1, 1024, 188]> ct = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = glu);\n"
         "tensor<fp32, [1024, 1, 31]> dw3 = reshape(shape = tensor<int32, [3]>([1024, 1, 31]), x = dw);\n"
         "tensor<fp32, [1, 1024, 188]> dc = conv(groups = int32(1024), pad_type = string(\"same\"), weight = dw3, x = ct);\n"
         "tensor<fp32, [1, 1024, 188]> bn = batch_norm(mean = bm, variance = bv, x = dc);\n"
         "tensor<fp32, [1, 1024, 188]> sw = silu(x = bn);\n"
         "tensor<fp32, [1, 188, 1024]> cb = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = sw);\n"
         "tensor<fp32, [1, 188, 1024]> c2 = linear(weight = pw2, x = cb);\n"
         "tensor<fp32, [1, 188, 1024]> r3 = add(x = r2, y = c2);\n";
    b += ffn(w, "f2", "r3", "r4");
    b += "tensor<fp32, [1, 188, 1024]> y = layer_norm(axes = tensor<int32, [1]>([-1]), x = r4);";
    m->model = Model::load(writeModelFolder(m->dir.path() / "conformer.mlmodelc", program("tensor<fp32, [1, 188, 1024]> x", b, "y"), &w.writer()));
    double T = kFrames, D = kWidth;
    m->flops = 2 * (2 * T * D * 4 * D * 2)  // two feed-forward modules
               + 4 * 2 * T * D * D          // q, k, v, out projections
               + 2 * 2 * T * T * D          // scores and weighted values
               + 2 * T * D * 2 * D + 2 * T * D * D + 2 * T * D * 31;  // convolution module
    return m;
}

void runModel(benchmark::State& state, LoadedModel& m, std::vector<std::int64_t> shape) {
    auto x = MultiArray(shape, MultiArrayDataType::Float32);
    auto v = randomFloats(static_cast<std::size_t>(x.count()), 99, 1.0f);
    std::copy(v.begin(), v.end(), x.dataAs<float>());
    DictionaryFeatureProvider in{{"x", x}};
    for (auto _ : state) benchmark::DoNotOptimize(m.model->prediction(in));
    state.counters["GFLOP/s"] = benchmark::Counter(m.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LinearFp32(benchmark::State& s) {
    static auto m = linearModel(false);
    runModel(s, *m, {kFrames, kWidth});
}
void BM_LinearInt8(benchmark::State& s) {
    static auto m = linearModel(true);
    runModel(s, *m, {kFrames, kWidth});
}
void BM_ConformerBlockFp32(benchmark::State& s) {
    static auto m = conformerModel(false);
    runModel(s, *m, {1, kFrames, kWidth});
}
void BM_ConformerBlockInt8(benchmark::State& s) {
    static auto m = conformerModel(true);
    runModel(s, *m, {1, kFrames, kWidth});
}

// sgemm alone on the linear layer's shape.
void BM_SgemmLinear(benchmark::State& s) {
    auto a = randomFloats(kFrames * kWidth, 1, 1), w = randomFloats(kWidth * kWidth, 2, 1);
    std::vector<float> c(kFrames * kWidth);
    for (auto _ : s)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kFrames, kWidth, kWidth, 1, a.data(), kWidth, w.data(), kWidth, 0, c.data(), kWidth);
    s.counters["GFLOP/s"] = benchmark::Counter(2.0 * kFrames * kWidth * kWidth * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// sgemm alone on every matrix product of the conformer block.
void BM_SgemmConformerShapes(benchmark::State& s) {
    struct G {
        int M, N, K, batches;
    };
    const std::vector<G> shapes = {{kFrames, 4 * kWidth, kWidth, 2}, {kFrames, kWidth, 4 * kWidth, 2}, {kFrames, kWidth, kWidth, 4},
                                   {kFrames, kFrames, 128, 8},        {kFrames, 128, kFrames, 8},      {kFrames, 2 * kWidth, kWidth, 1},
                                   {kFrames, kWidth, kWidth, 1}};
    auto big = randomFloats(4 * kWidth * kWidth, 3, 1);
    std::vector<float> c(kFrames * 4 * kWidth);
    double flops = 0;
    for (auto& g : shapes) flops += 2.0 * g.M * g.N * g.K * g.batches;
    for (auto _ : s)
        for (auto& g : shapes)
            for (int b = 0; b < g.batches; ++b)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, g.M, g.N, g.K, 1, big.data(), g.K, big.data(), g.K, 0, c.data(), g.N);
    s.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_SgemmLinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearFp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearInt8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SgemmConformerShapes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerBlockFp32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerBlockInt8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
