/*
 * Checks normalization, reduction and ranking operations by running small programs written as
 * model text and comparing their outputs with values worked out by hand. Each test builds its text
 * with program, passes x as a shape with flat row-major values to runProgram, and reads the named
 * outputs back. Results that rounding may touch go through expectNear, which also takes the
 * expected shape, while indices are compared exactly through values. The tests share no state, so
 * they can run in any order.
 */
#include <cmath>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// The first output normalizes each row and then applies gamma and beta; the second normalizes each
// column with neither, so it also covers leaving them out.
TEST(NormOps, LayerNormUsesBiasedVarianceOverTheGivenAxes) {
    // Rows [1, 2, 3, 4] and [2, 2, 2, 6]: means 2.5 and 3, biased variances 1.25 and 3.
    std::string mil =
        program("tensor<fp32, [2, 4]> x",
                "tensor<fp32, [4]> g = const()[val = tensor<fp32, [4]>([0x1p+0, 0x1p+1, 0x1p+0, 0x1p+0])];\n"
                "tensor<fp32, [4]> b = const()[val = tensor<fp32, [4]>([0x0p+0, 0x0p+0, 0x1p+0, 0x0p+0])];\n"
                "tensor<fp32, [2, 4]> y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, epsilon = "
                "fp32(0x0p+0), gamma = g, x = x);\n"
                "tensor<fp32, [2, 4]> z = layer_norm(axes = tensor<int32, [1]>([0]), epsilon = fp32(0x1p-20), x = x);",
                "y, z");
    auto out = runProgram(mil, {{"x", {2, 4}, {1, 2, 3, 4, 2, 2, 2, 6}}});
    // Dividing by n - 1 instead of n would give variances 5/3 and 4, so these values tell the two
    // definitions apart.
    double s1 = std::sqrt(1.25), s2 = std::sqrt(3.0);
    // Each value is deviation / s · gamma + beta. Gamma is 2 in column 1 alone and beta is 1 in
    // column 2 alone, hence the factor 2 and the + 1 there. Epsilon is zero, so s is the plain
    // standard deviation.
    expectNear(out->multiArray("y"), {2, 4},
               {-1.5 / s1, 2 * -0.5 / s1, 0.5 / s1 + 1, 1.5 / s1, -1 / s2, 2 * -1 / s2, -1 / s2 + 1, 3 / s2});
    // Over axis 0 each column pair (a, b) has mean (a+b)/2 and variance ((a-b)/2)^2.
    double e = std::ldexp(1.0, -20);
    // The first argument is the element itself, the second its partner in the other row. Column 1
    // holds 2 and 2, whose variance is zero, and only e keeps that division from being 0 / 0; the
    // result is 0.
    auto n = [&](double a, double b) { return (a - (a + b) / 2) / std::sqrt((a - b) * (a - b) / 4 + e); };
    expectNear(out->multiArray("z"), {2, 4}, {n(1, 2), n(2, 2), n(3, 2), n(4, 6), n(2, 1), n(2, 2), n(2, 3), n(6, 4)});
}

// Batch norm uses the mean and variance it is given, while instance norm works them out from each
// channel's own positions. Running both on one input shows the difference.
TEST(NormOps, BatchAndInstanceNorm) {
    std::string mil = program(
        "tensor<fp32, [1, 2, 2]> x",
        "tensor<fp32, [2]> m = const()[val = tensor<fp32, [2]>([0x1p+0, 0x0p+0])];\n"
        "tensor<fp32, [2]> v = const()[val = tensor<fp32, [2]>([0x1p+2, 0x1p+0])];\n"
        "tensor<fp32, [2]> g = const()[val = tensor<fp32, [2]>([0x1p+1, 0x1p+0])];\n"
        "tensor<fp32, [1, 2, 2]> bn = batch_norm(epsilon = fp32(0x0p+0), gamma = g, mean = m, variance = v, x = x);\n"
        "tensor<fp32, [1, 2, 2]> inn = instance_norm(epsilon = fp32(0x0p+0), x = x);",
        "bn, inn");
    auto out = runProgram(mil, {{"x", {1, 2, 2}, {3, 5, -1, 1}}});
    // Channel 0: (x - 1) / 2 * 2 = [2, 4]; channel 1: x = [-1, 1].
    expectNear(out->multiArray("bn"), {1, 2, 2}, {2, 4, -1, 1});
    // Channel 0 is [3, 5] with mean 4 and biased variance 1, and channel 1 is [-1, 1] with mean 0
    // and variance 1, so both come out as [-1, 1].
    expectNear(out->multiArray("inn"), {1, 2, 2}, {-1, 1, -1, 1});
}

// The first call names no axis and must work along the last one.
TEST(NormOps, SoftmaxAlongAnyAxis) {
    std::string mil = program("tensor<fp32, [2, 2]> x",
                              "tensor<fp32, [2, 2]> a = softmax(x = x);\n"
                              "tensor<fp32, [2, 2]> b = softmax(axis = int32(0), x = x);",
                              "a, b");
    // Row 0 has exponentials 1 and 3, which gives 0.25 and 0.75. In row 1 exp(1000) overflows, so
    // a direct quotient would be NaN; the result is finite only if the exponents are shifted
    // first.
    auto out = runProgram(mil, {{"x", {2, 2}, {0, std::log(3.0), 1000, 1000}}});
    expectNear(out->multiArray("a"), {2, 2}, {0.25, 0.75, 0.5, 0.5});
    // Down each column the second row leads by about 1000, so the first row's share underflows to
    // 0.
    expectNear(out->multiArray("b"), {2, 2}, {0, 0, 1, 1});
}

// The call is the right-hand side of a statement, and shape is the one declared for its result,
// with an empty shape meaning a scalar. Expected values are flat in row-major order.
struct ReduceCase {
    std::string call;
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
};

// Channels 0..3 of x hold [1, 2], [3, 4], [5, 6], [7, 8]. The window covers
// floor((size-1)/2) channels before each channel and the rest after,
// clipped at the edges.
TEST(NormOps, LocalResponseNormSumsSquaresOverAChannelWindow) {
    struct Probe {
        int channel, position;
        double want;
    };
    struct Case {
        std::string arguments;
        std::vector<Probe> probes;
    };
    // The sum of squares is scaled by alpha / size, with size as given even where the edge clips
    // the window. For size 3 and alpha 3, channel 0 at position 0 sees 1 and 3, so the base is 1 +
    // (1 + 9) = 11. For size 2 the window is the channel and the next one: channel 1 gives 2 + (9
    // + 25) = 36.
    const std::vector<Case> cases = {
        {"size = int32(3), alpha = fp32(0x1.8p+1), beta = fp32(0x1p-1), k = fp32(0x1p+0)",
         {{0, 0, 1 / std::sqrt(11.0)}, {1, 1, 4 / std::sqrt(57.0)}, {3, 0, 7 / std::sqrt(75.0)}}},
        {"size = int32(2), alpha = fp32(0x1p+1), beta = fp32(0x1p+0), k = fp32(0x1p+1)",
         {{0, 0, 1.0 / 12}, {1, 0, 3.0 / 36}, {3, 1, 8.0 / 66}}},
        {"size = int32(1)", {{2, 1, 6 / std::pow(1 + 1e-4 * 36, 0.75)}}},  // default alpha, beta, k
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto out =
            runProgram(program("tensor<fp32, [1, 4, 2]> x",
                               "tensor<fp32, [1, 4, 2]> y = local_response_norm(" + c.arguments + ", x = x);", "y"),
                       {{"x", {1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}});
        auto y = values(out->multiArray("y"));
        // There are two positions per channel and one batch item, so the flat index is channel · 2
        // + position.
        for (auto& p : c.probes)
            EXPECT_NEAR(y[static_cast<std::size_t>(p.channel * 2 + p.position)], p.want, 1e-6)
                << "channel " << p.channel << " position " << p.position;
    }
}

// Leaving out axes reduces over everything, and leaving out keep_dims drops the reduced axes.
// Negative axes count from the end, so -1 means the same as 1 here.
TEST(ReduceOps, ReductionsOverAxesWithAndWithoutKeepDims) {
    // x = [[1, -2, 3], [4, 5, -6]]
    const std::vector<ReduceCase> cases = {
        {"reduce_sum(axes = tensor<int32, [1]>([1]), x = x)", {2}, {2, 3}},
        {"reduce_sum(x = x)", {}, {5}},
        {"reduce_mean(axes = tensor<int32, [1]>([0]), keep_dims = bool(true), x = x)", {1, 3}, {2.5, 1.5, -1.5}},
        {"reduce_max(axes = tensor<int32, [1]>([-1]), x = x)", {2}, {3, 5}},
        {"reduce_min(axes = tensor<int32, [2]>([0, 1]), keep_dims = bool(true), x = x)", {1, 1}, {-6}},
        {"reduce_prod(axes = tensor<int32, [1]>([1]), x = x)", {2}, {-6, -120}},
        {"reduce_sum_square(axes = tensor<int32, [1]>([1]), x = x)", {2}, {14, 77}},
        {"reduce_l1_norm(axes = tensor<int32, [1]>([1]), x = x)", {2}, {6, 15}},
        {"reduce_l2_norm(axes = tensor<int32, [1]>([1]), x = x)", {2}, {std::sqrt(14.0), std::sqrt(77.0)}},
        {"reduce_log_sum_exp(axes = tensor<int32, [1]>([0]), x = x)",
         {3},
         {std::log(std::exp(1.0) + std::exp(4.0)), std::log(std::exp(-2.0) + std::exp(5.0)),
          std::log(std::exp(3.0) + std::exp(-6.0))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        std::string shape;
        // Joins the dimensions with commas; a scalar leaves the text empty and is declared with
        // [].
        for (std::size_t i = 0; i < c.shape.size(); ++i) shape += (i ? ", " : "") + std::to_string(c.shape[i]);
        auto out =
            runProgram(program("tensor<fp32, [2, 3]> x", "tensor<fp32, [" + shape + "]> y = " + c.call + ";", "y"),
                       {{"x", {2, 3}, {1, -2, 3, 4, 5, -6}}});
        // A scalar result comes back with shape [1], so the empty shape is replaced before
        // comparing.
        expectNear(out->multiArray("y"), c.shape.empty() ? std::vector<std::int64_t>{1} : c.shape, c.expected);
    }
}

// Row 0 holds 7 at indices 1 and 2 and must give 1; row 1 is all 2 and must give 0.
TEST(ReduceOps, ArgmaxTakesTheFirstOfEqualValues) {
    std::string mil = program("tensor<fp32, [2, 4]> x",
                              "tensor<int32, [2]> a = reduce_argmax(axis = int32(-1), x = x);\n"
                              "tensor<int32, [4]> b = reduce_argmin(axis = int32(0), x = x);",
                              "a, b");
    auto out = runProgram(mil, {{"x", {2, 4}, {1, 7, 7, 0, 2, 2, 2, 2}}});
    EXPECT_EQ(values(out->multiArray("a")), (std::vector<double>{1, 0}));
    EXPECT_EQ(values(out->multiArray("b")), (std::vector<double>{0, 1, 1, 0}));
    // The values were compared as doubles, which hides the element type, so it is checked
    // separately.
    EXPECT_EQ(out->multiArray("a").dataType(), MultiArrayDataType::Int32);
}

// The two results are bound by position, values before indices, and the text uses the binding both
// with and without parentheses.
TEST(ReduceOps, TopkReturnsValuesThenIndices) {
    std::string mil = program(
        "tensor<fp32, [2, 4]> x",
        "tensor<fp32, [2, 2]> v, tensor<int32, [2, 2]> i = topk(k = int32(2), x = x);\n"
        "(tensor<fp32, [2, 3]> av, tensor<int32, [2, 3]> ai) = topk(ascending = bool(true), k = int32(3), x = x);\n"
        "tensor<fp32, [1, 4]> cv, tensor<int32, [1, 4]> ci = topk(axis = int32(0), k = int32(1), x = x);",
        "v, i, av, ai, cv, ci");
    auto out = runProgram(mil, {{"x", {2, 4}, {3, 9, 1, 9, -1, 0, -5, 2}}});
    expectNear(out->multiArray("v"), {2, 2}, {9, 9, 2, 0});
    EXPECT_EQ(values(out->multiArray("i")), (std::vector<double>{1, 3, 3, 1}));  // ties: lower index first
    expectNear(out->multiArray("av"), {2, 3}, {1, 3, 9, -5, -1, 0});
    // Ascending takes the smallest three in rising order. In row 0 these are 1, 3 and 9, and of
    // the two nines the one at index 1 is taken.
    EXPECT_EQ(values(out->multiArray("ai")), (std::vector<double>{2, 0, 1, 2, 0, 1}));
    // Along axis 0 the k largest are taken per column, and row 0 wins in all four, so the indices
    // below are all 0.
    expectNear(out->multiArray("cv"), {1, 4}, {3, 9, 1, 9});
    EXPECT_EQ(values(out->multiArray("ci")), (std::vector<double>{0, 0, 0, 0}));
}

TEST(ReduceOps, TopkAndArgsortRankNaNAboveEveryNumber) {
    // Comparing NaN with < and > is no strict weak order, and sorting with it
    // is undefined; NaN must rank as the largest value instead.
    const double nan = std::nan("");
    std::string mil =
        program("tensor<fp32, [24]> x",
                "tensor<fp32, [3]> v, tensor<int32, [3]> i = topk(k = int32(3), x = x);\n"
                "tensor<fp32, [2]> av, tensor<int32, [2]> ai = topk(ascending = bool(true), k = int32(2), x = x);\n"
                "tensor<int32, [24]> order = argsort(ascending = bool(true), x = x);",
                "v, i, av, ai, order");
    std::vector<double> x(24);
    // Indices 1, 4, ..., 22 hold NaN, eight in all. The other sixteen values are distinct and fall
    // as n rises, so the smallest are 1 at index 23 and 3 at index 21, with a NaN between them.
    for (int n = 0; n < 24; ++n) x[static_cast<std::size_t>(n)] = (n % 3 == 1) ? nan : 24 - n;
    auto out = runProgram(mil, {{"x", {24}, x}});
    // NaN is unequal even to itself, so the indices are what can be compared exactly.
    EXPECT_EQ(values(out->multiArray("i")), (std::vector<double>{1, 4, 7}));  // NaNs first, by index
    EXPECT_EQ(values(out->multiArray("ai")), (std::vector<double>{23, 21}));  // smallest numbers: 1, 3
    std::vector<double> order = values(out->multiArray("order"));
    for (std::size_t k = 16; k < 24; ++k) EXPECT_EQ(static_cast<int>(order[k]) % 3, 1) << "NaN ranks last ascending";
    // Stops before the NaN tail, where any less-than comparison would be false. The strict
    // comparison holds since no two numbers are equal.
    for (std::size_t k = 1; k < 16; ++k)
        EXPECT_LT(x[static_cast<std::size_t>(order[k - 1])], x[static_cast<std::size_t>(order[k])]);
}

}  // namespace
}  // namespace mlrt::testing
