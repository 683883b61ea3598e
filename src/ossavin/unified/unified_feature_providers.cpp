/*
 * Wraps the input arrays of the encoder, prediction and joint models so that the runtime can fetch
 * them by name. The constructors store each array as a feature value, featureNames lists the names
 * and featureValue answers for those same names. The two must agree with each other and with the
 * names the models ask for, so a renamed input has to change in both.
 */
#include "ossavin/unified/unified_feature_providers.h"

#include <utility>

namespace ossavin {

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(mlrt::MultiArray mel, mlrt::MultiArray melLength)
    : mel_(std::move(mel)), melLength_(std::move(melLength)) {}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const { return {"mel", "mel_length"}; }

std::optional<mlrt::FeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "mel") return mel_;
    if (name == "mel_length") return melLength_;
    // An empty value, not an exception, reports an unknown name.
    return std::nullopt;
}

// All four arguments share one type, so the compiler can't catch a swapped pair; this order,
// states first, also differs from the order in featureNames.
UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(mlrt::MultiArray hIn, mlrt::MultiArray cIn,
                                                             mlrt::MultiArray targets, mlrt::MultiArray targetLength)
    : hIn_(std::move(hIn)),
      cIn_(std::move(cIn)),
      targets_(std::move(targets)),
      targetLength_(std::move(targetLength)) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
    return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<mlrt::FeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
    if (name == "targets") return targets_;
    if (name == "target_length") return targetLength_;
    if (name == "h_in") return hIn_;
    if (name == "c_in") return cIn_;
    return std::nullopt;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(mlrt::MultiArray encoderStep,
                                                                         mlrt::MultiArray decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<mlrt::FeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return std::nullopt;
}

}  // namespace ossavin
