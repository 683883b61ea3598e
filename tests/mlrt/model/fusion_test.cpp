// The planner's folds: each pattern collapses into one step, and the result
// stays within float rounding (relative 1e-6) of the same program with the
// fold prevented (its intermediate values also returned, so they must exist).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "mlrt/ops/panel_gemm.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

// Plans the first function of a program and returns the types of its steps in order, without
// running it. The program is written to a temporary model folder because the ConstantLoader works
// on one; dir is declared first so that the folder outlives the loader and the plan.
std::vector<std::string> planSteps(const std::string& mil) {
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "f.mlmodelc", mil);
    ConstantLoader loader(folder);
    return FunctionPlan(mil::parseProgram(mil).functions.at(0), loader).stepTypes();
}

// Writes an fp32 tensor literal filled from a seed, with as many values as the dims multiply to:
// {3, 4, 3} gives 36. The shift is added after the values are drawn; the variances use it to be
// centred on 1 instead of 0. The tests rebuild their program texts and compare the results, so one
// seed has to give the same values every time.
std::string literal(const std::vector<std::int64_t>& dims, unsigned seed, float scale = 1.0f, float shift = 0.0f) {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    auto v = randomWeights(static_cast<std::size_t>(n), seed, scale);
    std::vector<double> values;
    for (float f : v) values.push_back(f + shift);
    return tensorLiteral("fp32", dims, values);
}

// A named input; values must hold as many elements as the shape multiplies to.
struct Input {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<double> values;
};

// One pattern, from which two programs are made: one returns only y, the other returns y and the
// intermediates.
struct FoldCase {
    std::string name;
    std::string params;
    std::vector<Input> inputs;
    std::string body;                 // defines y
    std::string intermediates;        // returned too in the unfolded program
    std::vector<std::string> folded;  // the planned steps when folding
};

TEST(PlanFusions, PatternsFoldIntoOneStepAndKeepTheirResults) {
    auto xs = randomWeights(2 * 4 * 6, 41, 2.0f);
    std::vector<double> x(xs.begin(), xs.end());
    auto ks = randomWeights(2 * 5 * 6, 42, 2.0f);
    std::vector<double> k(ks.begin(), ks.end());
    // What makes the folds possible: batch_norm with constant statistics is a scale and a shift
    // per channel, which conv can take into its weights and bias. A mul by m and an add of b after
    // layer_norm turn gamma into gamma * m and beta into beta * m + b. A transpose with perm [0,
    // 2, 1] swaps the last two dims, which matmul can do itself, whereas [1, 0, 2] moves the batch
    // dim and has to stay. linear takes in the activation and a single constant factor, but not a
    // factor per column.
    const std::vector<FoldCase> cases = {
        {"batch_norm into conv",
         "tensor<fp32, [2, 4, 6]> x",
         {{"x", {2, 4, 6}, x}},
         "tensor<fp32, [2, 3, 6]> c = conv(bias = " + literal({3}, 43) + ", pad_type = string(\"same\"), weight = " +
             literal({3, 4, 3}, 44) + ", x = x);\ntensor<fp32, [2, 3, 6]> y = batch_norm(beta = " + literal({3}, 45) +
             ", epsilon = fp32(0x1p-10), gamma = " + literal({3}, 46) + ", mean = " + literal({3}, 47) +
             ", variance = " + literal({3}, 48, 0.5f, 1.0f) + ", x = c);",
         "c",
         {"conv"}},
        {"scale and shift into layer_norm",
         "tensor<fp32, [2, 4, 6]> x",
         {{"x", {2, 4, 6}, x}},
         "tensor<fp32, [2, 4, 6]> n = layer_norm(axes = tensor<int32, [1]>([-1]), beta = " + literal({6}, 49) +
             ", gamma = " + literal({6}, 50) + ", x = x);\ntensor<fp32, [2, 4, 6]> s = mul(x = " + literal({6}, 51) +
             ", y = n);\ntensor<fp32, [2, 4, 6]> y = add(x = s, y = " + literal({1, 1, 6}, 52) + ");",
         "n, s",
         {"layer_norm"}},
        {"attention scale and key transpose into matmul",
         "tensor<fp32, [2, 4, 6]> x, tensor<fp32, [2, 5, 6]> k",
         {{"x", {2, 4, 6}, x}, {"k", {2, 5, 6}, k}},
         "tensor<fp32, [2, 4, 6]> q = mul(x = x, y = fp32(0x1.6a09e6p-2));\n"
         "tensor<fp32, [2, 6, 5]> kt = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = k);\n"
         "tensor<fp32, [2, 4, 5]> y = matmul(x = q, y = kt);",
         "q, kt",
         {"matmul"}},
        {"activation and constant scale into linear",
         "tensor<fp32, [2, 4, 6]> x",
         {{"x", {2, 4, 6}, x}},
         "tensor<fp32, [2, 4, 3]> l = linear(bias = " + literal({3}, 60) + ", weight = " + literal({3, 6}, 61) +
             ", x = x);\ntensor<fp32, [2, 4, 3]> a = silu(x = l);\n"
             "tensor<fp32, [2, 4, 3]> y = mul(x = a, y = fp32(0x1p-1));",
         "l, a",
         {"linear"}},
        {"a scale by a vector stays after linear",
         "tensor<fp32, [2, 4, 6]> x",
         {{"x", {2, 4, 6}, x}},
         "tensor<fp32, [2, 4, 3]> l = linear(weight = " + literal({3, 6}, 62) +
             ", x = x);\ntensor<fp32, [2, 4, 3]> y = mul(x = l, y = " + literal({3}, 63) + ");",
         "l",
         {"linear", "mul"}},
        // Patterns that must stay: a transpose of other dims, a scale by a vector.
        {"other transposes and vector scales stay",
         "tensor<fp32, [2, 4, 6]> x, tensor<fp32, [2, 5, 6]> k",
         {{"x", {2, 4, 6}, x}, {"k", {2, 5, 6}, k}},
         "tensor<fp32, [2, 4, 6]> q = mul(x = x, y = " + literal({6}, 53) +
             ");\ntensor<fp32, [4, 2, 6]> xt = transpose(perm = tensor<int32, [3]>([1, 0, 2]), x = q);\n"
             "tensor<fp32, [4, 2, 2]> y = matmul(transpose_y = bool(true), x = xt, y = xt);",
         "q, xt",
         {"mul", "transpose", "matmul"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning an intermediate value forces the planner to produce it, which prevents the
        // fold without changing the arithmetic.
        std::string folded = program(c.params, c.body, "y"), plain = program(c.params, c.body, "y, " + c.intermediates);
        // Checked before the results are compared: if nothing folded, both programs would run the
        // same steps and agree without proving anything.
        EXPECT_EQ(planSteps(folded), c.folded);
        DictionaryFeatureProvider in;
        for (auto& i : c.inputs) in.set(i.name, makeArray(i.shape, i.values));
        ProgramRunner a(folded), b(plain);
        auto ya = values(a.run(in)->multiArray("y")), yb = values(b.run(in)->multiArray("y"));
        ASSERT_EQ(ya.size(), yb.size());
        // The tolerance is relative for large values and absolute near zero: 4e-6 for a result of
        // 3, 1e-6 for a result of 0.
        for (std::size_t i = 0; i < ya.size(); ++i) EXPECT_NEAR(ya[i], yb[i], 1e-6 * (1 + std::abs(yb[i]))) << i;
    }
}

// A convolution whose weights another op also reads keeps its batch_norm:
// folding would hold the weights twice.
TEST(PlanFusions, SharedConvWeightsAreNotFolded) {
    // The weights are a named const so that both convolutions read the same value. c is not
    // returned, so the sharing is what keeps batch_norm a step of its own.
    std::string w = literal({3, 4, 1}, 54);
    std::string mil = program("tensor<fp32, [1, 4, 2]> x",
                              "tensor<fp32, [3, 4, 1]> w = const()[val = " + w +
                                  "];\ntensor<fp32, [1, 3, 2]> c = conv(weight = w, x = x);\n"
                                  "tensor<fp32, [1, 3, 2]> y = batch_norm(mean = " +
                                  literal({3}, 55) + ", variance = " + literal({3}, 56, 0.5f, 1.0f) +
                                  ", x = c);\ntensor<fp32, [1, 3, 2]> d = conv(weight = w, x = x);",
                              "y, d");
    EXPECT_EQ(planSteps(mil), (std::vector<std::string>{"conv", "batch_norm", "conv"}));
}

// A residual add read first by a layer_norm runs inside the norm, which
// also hands the sum to the add's later readers; the values are the same
// to the bit as a separate add. A reader of the sum between the two keeps
// them apart. A broadcast residual takes the norm's slower path.
TEST(PlanFusions, ResidualAddRunsInsideLayerNorm) {
    auto xs = randomWeights(2 * 4 * 6, 57, 2.0f), rs = randomWeights(2 * 4 * 6, 58, 2.0f);
    // Every program below declares all three inputs, though its body reads only one of r and b, so
    // one provider serves them all. b has shape [6] and is broadcast over the first two dims.
    DictionaryFeatureProvider in{{"x", makeArray({2, 4, 6}, std::vector<double>(xs.begin(), xs.end()))},
                                 {"r", makeArray({2, 4, 6}, std::vector<double>(rs.begin(), rs.end()))},
                                 {"b", makeArray({6}, std::vector<double>(rs.begin(), rs.begin() + 6))}};
    const std::string params = "tensor<fp32, [2, 4, 6]> x, tensor<fp32, [2, 4, 6]> r, tensor<fp32, [6]> b";
    // `between`: a statement reading the sum before the norm.
    auto body = [](const std::string& residual, const std::string& between) {
        // s has two readers, the norm and the final add, so a fold has to deliver the sum as well
        // as the normalized values.
        return "tensor<fp32, [2, 4, 6]> s = add(x = x, y = " + residual + ");\n" + between +
               "tensor<fp32, [2, 4, 6]> n = layer_norm(axes = tensor<int32, [1]>([-1]), gamma = " + literal({6}, 59) +
               ", x = s);\ntensor<fp32, [2, 4, 6]> y = add(x = n, y = s);";
    };
    for (const std::string residual : {"r", "b"}) {
        SCOPED_TRACE(residual);
        // The three programs differ in what reads s before the norm: nothing, a relu, or a cond.
        // The cond has empty blocks and uses s only as the result of its true branch, so a planner
        // that looked only at the inputs of ops would miss that reader.
        std::string folded = program(params, body(residual, ""), "y, s"),
                    apart = program(params, body(residual, "tensor<fp32, [2, 4, 6]> t = relu(x = s);\n"), "y, s, t"),
                    branch = program(params,
                                     body(residual,
                                          "tensor<fp32, [2, 4, 6]> t = cond(pred = bool(true)) { } -> (s) { } "
                                          "-> (x);\n"),
                                     "y, s, t");
        // The add left over is y = n + s; the one that makes s has gone into the norm.
        EXPECT_EQ(planSteps(folded), (std::vector<std::string>{"layer_norm", "add"}));
        EXPECT_EQ(planSteps(apart), (std::vector<std::string>{"add", "relu", "layer_norm", "add"}));
        EXPECT_EQ(planSteps(branch), (std::vector<std::string>{"add", "cond", "layer_norm", "add"}));
        ProgramRunner a(folded), b(apart), c(branch);
        auto oa = a.run(in), ob = b.run(in), oc = c.run(in);
        for (const char* name : {"y", "s"}) {
            // Compared for equality without a tolerance, with the program that keeps the add
            // separate as the reference. s is compared too, because in the folded program it comes
            // out of the norm.
            EXPECT_EQ(values(oa->multiArray(name)), values(ob->multiArray(name))) << name;
            EXPECT_EQ(values(oc->multiArray(name)), values(ob->multiArray(name))) << name;
        }
    }
}

// Linear layers over one input whose weights are held in panels run as one
// step, each result the bits its layer gives alone, when only reshaping
// lies between them. Layers over another input, with an activation moved
// into them, or past another kind of op stay apart.
TEST(PlanFusions, LinearLayersOverOneInputRunAsOneStep) {
    auto xs = randomWeights(2 * 5 * 64, 64, 1.0f);
    DictionaryFeatureProvider in{{"x", makeArray({2, 5, 64}, std::vector<double>(xs.begin(), xs.end()))}};
    const std::string params = "tensor<fp32, [2, 5, 64]> x";
    // name must be the value that statement defines, since it is also the output of the program
    // that runs the layer alone.
    struct Layer {
        std::string name, statement;
    };
    // Rows in whole panels of either family, with and without a bias.
    const std::vector<Layer> siblings = {
        {"q", "tensor<fp32, [2, 5, 64]> q = linear(bias = " + literal({64}, 65) +
                  ", weight = " + literal({64, 64}, 66) + ", x = x);\n"},
        {"k", "tensor<fp32, [2, 5, 32]> k = linear(weight = " + literal({32, 64}, 67) + ", x = x);\n"},
        {"v", "tensor<fp32, [2, 5, 96]> v = linear(bias = " + literal({96}, 68) +
                  ", weight = " + literal({96, 64}, 69) + ", x = x);\n"},
        {"w", "tensor<fp32, [2, 5, 32]> w = linear(weight = " + literal({32, 64}, 72) + ", x = x);\n"},
    };
    // Splits the 64 columns of q into 8 by 8 and swaps two dims, giving [2, 8, 5, 8]. Only the
    // layout changes, so these ops may lie between q and k without ending the group.
    const std::string between =
        "tensor<fp32, [2, 5, 8, 8]> q4 = reshape(shape = tensor<int32, [4]>([2, 5, 8, 8]), "
        "x = q);\ntensor<fp32, [2, 8, 5, 8]> qh = transpose(perm = tensor<int32, [4]>([0, 2, "
        "1, 3]), x = q4);\n";
    // Reasons to stay apart: u reads h instead of x, l takes in the silu that follows it, and the
    // relu is an op of another kind, which cuts off the layers after it.
    const std::string others =
        "tensor<fp32, [2, 5, 64]> h = relu(x = x);\n"
        "tensor<fp32, [2, 5, 32]> u = linear(weight = " +
        literal({32, 64}, 70) + ", x = h);\ntensor<fp32, [2, 5, 32]> l = linear(weight = " + literal({32, 64}, 71) +
        ", x = x);\ntensor<fp32, [2, 5, 32]> a = silu(x = l);\n";
    // w reads x just as q, k and v do, but comes after the relu and so must not join them.
    const std::string body = siblings[0].statement + between + siblings[1].statement + siblings[2].statement + others +
                             siblings[3].statement;
    // q and l are left out of the outputs: q is visible only through qh, and returning l would
    // keep the silu from folding into its layer.
    const std::string merged = program(params, body, "qh, k, v, u, a, w");
    // Merging needs weights held in panels, which depends on the kernels chosen for this machine;
    // with zero panel rows the layers are expected to stay apart.
    const bool panels = panelRows(resolveMatrixKernels(MatrixKernels::automatic)) > 0;
    // Nine steps for ten ops, as the silu is already part of its linear. With panels k and v move
    // into the step of q, which leaves seven.
    const std::vector<std::string> apart = {"linear", "reshape", "transpose", "linear", "linear",
                                            "relu",   "linear",  "linear",    "linear"};
    EXPECT_EQ(planSteps(merged), panels ? (std::vector<std::string>{"linear", "reshape", "transpose", "relu", "linear",
                                                                    "linear", "linear"})
                                        : apart);
    // The runner is a temporary that ends with this statement, while its outputs are read further
    // down.
    auto out = ProgramRunner(merged).run(in);
    for (const Layer& layer : siblings) {
        SCOPED_TRACE(layer.name);
        auto alone = ProgramRunner(program(params, layer.statement, layer.name)).run(in);
        // The merged program does not return q, so that layer is compared below, after the reshape
        // and transpose.
        if (layer.name != "q") EXPECT_EQ(values(out->multiArray(layer.name)), values(alone->multiArray(layer.name)));
    }
    // Runs q alone with the same reshape and transpose, so both sides of the comparison have the
    // layout of qh.
    auto qAlone = ProgramRunner(program(params, siblings[0].statement + between, "qh")).run(in);
    EXPECT_EQ(values(out->multiArray("qh")), values(qAlone->multiArray("qh")));
}

}  // namespace
}  // namespace mlrt::testing
