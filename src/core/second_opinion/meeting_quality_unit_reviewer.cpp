/*
 * Runs one unit's review in a fixed order: the primary decode comes first because the language
 * test needs its words beside those picked from the first transcript for this unit.
 */
#include "core/second_opinion/meeting_quality_unit_reviewer.h"

#include <chrono>
#include <optional>

#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core::MeetingQualityUnitReviewer {

MeetingQualityUnitReview review(const MeetingQualityUnit& unit, const std::vector<TranscriptWord>& primaryWords,
                                const std::vector<SpeechLanguage>& languages, const SpeechModelID& primaryModelID,
                                const SpeechModelID& secondaryModelID, const Decode& decode,
                                const PrepareSecondary& prepareSecondary, const base::Clock& clock) {
    const auto started = clock.now();
    const MeetingQualityCandidate shifted = decode(primaryModelID);
    // Stays empty unless the language test asks for a second decode, and is passed to the policy
    // in that state.
    std::optional<MeetingQualityCandidate> language;
    const auto words = MeetingQualityPassPolicy::unitWords(unit, primaryWords);
    if (MeetingQualityPassPolicy::needsLanguageCandidate(words, shifted.words, languages)) {
        prepareSecondary();
        language = decode(secondaryModelID);
    }
    // Read before the policy's final judgement, which therefore adds nothing to the reported time.
    const double seconds = std::chrono::duration<double>(clock.now() - started).count();
    return MeetingQualityPassPolicy::review(unit, primaryWords, shifted, language, languages, seconds);
}

}  // namespace vantoril::core::MeetingQualityUnitReviewer
