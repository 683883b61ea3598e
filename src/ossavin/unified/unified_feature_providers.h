#pragma once
// Inputs of the three Unified models. Each provider answers exactly its own
// feature names; any other name is absent, so a model asking for a name we
// do not provide fails with the runtime's missing-feature error instead of
// silently receiving another tensor.

#include <optional>
#include <set>
#include <string>

#include "mlrt/model/feature_provider.h"

namespace ossavin {

class UnifiedEncoderFeatureProvider : public mlrt::FeatureProvider {
public:
    UnifiedEncoderFeatureProvider(mlrt::MultiArray mel, mlrt::MultiArray melLength);
    std::set<std::string> featureNames() const override;
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

private:
    mlrt::FeatureValue mel_;
    mlrt::FeatureValue melLength_;
};

class UnifiedDecoderFeatureProvider : public mlrt::FeatureProvider {
public:
    UnifiedDecoderFeatureProvider(mlrt::MultiArray hIn, mlrt::MultiArray cIn, mlrt::MultiArray targets,
                                  mlrt::MultiArray targetLength);
    std::set<std::string> featureNames() const override;
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

private:
    mlrt::FeatureValue hIn_;
    mlrt::FeatureValue cIn_;
    mlrt::FeatureValue targets_;
    mlrt::FeatureValue targetLength_;
};

class UnifiedJointDecisionFeatureProvider : public mlrt::FeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(mlrt::MultiArray encoderStep, mlrt::MultiArray decoderStep);
    std::set<std::string> featureNames() const override;
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override;

private:
    mlrt::FeatureValue encoderStep_;
    mlrt::FeatureValue decoderStep_;
};

}  // namespace ossavin
