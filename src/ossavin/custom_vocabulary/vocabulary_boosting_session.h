#pragma once
// The whole boosting pipeline for a recogniser: prepares the vocabulary (CTC
// token ids for every term), a keyword spotter over the companion models and
// a rescorer once, then rescores each finished transcript with the audio that
// produced it. Immutable after construction; rescore never throws.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class VocabularyBoostingSession {
public:
    // The preset recognisers pass when their caller gives no configuration:
    // fixed spotter rescue floors of 0.3 (one word) and 0.5 (several words);
    // taper pivot and exponent and the rescue switch from the environment.
    static RescorerConfig itnDefaultConfig(const base::fs::Environment& env);
    // That preset over the process environment, fixed at its first use.
    static const RescorerConfig& itnDefaultConfig();

    // The tokenizer is loaded from the folder the models were loaded from
    // (the variant's default folder when the models do not name one).
    // Without a configuration the rescorer uses RescorerConfig::standard().
    // Throws the tokenizer's loading errors.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                              std::optional<RescorerConfig> config = std::nullopt);

    // Absent when there is nothing to report: no timings or samples, the
    // spotter failed, or nothing was replaced and no term was detected.
    std::optional<RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                         const std::vector<float>& audioSamples) const;

    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const VocabSizeConfig& vocabSizeConfig() const noexcept { return vocabSizeConfig_; }
    // The threshold rescore passes to the rescorer.
    float minSimilarity() const noexcept;

private:
    AppLogger logger_{"VocabBoosting"};
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    std::optional<VocabularyRescorer> rescorer_;  // set by the constructor
    VocabSizeConfig vocabSizeConfig_;
};

}  // namespace ossavin
