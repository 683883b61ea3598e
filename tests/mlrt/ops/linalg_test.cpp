/*
 * Builds small model programs as text, runs them through runProgram and checks the results of
 * linear and matmul. Expected values come from three places: numbers worked out by hand, a second
 * run of the same program that returns one more result, and a plain double-precision matmul
 * written here from the NumPy rules. Weights reach a program either through a WeightBlobWriter,
 * which must then be passed to runProgram as well, or as literals in the text. The tests share no
 * state, and the random inputs use fixed seeds, so a failure can be repeated.
 */
#include <cmath>

#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

// Joins the sizes with commas for use inside a tensor type, so {2, 3} gives "2, 3". An empty shape
// gives an empty string, which makes the rank-0 type of the dot product case.
std::string dims(const std::vector<std::int64_t>& s) {
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t;
}

// Each weight row produces one output. For the first x row, 1*1 + 0*2 - 1*3 = -2 plus bias 1 gives
// -1, and 0.5*(1+2+3) = 3 plus bias -1 gives 2. The second row gives -2 + 1 = -1 and 7.5 - 1 =
// 6.5. Weights read the other way round would not give these numbers.
TEST(LinalgOps, LinearUsesOutputMajorWeightsAndBias) {
    WeightBlobWriter w;
    auto wOff = w.addFloat32({1, 0, -1, 0.5, 0.5, 0.5});
    std::string mil =
        program("tensor<fp32, [2, 3]> x",
                "tensor<fp32, [2, 3]> w = const()[name = string(\"w\"), val = " + blobTensor("fp32", {2, 3}, wOff) +
                    "];\n"
                    "tensor<fp32, [2]> b = const()[val = tensor<fp32, [2]>([0x1p+0, -0x1p+0])];\n"
                    "tensor<fp32, [2, 2]> y = linear(bias = b, weight = w, x = x)[name = string(\"lin\")];",
                "y");
    auto out = runProgram(mil, {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}}, &w);
    expectNear(out->multiArray("y"), {2, 2}, {-1, 2, -1, 6.5});
}

// A linear layer read only by its activation runs the activation inside the
// product; the result must be the bits the two ops give one after the
// other (returning the layer's result as well keeps them apart).
TEST(LinalgOps, LinearWithItsActivationGivesTheBitsOfTheTwoOps) {
    struct Case {
        std::string activation;  // the op, with its arguments after x
        std::string dtype;
        int rows;
        // When false, the program still declares b, but linear is written without its bias
        // argument.
        bool bias;
        std::string then = {};  // an op reading y that the product also takes over
    };
    const std::vector<Case> cases = {
        {"relu(x = l)", "fp32", 5, true},
        {"sigmoid(x = l)", "fp32", 5, false},
        {"silu(x = l)", "fp32", 5, true},
        {"silu(x = l)", "fp32", 1, true},  // one row: a matrix-vector product
        {"gelu(x = l)", "fp32", 3, true},
        {"gelu(mode = string(\"TANH_APPROXIMATION\"), x = l)", "fp32", 3, true},
        {"gelu(mode = string(\"SIGMOID_APPROXIMATION\"), x = l)", "fp32", 3, false},
        {"silu(x = l)", "fp16", 4, true},  // the product is rounded to fp16 before the activation
        {"gelu(x = l)", "fp16", 1, false},
        // A constant scale after the product, and after its activation.
        {"mul(x = l, y = fp32(0x1p-1))", "fp32", 5, true},
        {"mul(x = fp32(-0x1.8p+1), y = l)", "fp32", 1, false},
        {"silu(x = l)", "fp32", 5, true, "mul(x = y, y = fp32(0x1.4p-1))"},
        {"mul(x = l, y = fp32(0x1p-1))", "fp16", 4, true},  // fp16 keeps its own mul
    };
    // The program text below spells these sizes out as 24 and 40, so a change here must be made
    // there too.
    const int in = 40, out = 24;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.activation + " " + c.dtype + " rows " + std::to_string(c.rows));
        auto wv = randomWeights(out * in, 5, 0.4f);
        auto bv = randomWeights(out, 6, 1.0f);
        auto xv = randomWeights(static_cast<std::size_t>(c.rows * in), 7, 3.0f);
        std::string t = c.dtype, rows = std::to_string(c.rows);
        std::string body =
            "tensor<" + t +
            ", [24, 40]> w = const()[val = " + tensorLiteral(t, {out, in}, std::vector<double>(wv.begin(), wv.end())) +
            "];\n" + "tensor<" + t +
            ", [24]> b = const()[val = " + tensorLiteral(t, {out}, std::vector<double>(bv.begin(), bv.end())) + "];\n" +
            "tensor<" + t + ", [" + rows + ", 24]> l = linear(" + (c.bias ? "bias = b, " : "") +
            "weight = w, x = x);\n" + "tensor<" + t + ", [" + rows + ", 24]> y = " + c.activation + ";";
        // The follow-up op reads y and writes z, so z becomes the result to compare and y is only
        // an intermediate value.
        if (!c.then.empty()) body += "\ntensor<" + t + ", [" + rows + ", 24]> z = " + c.then + ";";
        const std::string result = c.then.empty() ? "y" : "z";
        std::string params = "tensor<" + t + ", [" + rows + ", 40]> x";
        std::vector<double> x(xv.begin(), xv.end());
        // The input array has the element type that the program declares for x, so fp16 cases are
        // fed Float16 data.
        MultiArrayDataType type = t == "fp16" ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32;
        auto fused = runProgram(program(params, body, result), {{"x", {c.rows, in}, x, type}});
        // The body and input are identical to the run above; only the list of returned values
        // differs. Any difference in the result therefore comes from how the ops were executed.
        auto apart = runProgram(program(params, body, result + ", l"), {{"x", {c.rows, in}, x, type}});
        auto a = values(fused->multiArray(result)), b = values(apart->multiArray(result));
        ASSERT_EQ(a.size(), b.size());
        // Compared without a tolerance, since even a last-digit difference means the two ways of
        // running disagree.
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "element " << i;
    }
}

struct MatmulCase {
    std::vector<std::int64_t> x, y;
    bool tx, ty;
    // The shape the program declares for z, after rank-1 operands have lost their added axis;
    // empty for a dot product.
    std::vector<std::int64_t> out;
};

// NumPy matmul by definition: promote rank-1 operands, broadcast batches.
std::vector<double> numpyMatmul(const MatmulCase& c, const std::vector<double>& xv, const std::vector<double>& yv) {
    auto xs = c.x, ys = c.y;
    // A rank-1 left operand becomes one row and a rank-1 right operand one column. The added axis
    // has size 1, so the flat list of results is the same with or without it.
    if (xs.size() == 1) xs.insert(xs.begin(), 1);
    if (ys.size() == 1) ys.push_back(1);
    int xr = static_cast<int>(xs[xs.size() - 2]), xc = static_cast<int>(xs.back());
    int yr = static_cast<int>(ys[ys.size() - 2]), yc = static_cast<int>(ys.back());
    // Sizes after the transposes: x {3, 2} with tx gives M = 2 and K = 3, and y {4, 3} with ty
    // gives N = 4. K is taken from x alone, so the case must supply a y that agrees.
    int M = c.tx ? xc : xr, K = c.tx ? xr : xc, N = c.ty ? yr : yc;
    std::vector<std::int64_t> xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    std::size_t rank = std::max(xb.size(), yb.size());
    while (xb.size() < rank) xb.insert(xb.begin(), 1);
    while (yb.size() < rank) yb.insert(yb.begin(), 1);
    std::vector<std::int64_t> batch(rank);
    std::int64_t nb = 1;
    // The larger size is the broadcast size only if the two are equal or one of them is 1, which
    // the cases must respect. With no batch axes nb stays 1 and the loop below runs once.
    for (std::size_t d = 0; d < rank; ++d) nb *= (batch[d] = std::max(xb[d], yb[d]));
    std::vector<double> out;
    for (std::int64_t b = 0; b < nb; ++b) {
        // Splits b into one index per batch axis, last axis first, and builds the matrix number in
        // each operand. An axis of size 1 adds nothing, which repeats its matrix. For batches {2,
        // 1} and {1, 3}, b = 4 splits into indices 1 and 1, giving xo = 1 and yo = 1.
        std::int64_t rem = b, xo = 0, yo = 0, xm = 1, ym = 1;
        for (std::size_t d = rank; d-- > 0;) {
            std::int64_t i = rem % batch[d];
            rem /= batch[d];
            xo += (xb[d] == 1 ? 0 : i) * xm;
            yo += (yb[d] == 1 ? 0 : i) * ym;
            xm *= xb[d];
            ym *= yb[d];
        }
        // xo and yo count whole matrices, and xr, xc, yr and yc are the stored sizes before any
        // transpose, so the slices are right for either flag. The transpose is applied to the copy
        // afterwards.
        std::vector<double> a(xv.begin() + xo * xr * xc, xv.begin() + (xo + 1) * xr * xc);
        std::vector<double> bm(yv.begin() + yo * yr * yc, yv.begin() + (yo + 1) * yr * yc);
        if (c.tx) a = transpose2d(a, xr, xc);
        if (c.ty) bm = transpose2d(bm, yr, yc);
        auto r = matmulRef(a, bm, M, K, N);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

TEST(LinalgOps, MatmulFollowsNumPyRulesWithTransposes) {
    const std::vector<MatmulCase> cases = {
        {{2, 3}, {3, 4}, false, false, {2, 4}},
        {{2, 3}, {4, 3}, false, true, {2, 4}},
        {{3, 2}, {3, 4}, true, false, {2, 4}},
        {{3, 2}, {4, 3}, true, true, {2, 4}},
        {{2, 1, 2, 3}, {3, 3, 2}, false, false, {2, 3, 2, 2}},  // batch broadcast both ways
        {{2, 2, 3}, {3, 5}, false, false, {2, 2, 5}},           // shared right operand
        {{3}, {3, 2}, false, false, {2}},                       // rank-1 left
        {{2, 3}, {3}, false, false, {2}},                       // rank-1 right
        {{3}, {3}, false, false, {}},                           // dot product
        // One-row and one-column products (matrix-vector path), every transpose.
        {{1, 5}, {5, 4}, false, false, {1, 4}},
        {{1, 5}, {4, 5}, false, true, {1, 4}},
        {{5, 1}, {5, 4}, true, false, {1, 4}},
        {{5, 1}, {4, 5}, true, true, {1, 4}},
        {{4, 5}, {5, 1}, false, false, {4, 1}},
        {{4, 5}, {1, 5}, false, true, {4, 1}},
        {{5, 4}, {5, 1}, true, false, {4, 1}},
        {{5, 4}, {1, 5}, true, true, {4, 1}},
        {{1, 5}, {5, 1}, false, false, {1, 1}},
        {{3, 1, 5}, {3, 5, 4}, false, false, {3, 1, 4}},        // one row per batch
        {{2, 1, 3, 5}, {3, 5, 1}, false, false, {2, 3, 3, 1}},  // one column per batch
    };
    // Advances for each operand, so x and y never share values within a case and a mix-up of the
    // two can show.
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(dims(c.x) + " x " + dims(c.y));
        std::int64_t nx = 1, ny = 1;
        for (auto d : c.x) nx *= d;
        for (auto d : c.y) ny *= d;
        auto xv = randomValues(static_cast<std::size_t>(nx), seed++);
        auto yv = randomValues(static_cast<std::size_t>(ny), seed++);
        std::string mil =
            program("tensor<fp32, [" + dims(c.x) + "]> x, tensor<fp32, [" + dims(c.y) + "]> y",
                    "tensor<fp32, [" + dims(c.out) + "]> z = matmul(transpose_x = bool(" + (c.tx ? "true" : "false") +
                        "), transpose_y = bool(" + (c.ty ? "true" : "false") + "), x = x, y = y);",
                    "z");
        auto out = runProgram(mil, {{"x", c.x, xv}, {"y", c.y, yv}});
        // The rank-0 result of the dot product is expected back as an array of shape {1}.
        auto expectedShape = c.out.empty() ? std::vector<std::int64_t>{1} : c.out;
        expectNear(out->multiArray("z"), expectedShape, numpyMatmul(c, xv, yv), 1e-5);
    }
}

// A product's result buffer may be one that an earlier op of the same
// prediction released, still holding that op's values (NaN here): a product
// without bias must overwrite it, never scale or add to it.
TEST(LinalgOps, OneRowProductsIgnoreWhatTheirRecycledBufferHeld) {
    WeightBlobWriter w;
    auto wOff = w.addFloat32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The square roots of -1 fill bad with NaN, and reduce_sum is its last reader, so its four
    // floats can be released just before linear needs a result of the same size. The second half
    // repeats this ahead of matmul. The order of these statements is what sets up the reuse.
    std::string mil = program(
        "tensor<fp32, [1, 4]> n, tensor<fp32, [1, 3]> x",
        "tensor<fp32, [4, 3]> w = const()[val = " + blobTensor("fp32", {4, 3}, wOff) +
            "];\n"
            "tensor<fp32, [1, 4]> bad = sqrt(x = n);\n"
            "tensor<fp32, [1]> total = reduce_sum(x = bad, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false));\n"
            "tensor<fp32, [1, 4]> lin = linear(weight = w, x = x);\n"
            "tensor<fp32, [1, 4]> bad2 = sqrt(x = n);\n"
            "tensor<fp32, [1]> total2 = reduce_sum(x = bad2, axes = tensor<int32, [1]>([-1]), keep_dims = "
            "bool(false));\n"
            "tensor<fp32, [1, 4]> mm = matmul(transpose_y = bool(true), x = x, y = w);",
        "total, lin, total2, mm");
    auto out = runProgram(mil, {{"n", {1, 4}, {-1, -1, -1, -1}}, {"x", {1, 3}, {1, 0, -1}}}, &w);
    // Confirms that the NaN values really were produced; without them the checks below would prove
    // little.
    EXPECT_TRUE(std::isnan(out->multiArray("total").value(0)));
    // With x = {1, 0, -1} each weight row gives its first value minus its third, such as 1 - 3 =
    // -2. Any NaN left over from the buffer would spread into the result.
    expectNear(out->multiArray("lin"), {1, 4}, {-2, -2, -2, -2});
    expectNear(out->multiArray("mm"), {1, 4}, {-2, -2, -2, -2});
}

// The left operand has 3 columns and the right one 2 rows, so no product exists. The declared
// result type is well formed, and the error must come from the operand shapes.
TEST(LinalgOps, MatmulRejectsMismatchedInnerDimensions) {
    std::string mil = program("tensor<fp32, [2, 3]> x, tensor<fp32, [2, 3]> y",
                              "tensor<fp32, [2, 3]> z = matmul(x = x, y = y);", "z");
    try {
        runProgram(mil, {{"x", {2, 3}, std::vector<double>(6, 1)}, {"y", {2, 3}, std::vector<double>(6, 1)}});
        // Reached only if nothing was thrown; an exception of another type is not caught here and
        // fails the test as well.
        FAIL() << "expected an error";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("inner dimensions differ"));
        // The message must also name the op, so that a user can find the faulty statement in a
        // larger model.
        EXPECT_THAT(e.what(), ::testing::HasSubstr("matmul"));
    }
}

}  // namespace
}  // namespace mlrt::testing
