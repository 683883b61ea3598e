#pragma once
// What the readers of tokenizer and vocabulary files share when they walk a
// document as parser events: ids are JSON integers that fit 32 bits, and an
// event's place is told by the keys on its path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/coding_error.h"
#include "base/json/value.h"

namespace ossavin {

// The value as a 32-bit id: an integer within range, none for anything else
// (fractions, other kinds, integers out of range).
std::optional<int> int32Value(const base::json::Value& value);

// What a message may say of a decoding error: "not valid JSON" when the
// text did not parse (the parser's own text quotes the file), else the
// error's text, which names the member that was wrong.
std::string decodingErrorText(const base::json::DecodingError& error);

// Whether the path's element `at` is the object key `key`.
bool isKeyAt(const base::json::CodingPath& path, std::size_t at, std::string_view key);

}  // namespace ossavin
