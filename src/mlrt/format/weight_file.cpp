/*
 * Both factories give a WeightFile a base pointer and a size, from a private read-only mapping or
 * from the caller's buffer, and refuse it unless the 64-byte header fits and carries version 2.
 * blob() then turns a record offset into a BlobView that points straight into those bytes, so a
 * view must not outlive its WeightFile. Once a caller has copied a blob out, release() may let its
 * pages go. Faults in the content are thrown through fail(), which puts the file name in front;
 * failed system calls throw io errors directly.
 */
#include "mlrt/format/weight_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mlrt/array/model_error.h"

namespace mlrt {

namespace {
// memcpy because p may have any alignment: record offsets come from the model and need not be
// multiples of 4. The caller must have checked that 4 bytes are readable. The bytes 02 00 00 00
// give 2.
std::uint32_t readU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian host (x86-64)
}
std::uint64_t readU64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
}  // namespace

std::optional<DType> blobDTypeFromCode(std::uint32_t code) noexcept {
    switch (code) {
        case 1: return DType::F16;
        case 2: return DType::F32;
        case 3: return DType::U8;
        case 4: return DType::I8;
        case 5: return DType::BF16;
        case 6: return DType::I16;
        case 7: return DType::U16;
        case 8: return DType::I4;
        case 9: return DType::U1;
        case 10: return DType::U2;
        case 11: return DType::U4;
        case 12: return DType::U3;
        case 13: return DType::U6;
        case 14: return DType::I32;
        case 15: return DType::U32;
        default: return std::nullopt;
    }
}

// Inverts blobDTypeFromCode by trying each code, so the switch stays the only table. A code added
// above 15 needs this bound raised as well, or its type would come back as 0.
std::uint32_t blobCodeOf(DType type) noexcept {
    for (std::uint32_t c = 1; c <= 15; ++c)
        if (blobDTypeFromCode(c) == type) return c;
    return 0;
}

void WeightFile::fail(const std::string& message) const {
    throw ModelError(ModelError::Kind::invalidModel, name_ + ": " + message);
}

std::shared_ptr<const WeightFile> WeightFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ModelError(ModelError::Kind::io,
                         "cannot open weight file " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ModelError(ModelError::Kind::io, "weight file " + path.string() + " is not a regular file");
    }
    // The constructor is private, which rules out make_shared. From here on f owns the mapping, so
    // a throw from the header checks below unmaps it through the destructor.
    std::shared_ptr<WeightFile> f(new WeightFile());
    f->name_ = path.filename().string();
    f->size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file skips the mapping and is reported as
    // truncated by the size check below.
    if (f->size_ > 0) {
        void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            throw ModelError(ModelError::Kind::io, "cannot map weight file " + path.string());
        }
        f->data_ = static_cast<const std::uint8_t*>(p);
        f->mapped_ = true;
    }
    ::close(fd);
    // Must come before the reads of the header: for an empty file data_ is still null. The
    // descriptor is already closed, which leaves the mapping intact.
    if (f->size_ < 64) f->fail("truncated weight file (" + std::to_string(f->size_) + " bytes, header needs 64)");
    f->count_ = readU32(f->data_);
    std::uint32_t version = readU32(f->data_ + 4);
    if (version != 2) f->fail("unsupported weight file version " + std::to_string(version) + " (expected 2)");
    return f;
}

std::shared_ptr<const WeightFile> WeightFile::fromMemory(const std::uint8_t* data, std::size_t size, std::string name) {
    std::shared_ptr<WeightFile> f(new WeightFile());
    f->name_ = std::move(name);
    // Borrowed, not owned: mapped_ stays false, so neither the destructor nor release() touches
    // the caller's buffer.
    f->data_ = data;
    f->size_ = size;
    if (size < 64) f->fail("truncated weight file (" + std::to_string(size) + " bytes, header needs 64)");
    f->count_ = readU32(data);
    std::uint32_t version = readU32(data + 4);
    if (version != 2) f->fail("unsupported weight file version " + std::to_string(version) + " (expected 2)");
    return f;
}

WeightFile::~WeightFile() {
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

BlobView WeightFile::blob(std::uint64_t recordOffset, DType expected, std::int64_t elementCount) const {
    std::string where = "blob at offset " + std::to_string(recordOffset);
    // Written as a subtraction because recordOffset + 64 could wrap around for a huge offset. In a
    // 200-byte file offset 136 leaves exactly 64 bytes and passes, 137 fails. Offsets below 64
    // would fall into the header.
    if (recordOffset < 64 || recordOffset > size_ || size_ - recordOffset < 64)
        fail(where + ": metadata record lies outside the file (" + std::to_string(size_) + " bytes)");
    const std::uint8_t* rec = data_ + recordOffset;
    if (readU32(rec) != 0xDEADBEEFu) fail(where + ": bad sentinel");
    std::uint32_t code = readU32(rec + 4);
    auto dtype = blobDTypeFromCode(code);
    if (!dtype) fail(where + ": unknown data type code " + std::to_string(code));
    if (*dtype != expected)
        fail(where + ": data type " + keyword(*dtype) + " does not match the declared " + keyword(expected));
    BlobView v;
    v.dtype = *dtype;
    v.sizeInBytes = readU64(rec + 8);
    std::uint64_t dataOffset = readU64(rec + 16);
    v.paddingBits = readU64(rec + 24);
    // Same overflow-free form as for the record. An empty blob may start exactly at the end of the
    // file.
    if (dataOffset > size_ || v.sizeInBytes > size_ - dataOffset)
        fail(where + ": data range lies outside the file (truncated weight file?)");
    int bits = bitWidth(*dtype);
    // Has to precede the casts to unsigned below, which would turn a negative count into a huge
    // one.
    if (elementCount < 0) fail(where + ": negative element count");
    if (bits >= 8) {
        std::uint64_t want = static_cast<std::uint64_t>(elementCount) * static_cast<std::uint64_t>(bits / 8);
        if (v.sizeInBytes != want)
            fail(where + ": holds " + std::to_string(v.sizeInBytes) + " bytes, the declared shape needs " +
                 std::to_string(want));
    } else {
        if (v.paddingBits >= 8) fail(where + ": invalid padding size");
        // Sub-byte elements are packed without gaps and only the blob's end is rounded up to a
        // byte. Five I4 values take 20 bits, so 3 bytes; a declared padding must then be 4, since
        // 24 - 4 = 20. A padding of 0 counts as not given.
        std::uint64_t totalBits = static_cast<std::uint64_t>(elementCount) * static_cast<std::uint64_t>(bits);
        std::uint64_t wantBytes = (totalBits + 7) / 8;
        if (v.sizeInBytes != wantBytes)
            fail(where + ": holds " + std::to_string(v.sizeInBytes) + " bytes, the declared shape needs " +
                 std::to_string(wantBytes));
        // Declared padding, when given, must agree with the element count.
        if (v.paddingBits != 0 && v.sizeInBytes * 8 - v.paddingBits != totalBits)
            fail(where + ": padding bits do not match the declared shape");
    }
    v.data = data_ + dataOffset;
    return v;
}

void WeightFile::release(const BlobView& blob) const noexcept {
    if (!mapped_ || !blob.data) return;
    // Whole pages inside the blob only: neighbours may still be read.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(blob.data), end = begin + blob.sizeInBytes;
    // Rounds the start up and the end down to page borders. With 4096-byte pages, a blob from
    // address 5000 to 20000 gives 8192 to 16384, two whole pages. One from 5000 to 6000 gives an
    // end below its start, and nothing is dropped.
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace mlrt
