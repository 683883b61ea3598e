#pragma once
// Built-in codings (Bool, integers with range checks, Double, Float,
// String, UUID, dates by the chosen strategy, arrays, sets, string-keyed
// dictionaries, optionals, raw JSON) and the dispatch to records and to
// Coding<T> specialisations.

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format/number_description.h"
#include "base/json/node.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/value/date.h"
#include "base/value/uuid.h"

namespace base::json {

namespace detail {

template <class>
inline constexpr bool alwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept HasCodingDecode = requires(const ValueReader& r) {
    { Coding<T>::decode(r) } -> std::convertible_to<T>;
};

template <class T>
concept HasCodingEncode = requires(const T& value, const EncodeOptions& options) {
    { Coding<T>::encode(value, options) } -> std::convertible_to<Node>;
};

template <class T>
concept HasRawStringCoding = requires(std::string_view text, const T& value) {
    { Coding<T>::fromString(text) } -> std::convertible_to<std::optional<T>>;
    Coding<T>::toString(value);
};

template <class T>
concept DecodableRecord = requires(const ObjectReader& r) {
    { T::decode(r) } -> std::convertible_to<T>;
};

template <class T>
concept EncodableRecord = requires(const T& value, ObjectWriter& w) {
    value.encode(w);
};

template <class T>
std::string typeName() {
    if constexpr (requires { Coding<T>::typeName; })
        return std::string(Coding<T>::typeName);
    else if constexpr (DecodableRecord<T>)
        return "Dictionary";
    else
        return "value";
}

// "1", "0.1", "1e+20": the number text the platform's encoder writes.
template <class F>
Node floatingNode(F value, std::string_view swiftType) {
    std::string text = base::format::description(value);
    if (!std::isfinite(value))
        throw EncodingError(EncodingError::Kind::invalidValue, {},
                            "Unable to encode " + std::string(swiftType) + "." + text + " directly in JSON.");
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return Node::makeNumber(std::move(text));
}

Node nodeFromValue(const Value& value);

}  // namespace detail

// ---- dispatch -------------------------------------------------------------

template <class T>
T decodeValue(const ValueReader& reader) {
    if constexpr (detail::IsOptional<T>::value) {
        if (reader.isNull()) return T{};
        return T{decodeValue<typename T::value_type>(reader)};
    } else if constexpr (std::is_same_v<T, Value>) {
        return reader.value();
    } else {
        if (reader.isNull())
            throw DecodingError(DecodingError::Kind::valueNotFound, {},
                                "Expected " + detail::typeName<T>() + " value but found null instead.");
        if constexpr (detail::HasCodingDecode<T>) {
            return Coding<T>::decode(reader);
        } else if constexpr (detail::HasRawStringCoding<T>) {
            if (!reader.value().isString()) reader.typeMismatch("String");
            const std::string& raw = reader.value().asString();
            std::optional<T> parsed = Coding<T>::fromString(raw);
            if (!parsed)
                reader.dataCorrupted("Cannot initialize " + detail::typeName<T>() + " from invalid String value " +
                                     raw);
            return *parsed;
        } else if constexpr (detail::DecodableRecord<T>) {
            return T::decode(reader.object());
        } else {
            static_assert(detail::alwaysFalse<T>, "no JSON decoding for this type: give it decode() or Coding<T>");
        }
    }
}

template <class T>
Node encodeValue(const T& value, const EncodeOptions& options) {
    if constexpr (detail::IsOptional<T>::value) {
        return value ? encodeValue(*value, options) : Node::makeNull();
    } else if constexpr (detail::HasCodingEncode<T>) {
        return Coding<T>::encode(value, options);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Node::makeString(std::string(std::string_view(value)));
    } else if constexpr (detail::HasRawStringCoding<T>) {
        return Node::makeString(std::string(Coding<T>::toString(value)));
    } else if constexpr (detail::EncodableRecord<T>) {
        Node node = Node::makeObject();
        ObjectWriter writer(node, options);
        value.encode(writer);
        return node;
    } else {
        static_assert(detail::alwaysFalse<T>, "no JSON encoding for this type: give it encode() or Coding<T>");
    }
}

// ---- reader and writer templates -------------------------------------------

template <class T>
T ValueReader::decode() const {
    return decodeValue<T>(*this);
}

template <class T>
T ObjectReader::required(std::string_view key) const {
    const Value* found = find(key);
    if (!found) keyNotFound(key);
    try {
        return decodeValue<T>(ValueReader(*found, options_));
    } catch (const DecodingError& e) {
        throw e.prefixed(std::string(key));
    }
}

template <class T>
std::optional<T> ObjectReader::optional(std::string_view key) const {
    const Value* found = find(key);
    if (!found || found->isNull()) return std::nullopt;
    try {
        return decodeValue<T>(ValueReader(*found, options_));
    } catch (const DecodingError& e) {
        throw e.prefixed(std::string(key));
    }
}

template <class F>
auto ObjectReader::required(std::string_view key, F&& read) const -> decltype(read(std::declval<ValueReader>())) {
    const Value* found = find(key);
    if (!found) keyNotFound(key);
    try {
        return read(ValueReader(*found, options_));
    } catch (const DecodingError& e) {
        throw e.prefixed(std::string(key));
    }
}

template <class T>
void ObjectWriter::encode(std::string_view key, const T& value) {
    if constexpr (detail::IsOptional<T>::value) {
        if (!value) return;
    }
    try {
        object_->set(std::string(key), encodeValue(value, options_));
    } catch (const EncodingError& e) {
        throw e.prefixed(std::string(key));
    }
}

// ---- built-in codings ------------------------------------------------------

template <>
struct Coding<bool> {
    static constexpr std::string_view typeName = "Bool";
    static bool decode(const ValueReader& r) {
        if (!r.value().isBool()) r.typeMismatch(typeName);
        return r.value().asBool();
    }
    static Node encode(bool value, const EncodeOptions&) { return Node::makeBool(value); }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Coding<T> {
    static constexpr std::string_view typeName = [] {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1: return s ? std::string_view("Int8") : std::string_view("UInt8");
            case 2: return s ? std::string_view("Int16") : std::string_view("UInt16");
            case 4: return s ? std::string_view("Int32") : std::string_view("UInt32");
            default: return s ? std::string_view("Int64") : std::string_view("UInt64");
        }
    }();

    static T decode(const ValueReader& r) {
        const Value& v = r.value();
        if (v.kind() == Value::Kind::unsignedInteger) {
            auto u = v.asUInt64();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        } else if (v.kind() == Value::Kind::integer) {
            auto i = v.asInt64();
            if constexpr (std::is_signed_v<T>) {
                if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                    i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return static_cast<T>(i);
            } else {
                if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
            }
        } else if (v.kind() == Value::Kind::floating) {
            // 1.0 and 1e2 are integers; 1.5 is not.
            double d = v.asDouble();
            double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
            double lowest = std::is_signed_v<T> ? -limit : 0.0;
            if (std::isfinite(d) && std::trunc(d) == d && d >= lowest && d < limit) return static_cast<T>(d);
        } else {
            r.typeMismatch(typeName);
        }
        r.dataCorrupted("Parsed JSON number <" + v.numberText() + "> does not fit in " + std::string(typeName) + ".");
    }

    static Node encode(T value, const EncodeOptions&) { return Node::makeNumber(std::to_string(value)); }
};

template <>
struct Coding<double> {
    static constexpr std::string_view typeName = "Double";
    static double decode(const ValueReader& r) {
        if (!r.value().isNumber()) r.typeMismatch(typeName);
        return r.value().asDouble();
    }
    static Node encode(double value, const EncodeOptions&) { return detail::floatingNode(value, typeName); }
};

template <>
struct Coding<float> {
    static constexpr std::string_view typeName = "Float";
    static float decode(const ValueReader& r) {
        if (!r.value().isNumber()) r.typeMismatch(typeName);
        double d = r.value().asDouble();
        if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
            r.dataCorrupted("Parsed JSON number <" + r.value().numberText() + "> does not fit in Float.");
        return static_cast<float>(d);
    }
    static Node encode(float value, const EncodeOptions&) { return detail::floatingNode(value, typeName); }
};

template <>
struct Coding<std::string> {
    static constexpr std::string_view typeName = "String";
    static std::string decode(const ValueReader& r) {
        if (!r.value().isString()) r.typeMismatch(typeName);
        return r.value().asString();
    }
    static Node encode(const std::string& value, const EncodeOptions&) { return Node::makeString(value); }
};

template <>
struct Coding<Value> {
    static Node encode(const Value& value, const EncodeOptions&) { return detail::nodeFromValue(value); }
};

template <>
struct Coding<Node> {
    static Node encode(const Node& value, const EncodeOptions&) { return value; }
};

template <>
struct Coding<base::UUID> {
    static constexpr std::string_view typeName = "UUID";
    static base::UUID decode(const ValueReader& r);
    static Node encode(const base::UUID& value, const EncodeOptions&) { return Node::makeString(value.uuidString()); }
};

template <>
struct Coding<base::Date> {
    static constexpr std::string_view typeName = "Date";
    static base::Date decode(const ValueReader& r);
    static Node encode(const base::Date& value, const EncodeOptions& options);
};

template <class T>
struct Coding<std::vector<T>> {
    static constexpr std::string_view typeName = "Array";
    static std::vector<T> decode(const ValueReader& r) {
        if (!r.value().isArray()) r.typeMismatch(typeName);
        std::vector<T> out;
        out.reserve(r.value().size());
        std::size_t index = 0;
        for (const auto& element : r.value().asArray()) {
            try {
                out.push_back(decodeValue<T>(ValueReader(element, r.options())));
            } catch (const DecodingError& e) {
                throw e.prefixed(index);
            }
            ++index;
        }
        return out;
    }
    static Node encode(const std::vector<T>& values, const EncodeOptions& options) {
        Node node = Node::makeArray();
        node.items.reserve(values.size());
        std::size_t index = 0;
        for (const auto& value : values) {
            try {
                node.items.push_back(encodeValue(value, options));
            } catch (const EncodingError& e) {
                throw e.prefixed(index);
            }
            ++index;
        }
        return node;
    }
};

// A set reads from an array (duplicates collapse) and writes in its order.
template <class T>
struct Coding<std::set<T>> {
    static constexpr std::string_view typeName = "Array";
    static std::set<T> decode(const ValueReader& r) {
        auto values = Coding<std::vector<T>>::decode(r);
        return std::set<T>(values.begin(), values.end());
    }
    static Node encode(const std::set<T>& values, const EncodeOptions& options) {
        return Coding<std::vector<T>>::encode(std::vector<T>(values.begin(), values.end()), options);
    }
};

template <class T>
struct Coding<std::map<std::string, T>> {
    static constexpr std::string_view typeName = "Dictionary";
    static std::map<std::string, T> decode(const ValueReader& r) {
        if (!r.value().isObject()) r.typeMismatch(typeName);
        std::map<std::string, T> out;
        for (const auto& [key, element] : r.value().asObject()) {
            try {
                out.emplace(key, decodeValue<T>(ValueReader(element, r.options())));
            } catch (const DecodingError& e) {
                throw e.prefixed(key);
            }
        }
        return out;
    }
    static Node encode(const std::map<std::string, T>& values, const EncodeOptions& options) {
        Node node = Node::makeObject();
        node.members.reserve(values.size());
        for (const auto& [key, value] : values) {
            try {
                node.members.emplace_back(key, encodeValue(value, options));
            } catch (const EncodingError& e) {
                throw e.prefixed(key);
            }
        }
        return node;
    }
};

}  // namespace base::json
