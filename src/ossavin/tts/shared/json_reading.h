#pragma once
// What the readers of tokenizer and vocabulary files share when they walk a
// document as parser events: ids are JSON integers that fit 32 bits, and an
// event's place is told by the keys on its path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A merge of a tokenizer file given as a list, read as its events arrive.
// A merge is a string "left right" or a list of exactly two strings; any
// other entry would give a tokenization the model was not trained with, so
// the file is refused. The reader tells at the first event that shows a
// list is no pair (a third item, an item that is no string), so a list of
// millions of items, or one nested deep, is refused without being read on.
class MergeListReader {
public:
    // A list begins.
    void begin();
    // An item of the open list: a string value, or anything else (a value
    // of another kind, or null for a container entered). False when the list
    // can no longer be a pair.
    [[nodiscard]] bool item(const base::json::Value* value);
    // The list ends: its key, the two strings joined by one space; none when
    // it held fewer than two.
    std::optional<std::string> end();
    bool isOpen() const noexcept { return open_; }

private:
    std::vector<std::string> parts_;  // at most two
    bool open_ = false;
};

// What a refusal says of the merge entry at `position` that is neither a
// string nor a list of two strings.
std::string malformedMergeText(std::size_t position);

}  // namespace ossavin
