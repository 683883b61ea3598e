/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns it as hexadecimal text. The
 * constructor starts the digest, update() adds bytes in call order, and finishHex() closes it.
 * Both free functions run that sequence on a local object, one from memory and one from a file.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 context could not be created");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // An empty span is skipped, so its possibly null pointer never reaches OpenSSL.
    if (!bytes.empty() && EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finishHex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &length) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xa7 becomes "a7", and the 32 digest bytes give 64 characters.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finishHex();
}

std::string fileSha256Hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot open file", file,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    Sha256 hash;
    std::vector<std::uint8_t> block(1 << 20);
    while (in) {
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes still count,
        // so they are hashed before the loop tests the stream again.
        const auto got = in.gcount();
        if (got > 0) hash.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
    }
    // Reaching the end of the file also stops the loop; only bad() marks a real read error, which
    // must not yield a digest of partial content.
    if (in.bad())
        throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
    return hash.finishHex();
}

}  // namespace platform
