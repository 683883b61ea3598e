#pragma once
// Turning the frame-by-frame output of a CTC model into text: joining
// collapsed token ids, greedy decoding, and a prefix beam search that can add
// a bigram word language model with a per-word bonus. Pieces that start a word
// begin with "▁". All probabilities are natural logarithms. Pure functions.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "ossavin/custom_vocabulary/arpa_language_model.h"

namespace ossavin {

using CtcVocabulary = std::unordered_map<int, std::string>;

// One hypothesis of the beam search.
struct CtcBeam {
    std::vector<int> prefix;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces;  // the word under construction, without the boundary mark
    std::optional<std::string> prevWord;

    float totalAcoustic() const;
    float total() const { return totalAcoustic() + lmScore; }
};

// ln(e^a + e^b), exact when either side is minus infinity.
float logAddExp(float a, float b);

// The pieces of the ids joined, "▁" turned into spaces, the ends trimmed of
// spaces and tabs. Ids without a piece are skipped.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary);

// Best class of every frame (lowest index among equal maxima), repeats and
// blanks collapsed. Empty frames are skipped.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId);
// The same over a Float32 model output shaped [batch, frames, classes]; batch 0.
std::string ctcGreedyDecode(const mlrt::MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId);

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
std::string ctcBeamSearch(const mlrt::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

}  // namespace ossavin
