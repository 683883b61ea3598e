/*
 * Holds the float exp, sigmoid, silu and tanh to the double-precision standard library in three
 * layers. Sweeps over a range of inputs measure the error in ulps through one shared helper, and
 * tables of special inputs pin down results that must be exact. The activation test then ties
 * whole-row results to single-value ones bit for bit, so accuracy shown for one form carries over
 * to the other. Last, softmax and layer_norm run as a small program and are compared with
 * references computed here in double.
 */
#include "mlrt/ops/vector_math.h"

#include "mlrt/ops/recurrent_activation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// Distance in units in the last place between a float and the exact value.
double ulps(float got, double exact) {
    // The unit is the gap from the nearest float up to the next one: 2^-23 for an exact value of
    // 1, 2^-149 around zero. At the largest float the next one is infinity, so the gap below it,
    // 2^(127-23) = 2^104, stands in.
    float nearest = static_cast<float>(exact);
    float next = std::nextafter(nearest, std::numeric_limits<float>::infinity());
    double ulp = std::isinf(next) ? std::ldexp(1.0, 104) : double(next) - double(nearest);
    return std::abs(double(got) - exact) / ulp;
}

TEST(VectorMath, ExpStaysWithinTwoUlpsAndHandlesTheEnds) {
    double worst = 0;
    float worstAt = 0;
    for (float x = -104.5f; x < 89.5f; x += 0.000731f) {
        double exact = std::exp(static_cast<double>(x));
        float got = vmath::exp(x);
        // The sweep runs past ln(FLT_MAX), about 88.72, where only infinity is accepted. Skipping
        // the ulp measure there keeps an infinite distance out of worst.
        if (exact > std::numeric_limits<float>::max()) {
            ASSERT_EQ(got, INFINITY) << x;
            continue;
        }
        double e = ulps(got, exact);
        if (e > worst) worst = e, worstAt = x;
    }
    EXPECT_LE(worst, 2.0) << "at x = " << worstAt;
    struct Case {
        float x, want;
    };
    const std::vector<Case> ends = {{0.0f, 1.0f},         {-0.0f, 1.0f},   {-INFINITY, 0.0f},
                                    {INFINITY, INFINITY}, {-200.0f, 0.0f}, {100.0f, INFINITY},
                                    {89.0f, INFINITY},    {-1e30f, 0.0f},  {1e30f, INFINITY}};
    for (auto& c : ends) EXPECT_EQ(vmath::exp(c.x), c.want) << c.x;
    EXPECT_TRUE(std::isnan(vmath::exp(NAN)));
    // e^-100 is about 3.7e-44, some 27 times the smallest subnormal, so flushing subnormals to
    // zero would fail here.
    EXPECT_GT(vmath::exp(-100.0f), 0.0f);  // subnormal results are kept
}

TEST(VectorMath, SigmoidAndSiluStayClose) {
    for (float x = -120.0f; x < 120.0f; x += 0.00317f) {
        double s = 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
        // Sigmoids below the smallest normal float may come out as 0 (e^-x
        // overflows first); elsewhere both stay within a few ulps.
        if (s < std::numeric_limits<float>::min()) {
            ASSERT_LE(vmath::sigmoid(x), std::numeric_limits<float>::min()) << x;
            // Result and exact sigmoid both lie between 0 and the smallest normal float, so after
            // multiplying by x they may differ by |x| times that. At x = -100 a silu of 0 is off
            // by about 3.7e-42, well within 1.2e-36.
            ASSERT_LE(std::abs(vmath::silu(x) - x * s), std::abs(x) * std::numeric_limits<float>::min()) << x;
            continue;
        }
        ASSERT_LE(ulps(vmath::sigmoid(x), s), 4.0) << x;
        ASSERT_LE(ulps(vmath::silu(x), x * s), 5.0) << x;
    }
    EXPECT_EQ(vmath::sigmoid(INFINITY), 1.0f);
    EXPECT_EQ(vmath::sigmoid(-INFINITY), 0.0f);
    EXPECT_TRUE(std::isnan(vmath::silu(NAN)));
}

TEST(VectorMath, TanhStaysWithinThreeUlpsAndHandlesTheEnds) {
    double worst = 0;
    float worstAt = 0;
    // Dense near zero (the polynomial and its hand-over at 0.625), coarser beyond.
    for (float x = -12.0f; x < 12.0f; x += std::abs(x) < 1.0f ? 0.0000613f : 0.00191f) {
        // The ulp shrinks with the result, so this bounds relative error near zero: for a tanh of
        // 0.001 one ulp is 2^-33.
        double e = ulps(vmath::tanh(x), std::tanh(static_cast<double>(x)));
        if (e > worst) worst = e, worstAt = x;
    }
    EXPECT_LE(worst, 3.0) << "at x = " << worstAt;
    struct Case {
        float x, want;
    };
    // For tiny x the cubic term of tanh vanishes in float, so x itself must come back, down to the
    // smallest subnormal 0x1p-149.
    const std::vector<Case> ends = {{0.0f, 0.0f},     {1e-30f, 1e-30f},   {-1e-30f, -1e-30f},
                                    {30.0f, 1.0f},    {-30.0f, -1.0f},    {1e30f, 1.0f},
                                    {INFINITY, 1.0f}, {-INFINITY, -1.0f}, {0x1p-149f, 0x1p-149f}};
    for (auto& c : ends) EXPECT_EQ(vmath::tanh(c.x), c.want) << c.x;
    // EXPECT_EQ treats -0 and +0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(vmath::tanh(-0.0f)));
    EXPECT_TRUE(std::isnan(vmath::tanh(NAN)));
}

// Recurrent gates apply their activation to whole rows, through the AVX2
// copy on CPUs that have it: the same bits as one value at a time, for row
// lengths that leave a remainder after the vector loop.
TEST(VectorMath, RecurrentActivationRowsMatchSingleValues) {
    using recurrent::Activation;
    std::vector<float> x;
    for (float v = -40.0f; v < 40.0f; v += 0.0371f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 0.625f, -0.625f, 1e-20f, 88.0f, -105.0f, INFINITY, -INFINITY, NAN}) x.push_back(v);
    x.push_back(1.5f);  // an odd length
    const Activation::Kind kinds[] = {Activation::Kind::sigmoid, Activation::Kind::tanh, Activation::Kind::relu,
                                      Activation::Kind::linear, Activation::Kind::hardSigmoid};
    for (Activation::Kind kind : kinds) {
        Activation f(kind);
        // apply overwrites its buffer, so it gets a copy and x keeps the inputs for the
        // single-value calls.
        std::vector<float> row = x;
        f.apply(row.data(), static_cast<std::int64_t>(row.size()));
        for (std::size_t k = 0; k < x.size(); ++k) {
            float one = f(x[k]);
            // Comparing bits tells -0 from +0, which == would not. NaNs match whatever their sign
            // or payload.
            ASSERT_TRUE(std::bit_cast<std::uint32_t>(one) == std::bit_cast<std::uint32_t>(row[k]) ||
                        (std::isnan(one) && std::isnan(row[k])))
                << "kind " << static_cast<int>(kind) << " at " << x[k] << ": " << one << " vs " << row[k];
        }
    }
    // The scalar forms against their definitions.
    EXPECT_EQ(Activation(Activation::Kind::hardSigmoid)(1.0f), 0.7f);
    EXPECT_EQ(Activation(Activation::Kind::hardSigmoid)(-9.0f), 0.0f);
    EXPECT_EQ(Activation(Activation::Kind::hardSigmoid)(9.0f), 1.0f);
    EXPECT_EQ(Activation(Activation::Kind::relu)(-2.0f), 0.0f);
    EXPECT_NEAR(Activation(Activation::Kind::sigmoid)(1.0f), 1.0 / (1.0 + std::exp(-1.0)), 1e-7);
}

// The kernels built on these functions: results within a few float ulps
// of double-precision definitions, including layer_norm rows whose common
// offset dwarfs their spread.
TEST(VectorMath, SoftmaxAndLayerNormKeepFloatAccuracy) {
    const int rows = 3, width = 1000;
    std::vector<double> x(rows * width);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < width; ++k) {
            // Row 1 sits near 1000, where e^x overflows even a double; row 2 spans about -80 to
            // -20, so its softmax values differ by up to a factor of e^60.
            double offset = r == 0 ? 0.0 : r == 1 ? 1000.0 : -50.0;
            x[r * width + k] = offset + std::sin(k * 0.37 + r) * (r == 2 ? 30.0 : 1.0);
        }
    std::string shape = "[3, 1000]";
    auto out = runProgram(
        program("tensor<fp32, " + shape + "> x",
                "tensor<fp32, " + shape + "> s = softmax(axis = int32(-1), x = x);\n" + "tensor<fp32, " + shape +
                    "> n = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp32(0x1p-20), "
                    "x = x);",
                "s, n"),
        {{"x", {rows, width}, x}});
    auto s = values(out->multiArray("s")), n = values(out->multiArray("n"));
    for (int r = 0; r < rows; ++r) {
        const double* row = x.data() + r * width;
        double mx = -INFINITY, sum = 0, mean = 0, var = 0;
        // The reference starts from inputs rounded to float, as the program sees them. Near 1000
        // floats are 2^-14 apart, so unrounded inputs could shift a softmax value by about 3e-5 of
        // itself, more than the tolerance.
        for (int k = 0; k < width; ++k) mx = std::max(mx, double(float(row[k])));
        // Subtracting the maximum makes the largest term 1 and leaves the quotient unchanged.
        for (int k = 0; k < width; ++k) sum += std::exp(double(float(row[k])) - mx);
        for (int k = 0; k < width; ++k) mean += double(float(row[k]));
        mean /= width;
        for (int k = 0; k < width; ++k) var += (double(float(row[k])) - mean) * (double(float(row[k])) - mean);
        var /= width;
        for (int k = 0; k < width; ++k) {
            double softmax = std::exp(double(float(row[k])) - mx) / sum;
            // The 2^-20 is the program's epsilon and is added to the variance before the root; the
            // variance divides by width, not width - 1.
            double norm = (double(float(row[k])) - mean) / std::sqrt(var + std::ldexp(1.0, -20));
            // This tolerance is purely relative, so tiny probabilities are checked as strictly as
            // large ones. The norm's turns absolute below 1, since normalized values cross zero.
            EXPECT_NEAR(s[r * width + k], softmax, 2e-6 * softmax) << "row " << r << " softmax " << k;
            EXPECT_NEAR(n[r * width + k], norm, 2e-5 * std::max(1.0, std::abs(norm))) << "row " << r << " norm " << k;
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
