#pragma once
// The engine resources one meeting review holds: the recording's decoded
// review audio and the secondary model the review may load for its units.
// Both go back once, on release() or when the object goes, whichever way the
// review ends; a secondary model that was already loaded when the review
// began stays loaded, one the review loaded itself is unloaded.

#include <filesystem>

#include "core/models/speech_model_id.h"
#include "local_engine/engine/ossavin_speech_engine.h"

namespace vantoril::local {

class MeetingReviewResources {
public:
    MeetingReviewResources(OssavinSpeechEngine& engine, std::filesystem::path recording, core::SpeechModelID secondary);
    ~MeetingReviewResources();
    MeetingReviewResources(const MeetingReviewResources&) = delete;
    MeetingReviewResources& operator=(const MeetingReviewResources&) = delete;

    // Loads the installed secondary model unless it is loaded already;
    // never installs.
    void prepareSecondary();
    void release() noexcept;

private:
    OssavinSpeechEngine& engine_;
    std::filesystem::path recording_;
    core::SpeechModelID secondary_;
    bool secondaryWasResident_;
    bool loadedSecondary_ = false;
    bool released_ = false;
};

}  // namespace vantoril::local
