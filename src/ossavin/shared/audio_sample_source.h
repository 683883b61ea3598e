#pragma once
// Random access to 16 kHz mono float samples, in memory or from a
// memory-mapped temporary file, so long recordings need not live in one
// float array.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace ossavin {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual std::int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount − offset) samples starting at `offset`
    // (a negative offset counts as 0) to the start of `destination`. Nothing
    // happens for count ≤ 0, an empty source or an offset at or past the end.
    // Destination elements past the copied ones keep their contents.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    std::vector<float> samples;
};

// Samples served from a read-only mapping of a raw little-endian float file.
// Copies share the mapping, which stays valid until the last copy is gone,
// also after cleanup() has deleted the file.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    struct Mapping;

    DiskBackedAudioSampleSource(std::shared_ptr<const Mapping> mappedData, std::filesystem::path fileURL);

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
    // Deletes the temporary file; a failure to delete is ignored.
    void cleanup() const noexcept;

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }
    static constexpr std::int64_t floatStride = 4;

    // Maps a whole file read-only. Throws std::system_error on failure; an
    // empty file gives an empty mapping.
    static std::shared_ptr<const Mapping> mapFile(const std::filesystem::path& file);

private:
    std::shared_ptr<const Mapping> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_;
};

struct DiskBackedAudioSampleSource::Mapping {
    Mapping(const void* address, std::size_t size) : address(address), size(size) {}
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const void* address;
    std::size_t size;
};

}  // namespace ossavin
