#pragma once
// SHA-256 digests, fed incrementally so large files never sit in memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Lower-case hexadecimal digest; the object cannot be fed afterwards.
    std::string finishHex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::span<const std::uint8_t> bytes);
// Reads the file in blocks; throws std::filesystem::filesystem_error when it
// cannot be opened or read.
std::string fileSha256Hex(const std::filesystem::path& file);

}  // namespace platform
