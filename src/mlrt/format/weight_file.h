#pragma once
// Read-only access to a weight blob file (weights/weight.bin): a 64-byte
// header (blob count, version 2) and 64-byte metadata records, each followed
// by its data. The file is memory-mapped; every record and data range is
// checked against the file size before it is handed out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "mlrt/format/dtype.h"

namespace mlrt {

// Blob data type codes of the weight file.
// 1 fp16, 2 fp32, 3 uint8, 4 int8, 5 bf16, 6 int16, 7 uint16, 8 int4, 9 uint1,
// 10 uint2, 11 uint4, 12 uint3, 13 uint6, 14 int32, 15 uint32.
std::optional<DType> blobDTypeFromCode(std::uint32_t code) noexcept;
std::uint32_t blobCodeOf(DType type) noexcept;  // 0 when the type has no code

struct BlobView {
    DType dtype;
    const std::uint8_t* data = nullptr;
    std::uint64_t sizeInBytes = 0;
    std::uint64_t paddingBits = 0;
};

class WeightFile {
public:
    // Maps the file and checks its header. Throws ModelError (io when it cannot
    // be opened, invalidModel when the header is wrong).
    static std::shared_ptr<const WeightFile> open(const std::filesystem::path& path);
    // Same over bytes in memory (the bytes must outlive the object).
    static std::shared_ptr<const WeightFile> fromMemory(const std::uint8_t* data, std::size_t size,
                                                        std::string name = "weight.bin");
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    std::uint32_t blobCount() const noexcept { return count_; }
    std::size_t size() const noexcept { return size_; }

    // The blob whose metadata record is at `recordOffset`, checked: record
    // inside the file, sentinel 0xDEADBEEF, a known dtype code equal to
    // `expected`, data range inside the file, and the data size matching
    // `elementCount` elements (sub-byte types honour the padding bits).
    BlobView blob(std::uint64_t recordOffset, DType expected, std::int64_t elementCount) const;

    // Tells the system the blob's bytes were copied out and will not be read
    // again soon: a mapped file drops those pages from the resident set
    // (they are read back from the file if ever needed). No effect on a
    // file in memory.
    void release(const BlobView& blob) const noexcept;

private:
    WeightFile() = default;
    [[noreturn]] void fail(const std::string& message) const;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::uint32_t count_ = 0;
    std::string name_;
};

}  // namespace mlrt
