// Throughput of the runtime on a 1024-wide linear layer and a conformer-sized
// block (feed-forward, attention, convolution module at width 1024 over 188
// frames), with fp32 and int8 weights, against OpenBLAS sgemm alone (one
// thread) on the same matrix shapes. Int8 weights run the float product of
// the decoded weights, as a model runs them by default (decoded once at load
// into the kernels' float panels, four bytes a weight), or with "Integer"
// the integer product a model may ask for (inputs quantised to 8 bits).
// Counters report GFLOP/s (matrix-product FLOPs only). Model benchmarks
// take the model's thread cap as argument: 1, or 0 for one thread per core.
//
// Per-step decoding: a one-row linear layer of a joint network's output size
// (640 -> 8198), a single-step two-layer 640-wide LSTM against OpenBLAS sgemv
// alone on the same weights, a whole per-frame model (that LSTM step and a
// 640-wide joint) on one and on every core, and the latency of a tiny model
// where the runtime's own per-prediction work (inputs, planning, allocation,
// outputs) is all there is. The context line "blas" names the OpenBLAS
// build and kernel family that ran, "matrix_kernels" the runtime's own
// kernels that linear layers ran. A pair of pointwise convolutions of a
// conformer's convolution module times the convolutions' products.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "mlrt/array/half.h"
#include "mlrt/ops/blas.h"
#include "mlrt/ops/layout.h"
#include "mlrt/ops/matrix_kernels.h"
#include "conformer_writer.h"
#include "support/mlrt/model_folder.h"

namespace {

using namespace mlrt;
using namespace mlrt::testing;

constexpr int kFrames = 188;
constexpr int kWidth = 1024;

using Weights = bench_support::ConformerWeights;

struct LoadedModel {
    TempDir dir;
    std::shared_ptr<Model> model;
    double flops = 0;
};

// The matrix kernels every model of this run uses (--matrix_kernels=FAMILY).
MatrixKernels benchKernels = MatrixKernels::automatic;

ModelConfiguration withThreads(int threads, bool integerProducts = false) {
    ModelConfiguration config;
    config.maximumThreads = threads;
    config.matrixKernels = benchKernels;
    config.integerProducts = integerProducts;
    return config;
}

// With `integer`, int8 weights multiply in integers (ModelConfiguration::integerProducts).
std::unique_ptr<LoadedModel> linearModel(bool int8, int threads, bool integer = false) {
    auto m = std::make_unique<LoadedModel>();
    Weights w(int8);
    std::string body = w.add("w", kWidth, kWidth) + w.vector("b", kWidth, 0.1f) +
                       "tensor<fp32, [188, 1024]> y = linear(bias = b, weight = w, x = x);";
    m->model = Model::load(writeModelFolder(m->dir.path() / "linear.mlmodelc",
                                            program("tensor<fp32, [188, 1024]> x", body, "y"), &w.writer()),
                           withThreads(threads, integer));
    m->flops = 2.0 * kFrames * kWidth * kWidth;
    return m;
}

// The block in fp32, with int8 weights, or as an fp16 program (fp16
// weights, every value rounded to fp16 after each op).
std::unique_ptr<LoadedModel> conformerModel(bool int8, int threads, bool fp16 = false, bool integer = false) {
    auto m = std::make_unique<LoadedModel>();
    Weights w(int8, fp16);
    std::string b = bench_support::conformerBlock(w, "", kFrames, "x", "r4");
    b += "tensor<fp32, [1, 188, 1024]> y = layer_norm(axes = tensor<int32, [1]>([-1]), x = r4);";
    std::string text = program("tensor<fp32, [1, 188, 1024]> x", b, "y");
    if (fp16)
        for (std::string from : {"tensor<fp32", "fp32("})
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
                text.replace(at, 4 + from.find("fp32"), from.substr(0, from.find("fp32")) + "fp16");
    m->model = Model::load(writeModelFolder(m->dir.path() / "conformer.mlmodelc", text, &w.writer()),
                           withThreads(threads, integer));
    m->flops = bench_support::conformerBlockFlops(kFrames);
    return m;
}

// A "VmRSS"-style line of /proc/self/status in MiB (0 when absent).
double statusMiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key) + 1)) / 1024.0;
    return 0;
}

// Resident memory of the whole process after the benchmark ran, and its
// peak. Run one model per process (--benchmark_filter) to read a model's own.
void memoryCounters(benchmark::State& state) {
    state.counters["rss_MiB"] = statusMiB("VmRSS");
    state.counters["peak_rss_MiB"] = statusMiB("VmHWM");
}

void runModel(benchmark::State& state, LoadedModel& m, std::vector<std::int64_t> shape) {
    auto x = MultiArray(shape, MultiArrayDataType::Float32);
    auto v = mlrt::testing::randomWeights(static_cast<std::size_t>(x.count()), 99, 1.0f);
    std::copy(v.begin(), v.end(), x.dataAs<float>());
    DictionaryFeatureProvider in{{"x", x}};
    for (auto _ : state) benchmark::DoNotOptimize(m.model->prediction(in));
    state.counters["GFLOP/s"] = benchmark::Counter(m.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    memoryCounters(state);
}

// One loaded model per (kind, thread cap), built on first use.
template <typename Make>
LoadedModel& cached(std::map<int, std::unique_ptr<LoadedModel>>& cache, int threads, Make make) {
    auto& slot = cache[threads];
    if (!slot) slot = make(threads);
    return *slot;
}

void BM_LinearFp32(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return linearModel(false, t); }), {kFrames, kWidth});
}
void BM_LinearInt8(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return linearModel(true, t); }), {kFrames, kWidth});
}
void BM_LinearInt8Integer(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return linearModel(true, t, true); }), {kFrames, kWidth});
}
void BM_ConformerBlockInt8Integer(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return conformerModel(true, t, false, true); }),
             {1, kFrames, kWidth});
}
void BM_ConformerBlockFp32(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return conformerModel(false, t); }), {1, kFrames, kWidth});
}
void BM_ConformerBlockFp16(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return conformerModel(false, t, true); }),
             {1, kFrames, kWidth});
}
void BM_ConformerBlockInt8(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    runModel(s, cached(models, int(s.range(0)), [](int t) { return conformerModel(true, t); }), {1, kFrames, kWidth});
}

// The pointwise convolutions of a conformer's convolution module as conv
// ops (as converted models express them): 1024 -> 2048 channels, GLU over
// the channels, then 1024 -> 1024, over 188 positions. Arguments: fp16
// weights (0 or 1), thread cap (1, or 0 for one thread per core).
std::unique_ptr<LoadedModel> pointwiseConvModel(bool fp16, int threads) {
    auto m = std::make_unique<LoadedModel>();
    WeightBlobWriter w;
    auto weight = [&](const std::string& name, std::int64_t rows, std::int64_t cols, unsigned seed) {
        auto v = randomWeights(static_cast<std::size_t>(rows * cols), seed, 1.0f / std::sqrt(float(cols)));
        const std::string type = fp16 ? "fp16" : "fp32";
        auto off = fp16 ? w.addFloat16(v) : w.addFloat32(v);
        return "tensor<" + type + ", [" + std::to_string(rows) + ", " + std::to_string(cols) + ", 1]> " + name +
               " = const()[val = " + blobTensor(type, {rows, cols, 1}, off) + "];\n";
    };
    const std::string c = "tensor<fp32, [1, 1024, 188]> ";
    std::string body = weight("pw1", 2 * kWidth, kWidth, 61) + weight("pw2", kWidth, kWidth, 62) +
                       "tensor<fp32, [1, 2048, 188]> c1 = conv(weight = pw1, x = x);\n" + c + "ga, " + c +
                       "gb = split(axis = int32(1), num_splits = int32(2), x = c1);\n" + c + "gs = sigmoid(x = gb);\n" +
                       c + "glu = mul(x = ga, y = gs);\n" + c + "y = conv(weight = pw2, x = glu);";
    m->model = Model::load(writeModelFolder(m->dir.path() / "pointwise.mlmodelc",
                                            program("tensor<fp32, [1, 1024, 188]> x", body, "y"), &w),
                           withThreads(threads));
    m->flops = 2.0 * kFrames * (2 * kWidth * kWidth + kWidth * kWidth);
    return m;
}

void BM_PointwiseConvPair(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    const bool fp16 = s.range(0) != 0;
    runModel(
        s,
        cached(models, int(s.range(1)) * 2 + int(fp16), [&](int) { return pointwiseConvModel(fp16, int(s.range(1))); }),
        {1, kWidth, kFrames});
}

// The first convolution of a FastConformer's subsampling: 1 -> 256
// channels, kernel 3 × 3, stride 2, over 15 s of 80 mel bins (few products
// per output). Argument: thread cap (1, or 0 for one thread per core).
void BM_SubsamplingConv(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto& m = cached(models, int(s.range(0)), [](int threads) {
        auto m = std::make_unique<LoadedModel>();
        WeightBlobWriter w;
        auto off = w.addFloat32(randomWeights(256 * 9, 63, 1.0f / 3));
        std::string body = "tensor<fp32, [256, 1, 3, 3]> k = const()[val = " + blobTensor("fp32", {256, 1, 3, 3}, off) +
                           "];\ntensor<fp32, [1, 256, 750, 40]> y = conv(pad = tensor<int32, [4]>([1, 1, 1, 1]), "
                           "pad_type = string(\"custom\"), strides = tensor<int32, [2]>([2, 2]), weight = k, x = x);";
        m->model = Model::load(writeModelFolder(m->dir.path() / "subsampling.mlmodelc",
                                                program("tensor<fp32, [1, 1, 1500, 80]> x", body, "y"), &w),
                               withThreads(threads));
        m->flops = 2.0 * 256 * 9 * 750 * 40;
        return m;
    });
    runModel(s, m, {1, 1, 1500, 80});
}

// The attention products of one 8-head layer (scores q·kᵀ, then weights·v
// over 188 frames, 128 per head) and a product of two activations
// [188 × 1024]·[1024 × 1024], as matmul ops of one model, one thread:
// OpenBLAS (argument 0) against our AVX-512 panel kernels (1).
void BM_MatmulProducts(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto& m = cached(models, int(s.range(0)), [](int own) {
        auto m = std::make_unique<LoadedModel>();
        std::string body =
            "tensor<fp32, [8, 188, 188]> sc = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = "
            "q);\n"
            "tensor<fp32, [8, 188, 128]> av = matmul(transpose_x = bool(false), transpose_y = bool(false), x = sc, y = "
            "q);\n"
            "tensor<fp32, [188, 1024]> a = reshape(shape = tensor<int32, [2]>([188, 1024]), x = av);\n"
            "tensor<fp32, [188, 1024]> y = matmul(transpose_x = bool(false), transpose_y = bool(false), x = a, y = "
            "big);";
        ModelConfiguration config = withThreads(1);
        config.matrixKernels = own ? MatrixKernels::avx512 : MatrixKernels::portable;
        m->model = Model::load(
            writeModelFolder(m->dir.path() / "mm.mlmodelc",
                             program("tensor<fp32, [8, 188, 128]> q, tensor<fp32, [1024, 1024]> big", body, "y")),
            config);
        m->flops = 2.0 * 8 * 188 * 188 * 128 * 2 + 2.0 * 188 * 1024 * 1024;
        return m;
    });
    auto x = MultiArray({8, kFrames, 128}, MultiArrayDataType::Float32);
    auto big = MultiArray({kWidth, kWidth}, MultiArrayDataType::Float32);
    auto v = mlrt::testing::randomWeights(static_cast<std::size_t>(big.count()), 98, 0.05f);
    std::copy(v.begin(), v.end(), big.dataAs<float>());
    std::copy(v.begin(), v.begin() + x.count(), x.dataAs<float>());
    DictionaryFeatureProvider in{{"q", x}, {"big", big}};
    for (auto _ : s) benchmark::DoNotOptimize(m.model->prediction(in));
    s.counters["GFLOP/s"] = benchmark::Counter(m.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// scaled_dot_product_attention over 8 heads of 188 frames × 128, one thread:
// its products on OpenBLAS (argument 0) or on our AVX-512 kernels (1).
void BM_AttentionOp(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto& m = cached(models, int(s.range(0)), [](int own) {
        auto m = std::make_unique<LoadedModel>();
        ModelConfiguration config = withThreads(1);
        config.matrixKernels = own ? MatrixKernels::avx512 : MatrixKernels::portable;
        m->model = Model::load(
            writeModelFolder(m->dir.path() / "sdpa.mlmodelc",
                             program("tensor<fp32, [8, 188, 128]> x",
                                     "tensor<fp32, [8, 188, 128]> y = scaled_dot_product_attention(key = x, query = "
                                     "x, value = x);",
                                     "y")),
            config);
        m->flops = 2.0 * 8 * 188 * 188 * 128 * 2;
        return m;
    });
    runModel(s, m, {8, kFrames, 128});
}

// sgemm alone on the linear layer's shape.
void BM_SgemmLinear(benchmark::State& s) {
    openblas_set_num_threads(1);
    auto a = mlrt::testing::randomWeights(kFrames * kWidth, 1, 1),
         w = mlrt::testing::randomWeights(kWidth * kWidth, 2, 1);
    std::vector<float> c(kFrames * kWidth);
    for (auto _ : s)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kFrames, kWidth, kWidth, 1, a.data(), kWidth, w.data(),
                    kWidth, 0, c.data(), kWidth);
    s.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * kFrames * kWidth * kWidth * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// sgemm alone on every matrix product of the conformer block.
void BM_SgemmConformerShapes(benchmark::State& s) {
    openblas_set_num_threads(1);
    struct G {
        int M, N, K, batches;
    };
    const std::vector<G> shapes = {{kFrames, 4 * kWidth, kWidth, 2}, {kFrames, kWidth, 4 * kWidth, 2},
                                   {kFrames, kWidth, kWidth, 4},     {kFrames, kFrames, 128, 8},
                                   {kFrames, 128, kFrames, 8},       {kFrames, 2 * kWidth, kWidth, 1},
                                   {kFrames, kWidth, kWidth, 1}};
    auto big = mlrt::testing::randomWeights(4 * kWidth * kWidth, 3, 1);
    std::vector<float> c(kFrames * 4 * kWidth);
    double flops = 0;
    for (auto& g : shapes) flops += 2.0 * g.M * g.N * g.K * g.batches;
    for (auto _ : s)
        for (auto& g : shapes)
            for (int b = 0; b < g.batches; ++b)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, g.M, g.N, g.K, 1, big.data(), g.K, big.data(), g.K,
                            0, c.data(), g.N);
    s.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// --- Per-step decoding -----------------------------------------------------

constexpr int kHidden = 640;
constexpr int kJointOut = 8198;

std::string weightConst(WeightBlobWriter& w, const std::string& name, std::vector<std::int64_t> dims, unsigned seed) {
    std::int64_t n = 1;
    std::string text;
    for (auto d : dims) {
        n *= d;
        text += (text.empty() ? "" : ", ") + std::to_string(d);
    }
    auto off = w.addFloat32(mlrt::testing::randomWeights(static_cast<std::size_t>(n), seed, 0.05f));
    return "tensor<fp32, [" + text + "]> " + name + " = const()[val = " + blobTensor("fp32", dims, off) + "];\n";
}

void BM_OneRowLinear(benchmark::State& s) {
    static auto m = [] {
        auto m = std::make_unique<LoadedModel>();
        WeightBlobWriter w;
        std::string body = weightConst(w, "w", {kJointOut, kHidden}, 7) + weightConst(w, "b", {kJointOut}, 8) +
                           "tensor<fp32, [1, 8198]> y = linear(bias = b, weight = w, x = x);";
        m->model = Model::load(
            writeModelFolder(m->dir.path() / "row.mlmodelc", program("tensor<fp32, [1, 640]> x", body, "y"), &w),
            withThreads(1));
        m->flops = 2.0 * kJointOut * kHidden;
        return m;
    }();
    runModel(s, *m, {1, kHidden});
}

// The same one-row layer over int8 weights (a scale per row): decoded into
// the float product (argument 0) or multiplied in integers (1).
void BM_OneRowLinearInt8(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    auto& m = cached(models, int(s.range(0)), [](int integer) {
        auto m = std::make_unique<LoadedModel>();
        Weights w(true);
        std::string body = w.add("w", kJointOut, kHidden) + w.vector("b", kJointOut, 0.1f) +
                           "tensor<fp32, [1, 8198]> y = linear(bias = b, weight = w, x = x);";
        m->model = Model::load(writeModelFolder(m->dir.path() / "row8.mlmodelc",
                                                program("tensor<fp32, [1, 640]> x", body, "y"), &w.writer()),
                               withThreads(1, integer != 0));
        m->flops = 2.0 * kJointOut * kHidden;
        return m;
    });
    runModel(s, m, {1, kHidden});
}

void BM_SgemvOneRow(benchmark::State& s) {
    openblas_set_num_threads(1);
    auto w = mlrt::testing::randomWeights(std::size_t(kJointOut) * kHidden, 7, 0.05f),
         x = mlrt::testing::randomWeights(kHidden, 1, 1);
    std::vector<float> y(kJointOut);
    for (auto _ : s) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, kJointOut, kHidden, 1, w.data(), kHidden, x.data(), 1, 0, y.data(), 1);
        benchmark::DoNotOptimize(y.data());
    }
    s.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * kJointOut * kHidden * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One step of a two-layer LSTM prediction network: input and state rows in,
// new state rows out (weights 4 × [2560, 640]), with fp32 weights (first
// argument 0) or int8 weights with a scale per row kept compressed (1); the
// second argument is the model's thread cap.
std::unique_ptr<LoadedModel> lstmStepModel(int int8, int threads) {
    auto m = std::make_unique<LoadedModel>();
    Weights w(int8 != 0);
    const std::string H = std::to_string(kHidden);
    std::string body;
    for (int l = 1; l <= 2; ++l) {
        std::string n = std::to_string(l);
        body += w.add("wih" + n, 4 * kHidden, kHidden) + w.add("whh" + n, 4 * kHidden, kHidden) +
                w.vector("b" + n, 4 * kHidden, 0.01f);
    }
    body += "tensor<fp32, [1, 1, " + H + "]> y1, tensor<fp32, [1, " + H + "]> h1, tensor<fp32, [1, " + H +
            "]> c1 = lstm(bias = b1, initial_c = c, initial_h = h, output_sequence = bool(true), weight_hh = whh1, "
            "weight_ih = wih1, x = x);\n"
            "tensor<fp32, [1, 1, " +
            H + "]> y2, tensor<fp32, [1, " + H + "]> h2, tensor<fp32, [1, " + H +
            "]> c2 = lstm(bias = b2, initial_c = c1, initial_h = h1, output_sequence = bool(true), weight_hh = "
            "whh2, weight_ih = wih2, x = y1);";
    std::string params =
        "tensor<fp32, [1, 1, " + H + "]> x, tensor<fp32, [1, " + H + "]> h, tensor<fp32, [1, " + H + "]> c";
    m->model =
        Model::load(writeModelFolder(m->dir.path() / "lstm.mlmodelc", program(params, body, "y2, h2, c2"), &w.writer()),
                    withThreads(threads));
    m->flops = 2 * 4 * 2.0 * 4 * kHidden * kHidden;
    return m;
}

void BM_LstmStep(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    LoadedModel& m = cached(models, int(s.range(0) * 100 + s.range(1)),
                            [&](int) { return lstmStepModel(int(s.range(0)), int(s.range(1))); });
    MultiArray x({1, 1, kHidden}, MultiArrayDataType::Float32), h({1, kHidden}, MultiArrayDataType::Float32),
        c({1, kHidden}, MultiArrayDataType::Float32);
    auto v = mlrt::testing::randomWeights(kHidden, 5, 1.0f);
    std::copy(v.begin(), v.end(), x.dataAs<float>());
    DictionaryFeatureProvider in{{"x", x}, {"h", h}, {"c", c}};
    for (auto _ : s) benchmark::DoNotOptimize(m.model->prediction(in));
    s.counters["GFLOP/s"] = benchmark::Counter(m.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The products of one LSTM step through sgemv alone.
void BM_SgemvLstmStep(benchmark::State& s) {
    openblas_set_num_threads(1);
    std::vector<std::vector<float>> w;
    for (unsigned i = 0; i < 4; ++i)
        w.push_back(mlrt::testing::randomWeights(std::size_t(4) * kHidden * kHidden, 10 + i, 0.05f));
    auto x = mlrt::testing::randomWeights(kHidden, 1, 1);
    std::vector<float> y(4 * kHidden);
    for (auto _ : s)
        for (auto& m : w) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * kHidden, kHidden, 1, m.data(), kHidden, x.data(), 1, 1,
                        y.data(), 1);
            benchmark::DoNotOptimize(y.data());
        }
    s.counters["GFLOP/s"] =
        benchmark::Counter(2 * 4 * 2.0 * 4 * kHidden * kHidden * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// A whole per-frame decoder step: the two-layer LSTM prediction network
// above and a joint network (encoder and prediction rows each projected to
// 640, added, ReLU, then 640 -> 8198), as a transducer runs it thousands of
// times per utterance. The argument is the model's thread cap.
std::unique_ptr<LoadedModel> perFrameModel(int threads) {
    auto m = std::make_unique<LoadedModel>();
    WeightBlobWriter w;
    const std::string H = std::to_string(kHidden);
    std::string body;
    for (int l = 1; l <= 2; ++l) {
        std::string n = std::to_string(l);
        body += weightConst(w, "wih" + n, {4 * kHidden, kHidden}, 10 + l) +
                weightConst(w, "whh" + n, {4 * kHidden, kHidden}, 20 + l) +
                weightConst(w, "b" + n, {4 * kHidden}, 30 + l);
    }
    body += weightConst(w, "we", {kHidden, kHidden}, 40) + weightConst(w, "wp", {kHidden, kHidden}, 41) +
            weightConst(w, "bj", {kHidden}, 42) + weightConst(w, "wo", {kJointOut, kHidden}, 43) +
            weightConst(w, "bo", {kJointOut}, 44);
    body += "tensor<fp32, [1, 1, " + H + "]> y1, tensor<fp32, [1, " + H + "]> h1, tensor<fp32, [1, " + H +
            "]> c1 = lstm(bias = b1, initial_c = c, initial_h = h, output_sequence = bool(true), weight_hh = whh1, "
            "weight_ih = wih1, x = x);\n"
            "tensor<fp32, [1, 1, " +
            H + "]> y2, tensor<fp32, [1, " + H + "]> h2, tensor<fp32, [1, " + H +
            "]> c2 = lstm(bias = b2, initial_c = c1, initial_h = h1, output_sequence = bool(true), weight_hh = "
            "whh2, weight_ih = wih2, x = y1);\n"
            "tensor<fp32, [1, " +
            H + "]> p = reshape(shape = tensor<int32, [2]>([1, " + H + "]), x = y2);\n" + "tensor<fp32, [1, " + H +
            "]> je = linear(bias = bj, weight = we, x = enc);\n" + "tensor<fp32, [1, " + H +
            "]> jp = linear(weight = wp, x = p);\n" + "tensor<fp32, [1, " + H + "]> js = add(x = je, y = jp);\n" +
            "tensor<fp32, [1, " + H + "]> jr = relu(x = js);\n" +
            "tensor<fp32, [1, 8198]> logits = linear(bias = bo, weight = wo, x = jr);";
    std::string params = "tensor<fp32, [1, 1, " + H + "]> x, tensor<fp32, [1, " + H + "]> h, tensor<fp32, [1, " + H +
                         "]> c, tensor<fp32, [1, " + H + "]> enc";
    m->model =
        Model::load(writeModelFolder(m->dir.path() / "frame.mlmodelc", program(params, body, "logits, h2, c2"), &w),
                    withThreads(threads));
    m->flops = 2 * 4 * 2.0 * 4 * kHidden * kHidden + 2 * 2.0 * kHidden * kHidden + 2.0 * kJointOut * kHidden;
    return m;
}

void BM_PerFrameStep(benchmark::State& s) {
    static std::map<int, std::unique_ptr<LoadedModel>> models;
    LoadedModel& m = cached(models, int(s.range(0)), perFrameModel);
    MultiArray x({1, 1, kHidden}, MultiArrayDataType::Float32), h({1, kHidden}, MultiArrayDataType::Float32),
        c({1, kHidden}, MultiArrayDataType::Float32), enc({1, kHidden}, MultiArrayDataType::Float32);
    auto v = mlrt::testing::randomWeights(kHidden, 5, 1.0f);
    std::copy(v.begin(), v.end(), x.dataAs<float>());
    std::copy(v.begin(), v.end(), enc.dataAs<float>());
    DictionaryFeatureProvider in{{"x", x}, {"h", h}, {"c", c}, {"enc", enc}};
    for (auto _ : s) benchmark::DoNotOptimize(m.model->prediction(in));
    s.counters["GFLOP/s"] = benchmark::Counter(m.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Rounding one conformer activation ([188, 4096]) to fp16 in place, as an
// fp16 program does after every op, against a conversion to binary16 and
// back per element.
void BM_RoundToHalfInPlace(benchmark::State& s) {
    auto v = mlrt::testing::randomWeights(std::size_t(kFrames) * 4 * kWidth, 3, 10.0f);
    for (auto _ : s) {
        roundToHalfInPlace(v.data(), v.size());
        benchmark::DoNotOptimize(v.data());
    }
    s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations() * v.size()));
}
void BM_RoundToHalfByConversion(benchmark::State& s) {
    auto v = mlrt::testing::randomWeights(std::size_t(kFrames) * 4 * kWidth, 3, 10.0f);
    for (auto _ : s) {
        for (auto& x : v) x = halfToFloat(floatToHalf(x));
        benchmark::DoNotOptimize(v.data());
    }
    s.SetItemsProcessed(static_cast<std::int64_t>(s.iterations() * v.size()));
}

// The conformer's channel transposes around its convolution module
// ([1, 188, 1024] -> [1, 1024, 188] into it, and back out of it) by
// permute, and copying the same bytes with memcpy as the reference of this
// run. Arguments: threads (1, or 0 for one per core); 0 into the module, 1
// out of it.
void BM_ChannelTranspose(benchmark::State& s) {
    ThreadPool pool(s.range(0) == 0 ? ThreadPool::hardwareThreads() : static_cast<int>(s.range(0)));
    Tensor in = s.range(1) == 0 ? Tensor::make(DType::F32, {1, kFrames, kWidth})
                                : Tensor::make(DType::F32, {1, kWidth, kFrames});
    const auto v = mlrt::testing::randomWeights(static_cast<std::size_t>(in.count()), 5, 1.0f);
    std::copy(v.begin(), v.end(), in.f());
    for (auto _ : s) benchmark::DoNotOptimize(permute(in, {0, 2, 1}, &pool));
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * in.count() * 4);
}
void BM_ChannelTransposeReferenceCopy(benchmark::State& s) {
    std::vector<float> in(static_cast<std::size_t>(kFrames) * kWidth, 1.0f);
    for (auto _ : s) {
        std::vector<float> out(in.size());
        std::memcpy(out.data(), in.data(), in.size() * 4);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * in.size() * 4));
}

// A decoder-head-sized model with almost no arithmetic: a 16-wide linear
// layer, reshapes, softmax, argmax and top-k over 16 values, four inputs and
// five outputs. Its time is the runtime's fixed cost per prediction.
void BM_TinyModelPrediction(benchmark::State& s) {
    static auto m = [] {
        auto m = std::make_unique<LoadedModel>();
        WeightBlobWriter w;
        std::string body =
            weightConst(w, "w", {16, 16}, 3) + weightConst(w, "b", {16}, 4) +
            "tensor<fp32, [1, 16]> a2 = reshape(x = a, shape = tensor<int32, [2]>([1, 16]));\n"
            "tensor<fp32, [1, 16]> b2 = reshape(x = bb, shape = tensor<int32, [2]>([1, 16]));\n"
            "tensor<fp32, [1, 16]> s = add(x = a2, y = b2);\n"
            "tensor<fp32, [1, 16]> l = linear(bias = b, weight = w, x = s);\n"
            "tensor<fp32, [1, 16]> r = relu(x = l);\n"
            "tensor<int32, [1]> idx = reduce_argmax(x = r, axis = int32(-1), keep_dims = bool(false));\n"
            "tensor<int32, [1, 1, 1]> token = reshape(x = idx, shape = tensor<int32, [3]>([1, 1, 1]));\n"
            "tensor<fp32, [1, 16]> p = softmax(x = r, axis = int32(-1));\n"
            "tensor<fp32, [1]> pm = reduce_max(x = p, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));\n"
            "tensor<fp32, [1, 1, 1]> prob = reshape(x = pm, shape = tensor<int32, [3]>([1, 1, 1]));\n"
            "tensor<fp32, [1, 4]> top, tensor<int32, [1, 4]> ids = topk(x = r, k = int32(4), axis = int32(-1));\n"
            "tensor<int32, [1, 1]> t2 = add(x = t, y = n);";
        std::string params =
            "tensor<fp32, [1, 16, 1]> a, tensor<fp32, [1, 16, 1]> bb, tensor<int32, [1, 1]> t, tensor<int32, [1]> n";
        m->model = Model::load(
            writeModelFolder(m->dir.path() / "tiny.mlmodelc", program(params, body, "token, prob, top, ids, t2"), &w));
        return m;
    }();
    MultiArray a({1, 16, 1}, MultiArrayDataType::Float32), b({1, 16, 1}, MultiArrayDataType::Float32);
    MultiArray t({1, 1}, MultiArrayDataType::Int32), n({1}, MultiArrayDataType::Int32);
    auto v = mlrt::testing::randomWeights(16, 9, 1.0f);
    std::copy(v.begin(), v.end(), a.dataAs<float>());
    DictionaryFeatureProvider in{{"a", a}, {"bb", b}, {"t", t}, {"n", n}};
    for (auto _ : s) benchmark::DoNotOptimize(m->model->prediction(in));
}

BENCHMARK(BM_SgemvOneRow)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRowLinear)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneRowLinearInt8)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SgemvLstmStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LstmStep)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PerFrameStep)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TinyModelPrediction)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChannelTranspose)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ChannelTransposeReferenceCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SgemmLinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatmulProducts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttentionOp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearFp32)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearInt8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SgemmConformerShapes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubsamplingConv)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointwiseConvPair)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerBlockFp32)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerBlockFp16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundToHalfInPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RoundToHalfByConversion)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ConformerBlockInt8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinearInt8Integer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConformerBlockInt8Integer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // --matrix_kernels=automatic|avx512|avx2|portable picks the family of every model here.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], flag = "--matrix_kernels=";
        if (arg.rfind(flag, 0) != 0) continue;
        for (auto k : {MatrixKernels::automatic, MatrixKernels::avx512, MatrixKernels::avx2, MatrixKernels::portable})
            if (arg.substr(flag.size()) == mlrt::toString(k)) benchKernels = k;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::AddCustomContext("blas", mlrt::blasDescription());
    // The family linear layers of the models here ran.
    benchmark::AddCustomContext("matrix_kernels", mlrt::toString(mlrt::resolveMatrixKernels(benchKernels)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
