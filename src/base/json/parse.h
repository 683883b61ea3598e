#pragma once
// Parsing JSON text into a tree (value.h). Records read it through
// ObjectReader (reader.h); hand-written readers walk the Value directly.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/json/coding_error.h"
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

// Reading a document as a stream of events, for readers that keep only a few
// members of a large document: no tree is built, so the memory needed is the
// values the handler keeps. Every event names where it happens: the keys and
// array indices from the root (CodingPath), the empty path for the root.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    // A null, boolean, number or string value (the string may be moved from).
    virtual void scalar(const CodingPath& path, Value& value) = 0;
    // An object or array begins (kind is Kind::object or Kind::array).
    virtual void enter(const CodingPath& path, Value::Kind kind) = 0;
    // The object or array at path ends.
    virtual void leave(const CodingPath& path, Value::Kind kind) = 0;
};

// Parses like parse() and reports each value to the handler in document
// order. An exception the handler throws ends the parsing and propagates.
void parseEvents(std::string_view text, EventHandler& handler);
// The same events for a tree already parsed (members in key order).
void emitEvents(const Value& value, EventHandler& handler);

}  // namespace base::json
