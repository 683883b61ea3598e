// Weights read only by products (linear, conv, matmul, recurrent layers) stay in the form the
// model stores them (8- and 4-bit codes with a scale per row or per block,
// palettes, fp16), and the products give exactly the results of weights
// expanded to fp32 at load time. Sources of expanded constants are not kept
// beside them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "mlrt/array/half.h"
#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

// More output rows than a linear layer decodes at once (128).
constexpr std::int64_t kOut = 136, kIn = 40;
// The same shapes as kOut and kIn, written out as program text. The linear statements in the first
// test also spell out 136 and 40, so changing either constant means changing these strings and
// those statements with it.
const std::string kW = "[136, 40]", kRow = "[136]";

// One way of storing the same [136, 40] weight. The statements carry offsets into the blob writer
// that was given to cases(), so a case only works in a program that is run or written out with
// that same writer.
struct WeightCase {
    std::string name;
    std::string opset;
    std::string type;          // the program's float type
    std::string weight;        // statements defining `w` [136, 40]
    std::size_t maximumBytes;  // of all constants once planned
};

// Appends the int8, uint8 and binary16 data to the writer and returns statements that refer to it
// by offset. Several cases share one blob: the same int8 codes serve an fp32 and an fp16 program,
// and the same uint8 codes are read with parameters along either axis.
std::vector<WeightCase> cases(WeightBlobWriter& blobs) {
    auto codes = randomWeights(kOut * kIn, 21, 120.0f);
    std::vector<std::int8_t> q8;
    std::vector<std::uint8_t> u8;
    // A value v within ±120 fits int8 as it is, and v + 128 lies between 8 and 248, so it fits
    // uint8 without wrapping. Both casts drop the fraction.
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
    // A different zero point for each row, from 100 for row 0 to 235 for row 135, all within
    // uint8. Since neighbouring rows differ, decoding a row with another row's zero point changes
    // the result.
    for (std::int64_t r = 0; r < kOut; ++r) zeros[static_cast<std::size_t>(r)] = 100 + r;
    std::vector<double> sCols(kIn, 0.01);
    // In bytes: expanded is 136 · 40 · 4 = 21760, codesOnly is 5440 codes plus two four-byte
    // values per row, 6528, and halfOnly is 10880. The last case may use expanded + 64, which
    // leaves no room for its 5440 source codes beside the fp32 values.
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

// Each stored form is run in three programs that differ only in who else uses the weight: linear
// layers alone, linear layers with the weight returned, and linear layers with a matmul. The
// outputs must agree exactly, then a plan built from the first program is measured against the
// byte limit of the case.
TEST(WeightStorage, LinearWeightsStayAsStoredAndGiveTheExpandedResults) {
    WeightBlobWriter blobs;
    auto all = cases(blobs);
    auto xv = randomWeights(3 * kIn, 24, 2.0f);
    std::vector<double> x(xv.begin(), xv.end());
    auto bias = randomWeights(kOut, 25, 1.0f);
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        const std::string& t = c.type;
        // The weight is read by two linear layers: one with a bias over three rows of x, and one
        // without a bias over a single row. That covers products with one row and with several
        // from the same constant.
        std::string body = c.weight + "\n" + "tensor<" + t + ", " + kRow + "> b = const()[val = " +
                           tensorLiteral(t, {kOut}, std::vector<double>(bias.begin(), bias.end())) + "];\n" +
                           "tensor<" + t + ", [3, 136]> y = linear(bias = b, weight = w, x = x);\n" + "tensor<" + t +
                           ", [1, 136]> r = linear(weight = w, x = row);";
        std::string params = "tensor<" + t + ", [3, 40]> x, tensor<" + t + ", [1, 40]> row";
        // Returning w as well keeps it expanded: the reference. A matmul
        // beside the linear layers decodes the same stored form for itself.
        std::string mixedBody =
            body + "\ntensor<" + t +
            ", [3, 136]> m = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = w);";
        std::string mixed = program(params, mixedBody, "y, r, m", c.opset);
        std::string kept = program(params, body, "y, r", c.opset),
                    reference = program(params, body, "y, r, w", c.opset);
        // The input arrays take the program's float type, so in the fp16 cases x is rounded when
        // the array is made, while the vector x in this test keeps the unrounded values.
        auto type = t == "fp16" ? MultiArrayDataType::Float16 : MultiArrayDataType::Float32;
        // `row` is the first row of x, so r is the first row of y without the bias.
        DictionaryFeatureProvider in{
            {"x", makeArray({3, kIn}, x, type)},
            {"row", makeArray({1, kIn}, std::vector<double>(x.begin(), x.begin() + kIn), type)}};
        // Float products throughout, as by default (integer products, when
        // asked for, quantise x).
        ModelConfiguration floatProducts;
        floatProducts.integerProducts = false;
        // The three runners share one blob writer and one configuration, so a difference in their
        // outputs can only come from how the weight is held.
        ProgramRunner packed(kept, &blobs, {}, floatProducts), expanded(reference, &blobs, {}, floatProducts),
            shared(mixed, &blobs, {}, floatProducts);
        auto a = packed.run(in), b = expanded.run(in), m = shared.run(in);
        for (const char* name : {"y", "r"}) {
            auto va = values(a->multiArray(name)), vb = values(b->multiArray(name)), vm = values(m->multiArray(name));
            ASSERT_EQ(va.size(), vb.size());
            for (std::size_t i = 0; i < va.size(); ++i) {
                // Exact equality, with no tolerance: decoding during the product has to give the
                // same fp32 weights and the same order of sums as expanding them beforehand.
                ASSERT_EQ(va[i], vb[i]) << name << " element " << i;
                ASSERT_EQ(vm[i], vb[i]) << name << " element " << i << " beside the matmul";
            }
        }
        // The matmul sees the decoded weights: x · wᵀ is y without its bias.
        auto ym = values(m->multiArray("m")), yb = values(b->multiArray("y"));
        // Only the reference program returns w, so the decoded weights are taken from its run.
        auto w = values(b->multiArray("w"));
        // The matmul transposes its right-hand side, so column j of m uses row j of w, which
        // starts at element j · 40. The tolerance is loose because fp16 programs round x and the
        // result while this sum is done in double: it allows 0.02 around zero and about 1.02 for a
        // dot product of 50.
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
        // For the int8 cases the limit is 6528 + 544 = 7072 bytes, and for fp16 weights 10880 +
        // 544 = 11424. A weight expanded to fp32 takes 21760 bytes and would break either limit.
        EXPECT_LE(plan.constantBytes(), c.maximumBytes + kOut * 4);  // the bias is fp32 storage too
    }
}

// Convolution and matmul weights in every compressed form: a 1-D
// convolution with kernel 3 ([8, 6, 3] weights) and a matmul whose constant
// right-hand side is [6·3, 8]. The stored form must give the expanded
// results to the bit and occupy its own size only.
TEST(WeightStorage, ConvAndMatmulWeightsStayCompressed) {
    WeightBlobWriter blobs;
    const std::int64_t Co = 8, Ci = 6, K = 3, n = Co * Ci * K;
    std::vector<int> int4, uint4, codes8;
    // Truncating values within ±7.9 gives codes from -7 to 7, which fit int4. Adding 8 gives 1 to
    // 15 for uint4, so the same draw serves as signed codes and as palette indices.
    auto r = randomWeights(static_cast<std::size_t>(n), 31, 7.9f);
    for (float v : r) {
        int4.push_back(static_cast<int>(std::trunc(v)));
        uint4.push_back(static_cast<int>(std::trunc(v)) + 8);
    }
    auto wide = randomWeights(static_cast<std::size_t>(n), 32, 127.0f);
    std::vector<std::int8_t> q8;
    for (float v : wide) q8.push_back(static_cast<std::int8_t>(v));
    auto int4Off = blobs.addPacked("int4", int4);
    auto uint4Off = blobs.addPacked("uint4", uint4);
    auto q8Off = blobs.addInt8(q8);
    // Two scales for each of the eight output channels, stored channel by channel: the first
    // covers input channels 0 to 2, the second 3 to 5.
    auto blockScales = randomWeights(static_cast<std::size_t>(Co * 2), 33, 0.1f);
    std::vector<double> bs(blockScales.begin(), blockScales.end());
    std::vector<double> tables;
    // Two tables of 16 entries, one after the other. The first runs from -0.9375 to 0.9375 and the
    // second is twice that, so picking the wrong table doubles or halves a weight. The entries are
    // multiples of 1/16 and exact in fp32, so no rounding enters here.
    for (int g = 0; g < 2; ++g)
        for (int e = 0; e < 16; ++e) tables.push_back((g + 1) * (e - 7.5) / 8);
    std::vector<double> rowScales;
    // Scales from 0.01 to 0.08, one per output channel. They are not exact in fp32, which is why
    // the expected weights below convert them to float before multiplying.
    for (std::int64_t i = 0; i < Co; ++i) rowScales.push_back(0.01 * static_cast<double>(i + 1));
    // One compressed form of a set of 144 weights. The function writes the statements for either
    // shape, and the elements keep the same row-major order in both, so one `expanded` vector is
    // the reference for the convolution and for the matmul.
    struct Form {
        std::string name;
        // Defines `name` with the dims given: [8, 6, 3] for the convolution,
        // [8, 18] (the same elements) for the matmul.
        std::function<std::string(const std::string&, bool)> weight;
        std::size_t bytes;             // of the stored weight
        std::vector<double> expanded;  // the weights worked out here, row-major
    };
    auto type = [](bool conv) { return conv ? std::string("tensor<fp32, [8, 6, 3]> ") : "tensor<fp32, [8, 18]> "; };
    auto dims = [&](bool conv) {
        return conv ? std::vector<std::int64_t>{Co, Ci, K} : std::vector<std::int64_t>{Co, Ci * K};
    };
    // Gives the shape of a scale tensor whose first axis is the output channel. With tail {2} it
    // is [8, 2, 1] for the convolution and [8, 2] for the matmul. In the matmul a block is 9
    // columns, the same elements as three input channels of three kernel positions.
    auto perRow = [&](bool conv, std::vector<std::int64_t> tail) {
        std::vector<std::int64_t> d{Co};
        d.insert(d.end(), tail.begin(), tail.end());
        if (conv) d.push_back(1);
        return d;
    };
    // Older palette form: 2-bit indices packed LSB first into bytes, one table.
    std::vector<int> two;
    // For v within ±1.99, v + 2 lies between 0.01 and 3.99, so truncation gives an index from 0 to
    // 3.
    for (float v : randomWeights(static_cast<std::size_t>(n), 36, 1.99f)) two.push_back(static_cast<int>(v + 2) % 4);
    std::vector<std::uint8_t> twoBytes(static_cast<std::size_t>(n / 4));
    // Index k goes into byte k / 4, shifted by 2 · (k % 4) bits. Index 5 with value 3 is put in
    // byte 1 shifted by 2 and adds 12 to it. The 144 indices fill 36 bytes exactly, and the bytes
    // start at zero because the values are combined with OR.
    for (std::size_t k = 0; k < two.size(); ++k) twoBytes[k / 4] |= static_cast<std::uint8_t>(two[k] << (2 * (k % 4)));
    auto twoOff = blobs.addUInt8(twoBytes);
    const std::vector<double> fourTable = {-0.75, -0.25, 0.5, 1.5};
    // The weight functions capture the offsets, tables and helpers above by reference, so the
    // forms can only be used while this test's locals exist. The `expanded` vectors are worked out
    // at once, by lambdas called on the spot.
    const std::vector<Form> forms = {
        {"int4 codes with a scale per block of three input channels",
         [&](const std::string& name, bool conv) {
             return type(conv) + name +
                    " = constexpr_blockwise_shift_scale(data = " + blobTensor("int4", dims(conv), int4Off) +
                    ", scale = " + tensorLiteral("fp32", perRow(conv, {2}), bs) + ");";
         },
         static_cast<std::size_t>(n / 2 + Co * 2 * 4),
         [&] {
             std::vector<double> w;
             // Element k is in output channel k / 18 and in block (k % 18) / 9 of that channel.
             // Element 100 is in channel 5, block 1, and uses scale 5 · 2 + 1 = 11. The product is
             // taken in fp32 so that it rounds as fp32 weights do.
             for (std::int64_t k = 0; k < n; ++k)
                 w.push_back(static_cast<float>(bs[static_cast<std::size_t>((k / (Ci * K)) * 2 + (k % (Ci * K)) / 9)]) *
                             static_cast<float>(int4[static_cast<std::size_t>(k)]));
             return w;
         }()},
        {"4-bit palettes, one table per half of the output channels",
         [&](const std::string& name, bool conv) {
             // The table's shape has one leading dimension for each dimension of the indices, then
             // 16 entries of one value each: [2, 1, 1, 16, 1] for the convolution and [2, 1, 16,
             // 1] for the matmul. The leading 2 gives each half of the output channels its own
             // table.
             std::vector<std::int64_t> lut{2, 1};
             if (conv) lut.push_back(1);
             lut.insert(lut.end(), {16, 1});
             return type(conv) + name +
                    " = constexpr_lut_to_dense(indices = " + blobTensor("uint4", dims(conv), uint4Off) +
                    ", lut = " + tensorLiteral("fp32", lut, tables) + ");";
         },
         static_cast<std::size_t>(n / 2 + 32 * 4),
         [&] {
             std::vector<double> w;
             // Channels 0 to 3 use the first table and 4 to 7 the second, which starts at entry
             // 16. Element 100 is in channel 5, so its code is looked up from entry 16 on.
             for (std::int64_t k = 0; k < n; ++k)
                 w.push_back(
                     tables[static_cast<std::size_t>((k / (Ci * K)) / 4 * 16 + uint4[static_cast<std::size_t>(k)])]);
             return w;
         }()},
        {"a 4-bit palette followed by a scale per output channel",
         [&](const std::string& name, bool conv) {
             // The leading dimensions are all 1 here, so one table serves the whole tensor, and
             // only the first 16 entries are passed.
             std::vector<std::int64_t> lut{1, 1};
             if (conv) lut.push_back(1);
             lut.insert(lut.end(), {16, 1});
             // Two statements in a chain: the palette gives an intermediate tensor and the scale
             // is applied to that. The intermediate's name is derived from the weight's, so that
             // `w` and `w2` can be defined in the same program without a clash.
             return type(conv) + name +
                    "_p = constexpr_lut_to_dense(indices = " + blobTensor("uint4", dims(conv), uint4Off) +
                    ", lut = " + tensorLiteral("fp32", lut, std::vector<double>(tables.begin(), tables.begin() + 16)) +
                    ");\n" + type(conv) + name + " = constexpr_blockwise_shift_scale(data = " + name +
                    "_p, scale = " + tensorLiteral("fp32", perRow(conv, {1}), rowScales) + ");";
         },
         static_cast<std::size_t>(n / 2 + 16 * 4 + Co * 4),
         [&] {
             std::vector<double> w;
             for (std::int64_t k = 0; k < n; ++k)
                 w.push_back(static_cast<float>(rowScales[static_cast<std::size_t>(k / (Ci * K))]) *
                             static_cast<float>(tables[static_cast<std::size_t>(uint4[static_cast<std::size_t>(k)])]));
             return w;
         }()},
        {"2-bit indices packed in bytes with one table",
         [&](const std::string& name, bool conv) {
             // The indices are a flat run of 36 bytes and do not show the weight's dimensions, so
             // this form passes them separately as a uint32 `shape`.
             auto d = dims(conv);
             std::vector<double> shape(d.begin(), d.end());
             return type(conv) + name +
                    " = constexpr_lut_to_dense()[indices = " + blobTensor("uint8", {n / 4}, twoOff) +
                    ", lut = " + tensorLiteral("fp32", {4}, fourTable) +
                    ", shape = " + tensorLiteral("uint32", {static_cast<std::int64_t>(d.size())}, shape) + "];";
         },
         static_cast<std::size_t>(n / 2 + 4 * 4),
         [&] {
             std::vector<double> w;
             for (std::int64_t k = 0; k < n; ++k)
                 w.push_back(fourTable[static_cast<std::size_t>(two[static_cast<std::size_t>(k)])]);
             return w;
         }()},
        {"int8 codes with a scale per output channel",
         [&](const std::string& name, bool conv) {
             return type(conv) + name +
                    " = constexpr_blockwise_shift_scale(data = " + blobTensor("int8", dims(conv), q8Off) +
                    ", scale = " + tensorLiteral("fp32", perRow(conv, {1}), rowScales) + ");";
         },
         static_cast<std::size_t>(n + Co * 4),
         [&] {
             std::vector<double> w;
             for (std::int64_t k = 0; k < n; ++k)
                 w.push_back(static_cast<float>(rowScales[static_cast<std::size_t>(k / (Ci * K))]) *
                             static_cast<float>(q8[static_cast<std::size_t>(k)]));
             return w;
         }()},
    };
    auto xv = randomWeights(2 * Ci * 5, 34, 1.0f);
    std::vector<double> x(xv.begin(), xv.end());
    auto mv = randomWeights(2 * Co, 35, 1.0f);
    std::vector<double> mx(mv.begin(), mv.end());
    DictionaryFeatureProvider in{{"x", makeArray({2, Ci, 5}, x)}, {"mx", makeArray({2, Co}, mx)}};
    const std::string params = "tensor<fp32, [2, 6, 5]> x, tensor<fp32, [2, 8]> mx";
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        // The stored bytes are read twice, as w by the convolution and as w2 by the matmul. With
        // kernel 3 and one element of padding on each side the length stays 5. The matmul does not
        // transpose w2, so the output channels are the dimension it sums over.
        std::string body = f.weight("w", true) + "\n" + f.weight("w2", false) +
                           "\ntensor<fp32, [2, 8, 5]> y = conv(pad = tensor<int32, [2]>([1, 1]), pad_type = "
                           "string(\"custom\"), weight = w, x = x);\n"
                           "tensor<fp32, [2, 18]> m = matmul(x = mx, y = w2);";
        // The reference: the same products on the weights worked out above.
        std::string plain =
            "tensor<fp32, [8, 6, 3]> w = const()[val = " + tensorLiteral("fp32", {Co, Ci, K}, f.expanded) +
            "];\ntensor<fp32, [8, 18]> w2 = const()[val = " + tensorLiteral("fp32", {Co, Ci * K}, f.expanded) + "];";
        // Takes the convolution and matmul from the body just built, so both programs run the same
        // product statements and differ in the weight definitions alone. The search text has to
        // match the start of the convolution statement; if it is not found, substr throws
        // std::out_of_range.
        std::string products = body.substr(body.find("\ntensor<fp32, [2, 8, 5]> y"));
        // The reference gets no blob writer because its weights are literals in the program text.
        ProgramRunner kept(program(params, body, "y, m"), &blobs), reference(program(params, plain + products, "y, m"));
        auto a = kept.run(in), b = reference.run(in);
        for (const char* name : {"y", "m"}) EXPECT_EQ(values(a->multiArray(name)), values(b->multiArray(name))) << name;

        TempDir dir;
        auto folder = writeModelFolder(dir.path() / "c.mlmodelc", program(params, body, "y, m"), &blobs);
        ConstantLoader loader(folder);
        FunctionPlan plan(mil::parseProgram(program(params, body, "y, m")).functions.at(0), loader);
        // For the first form the limit is 2 · (72 + 64) + 64 = 336 bytes, while two weights of 144
        // elements expanded to fp32 take 1152.
        EXPECT_LE(plan.constantBytes(), 2 * f.bytes + 64);  // both weights, plus the small pad literal
    }
}

// Recurrent layers keep their input and recurrent weights compressed (8-bit
// codes with a scale per row) and decode them for each call: the results are
// those of the expanded weights, to the bit.
TEST(WeightStorage, RecurrentWeightsStayCompressed) {
    // x is [S, B, I] and the initial state is [B, H]. The shapes in the statements below are
    // written out as 3, 2, 6 and 8 and have to follow these constants.
    const std::int64_t S = 3, B = 2, I = 6, H = 8;
    // What differs between the recurrent ops. Both weight matrices have gates · H rows: 32 for the
    // lstm, 24 for the gru and 8 for the rnn. The extra parameters start with a comma because they
    // are appended after `initial_h = h0`.
    struct Layer {
        std::string op;
        std::int64_t gates;
        std::string extraParams;  // beyond x, initial_h and the weights
        std::string results;      // declarations before " = op("
        std::string outputs;
    };
    const std::vector<Layer> layers = {
        {"lstm", 4, ", initial_c = h0, output_sequence = bool(true)",
         "tensor<fp32, [3, 2, 8]> y, tensor<fp32, [2, 8]> hn, tensor<fp32, [2, 8]> cn", "y, hn, cn"},
        {"gru", 3, ", output_sequence = bool(true)", "tensor<fp32, [3, 2, 8]> y, tensor<fp32, [2, 8]> hn", "y, hn"},
        {"rnn", 1, ", output_sequence = bool(true)", "tensor<fp32, [3, 2, 8]> y, tensor<fp32, [2, 8]> hn", "y, hn"},
    };
    auto xv = randomWeights(static_cast<std::size_t>(S * B * I), 41, 1.0f);
    auto hv = randomWeights(static_cast<std::size_t>(B * H), 42, 0.5f);
    DictionaryFeatureProvider in{{"x", makeArray({S, B, I}, std::vector<double>(xv.begin(), xv.end()))},
                                 {"h0", makeArray({B, H}, std::vector<double>(hv.begin(), hv.end()))}};
    const std::string params = "tensor<fp32, [3, 2, 6]> x, tensor<fp32, [2, 8]> h0";
    for (const auto& l : layers) {
        SCOPED_TRACE(l.op);
        std::int64_t rows = l.gates * H;
        WeightBlobWriter blobs;
        std::string compressed, plain;
        unsigned seed = 43;
        // Builds each weight matrix twice, compressed and as an fp32 literal with the same name,
        // so that one layer statement fits both programs. The seed moves on at each draw, so the
        // codes and scales of the two matrices all come from different seeds.
        for (auto [name, cols] : {std::pair<std::string, std::int64_t>{"wih", I}, {"whh", H}}) {
            std::vector<std::int8_t> q;
            for (float v : randomWeights(static_cast<std::size_t>(rows * cols), seed++, 127.0f))
                q.push_back(static_cast<std::int8_t>(v));
            auto sv = randomWeights(static_cast<std::size_t>(rows), seed++, 0.02f);
            std::vector<double> scales(sv.begin(), sv.end()), expanded;
            // The scale belongs to the row, k / cols: with 6 columns, element 20 is in row 3. Both
            // factors are converted to float first, so the literal holds the fp32 product and not
            // a double that is rounded later.
            for (std::int64_t k = 0; k < rows * cols; ++k)
                expanded.push_back(static_cast<float>(scales[static_cast<std::size_t>(k / cols)]) *
                                   static_cast<float>(q[static_cast<std::size_t>(k)]));
            std::string type = "tensor<fp32, [" + std::to_string(rows) + ", " + std::to_string(cols) + "]> ";
            compressed += type + name + " = constexpr_blockwise_shift_scale(data = " +
                          blobTensor("int8", {rows, cols}, blobs.addInt8(q)) +
                          ", scale = " + tensorLiteral("fp32", {rows, 1}, scales) + ");\n";
            plain += type + name + " = const()[val = " + tensorLiteral("fp32", {rows, cols}, expanded) + "];\n";
        }
        std::string layer = l.results + " = " + l.op + "(initial_h = h0" + l.extraParams +
                            ", weight_hh = whh, weight_ih = wih, x = x);";
        std::string kept = program(params, compressed + layer, l.outputs);
        ProgramRunner a(kept, &blobs), b(program(params, plain + layer, l.outputs));
        auto ra = a.run(in), rb = b.run(in);
        // These two outputs exist for all three ops: the whole sequence and the last hidden state.
        for (const auto& name : {"y", "hn"})
            EXPECT_EQ(values(ra->multiArray(name)), values(rb->multiArray(name))) << name;

        TempDir dir;
        auto folder = writeModelFolder(dir.path() / "r.mlmodelc", kept, &blobs);
        ConstantLoader loader(folder);
        FunctionPlan plan(mil::parseProgram(kept).functions.at(0), loader);
        // One byte per weight, two four-byte values for each row of both matrices together, and 64
        // bytes for small literals. For the lstm that is 448 + 256 + 64 = 768 bytes, against 1792
        // for the weights in fp32.
        EXPECT_LE(plan.constantBytes(), static_cast<std::size_t>(rows * (I + H) + 2 * rows * 4 + 64));
    }
}

}  // namespace
}  // namespace mlrt::testing

namespace mlrt::testing {
namespace {

// The configuration of a model that runs the given matrix kernels.
ModelConfiguration kernelsConfigured(MatrixKernels family) {
    ModelConfiguration c;
    c.matrixKernels = family;
    return c;
}

}  // namespace

// Weights that only one-group convolutions read are laid out in the
// kernels' panels when the model loads, in place of their stored form (no
// second copy; fp16 stays binary16). Weights also read in their own form
// (returned, or by a convolution with two groups) and compressed weights
// stay as they are and are laid out per call. Every form gives the bits of
// fp32 weights laid out at load.
// Consts reading one region of the weight file with one type (layers that
// share a set of weights) hold it once; another region, or the same bytes
// read with another shape, get their own copy. The results are those of
// separately stored weights either way.
TEST(WeightStorage, ConstsReadingOneBlobRegionShareOneCopy) {
    WeightBlobWriter blobs;
    const auto halves = randomWeights(kOut * kIn, 31, 0.5f);
    // The same values are written twice. Weights read from either offset give equal results, so
    // only the byte count can show whether they were shared.
    const auto first = blobs.addFloat16(halves), second = blobs.addFloat16(halves);
    const std::string params = "tensor<fp16, [3, 40]> x";
    const auto weight = [](const std::string& name, const std::vector<std::int64_t>& dims, std::uint64_t offset) {
        return "tensor<fp16, [" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + "]> " + name +
               " = const()[val = " + blobTensor("fp16", dims, offset) + "];\n";
    };
    const std::string layers =
        "tensor<fp16, [3, 136]> y1 = linear(weight = w1, x = x);\n"
        "tensor<fp16, [3, 136]> y2 = linear(weight = w2, x = x);";
    // Writes the program to a temporary folder, plans it and returns the bytes its constants take.
    // Only the number leaves the function, so the folder, loader and plan can all go when it
    // returns.
    const auto planned = [&](const std::string& mil) {
        TempDir dir;
        const auto folder = writeModelFolder(dir.path() / "s.mlmodelc", mil, &blobs);
        const mil::Program parsed = mil::parseProgram(mil);
        ConstantLoader loader(folder);
        return FunctionPlan(parsed.functions.at(0), loader).constantBytes();
    };
    // The size of one stored weight is measured, not calculated, so the test does not depend on
    // how the weight is laid out. The linear layers bring no constants of their own, which lets
    // the cases below ask for exact multiples of this size.
    const std::size_t oneCopy = planned(program(
        params, weight("w1", {kOut, kIn}, first) + "tensor<fp16, [3, 136]> y1 = linear(weight = w1, x = x);", "y1"));
    struct Case {
        const char* name;
        std::string weights;
        std::size_t copies;
    };
    const Case cases[] = {
        {"one region, one type", weight("w1", {kOut, kIn}, first) + weight("w2", {kOut, kIn}, first), 1},
        {"two regions", weight("w1", {kOut, kIn}, first) + weight("w2", {kOut, kIn}, second), 2},
    };
    const auto xv = randomWeights(3 * kIn, 32, 2.0f);
    DictionaryFeatureProvider in{
        {"x", makeArray({3, kIn}, std::vector<double>(xv.begin(), xv.end()), MultiArrayDataType::Float16)}};
    // Set by the first case and then kept, so the later case and the transposed program are
    // compared with the results of the shared weight.
    std::vector<double> reference;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mil = program(params, c.weights + layers, "y1, y2");
        EXPECT_EQ(planned(mil), c.copies * oneCopy);
        const auto out = ProgramRunner(mil, &blobs).run(in);
        EXPECT_EQ(values(out->multiArray("y1")), values(out->multiArray("y2")));
        if (reference.empty()) reference = values(out->multiArray("y1"));
        EXPECT_EQ(values(out->multiArray("y1")), reference);
    }
    // The same bytes read as [40, 136] are another tensor: not the linear
    // layer's weight, and the matmul sees the transposed layout.
    const std::string transposed =
        program(params,
                weight("w1", {kOut, kIn}, first) + weight("w2", {kIn, kOut}, first) +
                    "tensor<fp16, [3, 136]> y1 = linear(weight = w1, x = x);\n"
                    "tensor<fp16, [3, 136]> y2 = matmul(transpose_x = bool(false), transpose_y = bool(false), x = x, "
                    "y = w2);",
                "y1, y2");
    // y1 has to stay as it was: another const over the same bytes with other dimensions must not
    // change how w1 is read.
    const auto out = ProgramRunner(transposed, &blobs).run(in);
    EXPECT_EQ(values(out->multiArray("y1")), reference);
    const auto y2 = values(out->multiArray("y2"));
    ASSERT_EQ(y2.size(), static_cast<std::size_t>(3 * kOut));
    for (std::int64_t i = 0; i < 3; ++i)
        for (std::int64_t j = 0; j < kOut; ++j) {
            double dot = 0;
            // The weight is now read as 40 rows of 136, so element (k, j) is at k · 136 + j.
            // Element (1, 2) is number 138, which in w1 is row 3, column 18. Both factors are
            // rounded to binary16 because the program receives them in that form.
            for (std::int64_t k = 0; k < kIn; ++k)
                dot += double(roundToHalf(xv[static_cast<std::size_t>(i * kIn + k)])) *
                       double(roundToHalf(halves[static_cast<std::size_t>(k * kOut + j)]));
            ASSERT_NEAR(y2[static_cast<std::size_t>(i * kOut + j)], dot, 2e-2 * (1 + std::abs(dot)))
                << "y2 element " << i << ", " << j;
        }
}

// A matmul over fp16 weights reads their binary16 values as they are (no
// float copy per call) and gives, to the bit, the product over the same
// values held as fp32, with either family of kernels, either orientation
// and a batch of weight matrices.
TEST(WeightStorage, MatmulOverHalfWeightsEqualsTheProductOverTheirValues) {
    // `transposed` says that the matmul transposes the weight. The last two dimensions are then
    // [columns, depth], otherwise [depth, columns], and any dimensions before them are the batch.
    struct Case {
        bool transposed;
        std::vector<std::int64_t> w;  // weight dims; x is [batch..., 3, depth]
    };
    const Case cases[] = {{true, {kOut, kIn}}, {false, {kIn, kOut}}, {true, {2, 37, 9}}, {false, {2, 9, 37}}};
    unsigned seed = 60;
    for (auto family : {MatrixKernels::avx512, MatrixKernels::avx2})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(toString(family)) + (c.transposed ? " transposed" : ""));
            const std::size_t r = c.w.size();
            const std::int64_t depth = c.transposed ? c.w[r - 1] : c.w[r - 2];
            const std::int64_t cols = c.transposed ? c.w[r - 2] : c.w[r - 1];
            // yd copies the batch dimensions before xd gets its own last two. For weights [2, 37,
            // 9], transposed, depth is 9 and there are 37 columns, so x is [2, 3, 9] and y is [2,
            // 3, 37].
            std::vector<std::int64_t> xd(c.w.begin(), c.w.end() - 2), yd = xd;
            xd.insert(xd.end(), {3, depth});
            yd.insert(yd.end(), {3, cols});
            std::int64_t n = 1;
            for (auto d : c.w) n *= d;
            std::vector<float> halves = randomWeights(static_cast<std::size_t>(n), seed++, 2.0f);
            // Rounded before use, so the fp16 blob and the fp32 literal hold exactly the same
            // values. Without this the two programs would multiply different weights and could not
            // agree to the bit.
            for (auto& v : halves) v = roundToHalf(v);
            WeightBlobWriter blobs;
            const auto at = blobs.addFloat16(halves);
            const auto text = [](const std::string& t, const std::vector<std::int64_t>& d) {
                std::string s = "tensor<" + t + ", [";
                for (std::size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
                return s + "]>";
            };
            // The product in fp32 over fp16 x and w, as the runtime computes
            // every product (a cast of w would be folded into an fp32 constant).
            const auto product = [&](const char* w) {
                return text("fp32", yd) + " y = matmul(transpose_x = bool(false), transpose_y = bool(" +
                       (c.transposed ? "true" : "false") + "), x = x, y = " + w + ");";
            };
            const std::string params = text("fp16", xd) + " x";
            const std::string stored = program(
                params, text("fp16", c.w) + " w = const()[val = " + blobTensor("fp16", c.w, at) + "];\n" + product("w"),
                "y");
            const std::string plain =
                program(params,
                        text("fp32", c.w) + " wf = const()[val = " +
                            tensorLiteral("fp32", c.w, std::vector<double>(halves.begin(), halves.end())) + "];\n" +
                            product("wf"),
                        "y");
            ModelConfiguration configuration;
            configuration.matrixKernels = family;
            std::int64_t xn = 1;
            for (auto d : xd) xn *= d;
            const auto xv = randomWeights(static_cast<std::size_t>(xn), seed++, 1.0f);
            DictionaryFeatureProvider in{
                {"x", makeArray(xd, std::vector<double>(xv.begin(), xv.end()), MultiArrayDataType::Float16)}};
            // Both programs use the same kernel family and the same fp16 x, which leaves the type
            // the weights are stored in as the only difference.
            EXPECT_EQ(values(ProgramRunner(stored, &blobs, {}, configuration).run(in)->multiArray("y")),
                      values(ProgramRunner(plain, nullptr, {}, configuration).run(in)->multiArray("y")));
        }
}

// For each way of storing and using the weight, the plan is asked how many bytes it holds as
// panels and in all constants, and a runner with the same kernel family is compared exactly with
// fp32 weights that only a one-group convolution reads.
TEST(WeightStorage, OneGroupConvolutionWeightsAreLaidOutOnceAtLoad) {
    const std::int64_t Co = 64, Ci = 24, K = 3, n = Co * Ci * K;
    std::vector<float> halves = randomWeights(static_cast<std::size_t>(n), 41, 0.5f);
    // Rounding first makes the fp32 and fp16 cases carry the same values, so `floats` is the
    // reference for both.
    roundToHalfInPlace(halves.data(), halves.size());
    std::vector<std::int8_t> q8;
    for (float v : randomWeights(static_cast<std::size_t>(n), 42, 127.0f)) q8.push_back(static_cast<std::int8_t>(v));
    std::vector<double> rowScales, decoded;
    for (std::int64_t r = 0; r < Co; ++r) rowScales.push_back(0.01 * static_cast<double>(r + 1));
    for (std::int64_t k = 0; k < n; ++k)
        decoded.push_back(static_cast<float>(rowScales[static_cast<std::size_t>(k / (Ci * K))]) *
                          static_cast<float>(q8[static_cast<std::size_t>(k)]));
    WeightBlobWriter blobs;
    const auto halfOff = blobs.addFloat16(halves);
    const auto q8Off = blobs.addInt8(q8);
    const std::vector<double> floats(halves.begin(), halves.end());
    // The text from the dimensions up to the equals sign. The element type goes in front and the
    // definition behind, so all the forms define the same `w` and the convolution statements need
    // no change.
    const std::string type = "[64, 24, 3]> w = ";
    auto plain = [&](const std::vector<double>& v) {
        return "tensor<fp32, " + type + "const()[val = " + tensorLiteral("fp32", {Co, Ci, K}, v) + "];\n";
    };
    const std::string half =
        "tensor<fp16, " + type + "const()[val = " + blobTensor("fp16", {Co, Ci, K}, halfOff) + "];\n";
    const std::string codes = "tensor<fp32, " + type +
                              "constexpr_blockwise_shift_scale(data = " + blobTensor("int8", {Co, Ci, K}, q8Off) +
                              ", scale = " + tensorLiteral("fp32", {Co, 1, 1}, rowScales) + ");\n";
    const std::string conv =
        "tensor<fp32, [1, 64, 40]> y = conv(pad = tensor<int32, [2]>([1, 1]), pad_type = "
        "string(\"custom\"), weight = w, x = x);\n";
    // With two groups a weight of 24 input channels reads 48, which is why x2 has twice the
    // channels of x. The weight's shape is the same as for the one-group convolution, so both can
    // read one constant. Without padding the length is 40 - 3 + 1 = 38.
    const std::string twoGroups = "tensor<fp32, [1, 64, 38]> y2 = conv(groups = int32(2), weight = w, x = x2);\n";
    const std::string params = "tensor<fp32, [1, 24, 40]> x, tensor<fp32, [1, 48, 40]> x2";
    // 4608 weights take 18432 bytes as fp32 and 9216 as binary16. The 256 bytes of slack are much
    // less than either, so a second copy of the weight would exceed the limits below.
    const std::size_t floatBytes = n * 4, halfBytes = n * 2, small = 256;  // the pad and groups literals
    // The expected panel bytes are zero where the weight has a reader besides the one-group
    // convolution, and the full weight size otherwise. `values` points at one of the local vectors
    // above and does not own it.
    struct Case {
        std::string name, body, outputs;
        const std::vector<double>* values;  // of the weights, for the reference
        std::size_t panelBytes;             // expected
        std::size_t maximumBytes;           // of all constants
    };
    const std::vector<Case> cases = {
        {"fp32", plain(floats) + conv, "y", &floats, floatBytes, floatBytes + small},
        {"fp16", half + conv, "y", &floats, halfBytes, halfBytes + small},
        {"fp32 also returned", plain(floats) + conv, "y, w", &floats, 0, floatBytes + small},
        {"fp32 also read by two groups", plain(floats) + conv + twoGroups, "y, y2", &floats, 0, floatBytes + small},
        // Decoded once into float panels: four bytes a weight.
        {"8-bit codes", codes + conv, "y", &decoded, floatBytes, floatBytes + small},
    };
    auto xv = randomWeights(static_cast<std::size_t>(Ci * 40), 43, 1.0f);
    auto x2v = randomWeights(static_cast<std::size_t>(2 * Ci * 40), 44, 1.0f);
    DictionaryFeatureProvider in{{"x", makeArray({1, Ci, 40}, std::vector<double>(xv.begin(), xv.end()))},
                                 {"x2", makeArray({1, 2 * Ci, 40}, std::vector<double>(x2v.begin(), x2v.end()))}};
    for (MatrixKernels family : {MatrixKernels::avx2, MatrixKernels::avx512}) {
        // Skips a family that resolves to another one here, since the panels and results would
        // then belong to kernels other than those named in the trace.
        if (resolveMatrixKernels(family) != family) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(toString(family)) + " " + c.name);
            const std::string mil = program(params, c.body, c.outputs);
            TempDir dir;
            ConstantLoader loader(writeModelFolder(dir.path() / "c.mlmodelc", mil, &blobs));
            // The plan is given the family directly, while the runner below gets it through its
            // configuration. The two must name the same one for the measured layout to be the
            // layout that is run.
            FunctionPlan plan(mil::parseProgram(mil).functions.at(0), loader, 1000, family);
            EXPECT_EQ(plan.panelBytes(), c.panelBytes);
            EXPECT_LE(plan.constantBytes(), c.maximumBytes);

            auto got = ProgramRunner(mil, &blobs, {}, kernelsConfigured(family)).run(in);
            // The reference: fp32 weights of the same values, laid out at load;
            // the two-group product with a copy of its own.
            std::string reference = plain(*c.values) + conv;
            if (c.outputs == "y, y2")
                reference +=
                    "tensor<fp32, [64, 24, 3]> w2 = const()[val = " + tensorLiteral("fp32", {Co, Ci, K}, *c.values) +
                    "];\n" + "tensor<fp32, [1, 64, 38]> y2 = conv(groups = int32(2), weight = w2, x = x2);\n";
            // The reference returns y alone even in the case that also returns w. Returning w
            // would keep its weights in their own form too, and the comparison would no longer be
            // with weights laid out at load.
            auto expected = ProgramRunner(program(params, reference, c.outputs == "y, y2" ? "y, y2" : "y"), nullptr, {},
                                          kernelsConfigured(family))
                                .run(in);
            EXPECT_EQ(values(got->multiArray("y")), values(expected->multiArray("y")));
            if (c.outputs == "y, y2") EXPECT_EQ(values(got->multiArray("y2")), values(expected->multiArray("y2")));
        }
    }
}

}  // namespace mlrt::testing
