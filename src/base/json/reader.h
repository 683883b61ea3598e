#pragma once
// Strict reading of parsed JSON into records, with the platform decoder's
// rules: a required key that is missing, or present with the wrong type,
// fails; an optional key may be missing or null (both mean absent); keys a
// record does not know are ignored; integers must fit their type exactly.
//
// A record reads itself from an ObjectReader:
//
//   static Entry decode(const base::json::ObjectReader& r) {
//       return Entry{
//           .id = r.required<base::UUID>("id"),
//           .text = r.required<std::string>("text"),
//           .duration = r.optional<double>("duration"),
//       };
//   }
//
// Failures are DecodingError with the coding path of the value at fault.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/coding_error.h"
#include "base/json/parse.h"

namespace base::json {

enum class DateDecodingStrategy {
    deferredToDate,    // a number of seconds since 2001-01-01T00:00:00Z
    iso8601,           // "2025-03-01T09:30:05Z" or with "+hh:mm"; no fractions
    secondsSince1970,  // a number of seconds since 1970-01-01T00:00:00Z
};

struct DecodeOptions {
    DateDecodingStrategy dateDecoding = DateDecodingStrategy::deferredToDate;
};

// How a type reads and writes itself. Specialise for types that are neither
// records (static decode(const ObjectReader&) / encode(ObjectWriter&) const)
// nor built in. Either give decode/encode:
//   static T decode(const ValueReader&);
//   static Node encode(const T&, const EncodeOptions&);
// or, for an enumeration stored as its raw string:
//   static constexpr std::string_view typeName = "TranscriptionMode";
//   static std::optional<T> fromString(std::string_view);
//   static std::string_view toString(T);   // or std::string
template <class T>
struct Coding {};

class ObjectReader;

// One JSON value in a document, with the options of the decoding.
class ValueReader {
public:
    // Keeps a reference to `value` (which must outlive the reader) and a
    // copy of the options.
    ValueReader(const Value& value, const DecodeOptions& options) noexcept : value_(&value), options_(options) {}

    const Value& value() const noexcept { return *value_; }
    const DecodeOptions& options() const noexcept { return options_; }
    bool isNull() const noexcept { return value_->isNull(); }

    template <class T>
    T decode() const;

    // The value as an object; typeMismatch when it is none.
    ObjectReader object() const;

    // "a string", "a number", "an array", ... as the errors name them.
    std::string_view typeDescription() const noexcept;

    [[noreturn]] void typeMismatch(std::string_view expectedType) const;
    [[noreturn]] void dataCorrupted(std::string debugDescription) const;

private:
    const Value* value_;
    DecodeOptions options_;
};

class ObjectReader {
public:
    // Throws typeMismatch (expected a dictionary) when `value` is no object.
    // Keeps a reference to `value` and a copy of the options.
    ObjectReader(const Value& value, const DecodeOptions& options);

    // Missing: keyNotFound. Null: valueNotFound. Wrong type: typeMismatch.
    template <class T>
    T required(std::string_view key) const;

    // Missing or null: nullopt. Present with the wrong type: typeMismatch.
    template <class T>
    std::optional<T> optional(std::string_view key) const;

    // Present and not null.
    bool contains(std::string_view key) const;

    // The value at a required key, for reading it by hand.
    ValueReader at(std::string_view key) const;

    // Runs `read` on the value at a required key; any DecodingError it
    // throws gets the key in its path.
    template <class F>
    auto required(std::string_view key, F&& read) const -> decltype(read(std::declval<ValueReader>()));

    // Every key of the object, in sorted order.
    std::vector<std::string> keys() const;

    const Value& value() const noexcept { return *value_; }
    const DecodeOptions& options() const noexcept { return options_; }

    // Fails the record with a data-corrupted error attached to `key`.
    [[noreturn]] void dataCorrupted(std::string_view key, std::string debugDescription) const;

private:
    const Value* find(std::string_view key) const;
    [[noreturn]] void keyNotFound(std::string_view key) const;

    const Value* value_;
    DecodeOptions options_;
};

}  // namespace base::json
