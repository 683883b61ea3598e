#pragma once
// The counts of one word-level comparison of a hypothesis transcript with a
// reference transcript, and the rates derived from them.

#include <cstdint>

#include "base/json/json.h"

namespace vantoril::core {

struct TranscriptScore {
    std::int64_t referenceWordCount = 0;
    std::int64_t hypothesisWordCount = 0;
    std::int64_t substitutions = 0;
    std::int64_t deletions = 0;
    std::int64_t insertions = 0;

    std::int64_t errors() const noexcept { return substitutions + deletions + insertions; }
    // errors / reference words; with no reference words 1.0 when the
    // hypothesis has any word, else 0.0. Not capped at 1.
    double wordErrorRate() const noexcept;

    // JSON: the five counts, all required; the derived values are never written.
    static TranscriptScore decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const TranscriptScore&, const TranscriptScore&) = default;
};

}  // namespace vantoril::core
