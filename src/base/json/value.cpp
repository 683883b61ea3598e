/*
 * Reads a parsed JSON tree whose nodes are each a variant, with kind() taken straight from the
 * variant's index. The accessors test the kind before std::get, so a wrong kind ends in mismatch()
 * and a DecodingError rather than std::bad_variant_access. find() and size() do not throw on a
 * wrong kind; they answer nullptr and 0.
 */
#include "base/json/value.h"

#include "base/format/number_description.h"
#include "base/json/coding_error.h"

namespace base::json {

namespace {

std::string_view describe(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return "a boolean";
        case Value::Kind::integer:
        case Value::Kind::unsignedInteger:
        case Value::Kind::floating: return "a number";
        case Value::Kind::string: return "a string";
        case Value::Kind::array: return "an array";
        case Value::Kind::object: return "a dictionary";
    }
    return "an unknown value";
}

// A Value does not know its place in the document, so the error starts with an empty path. Being
// noreturn lets the default branches of asDouble() and numberText() end here without a return.
[[noreturn]] void mismatch(std::string_view expected, Value::Kind found) {
    throw DecodingError(
        DecodingError::Kind::typeMismatch, {},
        "Expected to decode " + std::string(expected) + " but found " + std::string(describe(found)) + " instead.");
}

}  // namespace

bool Value::asBool() const {
    if (!isBool()) mismatch("Bool", kind());
    return std::get<bool>(data_);
}

// The two integer kinds are not converted into each other: Value::unsignedInteger(5).asInt64()
// throws although 5 would fit.
std::int64_t Value::asInt64() const {
    if (kind() != Kind::integer) mismatch("Int64", kind());
    return std::get<std::int64_t>(data_);
}

std::uint64_t Value::asUInt64() const {
    if (kind() != Kind::unsignedInteger) mismatch("UInt64", kind());
    return std::get<std::uint64_t>(data_);
}

double Value::asDouble() const {
    switch (kind()) {
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        case Kind::integer: return static_cast<double>(std::get<std::int64_t>(data_));
        case Kind::unsignedInteger: return static_cast<double>(std::get<std::uint64_t>(data_));
        case Kind::floating: return std::get<double>(data_);
        default: mismatch("Double", kind());
    }
}

const std::string& Value::asString() const {
    if (!isString()) mismatch("String", kind());
    return std::get<std::string>(data_);
}

const Value::Array& Value::asArray() const {
    if (!isArray()) mismatch("Array", kind());
    return std::get<Array>(data_);
}

Value::Array& Value::asArray() {
    if (!isArray()) mismatch("Array", kind());
    return std::get<Array>(data_);
}

const Value::Object& Value::asObject() const {
    if (!isObject()) mismatch("Dictionary", kind());
    return std::get<Object>(data_);
}

Value::Object& Value::asObject() {
    if (!isObject()) mismatch("Dictionary", kind());
    return std::get<Object>(data_);
}

const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    const auto& members = std::get<Object>(data_);
    auto it = members.find(key);
    // A member holding null still gives a non-null pointer, so callers can tell it from a missing
    // key. The pointer refers into this tree and dies with the member.
    return it == members.end() ? nullptr : &it->second;
}

std::size_t Value::size() const noexcept {
    if (isArray()) return std::get<Array>(data_).size();
    if (isObject()) return std::get<Object>(data_).size();
    return 0;
}

std::string Value::numberText() const {
    switch (kind()) {
        case Kind::integer: return std::to_string(std::get<std::int64_t>(data_));
        case Kind::unsignedInteger: return std::to_string(std::get<std::uint64_t>(data_));
        case Kind::floating: {
            std::string text = base::format::description(std::get<double>(data_));
            // Drops a bare ".0", so "3.0" becomes "3" while "1.5" stays. The length test comes
            // first because size() - 2 would wrap around on a shorter text.
            if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
            return text;
        }
        default: mismatch("Double", kind());
    }
}

}  // namespace base::json
