#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// Every compressed form is decoded when the model loads; adding a zero input
// makes the decoded constant visible as an output.
std::shared_ptr<DictionaryFeatureProvider> decode(const std::string& constexprStatement, const std::string& type,
                                                  const std::vector<std::int64_t>& shape, WeightBlobWriter* w = nullptr,
                                                  const std::string& opset = "ios18") {
    std::string body = constexprStatement + "\n" + type + " y = add(x = w, y = zero);";
    auto out = runProgram(program("tensor<fp32, []> zero", body, "y", opset), {{"zero", {1}, {0}}}, w);
    EXPECT_EQ(out->multiArray("y").shape(), shape);
    return out;
}

TEST(ConstexprOps, AffineDequantizePerChannelAndPerTensor) {
    auto a = decode(
        "tensor<fp32, [2, 2]> w = constexpr_affine_dequantize()[axis = int32(0), name = string(\"w\"), "
        "quantized_data = tensor<int8, [2, 2]>([[-1, 2], [3, -4]]), scale = tensor<fp32, [2]>([0x1p-1, 0x1p+1]), "
        "zero_point = tensor<int8, [2]>([1, -1])];",
        "tensor<fp32, [2, 2]>", {2, 2}, nullptr, "ios16");
    expectNear(a->multiArray("y"), {2, 2}, {-1, 0.5, 8, -6});

    WeightBlobWriter w;
    auto off = w.addUInt8({0, 128, 255});
    auto b = decode("tensor<fp16, [3]> w = constexpr_affine_dequantize()[axis = int32(0), quantized_data = " +
                        blobTensor("uint8", {3}, off) + ", scale = fp16(0x1p-1), zero_point = uint8(128)];",
                    "tensor<fp32, [3]>", {3}, &w, "ios17");
    expectNear(b->multiArray("y"), {3}, {-64, 0, 63.5});
}

TEST(ConstexprOps, PackedLookupTableOfTheFirstForm) {
    // 2-bit codes [3, 0, 2, 1, 3] packed LSB first: 3 | 0 << 2 | 2 << 4 | 1 << 6 = 99, then 3.
    auto out = decode(
        "tensor<fp32, [5]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [2]>([99, 3]), "
        "lut = tensor<fp32, [4]>([0x0p+0, 0x1.8p+0, -0x1p+1, 0x1p+3]), shape = tensor<uint32, [1]>([5])];",
        "tensor<fp32, [5]>", {5}, nullptr, "ios16");
    expectNear(out->multiArray("y"), {5}, {8, 0, -2, 1.5, 8});
}

// Codes of `bits` bits packed LSB first into bytes, as the first form stores them.
std::vector<int> packLsbFirst(const std::vector<int>& codes, int bits) {
    std::vector<int> bytes(static_cast<std::size_t>((codes.size() * static_cast<std::size_t>(bits) + 7) / 8), 0);
    for (std::size_t i = 0; i < codes.size(); ++i)
        for (int b = 0; b < bits; ++b)
            if ((codes[i] >> b) & 1) {
                std::size_t at = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                bytes[at / 8] |= 1 << (at % 8);
            }
    return bytes;
}

std::string byteLiteral(const std::vector<int>& bytes) {
    std::string t = "tensor<uint8, [" + std::to_string(bytes.size()) + "]>([";
    for (std::size_t i = 0; i < bytes.size(); ++i) t += (i ? ", " : "") + std::to_string(bytes[i]);
    return t + "])";
}

// Every index width of the first form, with codes that cross byte edges.
TEST(ConstexprOps, PackedLookupTablesOfEveryWidth) {
    struct Case {
        int bits;
        std::vector<int> codes;
    };
    for (const Case& k : std::vector<Case>{{1, {1, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1}},
                                           {4, {15, 0, 7, 8, 3}},
                                           {6, {63, 1, 32, 17, 45, 0, 9}},
                                           {8, {255, 0, 128, 7}}}) {
        SCOPED_TRACE(k.bits);
        const int entries = 1 << k.bits;
        std::string table = "tensor<fp32, [" + std::to_string(entries) + "]>([";
        for (int e = 0; e < entries; ++e) table += (e ? ", " : "") + std::to_string(e) + ".5";
        table += "])";
        // Decimal literals are fine for these exact halves.
        const auto n = static_cast<std::int64_t>(k.codes.size());
        const std::string type = "tensor<fp32, [" + std::to_string(n) + "]>";
        auto out =
            decode(type + " w = constexpr_lut_to_dense()[indices = " + byteLiteral(packLsbFirst(k.codes, k.bits)) +
                       ", lut = " + table + ", shape = tensor<uint32, [1]>([" + std::to_string(n) + "])];",
                   type, {n}, nullptr, "ios16");
        std::vector<double> want;
        for (int code : k.codes) want.push_back(code + 0.5);
        expectNear(out->multiArray("y"), {n}, want, 0);
    }
    // Fewer bytes than the shape needs.
    EXPECT_THROW(decode("tensor<fp32, [5]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([255]), lut = "
                        "tensor<fp32, [4]>([0x0p+0, 0x1p+0, 0x1p+1, 0x1.8p+1]), shape = tensor<uint32, [1]>([5])];",
                        "tensor<fp32, [5]>", {5}, nullptr, "ios16"),
                 ModelError);
}

// The first sparse form: a byte mask read LSB first and a separate shape.
TEST(ConstexprOps, SparseByteMaskOfTheFirstForm) {
    // Mask bits 1 0 0 1 0 0 0 0 | 0 1 for a [2, 5] output: values at 0, 3 and 9.
    auto out = decode(
        "tensor<fp32, [2, 5]> w = constexpr_sparse_to_dense()[mask = tensor<uint8, [2]>([9, 2]), nonzero_data = "
        "tensor<fp32, [3]>([0x1p+0, -0x1p+1, 0x1.8p+1]), shape = tensor<uint32, [2]>([2, 5])];",
        "tensor<fp32, [2, 5]>", {2, 5}, nullptr, "ios16");
    expectNear(out->multiArray("y"), {2, 5}, {1, 0, 0, -2, 0, 0, 0, 0, 0, 3}, 0);
    // More set bits than values, and a mask shorter than the shape.
    for (const char* bad : {"mask = tensor<uint8, [2]>([11, 2])", "mask = tensor<uint8, [1]>([9])"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decode(std::string("tensor<fp32, [2, 5]> w = constexpr_sparse_to_dense()[") + bad +
                                ", nonzero_data = tensor<fp32, [3]>([0x1p+0, -0x1p+1, 0x1.8p+1]), shape = "
                                "tensor<uint32, [2]>([2, 5])];",
                            "tensor<fp32, [2, 5]>", {2, 5}, nullptr, "ios16"),
                     ModelError);
    }
}

TEST(ConstexprOps, GroupedAndVectorLookupTables) {
    WeightBlobWriter w;
    auto idx = w.addPacked("uint2", {0, 1, 2, 3, 3, 2, 1, 0});
    auto lut = w.addFloat16({0, 1, 2, 3, 10, 20, 30, 40});
    auto out = decode("tensor<fp16, [2, 4]> w = constexpr_lut_to_dense(indices = " + blobTensor("uint2", {2, 4}, idx) +
                          ", lut = " + blobTensor("fp16", {2, 1, 4, 1}, lut) + ");",
                      "tensor<fp32, [2, 4]>", {2, 4}, &w);
    expectNear(out->multiArray("y"), {2, 4}, {0, 1, 2, 3, 40, 30, 20, 10});

    // Two 2-vectors [1, 2] and [3, 4] spread along axis 0.
    WeightBlobWriter v;
    auto vidx = v.addPacked("uint1", {0, 1, 1, 0});
    auto vlut = v.addFloat32({1, 2, 3, 4});
    auto vec = decode("tensor<fp32, [4, 2]> w = constexpr_lut_to_dense(indices = " + blobTensor("uint1", {2, 2}, vidx) +
                          ", lut = " + blobTensor("fp32", {1, 1, 2, 2}, vlut) + ", vector_axis = int32(0));",
                      "tensor<fp32, [4, 2]>", {4, 2}, &v);
    expectNear(vec->multiArray("y"), {4, 2}, {1, 3, 2, 4, 3, 1, 4, 2});
}

TEST(ConstexprOps, SubByteIndicesThatStraddleBytes) {
    struct Case {
        std::string dtype;
        int entries;
        std::vector<int> codes;
    };
    for (const auto& c :
         std::vector<Case>{{"uint3", 8, {7, 6, 5, 4, 3, 2, 1, 0, 5}}, {"uint6", 64, {63, 0, 33, 17, 5}}}) {
        SCOPED_TRACE(c.dtype);
        WeightBlobWriter w;
        auto idx = w.addPacked(c.dtype, c.codes);
        std::vector<float> table;
        for (int k = 0; k < c.entries; ++k) table.push_back(static_cast<float>(k * 10));
        auto lut = w.addFloat32(table);
        std::int64_t n = static_cast<std::int64_t>(c.codes.size());
        auto out = decode("tensor<fp32, [" + std::to_string(n) +
                              "]> w = constexpr_lut_to_dense(indices = " + blobTensor(c.dtype, {n}, idx) +
                              ", lut = " + blobTensor("fp32", {1, c.entries, 1}, lut) + ");",
                          "tensor<fp32, [" + std::to_string(n) + "]>", {n}, &w);
        std::vector<double> expected;
        for (int code : c.codes) expected.push_back(code * 10.0);
        expectNear(out->multiArray("y"), {n}, expected);
    }
}

TEST(ConstexprOps, BlockwiseShiftScaleWithInt4DataAndOffsets) {
    WeightBlobWriter w;
    auto data = w.addPacked("int4", {-8, 7, 1, -1, 0, 2, 4, 6});
    auto out =
        decode("tensor<fp32, [2, 4]> w = constexpr_blockwise_shift_scale(data = " + blobTensor("int4", {2, 4}, data) +
                   ", offset = tensor<int4, [2, 2]>([[0, 1], [-1, 2]]), scale = tensor<fp32, [2, 2]>([[0x1p-1, "
                   "0x1p+0], [0x1p+1, 0x1p-2]]));",
               "tensor<fp32, [2, 4]>", {2, 4}, &w);
    expectNear(out->multiArray("y"), {2, 4}, {-4, 3.5, 0, -2, 2, 6, 0.5, 1});
}

// Scales that change along the last dimension of a rank-3 tensor: a form
// that products cannot keep packed, so the decoded values are the op's own.
TEST(ConstexprOps, BlockwiseShiftScaleAlongTheLastDimensionOfARankThreeTensor) {
    WeightBlobWriter w;
    const std::vector<std::int8_t> codes = {1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, -4, -5, -6, -7, -8};
    auto data = w.addInt8(codes);
    auto out = decode(
        "tensor<fp32, [2, 2, 4]> w = constexpr_blockwise_shift_scale(data = " + blobTensor("int8", {2, 2, 4}, data) +
            ", offset = tensor<int8, [2, 1, 2]>([[[0, 1]], [[2, 3]]]), scale = tensor<fp32, [2, 1, "
            "2]>([[[0x1p+0, 0x1p+1]], [[0x1p-1, 0x1p+2]]]));",
        "tensor<fp32, [2, 2, 4]>", {2, 2, 4}, &w);
    const double scale[2][2] = {{1, 2}, {0.5, 4}}, offset[2][2] = {{0, 1}, {2, 3}};
    std::vector<double> expected;
    for (int i = 0; i < 16; ++i) {
        const int a = i / 8, half = (i % 4) / 2;
        expected.push_back(scale[a][half] * (codes[static_cast<std::size_t>(i)] - offset[a][half]));
    }
    expectNear(out->multiArray("y"), {2, 2, 4}, expected);
}

TEST(ConstexprOps, PaletteChainedIntoPerChannelScaleFeedsALinearLayer) {
    // 4-bit palette [0..15] with per-output-channel scales 0.5 and -1, used as int8-style weights.
    WeightBlobWriter w;
    auto idx = w.addPacked("uint4", {1, 2, 3, 15, 0, 4});
    std::vector<float> table;
    for (int k = 0; k < 16; ++k) table.push_back(static_cast<float>(k));
    auto lut = w.addFloat32(table);
    std::string body =
        "tensor<fp32, [2, 3]> pal = constexpr_lut_to_dense(indices = " + blobTensor("uint4", {2, 3}, idx) +
        ", lut = " + blobTensor("fp32", {1, 1, 16, 1}, lut) +
        ");\n"
        "tensor<fp32, [2, 3]> wq = constexpr_blockwise_shift_scale(data = pal, scale = tensor<fp32, [2, 1]>([[0x1p-1], "
        "[-0x1p+0]]));\n"
        "tensor<fp32, [1, 2]> y = linear(weight = wq, x = x);";
    auto out = runProgram(program("tensor<fp32, [1, 3]> x", body, "y"), {{"x", {1, 3}, {1, 1, 2}}}, &w);
    // Weights [[0.5, 1, 1.5], [-15, 0, -4]].
    expectNear(out->multiArray("y"), {1, 2}, {0.5 + 1 + 3, -15 - 8});
}

// The sparse forms hand a mask and the decoded nonzero values to
// constexpr_sparse_to_dense, which places them.
TEST(ConstexprOps, SparsePalettesAndSparseShiftScale) {
    // Mask [[1, 0, 1], [0, 1, 1]]; row 0 uses table [0, 10], row 1 table [100, 200].
    auto pal = decode(
        "tensor<uint1, [2, 3]> m, tensor<fp32, [4]> nz = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, "
        "3]>([[1, 0, 1], [0, 1, 1]]), indices_nonzero_data = tensor<uint1, [4]>([1, 0, 0, 1]), lut = tensor<fp32, [2, "
        "1, 2, 1]>([[[[0x0p+0], [0x1.4p+3]]], [[[0x1.9p+6], [0x1.9p+7]]]]));\n"
        "tensor<fp32, [2, 3]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = nz);",
        "tensor<fp32, [2, 3]>", {2, 3});
    expectNear(pal->multiArray("y"), {2, 3}, {10, 0, 0, 0, 100, 200});

    // Vector palette of 2-vectors along axis 1: each mask bit covers two columns.
    auto vec = decode(
        "tensor<uint1, [1, 4]> m, tensor<fp32, [2]> nz = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [1, "
        "2]>([[0, 1]]), indices_nonzero_data = tensor<uint1, [1]>([1]), lut = tensor<fp32, [1, 1, 2, 2]>([[[[0x1p+0, "
        "0x1p+1], [0x1.8p+1, 0x1p+2]]]]), vector_axis = int32(1));\n"
        "tensor<fp32, [1, 4]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = nz);",
        "tensor<fp32, [1, 4]>", {1, 4});
    expectNear(vec->multiArray("y"), {1, 4}, {0, 0, 3, 4});

    // Scales per column block of two: [[0.5, 2]]; offsets [[1, 0]].
    auto q = decode(
        "tensor<uint1, [1, 4]> m, tensor<fp32, [3]> nz = constexpr_sparse_blockwise_shift_scale(data_mask = "
        "tensor<uint1, [1, 4]>([[1, 1, 0, 1]]), nonzero_data = tensor<int8, [3]>([3, -1, 5]), offset = tensor<int8, "
        "[1, "
        "2]>([[1, 0]]), scale = tensor<fp32, [1, 2]>([[0x1p-1, 0x1p+1]]));\n"
        "tensor<fp32, [1, 4]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = nz);",
        "tensor<fp32, [1, 4]>", {1, 4});
    expectNear(q->multiArray("y"), {1, 4}, {1, -1, 0, 10});

    EXPECT_THROW(
        decode("tensor<uint1, [1, 2]> m, tensor<fp32, [2]> nz = constexpr_sparse_blockwise_shift_scale(data_mask "
               "= tensor<uint1, [1, 2]>([[1, 1]]), nonzero_data = tensor<int8, [1]>([3]), scale = "
               "tensor<fp32, [1, 1]>([[0x1p+0]]));\ntensor<fp32, [1, 2]> w = constexpr_sparse_to_dense(mask = m, "
               "nonzero_data = nz);",
               "tensor<fp32, [1, 2]>", {1, 2}),
        ModelError);
}

// Both shift/scale forms check one geometry: a scale of the dense rank whose
// shape divides the dense shape, and an offset of the scale's shape.
TEST(ConstexprOps, ShiftScaleGeometryIsCheckedAlikeForDenseAndSparseData) {
    struct Case {
        const char* name;
        const char* scaleType;
        const char* scale;
        const char* offset;
        const char* refusal;
    };
    const Case cases[] = {
        {"a scale of another rank", "tensor<fp32, [2]>", "[0x1p+0, 0x1p+0]", "", "must have the rank of"},
        {"a scale that does not divide", "tensor<fp32, [1, 3]>", "[[0x1p+0, 0x1p+0, 0x1p+0]]", "",
         "scale shape must divide the shape of"},
        {"an offset of another shape", "tensor<fp32, [1, 2]>", "[[0x1p+0, 0x1p+0]]",
         ", offset = tensor<int8, [1, 1]>([[0]])", "offset must have the shape of scale"},
    };
    for (const Case& c : cases) {
        const std::string scale = std::string(", scale = ") + c.scaleType + "(" + c.scale + ")" + c.offset;
        const std::string dense =
            "tensor<fp32, [1, 4]> w = constexpr_blockwise_shift_scale(data = tensor<int8, [1, "
            "4]>([[1, 2, 3, 4]])" +
            scale + ");";
        const std::string sparse =
            "tensor<uint1, [1, 4]> m, tensor<fp32, [4]> nz = constexpr_sparse_blockwise_shift_scale(data_mask = "
            "tensor<uint1, [1, 4]>([[1, 1, 1, 1]]), nonzero_data = tensor<int8, [4]>([1, 2, 3, 4])" +
            scale + ");\ntensor<fp32, [1, 4]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = nz);";
        for (const std::string& statement : {dense, sparse}) {
            try {
                decode(statement, "tensor<fp32, [1, 4]>", {1, 4});
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const ModelError& error) {
                EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos)
                    << c.name << ": " << error.what();
            }
        }
    }
}

TEST(ConstexprOps, SparseMaskAndFp16Cast) {
    auto sparse = decode(
        "tensor<fp32, [2, 3]> w = constexpr_sparse_to_dense(mask = tensor<uint1, [2, 3]>([[1, 0, 0], [0, 1, 1]]), "
        "nonzero_data = tensor<fp32, [3]>([0x1p+0, 0x1p+1, 0x1.8p+1]));",
        "tensor<fp32, [2, 3]>", {2, 3});
    expectNear(sparse->multiArray("y"), {2, 3}, {1, 0, 0, 0, 2, 3});
    auto cast = decode(
        "tensor<fp32, [2]> w = constexpr_cast()[output_dtype = string(\"fp32\"), source_val = tensor<fp16, "
        "[2]>([0x1.ffcp+15, -0x1p-24])];",
        "tensor<fp32, [2]>", {2}, nullptr, "ios16");
    expectNear(cast->multiArray("y"), {2}, {65504, -std::ldexp(1.0, -24)}, 0);
}

}  // namespace
}  // namespace mlrt::testing
