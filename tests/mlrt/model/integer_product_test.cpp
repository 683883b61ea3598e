// Linear layers over 8-bit weights multiplied in integers, checked against
// the float product of the same weights expanded: exact when the inputs are
// already 8-bit codes, within the quantisation bound otherwise, and the
// float product itself for inputs that are not finite.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "mlrt/ops/integer_gemm.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

// Output rows that leave a partial panel pair, inputs that leave a partial
// group of four, and row counts below, at and past a tile of rows.
constexpr std::int64_t kProductOut = 45, kProductIn = 70;

struct Layer {
    std::string name;
    std::string weight;  // statements defining `w` [kProductOut, kProductIn]
};

std::vector<Layer> layers(WeightBlobWriter& blobs) {
    auto codes = randomWeights(kProductOut * kProductIn, 31, 127.0f);
    std::vector<std::int8_t> q8;
    std::vector<std::uint8_t> u8;
    for (float v : codes) {
        q8.push_back(static_cast<std::int8_t>(std::trunc(v)));
        u8.push_back(static_cast<std::uint8_t>(std::trunc(v) + 128));
    }
    auto scales = randomWeights(kProductOut, 32, 0.03f);
    std::vector<double> s(scales.begin(), scales.end()), zeros;
    for (std::int64_t r = 0; r < kProductOut; ++r) zeros.push_back(static_cast<double>(90 + 2 * r));
    const std::string type = "tensor<fp32, [45, 70]> ";
    return {
        {"signed codes, a scale per row", type + "w = constexpr_blockwise_shift_scale(data = " +
                                              blobTensor("int8", {kProductOut, kProductIn}, blobs.addInt8(q8)) +
                                              ", scale = " + tensorLiteral("fp32", {kProductOut, 1}, s) + ");"},
        {"unsigned codes with zero points",
         type + "w = constexpr_affine_dequantize()[axis = int32(0), quantized_data = " +
             blobTensor("uint8", {kProductOut, kProductIn}, blobs.addUInt8(u8)) +
             ", scale = " + tensorLiteral("fp32", {kProductOut}, s) +
             ", zero_point = " + tensorLiteral("uint8", {kProductOut}, zeros) + "];"},
    };
}

struct Outputs {
    std::vector<double> y, w;
};

// y = relu(x · wᵀ + b) for x [rows, kProductIn]; with `reference` the program also
// returns w, which keeps it expanded in fp32.
Outputs runLayer(const Layer& layer, WeightBlobWriter& blobs, const std::vector<double>& x, std::int64_t rows,
                 bool integer, bool reference = false) {
    auto bias = randomWeights(kProductOut, 33, 1.0f);
    std::string body = layer.weight + "\ntensor<fp32, [45]> b = const()[val = " +
                       tensorLiteral("fp32", {kProductOut}, std::vector<double>(bias.begin(), bias.end())) +
                       "];\ntensor<fp32, [?, 45]> l = linear(bias = b, weight = w, x = x);\n"
                       "tensor<fp32, [?, 45]> y = relu(x = l);";
    ModelConfiguration config;
    config.integerProducts = integer;
    ProgramRunner runner(program("tensor<fp32, [?, 70]> x", body, reference ? "y, w" : "y", "ios18"), &blobs, {},
                         config);
    auto out = runner.run(DictionaryFeatureProvider{{"x", makeArray({rows, kProductIn}, x)}});
    Outputs o{values(out->multiArray("y")), {}};
    if (reference) o.w = values(out->multiArray("w"));
    return o;
}

class IntegerProduct : public ::testing::Test {
protected:
    void SetUp() override {
        if (!integerProductsSupported()) GTEST_SKIP() << "this CPU has no AVX-512 VNNI";
    }
};

// Inputs that are whole numbers with a row maximum of 127 quantise to
// themselves: the integer sums are then the exact products.
TEST_F(IntegerProduct, WholeNumberInputsGiveTheExactProduct) {
    WeightBlobWriter blobs;
    for (const auto& layer : layers(blobs)) {
        SCOPED_TRACE(layer.name);
        for (std::int64_t rows : {1, 6, 13}) {
            auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 34, 126.0f);
            std::vector<double> x;
            for (float v : raw) x.push_back(std::trunc(v));
            for (std::int64_t r = 0; r < rows; ++r) x[static_cast<std::size_t>(r * kProductIn + r % kProductIn)] = 127;
            auto expanded = runLayer(layer, blobs, x, rows, false, true);
            auto integer = runLayer(layer, blobs, x, rows, true);
            ASSERT_EQ(integer.y.size(), static_cast<std::size_t>(rows * kProductOut));
            auto bias = randomWeights(kProductOut, 33, 1.0f);
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t n = 0; n < kProductOut; ++n) {
                    double dot = bias[static_cast<std::size_t>(n)];
                    for (std::int64_t k = 0; k < kProductIn; ++k)
                        dot += x[static_cast<std::size_t>(r * kProductIn + k)] *
                               expanded.w[static_cast<std::size_t>(n * kProductIn + k)];
                    double want = std::max(0.0, dot);
                    ASSERT_NEAR(integer.y[static_cast<std::size_t>(r * kProductOut + n)], want,
                                1e-5 * (1 + std::abs(dot)))
                        << rows << " rows, element " << r << ", " << n;
                }
        }
    }
}

// Any other input moves each output by at most half a quantisation step per
// term: Σ|w| · max|x| / 254 (the float product's own rounding aside).
TEST_F(IntegerProduct, OtherInputsStayWithinTheQuantisationBound) {
    WeightBlobWriter blobs;
    for (const auto& layer : layers(blobs)) {
        SCOPED_TRACE(layer.name);
        const std::int64_t rows = 9;
        auto raw = randomWeights(static_cast<std::size_t>(rows * kProductIn), 35, 3.0f);
        std::vector<double> x(raw.begin(), raw.end());
        auto expanded = runLayer(layer, blobs, x, rows, false, true);
        auto integer = runLayer(layer, blobs, x, rows, true);
        double largestError = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            double xmax = 0;
            for (std::int64_t k = 0; k < kProductIn; ++k)
                xmax = std::max(xmax, std::abs(x[static_cast<std::size_t>(r * kProductIn + k)]));
            for (std::int64_t n = 0; n < kProductOut; ++n) {
                double wsum = 0;
                for (std::int64_t k = 0; k < kProductIn; ++k)
                    wsum += std::abs(expanded.w[static_cast<std::size_t>(n * kProductIn + k)]);
                auto at = static_cast<std::size_t>(r * kProductOut + n);
                double error = std::abs(integer.y[at] - expanded.y[at]);
                ASSERT_LE(error, wsum * xmax / 254 + 1e-5 * (1 + std::abs(expanded.y[at])))
                    << "element " << r << ", " << n;
                largestError = std::max(largestError, error);
            }
        }
        EXPECT_GT(largestError, 0) << "the integer product did not run";
    }
}

// A row that is not finite cannot be quantised: the layer runs the float
// product and gives its results to the bit.
TEST_F(IntegerProduct, InputsThatAreNotFiniteRunTheFloatProduct) {
    WeightBlobWriter blobs;
    auto layer = layers(blobs).front();
    auto raw = randomWeights(2 * kProductIn, 36, 3.0f);
    std::vector<double> x(raw.begin(), raw.end());
    x[5] = std::numeric_limits<double>::infinity();
    auto expanded = runLayer(layer, blobs, x, 2, false);
    auto integer = runLayer(layer, blobs, x, 2, true);
    ASSERT_EQ(integer.y.size(), expanded.y.size());
    for (std::size_t i = 0; i < expanded.y.size(); ++i) {
        if (std::isnan(expanded.y[i]))
            EXPECT_TRUE(std::isnan(integer.y[i])) << i;
        else
            EXPECT_EQ(integer.y[i], expanded.y[i]) << i;
    }
}

// x · wᵀ as a matmul multiplies in integers too (a rank-3 x here); a weight
// that a matmul reads untransposed stays in its row form for every reader,
// so the float products run unchanged.
TEST_F(IntegerProduct, MatmulByTheTransposedWeight) {
    WeightBlobWriter blobs;
    auto layer = layers(blobs).front();
    auto raw = randomWeights(2 * 3 * kProductIn, 37, 2.0f);
    std::vector<double> x(raw.begin(), raw.end());
    auto run = [&](const std::string& body, const std::string& outputs, bool integer) {
        ModelConfiguration config;
        config.integerProducts = integer;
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
TEST_F(IntegerProduct, WeightsAreHeldOnce) {
    WeightBlobWriter blobs;
    auto layer = layers(blobs).front();
    std::string mil = program("tensor<fp32, [?, 70]> x",
                              layer.weight + "\ntensor<fp32, [?, 45]> y = linear(weight = w, x = x);", "y", "ios18");
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "w.mlmodelc", mil, &blobs);
    mil::Program parsed = mil::parseProgram(mil);
    ConstantLoader loader(folder);
    FunctionPlan plan(parsed.functions.at(0), loader, 1000, MatrixKernels::automatic, true);
    EXPECT_LE(plan.constantBytes(), integerPanelBytes(kProductOut, kProductIn) + 3 * kProductOut * 4);
}

}  // namespace
}  // namespace mlrt::testing
