#pragma once
// The strict transcript scorer: word normalisation (compatibility
// decomposition, case and diacritic folding, everything but letters, marks,
// numbers and white space turned into a space), word alignment with
// substitution, deletion and insertion counts, and the character error rate.
// Pure functions; safe on any thread.
//
// Alignment and edit distance take time proportional to the product of the
// two lengths and keep two rows of memory; callers bound their inputs.

#include <string>
#include <string_view>
#include <vector>

#include "core/scoring/transcript_score.h"

namespace vantoril::core::TranscriptScorer {

// Identifier of the word normalisation below, named by benchmark manifests.
inline constexpr std::string_view wordNormalizationID = "vantoril-nfkd-word-v1";

// The normalised words of a transcript, in order.
std::vector<std::string> normalize(std::string_view text);

// Words of both texts aligned; among alignments of equal distance the one with
// fewest substitutions, then deletions, then insertions.
TranscriptScore score(std::string_view reference, std::string_view hypothesis);
TranscriptScore align(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);

// Edit distance of the folded characters (grapheme clusters, white space and
// punctuation dropped) over the reference's character count; with an empty
// reference 1.0 when the hypothesis has any character, else 0.0.
double characterErrorRate(std::string_view reference, std::string_view hypothesis);

// The scored characters of a text, as used by characterErrorRate.
std::vector<std::string> normalizedCharacters(std::string_view text);

}  // namespace vantoril::core::TranscriptScorer
