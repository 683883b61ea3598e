/*
 * Checks pooling, scatter, one-hot, einsum, GRU, resampling, rearranging and quantization
 * operations against small worked results. Tests describe their work as Case records and pass them
 * to runCases(), which builds a program around one statement, runs it and compares output y. Most
 * expectations are written out by hand; the einsum and GRU tests compute theirs in plain loops or
 * scalar arithmetic first.
 */
#include <cmath>
#include <functional>

#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

// params declares the program inputs, and the names there must match those in inputs. A statement
// may hold several assignments or define further outputs, but it must define y, the only result
// compared. Expected values are flattened in row-major order.
struct Case {
    std::string params;
    std::vector<NamedArray> inputs;
    std::string statement;  // defines y
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
};

// Cases run independently, each in a fresh program, and the statement text serves as the failure
// trace. The shape is passed along with the values, and 1e-5 is the tolerance for fp32 rounding.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        auto out = runProgram(program(c.params, c.statement, "y"), c.inputs);
        expectNear(out->multiArray("y"), c.shape, c.expected, 1e-5);
    }
}

// A 4x4 image in row-major order. Its top-left 2x2 window holds 1, 2, 5 and 6, so the maximum
// there is 6 and the average 3.5.
const std::vector<double> k4x4 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(ExtraOps, PoolingWindowsAndPadding) {
    // With one padded position before [2, 4, 6], the windows are [pad, 2] and [4, 6]. Counting the
    // pad as zero averages the first to 1, and excluding it gives 2; the second is 5 either way.
    // The last case uses negative inputs because a pad treated as zero would beat them: the
    // expected maxima -2, -2, -4 come from real elements only.
    runCases({
        {"tensor<fp32, [1, 1, 4, 4]> x",
         {{"x", {1, 1, 4, 4}, k4x4}},
         "tensor<fp32, [1, 1, 2, 2]> y = max_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = "
         "string(\"valid\"), strides = tensor<int32, [2]>([2, 2]), x = x);",
         {1, 1, 2, 2},
         {6, 8, 14, 16}},
        {"tensor<fp32, [1, 1, 4, 4]> x",
         {{"x", {1, 1, 4, 4}, k4x4}},
         "tensor<fp32, [1, 1, 2, 2]> y = avg_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = "
         "string(\"valid\"), strides = tensor<int32, [2]>([2, 2]), x = x);",
         {1, 1, 2, 2},
         {3.5, 5.5, 11.5, 13.5}},
        // Padding of 1 before: corner window covers one real value; padded zeros count unless excluded.
        {"tensor<fp32, [1, 1, 3]> x",
         {{"x", {1, 1, 3}, {2, 4, 6}}},
         "tensor<fp32, [1, 1, 2]> y = avg_pool(kernel_sizes = tensor<int32, [1]>([2]), pad = tensor<int32, [2]>([1, "
         "0]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([2]), x = x);",
         {1, 1, 2},
         {1, 5}},
        {"tensor<fp32, [1, 1, 3]> x",
         {{"x", {1, 1, 3}, {2, 4, 6}}},
         "tensor<fp32, [1, 1, 2]> y = avg_pool(exclude_padding_from_average = bool(true), kernel_sizes = tensor<int32, "
         "[1]>([2]), pad = tensor<int32, [2]>([1, 0]), pad_type = string(\"custom\"), strides = tensor<int32, "
         "[1]>([2]), x = x);",
         {1, 1, 2},
         {2, 5}},
        {"tensor<fp32, [1, 1, 3]> x",
         {{"x", {1, 1, 3}, {-2, -4, -6}}},
         "tensor<fp32, [1, 1, 3]> y = max_pool(kernel_sizes = tensor<int32, [1]>([3]), pad_type = string(\"same\"), x "
         "= x);",
         {1, 1, 3},
         {-2, -2, -4}},  // padded positions never win
    });
}

TEST(ExtraOps, ScatterModesAndOneHot) {
    std::string p = "tensor<fp32, [3, 2]> d";
    // The scatter cases start from a 3x2 tensor of ones, so an element that differs from 1 was
    // touched by an update.
    std::vector<NamedArray> in = {{"d", {3, 2}, {1, 1, 1, 1, 1, 1}}};
    // Adding both updates to row 2 gives 1 + 1 + 4 = 6 and 1 + 2 + 8 = 11. Index -3 counts from
    // the end and reaches row 0. Along axis 1, each row picks its own column, so the factors 2, 4
    // and 0 land at [0, 1], [1, 0] and [2, 1]. The scatter_nd pair [1, 1] addresses a single
    // element. For one_hot, index 5 is outside the 3 classes, and its row keeps the off value
    // throughout.
    runCases({
        {p,
         in,
         "tensor<fp32, [3, 2]> y = scatter(data = d, indices = tensor<int32, [2]>([2, 2]), updates = tensor<fp32, [2, "
         "2]>([[0x1p+0, 0x1p+1], [0x1p+2, 0x1p+3]]));",
         {3, 2},
         {1, 1, 1, 1, 6, 11}},  // default mode adds, duplicates accumulate
        {p,
         in,
         "tensor<fp32, [3, 2]> y = scatter(data = d, indices = tensor<int32, [1]>([-3]), mode = string(\"update\"), "
         "updates = tensor<fp32, [1, 2]>([[0x1p+3, 0x1p+3]]));",
         {3, 2},
         {8, 8, 1, 1, 1, 1}},
        {p,
         in,
         "tensor<fp32, [3, 2]> y = scatter_along_axis(axis = int32(1), data = d, indices = tensor<int32, [3, 1]>([[1], "
         "[0], [1]]), mode = string(\"mul\"), updates = tensor<fp32, [3, 1]>([[0x1p+1], [0x1p+2], [0x0p+0]]));",
         {3, 2},
         {1, 2, 4, 1, 1, 0}},
        {p,
         in,
         "tensor<fp32, [3, 2]> y = scatter_nd(data = d, indices = tensor<int32, [1, 2]>([[1, 1]]), mode = "
         "string(\"max\"), updates = tensor<fp32, [1]>([0x1.8p+2]));",
         {3, 2},
         {1, 1, 1, 6, 1, 1}},
        {"tensor<int32, [3]> i",
         {{"i", {3}, {2, 0, 5}, MultiArrayDataType::Int32}},
         "tensor<fp32, [3, 3]> y = one_hot(indices = i, off_value = fp32(-0x1p+0), on_value = fp32(0x1p+1), "
         "one_hot_vector_size = int32(3));",
         {3, 3},
         {-1, -1, 2, 2, -1, -1, -1, -1, -1}},
    });
}

TEST(ExtraOps, EinsumMatchesItsDefinition) {
    // out[c, h, r] = sum_w a[c, h, w] * b[w, h, r]
    auto a = randomValues(2 * 3 * 4, 31), b = randomValues(4 * 3 * 5, 32);
    // Starts at zero because the loops accumulate into it. Only w is summed; h appears in both
    // inputs and the output, so it acts as a batch axis. Indices are flattened in row-major order:
    // c = 1, h = 2, r = 4 maps to (1 * 3 + 2) * 5 + 4 = 29, the last of 30 elements.
    std::vector<double> expected(2 * 3 * 5, 0.0);
    for (int c = 0; c < 2; ++c)
        for (int h = 0; h < 3; ++h)
            for (int r = 0; r < 5; ++r)
                for (int w = 0; w < 4; ++w)
                    expected[(c * 3 + h) * 5 + r] += a[(c * 3 + h) * 4 + w] * b[(w * 3 + h) * 5 + r];
    runCases({{"tensor<fp32, [2, 3, 4]> a, tensor<fp32, [4, 3, 5]> b",
               {{"a", {2, 3, 4}, a}, {"b", {4, 3, 5}, b}},
               "tensor<fp32, [2, 3, 5]> y = einsum(equation = string(\"chw,whr->chr\"), values = (a, b));",
               {2, 3, 5},
               expected}});
}

TEST(ExtraOps, GruStepByHand) {
    // H = 1, I = 1, one step from h = 0.5 with x = 0.5: weights [r, o, z] = ih [1, 2, 3], hh [0.5, 1, -1],
    // bias 0 (the update gate stays below 1, so the candidate shows).
    double h = 0.5, x = 0.5;
    auto hardSigmoid = [](double v) { return std::min(std::max(0.2 * v + 0.5, 0.0), 1.0); };
    auto relu = [](double v) { return std::max(v, 0.0); };
    // args is pasted in front of the remaining call arguments, so a non-empty value must end with
    // a comma and a space. An empty one leaves the operation on its defaults, which the first
    // entry expects to be sigmoid and tanh.
    struct Activations {
        std::string args;  // extra arguments of the call
        std::function<double(double)> ra, act;
    };
    for (const auto& a : std::vector<Activations>{
             {"", sigmoidRef, [](double v) { return std::tanh(v); }},
             {"activation = string(\"relu\"), recurrent_activation = string(\"hard_sigmoid\"), ", hardSigmoid, relu},
         }) {
        SCOPED_TRACE(a.args);
        // With the hard sigmoid, r = 0.2 * 0.75 + 0.5 = 0.65 and z = 0.2 * 1 + 0.5 = 0.7.
        double r = a.ra(1 * x + 0.5 * h), z = a.ra(3 * x - 1 * h);
        // The reset gate scales the previous state before it enters the candidate: with relu this
        // is 1 + 0.65 * 0.5 = 1.325.
        double o = a.act(2 * x + 1 * (r * h));
        // The update gate weights the old state and its complement the candidate, so the relu case
        // gives 0.3 * 1.325 + 0.7 * 0.5 = 0.7475. Swapping the two weights would change the
        // result.
        double expected = (1 - z) * o + z * h;
        runCases({{"tensor<fp32, [1, 1, 1]> x",
                   {{"x", {1, 1, 1}, {x}}},
                   "tensor<fp32, [1, 1, 1]> y, tensor<fp32, [1, 1]> hn = gru(" + a.args +
                       "initial_h = tensor<fp32, [1, 1]>([[0x1p-1]]), weight_hh = tensor<fp32, [3, 1]>([[0x1p-1], "
                       "[0x1p+0], [-0x1p+0]]), weight_ih = tensor<fp32, [3, 1]>([[0x1p+0], [0x1p+1], [0x1.8p+1]]), x = "
                       "x);",
                   {1, 1, 1},
                   {expected}}});
    }
}

TEST(ExtraOps, ResamplingAndRearranging) {
    // With aligned corners, four outputs over two samples step by 1/3. Without them, positions are
    // (i + 0.5) / 2 - 0.5, or -0.25, 0.25, 0.75 and 1.25, and the outer two clamp to the end
    // samples. The argsort case sorts descending and keeps equal values in index order. non_zero
    // returns one row of coordinates per hit. Quantizing computes x / 0.25 + 1 with rounding and
    // saturation: 0.26 gives 2 and 100 stops at 127. Dequantizing inverts it: (10 - 1) * 0.25 =
    // 2.25.
    runCases({
        {"tensor<fp32, [1, 1, 1, 2]> x",
         {{"x", {1, 1, 1, 2}, {1, 3}}},
         "tensor<fp32, [1, 1, 2, 4]> y = upsample_nearest_neighbor(scale_factor_height = fp32(0x1p+1), "
         "scale_factor_width = fp32(0x1p+1), x = x);",
         {1, 1, 2, 4},
         {1, 1, 3, 3, 1, 1, 3, 3}},
        {"tensor<fp32, [1, 1, 1, 2]> x",
         {{"x", {1, 1, 1, 2}, {1, 3}}},
         "tensor<fp32, [1, 1, 1, 4]> y = upsample_bilinear(align_corners = bool(true), scale_factor_height = "
         "fp32(0x1p+0), scale_factor_width = fp32(0x1p+1), x = x);",
         {1, 1, 1, 4},
         {1, 5.0 / 3, 7.0 / 3, 3}},
        {"tensor<fp32, [1, 1, 1, 2]> x",
         {{"x", {1, 1, 1, 2}, {1, 3}}},
         "tensor<fp32, [1, 1, 1, 4]> y = upsample_bilinear(align_corners = bool(false), scale_factor_height = "
         "fp32(0x1p+0), scale_factor_width = fp32(0x1p+1), x = x);",
         {1, 1, 1, 4},
         {1, 1.5, 2.5, 3}},
        {"tensor<fp32, [1, 4, 1, 1]> x",
         {{"x", {1, 4, 1, 1}, {0, 1, 2, 3}}},
         "tensor<fp32, [1, 1, 2, 2]> y = pixel_shuffle(upscale_factor = int32(2), x = x);",
         {1, 1, 2, 2},
         {0, 1, 2, 3}},
        {"tensor<fp32, [1, 1, 2, 2]> x",
         {{"x", {1, 1, 2, 2}, {0, 1, 2, 3}}},
         "tensor<fp32, [1, 4, 1, 1]> y = pixel_unshuffle(downscale_factor = uint32(2), x = x);",
         {1, 4, 1, 1},
         {0, 1, 2, 3}},
        {"tensor<fp32, [5]> x",
         {{"x", {5}, {1, 2, 3, 4, 5}}},
         "tensor<fp32, [2, 3]> y = sliding_windows(axis = int32(0), size = int32(3), stride = int32(2), x = x);",
         {2, 3},
         {1, 2, 3, 3, 4, 5}},
        {"tensor<fp32, [4]> x",
         {{"x", {4}, {3, 1, 3, 2}}},
         "tensor<int32, [4]> y = argsort(x = x);",
         {4},
         {0, 2, 3, 1}},
        {"tensor<fp32, [2, 2]> x",
         {{"x", {2, 2}, {0, 5, -1, 0}}},
         "tensor<int32, [2, 2]> y = non_zero(x = x);",
         {2, 2},
         {0, 1, 1, 0}},
        {"tensor<fp32, [3]> x",
         {{"x", {3}, {-1, 0.26, 100}}},
         "tensor<int8, [3]> y = quantize(input = x, output_dtype = string(\"int8\"), scale = fp32(0x1p-2), zero_point "
         "= int8(1));",
         {3},
         {-3, 2, 127}},
        {"tensor<int32, [2]> q",
         {{"q", {2}, {-3, 10}, MultiArrayDataType::Int32}},
         "tensor<int8, [2]> q8 = cast(dtype = string(\"int8\"), x = q);\ntensor<fp32, [2]> y = dequantize(input = q8, "
         "scale = fp32(0x1p-2), zero_point = int8(1));",
         {2},
         {-1, 2.25}},
    });
}

}  // namespace
}  // namespace mlrt::testing
