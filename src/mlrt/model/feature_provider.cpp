/*
 * Stores feature values as one of five variant alternatives and looks them up by name in a map.
 * Typed getters throw when the value is of another kind, except the multi-array getter, which
 * returns an invalid array instead. The dictionary provider therefore checks the type itself
 * before handing out an array.
 */
#include "mlrt/model/feature_provider.h"

#include "mlrt/array/model_error.h"

namespace mlrt {

namespace {
// Never returns, so the getters below can dereference their pointer straight after the check.
[[noreturn]] void wrongKind(const char* wanted) {
    throw ModelError(ModelError::Kind::featureType, std::string("the feature value is not ") + wanted);
}
}  // namespace

FeatureType FeatureValue::type() const noexcept {
    // The numbers follow the order of the alternatives in Value (1 string, 2 int64, 3 and 4 the
    // dictionaries), so reordering that variant means changing these cases.
    switch (value_.index()) {
        case 1: return FeatureType::string;
        case 2: return FeatureType::int64;
        case 3:
        case 4: return FeatureType::dictionary;
        default: return FeatureType::multiArray;
    }
}

const MultiArray& FeatureValue::multiArrayValue() const noexcept {
    // Static, so the returned reference stays valid after the call.
    static const MultiArray none;
    const MultiArray* a = std::get_if<MultiArray>(&value_);
    return a ? *a : none;
}

const std::string& FeatureValue::stringValue() const {
    const std::string* s = std::get_if<std::string>(&value_);
    if (!s) wrongKind("a string");
    return *s;
}

std::int64_t FeatureValue::int64Value() const {
    const std::int64_t* v = std::get_if<std::int64_t>(&value_);
    if (!v) wrongKind("an integer");
    return *v;
}

const StringDictionary& FeatureValue::stringKeyedDictionary() const {
    const StringDictionary* d = std::get_if<StringDictionary>(&value_);
    if (!d) wrongKind("a dictionary keyed by text");
    return *d;
}

const Int64Dictionary& FeatureValue::int64KeyedDictionary() const {
    const Int64Dictionary* d = std::get_if<Int64Dictionary>(&value_);
    if (!d) wrongKind("a dictionary keyed by integers");
    return *d;
}

DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::initializer_list<std::pair<const std::string, MultiArray>> arrays) {
    for (auto& [name, array] : arrays) set(name, array);
}

void DictionaryFeatureProvider::set(const std::string& name, MultiArray array) {
    // FeatureValue has no default constructor, so features_[name] would not compile; an existing
    // name is overwritten.
    features_.insert_or_assign(name, FeatureValue(std::move(array)));
}

void DictionaryFeatureProvider::set(const std::string& name, FeatureValue value) {
    features_.insert_or_assign(name, std::move(value));
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

const FeatureValue& DictionaryFeatureProvider::value(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) throw ModelError(ModelError::Kind::featureType, "no feature named '" + name + "'");
    // A reference into the map: a later set() of the same name changes what it refers to.
    return it->second;
}

MultiArray DictionaryFeatureProvider::multiArray(const std::string& name) const {
    const FeatureValue& v = value(name);
    if (v.type() != FeatureType::multiArray)
        throw ModelError(ModelError::Kind::featureType, "feature '" + name + "' is not a multi-array");
    return v.multiArrayValue();
}

}  // namespace mlrt
