/*
 * Converts cleanup verdicts, their rejection reasons and their edit counts to and from JSON. A
 * verdict nests its metrics as an object and stores its reason by name, so the strings used here
 * form the stored format. Each decode must use the same keys as its matching encode, or written
 * data could not be read back.
 */
#include "core/cleanup/transcript_cleanup_validation.h"

namespace vantoril::core {

// The switch has no default, so a compiler can warn when a new reason lacks a name. The empty
// string is reached only by a value outside the enumerators.
std::string_view toString(TranscriptCleanupRejectionReason reason) {
    using R = TranscriptCleanupRejectionReason;
    switch (reason) {
        case R::emptyCandidate: return "emptyCandidate";
        case R::promptLeak: return "promptLeak";
        case R::length: return "length";
        case R::criticalTokens: return "criticalTokens";
        case R::tooManyInsertions: return "tooManyInsertions";
        case R::unclassifiedDeletion: return "unclassifiedDeletion";
    }
    return "";
}

std::optional<TranscriptCleanupRejectionReason> cleanupRejectionReasonFromString(std::string_view raw) {
    using R = TranscriptCleanupRejectionReason;
    // Searching through toString keeps the spellings in one place. A new reason must be added to
    // this list as well, or its name would be written but not recognised. The match is exact,
    // including case, and an unknown name gives nullopt.
    for (R reason : {R::emptyCandidate, R::promptLeak, R::length, R::criticalTokens, R::tooManyInsertions,
                     R::unclassifiedDeletion})
        if (toString(reason) == raw) return reason;
    return std::nullopt;
}

TranscriptCleanupEditMetrics TranscriptCleanupEditMetrics::decode(const base::json::ObjectReader& reader) {
    TranscriptCleanupEditMetrics m;
    m.sourceTokens = reader.required<int>("sourceTokens");
    m.retainedTokens = reader.required<int>("retainedTokens");
    m.insertedTokens = reader.required<int>("insertedTokens");
    m.deletedTokens = reader.required<int>("deletedTokens");
    m.classifiedFillerDeletions = reader.required<int>("classifiedFillerDeletions");
    m.classifiedRepetitionDeletions = reader.required<int>("classifiedRepetitionDeletions");
    m.classifiedFalseStartDeletions = reader.required<int>("classifiedFalseStartDeletions");
    m.unclassifiedDeletions = reader.required<int>("unclassifiedDeletions");
    return m;
}

void TranscriptCleanupEditMetrics::encode(base::json::ObjectWriter& writer) const {
    writer.encode("sourceTokens", sourceTokens);
    writer.encode("retainedTokens", retainedTokens);
    writer.encode("insertedTokens", insertedTokens);
    writer.encode("deletedTokens", deletedTokens);
    writer.encode("classifiedFillerDeletions", classifiedFillerDeletions);
    writer.encode("classifiedRepetitionDeletions", classifiedRepetitionDeletions);
    writer.encode("classifiedFalseStartDeletions", classifiedFalseStartDeletions);
    writer.encode("unclassifiedDeletions", unclassifiedDeletions);
}

TranscriptCleanupValidation TranscriptCleanupValidation::decode(const base::json::ObjectReader& reader) {
    TranscriptCleanupValidation v;
    v.accepted = reader.required<bool>("accepted");
    // Read as optional because an accepted verdict carries no reason, while the other two keys are
    // needed in both cases.
    v.rejectionReason = reader.optional<TranscriptCleanupRejectionReason>("rejectionReason");
    v.metrics = reader.required<TranscriptCleanupEditMetrics>("metrics");
    return v;
}

void TranscriptCleanupValidation::encode(base::json::ObjectWriter& writer) const {
    writer.encode("accepted", accepted);
    writer.encode("rejectionReason", rejectionReason);
    writer.encode("metrics", metrics);
}

}  // namespace vantoril::core
