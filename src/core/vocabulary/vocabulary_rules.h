#pragma once
// Limits of the custom vocabulary and the operations on whole lists of
// entries: validation, aliases and hints for one application, use counting
// and merging. Pure functions; nothing partial is returned on failure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vocabulary/transcript_alias.h"
#include "core/vocabulary/vocabulary_bias_term.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_error.h"

namespace vantoril::core {

struct VocabularyRules {
    VocabularyRules() = delete;

    static constexpr int maximumEntries = 500;
    static constexpr int maximumTermLength = 200;
    static constexpr int maximumHeardAsLength = 120;
    static constexpr int maximumHeardAsPerEntry = 8;
    static constexpr int maximumHintCount = 100;
    static constexpr int maximumBiasTermCount = 200;

    // Every entry normalised, in order; throws the first VocabularyError:
    // too many entries (before anything else), then per entry an empty or
    // over-long term, a term key seen before, too many forms, and per form an
    // over-long form, a form without phrase key or one an earlier entry has.
    static std::vector<VocabularyEntry> validate(const std::vector<VocabularyEntry>& entries);

    // One alias per heard-as form of every entry that applies to the
    // application (only everywhere entries without one), entry by entry.
    static std::vector<TranscriptAlias> aliases(const std::vector<VocabularyEntry>& entries,
                                                std::optional<std::string_view> bundleIdentifier);

    // The terms of the most used applicable entries (higher use count, then
    // older, then earlier in the list), one per term key, at most limit.
    static std::vector<std::string> hints(const std::vector<VocabularyEntry>& entries,
                                          std::optional<std::string_view> bundleIdentifier, int limit);
    static std::vector<VocabularyBiasTerm> biasTerms(const std::vector<VocabularyEntry>& entries,
                                                     std::optional<std::string_view> bundleIdentifier, int limit);

    // Adds to each entry's use count the applied aliases whose spoken form has
    // the phrase key of one of its forms and whose written form has its term
    // key. Nothing else changes; no aliases returns the entries unchanged.
    static std::vector<VocabularyEntry> recordingUse(const std::vector<TranscriptAlias>& applied,
                                                     const std::vector<VocabularyEntry>& entries);

    // Merges incoming entries into the current list: an incoming term that is
    // already present only adds its new forms (at most 8 per entry, never a
    // form another entry owns); a new term is appended. The result is
    // validated as a whole; throws its VocabularyError.
    static std::vector<VocabularyEntry> merging(const std::vector<VocabularyEntry>& incoming,
                                                const std::vector<VocabularyEntry>& current);
};

}  // namespace vantoril::core
