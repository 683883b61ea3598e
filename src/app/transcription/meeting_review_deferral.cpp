/*
 * Fills in the fixed domain, code and message of the deferral error.
 */
#include "app/transcription/meeting_review_deferral.h"

namespace vantoril::app {

MeetingReviewDeferral::MeetingReviewDeferral()
    : base::Error(kDomain, "deferred", 0, "The meeting review was deferred for work in the foreground") {}

}  // namespace vantoril::app
