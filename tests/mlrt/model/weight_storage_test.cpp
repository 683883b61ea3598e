// Weights read only by linear layers stay in the form the model stores them
// (8-bit codes with a scale per row, fp16), and the layers give exactly the
// results of weights expanded to fp32 at load time. Sources of expanded
// constants are not kept beside them.

#include <gtest/gtest.h>

#include <cmath>

#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

// More output rows than a linear layer decodes at once (128).
constexpr std::int64_t kOut = 136, kIn = 40;
const std::string kW = "[136, 40]", kRow = "[136]";

struct WeightCase {
    std::string name;
    std::string opset;
    std::string type;          // the program's float type
    std::string weight;        // statements defining `w` [136, 40]
    std::size_t maximumBytes;  // of all constants once planned
};

std::vector<WeightCase> cases(WeightBlobWriter& blobs) {
    auto codes = randomWeights(kOut * kIn, 21, 120.0f);
    std::vector<std::int8_t> q8;
    std::vector<std::uint8_t> u8;
    for (float v : codes) {
        q8.push_back(static_cast<std::int8_t>(v));
        u8.push_back(static_cast<std::uint8_t>(v + 128));
    }
    auto scales = randomWeights(kOut, 22, 0.02f);
    auto halves = randomWeights(kOut * kIn, 23, 0.5f);
    auto q8Off = blobs.addInt8(q8);
    auto u8Off = blobs.addUInt8(u8);
    auto halfOff = blobs.addFloat16(halves);
    std::vector<double> s(scales.begin(), scales.end()), zeros(kOut);
    for (std::int64_t r = 0; r < kOut; ++r) zeros[static_cast<std::size_t>(r)] = 100 + r;
    std::vector<double> sCols(kIn, 0.01);
    const std::size_t expanded = kOut * kIn * 4, codesOnly = kOut * kIn + 2 * kOut * 4, halfOnly = kOut * kIn * 2;
    return {
        {"int8 codes with a scale per row", "ios18", "fp32",
         "tensor<fp32, " + kW + "> w = constexpr_blockwise_shift_scale(data = " +
             blobTensor("int8", {kOut, kIn}, q8Off) + ", scale = " + tensorLiteral("fp32", {kOut, 1}, s) + ");",
         codesOnly},
        {"uint8 codes with scales and zero points along axis 0", "ios16", "fp32",
         "tensor<fp32, " + kW + "> w = constexpr_affine_dequantize()[axis = int32(0), quantized_data = " +
             blobTensor("uint8", {kOut, kIn}, u8Off) + ", scale = " + tensorLiteral("fp32", {kOut}, s) +
             ", zero_point = " + tensorLiteral("uint8", {kOut}, zeros) + "];",
         codesOnly},
        {"int8 codes into an fp16 program", "ios18", "fp16",
         "tensor<fp16, " + kW + "> w = constexpr_blockwise_shift_scale(data = " +
             blobTensor("int8", {kOut, kIn}, q8Off) + ", scale = " + tensorLiteral("fp16", {kOut, 1}, s) + ");",
         codesOnly},
        {"fp16 weights", "ios18", "fp16",
         "tensor<fp16, " + kW + "> w = const()[val = " + blobTensor("fp16", {kOut, kIn}, halfOff) + "];", halfOnly},
        // Scales along the columns do not fit the per-row form: expanded, and only once.
        {"uint8 codes with scales along axis 1", "ios16", "fp32",
         "tensor<fp32, " + kW + "> w = constexpr_affine_dequantize()[axis = int32(1), quantized_data = " +
             blobTensor("uint8", {kOut, kIn}, u8Off) + ", scale = " + tensorLiteral("fp32", {kIn}, sCols) +
             ", zero_point = uint8(128)];",
         expanded + 64},
    };
}

TEST(WeightStorage, LinearWeightsStayAsStoredAndGiveTheExpandedResults) {
    WeightBlobWriter blobs;
    auto all = cases(blobs);
    auto xv = randomWeights(3 * kIn, 24, 2.0f);
    std::vector<double> x(xv.begin(), xv.end());
    auto bias = randomWeights(kOut, 25, 1.0f);
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        const std::string& t = c.type;
        std::string body = c.weight + "\n" + "tensor<" + t + ", " + kRow + "> b = const()[val = " +
                           tensorLiteral(t, {kOut}, std::vector<double>(bias.begin(), bias.end())) + "];\n" +
                           "tensor<" + t + ", [3, 136]> y = linear(bias = b, weight = w, x = x);\n" + "tensor<" + t +
                           ", [1, 136]> r = linear(weight = w, x = row);";
        std::string params = "tensor<" + t + ", [3, 40]> x, tensor<" + t + ", [1, 40]> row";
        // Returning w as well keeps it expanded: the reference. Another op
        // reading it (a matmul) expands it too.
        std::string mixedBody =
            body + "\ntensor<" + t +
            ", [3, 136]> m = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = w);";
        std::string mixed = program(params, mixedBody, "y, r, m", c.opset);
        std::string kept = program(params, body, "y, r", c.opset),
                    reference = program(params, body, "y, r, w", c.opset);
        auto type = t == "fp16" ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32;
        DictionaryFeatureProvider in{
            {"x", makeArray({3, kIn}, x, type)},
            {"row", makeArray({1, kIn}, std::vector<double>(x.begin(), x.begin() + kIn), type)}};
        ProgramRunner packed(kept, &blobs), expanded(reference, &blobs), shared(mixed, &blobs);
        auto a = packed.run(in), b = expanded.run(in), m = shared.run(in);
        for (const char* name : {"y", "r"}) {
            auto va = values(a->multiArray(name)), vb = values(b->multiArray(name)), vm = values(m->multiArray(name));
            ASSERT_EQ(va.size(), vb.size());
            for (std::size_t i = 0; i < va.size(); ++i) {
                ASSERT_EQ(va[i], vb[i]) << name << " element " << i;
                ASSERT_EQ(vm[i], vb[i]) << name << " element " << i << " beside the matmul";
            }
        }
        // The matmul sees the expanded weights: x · wᵀ is y without its bias.
        auto ym = values(m->multiArray("m")), yb = values(b->multiArray("y"));
        auto w = values(b->multiArray("w"));
        for (std::int64_t i = 0; i < 3; ++i)
            for (std::int64_t j = 0; j < kOut; ++j) {
                double dot = 0;
                for (std::int64_t k = 0; k < kIn; ++k)
                    dot += x[static_cast<std::size_t>(i * kIn + k)] * w[static_cast<std::size_t>(j * kIn + k)];
                ASSERT_NEAR(ym[static_cast<std::size_t>(i * kOut + j)], dot, 2e-2 * (1 + std::abs(dot)))
                    << "m element " << i << ", " << j;
            }

        TempDir dir;
        auto folder = writeModelFolder(dir.path() / "w.mlmodelc", kept, &blobs);
        mil::Program parsed = mil::parseProgram(kept);
        ConstantLoader loader(folder);
        FunctionPlan plan(parsed.functions.at(0), loader);
        EXPECT_LE(plan.constantBytes(), c.maximumBytes + kOut * 4);  // the bias is fp32 storage too
    }
}

}  // namespace
}  // namespace mlrt::testing
