/*
 * Wraps named feature values as model inputs, and feeds one model's output to the next under a new
 * name. Both provider classes answer names and values from their own dictionary through the shared
 * helpers keys and lookup. Their create functions refuse an empty dictionary by returning null,
 * and chain also returns null when the source lacks the requested output, so callers must check
 * the result before using it.
 */
#include "ossavin/ml/zero_copy_feature_provider.h"

namespace ossavin {

namespace {
std::set<std::string> keys(const FeatureDictionary& f) {
    std::set<std::string> names;
    for (auto& [k, v] : f) names.insert(k);
    return names;
}
// An unknown name gives an empty optional rather than an error.
std::optional<mlrt::FeatureValue> lookup(const FeatureDictionary& f, const std::string& name) {
    auto it = f.find(name);
    if (it == f.end()) return std::nullopt;
    return it->second;
}
}  // namespace

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::create(FeatureDictionary features) {
    if (features.empty()) return nullptr;
    return std::shared_ptr<ZeroCopyFeatureProvider>(new ZeroCopyFeatureProvider(std::move(features)));
}

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return keys(features_); }

std::optional<mlrt::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

// The new provider holds just this one value, filed under the name the next model expects; the
// source's other outputs are not carried over.
std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const mlrt::FeatureProvider& source,
                                                                        const std::string& outputName,
                                                                        const std::string& to) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    return create(FeatureDictionary{{to, *value}});
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::create(FeatureDictionary features) {
    if (features.empty()) return nullptr;
    return std::shared_ptr<ZeroCopyDiarizerFeatureProvider>(new ZeroCopyDiarizerFeatureProvider(std::move(features)));
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return keys(features_); }

std::optional<mlrt::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const mlrt::FeatureProvider& source, const std::string& outputName, const std::string& to,
    const FeatureDictionary& additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    // Works on a copy, leaving the caller's dictionary unchanged.
    FeatureDictionary features = additionalFeatures;
    // The chained output wins when additionalFeatures already has an entry called `to`; a plain
    // insert would keep the older one.
    features.insert_or_assign(to, *value);
    return create(std::move(features));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<mlrt::MultiArray>& waveforms, const std::vector<mlrt::MultiArray>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> out;
    // Waveforms and masks are paired by index and the surplus of the longer list is ignored: 3
    // waveforms with 2 masks give 2 providers, and an empty list gives none.
    std::size_t n = std::min(waveforms.size(), masks.size());
    // Each dictionary has two entries, so create does not return null here and the list holds no
    // null pointers.
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(create(
            FeatureDictionary{{"waveform", mlrt::FeatureValue(waveforms[i])}, {"mask", mlrt::FeatureValue(masks[i])}}));
    return out;
}

}  // namespace ossavin
