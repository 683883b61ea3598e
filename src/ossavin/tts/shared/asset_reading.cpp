/*
 * Loads asset files under a size limit, shortens text to a printable excerpt, and decodes
 * little-endian values through a cursor whose position advances with each read.
 */
#include "ossavin/tts/shared/asset_reading.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"

namespace ossavin::asset_reading {

std::string readAsset(const std::filesystem::path& path, std::uintmax_t limit) {
    auto contents = base::fs::readRegularFile(path, limit);
    // A reader that returns nothing becomes a file error with ENOENT, so callers get contents or
    // an exception.
    if (!contents) throw base::fs::FileError::reading(path, ENOENT);
    return std::move(*contents);
}

std::string redacted(std::string_view text) {
    constexpr std::size_t kShown = 24;
    std::string out;
    std::size_t shown = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        // Tested while text remains, so exactly 24 scalars get no ellipsis.
        if (shown == kShown) {
            out += "\u2026";
            break;
        }
        const auto decoded = base::text::decodeScalar(text, position);
        const bool control = decoded.scalar < 0x20 || (decoded.scalar >= 0x7F && decoded.scalar < 0xA0);
        base::text::appendScalar(out, decoded.valid && !control ? decoded.scalar : U'\uFFFD');
        position += decoded.length;
        ++shown;
    }
    return out;
}

std::uint16_t ByteCursor::u16() noexcept {
    // Read in its own statement because C++ leaves the operand order of | open.
    const auto low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
}

std::uint32_t ByteCursor::u32() noexcept {
    std::uint32_t value = 0;
    // The bytes 78 56 34 12 give 0x12345678.
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<std::uint32_t>(u8()) << shift;
    return value;
}

float ByteCursor::f32() noexcept { return std::bit_cast<float>(u32()); }

std::string_view ByteCursor::take(std::size_t count) noexcept {
    // substr clips at the end, so the piece may be shorter than count.
    const auto piece = data_.substr(position_, count);
    position_ += piece.size();
    return piece;
}

}  // namespace ossavin::asset_reading
