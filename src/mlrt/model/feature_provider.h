#pragma once
// Named feature values handed to and returned from a model. Values hold
// multi-arrays by handle, so providers share arrays instead of copying them.
// A classifier also returns its predicted label (text or integer) and a
// dictionary of class probabilities.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "mlrt/array/multi_array.h"

namespace mlrt {

enum class FeatureType { multiArray, state, string, int64, dictionary };

using StringDictionary = std::map<std::string, double>;
using Int64Dictionary = std::map<std::int64_t, double>;

class FeatureValue {
public:
    explicit FeatureValue(MultiArray array) : value_(std::move(array)) {}
    static FeatureValue text(std::string value) { return FeatureValue(Value(std::move(value))); }
    static FeatureValue integer(std::int64_t value) { return FeatureValue(Value(value)); }
    static FeatureValue dictionary(StringDictionary value) { return FeatureValue(Value(std::move(value))); }
    static FeatureValue dictionary(Int64Dictionary value) { return FeatureValue(Value(std::move(value))); }

    FeatureType type() const noexcept;
    // The array; an invalid (empty) array when the value is not one.
    const MultiArray& multiArrayValue() const noexcept;
    // The other kinds; each throws ModelError (featureType) when the value
    // is of another kind.
    const std::string& stringValue() const;
    std::int64_t int64Value() const;
    // Dictionaries are keyed by text or by integer, as the model's classes are.
    const StringDictionary& stringKeyedDictionary() const;
    const Int64Dictionary& int64KeyedDictionary() const;
    bool hasTextKeys() const noexcept { return std::holds_alternative<StringDictionary>(value_); }

private:
    using Value = std::variant<MultiArray, std::string, std::int64_t, StringDictionary, Int64Dictionary>;
    explicit FeatureValue(Value value) : value_(std::move(value)) {}
    Value value_;
};

class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value stored under `name`, or nullopt.
    virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a dictionary of values (what predictions return).
class DictionaryFeatureProvider : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features) : features_(std::move(features)) {}
    DictionaryFeatureProvider(std::initializer_list<std::pair<const std::string, MultiArray>> arrays);

    void set(const std::string& name, MultiArray array);
    void set(const std::string& name, FeatureValue value);
    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string& name) const override;
    // The array under `name`; throws ModelError when absent or not an array.
    MultiArray multiArray(const std::string& name) const;
    // The value under `name`; throws ModelError when absent.
    const FeatureValue& value(const std::string& name) const;

private:
    std::map<std::string, FeatureValue> features_;
};

}  // namespace mlrt
