#pragma once
// UTF-8 scalars and the UTF-16 view of a UTF-8 string.
//
// Invalid UTF-8, everywhere in base::text: each maximal ill-formed subsequence
// (the Unicode "maximal subpart" rule, the same one ICU and Swift's
// String(decoding:as:) apply) is read as one U+FFFD. Nothing throws or reads
// past the end on bad bytes. Functions that return new strings always return
// valid UTF-8 (bad bytes come out as U+FFFD); functions that return offsets or
// views refer to the caller's original bytes, and a replaced subsequence counts
// as one scalar of UTF-16 length 1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// One decoded scalar: its value and how many input bytes it took (>= 1).
struct DecodedScalar {
    char32_t scalar = 0;
    std::size_t length = 0;
    bool valid = true;  // false when the bytes were ill-formed and scalar is U+FFFD
};

// Decodes the scalar that starts at byte `pos` (pos < text.size()).
DecodedScalar decodeScalar(std::string_view text, std::size_t pos) noexcept;

// Calls fn(scalar, beginByte, endByte) for every scalar of text, in order.
template <class Fn>
void forEachScalar(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        DecodedScalar d = decodeScalar(text, pos);
        fn(d.scalar, pos, pos + d.length);
        pos += d.length;
    }
}

std::u32string scalars(std::string_view text);
// Encodes scalars; surrogates and values above U+10FFFF become U+FFFD.
std::string fromScalars(std::u32string_view scalars);
void appendScalar(std::string& out, char32_t scalar);

// The first scalar of text, or none for an empty text.
std::optional<char32_t> firstScalar(std::string_view text) noexcept;

bool isValidUtf8(std::string_view text) noexcept;
// text with every ill-formed subsequence replaced by U+FFFD (unchanged when valid).
std::string repairUtf8(std::string_view text);

std::u16string toUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string fromUtf16(std::u16string_view text);

// Length in UTF-16 code units (what NSString's length counts).
std::size_t utf16Length(std::string_view text) noexcept;

// A range in UTF-16 code units, like NSRange: location and length. A capture
// group that took no part in a match has location notFound.
struct Utf16Range {
    static constexpr std::size_t notFound = static_cast<std::size_t>(-1);
    std::size_t location = notFound;
    std::size_t length = 0;

    bool found() const noexcept { return location != notFound; }
    std::size_t end() const noexcept { return location + length; }
    friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

// A range of bytes [begin, end) in a UTF-8 string.
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const noexcept { return end - begin; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// UTF-16 offset of a byte offset. None when the byte offset lies beyond the
// end or inside a scalar. Offset text.size() maps to utf16Length(text).
std::optional<std::size_t> utf16Offset(std::string_view text, std::size_t byteOffset) noexcept;
// Byte offset of a UTF-16 offset. None when the offset lies beyond the end or
// between the two halves of a surrogate pair (an astral scalar).
std::optional<std::size_t> byteOffset(std::string_view text, std::size_t utf16Offset) noexcept;

// Converts between the two range kinds; none when either end does not convert
// (the range does not fit the text, or splits a scalar).
std::optional<ByteRange> byteRange(std::string_view text, Utf16Range range) noexcept;
std::optional<Utf16Range> utf16Range(std::string_view text, ByteRange range) noexcept;

}  // namespace base::text
