#pragma once
// Well-formedness of UTF-8, for the writer (which replaces ill-formed bytes)
// and for parse errors (which quote the bytes they stopped at).

#include <cstddef>
#include <string_view>

namespace base::json::detail {

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4),
// or 0 when the bytes there are ill-formed: a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF or a cut-off sequence.
inline std::size_t utf8SequenceLength(std::string_view text, std::size_t i) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    std::size_t remaining = text.size() - i;
    auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return remaining >= 2 && cont(i + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (remaining < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char b1 = byte(i + 1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (remaining < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char b1 = byte(i + 1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace base::json::detail
