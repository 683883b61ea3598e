// Linear layers over 8-bit weights run the float product of the decoded
// weights unless the configuration asks for integer products. Those are
// checked against the float product of the same weights expanded: exact
// when the inputs are already 8-bit codes, within the quantisation bound
// otherwise, and the float product itself for inputs that are not finite. Every case runs on
// the AVX-512 VNNI kernels (where the CPU has them) and on the AVX2 ones,
// forced through the matrix family; the two give the same bits.

#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <functional>
#include <limits>

#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "mlrt/ops/integer_gemm.h"
#include "support/mlrt/model_folder.h"

namespace mlrt {
// The kernel family by name in listed test names, not as raw bytes.
static void PrintTo(MatrixKernels kernels, std::ostream* out) { *out << toString(kernels); }

namespace testing {
namespace {

// Output rows that leave a partial panel pair, inputs that leave a partial
// group of four, and row counts below, at and past a tile of rows.
constexpr std::int64_t kProductOut = 45, kProductIn = 70;

struct Layer {
    std::string name;
    std::string weight;        // statements defining `w` [kProductOut, kProductIn]
    std::vector<double> real;  // scale · (code − zero point) of each weight, unrounded
};

std::vector<Layer> layers(WeightBlobWriter& blobs) {
    auto codes = randomWeights(kProductOut * kProductIn, 31, 127.0f);
    std::vector<std::int8_t> q8;
    std::vector<std::uint8_t> u8;
    for (float v : codes) {
        q8.push_back(static_cast<std::int8_t>(std::trunc(v)));
        u8.push_back(static_cast<std::uint8_t>(std::trunc(v) + 128));
    }
    // The extreme codes, where a kernel that saturates 16-bit pair sums
    // would go wrong.
    for (std::size_t k : {0, 3, 71, 500}) {
        q8[k] = k % 2 ? 127 : -128;
        u8[k] = k % 2 ? 255 : 0;
    }
    auto scales = randomWeights(kProductOut, 32, 0.03f);
    std::vector<double> s(scales.begin(), scales.end()), zeros;
    for (std::int64_t r = 0; r < kProductOut; ++r) zeros.push_back(static_cast<double>(90 + 2 * r));
    const std::string type = "tensor<fp32, [45, 70]> ";
    std::vector<double> signedReal, unsignedReal;
    for (std::size_t k = 0; k < q8.size(); ++k) {
        const std::size_t r = k / kProductIn;
        signedReal.push_back(s[r] * q8[k]);
        unsignedReal.push_back(s[r] * (u8[k] - zeros[r]));
    }
    return {
        {"signed codes, a scale per row",
         type + "w = constexpr_blockwise_shift_scale(data = " +
             blobTensor("int8", {kProductOut, kProductIn}, blobs.addInt8(q8)) +
             ", scale = " + tensorLiteral("fp32", {kProductOut, 1}, s) + ");",
         signedReal},
        {"unsigned codes with zero points",
         type + "w = constexpr_affine_dequantize()[axis = int32(0), quantized_data = " +
             blobTensor("uint8", {kProductOut, kProductIn}, blobs.addUInt8(u8)) +
             ", scale = " + tensorLiteral("fp32", {kProductOut}, s) +
             ", zero_point = " + tensorLiteral("uint8", {kProductOut}, zeros) + "];",
         unsignedReal},
    };
}

struct Outputs {
    std::vector<double> y, w;
};

// y = relu(x · wᵀ + b) for x [rows, kProductIn]; with `reference` the program also
// returns w, which keeps it expanded in fp32.
Outputs runLayer(const Layer& layer, WeightBlobWriter& blobs, const std::vector<double>& x, std::int64_t rows,
                 std::optional<bool> integer, bool reference = false, MatrixKernels family = MatrixKernels::automatic) {
    auto bias = randomWeights(kProductOut, 33, 1.0f);
    std::string body = layer.weight + "\ntensor<fp32, [45]> b = const()[val = " +
                       tensorLiteral("fp32", {kProductOut}, std::vector<double>(bias.begin(), bias.end())) +
                       "];\ntensor<fp32, [?, 45]> l = linear(bias = b, weight = w, x = x);\n"
                       "tensor<fp32, [?, 45]> y = relu(x = l);";
    ModelConfiguration config;
    if (integer) config.integerProducts = *integer;  // else the configuration's default
    config.matrixKernels = family;
    ProgramRunner runner(program("tensor<fp32, [?, 70]> x", body, reference ? "y, w" : "y", "ios18"), &blobs, {},
                         config);
    auto out = runner.run(DictionaryFeatureProvider{{"x", makeArray({rows, kProductIn}, x)}});
    Outputs o{values(out->multiArray("y")), {}};
    if (reference) o.w = values(out->multiArray("w"));
    return o;
}

// The parameter is the matrix family the model asks for: automatic runs
// the AVX-512 VNNI kernels where the CPU has them, avx2 the AVX2 ones.
class IntegerProduct : public ::testing::TestWithParam<MatrixKernels> {
protected:
    void SetUp() override {
        if (integerKernelsFor(GetParam()) == IntegerKernels::none) GTEST_SKIP() << "this CPU has no integer kernels";
    }
    MatrixKernels family() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Families, IntegerProduct, ::testing::Values(MatrixKernels::automatic, MatrixKernels::avx2),
                         [](const auto& info) { return std::string(toString(info.param)); });

// Inputs that are whole numbers spanning 254 in each row (zero included)
// quantise to themselves: the integer sums are then the exact products.
// From -127 to 127 that is the zero point's middle, from 0 to 254 a row of
// one sign, which a scale fixed by the largest magnitude alone would halve.
TEST_P(IntegerProduct, WholeNumberInputsGiveTheExactProduct) {
    WeightBlobWriter blobs;
    struct Span {
        double low, high;
    };
    for (const Span span : {Span{-127, 127}, Span{0, 254}})
        for (const auto& layer : layers(blobs)) {
            SCOPED_TRACE(layer.name + " from " + std::to_string(span.low));
            for (std::int64_t rows : {1, 6, 13}) {
                auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 34, 126.0f);
                std::vector<double> x;
                for (float v : raw) x.push_back(std::trunc(v) + (span.low + span.high) / 2);
                for (std::int64_t r = 0; r < rows; ++r) {
                    x[static_cast<std::size_t>(r * kProductIn + r % kProductIn)] = span.high;
                    x[static_cast<std::size_t>(r * kProductIn + (r + 1) % kProductIn)] = span.low;
                }
                auto expanded = runLayer(layer, blobs, x, rows, false, true);
                auto integer = runLayer(layer, blobs, x, rows, true, false, family());
                ASSERT_EQ(integer.y.size(), static_cast<std::size_t>(rows * kProductOut));
                auto bias = randomWeights(kProductOut, 33, 1.0f);
                for (std::int64_t r = 0; r < rows; ++r)
                    for (std::int64_t n = 0; n < kProductOut; ++n) {
                        double dot = bias[static_cast<std::size_t>(n)], magnitude = 0;
                        for (std::int64_t k = 0; k < kProductIn; ++k) {
                            const double term = x[static_cast<std::size_t>(r * kProductIn + k)] *
                                                expanded.w[static_cast<std::size_t>(n * kProductIn + k)];
                            dot += term;
                            magnitude += std::abs(term);
                        }
                        double want = std::max(0.0, dot);
                        // Exact integer sums; only the float scaling back rounds.
                        ASSERT_NEAR(integer.y[static_cast<std::size_t>(r * kProductOut + n)], want,
                                    1e-5 * (1 + std::abs(dot)) + 1e-6 * magnitude)
                            << rows << " rows, element " << r << ", " << n;
                    }
            }
        }
}

// Any other input moves each output by at most half a quantisation step per
// term: Σ|w| · (hi − lo) / 508 (the float product's own rounding aside),
// which is Σ|w| · max|x| / 254 at most, and half that for a row of one sign.
TEST_P(IntegerProduct, OtherInputsStayWithinTheQuantisationBound) {
    WeightBlobWriter blobs;
    struct Case {
        const char* name;
        bool oneSign;
    };
    for (const Case& c : {Case{"both signs", false}, Case{"one sign", true}})
        for (const auto& layer : layers(blobs)) {
            SCOPED_TRACE(std::string(c.name) + ", " + layer.name);
            const std::int64_t rows = 9;
            auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 35, 3.0f);
            std::vector<double> x;
            for (float v : raw) x.push_back(c.oneSign ? std::abs(v) : v);
            auto expanded = runLayer(layer, blobs, x, rows, false, true);
            auto integer = runLayer(layer, blobs, x, rows, true, false, family());
            double largestError = 0;
            for (std::int64_t r = 0; r < rows; ++r) {
                double xmax = 0;
                for (std::int64_t k = 0; k < kProductIn; ++k)
                    xmax = std::max(xmax, std::abs(x[static_cast<std::size_t>(r * kProductIn + k)]));
                const double step = c.oneSign ? xmax / 254 : 2 * xmax / 254;
                for (std::int64_t n = 0; n < kProductOut; ++n) {
                    double wsum = 0;
                    for (std::int64_t k = 0; k < kProductIn; ++k)
                        wsum += std::abs(expanded.w[static_cast<std::size_t>(n * kProductIn + k)]);
                    auto at = static_cast<std::size_t>(r * kProductOut + n);
                    double error = std::abs(integer.y[at] - expanded.y[at]);
                    ASSERT_LE(error, wsum * step / 2 + 1e-5 * (1 + std::abs(expanded.y[at])))
                        << "element " << r << ", " << n;
                    largestError = std::max(largestError, error);
                }
            }
            EXPECT_GT(largestError, 0) << "the integer product did not run";
        }
}

// A row that is not finite, or whose values are too small to scale to 8
// bits (1 / scale overflows), cannot be quantised: the layer runs the float
// product and gives its results to the bit.
TEST_P(IntegerProduct, InputsThatCannotBeQuantisedRunTheFloatProduct) {
    WeightBlobWriter blobs;
    auto layer = layers(blobs).front();
    auto raw = randomWeights(2 * kProductIn, 36, 3.0f);
    struct Case {
        const char* name;
        std::function<void(std::vector<double>&)> spoil;
    };
    const std::vector<Case> cases = {
        {"infinity", [](std::vector<double>& x) { x[5] = std::numeric_limits<double>::infinity(); }},
        {"nan", [](std::vector<double>& x) { x[kProductIn + 3] = std::numeric_limits<double>::quiet_NaN(); }},
        {"tiny row",
         [](std::vector<double>& x) {
             for (std::int64_t k = 0; k < kProductIn; ++k)
                 x[static_cast<std::size_t>(kProductIn + k)] = 1e-38 * (k % 3);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x(raw.begin(), raw.end());
        c.spoil(x);
        auto expanded = runLayer(layer, blobs, x, 2, false, false, family());
        auto integer = runLayer(layer, blobs, x, 2, true, false, family());
        ASSERT_EQ(integer.y.size(), expanded.y.size());
        for (std::size_t i = 0; i < expanded.y.size(); ++i) {
            if (std::isnan(expanded.y[i]))
                EXPECT_TRUE(std::isnan(integer.y[i])) << i;
            else
                EXPECT_EQ(integer.y[i], expanded.y[i]) << i;
        }
    }
}

// A model whose configuration says nothing runs the float product of the
// decoded weights, over one row, a few and many: to float rounding (at
// most K · 2⁻²⁴ of the terms' magnitudes, where quantising x would move
// outputs by about 1e-3 of them). Integer products run only when asked.
TEST(EightBitWeights, RunTheFloatProductUnlessIntegerProductsAreAsked) {
    WeightBlobWriter blobs;
    auto bias = randomWeights(kProductOut, 33, 1.0f);
    for (const auto& layer : layers(blobs))
        for (std::int64_t rows : {1, 4, 13}) {
            SCOPED_TRACE(layer.name + ", " + std::to_string(rows) + " rows");
            auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 51, 1.0f);
            std::vector<double> x(raw.begin(), raw.end());
            auto byDefault = runLayer(layer, blobs, x, rows, std::nullopt);
            ASSERT_EQ(byDefault.y.size(), static_cast<std::size_t>(rows * kProductOut));
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t n = 0; n < kProductOut; ++n) {
                    double dot = bias[static_cast<std::size_t>(n)], magnitude = std::abs(dot);
                    for (std::int64_t k = 0; k < kProductIn; ++k) {
                        const double term = x[static_cast<std::size_t>(r * kProductIn + k)] *
                                            layer.real[static_cast<std::size_t>(n * kProductIn + k)];
                        dot += term;
                        magnitude += std::abs(term);
                    }
                    ASSERT_NEAR(byDefault.y[static_cast<std::size_t>(r * kProductOut + n)], std::max(0.0, dot),
                                (kProductIn + 2) * 0x1p-24 * magnitude)
                        << "element " << r << ", " << n;
                }
            if (integerKernelsFor(MatrixKernels::automatic) != IntegerKernels::none)
                EXPECT_NE(byDefault.y, runLayer(layer, blobs, x, rows, true).y) << "the integer product did not run";
        }
}

// x · wᵀ as a matmul multiplies in integers too (a rank-3 x here); a weight
// that a matmul reads untransposed stays in its row form for every reader,
// so the float products run unchanged.
TEST_P(IntegerProduct, MatmulByTheTransposedWeight) {
    WeightBlobWriter blobs;
    auto layer = layers(blobs).front();
    auto raw = randomWeights(2 * 3 * kProductIn, 37, 2.0f);
    std::vector<double> x(raw.begin(), raw.end());
    auto run = [&](const std::string& body, const std::string& outputs, bool integer) {
        ModelConfiguration config;
        config.integerProducts = integer;
        config.matrixKernels = family();
        ProgramRunner runner(program("tensor<fp32, [2, 3, 70]> x", layer.weight + "\n" + body, outputs, "ios18"),
                             &blobs, {}, config);
        return runner.run(DictionaryFeatureProvider{{"x", makeArray({2, 3, kProductIn}, x)}});
    };
    const std::string transposed =
        "tensor<fp32, [2, 3, 45]> y = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = w);";
    auto reference = run(transposed, "y, w", false);
    auto integer = run(transposed, "y", true);
    auto want = values(reference->multiArray("y")), got = values(integer->multiArray("y")),
         w = values(reference->multiArray("w"));
    ASSERT_EQ(integer->multiArray("y").shape(), (Shape{2, 3, kProductOut}));
    double largestError = 0;
    for (std::int64_t r = 0; r < 6; ++r) {
        double xmax = 0;
        for (std::int64_t k = 0; k < kProductIn; ++k)
            xmax = std::max(xmax, std::abs(x[static_cast<std::size_t>(r * kProductIn + k)]));
        for (std::int64_t n = 0; n < kProductOut; ++n) {
            double wsum = 0;
            for (std::int64_t k = 0; k < kProductIn; ++k)
                wsum += std::abs(w[static_cast<std::size_t>(n * kProductIn + k)]);
            auto at = static_cast<std::size_t>(r * kProductOut + n);
            ASSERT_LE(std::abs(got[at] - want[at]), wsum * xmax / 254 + 1e-5 * (1 + std::abs(want[at])));
            largestError = std::max(largestError, std::abs(got[at] - want[at]));
        }
    }
    EXPECT_GT(largestError, 0) << "the integer product did not run";

    const std::string shared =
        "tensor<fp32, [2, 3, 45]> y = linear(weight = w, x = x);\ntensor<fp32, [70, 70]> v = "
        "matmul(transpose_x = bool(true), transpose_y = bool(false), x = w, y = w);";
    auto floats = run(shared, "y, v", false);
    auto asked = run(shared, "y, v", true);
    EXPECT_EQ(values(asked->multiArray("y")), values(floats->multiArray("y")));
    EXPECT_EQ(values(asked->multiArray("v")), values(floats->multiArray("v")));
}

// The integer layout replaces the row-by-row codes: one copy of the weights.
TEST_P(IntegerProduct, WeightsAreHeldOnce) {
    WeightBlobWriter blobs;
    auto layer = layers(blobs).front();
    std::string mil = program("tensor<fp32, [?, 70]> x",
                              layer.weight + "\ntensor<fp32, [?, 45]> y = linear(weight = w, x = x);", "y", "ios18");
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "w.mlmodelc", mil, &blobs);
    mil::Program parsed = mil::parseProgram(mil);
    ConstantLoader loader(folder);
    FunctionPlan plan(parsed.functions.at(0), loader, 1000, family(), true);
    EXPECT_LE(plan.constantBytes(), integerPanelBytes(kProductOut, kProductIn) + 3 * kProductOut * 4);
}

// Both kernels give the same integer sums, so the same outputs to the bit.
TEST(IntegerKernels, AvxTwoAndVnniGiveTheSameBits) {
    if (integerKernelsFor(MatrixKernels::automatic) != IntegerKernels::avx512vnni)
        GTEST_SKIP() << "this CPU has no AVX-512 VNNI";
    WeightBlobWriter blobs;
    for (const auto& layer : layers(blobs)) {
        SCOPED_TRACE(layer.name);
        for (std::int64_t rows : {1, 7, 13}) {
            auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 38, 5.0f);
            std::vector<double> x(raw.begin(), raw.end());
            auto vnni = runLayer(layer, blobs, x, rows, true, false, MatrixKernels::automatic);
            auto avx2 = runLayer(layer, blobs, x, rows, true, false, MatrixKernels::avx2);
            EXPECT_EQ(vnni.y, avx2.y) << rows << " rows";
        }
    }
}

// A layer whose input the program quantised and dequantised itself:
// quantize → dequantize → linear over 8-bit weights. The codes are
// multiplied as they are, without the runtime's own quantisation and
// without the configuration asking for integer products, so each output
// is the exact sum rounded once (plus the bias), whatever the zero point.
struct QuantisedInputCase {
    std::string name;
    std::string codeType;
    int zero;
};

TEST_P(IntegerProduct, ExplicitlyQuantisedInputsMultiplyTheirCodes) {
    const std::vector<QuantisedInputCase> cases = {
        {"int8 codes with a zero point", "int8", -3},
        {"int8 codes", "int8", 0},
        {"uint8 codes around 128", "uint8", 128},
        {"uint8 codes from 0", "uint8", 0},
    };
    const double s = 0.0371;
    const std::int64_t rows = 7;
    WeightBlobWriter blobs;
    auto layerList = layers(blobs);
    // Inputs past the codes' range on both sides, so some codes clip.
    auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 39, 5.2f);
    std::vector<double> x(raw.begin(), raw.end());
    auto bias = randomWeights(kProductOut, 33, 1.0f);
    for (const auto& layer : layerList)
        for (const auto& q : cases) {
            SCOPED_TRACE(layer.name + ", " + q.name);
            const std::string zero = q.codeType + "(" + std::to_string(q.zero) + ")";
            const std::string scale = "fp32(" + std::to_string(s) + ")";
            std::string body =
                layer.weight + "\ntensor<fp32, [45]> b = const()[val = " +
                tensorLiteral("fp32", {kProductOut}, std::vector<double>(bias.begin(), bias.end())) + "];\ntensor<" +
                q.codeType + ", [?, 70]> xq = quantize(input = x, output_dtype = string(\"" + q.codeType +
                "\"), scale = " + scale + ", zero_point = " + zero +
                ");\ntensor<fp32, [?, 70]> xd = dequantize(input = xq, scale = " + scale + ", zero_point = " + zero +
                ");\ntensor<fp32, [?, 45]> y = linear(bias = b, weight = w, x = xd);";
            const std::string mil = program("tensor<fp32, [?, 70]> x", body, "y", "ios18");
            ModelConfiguration config;
            config.matrixKernels = family();
            ProgramRunner runner(mil, &blobs, {}, config);
            auto got =
                values(runner.run(DictionaryFeatureProvider{{"x", makeArray({rows, kProductIn}, x)}})->multiArray("y"));
            const auto& w = layer.real;
            // The codes as quantize makes them (ties to even), then the sums in double.
            const double lo = q.codeType == "int8" ? -128 : 0, hi = q.codeType == "int8" ? 127 : 255;
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t n = 0; n < kProductOut; ++n) {
                    double dot = 0;
                    for (std::int64_t k = 0; k < kProductIn; ++k) {
                        const float xf = static_cast<float>(x[static_cast<std::size_t>(r * kProductIn + k)]);
                        const double code = std::clamp(
                            static_cast<double>(std::nearbyint(xf / static_cast<float>(s))) + q.zero, lo, hi);
                        double term =
                            static_cast<float>(s) * (code - q.zero) * w[static_cast<std::size_t>(n * kProductIn + k)];
                        dot += term;
                    }
                    const double want = dot + bias[static_cast<std::size_t>(n)];
                    const double at = got[static_cast<std::size_t>(r * kProductOut + n)];
                    // Exact sums: a few roundings of the result itself (a float
                    // product of the weights rounded to fp32 is off by
                    // roundings of every term).
                    const double tolerance = 4e-7 * (std::abs(dot) + std::abs(want));
                    ASSERT_NEAR(at, want, tolerance) << "element " << r << ", " << n;
                }
            // The weights were laid out for integer products, though the
            // configuration did not ask for them.
            TempDir dir;
            mil::Program parsed = mil::parseProgram(mil);
            ConstantLoader loader(writeModelFolder(dir.path() / "q.mlmodelc", mil, &blobs));
            FunctionPlan plan(parsed.functions.at(0), loader, 1000, family(), false);
            EXPECT_LE(plan.constantBytes(), integerPanelBytes(kProductOut, kProductIn) + 8 * kProductOut * 4);
        }
}

}  // namespace
}  // namespace testing
}  // namespace mlrt
