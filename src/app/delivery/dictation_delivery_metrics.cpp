/*
 * Converts the metrics of one dictation to and from a JSON object, one key per field. decode fills
 * a default-constructed value through the reader, and encode hands the same fields to the writer
 * in the same order. The two lists mirror each other: a key spelled differently in one of them
 * would break the round trip.
 */
#include "app/delivery/dictation_delivery_metrics.h"

namespace vantoril::app {

// A new field needs a line here, one in encode and a member in the struct. Reading it with
// required asks for a key that records written before the change do not have; optional suits such
// a field.
DictationDeliveryMetrics DictationDeliveryMetrics::decode(const base::json::ObjectReader& r) {
    DictationDeliveryMetrics m;
    m.createdAt = r.required<base::Date>("createdAt");
    m.modelID = r.required<core::SpeechModelID>("modelID");
    m.audioDuration = r.required<double>("audioDuration");
    m.modelProcessingTime = r.required<double>("modelProcessingTime");
    m.captureStopTime = r.required<double>("captureStopTime");
    m.captureStopDispatchTime = r.required<double>("captureStopDispatchTime");
    m.captureDeviceStopTime = r.required<double>("captureDeviceStopTime");
    m.captureStreamDrainTime = r.required<double>("captureStreamDrainTime");
    m.captureWriterFinishTime = r.required<double>("captureWriterFinishTime");
    m.transcriptionWallTime = r.required<double>("transcriptionWallTime");
    m.deterministicCleanupTime = r.required<double>("deterministicCleanupTime");
    m.deterministicRemovedFillers = r.required<int>("deterministicRemovedFillers");
    m.smartCleanupTime = r.required<double>("smartCleanupTime");
    m.smartCleanupOutcome = r.required<DictationCleanupOutcome>("smartCleanupOutcome");
    m.smartInsertedTokens = r.required<int>("smartInsertedTokens");
    m.smartDeletedTokens = r.required<int>("smartDeletedTokens");
    // Read as optional into an optional member, so a missing reason stays distinct from any real
    // one.
    m.smartRejectionReason = r.optional<core::TranscriptCleanupRejectionReason>("smartRejectionReason");
    m.historyPersistenceTime = r.required<double>("historyPersistenceTime");
    // Absent and 0 are different values here: a record without the key decodes to an empty
    // optional, not to a call that took no time.
    m.insertionCallTime = r.optional<double>("insertionCallTime");
    m.releaseToDeliveryTime = r.required<double>("releaseToDeliveryTime");
    m.releaseToIdleTime = r.required<double>("releaseToIdleTime");
    m.transcriptWasEmpty = r.required<bool>("transcriptWasEmpty");
    m.hadUsableSignal = r.required<bool>("hadUsableSignal");
    m.outcome = r.required<DictationDeliveryOutcome>("outcome");
    return m;
}

// Writes the members as they are, without rounding or checking them against each other.
void DictationDeliveryMetrics::encode(base::json::ObjectWriter& w) const {
    w.encode("createdAt", createdAt);
    w.encode("modelID", modelID);
    w.encode("audioDuration", audioDuration);
    w.encode("modelProcessingTime", modelProcessingTime);
    w.encode("captureStopTime", captureStopTime);
    w.encode("captureStopDispatchTime", captureStopDispatchTime);
    w.encode("captureDeviceStopTime", captureDeviceStopTime);
    w.encode("captureStreamDrainTime", captureStreamDrainTime);
    w.encode("captureWriterFinishTime", captureWriterFinishTime);
    w.encode("transcriptionWallTime", transcriptionWallTime);
    w.encode("deterministicCleanupTime", deterministicCleanupTime);
    w.encode("deterministicRemovedFillers", deterministicRemovedFillers);
    w.encode("smartCleanupTime", smartCleanupTime);
    w.encode("smartCleanupOutcome", smartCleanupOutcome);
    w.encode("smartInsertedTokens", smartInsertedTokens);
    w.encode("smartDeletedTokens", smartDeletedTokens);
    // The optional itself is passed, not its content, so an absent reason needs no test here;
    // insertionCallTime below works the same way.
    w.encode("smartRejectionReason", smartRejectionReason);
    w.encode("historyPersistenceTime", historyPersistenceTime);
    w.encode("insertionCallTime", insertionCallTime);
    w.encode("releaseToDeliveryTime", releaseToDeliveryTime);
    w.encode("releaseToIdleTime", releaseToIdleTime);
    w.encode("transcriptWasEmpty", transcriptWasEmpty);
    w.encode("hadUsableSignal", hadUsableSignal);
    w.encode("outcome", outcome);
}

}  // namespace vantoril::app
