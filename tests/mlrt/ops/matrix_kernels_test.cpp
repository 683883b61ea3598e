// Linear layers on each family of matrix kernels this CPU can run (chosen
// through the model's configuration): products of every edge size against
// sums in double precision, and the same bits whatever the storage of the
// weights or the number of threads.

#include <cmath>

#include "mlrt/array/cpu_dispatch.h"
#include "mlrt/array/half.h"
#include "mlrt/ops/matrix_kernels.h"
#include "mlrt/ops/panel_gemm.h"
#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

const MatrixKernels kFamilies[] = {MatrixKernels::portable, MatrixKernels::avx2, MatrixKernels::avx512};

ModelConfiguration configured(MatrixKernels family, int threads) {
    ModelConfiguration c;
    c.matrixKernels = family;
    c.maximumThreads = threads;
    // Every weight form through the float kernels, 8-bit codes included.
    c.integerProducts = false;
    return c;
}

std::string dims(std::int64_t a, std::int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

struct Size {
    std::int64_t M, N, K;
};

TEST(MatrixKernels, LinearMatchesDoubleSumsForEveryEdgeSize) {
    // Rows not a multiple of any tile height, columns one, a partial panel,
    // whole panels, padded panels kept and laid out per call, and depths
    // across the kernels' 256-deep passes.
    const std::vector<Size> sizes = {{1, 1, 1},    {5, 16, 7},   {13, 33, 300}, {37, 70, 513},
                                     {7, 64, 256}, {9, 264, 40}, {1, 96, 1030}, {3, 50, 20}};
    for (MatrixKernels family : kFamilies) {
        if (resolveMatrixKernels(family) != family) continue;  // this CPU lacks it
        for (const auto& s : sizes) {
            SCOPED_TRACE(std::string(toString(family)) + " M=" + std::to_string(s.M) + " N=" + std::to_string(s.N) +
                         " K=" + std::to_string(s.K));
            auto x = randomValues(static_cast<std::size_t>(s.M * s.K), 101);
            auto w = randomValues(static_cast<std::size_t>(s.N * s.K), 102);
            auto b = randomValues(static_cast<std::size_t>(s.N), 103);
            std::string body =
                "tensor<fp32, " + dims(s.N, s.K) + "> w = const()[val = " + tensorLiteral("fp32", {s.N, s.K}, w) +
                "];\ntensor<fp32, [" + std::to_string(s.N) + "]> b = const()[val = " + tensorLiteral("fp32", {s.N}, b) +
                "];\ntensor<fp32, " + dims(s.M, s.N) + "> h = linear(bias = b, weight = w, x = x);\ntensor<fp32, " +
                dims(s.M, s.N) + "> y = relu(x = h);";
            ProgramRunner runner(program("tensor<fp32, " + dims(s.M, s.K) + "> x", body, "y"), nullptr, {},
                                 configured(family, 0));
            DictionaryFeatureProvider in{{"x", makeArray({s.M, s.K}, x)}};
            std::vector<double> expected;
            for (std::int64_t i = 0; i < s.M; ++i)
                for (std::int64_t j = 0; j < s.N; ++j) {
                    double sum = b[static_cast<std::size_t>(j)];
                    for (std::int64_t k = 0; k < s.K; ++k)
                        sum += x[static_cast<std::size_t>(i * s.K + k)] * w[static_cast<std::size_t>(j * s.K + k)];
                    expected.push_back(std::max(0.0, sum));
                }
            expectNear(runner.run(in)->multiArray("y"), {s.M, s.N}, expected, 2e-5 * std::sqrt(double(s.K)));
        }
    }
}

// One weight matrix in three forms: fp32 laid out in panels at load, fp32
// also returned (so laid out per call), and 8-bit codes with a scale per row
// decoded per call. Each of our own families must give the same bits for
// all three, and for one thread and all cores (the portable path hands
// blocks to OpenBLAS, whose sums may differ by rounding between them).
TEST(MatrixKernels, EveryWeightFormAndThreadCountGivesTheSameBits) {
    const std::int64_t M = 21, N = 264, K = 300;
    std::vector<std::int8_t> q;
    for (float v : randomWeights(static_cast<std::size_t>(N * K), 111, 127.0f))
        q.push_back(static_cast<std::int8_t>(v));
    auto sv = randomWeights(static_cast<std::size_t>(N), 112, 0.01f);
    std::vector<double> scales(sv.begin(), sv.end()), expanded;
    for (std::int64_t k = 0; k < N * K; ++k)
        expanded.push_back(static_cast<float>(scales[static_cast<std::size_t>(k / K)]) *
                           static_cast<float>(q[static_cast<std::size_t>(k)]));
    WeightBlobWriter blobs;
    auto qOff = blobs.addInt8(q);
    const std::string type = "tensor<fp32, " + dims(N, K) + "> ";
    const std::string plain = type + "w = const()[val = " + tensorLiteral("fp32", {N, K}, expanded) + "];\n";
    const std::string codes = type + "w = constexpr_blockwise_shift_scale(data = " + blobTensor("int8", {N, K}, qOff) +
                              ", scale = " + tensorLiteral("fp32", {N, 1}, scales) + ");\n";
    const std::string product = "tensor<fp32, " + dims(M, N) + "> y = linear(weight = w, x = x);";
    const std::string params = "tensor<fp32, " + dims(M, K) + "> x";
    auto xv = randomWeights(static_cast<std::size_t>(M * K), 113, 1.0f);
    DictionaryFeatureProvider in{{"x", makeArray({M, K}, std::vector<double>(xv.begin(), xv.end()))}};
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        SCOPED_TRACE(toString(family));
        auto reference = values(ProgramRunner(program(params, plain + product, "y"), nullptr, {}, configured(family, 1))
                                    .run(in)
                                    ->multiArray("y"));
        struct Form {
            std::string name, program;
            const WeightBlobWriter* blobs;
            int threads;
        };
        const std::vector<Form> forms = {
            {"panels at load, all cores", program(params, plain + product, "y"), nullptr, 0},
            {"plain, per call", program(params, plain + product, "y, w"), nullptr, 1},
            {"plain, per call, all cores", program(params, plain + product, "y, w"), nullptr, 0},
            {"8-bit codes", program(params, codes + product, "y"), &blobs, 1},
            {"8-bit codes, all cores", program(params, codes + product, "y"), &blobs, 0},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(f.name);
            ProgramRunner runner(f.program, f.blobs, {}, configured(family, f.threads));
            EXPECT_EQ(values(runner.run(in)->multiArray("y")), reference);
        }
    }
}

// A linear layer large enough to split, over rows that fill no whole
// number of tiles and columns that fill no whole number of panels: its
// ranges end inside a panel, so some threads multiply part of a panel's
// rows, each followed by the bias and the activation. Every thread count
// must give the bits of one thread.
TEST(MatrixKernels, ALinearSplitInsidePanelsGivesTheBitsOfOneThread) {
    const std::int64_t M = 100, N = 264, K = 300;
    auto w = randomValues(static_cast<std::size_t>(N * K), 121);
    auto b = randomValues(static_cast<std::size_t>(N), 122);
    auto x = randomValues(static_cast<std::size_t>(M * K), 123);
    const std::string body = "tensor<fp32, " + dims(N, K) + "> w = const()[val = " + tensorLiteral("fp32", {N, K}, w) +
                             "];\ntensor<fp32, [" + std::to_string(N) +
                             "]> b = const()[val = " + tensorLiteral("fp32", {N}, b) + "];\ntensor<fp32, " +
                             dims(M, N) + "> h = linear(bias = b, weight = w, x = x);\ntensor<fp32, " + dims(M, N) +
                             "> y = relu(x = h);";
    const std::string text = program("tensor<fp32, " + dims(M, K) + "> x", body, "y");
    DictionaryFeatureProvider in{{"x", makeArray({M, K}, x)}};
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        SCOPED_TRACE(toString(family));
        const auto reference = values(ProgramRunner(text, nullptr, {}, configured(family, 1)).run(in)->multiArray("y"));
        for (int threads : {2, 3, 0}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(values(ProgramRunner(text, nullptr, {}, configured(family, threads)).run(in)->multiArray("y")),
                      reference);
        }
    }
}

// fp16 weights are held in panels as binary16 and widened by the kernels:
// the same bits as fp32 weights of the same values, on every family, for
// a few rows and many, on one thread and all cores, and when the weights are
// also read elsewhere (then they stay row by row and are decoded per call).
TEST(MatrixKernels, HalfWeightsInPanelsGiveTheBitsOfTheirFloatValues) {
    const std::int64_t N = 96, K = 300;  // whole panels: a mostly padded last panel stays row by row
    std::vector<float> halves = randomWeights(static_cast<std::size_t>(N * K), 121, 0.5f);
    roundToHalfInPlace(halves.data(), halves.size());
    WeightBlobWriter blobs;
    auto hOff = blobs.addFloat16(halves);
    const std::string type = dims(N, K) + "> w = ";
    const std::string asFloats =
        "tensor<fp32, " + type +
        "const()[val = " + tensorLiteral("fp32", {N, K}, std::vector<double>(halves.begin(), halves.end())) + "];\n";
    const std::string asHalves = "tensor<fp16, " + type + "const()[val = " + blobTensor("fp16", {N, K}, hOff) + "];\n";
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        for (std::int64_t M : {1, 3, 29}) {
            const std::string product = "tensor<fp32, " + dims(M, N) + "> y = linear(weight = w, x = x);";
            const std::string params = "tensor<fp32, " + dims(M, K) + "> x";
            auto xv = randomWeights(static_cast<std::size_t>(M * K), 122, 1.0f);
            DictionaryFeatureProvider in{{"x", makeArray({M, K}, std::vector<double>(xv.begin(), xv.end()))}};
            for (int threads : {1, 0})
                for (const char* outputs : {"y", "y, w"}) {
                    SCOPED_TRACE(std::string(toString(family)) + " M=" + std::to_string(M) +
                                 " threads=" + std::to_string(threads) + " outputs=" + outputs);
                    ProgramRunner floats(program(params, asFloats + product, outputs), nullptr, {},
                                         configured(family, threads));
                    ProgramRunner halfWeights(program(params, asHalves + product, outputs), &blobs, {},
                                              configured(family, threads));
                    EXPECT_EQ(values(halfWeights.run(in)->multiArray("y")), values(floats.run(in)->multiArray("y")));
                }
        }
    }
}

// Convolutions run their products on the same kernels, with the columns of
// the unrolled input as the panel operand: grouped, strided and padded, for
// a lone item (written in place) and a batch (one product over all items),
// and a pointwise one that reads its input directly.
TEST(MatrixKernels, ConvolutionsMatchDirectSumsOnEveryFamily) {
    struct Case {
        int n, cin, cout, h, w, k, groups, stride, pad;
    };
    const std::vector<Case> cases = {{1, 6, 40, 9, 11, 3, 2, 2, 1},
                                     {3, 4, 18, 7, 6, 3, 1, 1, 1},
                                     {1, 5, 33, 6, 7, 1, 1, 1, 0},
                                     // One group with the weights as the panel operand: a partial last
                                     // panel over a batch, strided, and pointwise over many positions.
                                     {3, 4, 120, 7, 6, 3, 1, 1, 1},
                                     {2, 6, 64, 9, 11, 3, 1, 2, 1},
                                     {1, 8, 64, 13, 15, 1, 1, 1, 0}};
    unsigned seed = 120;
    for (MatrixKernels family : kFamilies) {
        if (resolveMatrixKernels(family) != family) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(toString(family)) + " batch " + std::to_string(c.n) + " kernel " +
                         std::to_string(c.k) + " groups " + std::to_string(c.groups));
            int gi = c.cin / c.groups, oh = 0, ow = 0;
            auto x = randomValues(static_cast<std::size_t>(c.n * c.cin * c.h * c.w), seed++);
            auto w = randomValues(static_cast<std::size_t>(c.cout * gi * c.k * c.k), seed++);
            auto expected = conv2dRef(x, w, {}, c.n, c.cin, c.h, c.w, c.cout, c.k, c.k, c.groups, c.stride, c.stride, 1,
                                      1, c.pad, c.pad, c.pad, c.pad, oh, ow);
            std::vector<std::int64_t> xShape{c.n, c.cin, c.h, c.w}, wShape{c.cout, gi, c.k, c.k},
                outShape{c.n, c.cout, oh, ow};
            auto list = [](const std::vector<std::int64_t>& v) {
                std::string t;
                for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + std::to_string(v[i]);
                return t;
            };
            std::string p = std::to_string(c.pad), st = std::to_string(c.stride);
            std::string body = "tensor<fp32, [" + list(wShape) +
                               "]> w = const()[val = " + tensorLiteral("fp32", wShape, w) + "];\ntensor<fp32, [" +
                               list(outShape) + "]> y = conv(groups = int32(" + std::to_string(c.groups) +
                               "), pad = tensor<int32, [4]>([" + p + ", " + p + ", " + p + ", " + p +
                               "]), pad_type = string(\"custom\"), strides = tensor<int32, [2]>([" + st + ", " + st +
                               "]), weight = w, x = x);";
            ProgramRunner runner(program("tensor<fp32, [" + list(xShape) + "]> x", body, "y"), nullptr, {},
                                 configured(family, 0));
            expectNear(runner.run(DictionaryFeatureProvider{{"x", makeArray(xShape, x)}})->multiArray("y"), outShape,
                       expected, 1e-5);
        }
    }
}

// A one-group pointwise convolution is the linear layer over the input's
// transpose, and on our own kernels it must give that layer's bits: with
// its weights laid out at load or per call (also returned), as fp32 or
// fp16, on one thread or all cores. The positions (two items of 75) are cut
// into chunks, one of which spans both items, and the depth crosses the
// kernels' 256-deep passes.
TEST(MatrixKernels, PointwiseConvolutionsGiveTheBitsOfTheLinearLayer) {
    const std::int64_t N = 2, L = 75, Cin = 300, Cout = 64;
    std::vector<float> halves = randomWeights(static_cast<std::size_t>(Cout * Cin), 131, 0.5f);
    roundToHalfInPlace(halves.data(), halves.size());
    const std::vector<double> wv(halves.begin(), halves.end());
    auto bv = randomWeights(static_cast<std::size_t>(Cout), 132, 1.0f);
    const std::vector<double> bias(bv.begin(), bv.end());
    WeightBlobWriter blobs;
    const auto convHalves = blobs.addFloat16(halves), linearHalves = blobs.addFloat16(halves);
    const std::string convType = "[64, 300, 1]> wc = ", linearType = "[64, 300]> wl = ";
    const std::string asFloats = "tensor<fp32, " + convType +
                                 "const()[val = " + tensorLiteral("fp32", {Cout, Cin, 1}, wv) + "];\ntensor<fp32, " +
                                 linearType + "const()[val = " + tensorLiteral("fp32", {Cout, Cin}, wv) + "];\n";
    const std::string asHalves =
        "tensor<fp16, " + convType + "const()[val = " + blobTensor("fp16", {Cout, Cin, 1}, convHalves) +
        "];\ntensor<fp16, " + linearType + "const()[val = " + blobTensor("fp16", {Cout, Cin}, linearHalves) + "];\n";
    const std::string products =
        "tensor<fp32, [64]> b = const()[val = " + tensorLiteral("fp32", {Cout}, bias) +
        "];\ntensor<fp32, [2, 64, 75]> y = conv(bias = b, weight = wc, x = x);\n"
        "tensor<fp32, [2, 75, 300]> xt = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x);\n"
        "tensor<fp32, [2, 75, 64]> z = linear(bias = b, weight = wl, x = xt);";
    const std::string params = "tensor<fp32, [2, 300, 75]> x";
    auto xv = randomWeights(static_cast<std::size_t>(N * Cin * L), 133, 1.0f);
    DictionaryFeatureProvider in{{"x", makeArray({N, Cin, L}, std::vector<double>(xv.begin(), xv.end()))}};
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        for (bool half : {false, true})
            for (int threads : {1, 0})
                for (const char* outputs : {"y, z", "y, z, wc"}) {
                    SCOPED_TRACE(std::string(toString(family)) + (half ? " fp16" : " fp32") +
                                 " threads=" + std::to_string(threads) + " outputs=" + outputs);
                    ProgramRunner runner(program(params, (half ? asHalves : asFloats) + products, outputs),
                                         half ? &blobs : nullptr, {}, configured(family, threads));
                    auto result = runner.run(in);
                    auto y = values(result->multiArray("y")), z = values(result->multiArray("z"));
                    ASSERT_EQ(y.size(), z.size());
                    std::size_t differing = 0;
                    for (std::int64_t n = 0; n < N; ++n)
                        for (std::int64_t oc = 0; oc < Cout; ++oc)
                            for (std::int64_t p = 0; p < L; ++p)
                                differing += y[static_cast<std::size_t>((n * Cout + oc) * L + p)] !=
                                             z[static_cast<std::size_t>((n * L + p) * Cout + oc)];
                    EXPECT_EQ(differing, 0u);
                }
    }
}

TEST(MatrixKernels, AFamilyTheCpuLacksFallsBackToOneItHas) {
    // Whatever is asked, the answer is something this CPU runs, never
    // "automatic", and never above what was asked.
    for (MatrixKernels family : {MatrixKernels::automatic, MatrixKernels::avx512, MatrixKernels::avx2}) {
        MatrixKernels got = resolveMatrixKernels(family);
        EXPECT_NE(got, MatrixKernels::automatic);
        if (family == MatrixKernels::avx2) EXPECT_NE(got, MatrixKernels::avx512);
    }
    EXPECT_EQ(resolveMatrixKernels(MatrixKernels::portable), MatrixKernels::portable);
    EXPECT_EQ(resolveMatrixKernels(MatrixKernels::automatic),
              cpu::has(cpu::Feature::avx512f) && cpu::has(cpu::Feature::fma) ? MatrixKernels::avx512
                                                                             : MatrixKernels::portable);
    EXPECT_EQ(resolveMatrixKernels(MatrixKernels::avx2), cpu::has(cpu::Feature::avx2) && cpu::has(cpu::Feature::fma)
                                                             ? MatrixKernels::avx2
                                                             : MatrixKernels::portable);
}

}  // namespace
}  // namespace mlrt::testing

namespace mlrt::testing {
namespace {

// A product whose right operand is binary16 (a state read directly) gives
// the bits of the same product over its float values, for both layouts of
// the operand: its rows transposed into panels thirty-two columns at a time
// in registers, by gathers for the last columns and one by one past the
// last sixteen rows; and its column strips copied.
TEST(MatrixKernels, HalfRightOperandsGiveTheBitsOfTheirFloatValues) {
    struct Case {
        std::int64_t M, N, K;
    };
    const Case cases[] = {{1, 1024, 64}, {2, 37, 96}, {13, 16, 40}, {3, 50, 31}, {1, 33, 1}, {5, 64, 130}};
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        if (resolveMatrixKernels(family) != family) continue;
        for (const auto& c : cases)
            for (bool ty : {true, false}) {
                SCOPED_TRACE(std::string(toString(family)) + " M=" + std::to_string(c.M) + " N=" + std::to_string(c.N) +
                             " K=" + std::to_string(c.K) + (ty ? " transposed" : ""));
                const auto a = randomWeights(static_cast<std::size_t>(c.M * c.K), 141, 1.0f);
                std::vector<float> b = randomWeights(static_cast<std::size_t>(c.N * c.K), 142, 1.0f);
                roundToHalfInPlace(b.data(), b.size());
                std::vector<std::uint16_t> halves(b.size());
                floatToHalf(b.data(), halves.data(), b.size());
                const std::int64_t ldb = ty ? c.K : c.N;
                std::vector<float> fromFloats(static_cast<std::size_t>(c.M * c.N)), fromHalves(fromFloats.size());
                panelMatmul(nullptr, family, false, ty, c.M, c.N, c.K, 0.5f, a.data(), c.K, b.data(), ldb,
                            fromFloats.data());
                panelMatmul(nullptr, family, false, ty, c.M, c.N, c.K, 0.5f, a.data(), c.K, halves.data(), ldb,
                            fromHalves.data());
                EXPECT_EQ(fromHalves, fromFloats);
            }
    }
}

}  // namespace
}  // namespace mlrt::testing
