/*
 * Runs small model programs containing cond and while_loop blocks and compares their outputs with
 * values worked out by hand. Two programs are built once as text constants; one is run with
 * different inputs, the other is also loaded as a model folder so that a configuration can be
 * passed along. Further programs are written inline, among them malformed ones that must fail
 * while loading, before any input is supplied. Together the tests pin down how blocks see outer
 * variables, how values leave a block and when a loop has to stop.
 */
#include "op_test_util.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;

// y = n > 0 ? x + 1 : x * 2, the branches reading x from the enclosing scope.
const std::string kCond = program("tensor<fp32, [2]> x, tensor<int32, []> n",
                                  "bool positive = greater(x = n, y = int32(0));\n"
                                  "tensor<fp32, [2]> y = cond(pred = positive) {\n"
                                  "  tensor<fp32, [2]> a = add(x = x, y = fp32(0x1p+0));\n"
                                  "} -> (a) {\n"
                                  "  tensor<fp32, [2]> b = mul(x = x, y = fp32(0x1p+1));\n"
                                  "} -> (b);",
                                  "y");

// With x = [1, 3], n = 3 takes the first block and gives x + 1 = [2, 4]. With n = 0 the strict
// comparison 0 > 0 is false, so the second block gives x * 2 = [2, 6]. The two results differ, so
// running the wrong block cannot pass.
TEST(ControlFlow, CondRunsTheChosenBranch) {
    for (auto [n, expected] : std::vector<std::pair<double, std::vector<double>>>{{3, {2, 4}}, {0, {2, 6}}}) {
        SCOPED_TRACE(n);
        auto out = runProgram(kCond, {{"x", {2}, {1, 3}}, {"n", {1}, {n}, MultiArrayDataType::Int32}});
        expectNear(out->multiArray("y"), {2}, expected);
    }
}

// A product read by an activation and by a branch keeps its own value: the
// activation cannot take the product over.
TEST(ControlFlow, ValuesReadInsideBlocksCountAsRead) {
    // The weight is diagonal (1, -1), so h = [2, -3] and r = relu(h) = [2, 0]. The constant
    // predicate selects the first block, which has no statements and hands back h. If relu had
    // written over h, y would read [2, 0] instead of [2, -3].
    auto out = runProgram(program("tensor<fp32, [1, 2]> x",
                                  "tensor<fp32, [1, 2]> h = linear(weight = tensor<fp32, [2, 2]>([[0x1p+0, 0x0p+0], "
                                  "[0x0p+0, -0x1p+0]]), x = x);\n"
                                  "tensor<fp32, [1, 2]> r = relu(x = h);\n"
                                  "tensor<fp32, [1, 2]> y = cond(pred = bool(true)) { } -> (h) { } -> (r);",
                                  "y, r"),
                          {{"x", {1, 2}, {2, 3}}});
    expectNear(out->multiArray("y"), {1, 2}, {2, -3});
    expectNear(out->multiArray("r"), {1, 2}, {2, 0});
}

// Adds x to acc n times; on odd turns the body's nested cond adds it twice.
// x is read only inside the body, so it must survive every turn.
const std::string kLoop =
    program("tensor<fp32, [2]> x, tensor<int32, []> n",
            "tensor<int32, []> i, tensor<fp32, [2]> acc = while_loop(loop_vars = (int32(0), tensor<fp32, [2]>([0x0p+0, "
            "0x0p+0])))\n"
            "  (tensor<int32, []> ci, tensor<fp32, [2]> ca) {\n"
            "    bool more = less(x = ci, y = n);\n"
            "  } -> (more)\n"
            "  (tensor<int32, []> bi, tensor<fp32, [2]> ba) {\n"
            "    tensor<int32, []> next = add(x = bi, y = int32(1));\n"
            "    tensor<int32, []> parity = mod(x = bi, y = int32(2));\n"
            "    bool odd = equal(x = parity, y = int32(1));\n"
            "    tensor<fp32, [2]> step = cond(pred = odd) {\n"
            "      tensor<fp32, [2]> twice = mul(x = x, y = fp32(0x1p+1));\n"
            "    } -> (twice) {\n"
            "    } -> (x);\n"
            "    tensor<fp32, [2]> sum = add(x = ba, y = step);\n"
            "  } -> (next, sum);",
            "i, acc");

// The factor is the sum of the steps: even turns add x once and odd turns twice. For n = 4 the
// turns 0, 1, 2, 3 add 1 + 2 + 1 + 2 = 6 times x. For n = 0 the condition fails at once, so the
// initial values 0 and [0, 0] come out unchanged.
TEST(ControlFlow, WhileLoopCarriesItsVariablesAndNestsBlocks) {
    struct LoopCase {
        double n;
        double turns;
        double factor;  // acc = factor · x
    };
    for (const auto& c : std::vector<LoopCase>{{0, 0, 0}, {1, 1, 1}, {4, 4, 6}}) {
        SCOPED_TRACE(c.n);
        auto out = runProgram(kLoop, {{"x", {2}, {1, -2}}, {"n", {1}, {c.n}, MultiArrayDataType::Int32}});
        expectNear(out->multiArray("i"), {1}, {c.turns});
        expectNear(out->multiArray("acc"), {2}, {c.factor, -2 * c.factor});
    }
}

TEST(ControlFlow, EndlessLoopsStopAtTheConfiguredLimit) {
    TempDir dir;
    ModelConfiguration config;
    config.maximumLoopIterations = 50;
    auto model = Model::load(writeModelFolder(dir.path() / "m.mlmodelc", kLoop), config);
    // The limit is tested from both sides on one loaded model: exactly 50 turns must still
    // succeed, and 51 must throw. That catches an off-by-one in the count.
    DictionaryFeatureProvider in{{"x", makeArray({2}, {1, 1})}, {"n", makeArray({1}, {50}, MultiArrayDataType::Int32)}};
    EXPECT_EQ(values(model->prediction(in)->multiArray("i")), (std::vector<double>{50}));
    // Replaces n alone; x stays in the provider for the second prediction.
    in.set("n", makeArray({1}, {51}, MultiArrayDataType::Int32));
    try {
        model->prediction(in);
        FAIL() << "expected an error";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), HasSubstr("did not end within 50 iterations"));
    }
}

TEST(ControlFlow, MalformedBlocksAreRejectedWhenLoading) {
    struct Bad {
        std::string body;
        std::string message;
    };
    // In the third case a is defined inside a block and then read after the cond, so the error
    // shows that names local to a block end with it. In the fifth the condition block returns two
    // values where a single bool is wanted.
    const std::vector<Bad> cases = {
        {"tensor<fp32, [2]> y = cond(pred = bool(true)) { } -> (x);", "needs exactly two blocks"},
        {"tensor<fp32, [2]> y = cond(pred = bool(true)) { } -> (x, x) { } -> (x);", "one value per result"},
        {"tensor<fp32, [2]> y = cond(pred = bool(true)) {\n tensor<fp32, [2]> a = relu(x = x);\n} -> (a) { } -> "
         "(x);\ntensor<fp32, [2]> z = relu(x = a);",
         "unknown variable 'a'"},
        {"tensor<fp32, [2]> y = cond(pred = bool(true)) { } -> (nothing) { } -> (x);", "unknown block output"},
        {"tensor<fp32, [2]> y = while_loop(loop_vars = (x)) (tensor<fp32, [2]> a) { } -> (a, a) (tensor<fp32, [2]> b) "
         "{ } -> (b);",
         "condition must return one value"},
        {"tensor<fp32, [2]> y = relu(x = x) { } -> (x);", "takes no blocks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            // The program returns its own input x, so the output name resolves whatever the body
            // does. Constructing the runner is enough to trigger the error; no prediction is made.
            ProgramRunner runner(program("tensor<fp32, [2]> x", c.body, "x"));
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
