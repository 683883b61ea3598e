/*
 * Derives the setup bar's texts from one SetupBarState snapshot, without changing it or calling
 * back into the store. SetupBarTexts::make is the entry point: it picks the chips that suit the
 * profile, fills them through the title helpers, then adds the summary and the optional rule link.
 * The chips' order in the vector is the order in which they are pushed.
 */
#include "app/presenters/setup_bar.h"

#include "app/presenters/home_dashboard.h"
#include "app/presenters/mode_symbols.h"

namespace vantoril::app {
namespace {

// Used in both directions: cleanupSummary joins with it and modelTitle splits at it, so changing
// it alters how model names are shortened too.
constexpr std::string_view kSeparator = " · ";

}  // namespace

// A chosen device that is not in the list is reported as unavailable instead of being shown as the
// default. Without a choice, the default device's name is used, and "System default" remains only
// when there is none.
std::string microphoneTitle(const std::optional<std::string>& uid,
                            const std::vector<capture::AudioInputDevice>& devices) {
    std::string title = "System default";
    if (uid) {
        title = "Unavailable microphone";
        for (const auto& device : devices) {
            if (device.uid == *uid) {
                title = device.name;
                break;
            }
        }
    } else if (const auto* device = defaultInputDevice(devices)) {
        title = device->name;
    }
    return cutName(title, 28, 26, "…");
}

// Keeps what stands before the first separator, so "Name · Detail" becomes "Name"; a name without
// one is kept whole.
std::string modelTitle(const std::optional<std::string>& name) {
    if (!name) return "No model";
    std::size_t separator = name->find(kSeparator);
    return separator == std::string::npos ? *name : name->substr(0, separator);
}

std::string meetingAudioTitle(capture::AudioCaptureSource source) {
    switch (source) {
        case capture::AudioCaptureSource::microphone: return "Microphone";
        case capture::AudioCaptureSource::systemAudio: return "System audio";
        case capture::AudioCaptureSource::microphoneAndSystem: return "Mic + system audio";
    }
    return "Microphone";
}

std::string cleanupSummary(const SetupBarState& state) {
    std::vector<std::string> parts;
    core::TranscriptionMode mode = state.profile.baseMode;
    if (mode == core::TranscriptionMode::dictation) {
        parts.push_back(state.cleanDictation ? "Fillers cleaned" : "Fillers kept");
        // Smart clean-up is shown as on only if its own preference, filler clean-up and an
        // available cleaner all agree, so a stored preference alone is not enough.
        bool smart = state.cleanDictation && state.smartDictationCleanup && state.cleanerAvailable;
        parts.push_back(smart ? "Smart cleanup on" : "Smart cleanup off");
    }
    parts.push_back(state.captureAppContext ? "App context on" : "App context off");
    if (mode == core::TranscriptionMode::meeting) {
        // Meeting mode ignores the insert preference.
        parts.push_back("Meeting mode copies only");
    } else {
        parts.push_back(state.automaticallyInsert ? "Inserts at the cursor" : "Copies only");
    }
    std::string text;
    for (const std::string& part : parts) {
        // The separator goes in front of every part but the first. A default state in dictation
        // mode gives "Fillers cleaned · Smart cleanup off · App context on · Inserts at the
        // cursor".
        if (!text.empty()) text += kSeparator;
        text += part;
    }
    return text;
}

SetupBarTexts SetupBarTexts::make(const SetupBarState& state) {
    using Kind = SetupChip::Kind;
    SetupBarTexts texts;
    const CaptureModeProfile& profile = state.profile;
    texts.chips.push_back({Kind::mode, cutName(profile.name), std::string(modeSymbol(profile.baseMode))});
    texts.chips.push_back({Kind::language, std::string(core::displayName(state.language)), "globe"});
    if (profile.captureSource != capture::AudioCaptureSource::systemAudio) {
        texts.chips.push_back({Kind::microphone, microphoneTitle(state.inputDeviceUID, state.inputDevices), "mic"});
    }
    // Only the built-in meeting profile takes its audio source from the state; the microphone chip
    // above depends on the profile's own source.
    if (profile.isBuiltIn() && profile.baseMode == core::TranscriptionMode::meeting) {
        bool microphoneOnly = state.meetingAudioSource == capture::AudioCaptureSource::microphone;
        texts.chips.push_back({Kind::meetingAudio, meetingAudioTitle(state.meetingAudioSource),
                               microphoneOnly ? "mic" : "desktopcomputer.and.speaker"});
    }
    texts.chips.push_back({Kind::timing, std::string(core::title(state.timing)), "bolt"});
    // The cloud symbol needs a resolved name as well, so "No model" shows the cpu symbol even if
    // the cloud flag is set.
    texts.chips.push_back({Kind::model, modelTitle(state.resolvedModelName),
                           state.resolvedModelName && state.resolvedModelIsCloud ? "cloud" : "cpu"});
    // The full qualification is needed because the members of the same names hide the free
    // functions inside this static member.
    texts.defaultInputLabel = ::vantoril::app::defaultInputLabel(state.inputDevices);
    texts.cleanupSummary = ::vantoril::app::cleanupSummary(state);
    if (state.captureAppContext && state.ruleCandidate) {
        const auto& rule = *state.ruleCandidate;
        texts.ruleLink =
            rule.stored ? "Edit " + rule.applicationName + " rule" : "Add rule for " + rule.applicationName;
    }
    return texts;
}

}  // namespace vantoril::app
