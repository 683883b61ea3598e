/*
 * Checks elementwise tensor operations by running small model programs and comparing their outputs
 * with hand-written numbers or with reference values from the C++ math library. A test builds
 * program text with program(), feeds named arrays to runProgram() and reads results back as
 * doubles through values(), expectNear() or value(). Table-driven tests loop over cases under
 * SCOPED_TRACE so that a failure names the operation or exponent. Floating-point tests cover
 * broadcasting, rounding and special values, while the integer and cast tests also pin down
 * flooring, saturation and the element type of an output. Tests share no mutable state, so their
 * order does not matter.
 */
#include <cmath>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// One two-input operation with its operands and result flattened in row-major order. An empty
// shape stands for a scalar, and the number of expected values must equal the product of outShape,
// since the test indexes expected by output position.
struct BinaryCase {
    std::string op;
    std::vector<std::int64_t> xShape;
    std::vector<double> x;
    std::vector<std::int64_t> yShape;
    std::vector<double> y;
    std::vector<std::int64_t> outShape;
    std::vector<double> expected;
};

TEST(ElementwiseOps, BinaryOpsBroadcastLikeNumPy) {
    // Shapes align from the right and size-1 axes stretch: maximum of [2, 1, 2] and [2, 1] gives
    // [2, 2, 2], whose first row is max([1, 5], 3) = [3, 5]. Quotients round down, so -7 / 2 =
    // -3.5 becomes -4. A remainder takes the sign of the divisor: -7 mod 3 is 2 and 7 mod -3 is
    // -2.
    const std::vector<BinaryCase> cases = {
        {"add", {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {10, 20, 30}, {2, 3}, {11, 22, 33, 14, 25, 36}},
        {"sub", {2, 1}, {1, 2}, {1, 3}, {1, 2, 3}, {2, 3}, {0, -1, -2, 1, 0, -1}},
        {"mul", {2, 2}, {1, 2, 3, 4}, {}, {-2}, {2, 2}, {-2, -4, -6, -8}},
        {"real_div", {3}, {1, -1, 0}, {1}, {0}, {3}, {INFINITY, -INFINITY, NAN}},
        {"floor_div", {4}, {7, -7, 7, -7}, {4}, {2, 2, -2, -2}, {4}, {3, -4, -4, 3}},
        {"mod", {4}, {7, -7, 7, -7}, {4}, {3, 3, -3, -3}, {4}, {1, 2, -2, -1}},
        {"pow", {3}, {2, 4, 9}, {3}, {3, 0.5, 0}, {3}, {8, 2, 1}},
        {"maximum", {2, 1, 2}, {1, 5, 2, 0}, {2, 1}, {3, 4}, {2, 2, 2}, {3, 5, 4, 5, 3, 3, 4, 4}},
        {"minimum", {2}, {1, 5}, {2}, {3, 4}, {2}, {1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        std::string out = tensorLiteral("fp32", c.outShape, std::vector<double>(c.expected.size(), 0)).substr(0, 0);
        auto shapeText = [](const std::vector<std::int64_t>& s) {
            std::string t;
            for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
            return t;
        };
        // The shapes are spliced into the type declarations, so a scalar operand is declared as
        // tensor<fp32, []>, because shapeText returns an empty string for an empty shape.
        std::string mil = program(
            "tensor<fp32, [" + shapeText(c.xShape) + "]> x, tensor<fp32, [" + shapeText(c.yShape) + "]> y",
            "tensor<fp32, [" + shapeText(c.outShape) + "]> z = " + c.op + "(x = x, y = y)[name = string(\"z\")];", "z");
        // A scalar operand is fed as a one-element array of shape [1], even though the program
        // declares it with rank 0.
        auto xs = c.xShape.empty() ? std::vector<std::int64_t>{1} : c.xShape;
        auto ys = c.yShape.empty() ? std::vector<std::int64_t>{1} : c.yShape;
        auto out1 = runProgram(mil, {{"x", xs, c.x}, {"y", ys, c.y}});
        auto got = values(out1->multiArray("z"));
        // The shape check must be fatal and come before the loop: the loop runs over got but also
        // indexes expected, so a larger output would read past its end.
        ASSERT_EQ(out1->multiArray("z").shape(), c.outShape);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // NaN compares unequal even to itself, so the 0 / 0 element of real_div needs its own
            // test.
            if (std::isnan(c.expected[i]))
                EXPECT_TRUE(std::isnan(got[i])) << i;
            else
                EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << i;
        }
    }
}

// Exponents 2 and 0.5 run as a multiply and a square root; they must still
// give pow's values on every kind of input, signed zeros and infinities
// included.
TEST(ElementwiseOps, PowWithExponentTwoAndOneHalfMatchesPow) {
    // The list holds inputs where the shortcuts and pow part ways. A plain square root gives -0
    // for -0 and NaN for -infinity, where pow with 0.5 gives +0 and +infinity. The extremes also
    // push squaring out of range: 1e30 squared overflows fp32, and 2.5e-23 squared is 6.25e-46,
    // less than half the smallest subnormal, so it rounds to 0.
    const std::vector<float> inputs = {0.0f,  -0.0f,    1.0f,     -3.0f,     3.0f, 0.1f,     1e-40f, -1e-40f,
                                       1e30f, 65504.0f, INFINITY, -INFINITY, NAN,  2.5e-23f, -7.25f};
    for (float exponent : {2.0f, 0.5f}) {
        SCOPED_TRACE(exponent);
        std::vector<double> in(inputs.begin(), inputs.end());
        std::string n = std::to_string(inputs.size());
        auto out =
            runProgram(program("tensor<fp32, [" + n + "]> x",
                               "tensor<fp32, [" + n + "]> y = pow(x = x, y = fp32(" + hexFloat(exponent) + "));", "y"),
                       {{"x", {static_cast<std::int64_t>(inputs.size())}, in}});
        auto got = values(out->multiArray("y"));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // The reference is computed in double and narrowed once at the end, so the comparison
            // below can demand equality instead of a tolerance.
            float want = static_cast<float>(std::pow(static_cast<double>(inputs[i]), static_cast<double>(exponent)));
            float have = static_cast<float>(got[i]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(have)) << inputs[i];
            } else {
                EXPECT_EQ(have, want) << inputs[i];
                // EXPECT_EQ treats 0 and -0 as equal, so the sign bit is compared separately.
                EXPECT_EQ(std::signbit(have), std::signbit(want)) << inputs[i];
            }
        }
    }
}

TEST(ElementwiseOps, IntegerArithmeticAndComparisonsStayExact) {
    // The boolean result g is cast to int32 before it is returned, so the comparison can be read
    // as ones and zeros.
    std::string mil = program("tensor<int32, [4]> a, tensor<int32, [4]> b",
                              "tensor<int32, [4]> q = floor_div(x = a, y = b);\n"
                              "tensor<int32, [4]> r = mod(x = a, y = b);\n"
                              "tensor<bool, [4]> g = greater(x = a, y = b);\n"
                              "tensor<int32, [4]> gi = cast(dtype = string(\"int32\"), x = g);\n"
                              "tensor<int32, [4]> big = add(x = a, y = int32(16777217));",
                              "q, r, gi, big");
    auto out = runProgram(mil, {{"a", {4}, {7, -7, 3, 0}, MultiArrayDataType::Int32},
                                {"b", {4}, {2, 2, 5, -1}, MultiArrayDataType::Int32}});
    // Quotient and remainder must satisfy q * b + r = a. For -7 and 2 that is -4 * 2 + 1 = -7;
    // truncating division would give -3 and -1 instead.
    EXPECT_EQ(values(out->multiArray("q")), (std::vector<double>{3, -4, 0, 0}));
    EXPECT_EQ(values(out->multiArray("r")), (std::vector<double>{1, 1, 3, 0}));
    EXPECT_EQ(values(out->multiArray("gi")), (std::vector<double>{1, 0, 0, 1}));
    // 16777217 + 7 is not representable in fp32: integer ops must not pass through float.
    EXPECT_EQ(out->multiArray("big").value(0), 16777224.0);
    EXPECT_EQ(out->multiArray("big").dataType(), MultiArrayDataType::Int32);
}

TEST(ElementwiseOps, UnaryMathAndActivations) {
    // The values cover both signs, zero and exact halves. Zero makes inverse return infinity, and
    // the halves exercise ties in round.
    const std::vector<double> x = {-2, -0.5, 0, 0.5, 2.5};
    // Pairs the right-hand side of an assignment to y with a double-precision function that gives
    // the expected value for one element.
    struct Case {
        std::string call;
        std::function<double(double)> f;
    };
    // Kept as a named lambda because the silu entry captures it by reference, so it has to outlive
    // the case table.
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    const std::vector<Case> cases = {
        {"relu(x = x)", [](double v) { return v > 0 ? v : 0; }},
        {"relu6(x = x)", [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
        {"sigmoid(x = x)", sig},
        {"silu(x = x)", [&](double v) { return v * sig(v); }},
        {"tanh(x = x)", [](double v) { return std::tanh(v); }},
        {"gelu(x = x)", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"gelu(mode = string(\"TANH_APPROXIMATION\"), x = x)",
         [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
        {"leaky_relu(alpha = fp32(0x1p-2), x = x)", [](double v) { return v >= 0 ? v : 0.25 * v; }},
        {"elu(alpha = fp32(0x1p+1), x = x)", [](double v) { return v > 0 ? v : 2 * (std::exp(v) - 1); }},
        {"softplus(x = x)", [](double v) { return std::log1p(std::exp(v)); }},
        {"softsign(x = x)", [](double v) { return v / (1 + std::abs(v)); }},
        {"clip(alpha = fp32(-0x1p+0), beta = fp32(0x1p+0), x = x)",
         [](double v) { return std::min(std::max(v, -1.0), 1.0); }},
        {"round(x = x)", [](double v) { return std::nearbyint(v); }},  // ties to even: 0.5 -> 0, 2.5 -> 2, -0.5 -> -0
        {"abs(x = x)", [](double v) { return std::abs(v); }},
        {"sign(x = x)", [](double v) { return v > 0   ? 1
                                              : v < 0 ? -1
                                                      : 0; }},
        {"square(x = x)", [](double v) { return v * v; }},
        {"exp(x = x)", [](double v) { return std::exp(v); }},
        {"erf(x = x)", [](double v) { return std::erf(v); }},
        {"floor(x = x)", [](double v) { return std::floor(v); }},
        {"ceil(x = x)", [](double v) { return std::ceil(v); }},
        {"inverse(epsilon = fp32(0x0p+0), x = x)", [](double v) { return 1 / v; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto out =
            runProgram(program("tensor<fp32, [5]> x", "tensor<fp32, [5]> y = " + c.call + ";", "y"), {{"x", {5}, x}});
        std::vector<double> expected;
        for (double v : x) expected.push_back(c.f(v));
        auto got = values(out->multiArray("y"));
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Infinity minus infinity is NaN, which passes no tolerance, so infinite results are
            // compared for equality. Finite ones get an absolute plus a relative allowance:
            // exp(2.5) is about 12.18, which permits an error of about 1.3e-5.
            if (std::isinf(expected[i]))
                EXPECT_EQ(got[i], expected[i]);
            else
                EXPECT_NEAR(got[i], expected[i], 1e-6 + 1e-6 * std::abs(expected[i])) << "x = " << x[i];
        }
    }
}

TEST(ElementwiseOps, LogAndRsqrtAddTheirEpsilonInsideTheFunction) {
    auto out = runProgram(program("tensor<fp32, [2]> x",
                                  "tensor<fp32, [2]> a = log(x = x);\n"
                                  "tensor<fp32, [2]> b = rsqrt(epsilon = fp32(0x1p+0), x = x);\n"
                                  "tensor<fp32, [2]> c = log(epsilon = fp32(0x1p+0), x = x);",
                                  "a, b, c"),
                          {{"x", {2}, {0, 3}}});
    // The default epsilon (1e-45, the smallest fp32 subnormal) keeps log(0) finite.
    EXPECT_NEAR(out->multiArray("a").value(0), std::log(std::ldexp(1.0, -149)), 1e-3);
    // For an ordinary argument the default epsilon is far too small to change the sum, so log(3)
    // comes out unshifted.
    EXPECT_NEAR(out->multiArray("a").value(1), std::log(3.0), 1e-6);
    // With epsilon 1 the inputs 0 and 3 become 1 and 4 before the function is applied: 1 / sqrt(1)
    // = 1 and 1 / sqrt(4) = 0.5, and the logarithms are 0 and log(4).
    expectNear(out->multiArray("b"), {2}, {1, 0.5});
    expectNear(out->multiArray("c"), {2}, {0, std::log(4.0)});
}

TEST(ElementwiseOps, SelectBroadcastsConditionAndBranches) {
    // Three shapes combine here: cond is [2, 1], a is [1, 3] and b is a scalar, giving [2, 3]. The
    // true condition in row 0 copies all of a, and the false one in row 1 fills that row with -1.
    // The boolean input is fed as an int32 array of ones and zeros.
    std::string mil = program("tensor<bool, [2, 1]> c, tensor<fp32, [1, 3]> a",
                              "tensor<fp32, [2, 3]> y = select(a = a, b = fp32(-0x1p+0), cond = c);", "y");
    auto out = runProgram(mil, {{"c", {2, 1}, {1, 0}, MultiArrayDataType::Int32}, {"a", {1, 3}, {1, 2, 3}}});
    expectNear(out->multiArray("y"), {2, 3}, {1, 2, 3, -1, -1, -1});
}

TEST(ElementwiseOps, CastTruncatesTowardZeroAndRoundsToHalf) {
    // The fp16 result is also cast back to fp32, which is exact, so the rounded half-precision
    // values can be compared directly.
    std::string mil = program("tensor<fp32, [4]> x",
                              "tensor<int32, [4]> i = cast(dtype = string(\"int32\"), x = x);\n"
                              "tensor<fp16, [4]> h = cast(dtype = string(\"fp16\"), x = x);\n"
                              "tensor<fp32, [4]> back = cast(dtype = string(\"fp32\"), x = h);",
                              "i, h, back");
    auto out = runProgram(mil, {{"x", {4}, {2.7, -2.7, 65519, 1.0009765625 + 1e-7}}});
    EXPECT_EQ(values(out->multiArray("i")), (std::vector<double>{2, -2, 65519, 1}));
    auto h = out->multiArray("h");
    EXPECT_EQ(h.dataType(), MultiArrayDataType::Float16);
    auto back = values(out->multiArray("back"));
    EXPECT_DOUBLE_EQ(back[0], 2.69921875);  // nearest binary16
    // 65519 lies just below 65520, the midpoint between the largest finite binary16 value 65504
    // and the next step 65536, so it rounds down instead of overflowing to infinity.
    EXPECT_DOUBLE_EQ(back[2], 65504);
    // 1.0009765625 is 1 + 2^-10, the first binary16 value above 1, so the extra 1e-7 in the input
    // is rounded away.
    EXPECT_DOUBLE_EQ(back[3], 1.0009765625);
}

TEST(ElementwiseOps, FloatToIntegerStoresSaturate) {
    // Three routes lead to an int32 store of a value that does not fit: a cast, a fill with 2^68,
    // and integer powers 10^12 and (-10)^13. C++ leaves an out-of-range float-to-integer
    // conversion undefined, so the limits have to be chosen explicitly.
    std::string mil =
        program("tensor<fp32, [2]> x",
                "tensor<int32, [2]> c = cast(dtype = string(\"int32\"), x = x);\n"
                "tensor<int32, [2]> f = fill(shape = tensor<int32, [1]>([2]), value = fp32(0x1p+68));\n"
                "tensor<int32, [2]> p = pow(x = tensor<int32, [2]>([10, -10]), y = tensor<int32, [2]>([12, 13]));",
                "c, f, p");
    auto out = runProgram(mil, {{"x", {2}, {1e20, -1e20}}});
    EXPECT_EQ(values(out->multiArray("c")), (std::vector<double>{2147483647, -2147483648}));
    EXPECT_EQ(values(out->multiArray("f")), (std::vector<double>{2147483647, 2147483647}));
    EXPECT_EQ(values(out->multiArray("p")), (std::vector<double>{2147483647, -2147483648}));
}

TEST(ElementwiseOps, Fp16ResultsAreRoundedAfterEveryOp) {
    // 2049 is not a binary16 value: (x + 1) rounds to 2048 (ties to even), and
    // subtracting 2048 afterwards must see the rounded value.
    std::string mil = program("tensor<fp16, [1]> x",
                              "tensor<fp16, [1]> a = add(x = x, y = fp16(0x1p+0));\n"
                              "tensor<fp16, [1]> b = sub(x = a, y = fp16(0x1p+11));",
                              "b");
    auto out = runProgram(mil, {{"x", {1}, {2048}, MultiArrayDataType::Float16}});
    // Carrying the intermediate sum in a wider type would leave 2049 - 2048 = 1, so a result of 0
    // shows that rounding happened between the two operations.
    EXPECT_EQ(out->multiArray("b").value(0), 0.0);
    EXPECT_EQ(out->multiArray("b").dataType(), MultiArrayDataType::Float16);
}

}  // namespace
}  // namespace mlrt::testing
