// Convolutions over three spatial dimensions, against a direct sum written
// independently of the runtime's im2col layout.

#include <array>

#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

using Dims3 = std::array<int, 3>;

// Writes the numbers separated by commas with none at the end, the form that shapes and list
// literals take in the program text. An empty vector gives an empty string.
std::string joined(const std::vector<std::int64_t>& v) {
    std::string t;
    for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + std::to_string(v[i]);
    return t;
}

// Triples are ordered depth, height, width. The pad list interleaves before and after per
// dimension, whereas the reference wants them apart: pad {1, 0, 0, 2, 2, 1} corresponds to before
// {1, 0, 2} and after {0, 2, 1}.
struct Conv3dCase {
    std::string name;
    int n, cin, cout, groups;
    Dims3 in, k, s, d;
    std::string padType;
    std::vector<std::int64_t> pad;  // the op's own list (custom only)
    Dims3 before, after;            // the padding the pad type must give
};

// out[n, oc, o] = bias + Σ x[n, g·Gi + ic, o·s + k·d − before] · w[oc, ic, k]
std::vector<double> conv3dRef(const Conv3dCase& c, const std::vector<double>& x, const std::vector<double>& w,
                              const std::vector<double>& bias, Dims3& out) {
    // A dilated kernel spans (k - 1) * d + 1 positions. In the custom case the depth is 4 with 1
    // added before, and k = 2 with d = 2 spans 3, so the output depth is (5 - 3) / 1 + 1 = 3. The
    // span must fit in the padded input for this formula to hold.
    for (int a = 0; a < 3; ++a)
        out[a] = (c.in[a] + c.before[a] + c.after[a] - ((c.k[a] - 1) * c.d[a] + 1)) / c.s[a] + 1;
    // Input and output channels per group; both channel counts must divide evenly by groups. The
    // grouped case has 4 / 2 = 2 in and 6 / 2 = 3 out.
    int gi = c.cin / c.groups, go = c.cout / c.groups;
    std::vector<double> y(static_cast<std::size_t>(c.n * c.cout * out[0] * out[1] * out[2]));
    std::size_t at = 0;
    for (int n = 0; n < c.n; ++n)
        for (int oc = 0; oc < c.cout; ++oc)
            for (int od = 0; od < out[0]; ++od)
                for (int oh = 0; oh < out[1]; ++oh)
                    for (int ow = 0; ow < out[2]; ++ow) {
                        // Read for each output channel without a check, so bias needs cout
                        // entries.
                        double acc = bias[static_cast<std::size_t>(oc)];
                        for (int ic = 0; ic < gi; ++ic)
                            for (int kd = 0; kd < c.k[0]; ++kd)
                                for (int kh = 0; kh < c.k[1]; ++kh)
                                    for (int kw = 0; kw < c.k[2]; ++kw) {
                                        // Maps an output position and a kernel tap back to an
                                        // input position. Taking off the leading padding can make
                                        // it negative: with before = 1, output 0 and tap 0 land on
                                        // -1.
                                        int id = od * c.s[0] + kd * c.d[0] - c.before[0];
                                        int ih = oh * c.s[1] + kh * c.d[1] - c.before[1];
                                        int iw = ow * c.s[2] + kw * c.d[2] - c.before[2];
                                        // Padding counts as zeros, so a tap outside the input adds
                                        // nothing to the sum.
                                        if (id < 0 || id >= c.in[0] || ih < 0 || ih >= c.in[1] || iw < 0 ||
                                            iw >= c.in[2])
                                            continue;
                                        // Output channel oc belongs to group oc / go, which reads
                                        // its own run of gi input channels. In the grouped case oc
                                        // = 4 is in group 4 / 3 = 1 and reads channels 2 and 3.
                                        int ch = (oc / go) * gi + ic;
                                        acc += x[static_cast<std::size_t>(
                                                   (((n * c.cin + ch) * c.in[0] + id) * c.in[1] + ih) * c.in[2] + iw)] *
                                               w[static_cast<std::size_t>(
                                                   (((oc * gi + ic) * c.k[0] + kd) * c.k[1] + kh) * c.k[2] + kw)];
                                    }
                        // The loops run in row-major order over [n, oc, depth, height, width], so
                        // a running index fills y in the layout that the comparison expects.
                        y[at++] = acc;
                    }
    return y;
}

TEST(Conv3dOps, ConvMatchesDirectSumForPadTypesStridesDilationsAndGroups) {
    // The expected paddings follow from the sizes. For "same" with stride 2, a depth of 4 gives 2
    // outputs, and a kernel of 3 needs (2 - 1) * 2 + 3 - 4 = 1 extra position, which goes after
    // the data. "same_lower" puts such an odd position before it instead.
    const std::vector<Conv3dCase> cases = {
        {"valid", 1, 2, 3, 1, {3, 4, 5}, {2, 2, 3}, {1, 1, 1}, {1, 1, 1}, "valid", {}, {0, 0, 0}, {0, 0, 0}},
        {"same with stride 2: odd totals go after",
         1,
         2,
         2,
         1,
         {4, 5, 3},
         {3, 2, 2},
         {2, 2, 1},
         {1, 1, 1},
         "same",
         {},
         {0, 0, 0},
         {1, 1, 1}},
        {"same_lower: odd totals go before",
         1,
         1,
         2,
         1,
         {3, 3, 4},
         {2, 2, 2},
         {1, 1, 1},
         {1, 1, 1},
         "same_lower",
         {},
         {1, 1, 1},
         {0, 0, 0}},
        {"custom pad is before/after per dimension with dilation",
         2,
         2,
         2,
         1,
         {4, 3, 5},
         {2, 2, 2},
         {1, 2, 1},
         {2, 1, 2},
         "custom",
         {1, 0, 0, 2, 2, 1},
         {1, 0, 2},
         {0, 2, 1}},
        {"grouped over a batch",
         2,
         4,
         6,
         2,
         {3, 3, 3},
         {2, 1, 2},
         {1, 1, 2},
         {1, 1, 1},
         "valid",
         {},
         {0, 0, 0},
         {0, 0, 0}},
        {"depthwise", 2, 3, 3, 3, {3, 4, 4}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, "same", {}, {1, 1, 1}, {1, 1, 1}},
        {"pointwise", 1, 3, 2, 1, {2, 2, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, "valid", {}, {0, 0, 0}, {0, 0, 0}},
    };
    // Input, weight and bias take successive seeds, three per case. Inserting a case therefore
    // changes the values used by the cases after it.
    unsigned seed = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int gi = c.cin / c.groups;
        std::vector<std::int64_t> xShape{c.n, c.cin, c.in[0], c.in[1], c.in[2]};
        std::vector<std::int64_t> wShape{c.cout, gi, c.k[0], c.k[1], c.k[2]};
        auto x = randomValues(static_cast<std::size_t>(c.n * c.cin * c.in[0] * c.in[1] * c.in[2]), seed++);
        auto w = randomValues(static_cast<std::size_t>(c.cout * gi * c.k[0] * c.k[1] * c.k[2]), seed++);
        auto bias = randomValues(static_cast<std::size_t>(c.cout), seed++);
        // Filled in by conv3dRef, so the reference has to run before the output shape is put
        // together.
        Dims3 o{};
        auto expected = conv3dRef(c, x, w, bias, o);
        std::vector<std::int64_t> outShape{c.n, c.cout, o[0], o[1], o[2]};
        // The pad attribute is written for each pad type and must hold six entries, so cases
        // without a list of their own get zeros.
        std::vector<std::int64_t> pad = c.pad.empty() ? std::vector<std::int64_t>(6, 0) : c.pad;
        // Weight and bias are embedded as constants, while x is declared as an input. The declared
        // type of y uses the shape computed by the reference.
        std::string body =
            "tensor<fp32, [" + joined(wShape) + "]> w = const()[val = " + tensorLiteral("fp32", wShape, w) +
            "];\ntensor<fp32, [" + std::to_string(c.cout) +
            "]> b = const()[val = " + tensorLiteral("fp32", {c.cout}, bias) + "];\ntensor<fp32, [" + joined(outShape) +
            "]> y = conv(bias = b, dilations = tensor<int32, [3]>([" + joined({c.d[0], c.d[1], c.d[2]}) +
            "]), groups = int32(" + std::to_string(c.groups) + "), pad = tensor<int32, [6]>([" + joined(pad) +
            "]), pad_type = string(\"" + c.padType + "\"), strides = tensor<int32, [3]>([" +
            joined({c.s[0], c.s[1], c.s[2]}) + "]), weight = w, x = x);";
        auto out = runProgram(program("tensor<fp32, [" + joined(xShape) + "]> x", body, "y"), {{"x", xShape, x}});
        // The reference sums in double and the program is declared in fp32, hence a tolerance
        // instead of an exact match.
        expectNear(out->multiArray("y"), outShape, expected, 1e-5);
    }
}

// The kernel is 2x2x1, so each output sums four codes times the channel's scale: (1 + 2 + 3 + 4) *
// 0.5 = 5 and (5 + 6 + 7 + 8) * 2 = 52. The input width of 2 gives two positions with the same
// sum, hence 5, 5, 52, 52.
TEST(Conv3dOps, EightBitWeightsDecodedInsideTheProductMatchTheirExpansion) {
    // Codes 1..8 with a per-output-channel scale (0.5, 2): each output is
    // the scaled sum of a 2x2x2 window of ones.
    std::string body =
        "tensor<int8, [2, 1, 2, 2, 1]> q = const()[val = tensor<int8, [2, 1, 2, 2, 1]>([[[[[1], [2]], [[3], [4]]]], "
        "[[[[5], [6]], [[7], [8]]]]])];\n"
        "tensor<fp32, [2, 1, 1, 1, 1]> sc = const()[val = tensor<fp32, [2, 1, 1, 1, 1]>([[[[[0x1p-1]]]], "
        "[[[[0x1p+1]]]]])];\n"
        "tensor<fp32, [2, 1, 2, 2, 1]> w = constexpr_blockwise_shift_scale(data = q, scale = sc);\n"
        "tensor<fp32, [1, 2, 1, 1, 2]> y = conv(weight = w, x = x);";
    auto out = runProgram(program("tensor<fp32, [1, 1, 2, 2, 2]> x", body, "y"),
                          {{"x", {1, 1, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1}}});
    expectNear(out->multiArray("y"), {1, 2, 1, 1, 2}, {5, 5, 52, 52});
}

TEST(Conv3dOps, ConvTransposeScattersEveryTapAndCropsPerDimension) {
    // One input voxel of value 2 at the centre of a 2x1x2 input, kernel of
    // ones 2x1x2, stride 2: each input voxel paints its own 2x1x2 block.
    struct Case {
        // Pasted into the call between the bias and the strides. The custom pad [1, 0, 0, 0, 0, 1]
        // removes the first depth slice and the last width column, turning 4x1x4 into 3x1x3. The
        // explicit output_shape 2x1x3 keeps the leading slices and columns, so what is surplus is
        // cut from the end.
        std::string args;
        std::vector<std::int64_t> shape;
        std::vector<double> expected;
    };
    // x = [[1, 2], [3, 4]] over (depth, width); full result 4x1x4:
    //   d0: 1 1 2 2 / d1: 1 1 2 2 / d2: 3 3 4 4 / d3: 3 3 4 4, plus bias 0.5.
    const std::vector<Case> cases = {
        {"pad_type = string(\"valid\")",
         {1, 1, 4, 1, 4},
         {1.5, 1.5, 2.5, 2.5, 1.5, 1.5, 2.5, 2.5, 3.5, 3.5, 4.5, 4.5, 3.5, 3.5, 4.5, 4.5}},
        {"pad = tensor<int32, [6]>([1, 0, 0, 0, 0, 1]), pad_type = string(\"custom\")",
         {1, 1, 3, 1, 3},
         {1.5, 1.5, 2.5, 3.5, 3.5, 4.5, 3.5, 3.5, 4.5}},
        {"output_shape = tensor<int32, [5]>([1, 1, 2, 1, 3]), pad_type = string(\"valid\")",
         {1, 1, 2, 1, 3},
         {1.5, 1.5, 2.5, 1.5, 1.5, 2.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The kernel is as long as the stride in depth and width, so the painted blocks touch
        // without overlapping and each output is one input value plus the bias.
        std::string body =
            "tensor<fp32, [1, 1, 2, 1, 2]> w = const()[val = tensor<fp32, [1, 1, 2, 1, 2]>([[[[[0x1p+0, 0x1p+0]], "
            "[[0x1p+0, 0x1p+0]]]]])];\n"
            "tensor<fp32, [1]> b = const()[val = tensor<fp32, [1]>([0x1p-1])];\n"
            "tensor<fp32, [" +
            joined(c.shape) + "]> y = conv_transpose(bias = b, " + c.args +
            ", strides = tensor<int32, [3]>([2, 1, 2]), weight = w, x = x);";
        auto out =
            runProgram(program("tensor<fp32, [1, 1, 2, 1, 2]> x", body, "y"), {{"x", {1, 1, 2, 1, 2}, {1, 2, 3, 4}}});
        expectNear(out->multiArray("y"), c.shape, c.expected);
    }
}

// Each statement breaks a single rule of conv, and the message must name both the op and that
// rule.
TEST(Conv3dOps, RejectsMalformedGeometryNamingTheOp) {
    struct Case {
        std::string statement;
        std::string message;
    };
    // A 2x2x2 kernel on the 2x2x2 input gives one output voxel, which matches the type declared in
    // the statements below. The fault under test is then the thing left to complain about.
    const std::string w =
        "tensor<fp32, [1, 1, 2, 2, 2]> w = const()[val = tensor<fp32, [1, 1, 2, 2, 2]>([[[[[0x1p+0, "
        "0x1p+0], [0x1p+0, 0x1p+0]], [[0x1p+0, 0x1p+0], [0x1p+0, 0x1p+0]]]]])];\n";
    // The dilation case stretches the kernel in depth to (2 - 1) * 3 + 1 = 4 positions over an
    // input of 2 without padding. The negative entry is the third of six, the padding before the
    // height.
    const std::vector<Case> cases = {
        {"tensor<fp32, [1, 1, 1, 1, 1]> y = conv(strides = tensor<int32, [2]>([1, 1]), weight = w, x = x);",
         "'strides' must have 3 entries"},
        {"tensor<fp32, [1, 1, 1, 1, 1]> y = conv(pad = tensor<int32, [6]>([0, 0, -1, 0, 0, 0]), pad_type = "
         "string(\"custom\"), weight = w, x = x);",
         "negative padding"},
        {"tensor<fp32, [1, 1, 1, 1, 1]> y = conv(dilations = tensor<int32, [3]>([3, 1, 1]), weight = w, x = x);",
         "kernel larger than the padded input"},
        {"tensor<fp32, [1, 1, 1, 1, 1]> y = conv(strides = tensor<int32, [3]>([0, 1, 1]), weight = w, x = x);",
         "strides must be between 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        try {
            // Loads and runs the program in one go, so the test passes whichever of the two steps
            // reports the error.
            runProgram(program("tensor<fp32, [1, 1, 2, 2, 2]> x", w + c.statement, "y"),
                       {{"x", {1, 1, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}});
            ADD_FAILURE() << "no error";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("op 'conv'"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
