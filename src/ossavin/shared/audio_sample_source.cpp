/*
 * Serves ranges of float samples from a vector or from a mapped file. Both sources pass their base
 * pointer and length to copyRange, which does the clamping, so they treat odd ranges alike. For
 * files, mapFile creates a Mapping that unmaps itself, and the source shares ownership of it.
 */
#include "ossavin/shared/audio_sample_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ossavin {
namespace {

void copyRange(const float* source, std::int64_t available, float* destination, std::int64_t offset,
               std::int64_t count) {
    if (count <= 0 || available <= 0) return;
    // Only the offset is clamped, count is not shortened: offset −5 with count 10 copies samples 0
    // to 9.
    if (offset < 0) offset = 0;
    if (offset >= available) return;
    // Subtracting from `available` avoids forming offset + count, which could overflow for a huge
    // count.
    const std::int64_t n = std::min(count, available - offset);
    const float* from = source + offset;
    if (from != destination) std::memmove(destination, from, static_cast<std::size_t>(n) * sizeof(float));
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyRange(samples.data(), sampleCount(), destination, offset, count);
}

DiskBackedAudioSampleSource::Mapping::~Mapping() {
    // An empty file has a null address and size 0, so there is nothing to unmap.
    if (address && size > 0) ::munmap(const_cast<void*>(address), size);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(mappedData_ ? static_cast<std::int64_t>(mappedData_->size / floatStride) : 0) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    if (!mappedData_ || !mappedData_->address) return;
    copyRange(static_cast<const float*>(mappedData_->address), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

std::shared_ptr<const DiskBackedAudioSampleSource::Mapping> DiskBackedAudioSampleSource::mapFile(
    const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot read the size of " + file.string());
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of 0, so an empty file gets a Mapping without an address.
    if (size == 0) {
        ::close(fd);
        return std::make_shared<const Mapping>(nullptr, 0);
    }
    // The mapping does not depend on the descriptor, which can therefore be closed right away on
    // success and failure alike.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);
    if (address == MAP_FAILED) throw std::system_error(error, std::generic_category(), "cannot map " + file.string());
    return std::make_shared<const Mapping>(address, size);
}

}  // namespace ossavin
