#include "base/json/reader.h"

#include "base/json/coding.h"

namespace base::json {

std::string_view ValueReader::typeDescription() const noexcept {
    switch (value_->type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "a boolean";
        case Value::value_t::string: return "a string";
        case Value::value_t::array: return "an array";
        case Value::value_t::object: return "a dictionary";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return "a number";
        default: return "an unknown value";
    }
}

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
    if (!value.is_object()) ValueReader(value, options).typeMismatch("Dictionary");
}

const Value* ObjectReader::find(std::string_view key) const {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

void ObjectReader::keyNotFound(std::string_view key) const {
    throw DecodingError(DecodingError::Kind::keyNotFound, {},
                        "No value associated with key \"" + std::string(key) + "\".");
}

bool ObjectReader::contains(std::string_view key) const {
    const Value* found = find(key);
    return found && !found->is_null();
}

ValueReader ObjectReader::at(std::string_view key) const {
    const Value* found = find(key);
    if (!found) keyNotFound(key);
    return ValueReader(*found, options_);
}

std::vector<std::string> ObjectReader::keys() const {
    std::vector<std::string> out;
    out.reserve(value_->size());
    for (const auto& item : value_->items()) out.push_back(item.key());
    return out;
}

void ObjectReader::dataCorrupted(std::string_view key, std::string debugDescription) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {std::string(key)}, std::move(debugDescription));
}

base::UUID Coding<base::UUID>::decode(const ValueReader& r) {
    if (!r.value().is_string()) r.typeMismatch("String");
    auto parsed = base::UUID::fromString(r.value().get_ref<const std::string&>());
    if (!parsed) r.dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *parsed;
}

base::Date Coding<base::Date>::decode(const ValueReader& r) {
    switch (r.options().dateDecoding) {
        case DateDecodingStrategy::iso8601: {
            if (!r.value().is_string()) r.typeMismatch("String");
            auto parsed = base::parseISO8601(r.value().get_ref<const std::string&>());
            if (!parsed) r.dataCorrupted("Expected date string to be ISO8601-formatted.");
            return *parsed;
        }
        case DateDecodingStrategy::secondsSince1970: {
            auto date = base::dateFromTimeIntervalSince1970(Coding<double>::decode(r));
            if (!date) r.dataCorrupted("Date is out of range.");
            return *date;
        }
        case DateDecodingStrategy::deferredToDate: break;
    }
    auto date = base::dateFromTimeIntervalSinceReferenceDate(Coding<double>::decode(r));
    if (!date) r.dataCorrupted("Date is out of range.");
    return *date;
}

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

template <class J>
Node convert(const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return Node::makeNull();
        case nlohmann::json::value_t::boolean: return Node::makeBool(value.template get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Node::makeNumber(std::to_string(value.template get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return Node::makeNumber(std::to_string(value.template get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float: return floatingNode(value.template get<double>(), "Double");
        case nlohmann::json::value_t::string: return Node::makeString(value.template get<std::string>());
        case nlohmann::json::value_t::array: {
            Node node = Node::makeArray();
            std::size_t index = 0;
            for (const auto& element : value) {
                try {
                    node.items.push_back(convert(element));
                } catch (const EncodingError& e) {
                    throw e.prefixed(index);
                }
                ++index;
            }
            return node;
        }
        case nlohmann::json::value_t::object: {
            Node node = Node::makeObject();
            for (const auto& item : value.items()) {
                try {
                    node.members.emplace_back(item.key(), convert(item.value()));
                } catch (const EncodingError& e) {
                    throw e.prefixed(item.key());
                }
            }
            return node;
        }
        case nlohmann::json::value_t::binary: break;
    }
    throw EncodingError(EncodingError::Kind::invalidValue, {}, "Binary values cannot be written as JSON.");
}

}  // namespace

Node nodeFromValue(const Value& value) { return convert(value); }
Node nodeFromValue(const nlohmann::ordered_json& value) { return convert(value); }

}  // namespace detail

}  // namespace base::json
