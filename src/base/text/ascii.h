#pragma once
// Byte-wise text helpers for protocol and file-system text (header fields,
// URL parts, extensions, identifiers, system files), where only ASCII
// characters count and every other byte, UTF-8 included, passes through
// unchanged. They do not depend on the process's locale. For language text
// use the Unicode services (case_folding.h, character_set.h).

#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// The white space of protocol lines and system files.
inline constexpr std::string_view kASCIIWhitespace = " \t\r\n";

// A-Z become a-z; every other byte is kept.
std::string asciiLowercased(std::string_view text);

// Equal after asciiLowercased.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept;

// The text without the given bytes at either end (all of it when it holds
// nothing else).
std::string asciiTrimmed(std::string_view text, std::string_view characters = kASCIIWhitespace);

// Every occurrence of `from`, left to right and not overlapping, replaced by
// `to`; text put in is never searched again. An empty `from` changes nothing.
std::string replacingAll(std::string text, std::string_view from, std::string_view to);

// The pieces of text between occurrences of the byte `separator`, empty
// pieces dropped ("a::b:" at ':' gives "a", "b"). Views into text.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

}  // namespace base::text
