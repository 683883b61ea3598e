#pragma once
// Byte-wise text helpers for protocol and file-system text (header names,
// extensions, identifiers), where only ASCII letters change and every other
// byte, UTF-8 included, passes through. For language text use the Unicode
// services (case_folding.h, character_set.h).

#include <string>
#include <string_view>

namespace base::text {

// A-Z become a-z; every other byte is kept.
std::string asciiLowercased(std::string_view text);

}  // namespace base::text
