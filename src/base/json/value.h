#pragma once
// A parsed JSON document as our own tree, so that users of base/json never
// see the parser library behind it. Numbers keep the form the text gave
// them (a negative integer, a non-negative integer or a floating number),
// which strict integer decoding needs; object keys are kept sorted and a
// key written twice keeps its last value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base::json {

class Value {
public:
    enum class Kind { null, boolean, integer, unsignedInteger, floating, string, array, object };
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(std::string text) : data_(std::move(text)) {}
    Value(const char* text) : data_(std::string(text)) {}
    Value(Array items) : data_(std::move(items)) {}
    Value(Object members) : data_(std::move(members)) {}

    static Value boolean(bool value) { return Value(Data(std::in_place_index<1>, value)); }
    static Value integer(std::int64_t value) { return Value(Data(std::in_place_index<2>, value)); }
    static Value unsignedInteger(std::uint64_t value) { return Value(Data(std::in_place_index<3>, value)); }
    static Value floating(double value) { return Value(Data(std::in_place_index<4>, value)); }

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    // An integer of either sign, written without fraction or exponent.
    bool isInteger() const noexcept { return kind() == Kind::integer || kind() == Kind::unsignedInteger; }
    bool isNumber() const noexcept { return isInteger() || kind() == Kind::floating; }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isObject() const noexcept { return kind() == Kind::object; }

    // Each accessor throws DecodingError (typeMismatch) on a value of another
    // kind, so a slip in hand-written reading is an error, never undefined.
    bool asBool() const;
    std::int64_t asInt64() const;    // Kind::integer only
    std::uint64_t asUInt64() const;  // Kind::unsignedInteger only
    double asDouble() const;         // any number
    const std::string& asString() const;
    const Array& asArray() const;
    Array& asArray();
    const Object& asObject() const;
    Object& asObject();

    // The member named `key`; nullptr when missing or when this is no object.
    const Value* find(std::string_view key) const;
    // Elements of an array or members of an object; 0 for anything else.
    std::size_t size() const noexcept;
    // The number in JSON text: "2147483648", "1.5", "1e+300".
    std::string numberText() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
    explicit Value(Data data) : data_(std::move(data)) {}

    Data data_;
};

}  // namespace base::json
