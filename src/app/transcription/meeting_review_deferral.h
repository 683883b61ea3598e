#pragma once
// The meeting review stepped aside for work the user waits for (a
// dictation, a file transcription, a removal or a live session); the review
// is to be tried again later, not reported as failed.

#include "base/error/error.h"

namespace vantoril::app {

class MeetingReviewDeferral : public base::Error {
public:
    static constexpr const char* kDomain = "Vantoril.MeetingReviewDeferral";
    MeetingReviewDeferral();
};

}  // namespace vantoril::app
