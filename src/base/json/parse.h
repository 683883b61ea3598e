#pragma once
// Parsing JSON text into a tree (value.h). Records read it through
// ObjectReader (reader.h); hand-written readers walk the Value directly.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json/value.h"

namespace base::json {

// The one depth limit for every JSON document we read. Deeper documents are
// refused before the tree is built, so hostile input cannot exhaust the
// stack of code that walks or copies the tree recursively.
inline constexpr std::size_t kMaximumNestingDepth = 512;

// Parses one JSON document (any value at the top level; a UTF-8 byte order
// mark is skipped). Malformed JSON, invalid UTF-8, trailing text and
// nesting deeper than kMaximumNestingDepth throw DecodingError
// (dataCorrupted) whose text names the problem. "\/" reads as "/".
Value parse(std::string_view text);
Value parse(std::span<const std::uint8_t> bytes);

}  // namespace base::json
