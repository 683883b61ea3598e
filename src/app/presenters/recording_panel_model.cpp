/*
 * Keeps the capsule's state and tells observers when a value changes. The setters compare, store
 * and then call notify, so an observer that reads the model sees the new value of that field,
 * while fields set later in the same sequence still hold their old ones. The remaining functions
 * derive texts, symbols and the selected profile from the current state on each call.
 */
#include "app/presenters/recording_panel_model.h"

#include "app/presenters/mode_symbols.h"

namespace vantoril::app {

RgbaColor RgbaColor::fromHex(std::uint32_t rgb, double alpha) {
    // Each byte is shifted down, masked and divided by 255: 0x2B5FD9 gives 43, 95 and 217, about
    // 0.17, 0.37 and 0.85.
    return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha};
}

DynamicRgbaColor RecordingPanelModel::defaultAccentColor() {
    return {RgbaColor::fromHex(0x2B5FD9), RgbaColor::fromHex(0x7AA5FF)};
}

RecordingPanelModel::RecordingPanelModel()
    : shortcutLabel_(GlobalShortcut::defaultShortcut().displayText()),
      modes_(CaptureModeProfile::builtIns(capture::AudioCaptureSource::microphoneAndSystem)),
      accentColor_(defaultAccentColor()) {}

RecordingPanelModel::Token RecordingPanelModel::observe(Observer observer) {
    observers_.emplace(++lastToken_, std::move(observer));
    return lastToken_;
}

void RecordingPanelModel::stopObserving(Token token) { observers_.erase(token); }

void RecordingPanelModel::notify() {
    // Observers may stop observing (or add others) while being told.
    auto observers = observers_;
    for (auto& [token, observer] : observers) {
        // The loop runs over a copy, so this lookup skips an observer removed earlier in the same
        // round. One added during the round is first called at the next change.
        if (observers_.count(token) != 0) observer();
    }
}

std::string RecordingPanelModel::accessibilitySummary() const {
    switch (phase_) {
        case RecordingPanelPhase::idle: return "Ready. " + shortcutLabel_;
        case RecordingPanelPhase::preparing: return "Preparing " + modelName_;
        case RecordingPanelPhase::listening:
            if (activeMode_ == core::TranscriptionMode::dictation) return "Listening in " + languageName_;
            return "Listening in " + languageName_ + ", " + activeModeName_ + " mode";
        case RecordingPanelPhase::finalizing: return "Finishing transcription";
        case RecordingPanelPhase::stalled: return "Still working. Press Escape to stop waiting; the audio is kept";
        case RecordingPanelPhase::failed: return "Could not transcribe";
    }
    return {};
}

std::optional<std::string> capsuleModeSymbol(core::TranscriptionMode mode) {
    if (mode == core::TranscriptionMode::dictation) return std::nullopt;
    return std::string(modeSymbol(mode));
}

std::optional<std::string> RecordingPanelModel::activeModeSymbol() const { return capsuleModeSymbol(activeMode_); }

const CaptureModeProfile* RecordingPanelModel::selectedProfile() const {
    for (const auto& profile : modes_) {
        // The pointer refers into modes_ and must not be kept across setModes, which replaces the
        // vector.
        if (profile.id == selectedModeID_) return &profile;
    }
    return nullptr;
}

}  // namespace vantoril::app
