#pragma once
// Named feature values handed to and returned from a model. Values hold
// multi-arrays by handle, so providers share arrays instead of copying them.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "mlrt/array/multi_array.h"

namespace mlrt {

enum class FeatureType { multiArray, state };

class FeatureValue {
public:
    explicit FeatureValue(MultiArray array) : array_(std::move(array)) {}
    FeatureType type() const noexcept { return FeatureType::multiArray; }
    const MultiArray& multiArrayValue() const noexcept { return array_; }

private:
    MultiArray array_;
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
    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(const std::string& name) const override;
    // The array under `name`; throws ModelError when absent.
    MultiArray multiArray(const std::string& name) const;

private:
    std::map<std::string, FeatureValue> features_;
};

}  // namespace mlrt
