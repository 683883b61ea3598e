#pragma once
// A capture mode profile: the transcription mode, the audio source and the
// extra prompt the user picks before dictating. Five built-ins exist, one per
// transcription mode, made on demand; custom ones live in the mode store.
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "capture/devices/audio_capture_source.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

struct CaptureModeProfile {
    std::string id;
    std::string name;
    core::TranscriptionMode baseMode = core::TranscriptionMode::dictation;
    capture::AudioCaptureSource captureSource = capture::AudioCaptureSource::microphone;
    std::string prompt;

    static constexpr std::string_view builtInPrefix = "builtin.";

    // Built-in exactly when the id starts with "builtin." (case-sensitive).
    bool isBuiltIn() const noexcept;
    static bool isBuiltInID(std::string_view id) noexcept;

    // Dictation, Meeting, Notes, Code, Verbatim; only the meeting profile
    // records `meetingAudioSource`, the others the microphone.
    static std::vector<CaptureModeProfile> builtIns(capture::AudioCaptureSource meetingAudioSource);

    // All five keys required; unknown keys ignored.
    static CaptureModeProfile decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    // Strings compare by canonical equivalence, case-sensitively.
    friend bool operator==(const CaptureModeProfile& a, const CaptureModeProfile& b);
};

}  // namespace vantoril::app
