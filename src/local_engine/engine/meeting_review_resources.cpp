/*
 * Ties the engine resources of a review to an object's lifetime, remembering who loaded the
 * secondary model so that release() gives back only what the review added.
 */
#include "local_engine/engine/meeting_review_resources.h"

#include <utility>

namespace vantoril::local {

MeetingReviewResources::MeetingReviewResources(OssavinSpeechEngine& engine, std::filesystem::path recording,
                                               core::SpeechModelID secondary)
    : engine_(engine),
      recording_(std::move(recording)),
      secondary_(std::move(secondary)),
      secondaryWasResident_(engine.isPrepared(secondary_)) {}

MeetingReviewResources::~MeetingReviewResources() { release(); }

void MeetingReviewResources::prepareSecondary() {
    if (engine_.isPrepared(secondary_)) return;
    engine_.prepareInstalled(secondary_);
    // Set only after loading returned; if it throws, release() will not unload a model this object
    // never loaded.
    loadedSecondary_ = true;
}

void MeetingReviewResources::release() noexcept {
    if (released_) return;
    released_ = true;
    // Separate try blocks let the unload run even when releasing the audio throws.
    try {
        engine_.releaseMeetingQualityAudio(recording_);
    } catch (...) {}
    if (loadedSecondary_ && !secondaryWasResident_) {
        try {
            engine_.unload(secondary_);
        } catch (...) {}
    }
}

}  // namespace vantoril::local
