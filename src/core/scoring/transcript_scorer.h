#pragma once
// The strict transcript scorer: word normalisation (compatibility
// decomposition, case and diacritic folding, everything but letters, marks,
// numbers and white space turned into a space), word alignment with
// substitution, deletion and insertion counts, and the character error rate.
// Pure functions; safe on any thread.
//
// The word alignment takes time proportional to the product of the two
// lengths and keeps two rows of memory; callers bound their inputs. The
// character error rate runs 64 table rows per machine word (edit_distance.h),
// so whole meeting transcripts score in about a second.

#include <string>
#include <string_view>
#include <vector>

#include "core/models/speech_language.h"
#include "core/scoring/benchmark_vocabulary_term.h"
#include "core/scoring/transcript_score.h"
#include "core/scoring/vocabulary_score.h"

namespace vantoril::core::TranscriptScorer {

// Identifier of the word normalisation below, named by benchmark manifests.
inline constexpr std::string_view wordNormalizationID = "vantoril-nfkd-word-v1";

// Identifier of the product normalisation (spoken numbers and millimetre units).
inline constexpr std::string_view productNormalizationID = "vantoril-en-es-numeric-v1";
// Identifier of the vocabulary term scoring below.
inline constexpr std::string_view vocabularyScoringID = "vantoril-vocabulary-ngram-v1";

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

// The normalised words with, for English and Spanish among `languages`, every
// number (spoken or in ASCII digits) as one word "#" + its decimal value and
// every millimetre spelling as "mm". Units attached to digits ("5mm") are
// split off whatever the languages.
std::vector<std::string> productNormalize(std::string_view text, const std::vector<SpeechLanguage>& languages);

// The word score of the two product-normalised texts.
TranscriptScore productScore(std::string_view reference, std::string_view hypothesis,
                             const std::vector<SpeechLanguage>& languages);

// Per distinct scorable term (input order; entries that normalise alike to an
// earlier one are skipped), its whole-word occurrences in the reference and
// hypothesis and those of its distinct heard-as forms in the hypothesis.
// Costs words × term words per term; callers bound the vocabulary.
VocabularyScore vocabularyScore(std::string_view reference, std::string_view hypothesis,
                                const std::vector<BenchmarkVocabularyTerm>& vocabulary);

}  // namespace vantoril::core::TranscriptScorer
