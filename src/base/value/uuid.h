#pragma once
// A 128-bit universally unique identifier. Text form is the canonical
// 36-character 8-4-4-4-12 hexadecimal string in upper case; parsing accepts
// either case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero). Use UUID::random() for a fresh identifier.
    constexpr UUID() noexcept : bytes_{} {}
    explicit constexpr UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A random version-4, variant-1 UUID from the kernel's random source.
    static UUID random();

    // Parses the canonical hyphenated form in upper or lower case; anything
    // else (braces, missing hyphens, wrong length, non-hex digits) is nullopt.
    static std::optional<UUID> fromString(std::string_view text) noexcept;

    // Upper-case canonical text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uuidString() const;

    const Bytes& bytes() const noexcept { return bytes_; }
    bool isNil() const noexcept;

    friend constexpr bool operator==(const UUID&, const UUID&) = default;
    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

}  // namespace base

template <>
struct std::hash<base::UUID> {
    std::size_t operator()(const base::UUID& id) const noexcept;
};
