#pragma once
// A user's custom vocabulary as the boosting stages receive it, and the
// loaders of the two vocabulary file formats:
//   JSON:   a CustomVocabularyConfig document ({"terms": [{"text": ...}], ...});
//   simple: one term per line, "term" or "term: alias, alias", "#" comments.
// loadVocabularyFile tells them apart by the first non-blank byte ("{").
// Every term read from a file passes through sanitizeVocabularyTerm.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/fs/environment.h"
#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/ctc_models.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"

namespace ossavin {

class CustomVocabularyError : public base::Error {
public:
    enum class Kind { notUTF8 };
    // "Vocabulary file at <path> is not valid UTF-8 text"
    static CustomVocabularyError notUTF8(const std::filesystem::path& path);
    Kind kind() const noexcept { return Kind::notUTF8; }

private:
    explicit CustomVocabularyError(const std::string& message);
};

struct SanitizedTerm {
    std::string sanitized;
    std::vector<std::string> warnings;
    bool operator==(const SanitizedTerm&) const = default;
};

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    int minTermLength = 3;

    bool operator==(const CustomVocabularyContext&) const = default;

    // Files are limited to BoostingInputLimits::maxVocabularyFileBytes and
    // maxVocabularyTerms terms. Read, UTF-8 and JSON errors are thrown as
    // they are; a file starting with "{" is never retried as the simple form.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

    struct WithCtcTokens;
    // Fetches (when missing) and loads the companion model of the variant
    // from its default folder under env's data home, loads the vocabulary
    // file and its tokenizer, and gives every term its CTC token ids (terms
    // that encode to nothing are dropped; file token ids are not kept). The
    // model is fetched through the download context.
    static WithCtcTokens loadWithCtcTokens(const std::string& path, CtcModelVariant variant,
                                           const base::fs::Environment& env = base::fs::Environment::process(),
                                           const DownloadContext& context = DownloadContext::standard());

    // Cleans a term read from a file and lists what looks suspicious, in
    // this order: "contains control characters" (newlines and whitespace
    // other than the plain space are then dropped), "contains diacritics -
    // consider adding ASCII alias", "contains numbers", "contains unusual
    // characters". Only the first check changes the text; nothing is trimmed.
    static SanitizedTerm sanitizeVocabularyTerm(const std::string& text);
};

struct CustomVocabularyContext::WithCtcTokens {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace ossavin
