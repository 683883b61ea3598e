#pragma once
// Drives the review of one meeting unit: decodes the unit's window again with
// the primary model, decodes it with the secondary model only when the
// function words suggest the wrong language was heard, times the work and
// judges the spans by the meeting review policy. It knows no audio, model or
// engine: the caller lends the decoding and the secondary model's preparation
// for the length of one call. Calls are made one after another on the calling
// thread; a failing call ends the review with its error.

#include <functional>
#include <vector>

#include "base/time/clock.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"
#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::core::MeetingQualityUnitReviewer {

// Decodes the unit's decode window with the given model; word times are in
// recording seconds.
using Decode = std::function<MeetingQualityCandidate(const SpeechModelID&)>;
// Makes the secondary model ready to decode.
using PrepareSecondary = std::function<void()>;

// The processing time covers the decodes, the preparation and the language
// test, measured on `clock` (callers pass base::continuousClock()).
MeetingQualityUnitReview review(const MeetingQualityUnit& unit, const std::vector<TranscriptWord>& primaryWords,
                                const std::vector<SpeechLanguage>& languages, const SpeechModelID& primaryModelID,
                                const SpeechModelID& secondaryModelID, const Decode& decode,
                                const PrepareSecondary& prepareSecondary, const base::Clock& clock);

}  // namespace vantoril::core::MeetingQualityUnitReviewer
