#pragma once
// Feature providers over existing values: arrays are shared, never copied,
// so one model's output array feeds the next model directly. Immutable after
// creation and safe to hand to a model on any thread.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mlrt/model/feature_provider.h"

namespace ossavin {

using FeatureDictionary = std::map<std::string, mlrt::FeatureValue>;

class ZeroCopyFeatureProvider : public mlrt::FeatureProvider {
public:
    // Null when `features` is empty (a provider without features cannot exist).
    static std::shared_ptr<ZeroCopyFeatureProvider> create(FeatureDictionary features);

    std::set<std::string> featureNames() const override;
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

    // A provider holding only source's `outputName` value under the name
    // `to`; null when source lacks that output.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const mlrt::FeatureProvider& source,
                                                          const std::string& outputName, const std::string& to);

    const FeatureDictionary& features() const noexcept { return features_; }

private:
    explicit ZeroCopyFeatureProvider(FeatureDictionary features) : features_(std::move(features)) {}
    FeatureDictionary features_;
};

class ZeroCopyDiarizerFeatureProvider : public mlrt::FeatureProvider {
public:
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> create(FeatureDictionary features);

    std::set<std::string> featureNames() const override;
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

    // Like ZeroCopyFeatureProvider::chain, plus `additionalFeatures`; the
    // chained value wins over an additional feature of the same name.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const mlrt::FeatureProvider& source,
                                                                  const std::string& outputName, const std::string& to,
                                                                  const FeatureDictionary& additionalFeatures);
    // One provider per (waveform, mask) pair with the features "waveform" and
    // "mask"; as many as the shorter list holds.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<mlrt::MultiArray>& waveforms, const std::vector<mlrt::MultiArray>& masks);

    const FeatureDictionary& features() const noexcept { return features_; }

private:
    explicit ZeroCopyDiarizerFeatureProvider(FeatureDictionary features) : features_(std::move(features)) {}
    FeatureDictionary features_;
};

}  // namespace ossavin
