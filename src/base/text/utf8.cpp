/*
 * Decodes, encodes and repairs UTF-8 and translates positions between bytes and UTF-16 units.
 * decodeScalar() decides what is well-formed, and the loops here advance by the length it returns,
 * so they agree on how many U+FFFD a broken stretch gives. Output built from scalars or UTF-16
 * goes through appendScalar(), which keeps it well-formed. The offset functions walk from the
 * start of the text on each call, so their cost grows with the offset.
 */
#include "base/text/utf8.h"

namespace base::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool inRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

}  // namespace

// pos must be below text.size(), as the first byte is read unchecked. The returned length is at
// least 1 even for invalid input, which is what keeps the calling loops moving.
DecodedScalar decodeScalar(std::string_view text, std::size_t pos) noexcept {
    // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = at(pos);
    if (b0 < 0x80) return {b0, 1, true};

    // Expected sequence length and the allowed range of the second byte
    // (Unicode Table 3-7, well-formed UTF-8 byte sequences).
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t value = 0;
    // C0 and C1 are left out because they could only encode ASCII in two bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0F;
        // A lower second byte would encode a value under U+0800, which has a shorter form.
        if (b0 == 0xE0) low = 0xA0;
        // A higher second byte would give a surrogate, U+D800 to U+DFFF.
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07;
        // Below 0x90 the value would fit in three bytes.
        if (b0 == 0xF0) low = 0x90;
        // Above 0x8F the value would pass U+10FFFF.
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte or one that can never lead: C0, C1, F5 to FF.
        return {kReplacement, 1, false};
    }
    // Maximal subpart: consume bytes while they can still continue a
    // well-formed sequence; stop at the first one that cannot.
    std::size_t length = 1;
    for (; length < need; ++length) {
        if (pos + length >= text.size()) return {kReplacement, length, false};
        const unsigned char b = at(pos + length);
        const bool ok = length == 1 ? inRange(b, low, high) : inRange(b, 0x80, 0xBF);
        // The offending byte is not consumed, as it may begin a character. E2 82 41 gives one
        // U+FFFD of length 2, then "A"; ED A0 80 fails at its second byte and yields three U+FFFD
        // in all.
        if (!ok) return {kReplacement, length, false};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return {value, need, true};
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
    return out;
}

void appendScalar(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string fromScalars(std::u32string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char32_t c : input) appendScalar(out, c);
    return out;
}

std::optional<char32_t> firstScalar(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    // An invalid start gives U+FFFD, so nullopt means an empty text and nothing else.
    return decodeScalar(text, 0).scalar;
}

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        DecodedScalar d = decodeScalar(text, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::string repairUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        DecodedScalar d = decodeScalar(text, pos);
        if (d.valid)
            out.append(text.substr(pos, d.length));
        else
            appendScalar(out, kReplacement);
        // An invalid run of one to three bytes becomes a single U+FFFD, itself three bytes, so the
        // result can outgrow the input.
        pos += d.length;
    }
    return out;
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    });
    return out;
}

std::string fromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Undoes the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        appendScalar(out, c);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

std::size_t utf16Length(std::string_view text) noexcept {
    std::size_t length = 0;
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { length += c >= 0x10000 ? 2 : 1; });
    return length;
}

std::optional<std::size_t> utf16Offset(std::string_view text, std::size_t byteOffset) noexcept {
    if (byteOffset > text.size()) return std::nullopt;
    std::size_t pos = 0, units = 0;
    while (pos < byteOffset) {
        DecodedScalar d = decodeScalar(text, pos);
        pos += d.length;
        units += d.scalar >= 0x10000 ? 2 : 1;
    }
    // The walk overshoots an offset that is no boundary: in "é", offset 1 leaves pos at 2.
    if (pos != byteOffset) return std::nullopt;  // inside a scalar
    return units;
}

std::optional<std::size_t> byteOffset(std::string_view text, std::size_t utf16Offset) noexcept {
    std::size_t pos = 0, units = 0;
    while (units < utf16Offset && pos < text.size()) {
        DecodedScalar d = decodeScalar(text, pos);
        pos += d.length;
        units += d.scalar >= 0x10000 ? 2 : 1;
    }
    // For "a" followed by U+1F600, offsets 0, 1 and 3 give bytes 0, 1 and 5, while 2 is skipped as
    // units jumps from 1 to 3.
    if (units != utf16Offset) return std::nullopt;  // past the end, or between surrogate halves
    return pos;
}

std::optional<ByteRange> byteRange(std::string_view text, Utf16Range range) noexcept {
    // The length test keeps location + length from wrapping round to a small, plausible end.
    if (!range.found() || range.length > static_cast<std::size_t>(-1) - range.location) return std::nullopt;
    auto begin = byteOffset(text, range.location);
    auto end = byteOffset(text, range.end());
    if (!begin || !end) return std::nullopt;
    return ByteRange{*begin, *end};
}

std::optional<Utf16Range> utf16Range(std::string_view text, ByteRange range) noexcept {
    // A reversed range would make the length below wrap to a huge number.
    if (range.begin > range.end) return std::nullopt;
    auto begin = utf16Offset(text, range.begin);
    auto end = utf16Offset(text, range.end);
    if (!begin || !end) return std::nullopt;
    return Utf16Range{*begin, *end - *begin};
}

}  // namespace base::text
