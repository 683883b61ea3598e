#pragma once
// What the vocabulary rescoring of Parakeet transcripts builds once per
// vocabulary (the encoded terms, the keyword spotter over the companion
// model and the constrained-CTC rescorer) and the rules that key it.

#include <memory>
#include <optional>
#include <vector>

#include "base/fs/environment.h"
#include "core/vocabulary/vocabulary_bias_term.h"
#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"
#include "ossavin/custom_vocabulary/ctc_match.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"
#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"

namespace vantoril::local {

struct VocabularyRescoringPass {
    std::vector<core::VocabularyBiasTerm> vocabulary;  // canonical; the cache key
    ossavin::CustomVocabularyContext context;          // the terms the tokenizer could encode
    std::shared_ptr<const ossavin::CtcKeywordSpotter> spotter;
    std::shared_ptr<const ossavin::VocabularyRescorer> rescorer;
    ossavin::VocabSizeConfig sizeConfig;

    // The larger of the size rule's and the context's minimum similarity.
    float rescoringMinSimilarity() const;
};

struct VocabularyRescoring {
    std::optional<std::string> correctedText;  // only when the rescorer changed the text
    double preparationSeconds = 0;             // obtaining the pass
};

inline constexpr double kRescoringMarginSeconds = 0.5;

// Non-empty terms, duplicates removed, sorted by text then aliases (a
// prefix first), comparing the canonical (NFC) forms by scalar value; so one
// set of terms gives one list whatever the order and repetitions.
std::vector<core::VocabularyBiasTerm> canonicalVocabulary(const std::vector<core::VocabularyBiasTerm>& terms);

// The context of a pass: alpha 0.5, minimum CTC score -12, minimum
// similarity 0.52, minimum combined confidence 0.54, minimum term length 3.
ossavin::CustomVocabularyContext rescoringContext(std::vector<ossavin::CustomVocabularyTerm> terms);

// Adaptive thresholds over 3 reference tokens, the taper and spotter
// settings from the environment given, spotter rescue off.
ossavin::RescorerConfig parakeetVocabularyRescorerConfig(const base::fs::Environment& environment);

}  // namespace vantoril::local
