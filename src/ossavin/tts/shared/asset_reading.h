#pragma once
// What the readers of downloaded front-end assets share: the bounded file
// read, a byte cursor that checks every length before it reads, and the
// redaction of outside text before it is shown in an error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ossavin::asset_reading {

// The whole file, opened without following a link at its place, at most
// `limit` bytes. A missing file is the file system's "no such file" error;
// a larger one base::fs::FileTooLargeError.
std::string readAsset(const std::filesystem::path& path, std::uintmax_t limit);

// At most 24 characters of outside text for an error message: control
// characters and invalid UTF-8 become U+FFFD, and a longer text ends in
// an ellipsis.
std::string redacted(std::string_view text);

// Reads little-endian fields off a byte buffer, never past its end.
class ByteCursor {
public:
    explicit ByteCursor(std::string_view data) : data_(data) {}
    bool atEnd() const noexcept { return position_ >= data_.size(); }
    std::size_t remaining() const noexcept { return data_.size() - position_; }
    std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(data_[position_++]); }
    std::uint16_t u16() noexcept;
    std::uint32_t u32() noexcept;
    float f32() noexcept;
    std::string_view take(std::size_t count) noexcept;

private:
    std::string_view data_;
    std::size_t position_ = 0;
};

}  // namespace ossavin::asset_reading
