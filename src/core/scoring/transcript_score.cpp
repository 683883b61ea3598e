/*
 * Derives the word error rate from the stored counts and moves those counts to and from JSON under
 * matching keys.
 */
#include "core/scoring/transcript_score.h"

namespace vantoril::core {

double TranscriptScore::wordErrorRate() const noexcept {
    // Converting before dividing keeps the fraction: 1 error in 4 words gives 0.25, not 0.
    if (referenceWordCount > 0) return static_cast<double>(errors()) / static_cast<double>(referenceWordCount);
    return hypothesisWordCount != 0 ? 1.0 : 0.0;
}

TranscriptScore TranscriptScore::decode(const base::json::ObjectReader& r) {
    // The values fill the fields by position, so their order must follow the declaration order in
    // the struct.
    return {r.required<std::int64_t>("referenceWordCount"), r.required<std::int64_t>("hypothesisWordCount"),
            r.required<std::int64_t>("substitutions"), r.required<std::int64_t>("deletions"),
            r.required<std::int64_t>("insertions")};
}

void TranscriptScore::encode(base::json::ObjectWriter& w) const {
    w.encode("referenceWordCount", referenceWordCount);
    w.encode("hypothesisWordCount", hypothesisWordCount);
    w.encode("substitutions", substitutions);
    w.encode("deletions", deletions);
    w.encode("insertions", insertions);
}

}  // namespace vantoril::core
