/*
 * Supplies two punctuation tables, built on first call and returned by reference, plus sample
 * arithmetic and a vocabulary scan that rest on the header's constants.
 */
#include "ossavin/shared/asr_constants.h"

#include <cmath>

namespace ossavin {

const std::vector<int>& ASRConstants::punctuationTokens() {
    static const std::vector<int> tokens = {7883, 7956, 8020};
    return tokens;
}

const std::set<std::string>& ASRConstants::sentenceFinalPunctuation() {
    static const std::set<std::string> marks = {".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
    return marks;
}

// A started frame counts as a whole one: 1280 samples give 1, 1281 give 2, and 0 gives 0.
int ASRConstants::calculateEncoderFrames(long long samples) {
    return static_cast<int>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

// At 16000 Hz this gives 4800 samples.
int ASRConstants::minimumRequiredSamples(int rate) {
    return static_cast<int>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

std::set<int> ASRConstants::punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
    std::set<int> ids;
    for (const auto& [id, piece] : vocabulary) {
        std::string_view rest = piece;
        // One prefix at most is dropped: a full stop matches with or without it, while a bare
        // boundary mark leaves an empty string, which is not in the set.
        if (rest.starts_with(sentencePieceWordBoundary)) {
            rest.remove_prefix(sentencePieceWordBoundary.size());
        } else if (rest.starts_with(' ')) {
            rest.remove_prefix(1);
        }
        if (sentenceFinalPunctuation().contains(std::string(rest))) ids.insert(id);
    }
    return ids;
}

}  // namespace ossavin
