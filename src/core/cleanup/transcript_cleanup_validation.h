/*
 * Declares a verdict that carries its edit counts by value, along with the conversions that store
 * it as JSON. The Coding specialization at the end connects the reason enum to the JSON layer
 * through the two string functions.
 */
#pragma once
// The verdict on a rewritten dictation: accepted or rejected with a reason,
// and the token counts of the edit.

#include <optional>
#include <string_view>

#include "base/json/json.h"

namespace vantoril::core {

// Enumerators may be reordered freely as far as storage goes, since they are saved by name.
// Renaming the string of one breaks stored data.
enum class TranscriptCleanupRejectionReason {
    emptyCandidate,
    promptLeak,
    length,
    criticalTokens,
    tooManyInsertions,
    unclassifiedDeletion,
};

std::string_view toString(TranscriptCleanupRejectionReason reason);
std::optional<TranscriptCleanupRejectionReason> cleanupRejectionReasonFromString(std::string_view raw);

// As the validator fills them, sourceTokens equals retained plus deleted, and the four deletion
// classes add up to deletedTokens. Ten source tokens with seven retained mean three deleted,
// however many were inserted.
struct TranscriptCleanupEditMetrics {
    int sourceTokens = 0;
    int retainedTokens = 0;
    int insertedTokens = 0;
    int deletedTokens = 0;
    int classifiedFillerDeletions = 0;
    int classifiedRepetitionDeletions = 0;
    int classifiedFalseStartDeletions = 0;
    int unclassifiedDeletions = 0;

    static TranscriptCleanupEditMetrics empty() { return {}; }

    // All eight keys, required when read.
    static TranscriptCleanupEditMetrics decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    // Being defaulted, the comparison covers a newly added field without further change.
    friend bool operator==(const TranscriptCleanupEditMetrics&, const TranscriptCleanupEditMetrics&) = default;
};

struct TranscriptCleanupValidation {
    bool accepted = false;
    // Present exactly when rejected; written only when present.
    std::optional<TranscriptCleanupRejectionReason> rejectionReason;
    TranscriptCleanupEditMetrics metrics;

    static TranscriptCleanupValidation decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const TranscriptCleanupValidation&, const TranscriptCleanupValidation&) = default;
};

}  // namespace vantoril::core

// The specialization stands outside vantoril::core because it belongs to base::json, and it must
// be visible before code that encodes or decodes the enum.
template <>
struct base::json::Coding<vantoril::core::TranscriptCleanupRejectionReason> {
    static constexpr std::string_view typeName = "TranscriptCleanupRejectionReason";
    static std::optional<vantoril::core::TranscriptCleanupRejectionReason> fromString(std::string_view raw) {
        return vantoril::core::cleanupRejectionReasonFromString(raw);
    }
    static std::string_view toString(vantoril::core::TranscriptCleanupRejectionReason value) {
        return vantoril::core::toString(value);
    }
};
