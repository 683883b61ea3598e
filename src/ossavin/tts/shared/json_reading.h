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

// A merge of a tokenizer file given as a list, read as its events arrive:
// a pair when it holds exactly two strings. A list that can no longer be a
// pair (a third item, an item that is no string) keeps nothing more, so a
// list of millions of strings costs no memory.
class MergeListReader {
public:
    // A list begins.
    void begin();
    // An item of the open list: a string value, or anything else (a value
    // of another kind, or null for a container entered).
    void item(const base::json::Value* value);
    // The list ends: its key, the two strings joined by one space, when it
    // was a pair.
    std::optional<std::string> end();
    bool isOpen() const noexcept { return open_; }

private:
    std::vector<std::string> parts_;  // at most two
    bool isPair_ = false;
    bool open_ = false;
};

}  // namespace ossavin
