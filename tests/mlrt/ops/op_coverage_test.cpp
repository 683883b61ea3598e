// Ops of the set that no other test reaches: trigonometric and hyperbolic
// functions, the parametric activations, comparisons and logical ops,
// identity, fill_like, gather_nd and coreml_update_state, each against
// values computed here from the op's definition.

#include <cmath>
#include <functional>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// Maps f over x in order, so the result lines up element for element with a flat output tensor. It
// works in double, which makes it the more precise side of the comparisons with fp32 outputs
// below.
std::vector<double> coverageApply(const std::vector<double>& x, const std::function<double(double)>& f) {
    std::vector<double> y;
    for (double v : x) y.push_back(f(v));
    return y;
}

TEST(OpCoverage, TrigonometricAndHyperbolicFunctions) {
    // Inside every function's domain (atanh and the inverse sines need |x| < 1).
    const std::vector<double> x = {-0.9, -0.3, 0, 0.25, 0.8};
    // The op name is pasted into the program text. The plain function pointer type matters:
    // std::asin and its siblings are overloaded, and the double(double) type picks the one
    // overload wanted.
    struct Case {
        const char* op;
        double (*f)(double);
    };
    const std::vector<Case> cases = {{"asin", std::asin},   {"acos", std::acos}, {"atan", std::atan},
                                     {"atanh", std::atanh}, {"sinh", std::sinh}, {"cosh", std::cosh},
                                     {"tan", std::tan},     {"sin", std::sin},   {"cos", std::cos}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // One program per op, so the trace names the op that failed. The inputs go in as fp32
        // while the reference uses the doubles: -0.9 is off by less than 3e-8 after rounding, and
        // even atanh, with slope 1/(1 - 0.81), about 5.3 there, turns that into less than 2e-7,
        // inside the 1e-6 tolerance.
        auto out =
            runProgram(program("tensor<fp32, [5]> x", std::string("tensor<fp32, [5]> y = ") + c.op + "(x = x);", "y"),
                       {{"x", {5}, x}});
        expectNear(out->multiArray("y"), {5}, coverageApply(x, c.f), 1e-6);
    }
}

TEST(OpCoverage, ParametricActivations) {
    // Points on both sides of each bend, and one exactly on the 0.5 threshold. For clamped_relu,
    // -3 gives 0.5 * -3 = -1.5 and 4 is cut to 1; for sigmoid_hard, -3 gives -0.25 and is raised
    // to 0, while 4 gives 1.5 and is cut to 1.
    const std::vector<double> x = {-3, -0.5, 0, 0.5, 1.5, 4};
    struct Case {
        // The whole right-hand side of the statement, arguments included. Its constants are hex
        // floats that must agree with the decimal ones in f: 0x1p-1 is 0.5, 0x1p-2 is 0.25 and
        // 0x1.8p+1 is 3.
        std::string call;
        std::function<double(double)> f;
    };
    // At the input 0.5, thresholded_relu keeps the value because its comparison includes the
    // threshold; a strict comparison would give 0 there and fail. threshold differs from it below
    // the limit, where it returns 0.5 and not 0.
    const std::vector<Case> cases = {
        {"clamped_relu(alpha = fp32(0x1p-1), beta = fp32(0x1p+0), x = x)",
         [](double v) { return std::min(1.0, v >= 0 ? v : 0.5 * v); }},
        {"linear_activation(alpha = fp32(0x1p+1), beta = fp32(-0x1p-1), x = x)", [](double v) { return 2 * v - 0.5; }},
        {"scaled_tanh(alpha = fp32(0x1.8p+1), beta = fp32(0x1p-1), x = x)",
         [](double v) { return 3 * std::tanh(0.5 * v); }},
        {"sigmoid_hard(alpha = fp32(0x1p-2), beta = fp32(0x1p-1), x = x)",
         [](double v) { return std::clamp(0.25 * v + 0.5, 0.0, 1.0); }},
        {"threshold(alpha = fp32(0x1p-1), x = x)", [](double v) { return std::max(v, 0.5); }},
        {"thresholded_relu(alpha = fp32(0x1p-1), x = x)", [](double v) { return v >= 0.5 ? v : 0; }},
        {"identity(x = x)", [](double v) { return v; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto out =
            runProgram(program("tensor<fp32, [6]> x", "tensor<fp32, [6]> y = " + c.call + ";", "y"), {{"x", {6}, x}});
        expectNear(out->multiArray("y"), {6}, coverageApply(x, c.f), 1e-6);
    }
}

// prelu and softplus_parametric take one value per channel (axis 1).
TEST(OpCoverage, PerChannelActivations) {
    // The first four values belong to channel 0 and the last four to channel 1, and both channels
    // have negative entries so that each slope is used.
    const std::vector<double> x = {-2, 1, -1, 3, -4, 0.5, 2, -0.25};  // [1, 2, 2, 2]
    auto prelu = runProgram(program("tensor<fp32, [1, 2, 2, 2]> x",
                                    "tensor<fp32, [1, 2, 2, 2]> y = prelu(alpha = tensor<fp32, [2]>([0x1p-1, "
                                    "0x1p-2]), x = x);",
                                    "y"),
                            {{"x", {1, 2, 2, 2}, x}});
    // Negative inputs are scaled by their own channel's alpha: -2 * 0.5 = -1 in channel 0, -0.25 *
    // 0.25 = -0.0625 in channel 1. Swapped or shared alphas would change these numbers.
    expectNear(prelu->multiArray("y"), {1, 2, 2, 2}, {-1, 1, -0.5, 3, -1, 0.5, 2, -0.0625});
    auto soft = runProgram(program("tensor<fp32, [1, 2, 2, 2]> x",
                                   "tensor<fp32, [1, 2, 2, 2]> y = softplus_parametric(alpha = tensor<fp32, "
                                   "[2]>([0x1p+1, 0x1p-1]), beta = tensor<fp32, [2]>([0x1p+0, 0x1.8p+1]), x = x);",
                                   "y"),
                           {{"x", {1, 2, 2, 2}, x}});
    std::vector<double> want;
    for (int k = 0; k < 8; ++k) {
        // Elements 0 to 3 are channel 0 with alpha 2 and beta 1, elements 4 to 7 channel 1 with
        // alpha 0.5 and beta 3, the same pairs as in the program text. The first element is 2 *
        // log(1 + exp(-2)), about 0.254.
        double a = k < 4 ? 2 : 0.5, b = k < 4 ? 1 : 3;
        want.push_back(a * std::log1p(std::exp(b * x[static_cast<std::size_t>(k)])));
    }
    expectNear(soft->multiArray("y"), {1, 2, 2, 2}, want, 1e-6);
    // Three alphas cannot be matched to two channels. runProgram both builds and runs the program,
    // so the error may come from either stage.
    EXPECT_THROW(runProgram(program("tensor<fp32, [1, 2, 2, 2]> x",
                                    "tensor<fp32, [1, 2, 2, 2]> y = prelu(alpha = tensor<fp32, [3]>([0x1p-1, "
                                    "0x1p-2, 0x1p-2]), x = x);",
                                    "y"),
                            {{"x", {1, 2, 2, 2}, x}}),
                 ModelError);
}

// Comparisons and logical ops give bools, returned here as 0 / 1 integers.
TEST(OpCoverage, ComparisonsAndLogicalOps) {
    // The pairs cover equal, less, greater and equal negative values. From them le is [1, 1, 0,
    // 1], ne is [0, 1, 1, 0] and gt is [0, 0, 1, 0].
    const std::vector<double> a = {1, 2, 3, -1}, b = {1, 3, 2, -1};
    // The logical ops take the bool results of earlier statements directly, so the statement order
    // matters. gt is not returned itself; it shows through lor, whose third element is true only
    // because of gt, since land is false there.
    std::string body =
        "tensor<bool, [4]> le = less_equal(x = a, y = b);\n"
        "tensor<bool, [4]> ne = not_equal(x = a, y = b);\n"
        "tensor<bool, [4]> gt = greater(x = a, y = b);\n"
        "tensor<bool, [4]> land = logical_and(x = le, y = ne);\n"
        "tensor<bool, [4]> lor = logical_or(x = gt, y = land);\n"
        "tensor<bool, [4]> lxor = logical_xor(x = le, y = ne);\n"
        "tensor<bool, [4]> lnot = logical_not(x = ne);\n";
    std::string outputs;
    // Appends one cast per bool result and lists its name as an output, giving "le_i, ne_i,
    // land_i" and so on. The casts must follow the statements that define their operands, which is
    // why they are added at the end of body.
    for (const char* n : {"le", "ne", "land", "lor", "lxor", "lnot"}) {
        body += std::string("tensor<int32, [4]> ") + n + "_i = cast(dtype = string(\"int32\"), x = " + n + ");\n";
        outputs += (outputs.empty() ? "" : ", ") + std::string(n) + "_i";
    }
    auto out =
        runProgram(program("tensor<fp32, [4]> a, tensor<fp32, [4]> b", body, outputs), {{"a", {4}, a}, {"b", {4}, b}});
    struct Want {
        const char* name;
        std::vector<double> v;
    };
    // Each row follows from le and ne above: land is true just where both are, and lxor where they
    // differ, [1, 0, 1, 1]. The comparison is exact.
    for (const Want& w : std::vector<Want>{{"le_i", {1, 1, 0, 1}},
                                           {"ne_i", {0, 1, 1, 0}},
                                           {"land_i", {0, 1, 0, 0}},
                                           {"lor_i", {0, 1, 1, 0}},
                                           {"lxor_i", {1, 0, 1, 1}},
                                           {"lnot_i", {1, 0, 0, 1}}})
        EXPECT_EQ(values(out->multiArray(w.name)), w.v) << w.name;
}

// fill_like takes the shape of its reference and the type of its value.
TEST(OpCoverage, FillLikeTakesShapeFromTheReferenceAndTypeFromTheValue) {
    // x is all zeros, so neither 7 nor -1.5 (written -0x1.8p+0) can have been copied from it.
    auto out = runProgram(program("tensor<fp32, [2, 3]> x",
                                  "tensor<int32, [2, 3]> y = fill_like(ref_tensor = x, value = int32(7));\n"
                                  "tensor<fp32, [2, 3]> z = fill_like(ref_tensor = x, value = fp32(-0x1.8p+0));",
                                  "y, z"),
                          {{"x", {2, 3}, {0, 0, 0, 0, 0, 0}}});
    // values() yields doubles, in which an fp32 7 and an int32 7 look alike, so the element type
    // needs a check of its own.
    EXPECT_EQ(out->multiArray("y").dataType(), MultiArrayDataType::Int32);
    EXPECT_EQ(values(out->multiArray("y")), std::vector<double>(6, 7));
    expectNear(out->multiArray("z"), {2, 3}, std::vector<double>(6, -1.5), 0);
}

// gather_nd: index vectors address the leading dimensions (after any batch
// dimensions) and pick the slices that remain.
TEST(OpCoverage, GatherNdWithAndWithoutBatchDimensions) {
    std::vector<double> x(24);
    // Each element equals its flat position, so an expected value can be read straight off the
    // index that picked it.
    for (int k = 0; k < 24; ++k) x[static_cast<std::size_t>(k)] = k;  // [2, 3, 4]: x[i][j][k] = 12i + 4j + k
    auto plain = runProgram(program("tensor<fp32, [2, 3, 4]> x",
                                    "tensor<fp32, [3, 4]> y = gather_nd(indices = tensor<int32, [3, 2]>([[1, 2], "
                                    "[0, 0], [1, 0]]), x = x);\n"
                                    "tensor<fp32, [2]> z = gather_nd(indices = tensor<int32, [2, 3]>([[0, 1, 3], "
                                    "[1, 2, 1]]), x = x);",
                                    "y, z"),
                            {{"x", {2, 3, 4}, x}});
    // Two-part indices leave a row of four: [1, 2] starts at 12 + 8 = 20, [0, 0] at 0 and [1, 0]
    // at 12. The rows come in index order, not in the order they have in x.
    expectNear(plain->multiArray("y"), {3, 4}, {20, 21, 22, 23, 0, 1, 2, 3, 12, 13, 14, 15}, 0);
    // Three-part indices use up every dimension and leave single elements: [0, 1, 3] is 4 + 3 = 7
    // and [1, 2, 1] is 12 + 8 + 1 = 21.
    expectNear(plain->multiArray("z"), {2}, {7, 21}, 0);
    // One batch dimension: batch 0 picks row 2, batch 1 picks row 0.
    auto batched = runProgram(program("tensor<fp32, [2, 3, 4]> x",
                                      "tensor<fp32, [2, 4]> y = gather_nd(batch_dims = int32(1), indices = "
                                      "tensor<int32, [2, 1]>([[2], [0]]), x = x);",
                                      "y", "ios16"),
                              {{"x", {2, 3, 4}, x}});
    // The batch position supplies i and the index supplies j: batch 0 with row 2 starts at 8,
    // batch 1 with row 0 at 12. Without the batch dimension, [2] would address the first axis,
    // which has just two entries.
    expectNear(batched->multiArray("y"), {2, 4}, {8, 9, 10, 11, 12, 13, 14, 15}, 0);
    // Axis 1 has size 3, so its last valid index is 2 and the 3 in [1, 3] is the first one out of
    // range.
    EXPECT_THROW(
        runProgram(program("tensor<fp32, [2, 3, 4]> x",
                           "tensor<fp32, [4]> y = gather_nd(indices = tensor<int32, [2]>([1, 3]), x = x);", "y"),
                   {{"x", {2, 3, 4}, x}}),
        ModelError);
}

// coreml_update_state writes its value into the state and returns it.
TEST(OpCoverage, UpdateStateWritesAndReturnsTheValue) {
    // The old state is read before the update, and y is computed from now, the op's return value,
    // not from sum. That way y tests the returned value while acc tests the write.
    ProgramRunner runner(program("tensor<fp16, [2]> x, state<tensor<fp16, [2]>> acc",
                                 "tensor<fp16, [2]> before = read_state(input = acc);\n"
                                 "tensor<fp16, [2]> sum = add(x = before, y = x);\n"
                                 "tensor<fp16, [2]> now = coreml_update_state(state = acc, value = sum);\n"
                                 "tensor<fp16, [2]> y = mul(x = now, y = fp16(0x1p+1));",
                                 "y"));
    // One state object is handed to both predictions, since the test depends on what the first
    // call leaves in it.
    auto state = runner.model()->makeState();
    DictionaryFeatureProvider in{{"x", makeArray({2}, {1, -0.5})}};
    // The first call's outputs are dropped; it is run to move the state from zero to [1, -0.5].
    runner.model()->prediction(in, *state);
    auto out = runner.model()->prediction(in, *state);
    // The second call adds x again, so now is [2, -1] and y is twice that. All of these values are
    // exact in fp16, so equality can be used.
    EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{4, -2}));
    EXPECT_EQ(values(state->multiArray("acc")), (std::vector<double>{2, -1}));
}

}  // namespace
}  // namespace mlrt::testing
