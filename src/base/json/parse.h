#pragma once
// Parsing JSON text into a tree. The tree type is nlohmann::json; records
// read it through ObjectReader (reader.h) rather than directly.

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

using Value = nlohmann::json;

// Deeper documents are refused before the tree is built, so hostile input
// cannot exhaust the stack of code that walks the tree recursively.
inline constexpr std::size_t kMaximumNestingDepth = 512;

// Parses one JSON document (any value at the top level; a UTF-8 byte order
// mark is skipped). Malformed JSON, invalid UTF-8, trailing text and
// nesting deeper than kMaximumNestingDepth throw DecodingError
// (dataCorrupted) whose text names the problem. "\/" reads as "/".
Value parse(std::string_view text);
Value parse(std::span<const std::uint8_t> bytes);

}  // namespace base::json
