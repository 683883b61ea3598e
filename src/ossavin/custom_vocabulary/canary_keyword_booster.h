#pragma once
// Corrects a finished plain-text transcript toward a user vocabulary: the
// companion CTC keyword spotter listens to the same audio again, and each
// term it hears with a high enough score either replaces the run of words
// that looks most like it or, when no such run exists, is inserted where
// the time it was heard falls in the text. Suits recognisers that return
// text without word timings.
//
// An immutable value: copies share the spotter's models and the tokenizer
// and may be used from several threads at once.

#include <memory>
#include <string>
#include <vector>

#include "base/fs/environment.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"
#include "ossavin/download/download_context.h"

namespace ossavin {

struct CanaryKeywordBooster {
    struct Result {
        std::string text;
        // Texts of the terms spotted with at least minScore, one per distinct
        // lower-cased text, in ascending order.
        std::vector<std::string> detected;
        // Texts of the terms that changed the transcript, in the order applied.
        std::vector<std::string> applied;
        bool operator==(const Result&) const = default;
    };

    CtcKeywordSpotter spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    float minScore;
    float minSimilarity;
    // Words at least this similar are taken to be the term already.
    float maxSimilarity;
    bool insertOnMiss;
    float insertScoreFloor;

    // The 110M companion model from its default folder under env's data home
    // (fetched through the context when missing), its tokenizer, a spotter
    // with blank id 1024, and maxSimilarity 0.97. Errors pass through.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor,
                                     const base::fs::Environment& env = base::fs::Environment::process(),
                                     const DownloadContext& context = DownloadContext::standard());

    // Spots the vocabulary in the audio (16 kHz mono) and corrects the
    // transcript. Spotter errors pass through; nothing partial is returned.
    Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    // The text half of boost(): corrects the transcript with the given
    // detections of audio `sampleCount` samples long.
    Result apply(const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                 std::size_t sampleCount) const;

    // Every term with CTC token ids: terms without any get the tokenizer's
    // encoding of their text (with the word-boundary mark in front).
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;

    // Lower-cased, Unicode punctuation removed (letters, digits, symbols and
    // spaces stay).
    static std::string normalize(const std::string& text);
};

}  // namespace ossavin
