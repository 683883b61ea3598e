/*
 * Builds weight files in memory with WeightBlobWriter, opens them with WeightFile::fromMemory and
 * reads records back through blob and the decode functions. An add call returns the offset of its
 * record, and that offset, with the expected type and element count, is what blob checks before it
 * hands out a view of the data. The tests cover the byte layout, the decoding of the data types,
 * empty records, damaged files and the padding of sub-byte types. The byte buffer is kept alive
 * for as long as the file and its views are in use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "mlrt/array/model_error.h"
#include "mlrt/format/blob_decode.h"
#include "mlrt/format/weight_file.h"
#include "support/mlrt/model_folder.h"

namespace mlrt {
namespace {

using ::testing::HasSubstr;
using testing::WeightBlobWriter;

// The steps of 64 explain the numbers: the header takes 0 to 64, the first record 64 to 128, and
// its 12 data bytes end at 140, so the next record starts at 192. Its 16 data bytes end at 272,
// which pads the file to 320.
TEST(WeightFile, LayoutMatchesTheCompiledFormat) {
    // fp16 [2, 3] then fp32 [4]: records at 64 and 192, data at 128 and 256.
    WeightBlobWriter w;
    EXPECT_EQ(w.addFloat16({1, 2, 3, 4, 5, 6}), 64u);
    EXPECT_EQ(w.addFloat32({1, 2, 3, 4}), 192u);
    auto bytes = w.bytes();
    ASSERT_EQ(bytes.size(), 320u);
    std::uint32_t count, version, sentinel;
    std::uint64_t dataOffset;
    // memcpy reads the fields without assuming that the byte buffer is aligned for wider integers.
    // The second record starts at 192, with its sentinel first and its data offset 16 bytes in.
    std::memcpy(&count, bytes.data(), 4);
    std::memcpy(&version, bytes.data() + 4, 4);
    std::memcpy(&sentinel, bytes.data() + 192, 4);
    std::memcpy(&dataOffset, bytes.data() + 192 + 16, 8);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(sentinel, 0xDEADBEEFu);
    EXPECT_EQ(dataOffset, 256u);
    auto f = WeightFile::fromMemory(bytes.data(), bytes.size());
    EXPECT_EQ(f->blobCount(), 2u);
    // blob takes the offset of the record, 192, not that of the data, 256; it follows the record's
    // data offset itself.
    BlobView v = f->blob(192, DType::F32, 4);
    float got[4];
    decodeToFloat(v.data, v.dtype, 4, got);
    EXPECT_EQ(got[3], 4.0f);
}

TEST(WeightFile, DecodesEveryDataTypeCode) {
    WeightBlobWriter w;
    // Record offset and type to ask for, in the same order as the rows of expected, which are
    // matched by index.
    std::vector<std::pair<std::uint64_t, DType>> blobs;
    blobs.emplace_back(w.addFloat16({-1.5, 0.25, 65504}), DType::F16);
    // Low byte first: 0x49, 0x40 is 0x4049, the upper half of the float 0x40490000, which is
    // 3.140625.
    blobs.emplace_back(w.addRaw(5, {0x80, 0x3f, 0x00, 0xc0, 0x49, 0x40}), DType::BF16);  // 1, -2, 3.140625
    blobs.emplace_back(w.addUInt8({0, 200, 255}), DType::U8);
    blobs.emplace_back(w.addInt8({-128, 0, 127}), DType::I8);
    blobs.emplace_back(w.addRaw(6, {0x00, 0x80, 0xff, 0xff, 0x01, 0x00}), DType::I16);  // -32768, -1, 1
    blobs.emplace_back(w.addRaw(7, {0xff, 0xff, 0x00, 0x00, 0x02, 0x00}), DType::U16);  // 65535, 0, 2
    blobs.emplace_back(w.addInt32({-7, 1 << 30, 3}), DType::I32);
    blobs.emplace_back(w.addRaw(15, {5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), DType::U32);
    blobs.emplace_back(w.addPacked("int4", {-8, 7, -1}), DType::I4);
    blobs.emplace_back(w.addPacked("uint1", {1, 0, 1}), DType::U1);
    blobs.emplace_back(w.addPacked("uint2", {3, 0, 2}), DType::U2);
    // Three bits do not divide a byte: the third value covers bits 6 to 8 and so crosses into the
    // second byte. The uint6 record crosses in its second value.
    blobs.emplace_back(w.addPacked("uint3", {7, 5, 6}), DType::U3);
    blobs.emplace_back(w.addPacked("uint4", {15, 0, 9}), DType::U4);
    blobs.emplace_back(w.addPacked("uint6", {63, 1, 40}), DType::U6);
    const std::vector<std::vector<float>> expected = {
        {-1.5f, 0.25f, 65504},
        {1, -2, 3.140625f},
        {0, 200, 255},
        {-128, 0, 127},
        {-32768, -1, 1},
        {65535, 0, 2},
        {-7, 1 << 30, 3},
        {5, 0, 1},
        {-8, 7, -1},
        {1, 0, 1},
        {3, 0, 2},
        {7, 5, 6},
        {15, 0, 9},
        {63, 1, 40},
    };
    auto bytes = w.bytes();
    auto f = WeightFile::fromMemory(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        SCOPED_TRACE(keyword(blobs[i].second));
        BlobView v = f->blob(blobs[i].first, blobs[i].second, 3);
        float got[3];
        decodeToFloat(v.data, v.dtype, 3, got);
        // Exact comparison works because the expected values are all representable as floats, 1 <<
        // 30 included, being a power of two.
        EXPECT_EQ(std::vector<float>(got, got + 3), expected[i]);
        if (!isFloat(blobs[i].second)) {
            std::int32_t ints[3];
            decodeToInt(v.data, v.dtype, 3, ints);
            // The last element depends on the stride or bit offset being right for the ones before
            // it, so it stands for the whole record.
            EXPECT_EQ(ints[2], static_cast<std::int32_t>(expected[i][2]));
        }
    }
}

// A record of no elements decodes to nothing, even into the null data() of
// an empty vector (memcpy with a null pointer is undefined even for zero
// bytes; the sanitizer build stops on it).
TEST(WeightFile, EmptyRecordsDecodeIntoEmptyBuffers) {
    WeightBlobWriter w;
    const std::pair<std::uint64_t, DType> records[] = {
        {w.addFloat32({}), DType::F32}, {w.addFloat16({}), DType::F16}, {w.addInt8({}), DType::I8}};
    auto bytes = w.bytes();
    auto f = WeightFile::fromMemory(bytes.data(), bytes.size());
    for (const auto& [offset, dtype] : records) {
        SCOPED_TRACE(keyword(dtype));
        BlobView v = f->blob(offset, dtype, 0);
        std::vector<float> floats;
        decodeToFloat(v.data, v.dtype, 0, floats.data());
        // A null source must be accepted as well when the count is zero.
        decodeToFloat(nullptr, dtype, 0, floats.data());
        std::vector<std::int32_t> ints;
        if (!isFloat(dtype)) decodeToInt(v.data, v.dtype, 0, ints.data());
    }
}

TEST(WeightFile, HostileOrTruncatedFilesFailWithAReason) {
    WeightBlobWriter w;
    auto off = w.addFloat32({1, 2, 3, 4});
    const auto good = w.bytes();
    // Copies the good file and overwrites width bytes at one position. It takes the first bytes of
    // a 64-bit value, so widths below 8 rely on a little-endian host.
    auto patched = [&](std::size_t at, std::uint64_t value, int width) {
        auto b = good;
        std::memcpy(b.data() + at, &value, static_cast<std::size_t>(width));
        return b;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t offset;
        DType type;
        std::int64_t count;
        std::string message;
    };
    // Within a record the patches hit the sentinel at +0, the type code at +4, the byte size at +8
    // and the data offset at +16. The fp16 case asks for 8 elements because 8 * 2 equals the
    // stored 16 bytes, leaving only the type to object to. The two huge values are 2^64 - 9: added
    // to the data offset 128 the size would wrap to 119, and the huge offset plus 16 would wrap to
    // 7, so an unchecked sum would look like it lies inside the file.
    const std::vector<Case> cases = {
        {"short header", std::vector<std::uint8_t>(good.begin(), good.begin() + 40), off, DType::F32, 4,
         "truncated weight file"},
        {"version 1", patched(4, 1, 4), off, DType::F32, 4, "version 1"},
        {"data cut off", std::vector<std::uint8_t>(good.begin(), good.begin() + 140), off, DType::F32, 4,
         "outside the file"},
        {"record past the end", good, 4096, DType::F32, 4, "outside the file"},
        {"record overlapping the end", good, good.size() - 32, DType::F32, 4, "outside the file"},
        {"record inside the header", good, 0, DType::F32, 4, "outside the file"},
        {"bad sentinel", patched(off, 0x12345678, 4), off, DType::F32, 4, "bad sentinel"},
        {"unknown dtype code", patched(off + 4, 99, 4), off, DType::F32, 4, "unknown data type code 99"},
        {"dtype mismatch", good, off, DType::F16, 8, "does not match the declared fp16"},
        {"size mismatch", good, off, DType::F32, 5, "the declared shape needs 20"},
        {"huge size", patched(off + 8, ~std::uint64_t(0) - 8, 8), off, DType::F32, 4, "outside the file"},
        {"huge data offset", patched(off + 16, ~std::uint64_t(0) - 8, 8), off, DType::F32, 4, "outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Opening and lookup share the try block, since a case may fail in either.
            auto f = WeightFile::fromMemory(c.bytes.data(), c.bytes.size());
            f->blob(c.offset, c.type, c.count);
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::invalidModel);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(WeightFile, SubBytePaddingMustMatchTheShape) {
    WeightBlobWriter w;
    auto off = w.addPacked("uint2", {1, 2, 3, 0, 1});  // 10 bits: 2 bytes, 6 padding bits
    auto bytes = w.bytes();
    auto f = WeightFile::fromMemory(bytes.data(), bytes.size());
    EXPECT_NO_THROW(f->blob(off, DType::U2, 5));
    EXPECT_THROW(f->blob(off, DType::U2, 6), ModelError);  // 12 bits also fit two bytes, but the padding says 10
    // Nine elements need 18 bits, so three bytes, more than the record holds.
    EXPECT_THROW(f->blob(off, DType::U2, 9), ModelError);
}

}  // namespace
}  // namespace mlrt
