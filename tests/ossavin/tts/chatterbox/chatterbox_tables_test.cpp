/*
 * Builds small safetensors files byte by byte and checks how SafetensorsFile and ChatterboxTables
 * read, convert and refuse them. Each test writes a file into the fixture's temporary directory,
 * runs the reading code inside failure(), and compares the exact error text, with an empty string
 * meaning that nothing was thrown. The tests move from a broken header, through the memory used by
 * a huge one, to the data of single tensors, and end with the shapes of whole voices and embedding
 * tables.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "allocation_meter.h"
#include "chatterbox_fixture.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/chatterbox/chatterbox_tables.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

using chatterbox_test::f16;
using chatterbox_test::f32;
using chatterbox_test::i32;
using chatterbox_test::safetensorsBytes;
using chatterbox_test::safetensorsWithHeader;
using chatterbox_test::Tensor;

class SafetensorsTest : public ::testing::Test {
protected:
    // Each call overwrites the same file. The fixed name matters because the header errors begin
    // with it.
    std::filesystem::path write(const std::string& bytes) {
        const auto path = dir_.path() / "t.safetensors";
        chatterbox_test::writeFile(path, bytes);
        return path;
    }
    // The malformed-asset message of an action, or "" when it succeeds.
    template <class F>
    std::string failure(F&& action) {
        try {
            action();
        } catch (const ChatterboxError& error) {
            // EXPECT rather than ASSERT: a fatal assertion returns void, which a function
            // returning a string can't compile. Exceptions of other types pass through and fail
            // the test.
            EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
            return error.detail();
        }
        return "";
    }
    test_support::TempDir dir_;
};

TEST_F(SafetensorsTest, RefusesBrokenFilesWithTheirOwnMessages) {
    // Left open on purpose: each case appends its own offsets and the closing braces. The one F32
    // value needs 4 bytes, while the cases supply 8, so [0, 12] runs past the data and [4, 0] is
    // reversed.
    const std::string entry = R"({"x": {"dtype": "F32", "shape": [1], "data_offsets": )";
    // The file starts with an 8-byte little-endian header length, so 7 bytes can't hold it. The
    // next two cases announce 255 and 2^64-1 bytes but only two follow; adding 8 to the larger
    // length would wrap around.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"1234567", "t.safetensors: truncated header"},
        {std::string("\xff\x00\x00\x00\x00\x00\x00\x00{}", 10), "t.safetensors: bad JSON header"},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff{}", 10), "t.safetensors: bad JSON header"},
        {safetensorsWithHeader("[]"), "t.safetensors: bad JSON header"},
        // The parser's own text would quote the file.
        {safetensorsWithHeader("{\"secret"), "t.safetensors: bad JSON header"},
        {safetensorsWithHeader(entry + "[0, 4, 8]}}", std::string(8, '\0')), "t.safetensors: entry x"},
        {safetensorsWithHeader(entry + "[0, 12]}}", std::string(8, '\0')), "t.safetensors: entry x"},
        {safetensorsWithHeader(entry + "[4, 0]}}", std::string(8, '\0')), "t.safetensors: entry x"},
        {safetensorsWithHeader(R"({"x": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})",
                               std::string(4, '\0')),
         "t.safetensors: entry x"},
        {safetensorsWithHeader(R"({"x": 5})"), "t.safetensors: entry x"},
    };
    for (const auto& [bytes, message] : cases) {
        const auto path = write(bytes);
        // The braces are needed: SafetensorsFile(path); would declare a new variable called path
        // instead of opening the file.
        EXPECT_EQ(failure([&] { SafetensorsFile{path}; }), message);
    }
}

TEST_F(SafetensorsTest, ReadsAHostileHeaderWithinASmallMultipleOfItsSize) {
    // Four million bytes of shape: a tree of them took about 25 times that.
    std::string header = R"({"x": {"dtype": "F32", "data_offsets": [0, 4], "shape": [1)";
    while (header.size() < 4'000'000) header += ",1";
    // Every dimension is 1, so about two million of them still describe a single float, which the
    // 4 data bytes hold.
    const auto path = write(safetensorsWithHeader(header + "]}}", std::string(4, '\0')));
    std::size_t peak = 0;
    {
        const chatterbox_test::AllocationMeter meter;
        EXPECT_EQ(failure([&] { SafetensorsFile(path).entry("x"); }), "");
        // Read while the meter is still alive, and kept outside its scope for the check below.
        peak = meter.peakBytes();
    }
    EXPECT_LE(peak, 3 * header.size());
}

TEST_F(SafetensorsTest, ReadsTablesOfEitherFloatWidthAndChecksTheirData) {
    EXPECT_EQ(failure([&] { SafetensorsFile(write(safetensorsWithHeader(R"({"__metadata__": {}})"))).entry("a"); }),
              "missing tensor 'a'");
    const auto halves = f16({2, 3}, {1, 2, 3, 4, 5, 6});
    // 10 bytes are whole half floats, but five of them instead of the six that 2 x 3 needs. The
    // 11-byte variant breaks alignment as well as the count, and the alignment message is the one
    // expected.
    Tensor short10 = halves;
    short10.bytes.resize(10);
    Tensor odd11 = halves;
    odd11.bytes.resize(11);
    // Its 4 bytes fit the shape, so only the dtype can be refused. The 5-byte variant shows that
    // alignment is reported before the unsupported dtype.
    Tensor bf16Even{"BF16", {2}, std::string(4, '\0')};
    Tensor bf16Odd{"BF16", {2}, std::string(5, '\0')};
    Tensor prompt64{"I64", {2}, std::string(16, '\0')};
    // The element count is 2^81, which would wrap to 0 in 64 bits and then agree with the empty
    // data, so the overflow has to be caught during the multiplication.
    Tensor huge{"F32", {std::int64_t{1} << 40, std::int64_t{1} << 40, 2}, ""};
    // Opening the file must succeed although several entries are bad: their data is checked when a
    // tensor is read, so one file serves all the cases.
    const SafetensorsFile file(write(safetensorsBytes({{"h", halves},
                                                       {"s10", short10},
                                                       {"o11", odd11},
                                                       {"be", bf16Even},
                                                       {"bo", bf16Odd},
                                                       {"p", prompt64},
                                                       {"huge", huge},
                                                       {"f", f32({5}, {1, 2, 3, 4, 5})}})));
    const auto table = file.table("h");
    EXPECT_EQ(table.rows, 2);
    EXPECT_EQ(table.cols, 3);
    EXPECT_EQ(table.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // A one-dimensional tensor reads as a single row.
    EXPECT_EQ(file.table("f").rows, 1);
    EXPECT_EQ(failure([&] { file.table("s10"); }), "tensor 's10' shape/data mismatch");
    EXPECT_EQ(failure([&] { file.table("o11"); }), "tensor 'o11': 11 bytes not 2-aligned");
    EXPECT_EQ(failure([&] { file.table("be"); }), "tensor 'be': unsupported dtype BF16");
    EXPECT_EQ(failure([&] { file.table("bo"); }), "tensor 'bo': 5 bytes not 2-aligned");
    EXPECT_EQ(failure([&] { file.int32Values("p"); }), "tensor 'p': expected I32, got I64");
    EXPECT_EQ(failure([&] { file.table("huge"); }), "tensor 'huge': shape overflow");
}

TEST_F(SafetensorsTest, ValidatesVoicesAndTablesAgainstTheGeometry) {
    // Writes and loads a voice whose varied sizes are the parameters. It is called inside
    // failure(), so an error from loading is caught just like one from validation.
    const auto voice = [&](int tokens, int featRows, int condCols = 1024, float featValue = 0.0f) {
        const auto path = dir_.path() / "voice.safetensors";
        chatterbox_test::writeFile(
            path, safetensorsBytes({{"t3_cond_emb", f32({1, 2, condCols}, std::vector<float>(2 * condCols))},
                                    {"prompt_feat", f32({featRows, 80}, std::vector<float>(featRows * 80, featValue))},
                                    {"prompt_token", i32({tokens}, std::vector<std::int32_t>(tokens))},
                                    {"embedding", f32({1, 192}, std::vector<float>(192))}}));
        return ChatterboxTables::loadVoice(path);
    };
    ChatterboxTables::Multilingual tables;
    const auto table = [](std::int64_t rows, std::int64_t cols) {
        return ChatterboxTables::Table{rows, cols, std::vector<float>(std::size_t(rows * cols))};
    };
    tables.textEmb = table(2454, 1024);
    tables.speechEmb = table(8194, 1024);
    tables.textPos = table(256, 1024);
    tables.speechPos = table(1024, 1024);
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(tables, voice(150, 300)); }), "");
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(tables, voice(150, 300, 1024, std::nanf(""))); }),
              "voice holds a value that is not finite");
    // 150 tokens go with 300 feature rows, two for each token; one extra row breaks that.
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(tables, voice(150, 301)); }), "voice dimensions mismatch");
    // 1002 rows keep the two-to-one ratio, so here it is the length of 501 tokens that is refused.
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(tables, voice(501, 1002)); }), "voice dimensions mismatch");
    tables.speechEmb = table(8193, 1024);
    // Both the table, one row short, and the voice are wrong; the message shows that the tables
    // are checked first.
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(tables, voice(150, 301)); }), "tables dimensions mismatch");

    // The widths follow the geometry (here 4 wide, like the test models).
    ChatterboxNanoGeometry narrow;
    narrow.hiddenSize = 4;
    ChatterboxTables::Nano nano{table(50276, 4), table(6563, 4)};
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(nano, voice(10, 20, 4), narrow); }), "");
    // Only the conditioning width differs, 5 against a hidden size of 4.
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(nano, voice(10, 20, 5), narrow); }),
              "voice dimensions mismatch");
    nano.speechEmb = table(6562, 4);
    EXPECT_EQ(failure([&] { ChatterboxTables::validate(nano, voice(10, 20, 4), narrow); }),
              "tables dimensions mismatch");
}

}  // namespace
}  // namespace ossavin
