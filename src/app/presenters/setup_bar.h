#pragma once
// The home page's setup bar: the chips that show how the next dictation is
// captured and transcribed (mode, language, microphone, meeting audio,
// timing, model), the one-line clean-up summary and the rule link. Built
// from plain values the store and the preferences hand in.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/presenters/microphone_device_groups.h"
#include "capture/devices/audio_capture_source.h"
#include "capture/devices/audio_input_device.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

struct SetupBarState {
    CaptureModeProfile profile;
    core::SpeechLanguage language = core::SpeechLanguage::automatic;
    core::TranscriptionTiming timing = core::TranscriptionTiming::live;
    capture::AudioCaptureSource meetingAudioSource = capture::AudioCaptureSource::microphone;
    std::optional<std::string> inputDeviceUID;
    std::vector<capture::AudioInputDevice> inputDevices;
    // The microphone chip groups the devices as every microphone list does.
    std::set<std::string> favoriteInputDeviceUIDs;
    std::set<std::string> excludedInputDeviceUIDs;
    // The model the next dictation would use, if the catalogue knows it.
    std::optional<std::string> resolvedModelName;
    bool resolvedModelIsCloud = false;
    bool cleanDictation = true;
    bool smartDictationCleanup = false;
    bool cleanerAvailable = false;
    bool captureAppContext = true;
    bool automaticallyInsert = true;
    // The rule for the last other application in front, when app context is
    // on and such an application is known.
    struct RuleCandidate {
        std::string applicationName;
        bool stored = false;
        bool operator==(const RuleCandidate&) const = default;
    };
    std::optional<RuleCandidate> ruleCandidate;

    bool operator==(const SetupBarState&) const = default;
};

struct SetupChip {
    enum class Kind { mode, language, microphone, meetingAudio, timing, model };
    Kind kind;
    std::string title;
    std::string symbol;
    friend bool operator==(const SetupChip&, const SetupChip&) = default;
};

// What the bar's chips and links ask of the store and the preferences.
class SetupBarActions {
public:
    virtual ~SetupBarActions() = default;
    virtual void selectModeProfile(const std::string& id) = 0;
    virtual void manageModes() = 0;
    virtual void setLanguage(core::SpeechLanguage language) = 0;
    // Nothing follows the system default input.
    virtual void setInputDeviceUID(const std::optional<std::string>& uid) = 0;
    // Re-lists the input devices away from the GUI thread.
    virtual void refreshMicrophones() = 0;
    virtual void manageMicrophones() = 0;
    virtual void setMeetingAudioSource(capture::AudioCaptureSource source) = 0;
    virtual void setTiming(core::TranscriptionTiming timing) = 0;
    virtual void useAutomaticRouting() = 0;
    virtual void useModel(const std::string& id) = 0;
    virtual void openModels() = 0;
    virtual void editRule() = 0;
    virtual void adjustSettings() = 0;
};

struct SetupBarTexts {
    std::vector<SetupChip> chips;
    std::string defaultInputLabel;
    std::string cleanupSummary;
    std::optional<std::string> ruleLink;

    static SetupBarTexts make(const SetupBarState& state);
};

std::string microphoneTitle(const std::optional<std::string>& uid,
                            const std::vector<capture::AudioInputDevice>& devices);
std::string modelTitle(const std::optional<std::string>& name);
std::string cleanupSummary(const SetupBarState& state);
// The meeting audio source in this platform's words.
std::string meetingAudioTitle(capture::AudioCaptureSource source);

}  // namespace vantoril::app
