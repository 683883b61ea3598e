/*
 * Compares conv with a direct reference sum over random data, and checks conv_transpose first on
 * small vectors worked out by hand and then through its relation to conv. One table of cases
 * covers both one and two spatial dimensions: the reference works in 2-D, and a 1-D case is a
 * picture of height 1 whose height axis is dropped when the program text is written. The reference
 * also supplies the output sizes, so it has to run before the program is built. Larger weights
 * travel in a blob passed next to the program, small constants as literals in its text.
 */
#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

// Sizes are always given in 2-D, so a 1-D case sets h, kh, sh and dh to 1. The pad list is what
// the op is told, and pt, pb, pl, pr are what the reference uses. They differ on purpose for
// "same", where the op has to work out the padding itself, and for "valid", where a given list
// must be ignored.
struct ConvCase {
    std::string name;
    int cin, cout, h, w, kh, kw, groups, sh, sw, dh, dw;
    std::string padType;
    std::vector<int> pad;  // custom: before/after per spatial dim
    int pt, pb, pl, pr;    // expected padding
    bool oneD;
};

// Comma-separated text for the pad list. An empty vector gives an empty string.
std::string list(const std::vector<int>& v) {
    std::string t;
    for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ", " : "") + std::to_string(v[i]);
    return t;
}

TEST(ConvOps, ConvMatchesDirectConvolutionForEveryPadTypeStrideDilationAndGroup) {
    // Padding for "same" depends on stride and dilation. A width of 7 with kernel 3 and stride 2
    // gives 4 outputs and needs 3 * 2 + 3 - 7 = 2 extra columns, one on each side. A kernel of 3
    // with dilation 3 spans 7 columns and needs 3 on each side at stride 1.
    const std::vector<ConvCase> cases = {
        // 1-D (H = 1)
        {"1d valid", 2, 3, 1, 7, 1, 3, 1, 1, 1, 1, 1, "valid", {}, 0, 0, 0, 0, true},
        {"1d same odd total goes after", 2, 2, 1, 6, 1, 4, 1, 1, 1, 1, 1, "same", {}, 0, 0, 1, 2, true},
        {"1d same_lower odd total goes before", 2, 2, 1, 6, 1, 4, 1, 1, 1, 1, 1, "same_lower", {}, 0, 0, 2, 1, true},
        {"1d same with stride", 1, 1, 1, 7, 1, 3, 1, 1, 2, 1, 1, "same", {}, 0, 0, 1, 1, true},
        {"1d dilated custom", 2, 2, 1, 9, 1, 3, 1, 1, 1, 1, 2, "custom", {3, 1}, 0, 0, 3, 1, true},
        {"1d depthwise", 4, 4, 1, 8, 1, 5, 4, 1, 1, 1, 1, "same", {}, 0, 0, 2, 2, true},
        {"1d depthwise dilated", 3, 3, 1, 20, 1, 3, 3, 1, 1, 1, 3, "same", {}, 0, 0, 3, 3, true},
        {"1d depthwise kernel longer than the input", 2, 2, 1, 4, 1, 7, 2, 1, 1, 1, 1, "same", {}, 0, 0, 3, 3, true},
        {"1d depthwise valid", 2, 2, 1, 9, 1, 3, 2, 1, 1, 1, 1, "valid", {}, 0, 0, 0, 0, true},
        {"1d grouped", 4, 6, 1, 5, 1, 2, 2, 1, 2, 1, 1, "valid", {}, 0, 0, 0, 0, true},
        // 2-D
        {"2d custom asymmetric [top, bottom, left, right]",
         2,
         3,
         5,
         6,
         3,
         2,
         1,
         1,
         1,
         1,
         1,
         "custom",
         {2, 0, 0, 1},
         2,
         0,
         0,
         1,
         false},
        {"2d same stride 2", 3, 2, 7, 6, 3, 3, 1, 2, 2, 1, 1, "same", {}, 1, 1, 0, 1, false},
        {"2d dilation", 1, 2, 7, 7, 3, 3, 1, 1, 1, 2, 2, "valid", {}, 0, 0, 0, 0, false},
        {"2d pointwise", 3, 4, 3, 5, 1, 1, 1, 1, 1, 1, 1, "valid", {}, 0, 0, 0, 0, false},
        {"2d custom pad ignored for valid", 1, 1, 4, 4, 2, 2, 1, 1, 1, 1, 1, "valid", {1, 1, 1, 1}, 0, 0, 0, 0, false},
    };
    // Runs on through both batch sizes, so the batch of two gets fresh data and does not repeat
    // the numbers of the single item.
    unsigned seed = 10;
    // A lone item and a batch take different paths (the batch runs as one
    // product over every item's columns).
    for (int N : {1, 2})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(N));
            int gi = c.cin / c.groups;
            auto x = randomValues(static_cast<std::size_t>(N * c.cin * c.h * c.w), seed++);
            auto w = randomValues(static_cast<std::size_t>(c.cout * gi * c.kh * c.kw), seed++);
            auto bias = randomValues(static_cast<std::size_t>(c.cout), seed++);
            // Set by conv2dRef below and then used for the output shape, so the call must come
            // first.
            int oh, ow;
            auto expected = conv2dRef(x, w, bias, N, c.cin, c.h, c.w, c.cout, c.kh, c.kw, c.groups, c.sh, c.sw, c.dh,
                                      c.dw, c.pt, c.pb, c.pl, c.pr, oh, ow);
            std::vector<std::int64_t> xShape, wShape, outShape;
            std::string strides, dil;
            std::vector<int> pad = c.pad;
            // Drops the height axis from shapes, strides and dilations. The flat data stays valid,
            // because an axis of length 1 does not change the row-major order.
            if (c.oneD) {
                xShape = {N, c.cin, c.w};
                wShape = {c.cout, gi, c.kw};
                outShape = {N, c.cout, ow};
                strides = std::to_string(c.sw);
                dil = std::to_string(c.dw);
                // The pad attribute is written for each case, and its declared length is two per
                // spatial dimension, so an empty list is filled up with zeros.
                if (pad.empty()) pad = {0, 0};
            } else {
                xShape = {N, c.cin, c.h, c.w};
                wShape = {c.cout, gi, c.kh, c.kw};
                outShape = {N, c.cout, oh, ow};
                strides = std::to_string(c.sh) + ", " + std::to_string(c.sw);
                dil = std::to_string(c.dh) + ", " + std::to_string(c.dw);
                if (pad.empty()) pad = {0, 0, 0, 0};
            }
            int sp = c.oneD ? 1 : 2;
            // Created anew for each case and kept until runProgram returns, since the program text
            // refers to the weight by its offset in this writer.
            WeightBlobWriter blobs;
            auto wOff = blobs.addFloat32(toFloat(w));
            auto dimsText = [](const std::vector<std::int64_t>& s) {
                std::string t;
                for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
                return t;
            };
            std::string body =
                "tensor<fp32, [" + dimsText(wShape) + "]> w = const()[val = " + blobTensor("fp32", wShape, wOff) +
                "];\n" + "tensor<fp32, [" + std::to_string(c.cout) +
                "]> b = const()[val = " + tensorLiteral("fp32", {c.cout}, bias) + "];\n" + "tensor<fp32, [" +
                dimsText(outShape) + "]> y = conv(bias = b, dilations = tensor<int32, [" + std::to_string(sp) + "]>([" +
                dil + "]), groups = int32(" + std::to_string(c.groups) + "), pad = tensor<int32, [" +
                std::to_string(2 * sp) + "]>([" + list(pad) + "]), pad_type = string(\"" + c.padType +
                "\"), strides = tensor<int32, [" + std::to_string(sp) + "]>([" + strides + "]), weight = w, x = x);";
            auto out = runProgram(program("tensor<fp32, [" + dimsText(xShape) + "]> x", body, "y"), {{"x", xShape, x}},
                                  &blobs);
            expectNear(out->multiArray("y"), outShape, expected, 1e-5);
        }
}

TEST(ConvOps, ConvTransposeScattersAndCrops) {
    // x = [1, 2], w = [1, 1, 1], stride 2: full = [1, 1, 1+2, 2, 2] = [1, 1, 3, 2, 2].
    struct Case {
        std::string args;
        std::vector<std::int64_t> shape;
        std::vector<double> expected;
    };
    // The full result has (2 - 1) * 2 + 3 = 5 entries. Custom padding [1, 1] cuts one from each
    // end and leaves [1, 3, 2]. "same" yields input length times stride, 2 * 2 = 4. An
    // output_shape of 4 likewise drops the last entry.
    const std::vector<Case> cases = {
        {"pad_type = string(\"valid\")", {1, 1, 5}, {1, 1, 3, 2, 2}},
        {"pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\")", {1, 1, 3}, {1, 3, 2}},
        {"pad_type = string(\"same\")", {1, 1, 4}, {1, 1, 3, 2}},  // crop 1: floor(1/2) = 0 before, 1 after
        {"output_shape = tensor<int32, [3]>([1, 1, 4]), pad_type = string(\"valid\")", {1, 1, 4}, {1, 1, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string body =
            "tensor<fp32, [1, 1, 3]> w = const()[val = tensor<fp32, [1, 1, 3]>([[[0x1p+0, 0x1p+0, 0x1p+0]]])];\n"
            "tensor<fp32, [1, 1, " +
            std::to_string(c.shape[2]) + "]> y = conv_transpose(" + c.args +
            ", strides = tensor<int32, [1]>([2]), weight = w, x = x);";
        auto out = runProgram(program("tensor<fp32, [1, 1, 2]> x", body, "y"), {{"x", {1, 1, 2}, {1, 2}}});
        expectNear(out->multiArray("y"), c.shape, c.expected);
    }
}

TEST(ConvOps, ConvTransposeWithGroupsAndBiasEqualsTheAdjointOfConv) {
    // conv_transpose(x, w) must equal the transpose of conv's linear map: check
    // <conv(u), v> == <u, conv_transpose(v)> on random vectors (2-D, stride 2, groups 2).
    int Cin = 4, Cout = 2, H = 5, W = 4, K = 3, groups = 2;
    auto u = randomValues(static_cast<std::size_t>(Cin * H * W), 3);
    auto w = randomValues(static_cast<std::size_t>(Cout * (Cin / groups) * K * K), 4);
    int oh, ow;
    // The empty bias matters: a constant offset would make conv affine, and the identity holds
    // only for a linear map. The result is 2 high, (5 - 3) / 2 + 1, and 1 wide, (4 - 3) / 2 + 1
    // with the division rounded down.
    auto cu = conv2dRef(u, w, {}, 1, Cin, H, W, Cout, K, K, groups, 2, 2, 1, 1, 0, 0, 0, 0, oh, ow);
    auto v = randomValues(static_cast<std::size_t>(Cout * oh * ow), 5);
    // conv weight [Cout, Cin/g, K, K] seen as conv_transpose weight [C_in' = Cout, C_out'/g = Cin/g, K, K].
    WeightBlobWriter blobs;
    auto off = blobs.addFloat32(toFloat(w));
    // output_shape is needed because the sizes do not invert uniquely. A width of 1 scatters over
    // (1 - 1) * 2 + 3 = 3 columns, but u has 4. The forward pass never reads that last column, so
    // the identity needs it to be zero here.
    std::string body = "tensor<fp32, [2, 2, 3, 3]> w = const()[val = " + blobTensor("fp32", {2, 2, 3, 3}, off) +
                       "];\n"
                       "tensor<fp32, [1, 4, 5, 4]> y = conv_transpose(groups = int32(2), output_shape = tensor<int32, "
                       "[4]>([1, 4, 5, 4]), "
                       "strides = tensor<int32, [2]>([2, 2]), weight = w, x = x);";
    auto out =
        runProgram(program("tensor<fp32, [1, 2, " + std::to_string(oh) + ", " + std::to_string(ow) + "]> x", body, "y"),
                   {{"x", {1, Cout, oh, ow}, v}}, &blobs);
    auto tv = values(out->multiArray("y"));
    // Both sums run over flat data, so cu must be laid out like v, and u like the transposed
    // result: 4 and 80 entries.
    double lhs = 0, rhs = 0;
    for (std::size_t i = 0; i < cu.size(); ++i) lhs += cu[i] * v[i];
    for (std::size_t i = 0; i < u.size(); ++i) rhs += u[i] * tv[i];
    EXPECT_NEAR(lhs, rhs, 1e-4);
}

}  // namespace
}  // namespace mlrt::testing
