#include "mlrt/model/feature_provider.h"

#include "mlrt/array/model_error.h"

namespace mlrt {

DictionaryFeatureProvider::DictionaryFeatureProvider(
    std::initializer_list<std::pair<const std::string, MultiArray>> arrays) {
    for (auto& [name, array] : arrays) set(name, array);
}

void DictionaryFeatureProvider::set(const std::string& name, MultiArray array) {
    features_.insert_or_assign(name, FeatureValue(std::move(array)));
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

MultiArray DictionaryFeatureProvider::multiArray(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) throw ModelError(ModelError::Kind::featureType, "no feature named '" + name + "'");
    return it->second.multiArrayValue();
}

}  // namespace mlrt
