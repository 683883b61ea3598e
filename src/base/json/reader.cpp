/*
 * Reads parsed values with type checks, decodes UUIDs and dates, and converts a parsed tree back
 * into an encodable one. Readers point into the Value they were given and do not own it, so the
 * tree must outlive them. Failed checks throw with the position known at that point, often an
 * empty path, and outer levels can add theirs through prefixed(). The helpers that report errors
 * never return, and the code after each check relies on that.
 */
#include "base/json/reader.h"

#include "base/json/coding.h"

namespace base::json {

std::string_view ValueReader::typeDescription() const noexcept {
    switch (value_->kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return "a boolean";
        case Value::Kind::string: return "a string";
        case Value::Kind::array: return "an array";
        case Value::Kind::object: return "a dictionary";
        case Value::Kind::integer:
        case Value::Kind::unsignedInteger:
        case Value::Kind::floating: return "a number";
    }
    return "an unknown value";
}

// Leaves the path empty because a reader does not know where its value sits in the document. A
// number found where a string was expected reads "Expected to decode String but found a number
// instead."
void ValueReader::typeMismatch(std::string_view expectedType) const {
    throw DecodingError(DecodingError::Kind::typeMismatch, {},
                        "Expected to decode " + std::string(expectedType) + " but found " +
                            std::string(typeDescription()) + " instead.");
}

void ValueReader::dataCorrupted(std::string debugDescription) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::move(debugDescription));
}

ObjectReader ValueReader::object() const { return ObjectReader(*value_, options_); }

ObjectReader::ObjectReader(const Value& value, const DecodeOptions& options) : value_(&value), options_(options) {
    // Throws from the constructor, so an ObjectReader exists only over an object and keys() can
    // call asObject() without checking again.
    if (!value.isObject()) ValueReader(value, options).typeMismatch("Dictionary");
}

const Value* ObjectReader::find(std::string_view key) const { return value_->find(key); }

// The path stays that of the enclosing object, as there is no value to point at; the missing key
// appears only in the message.
void ObjectReader::keyNotFound(std::string_view key) const {
    throw DecodingError(DecodingError::Kind::keyNotFound, {},
                        "No value associated with key \"" + std::string(key) + "\".");
}

// A member that is present but null counts as absent. For {"a":null}, contains("a") is false, yet
// at("a") succeeds and hands out a reader on the null.
bool ObjectReader::contains(std::string_view key) const {
    const Value* found = find(key);
    return found && !found->isNull();
}

ValueReader ObjectReader::at(std::string_view key) const {
    const Value* found = find(key);
    if (!found) keyNotFound(key);
    return ValueReader(*found, options_);
}

// Includes keys whose value is null, so a listed key can still fail contains(). The strings are
// copies and do not depend on the tree.
std::vector<std::string> ObjectReader::keys() const {
    std::vector<std::string> out;
    out.reserve(value_->size());
    for (const auto& [key, member] : value_->asObject()) out.push_back(key);
    return out;
}

void ObjectReader::dataCorrupted(std::string_view key, std::string debugDescription) const {
    // Here the value exists, so its key starts the path, unlike in keyNotFound().
    throw DecodingError(DecodingError::Kind::dataCorrupted, {std::string(key)}, std::move(debugDescription));
}

base::UUID Coding<base::UUID>::decode(const ValueReader& r) {
    if (!r.value().isString()) r.typeMismatch("String");
    auto parsed = base::UUID::fromString(r.value().asString());
    if (!parsed) r.dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *parsed;
}

// The strategy must match the one used for encoding, because a bare number does not tell its
// epoch: 0 means 1970-01-01 under secondsSince1970 but 2001-01-01 under deferredToDate, 978307200
// seconds later. Numbers that give no date are reported as corrupt data, not as a type mismatch.
base::Date Coding<base::Date>::decode(const ValueReader& r) {
    switch (r.options().dateDecoding) {
        case DateDecodingStrategy::iso8601: {
            if (!r.value().isString()) r.typeMismatch("String");
            auto parsed = base::parseISO8601(r.value().asString());
            if (!parsed) r.dataCorrupted("Expected date string to be ISO8601-formatted.");
            return *parsed;
        }
        case DateDecodingStrategy::secondsSince1970: {
            auto date = base::dateFromTimeIntervalSince1970(Coding<double>::decode(r));
            if (!date) r.dataCorrupted("Date is out of range.");
            return *date;
        }
        // Leaves the switch for the default handling below, which also covers a value outside the
        // enumerators.
        case DateDecodingStrategy::deferredToDate: break;
    }
    auto date = base::dateFromTimeIntervalSinceReferenceDate(Coding<double>::decode(r));
    if (!date) r.dataCorrupted("Date is out of range.");
    return *date;
}

// Mirrors decode(): text for iso8601, otherwise seconds from the chosen epoch. Both numeric forms
// go through Coding<double>, so dates follow the same number formatting as other doubles.
Node Coding<base::Date>::encode(const base::Date& value, const EncodeOptions& options) {
    switch (options.dateEncoding) {
        case DateEncodingStrategy::iso8601: return Node::makeString(base::formatISO8601(value));
        case DateEncodingStrategy::secondsSince1970:
            return Coding<double>::encode(base::timeIntervalSince1970(value), options);
        case DateEncodingStrategy::deferredToDate: break;
    }
    return Coding<double>::encode(base::timeIntervalSinceReferenceDate(value), options);
}

namespace detail {

namespace {

// Copies the tree recursively, one call per nesting level. If an element fails, each level on the
// way out adds its own step: a failure at index 1 of the array under "a" gets [1] first, then "a",
// and is reported at a[1].
Node convert(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null: return Node::makeNull();
        case Value::Kind::boolean: return Node::makeBool(value.asBool());
        case Value::Kind::integer:
        // Integers are taken as text and not through double, which could not hold every 64-bit
        // value: 9007199254740993 would become 9007199254740992.
        case Value::Kind::unsignedInteger: return Node::makeNumber(value.numberText());
        case Value::Kind::floating: return floatingNode(value.asDouble(), "Double");
        case Value::Kind::string: return Node::makeString(value.asString());
        case Value::Kind::array: {
            Node node = Node::makeArray();
            std::size_t index = 0;
            for (const auto& element : value.asArray()) {
                try {
                    node.items.push_back(convert(element));
                } catch (const EncodingError& e) {
                    throw e.prefixed(index);
                }
                // Advanced only after a successful conversion, so in the handler index still names
                // the failing element.
                ++index;
            }
            return node;
        }
        case Value::Kind::object: {
            Node node = Node::makeObject();
            for (const auto& [key, member] : value.asObject()) {
                try {
                    // Appends directly instead of calling set(), which would search all earlier
                    // members each time. This relies on the source object holding each key once,
                    // and keeps its order.
                    node.members.emplace_back(key, convert(member));
                } catch (const EncodingError& e) {
                    throw e.prefixed(key);
                }
            }
            return node;
        }
    }
    return Node::makeNull();
}

}  // namespace

Node nodeFromValue(const Value& value) { return convert(value); }

}  // namespace detail

}  // namespace base::json
